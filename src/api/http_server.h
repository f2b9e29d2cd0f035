// The API's HTTP server: requests as the actions see them, the buffered reply they fill in, and
// the listener that serves every connection on a detached thread of its own. Replies are built
// whole in memory and written by the connection after the action has returned, so an action
// never holds a lock while bytes go to the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace quillfen {

// A connection reads a request body in pieces of this size. What it keeps of the body grows with
// the bytes that have arrived, never with the length the request declares or the reader's limit.
inline constexpr size_t kBodyReadChunk = 16 << 10;

// Reads the request body on demand; only the connection that owns the request implements it.
class BodySource {
 public:
  // Appends at most max bytes of the body to out, fewer only where the body ends; throws on a
  // connection failure, with what had arrived appended.
  virtual void readUpTo(std::string& out, size_t max) = 0;

 protected:
  ~BodySource() = default;
};

// One decoded query string: the pairs in their order, each name and value percent-decoded with
// "+" as a blank. A pair that cannot be decoded is left out.
struct queryValues {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first value of name; empty when absent.
  std::string get(std::string_view name) const;
};
queryValues parseQuery(std::string_view raw);

struct Request {
  std::string method;  // the method token exactly as sent
  std::string target;  // the request target
  queryValues query;
  BodySource* body = nullptr;  // null: no body can be read

  // The first value of the query parameter name; empty when absent.
  std::string param(std::string_view name) const { return query.get(name); }
  // Whether the write branches apply: the method is exactly "POST".
  bool isPost() const { return method == "POST"; }
};

// A request made without a connection (tests, fuzzing): the body is read from text.
struct offlineRequest {
  explicit offlineRequest(std::string method, std::string target, std::string body = "");
  Request req;

 private:
  struct TextBody : BodySource {
    std::string text;
    size_t pos = 0;
    void readUpTo(std::string& out, size_t max) override;
  } body_;
};

// The reply an action fills in. Header names are kept in canonical capitalisation, values with
// CR and LF as blanks and blanks and tabs trimmed at both ends. The server frames the body.
struct ResponseWriter {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  SharedBytes bytes;  // sent after body; shared, never copied (JPEG replies)

  // Replaces every header of that name.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The value of a header, or nullptr.
  const std::string* Get(std::string_view name) const;
  void WriteHeader(int code) { status = code; }
  void Write(std::string_view data) { body.append(data); }
  size_t bodySize() const { return body.size() + bytesLen(bytes); }
};

// "X-MonoTS" -> "X-Monots": the first letter and each letter after a hyphen upper case, all
// others lower case. A name holding a byte that may not appear in a header name is kept as given.
std::string canonicalHeaderKey(std::string_view name);
// CR and LF as blanks, blanks and tabs trimmed at both ends.
std::string cleanHeaderValue(std::string_view value);

// ---- reply conventions shared by every action ----

// Content-Type "application/json" must be set by the caller (health sends its own type);
// json is compact text and gets one line feed.
void writeJSON(ResponseWriter& w, std::string json);
// Plain-text error reply: no Content-Length, text/plain, nosniff, message and a line feed.
void httpError(ResponseWriter& w, std::string_view msg, int code);
// image/jpeg, then the caller's further headers (set before), the bytes in one piece.
void writeJPEG(ResponseWriter& w, SharedBytes jpeg);

// The request body's first JSON value, read from at most limit bytes of it. Any failure (no
// body, a syntax error, a value still open at the limit) is an error; what follows the value is
// not looked at.
Error readBodyJSON(const Request& r, size_t limit, nlohmann::ordered_json& out);

// The integer rule of query parameters: skip leading white space, one optional sign, the longest
// run of ASCII digits; def when there is no digit or the number does not fit 64 bits.
int64_t intParam(std::string_view value, int64_t def);

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A bound listening socket on every local address.
class HttpListener {
 public:
  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds addr, ":" followed by a decimal port (":0" picks a free one). The error is the text
  // to log, e.g. "listen tcp :80: bind: permission denied". Fixes the connection cap from the
  // descriptor limit of this moment.
  Error Listen(const std::string& addr);
  int Port() const;
  // Accepts connections until accepting fails for good and serves each with handler on a
  // detached thread. Passing accept failures (no descriptors left, a connection aborted before
  // it was taken) are retried after a wait that grows while they last. With connectionCap()
  // connections being served, the next is not accepted until one of them ends: clients wait in
  // the listen queue meanwhile. Returns the error.
  Error Serve(Handler handler);
  // Makes Serve return, also while it waits at the cap; connections already running go on.
  void Close();

  // How many connections are served at once: the soft RLIMIT_NOFILE when Listen ran, less the
  // descriptors kept for the rest of the process (256), at most 1024 and at least 16.
  int64_t connectionCap() const;
  // Whether Serve is waiting at the cap for a connection to end, for tests that must know a
  // client is being held back.
  bool heldBackAtCap() const;
  // Passing accept failures met so far, for tests that must know the listener met one.
  int64_t acceptRetries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connections accepted and not yet ended (their tasks included, from before they begin), for
// tests that check nothing is left behind.
int64_t liveConnections();

}  // namespace quillfen
