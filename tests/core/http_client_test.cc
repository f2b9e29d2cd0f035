#include "core/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quillfen {
namespace {

// A one-connection loopback server: reads the request head and answers with reply (or stays
// silent when reply is empty, until the client gives up).
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, n);
      }
      request_ = head;
      if (!reply_.empty()) {
        ssize_t w = write(c, reply_.data(), reply_.size());
        (void)w;
      } else {
        while (read(c, buf, sizeof buf) > 0) {
        }
      }
      close(c);
    });
  }
  ~OneShotServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(HttpClient, ReadsStatusAndBody) {
  OneShotServer s("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  HttpClient c;
  HttpResponse r;
  Error err = c.Do("post", s.url(), {{"Content-Type", "application/json"}}, "{}", r);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
}

TEST(HttpClient, OverallTimeLimitEndsTheExchange) {
  OneShotServer s("");
  HttpClient c;
  c.timeout = std::chrono::milliseconds(200);
  HttpResponse r;
  Error err = c.Do("GET", s.url(), {}, "", r);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("timed out"), std::string::npos) << *err;
}

TEST(HttpClient, RefusesOtherSchemes) {
  HttpClient c;
  HttpResponse r;
  EXPECT_TRUE(c.Do("GET", "file:///etc/passwd", {}, "", r));
}

}  // namespace
}  // namespace quillfen
