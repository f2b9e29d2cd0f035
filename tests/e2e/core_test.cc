// Start-up lines, configuration summary and shutdown of the whole process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "e2e/process.h"

namespace e2e {
namespace {

TEST(Process, StartupWithoutSettingsFiles) {
  TempDir dir;
  Process p(testEnv(dir));
  ASSERT_TRUE(p.waitForPrefix("config: scores "));
  auto msgs = p.messages();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "quillfen-acap starting");
  EXPECT_EQ(msgs[1], "config: no local scenarios.json — detection idle until rules are configured");
  EXPECT_EQ(msgs[2],
            "config: mac=AA:bb:cc:00:11:22 (display) urls=unset(unset) metadata_set=false "
            "presign_set=false config_set=false");
  EXPECT_EQ(msgs[3],
            "config: scores human=0.00 face=0.00 vehicle=0.00 zones=0 detections=0 "
            "capture=640x480@30fps");
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} .*)");
  for (const auto& line : p.lines()) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
}

TEST(Process, StartupSummaryFromSettingsFiles) {
  TempDir dir;
  dir.write("config.json", R"({"presign_url":"https://p.example/sign","gif_off":true})");
  dir.write("scenarios.json", R"({
  "human_score": 0.625, "vehicle_score": 0.7,
  "detection_zones": [
    {"type": "exclude", "name": "door \"A\"", "points": [{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]},
    {"type": "include", "points": [], "objectTypes": ["Human", "car"]}
  ],
  "detections": [
    {"id": 7, "name": "gate", "type": "lineCrossing", "classes": ["Human", "Car"],
     "p1": {"x": 0, "y": 0.5}, "p2": {"x": 1, "y": 0.5}},
    {"id": 8, "name": "area", "type": "timeInArea", "vertices": [{"x":0,"y":0},{"x":1,"y":0}]},
    {"id": 0, "type": "lineCrossing"},
    {"id": 9, "name": "x", "type": "LineCrossing"}
  ],
  "rtsp_params": "resolution=1280x720&fps=15"
})");
  auto env = testEnv(dir);
  env["METADATA_URL"] = "http://env.example/meta";
  Process p(env);
  ASSERT_TRUE(p.waitForPrefix("config: detection id=7"));
  auto msgs = p.messages();
  const std::vector<std::string> want = {
      "quillfen-acap starting",
      "detections: rule 8 (timeInArea): polygon needs ≥3 vertices, got 2 — dropping",
      "detections: dropping rule with missing id/type: {ID:0 Name: Type:lineCrossing Classes:[] "
      "Vertices:[] P1:<nil> P2:<nil> InDirection: TriggerOn: DwellSec:0 Threshold:0 Operator: "
      "MinConfidence:0 MinBboxAreaPct:0 MaxBboxAreaPct:0 CooldownSec:0}",
      "detections: rule 9: unknown type \"LineCrossing\" — dropping",
      "config: mac=AA:bb:cc:00:11:22 (display) urls=unset(config) metadata_set=false "
      "presign_set=true config_set=false",
      "config: scores human=0.62 face=0.00 vehicle=0.70 zones=2 detections=1 "
      "capture=1280x720@15fps",
      "config: zone[0] type=exclude name=\"door \\\"A\\\"\" points=3 objectTypes=all",
      "config: zone[1] type=include name=\"\" points=0 objectTypes=Human,car",
      "config: detection id=7 type=lineCrossing name=\"gate\" classes=[Human Car]",
  };
  ASSERT_GE(msgs.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(msgs[i], want[i]) << i;
  EXPECT_TRUE(p.waitForMessage(
      "GIF: disabled via gif_off — second VDO stream + per-detection encode skipped"));
}

// Settings files that are not regular files read as unreadable ones: a device that never ends
// and a FIFO that no one writes hold up nothing.
TEST(Process, StartupWithSettingsFilesThatAreNotFiles) {
  TempDir dir;
  ASSERT_EQ(symlink("/dev/zero", dir.file("config.json").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("scenarios.json").c_str(), 0600), 0);
  Process p(testEnv(dir));
  ASSERT_TRUE(p.waitForPrefix("config: scores "));
  const auto msgs = p.messages();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[1], "config: no local scenarios.json — detection idle until rules are configured");
  EXPECT_EQ(msgs[2],
            "config: mac=AA:bb:cc:00:11:22 (display) urls=unset(unset) metadata_set=false "
            "presign_set=false config_set=false");
}

// Milliseconds since midnight of a line's time stamp.
long stampMillis(const std::string& line) {
  int h = 0, m = 0, sec = 0, ms = 0;
  sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms);
  return ((h * 60L + m) * 60 + sec) * 1000 + ms;
}

struct SignalCase {
  int sig;
  const char* name;
  bool twice;
};

class Shutdown : public testing::TestWithParam<SignalCase> {};

TEST_P(Shutdown, LogsAndExitsCleanly) {
  const SignalCase c = GetParam();
  TempDir dir;
  Process p(testEnv(dir));
  // The signals are registered before any task starts; before that they would end the process.
  ASSERT_TRUE(p.waitForMessage("Detecting sensors..."));
  p.signal(c.sig);
  auto first = p.waitForMessage("shutdown: cleaning up MDB before exit");
  ASSERT_TRUE(first);
  if (c.twice) p.signal(c.sig);
  auto done = p.waitForMessage("shutdown: done");
  ASSERT_TRUE(done);
  EXPECT_EQ(p.wait(), 0);
  // The capture loops go on logging meanwhile, so only the order of the three lines is fixed.
  auto msgs = p.messages();
  std::vector<size_t> received;
  for (size_t i = 0; i < msgs.size(); i++)
    if (msgs[i].rfind("received signal", 0) == 0) received.push_back(i);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(msgs[received[0]], std::string("received signal ") + c.name + " — shutting down");
  EXPECT_LT(received[0], *first);
  EXPECT_LT(*first, *done);
  EXPECT_GE(stampMillis(p.lines()[*done]) - stampMillis(p.lines()[*first]), 100);
}

// A log line that meets a closed standard output is lost, not fatal: the process runs on and a
// SIGTERM still ends it cleanly.
TEST(Process, OutlivesTheReaderOfItsStandardOutput) {
  TempDir dir;
  Process p(testEnv(dir));
  ASSERT_TRUE(p.waitForMessage("Detecting sensors..."));
  p.closeOutput();
  // Each of these logs a line (a parse error or a missed frame).
  ASSERT_TRUE(publish(dir.file("mdb.sock"), {"x", "x", "x"}));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.signaled(), 0);
}

// Thread creations in order: the memory keeper, then the signal watcher. Without a watcher the
// two signals keep their default effect, so that the process can still be stopped.
TEST(Process, SignalsEndTheProcessWhenNoWatcherRuns) {
  TempDir dir;
  Process p(withFailingThread(testEnv(dir), 2));
  ASSERT_TRUE(p.waitForMessage("Detecting sensors..."));
  const auto msgs = p.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "FATAL: cannot start signal watcher: Resource temporarily unavailable"),
            msgs.end());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), -1);
  EXPECT_EQ(p.signaled(), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown,
                         testing::Values(SignalCase{SIGTERM, "terminated", false},
                                         SignalCase{SIGINT, "interrupt", false},
                                         SignalCase{SIGTERM, "terminated", true}),
                         [](const testing::TestParamInfo<SignalCase>& i) {
                           return std::string(i.param.sig == SIGTERM ? "Term" : "Int") +
                                  (i.param.twice ? "Twice" : "Once");
                         });

}  // namespace
}  // namespace e2e
