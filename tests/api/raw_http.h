// A deliberately small HTTP/1.1 client over a raw loopback socket: the tests decide every byte
// that is sent and see every byte of the reply, header names as written included.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rawhttp {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as on the wire, in order
  std::string body;

  // The first value of a header, names compared without regard to case; empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (sameName(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (sameName(h.first, name)) return true;
    return false;
  }
  static bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

// A request with Host and, when a body is given or forced, Content-Length.
inline std::string request(std::string_view method, std::string_view target,
                           std::string_view body = {}, std::string_view extra = {}) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: t\r\n");
  if (!body.empty() || method == "POST" || method == "post")
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append(extra).append("\r\n").append(body);
  return r;
}

class Conn {
 public:
  explicit Conn(int port, int timeoutSec = 20) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutSec, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { shutdown(fd_, SHUT_WR); }

  // One reply; nothing when the connection ends or stalls before it is complete. A HEAD
  // request's reply has no body whatever its Content-Length says.
  std::optional<Reply> read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    std::string_view h(buf_.data(), end);
    const size_t lineEnd = h.find("\r\n");
    const std::string_view status = h.substr(0, lineEnd);
    if (status.size() < 12) return std::nullopt;
    r.status = std::atoi(std::string(status.substr(9, 3)).c_str());
    size_t pos = lineEnd == std::string_view::npos ? h.size() : lineEnd + 2;
    while (pos < h.size()) {
      size_t e = h.find("\r\n", pos);
      if (e == std::string_view::npos) e = h.size();
      const std::string_view line = h.substr(pos, e - pos);
      const size_t colon = line.find(':');
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      pos = e + 2;
    }
    buf_.erase(0, end + 4);
    if (r.status == 100) return read(head);
    const size_t len = head ? 0 : std::strtoull(r.header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // True when the server closed the connection (end of stream or reset) with nothing more sent.
  bool closedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char tmp[65536];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// One request on a connection of its own.
inline std::optional<Reply> exchange(int port, std::string_view method, std::string_view target,
                                     std::string_view body = {}) {
  Conn c(port);
  if (!c.ok() || !c.send(request(method, target, body))) return std::nullopt;
  return c.read(method == "HEAD");
}

}  // namespace rawhttp
