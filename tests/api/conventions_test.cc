// The dispatcher and the reply conventions, over raw loopback connections.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "api/api_fixture.h"
#include "capture/vdo_ring.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

const std::string kIndex =
    R"~({"app":"quillfen","base":"/local/quillfen/api","endpoints":[)~"
    R"~({"action":"health","methods":"GET","desc":"Liveness + frame / MDB counters"},)~"
    R"~({"action":"config","methods":"GET, POST","desc":"Backend URLs (metadata_url + presign_url + config_url); display MAC"},)~"
    R"~({"action":"scenarios","methods":"GET, POST","desc":"Local detection ruleset (zones/rules); POST ?action=clear"},)~"
    R"~({"action":"snapshots","methods":"GET, POST","desc":"SD-card snapshot list + stats; POST ?action=clear|settings"},)~"
    R"~({"action":"snapshot","methods":"GET","desc":"Serve one snapshot JPEG (?file=)"},)~"
    R"~({"action":"frame","methods":"GET","desc":"Latest raw VDO frame (JPEG)"},)~"
    R"~({"action":"match","methods":"GET","desc":"Latest matched detection frame (JPEG)"},)~"
    R"~({"action":"match-info","methods":"GET","desc":"Latest match metadata (JSON)"},)~"
    R"~({"action":"refresh","methods":"POST","desc":"Reload config + rebind sender"},)~"
    R"~({"action":"positions","methods":"GET","desc":"Recent foot-position samples (trail overlay)"},)~"
    R"~({"action":"logs","methods":"GET","desc":"App log lines (?n=)"},)~"
    R"~({"action":"endpoints","methods":"GET","desc":"This endpoint index (also the default with no action)"}]})~"
    "\n";

