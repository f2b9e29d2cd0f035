#include "api/http_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/log_buffer.h"

namespace quillfen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- query strings ----

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding with "+" as a blank; false on a "%" not followed by two hex digits.
bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

queryValues parseQuery(std::string_view raw) {
  queryValues q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name, value;
    if (!unescapeQuery(pair.substr(0, eq), name)) continue;
    if (eq != std::string_view::npos && !unescapeQuery(pair.substr(eq + 1), value)) continue;
    q.pairs.emplace_back(std::move(name), std::move(value));
  }
  return q;
}

std::string queryValues::get(std::string_view name) const {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return {};
}

namespace {

std::string_view rawQuery(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

offlineRequest::offlineRequest(std::string method, std::string target, std::string body) {
  body_.text = std::move(body);
  req.method = std::move(method);
  req.target = std::move(target);
  req.query = parseQuery(rawQuery(req.target));
  req.body = &body_;
}

void offlineRequest::TextBody::readUpTo(std::string& out, size_t max) {
  const size_t n = std::min(max, text.size() - pos);
  out.append(text, pos, n);
  pos += n;
}

// ---- headers and replies ----

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (const char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c))) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string cleanHeaderValue(std::string_view value) {
  size_t b = 0, e = value.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(value[b])) b++;
  while (e > b && blank(value[e - 1])) e--;
  std::string out(value.substr(b, e - b));
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

void ResponseWriter::Set(std::string_view name, std::string_view value) {
  std::string key = canonicalHeaderKey(name);
  Del(key);
  headers.emplace_back(std::move(key), cleanHeaderValue(value));
}

void ResponseWriter::Del(std::string_view name) {
  const std::string key = canonicalHeaderKey(name);
  std::erase_if(headers, [&](const auto& h) { return h.first == key; });
}

const std::string* ResponseWriter::Get(std::string_view name) const {
  const std::string key = canonicalHeaderKey(name);
  for (const auto& h : headers)
    if (h.first == key) return &h.second;
  return nullptr;
}

void writeJSON(ResponseWriter& w, std::string json) {
  json += '\n';
  w.status = 200;
  if (w.body.empty()) {
    w.body = std::move(json);
  } else {
    w.body += json;
  }
}

void httpError(ResponseWriter& w, std::string_view msg, int code) {
  w.Del("Content-Length");
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = code;
  w.body.assign(msg);
  w.body += '\n';
  w.bytes.reset();
}

void writeJPEG(ResponseWriter& w, SharedBytes jpeg) {
  w.status = 200;
  w.bytes = std::move(jpeg);
}

Error readBodyJSON(const Request& r, size_t limit, nlohmann::ordered_json& out) {
  std::string text;
  if (r.body) r.body->readUpTo(text, limit);
  if (text.empty()) return std::string("empty body");
  return parseFirstJsonWithin(text, limit, out);
}

int64_t intParam(std::string_view v, int64_t def) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) i++;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  size_t end = i;
  while (end < v.size() && v[end] >= '0' && v[end] <= '9') end++;
  if (end == i) return def;
  // Parsed as unsigned so that the most negative value, which has no positive twin, still fits.
  uint64_t mag = 0;
  const auto res = std::from_chars(v.data() + i, v.data() + end, mag);
  if (res.ec != std::errc()) return def;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) return mag <= kMax ? static_cast<int64_t>(mag) : def;
  if (mag <= kMax) return -static_cast<int64_t>(mag);
  if (mag == kMax + 1) return std::numeric_limits<int64_t>::min();
  return def;
}

// ---- connections ----

namespace {

std::atomic<int64_t> liveConns{0};

// Sockets outlive any listener object (connections run on after Close), so their context is
// never destroyed.
asio::io_context& ioContext() {
  static auto* ctx = new asio::io_context;
  return *ctx;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// "Date" in the form HTTP asks for, made once a second per thread.
const std::string& httpDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  const time_t now = time(nullptr);
  if (now != last || text.empty()) {
    last = now;
    tm t;
    gmtime_r(&now, &t);
    char buf[64];
    text.assign(buf, strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t));
  }
  return text;
}

