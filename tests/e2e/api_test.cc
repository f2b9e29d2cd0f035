// The local HTTP API of the whole process: index, health, logs, a rule-set round trip and a
// port that is taken.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/raw_http.h"
#include "e2e/process.h"

namespace e2e {
namespace {

// start() must run before call(), since it sets port_ from the environment.
class ApiProcess : public ::testing::Test {
 protected:
  void start() {
    env_ = testEnv(dir_);
    port_ = std::stoi(env_["API_PORT"]);
    p_.emplace(env_);
    // The listening line can come before the port is bound, which call() retries around.
    ASSERT_TRUE(p_->waitForMessage("API listening on :" + env_["API_PORT"]));
  }
  // The first attempt may come before the listener has bound its port.
  rawhttp::Reply call(std::string_view method, std::string_view target,
                      std::string_view body = {}) {
    // Up to 100 tries 50 ms apart, about five seconds in all.
    for (int i = 0; i < 100; i++) {
      if (auto r = rawhttp::exchange(port_, method, target, body)) return *r;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no reply to " << method << " " << target;
    // Records the failure but returns an empty reply so the test goes on.
    return {};
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::optional<Process> p_;
};

TEST_F(ApiProcess, IndexAndHealth) {
  start();
  auto msgs = p_->messages();
  // The startup line lists every action in this order.
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "API actions: [health config scenarios snapshots snapshot frame match "
                      "match-info refresh positions logs endpoints]"),
            msgs.end());
  auto r = call("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_TRUE(r.body.starts_with(
      R"({"app":"quillfen","base":"/local/quillfen/api","endpoints":[{"action":"health",)"));
  // An action spelled Health gets the same body as the bare index, not the health reply.
  EXPECT_EQ(call("GET", "/?action=Health").body, r.body);

  // Frame #2 makes has_frame true in the health reply below.
  ASSERT_TRUE(p_->waitForPrefix("VDO frame #2 "));
  // The path is ignored and only the first action counts: the reply is health, not logs.
  r = call("GET", "/x/y?action=health&action=logs");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // Nothing was published, so mdb_events is 0; the ring holds 60 frames.
  EXPECT_EQ(r.body, R"({"has_frame":true,"mdb_events":0,"ring_size":60,"status":"ok"})"
                    "\n");
  r = call("GET", "/?action=frame");
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  // FF D8 opens every JPEG.
  EXPECT_TRUE(r.body.starts_with("\xFF\xD8"));
}

TEST_F(ApiProcess, LogTailIsTheProcessOutput) {
  start();
  ASSERT_TRUE(p_->waitForPrefix("VDO frame #3 "));
  const auto r = call("GET", "/?action=logs&n=3");
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> tail;
  // Splits the body into lines, each ended by a newline.
  for (size_t pos = 0; pos < r.body.size();) {
    const size_t e = r.body.find('\n', pos);
    tail.push_back(r.body.substr(pos, e - pos));
    pos = e + 1;
  }
  ASSERT_EQ(tail.size(), 3u);
  // The three lines stand together, in this order, on standard output. The log keeps a line only
  // after writing it there, but the test's reader of the output may still be behind.
  const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
  auto lines = p_->lines();
  while (std::find(lines.begin(), lines.end(), tail[2]) == lines.end() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    lines = p_->lines();
  }
  auto it = std::find(lines.begin(), lines.end(), tail[0]);
  ASSERT_NE(it, lines.end()) << tail[0];
  // Two more lines must follow before they are dereferenced.
  ASSERT_LT(it + 2, lines.end());
  EXPECT_EQ(*(it + 1), tail[1]);
  EXPECT_EQ(*(it + 2), tail[2]);
}

TEST_F(ApiProcess, RuleSetRoundTrip) {
  start();
  const std::string ruleset =
      R"({"human_score":0.6,"face_score":0,"vehicle_score":0,"detection_zones":[],)"
      R"("detections":[{"id":4,"name":"door","type":"lineCrossing","classes":["Human"],)"
      R"("p1":{"x":0,"y":0.5},"p2":{"x":1,"y":0.5}}],"rtsp_params":""})";
  auto r = call("POST", "/?action=scenarios", ruleset);
  EXPECT_EQ(r.status, 200);
  // The saved rule set is echoed verbatim with one live rule and source local.
  EXPECT_EQ(r.body, R"({"exists":true,"live_rules":1,"live_zones":0,"ruleset":)" + ruleset +
                        R"(,"source":"local"})" + "\n");
  EXPECT_TRUE(p_->waitForMessage("API scenarios: saved local ruleset (zones=0 detections=1)"));
  EXPECT_TRUE(
      p_->waitForMessage("config: detection id=4 type=lineCrossing name=\"door\" "
                         "classes=[Human]"));
  // A plain GET returns the same state the POST replied with.
  EXPECT_EQ(call("GET", "/?action=scenarios").body, r.body);
  r = call("GET", "/?action=refresh");
  EXPECT_NE(r.body.find(R"("detections":[{"id":4,"name":"door")"), std::string::npos) << r.body;

  // Clearing drops the local file: exists false, source none, scores 0 and both lists null.
  r = call("POST", "/?action=scenarios&op=clear");
  EXPECT_EQ(r.body, R"({"exists":false,"live_rules":0,"live_zones":0,"ruleset":)"
                    R"({"human_score":0,"face_score":0,"vehicle_score":0,"detection_zones":null,)"
                    R"("detections":null,"rtsp_params":""},"source":"none"})"
                    "\n");
  EXPECT_TRUE(p_->waitForMessage("API scenarios: local ruleset cleared"));
}

TEST_F(ApiProcess, PortInUseLeavesTheRestRunning) {
  env_ = testEnv(dir_);
  // The port is taken before the process starts; a zeroed address binds to any IPv6 address.
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(std::stoi(env_["API_PORT"])));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  Process p(env_);
  const std::string addr = ":" + env_["API_PORT"];
  // The listening line is still written, and before the bind error.
  const auto listening = p.waitForMessage("API listening on " + addr);
  const auto error =
      p.waitForMessage("API error: listen tcp " + addr + ": bind: Address already in use");
  ASSERT_TRUE(listening);
  ASSERT_TRUE(error);
  EXPECT_LT(*listening, *error);
  // Capture goes on although the API never listens.
  EXPECT_TRUE(p.waitForPrefix("VDO frame #5 "));
  close(fd);
}

}  // namespace
}  // namespace e2e
