// The HTTP client of a Sender: libcurl, plain and TLS URLs, server certificates checked against
// the system's trust store, one overall time limit per exchange (connection, redirects and
// reading the reply).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quillfen {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpClient {
  std::chrono::milliseconds timeout{15000};

  // One exchange. An error means no HTTP status was received (connection, TLS, time limit).
  Error Do(const std::string& method, const std::string& url,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
           HttpResponse& out) const;
};

}  // namespace quillfen