// A body left unread up to this size is read and dropped so that the connection can go on; a
// longer one ends the connection after the reply.
constexpr size_t kDrainLimit = 4 << 20;
// Request line and header block, together.
constexpr uint32_t kHeaderLimit = 1 << 20;

// Appends the bytes that arrived. Where out must grow, it gets room for one more read at most,
// and never for more than may still come: the string's own growth doubles its capacity, which
// would hold up to twice what has arrived.
void keepArrived(std::string& out, std::string_view arrived, size_t stillAllowed) {
  if (out.capacity() - out.size() < arrived.size()) {
    std::string grown;
    grown.reserve(out.size() + arrived.size() + std::min(stillAllowed, kBodyReadChunk));
    grown.append(out);
    out.swap(grown);
  }
  out.append(arrived);
}

class Connection final : public BodySource {
 public:
  explicit Connection(tcp::socket s) : sock_(std::move(s)) {}

  void serve(const Handler& handler) {
    beast::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      // The actions bound what they read and the rest is drained. (No limit is spelled as the
      // largest one: this Beast compares a length against an empty limit as exceeding it.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read_header(sock_, buf_, parser, ec);
      if (ec) {
        // A client that left, cleanly or mid-request, gets nothing; a malformed request a
        // short refusal.
        const bool parseError =
            &ec.category() == &http::make_error_code(http::error::bad_target).category();
        if (ec == http::error::header_limit) {
          rejectRequest(431);
        } else if (parseError && ec != http::error::end_of_stream &&
                   ec != http::error::partial_message) {
          rejectRequest(400);
        }
        return;
      }
      parser_ = &parser;
      const auto& msg = parser.get();
      const bool http10 = msg.version() < 11;
      expectContinue_ = !http10 && beast::iequals(msg[http::field::expect], "100-continue");
      continueSent_ = false;

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.query = parseQuery(rawQuery(req.target));
      req.body = this;
      const bool head = req.method == "HEAD";

      ResponseWriter w;
      try {
        handler(w, req);
      } catch (...) {
        return;  // a failed request ends its own connection, without a reply
      }

      bool keep = parser.keep_alive();
      if (!parser.is_done()) {
        // A client waiting for "100 Continue" that never came may never send its body.
        if (expectContinue_ && !continueSent_) {
          keep = false;
        } else if (!drain(kDrainLimit)) {
          keep = false;
        }
      }
      parser_ = nullptr;
      if (!send(w, http10, head, keep)) return;
      if (!keep) {
        lingeringClose();
        return;
      }
    }
  }

  void readUpTo(std::string& out, size_t max) override {
    if (!parser_ || parser_->is_done() || max == 0) return;
    sendContinue();
    char chunk[kBodyReadChunk];
    size_t got = 0;
    while (got < max && !parser_->is_done()) {
      const size_t want = std::min(sizeof chunk, max - got);
      auto& b = parser_->get().body();
      b.data = chunk;
      b.size = want;
      beast::error_code ec;
      http::read(sock_, buf_, *parser_, ec);
      const size_t n = want - b.size;
      keepArrived(out, std::string_view(chunk, n), max - got - n);
      got += n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw beast::system_error(ec);
    }
  }

 private:
  void sendContinue() {
    if (!expectContinue_ || continueSent_) return;
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(sock_, asio::buffer(kContinue.data(), kContinue.size()));
  }

  // Reads and drops what is left of the body, up to max bytes; true when it ended.
  bool drain(size_t max) {
    sendContinue();
    char scratch[16384];
    size_t total = 0;
    while (!parser_->is_done()) {
      if (total >= max) return false;
      auto& b = parser_->get().body();
      b.data = scratch;
      b.size = sizeof scratch;
      beast::error_code ec;
      http::read(sock_, buf_, *parser_, ec);
      total += sizeof scratch - b.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
    }
    return true;
  }

  bool send(const ResponseWriter& w, bool http10, bool head, bool keep) {
    std::string hdr;
    hdr.reserve(256);
    hdr += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    hdr += std::to_string(w.status);
    hdr += ' ';
    hdr += reasonPhrase(w.status);
    hdr += "\r\n";
    for (const auto& [k, v] : w.headers) {
      // The server alone frames the body and manages the connection.
      if (k == "Content-Length" || k == "Connection" || k == "Transfer-Encoding" || k == "Date")
        continue;
      hdr += k;
      hdr += ": ";
      hdr += v;
      hdr += "\r\n";
    }
    hdr += "Date: ";
    hdr += httpDate();
    hdr += "\r\nContent-Length: ";
    hdr += std::to_string(w.bodySize());
    hdr += "\r\n";
    if (!keep) {
      hdr += "Connection: close\r\n";
    } else if (http10) {
      hdr += "Connection: keep-alive\r\n";
    }
    hdr += "\r\n";
    std::array<asio::const_buffer, 3> bufs = {asio::buffer(hdr), asio::const_buffer(),
                                              asio::const_buffer()};
    if (!head) {
      bufs[1] = asio::buffer(w.body);
      if (w.bytes) bufs[2] = asio::buffer(*w.bytes);
    }
    beast::error_code ec;
    asio::write(sock_, bufs, ec);
    return !ec;  // the client went away: nothing to report
  }

  void rejectRequest(int status) {
    const std::string text = std::to_string(status) + " " + reasonPhrase(status);
    ResponseWriter w;
    w.status = status;
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = text;
    if (send(w, false, false, false)) lingeringClose();
  }

  // Closes after a reply without throwing away the client's view of it: the send side is shut
  // first and what the client still sends is read and dropped for a moment, since closing with
  // unread bytes would reset the connection and could destroy the reply in flight.
  void lingeringClose() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    const int fd = sock_.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char scratch[16384];
    size_t total = 0;
    while (total < kDrainLimit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }

  tcp::socket sock_;
  beast::flat_buffer buf_;
  http::request_parser<http::buffer_body>* parser_ = nullptr;
  bool expectContinue_ = false;
  bool continueSent_ = false;
};