// Which reply a request got, told apart by a mark only that action's reply carries.
std::string kindOf(const rawhttp::Reply& r) {
  if (r.body == kIndex) return "index";
  if (r.body.starts_with("{\"has_frame\":")) return "health";
  if (r.body.find("\"status\":\"refreshed\"") != std::string::npos) return "refresh";
  if (r.body.starts_with("{\"config_url\":")) return "config";
  if (r.header("Content-Type") == "text/plain; charset=utf-8") return "text";
  return "other: " + r.body.substr(0, 40);
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

int threadCount() {
  int n = -2;  // "." and ".."
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// A listener of the test's own with its own handler, closed at the end of its scope.
struct OwnListener {
  explicit OwnListener(Handler handler) {
    listenError = l.Listen(":0");
    if (!listenError)
      served =
          std::async(std::launch::async, [this, h = std::move(handler)] { return l.Serve(h); });
  }
  ~OwnListener() {
    l.Close();
    if (served.valid()) served.wait();
  }
  HttpListener l;
  Error listenError;
  std::future<Error> served;
};

// Waits up to a generous ceiling for cond; false when it never held.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using ApiConventions = ApiTest;

TEST_F(ApiConventions, DispatchOnFirstActionValueOnly) {
  struct Row {
    const char* method;
    const char* target;
    const char* kind;
  };
  const Row rows[] = {
      {"GET", "/", "index"},
      {"GET", "/?action=endpoints", "index"},
      {"GET", "/?action=Health", "index"},
      {"GET", "/?action=health%20", "index"},
      {"GET", "/?action=", "index"},
      {"GET", "/?action=%zz&action=health", "health"},  // the undecodable pair is skipped
      {"GET", "/x/y?action=health&action=logs", "health"},
      {"GET", "/local/quillfen/api?other=1&action=health", "health"},
      {"POST", "/?action=health", "health"},
      {"BREW", "/?action=health", "health"},
      {"PUT", "/?action=refresh", "refresh"},
      {"GET", "/?action=refresh", "refresh"},
      {"GET", "/?act%69on=config", "config"},  // names are decoded too
      {"GET", "/?action=logs&n=0", "text"},
  };
  for (const Row& row : rows) {
    const auto r = call(row.method, row.target);
    EXPECT_EQ(r.status, 200) << row.method << " " << row.target;
    EXPECT_EQ(kindOf(r), row.kind) << row.method << " " << row.target;
  }
}

TEST_F(ApiConventions, IndexReply) {
  const auto r = get("/");
  EXPECT_EQ(r.body, kIndex);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(r.has("Date"));
}

TEST_F(ApiConventions, QueryDecoding) {
  struct Row {
    const char* raw;
    const char* name;
    const char* want;
  };
  const Row rows[] = {
      {"a=1&a=2", "a", "1"},
      {"a=%zz&a=2", "a", "2"},
      {"a=%4&a=3", "a", "3"},
      {"a+b=c+d", "a b", "c d"},
      {"%41=%42%2b", "A", "B+"},
      {"a", "a", ""},
      {"&&a=x&", "a", "x"},
      {"b=1", "a", ""},
      {"a=x=y", "a", "x=y"},
      {"%zz=1&a=ok", "a", "ok"},
      {"a=%E2%82%AC", "a", "\xE2\x82\xAC"},
  };
  for (const Row& row : rows) EXPECT_EQ(parseQuery(row.raw).get(row.name), row.want) << row.raw;
}

TEST_F(ApiConventions, IntegerRule) {
  struct Row {
    const char* v;
    int64_t want;
  };
  const Row rows[] = {
      {"12abc", 12},
      {"abc", 7},
      {"", 7},
      {"-3", -3},
      {" 5", 5},
      {"\t+8", 8},
      {"+-1", 7},
      {"-", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 7},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999999", 7},
      {"0x10", 0},
      {"1e3", 1},
  };
  for (const Row& row : rows) EXPECT_EQ(intParam(row.v, 7), row.want) << row.v;
}

TEST_F(ApiConventions, HeaderNamesAndValues) {
  EXPECT_EQ(canonicalHeaderKey("X-MonoTS"), "X-Monots");
  EXPECT_EQ(canonicalHeaderKey("x-matchdiffus"), "X-Matchdiffus");
  EXPECT_EQ(canonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(cleanHeaderValue(" \t{\r\n\"a\":1\n}\r\n "), "{  \"a\":1 }");
  EXPECT_EQ(cleanHeaderValue("\r\n"), "");
  ResponseWriter w;
  w.Set("x-eventdata", "a");
  w.Set("X-EventData", "b");
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].first, "X-Eventdata");
  EXPECT_EQ(w.headers[0].second, "b");
}

TEST_F(ApiConventions, ErrorReplyReplacesTheActionsType) {
  const auto r = post("/?action=config", "{");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad json\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  int types = 0;
  for (const auto& h : r.headers) types += h.first == "Content-Type";
  EXPECT_EQ(types, 1);
}

TEST_F(ApiConventions, OnlyExactPostWrites) {
  for (const char* method : {"post", "PUT", "Post", "GET", "PATCH"}) {
    const auto r = call(method, "/?action=config", R"({"metadata_url":"http://m"})");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_FALSE(exists("config.json")) << method;
    const auto s = call(method, "/?action=scenarios&op=clear", "{}");
    EXPECT_EQ(s.status, 200) << method;
  }
  EXPECT_TRUE(newLogLines().empty());
}

TEST_F(ApiConventions, HeadHasHeadersButNoBody) {
  rawhttp::Conn c(port());
  ASSERT_TRUE(c.send(rawhttp::request("HEAD", "/?action=health")));
  const auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(head->header("Content-Length"), "0");
  // The next reply on the connection starts right after the head: no body bytes in between.
  ASSERT_TRUE(c.send(rawhttp::request("GET", "/?action=logs&n=0")));
  const auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "");
}

// Bodies are read as their first JSON value within the action's limit; whatever follows is not
// read, and the connection goes on after the reply whatever the body's size.
TEST_F(ApiConventions, BodyLimits) {
  const std::string openAt64k = "{\"metadata_url\":\"" + std::string(70000, 'x') + "\"}";
  const std::string done = "{\"metadata_url\":\"http://m\"}";
  const std::string fits = "{\"metadata_url\":\"" + std::string(65536 - 19, 'y') + "\"}";
  ASSERT_EQ(fits.size(), 65536u);
  const std::string ruleOpen = "{\"rtsp_params\":\"" + std::string(1100000, 'z') + "\"}";
  struct Row {
    const char* target;
    std::string body;
    int status;
  };
  const Row rows[] = {
      {"/?action=config", openAt64k, 400},
      {"/?action=config", done + std::string(200000, '!'), 200},
      {"/?action=config", done + "garbage", 200},
      {"/?action=config", fits, 200},
      {"/?action=config", fits.substr(0, fits.size() - 1) + " }", 400},
      {"/?action=config", "", 400},
      {"/?action=config", "   ", 400},
      {"/?action=config", "[1]", 400},
      {"/?action=config", "{\"gif_off\":\"yes\"}", 400},
      {"/?action=config", "{\"a\":1,}", 400},
      {"/?action=scenarios", ruleOpen, 400},
      {"/?action=scenarios", "{\"rtsp_params\":\"" + std::string(1000000, 'z') + "\"}", 200},
      {"/?action=scenarios", "null" + std::string(2000000, ' '), 200},
      {"/?action=scenarios", "{\"detections\":5}", 400},
  };
  rawhttp::Conn c(port());
  for (const Row& row : rows) {
    ASSERT_TRUE(c.send(rawhttp::request("POST", row.target, row.body)));
    const auto r = c.read();
    ASSERT_TRUE(r) << row.body.substr(0, 30);
    EXPECT_EQ(r->status, row.status) << row.target << " " << row.body.substr(0, 30);
    if (row.status == 400) EXPECT_EQ(r->body, "bad json\n");
  }
}

// What a connection keeps of a body follows the bytes that arrived, not the length the request
// declares nor the reader's limit: a client that declares much and sends little holds little.
TEST_F(ApiConventions, BodyMemoryFollowsWhatArrived) {
  struct Kept {
    size_t size = 0, capacity = 0;
    bool failed = false;
  };
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Kept> kept;
  };
  auto seen = std::make_shared<Seen>();  // the connection task may outlive this test's frame
  OwnListener srv([seen](ResponseWriter&, const Request& r) {
    std::string text;
    bool failed = false;
    try {
      r.body->readUpTo(text, kRuleSetBodyLimit);
    } catch (...) {
      failed = true;  // the client went before its body was complete
    }
    std::lock_guard lk(seen->m);
    seen->kept = Kept{text.size(), text.capacity(), failed};
    seen->cv.notify_all();
  });
  ASSERT_FALSE(srv.listenError);
  struct Row {
    const char* what;
    size_t declared, sent, piece;
    size_t want;
  };
  const Row rows[] = {
      {"one byte of 100", 100, 1, 1, 1},
      {"one byte of 100 MiB", 100 << 20, 1, 1, 1},
      {"300,000 bytes of 1 MiB, in pieces", 1 << 20, 300000, 7000, 300000},
      {"a whole body in pieces", 200000, 200000, 5000, 200000},
      {"a body beyond the limit", 1536 << 10, 1536 << 10, 65536, kRuleSetBodyLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rawhttp::Conn c(srv.l.Port());
    ASSERT_TRUE(c.send("POST /?action=scenarios HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(row.declared) + "\r\n\r\n"));
    for (size_t done = 0; done < row.sent; done += row.piece)
      ASSERT_TRUE(c.send(std::string(std::min(row.piece, row.sent - done), '{')));
    const bool complete = row.sent == row.declared;
    if (!complete) c.shutdownWrite();
    std::unique_lock lk(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lk, 20s, [&] { return seen->kept.has_value(); }));
    const Kept k = *std::exchange(seen->kept, std::nullopt);
    EXPECT_EQ(k.size, row.want);
    EXPECT_EQ(k.failed, !complete);
    // At most one read's worth beyond what arrived; a little more for the allocator's rounding.
    EXPECT_LE(k.capacity, k.size + kBodyReadChunk + 64);
  }
}

TEST_F(ApiConventions, ChunkedAndContinuedBodies) {
  rawhttp::Conn c(port());
  ASSERT_TRUE(
      c.send("POST /?action=config HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\n{\"met\r\n16\r\nadata_url\":\"http://c\"}\r\n0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"metadata_url_config\":\"http://c\""), std::string::npos);

  // A client that waits for "100 Continue" before it sends the body.
  const std::string body = R"({"metadata_url":"http://e"})";
  ASSERT_TRUE(
      c.send("POST /?action=config HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n"));
  char buf[64] = {};
  ASSERT_GT(recv(c.fd(), buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send(body));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"metadata_url_config\":\"http://e\""), std::string::npos);
}

// A body far beyond what is drained still gets its reply before the connection ends.
TEST_F(ApiConventions, HugeBodyGetsTheReplyThenTheConnectionEnds) {
  rawhttp::Conn c(port());
  const std::string huge = "{\"rtsp_params\":\"" + std::string(8 << 20, 'q');
  std::thread sender([&] { c.send(rawhttp::request("POST", "/?action=scenarios", huge)); });
  const auto r = c.read();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_FALSE(exists("scenarios.json"));
}

TEST_F(ApiConventions, MalformedRequestsEndOnlyTheirConnection) {
  struct Row {
    std::string bytes;
    int status;
  };
  const Row rows[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /?action=health HTTP/9.9\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n", 431},
  };
  for (const Row& row : rows) {
    rawhttp::Conn c(port());
    c.send(row.bytes);
    const auto r = c.read();
    ASSERT_TRUE(r) << row.bytes.substr(0, 30);
    EXPECT_EQ(r->status, row.status) << row.bytes.substr(0, 30);
    EXPECT_TRUE(c.closedByPeer());
  }
  // A client that sends half a request and goes.
  {
    rawhttp::Conn c(port());
    c.send("POST /?action=config HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"meta");
  }
  EXPECT_EQ(get("/?action=health").status, 200);
}

TEST_F(ApiConventions, PersistentAndPipelined) {
  rawhttp::Conn c(port());
  ASSERT_TRUE(c.send(rawhttp::request("GET", "/?action=health") + rawhttp::request("GET", "/") +
                     rawhttp::request("GET", "/?action=logs&n=1")));
  EXPECT_EQ(kindOf(*c.read()), "health");
  EXPECT_EQ(kindOf(*c.read()), "index");
  EXPECT_EQ(kindOf(*c.read()), "text");
  // HTTP/1.0 without keep-alive: one reply, then the server closes.
  rawhttp::Conn old(port());
  ASSERT_TRUE(old.send("GET /?action=health HTTP/1.0\r\n\r\n"));
  const auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(old.closedByPeer());
}

// Threads and descriptors come back after many connections, including ones that vanish
// mid-reply.
TEST_F(ApiConventions, NothingLeaksAcrossManyConnections) {
  ASSERT_EQ(get("/").status, 200);
  for (int i = 0; i < 50; i++) appLog.Log(std::string(2000, 'l'));
  const int fdsBefore = openDescriptors();
  for (int i = 0; i < 1500; i++) {
    rawhttp::Conn c(port());
    ASSERT_TRUE(c.ok());
    if (i % 3 == 1) c.send(rawhttp::request("GET", "/?action=logs"));  // gone before the reply
    if (i % 3 == 2) c.send("GET /?action=health HTTP/1.1\r\n");        // gone mid-request
  }
  // Connections are accepted in order: once this one is answered, every one above has left the
  // listen queue, and only then do the counts below mean anything.
  ASSERT_EQ(get("/?action=health").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while ((liveConnections() > 0 || openDescriptors() > fdsBefore) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(liveConnections(), 0);
  EXPECT_LE(openDescriptors(), fdsBefore);
  EXPECT_EQ(get("/?action=health").status, 200);
}

// Out of descriptors, accepting fails for a while: the listener waits and goes on, and logs
// nothing.
TEST_F(ApiConventions, AcceptRetriesWhileOutOfDescriptors) {
  // One exchange first, and its connection task gone: UBSan's first check of a dynamic type on
  // the connection path opens a pipe of its own, and would report a false "invalid vptr" once
  // descriptors have run out.
  const int threads = threadCount();
  ASSERT_EQ(get("/?action=health").status, 200);
  for (int i = 0; i < 1000 && threadCount() > threads; i++) std::this_thread::sleep_for(5ms);
  mark();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int64_t retriesBefore = listener().acceptRetries();
  // The client sockets exist before the limit is lowered; the server's ends cannot.
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) fds.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() - 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) {
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = rawhttp::request("GET", "/?action=health");
    EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // Accepting has failed at least once before descriptors are back.
  const bool failed = eventually([&] { return listener().acceptRetries() > retriesBefore; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(failed);
  for (int fd : fds) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16] = {};
    EXPECT_EQ(recv(fd, buf, 12, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(buf), "HTTP/1.1 200");
    close(fd);
  }
  EXPECT_TRUE(newLogLines().empty());
}

// The cap on connections served at once is fixed from the soft descriptor limit when the
// listener starts: the limit less 256, at most 1024, at least 16.
TEST_F(ApiConventions, ConnectionCapFromTheDescriptorLimitAtStart) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_LT(openDescriptors(), 90);
  struct Row {
    rlim_t soft;
    int64_t cap;
  };
  const Row rows[] = {{100, 16}, {272, 16}, {273, 17}, {1000, 744}, {1280, 1024}, {4096, 1024}};
  for (const Row& row : rows) {
    if (row.soft > old.rlim_max) continue;  // cannot be set here
    rlimit lim = old;
    lim.rlim_cur = row.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    HttpListener l;
    const Error err = l.Listen(":0");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(l.connectionCap(), row.cap) << row.soft;  // the limit as it was, not as it is now
  }
}

// At the cap the listener accepts nothing more until a connection ends: the next client waits
// in the listen queue and is served then.
TEST_F(ApiConventions, ConnectionCapHoldsTheNextClientBack) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_LT(openDescriptors(), 150);
  rlimit low = old;
  low.rlim_cur = 200;  // gives the smallest cap, 16
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto srv =
      std::make_unique<OwnListener>([](ResponseWriter& w, const Request&) { w.Write("served"); });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(srv->listenError);
  ASSERT_EQ(srv->l.connectionCap(), 16);
  const int port = srv->l.Port();

  std::vector<std::unique_ptr<rawhttp::Conn>> first;
  for (int i = 0; i < 16; i++) {
    first.push_back(std::make_unique<rawhttp::Conn>(port));
    ASSERT_TRUE(first.back()->send(rawhttp::request("GET", "/")));
    const auto r = first.back()->read();  // served, and kept open
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "served");
  }
  rawhttp::Conn next(port);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next.send(rawhttp::request("GET", "/")));
  // The listener waits at the cap with all 16 still open, so it has not taken the next client.
  ASSERT_TRUE(eventually([&] { return srv->l.heldBackAtCap(); }));
  pollfd p{next.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  first.front().reset();  // one ends: the next is taken and served
  const auto r = next.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served");

  // At the cap again; closing the listener ends its wait too.
  ASSERT_TRUE(eventually([&] { return srv->l.heldBackAtCap(); }));
  srv->l.Close();
  ASSERT_EQ(srv->served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(srv->served.get());
  EXPECT_TRUE(newLogLines().empty());
}

TEST(ApiListener, PortInUseAndBadPorts) {
  HttpListener a;
  ASSERT_FALSE(a.Listen(":0"));
  const std::string addr = ":" + std::to_string(a.Port());
  HttpListener b;
  EXPECT_EQ(b.Listen(addr), "listen tcp " + addr + ": bind: Address already in use");
  for (const char* bad : {":", ":x", ":70000", "55000", ":-1", ":80 "}) {
    HttpListener c;
    EXPECT_EQ(c.Listen(bad), std::string("listen tcp ") + bad + ": unknown port") << bad;
  }
  // Close ends Serve, once it is serving.
  std::thread t([&] { EXPECT_TRUE(a.Serve([](ResponseWriter&, const Request&) {})); });
  const auto r = rawhttp::exchange(a.Port(), "GET", "/");
  EXPECT_TRUE(r && r->status == 200);
  a.Close();
  t.join();
  // Its connection must not run on into the process's exit.
  EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
}

}  // namespace
}  // namespace quillfen
