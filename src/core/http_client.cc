#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

namespace quillfen {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void globalInit() {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme of url in the generic syntax (a letter, then letters, digits, "+", "-", "."; then
// ":"), or nothing: "example.com/x" and "" have none.
std::string_view schemeOf(std::string_view url) {
  if (url.empty() || !isAlpha(url[0])) return {};
  for (size_t i = 1; i < url.size(); i++) {
    const char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool equalsFold(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// Follows the reply's header blocks and keeps its body up to the limit chosen for its status.
struct ReplySink {
  CURL* curl;
  const BodyLimit* limit;
  const BodyDone* done;
  std::string* body;
  bool following = false;  // redirects are followed
  long blockStatus = 0;    // status line of the header block being read
  bool blockLocation = false;
  bool answered = false;  // the final header block is complete
  long status = 0;        // the final status, once decided
  size_t max = std::numeric_limits<size_t>::max();
  bool decided = false;
};

// Chooses the body's limit for the final status, once.
void decideLimit(ReplySink* s) {
  if (s->decided) return;
  s->decided = true;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
  if (*s->limit) s->max = (*s->limit)(s->status);
}

// Tells the final reply's headers from those of interim (1xx) replies and of redirects that
// libcurl follows, so that a failure after them counts as a reply whose body broke off. At the
// end of the final headers the body's limit is chosen.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ReplySink*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    s->blockStatus =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    s->blockLocation = false;
  } else if (line.size() > 9 && equalsFold(line.substr(0, 9), "location:")) {
    s->blockLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = s->blockStatus >= 100 && s->blockStatus < 200;
    const long st = s->blockStatus;
    const bool redirect = s->following && s->blockLocation &&
                          (st == 301 || st == 302 || st == 303 || st == 307 || st == 308);
    s->answered = !interim && !redirect;
    if (s->answered) {
      decideLimit(s);
      // No body wanted: end here rather than wait for a body that may never come. libcurl
      // ends the transfer with CURLE_WRITE_ERROR; the reply counts as answered.
      if (s->max == 0) return 0;
    }
  }
  return size * n;
}

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ReplySink*>(user);
  const size_t len = size * n;
  decideLimit(s);
  const size_t keep = std::min(len, s->max - s->body->size());
  s->body->append(data, keep);
  const bool enough = *s->done && (*s->done)(s->status, std::string_view(data, keep));
  // Anything short of len makes libcurl end the transfer with CURLE_WRITE_ERROR.
  return keep < len || enough ? 0 : len;
}

bool webScheme(std::string_view scheme) {
  return equalsFold(scheme, "http") || equalsFold(scheme, "https");
}

}  // namespace

Error HttpClient::CheckURL(const std::string& url) {
  // Anything but http and https ("", "localhost" of "localhost:80/x", "ftp") is the exchange's
  // to refuse.
  if (!webScheme(schemeOf(url))) return std::nullopt;
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::string("malformed URL: out of memory");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return std::string("malformed URL: ") + curl_url_strerror(rc);
  return std::nullopt;
}

Error HttpClient::Do(const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body, HttpResponse& out, const BodyLimit& limit,
                     const BodyDone& done) const {
  out = HttpResponse{};
  // libcurl would guess http for a URL without a scheme; such a URL is refused instead.
  const std::string_view scheme = schemeOf(url);
  if (!webScheme(scheme)) {
    return "unsupported protocol scheme \"" + std::string(scheme) + "\"";
  }
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::string("http client: cannot create a request");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The URL exactly as given: a signed URL's signature covers its path, dot segments included.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only web schemes, also after a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  bool hasContentType = false;
  for (const auto& h : headers)
    hasContentType = hasContentType || equalsFold(h.first, "content-type");
  const bool sendsBody = !body.empty() || equalsFold(method, "post") || equalsFold(method, "put");
  if (sendsBody) {
    // A body from memory goes with its Content-Length, never chunked; a redirect keeps it.
    // Never NULL: libcurl would then read the body through a read callback.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : headers) {
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before uploads, and no form Content-Type of libcurl's
  // own on a body that the caller did not label.
  raw = curl_slist_append(raw, "Expect:");
  if (sendsBody && !hasContentType) raw = curl_slist_append(raw, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> list(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  ReplySink sink{c, &limit, &done, &out.body, /*following=*/true};
  // A proxy's answer to CONNECT is no reply of the server's: its headers are kept from onHeader,
  // which would take their end for the final reply's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  // A reply whose body breaks off (connection lost, time limit) is still a reply: the body is
  // what arrived.
  if (rc != CURLE_OK && !sink.answered) {
    return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return std::nullopt;
}

}  // namespace quillfen