// Descriptors kept for the rest of the process (gallery, broker, deliveries) when the cap on
// served connections is worked out, and the cap's bounds.
constexpr uint64_t kDescriptorReserve = 256;
constexpr int64_t kMaxServedConnections = 1024;
constexpr int64_t kMinServedConnections = 16;

int64_t connectionCapFor(uint64_t softNoFile) {
  if (softNoFile <= kDescriptorReserve) return kMinServedConnections;
  const uint64_t left = softNoFile - kDescriptorReserve;
  if (left >= static_cast<uint64_t>(kMaxServedConnections)) return kMaxServedConnections;
  return std::max(static_cast<int64_t>(left), kMinServedConnections);
}

// The connections one listener is serving. Shared with the connection tasks, which outlive the
// listener object.
struct connectionGate {
  std::mutex m;
  std::condition_variable changed;
  int64_t active = 0;
  bool waiting = false;  // the listener holds back at the cap
  bool closed = false;

  // Returns once fewer than cap connections are served, or the listener is closed.
  void waitBelow(int64_t cap) {
    std::unique_lock lk(m);
    if (active < cap || closed) return;
    waiting = true;
    changed.wait(lk, [&] { return active < cap || closed; });
    waiting = false;
  }
  void enter() {
    std::lock_guard lk(m);
    active++;
  }
  void leave() {
    {
      std::lock_guard lk(m);
      active--;
    }
    changed.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(m);
      closed = true;
    }
    changed.notify_all();
  }
};

// The caller has counted the connection in liveConns; it is uncounted here when it ends.
void serveConnection(tcp::socket sock, const Handler& handler) {
  try {
    Connection c(std::move(sock));
    c.serve(handler);
  } catch (...) {
    // The connection failed; its socket is closed as it goes.
  }
  liveConns.fetch_sub(1, std::memory_order_relaxed);
}

