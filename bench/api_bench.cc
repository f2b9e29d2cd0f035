// The API's request path: dispatch and reply building in process, and whole exchanges over a
// persistent loopback connection (health, and the frame action with a 200 KB frame).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/api.h"
#include "capture/vdo_ring.h"
#include "core/config.h"

namespace quillfen {
namespace {

// The static lambda runs once per process. It publishes the loaded config, listens on a
// system-chosen port and serves apiHandler on a detached thread; a nonzero Listen result yields
// port 0.
int serverPort() {
  static const int port = [] {
    publishConfig(LoadConfig());
    auto* l = new HttpListener;
    if (l->Listen(":0")) return 0;
    std::thread([l] { l->Serve(apiHandler); }).detach();
    return l->Port();
  }();
  return port;
}

// Calls the handler in process with a request built once; a new ResponseWriter each iteration
// starts every reply empty.
void BM_DispatchHealth(benchmark::State& state) {
  offlineRequest r("GET", "/?action=health");
  for (auto _ : state) {
    ResponseWriter w;
    apiHandler(w, r.req);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_DispatchHealth);

// One request and its whole reply per iteration, on one connection.
void exchangeLoop(benchmark::State& state, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The first loopback benchmark to run starts the server here, before its timed loop.
  a.sin_port = htons(static_cast<uint16_t>(serverPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect");
    return;
  }
  // HTTP/1.1 without Connection: close, so one connection carries every iteration.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n";
  std::vector<char> buf(1 << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    send(fd, req.data(), req.size(), 0);
    std::string got;
    // Stays npos until the header end arrives, then becomes header plus body length: header end at
    // 100 and Content-Length 204800 give 100 + 4 + 204800 = 204904 bytes.
    size_t want = std::string::npos;
    while (got.size() != want) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      // 0 means the server closed the connection; either way the run stops.
      if (n <= 0) {
        state.SkipWithError("recv");
        close(fd);
        return;
      }
      got.append(buf.data(), static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const size_t cl = got.find("Content-Length: ");
        want = end + 4 + std::stoul(got.substr(cl + 16));
      }
    }
    bytes += got.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  close(fd);
}

void BM_LoopbackHealth(benchmark::State& state) {
  exchangeLoop(state, "/?action=health");
}
// Real time, since the work happens on the server thread.
BENCHMARK(BM_LoopbackHealth)->UseRealTime();

void BM_LoopbackFrame200K(benchmark::State& state) {
  // The frame action needs a frame in the shared ring; this 200 KB one is pushed before
  // connecting.
  vdoRing.Push(VDOFrame{1, 1, std::make_shared<const std::vector<uint8_t>>(200 * 1024, 0x5A)});
  exchangeLoop(state, "/?action=frame");
}
BENCHMARK(BM_LoopbackFrame200K)->UseRealTime();

}  // namespace
}  // namespace quillfen

BENCHMARK_MAIN();
