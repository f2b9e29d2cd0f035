// A stand-in for the backend on the loopback: one thread per connection, one request per
// connection, every request recorded as it arrived. What it answers is up to the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_backend {

struct Request {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> header;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return header.count(name) > 0; }
  std::string get(const std::string& name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string() : it->second;
  }
};

struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply(int s = 200, std::string b = {}, Headers h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  // Reads the request, then never answers.
  static Reply Silent() {
    Reply r;
    r.silent = true;
    return r;
  }
  // Declares a longer body than it sends, then closes: the body breaks off.
  static Reply CutShort(int status, std::string body) {
    Reply r(status, std::move(body));
    r.declared = r.body.size() + 1000;
    return r;
  }
  // Sends its head and body, declaring more body than it sends, then holds the connection open
  // without another byte until the test calls FakeBackend::release().
  static Reply Held(int status, std::string body) {
    Reply r = CutShort(status, std::move(body));
    r.hold = true;
    return r;
  }
  int status;
  std::string body;
  Headers headers;  // besides Content-Length and Connection
  bool silent = false;
  bool hold = false;
  size_t declared = 0;  // the Content-Length sent when above body.size()
};

class FakeBackend {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeBackend(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeBackend() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  int port() const { return port_; }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // Connections that a Held reply keeps open at this moment. A connection counts from before its
  // reply is sent, so a client that has read the reply finds it counted until release().
  int holding() const {
    std::lock_guard<std::mutex> l(mu_);
    return holding_;
  }
  // Lets every held connection close.
  void release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits until n requests have arrived; false on timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool readRequest(int c, Request& r) {
    std::string data;
    char buf[65536];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') v++;
      r.header[name] = line.substr(v);
    }
    const size_t length = r.has("content-length") ? std::stoul(r.get("content-length")) : 0;
    r.body = data.substr(headEnd + 4);
    while (r.body.size() < length) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      r.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    Request r;
    if (readRequest(c, r)) {
      Reply reply = handler_(r);
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(r);
      }
      cv_.notify_all();
      if (reply.silent) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stopping_; });
      } else {
        if (reply.hold) {
          std::lock_guard<std::mutex> l(mu_);
          holding_++;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "Content-Length: " + std::to_string(std::max(reply.declared, reply.body.size())) +
               "\r\nConnection: close\r\n\r\n" + reply.body;
        size_t off = 0;
        while (off < out.size()) {
          const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;  // the client stopped reading
          off += static_cast<size_t>(n);
        }
        if (reply.hold) {
          // The ceiling only ends a test whose client waits for the connection's end.
          std::unique_lock<std::mutex> l(mu_);
          cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_ || stopping_; });
          holding_--;
        }
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    conns_.erase(std::find(conns_.begin(), conns_.end(), c));
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  int holding_ = 0;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// A loopback port on which nothing listens (bound and closed again at once).
inline int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testing_backend
