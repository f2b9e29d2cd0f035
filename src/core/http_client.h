// The HTTP client of a Sender: libcurl, http and https URLs only (redirects included), server
// certificates checked against the system's trust store, one overall time limit per exchange
// (connection, redirects and reading the reply). One client serves any number of concurrent
// exchanges: each exchange has its own handle and connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quillfen {

struct HttpResponse {
  long status = 0;
  std::string body;  // at most what the exchange's BodyLimit allowed
};

// How many bytes of a reply body to keep, decided once the final status is known. Reading stops
// there: the rest is never read and the exchange still counts as answered. With 0 the exchange
// ends with the final reply's headers, without waiting for any of its body.
using BodyLimit = std::function<size_t(long status)>;
// Told each piece of the reply body as it is kept, with the final status; true ends the reading
// there, as the limit does: what was kept is the body and the rest is never read.
using BodyDone = std::function<bool(long status, std::string_view piece)>;

struct HttpClient {
  std::chrono::milliseconds timeout{15000};

  // Whether url can be sent as a request target: an http or https URL must be well-formed (no
  // blanks or control bytes, a valid host and port). A URL without a scheme, or with another
  // one, passes here; the exchange refuses it, since no scheme is ever guessed.
  static Error CheckURL(const std::string& url);

  // One exchange. An error means no final reply arrived: a missing or unsupported scheme, a
  // malformed URL, no connection, TLS failure, the time limit, too many redirects. A reply whose
  // body breaks off (connection lost, time limit) is a reply with the part that arrived. No header
  // is added but those given (besides Host, Accept and the body's Content-Length); a body is sent
  // with its Content-Length, never chunked. The URL's path goes out as given: "." and ".."
  // segments stay, since a signature may cover them. Without a limit the whole reply body is kept.
  Error Do(const std::string& method, const std::string& url,
           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
           HttpResponse& out, const BodyLimit& limit = {}, const BodyDone& done = {}) const;
};

}  // namespace quillfen