bool passingAcceptFailure(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

int64_t liveConnections() {
  return liveConns.load(std::memory_order_relaxed);
}

struct HttpListener::Impl {
  tcp::acceptor acceptor{ioContext()};
  std::string addr;
  int64_t cap = kMaxServedConnections;
  std::shared_ptr<connectionGate> gate = std::make_shared<connectionGate>();
  std::atomic<int64_t> acceptRetries{0};
};

HttpListener::HttpListener() : impl_(std::make_unique<Impl>()) {}
HttpListener::~HttpListener() = default;

Error HttpListener::Listen(const std::string& addr) {
  impl_->addr = addr;
  // Fixed here, once: a cap worked out again at each accept would shrink to nothing while the
  // descriptors run out, which is when the reserve matters.
  rlimit lim{};
  impl_->cap = connectionCapFor(getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : RLIM_INFINITY);
  const std::string prefix = "listen tcp " + addr + ": ";
  unsigned port = 0;
  const std::string_view text = std::string_view(addr).substr(addr.empty() ? 0 : 1);
  const auto res = std::from_chars(text.data(), text.data() + text.size(), port);
  if (addr.empty() || addr[0] != ':' || text.empty() || res.ec != std::errc() ||
      res.ptr != text.data() + text.size() || port > 65535) {
    return prefix + "unknown port";
  }
  auto& a = impl_->acceptor;
  beast::error_code ec;
  // One socket for every address: IPv6 taking IPv4 too, or plain IPv4 where IPv6 is missing.
  tcp::endpoint ep(tcp::v6(), static_cast<uint16_t>(port));
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    a.close(ec);
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    a.open(ep.protocol(), ec);
    if (ec) return prefix + "socket: " + errnoText(ec.value());
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    const std::string cause = errnoText(ec.value());
    a.close(ec);
    return prefix + "bind: " + cause;
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string cause = errnoText(ec.value());
    a.close(ec);
    return prefix + "listen: " + cause;
  }
  return std::nullopt;
}

int HttpListener::Port() const {
  beast::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpListener::Close() {
  beast::error_code ec;
  // Shutting the socket down wakes a thread blocked in accept; closing alone may not.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.cancel(ec);
  impl_->gate->close();
}

int64_t HttpListener::connectionCap() const {
  return impl_->cap;
}

bool HttpListener::heldBackAtCap() const {
  std::lock_guard lk(impl_->gate->m);
  return impl_->gate->waiting;
}

int64_t HttpListener::acceptRetries() const {
  return impl_->acceptRetries.load(std::memory_order_acquire);
}

Error HttpListener::Serve(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto& a = impl_->acceptor;
  const auto gate = impl_->gate;
  std::chrono::milliseconds wait{0};
  for (;;) {
    // Held back, not failed: clients wait in the listen queue, and nothing is logged.
    gate->waitBelow(impl_->cap);
    tcp::socket sock(ioContext());
    beast::error_code ec;
    a.accept(sock, ec);
    if (ec) {
      if (!passingAcceptFailure(ec)) return "accept tcp " + impl_->addr + ": " + ec.message();
      impl_->acceptRetries.fetch_add(1, std::memory_order_release);
      // Out of descriptors or a connection gone before it was taken: wait and try again, longer
      // each time while it lasts.
      wait = wait.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(wait * 2, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(wait);
      continue;
    }
    wait = std::chrono::milliseconds(0);
    // Counted from the accept, so that a connection whose task has not begun yet is counted too.
    liveConns.fetch_add(1, std::memory_order_relaxed);
    gate->enter();
    try {
      std::thread([s = std::move(sock), shared, gate]() mutable {
        serveConnection(std::move(s), *shared);
        gate->leave();
      }).detach();
    } catch (const std::system_error& e) {
      gate->leave();
      liveConns.fetch_sub(1, std::memory_order_relaxed);
      // The socket went with the lambda that was never run: the connection is closed.
      logf("API: cannot start connection task: %s", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace quillfen
