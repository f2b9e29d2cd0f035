// Capture and broker intake of the whole process on the simulated camera.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "e2e/process.h"

namespace e2e {
namespace {

bool matches(const std::string& s, const char* re) {
  return std::regex_match(s, std::regex(re));
}

// The messages that match re, in order.
std::vector<std::string> grep(const std::vector<std::string>& msgs, const char* re) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    if (matches(m, re)) out.push_back(m);
  return out;
}

TEST(Capture, StartupLinesOfBothStreamsAndTheBroker) {
  TempDir dir;
  Process p(testEnv(dir));
  ASSERT_TRUE(p.waitForPrefix("VDO frame #10 "));
  ASSERT_TRUE(p.waitForPrefix("GIF: frame #3 "));
  ASSERT_TRUE(p.waitForPrefix("MDB SUBSCRIBED: "));
  auto msgs = p.messages();

  // The main stream's set-up lines come in this order, each once.
  const std::vector<std::string> setup = {
      "Detecting sensors...",
      "Sensors: 1",
      "Creating VDO stream: channel=1 JPEG (camera default resolution/fps)",
      "VDO stream created",
      "VDO stream info: 1280x720 @ 25fps (config updated)",
      "VDO stream started — pulling frames into ring buffer",
  };
  size_t at = 0;
  for (const auto& want : setup) {
    auto it = std::find(msgs.begin() + at, msgs.end(), want);
    ASSERT_NE(it, msgs.end()) << want;
    at = it - msgs.begin() + 1;
  }
  auto frames = grep(msgs, R"(VDO frame #\d+ mono_ts=\d+ seq=\d+ jpeg=\d+ bytes)");
  ASSERT_EQ(frames.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(frames[i].rfind("VDO frame #" + std::to_string(i + 1) + " ", 0), 0u) << frames[i];
    EXPECT_FALSE(matches(frames[i], R"(.* jpeg=0 bytes)")) << frames[i];
  }

  for (const char* want :
       {"GIF: opening low-res VDO stream (640px, 5fps)...", "GIF: stream info: 320x240 @ 5fps",
        "GIF: stream started — pulling frames into gif ring buffer",
        "Starting MDB subscriber for analytics_scene_description...",
        "MDB subscriber started — waiting for analytics events",
        "MDB SUBSCRIBED: topic=com.axis.analytics_scene_description.v0.beta "
        "source=1"})
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), want), 1) << want;
  auto gif = grep(msgs, R"(GIF: frame #\d+ mono_ts=\d+ jpeg=[1-9]\d* bytes)");
  ASSERT_EQ(gif.size(), 3u);
  EXPECT_EQ(gif[2].rfind("GIF: frame #3 ", 0), 0u);
}

TEST(Capture, StatusLineCountsPublishedMessages) {
  TempDir dir;
  Process p(testEnv(dir));
  ASSERT_TRUE(
      p.waitForMessage("MDB SUBSCRIBED: topic=com.axis.analytics_scene_description.v0.beta "
                       "source=1"));
  ASSERT_TRUE(publish(dir.file("mdb.sock"), {"{}", "not json", ""}));
  auto status = p.waitForPrefix("STATUS: ", 20s);
  ASSERT_TRUE(status);
  const std::string line = p.messages()[*status];
  EXPECT_TRUE(matches(line,
                      R"(STATUS: uptime=10s vdo_frames=\d+ mdb_events=3 mdb_queue=0 mdb_dropped=0 )"
                      R"(fps=\d+\.\d ring_size=60 jpeg=[1-9]\d* tasks=\d+ heap=\d+\.\dMB )"
                      R"(sys=\d+\.\dMB gc=\d+ last_pause=\d+\.\d\dms)"))
      << line;
}

TEST(Capture, MainStreamFailureEndsTheProcessWithoutShutdown) {
  TempDir dir;
  auto env = testEnv(dir);
  env["QUILLFEN_SIM_FAIL"] = "vdo_stream_new";
  Process p(env);
  EXPECT_EQ(p.wait(), 0);
  auto msgs = p.messages();
  auto fatal = grep(msgs, R"(FATAL: vdo_stream_new failed: .+)");
  EXPECT_EQ(fatal.size(), 1u);
  EXPECT_TRUE(grep(msgs, R"(shutdown: .*)").empty());
}

TEST(Capture, BrokerFailureLeavesCaptureRunning) {
  TempDir dir;
  auto env = testEnv(dir);
  env["QUILLFEN_SIM_FAIL"] = "mdb_connect";
  Process p(env);
  auto err = p.waitForPrefix("MDB SUBSCRIBE ERROR: ");
  ASSERT_TRUE(err);
  auto fatal = p.waitForMessage("FATAL: MDB subscriber failed to start");
  ASSERT_TRUE(fatal);
  EXPECT_GT(*fatal, *err);
  EXPECT_TRUE(p.waitForPrefix("VDO frame #10 "));
}

TEST(Capture, AnimationStreamFailureLeavesMainCaptureRunning) {
  TempDir dir;
  auto env = testEnv(dir);
  env["QUILLFEN_SIM_FAIL"] = "gif_stream_new";
  Process p(env);
  ASSERT_TRUE(p.waitForPrefix("GIF: FAILED to create stream: "));
  ASSERT_TRUE(p.waitForPrefix("VDO frame #10 "));
  EXPECT_TRUE(grep(p.messages(), R"(GIF: (stream|frame) .*)").empty());
}

TEST(Capture, GifOffSkipsTheAnimationStream) {
  TempDir dir;
  auto env = testEnv(dir);
  env["GIF_OFF"] = "1";
  Process p(env);
  ASSERT_TRUE(p.waitForPrefix("VDO frame #10 "));
  auto msgs = p.messages();
  auto gif = grep(msgs, R"(GIF: .*)");
  ASSERT_EQ(gif.size(), 1u);
  EXPECT_EQ(gif[0], "GIF: disabled via gif_off — second VDO stream + per-detection encode skipped");
  p.signal(SIGTERM);
  EXPECT_TRUE(p.waitForMessage("shutdown: done"));
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace e2e
