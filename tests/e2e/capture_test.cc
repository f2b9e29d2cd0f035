// Capture and broker intake of the whole process on the simulated camera.
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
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

// The failure rows of both capture loops. Each row runs the process on a frame directory whose
// files the streams serve in name order: a failed fetch, a buffer without a frame and a frame of
// size 0 land on known buffers, so each row compares the loop's lines in order, frame numbers
// and sizes included, with what the row expects.

enum class FrameFile { kJpeg, kEmpty, kNotJpeg };

struct LoopRow {
  const char* name;
  const char* fail = "";                              // QUILLFEN_SIM_FAIL
  const char* noFrame = "";                           // QUILLFEN_SIM_NO_FRAME
  std::vector<FrameFile> files = {FrameFile::kJpeg};  // 01.jpg, 02.jpg, ... in this order
  // The loop's lines from its first one on, in order, up to the last one the row looks at.
  // "{dir}" stands for the frame directory, "mono_ts=*" for any stamp, "jpeg=N" for any size
  // above 0.
  std::vector<std::string> lines;
  bool ends = false;  // the loop returns after its last line
};

void PrintTo(const LoopRow& row, std::ostream* os) {
  *os << row.name;
}

std::string rowName(const testing::TestParamInfo<LoopRow>& info) {
  return info.param.name;
}

void writeJpeg(const std::string& path) {
  constexpr int kW = 32, kH = 16;
  std::vector<unsigned char> grey(kW * kH, 100);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjhandle tj = tjInitCompress();
  ASSERT_EQ(tjCompress2(tj, grey.data(), kW, 0, kH, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 80, 0),
            0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
}

// A message as the loops' rows write it: stamps and sizes above 0 replaced.
std::string normalised(const std::string& m) {
  static const std::regex stamp(R"(mono_ts=\d+)"), size(R"(jpeg=[1-9]\d* bytes)");
  return std::regex_replace(std::regex_replace(m, stamp, "mono_ts=*"), size, "jpeg=N bytes");
}

bool isMainLoopLine(const std::string& m) {
  for (const char* prefix :
       {"Detecting sensors", "Sensors: ", "WARNING: channel info failed: ", "Creating VDO stream",
        "VDO stream ", "FATAL: vdo_", "get_buffer error: ", "VDO frame #", "STATUS: "})
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

bool isAnimationLoopLine(const std::string& m) {
  return m.rfind("GIF: ", 0) == 0;
}

class CaptureLoopFailures : public testing::TestWithParam<LoopRow> {
 protected:
  void start() {
    const LoopRow& row = GetParam();
    const std::string frames = dir_.file("frames");
    ASSERT_TRUE(std::filesystem::create_directory(frames));
    for (size_t i = 0; i < row.files.size(); i++) {
      const std::string path = frames + "/" + (i < 9 ? "0" : "") + std::to_string(i + 1) + ".jpg";
      if (row.files[i] == FrameFile::kJpeg) {
        writeJpeg(path);
      } else {
        std::ofstream(path) << (row.files[i] == FrameFile::kNotJpeg ? "not a frame\n" : "");
      }
    }
    for (std::string line : row.lines) {
      if (size_t at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, frames);
      want_.push_back(line);
    }
    auto env = testEnv(dir_);
    env["QUILLFEN_SIM_FRAMES"] = frames;
    if (*row.fail) env["QUILLFEN_SIM_FAIL"] = row.fail;
    if (*row.noFrame) env["QUILLFEN_SIM_NO_FRAME"] = row.noFrame;
    p_ = std::make_unique<Process>(env);
  }

  // Waits until the loop has written as many lines as the row expects.
  bool waitForLoopLines(bool (*ofLoop)(const std::string&)) {
    size_t n = 0;
    return p_->waitFor([&](const std::string& m) { return ofLoop(m) && ++n == want_.size(); }, 30s)
        .has_value();
  }

  // The loop's lines so far, normalised; for a loop that goes on, only as many as the row
  // expects.
  std::vector<std::string> loopLines(bool (*ofLoop)(const std::string&)) const {
    std::vector<std::string> out;
    for (const auto& m : p_->messages())
      if (ofLoop(m)) out.push_back(normalised(m));
    if (!GetParam().ends && out.size() > want_.size()) out.resize(want_.size());
    return out;
  }

  TempDir dir_;
  std::vector<std::string> want_;
  std::unique_ptr<Process> p_;
};

const std::vector<std::string> kMainOpened = {
    "Creating VDO stream: channel=1 JPEG (camera default resolution/fps)",
    "VDO stream created",
    "VDO stream info: 32x16 @ 25fps (config updated)",
};
const std::string kMainStarted = "VDO stream started — pulling frames into ring buffer";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The main loop's lines after a normal set-up, then the given ones.
std::vector<std::string> mainStarted(const std::vector<std::string>& then) {
  return concat(concat({"Detecting sensors...", "Sensors: 1"}, kMainOpened),
                concat({kMainStarted}, then));
}

std::string mainFrame(int n, int seq, bool empty = false) {
  return "VDO frame #" + std::to_string(n) + " mono_ts=* seq=" + std::to_string(seq) +
         (empty ? " jpeg=0 bytes" : " jpeg=N bytes");
}

using MainCaptureLoopFailures = CaptureLoopFailures;

TEST_P(MainCaptureLoopFailures, LinesInOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (GetParam().ends) {
    EXPECT_EQ(p_->wait(30s), 0);
    EXPECT_TRUE(grep(p_->messages(), R"(shutdown: .*)").empty());
  } else {
    EXPECT_TRUE(waitForLoopLines(isMainLoopLine));
  }
  EXPECT_EQ(loopLines(isMainLoopLine), want_);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, MainCaptureLoopFailures,
    testing::Values(
        LoopRow{
            .name = "ChannelInfoFails",
            .fail = "vdo_channel_info",
            .lines = concat(concat({"Detecting sensors...",
                                    "WARNING: channel info failed: simulated failure "
                                    "of vdo_channel_info (QUILLFEN_SIM_FAIL)"},
                                   kMainOpened),
                            {kMainStarted, mainFrame(1, 0), mainFrame(2, 1)}),
        },
        LoopRow{
            .name = "StreamStartFails",
            .fail = "vdo_stream_start",
            .lines = concat(concat({"Detecting sensors...", "Sensors: 1"}, kMainOpened),
                            {"FATAL: vdo_stream_start failed: simulated failure of "
                             "vdo_stream_start (QUILLFEN_SIM_FAIL)"}),
            .ends = true,
        },
        // Two failed fetches after each frame: one line for each, and the frame count goes on.
        LoopRow{
            .name = "BufferFetchFails",
            .files = {FrameFile::kJpeg, FrameFile::kNotJpeg, FrameFile::kNotJpeg},
            .lines = mainStarted({mainFrame(1, 0), "get_buffer error: {dir}/02.jpg: not a JPEG",
                                  "get_buffer error: {dir}/03.jpg: not a JPEG", mainFrame(2, 1),
                                  "get_buffer error: {dir}/02.jpg: not a JPEG",
                                  "get_buffer error: {dir}/03.jpg: not a JPEG", mainFrame(3, 2)}),
        },
        // The third buffer is counted, so its number is missing from the frame lines.
        LoopRow{
            .name = "BufferWithoutFrame",
            .noFrame = "3",
            .lines = mainStarted({mainFrame(1, 0), mainFrame(2, 1), mainFrame(4, 2),
                                  mainFrame(5, 3)}),
        },
        LoopRow{
            .name = "FrameOfSizeZero",
            .files = {FrameFile::kJpeg, FrameFile::kEmpty},
            .lines = mainStarted({mainFrame(1, 0), mainFrame(2, 1, true), mainFrame(3, 2),
                                  mainFrame(4, 3, true)}),
        }),
    rowName);

const std::vector<std::string> kAnimationOpened = {
    "GIF: opening low-res VDO stream (640px, 5fps)...",
    "GIF: stream info: 320x240 @ 5fps",
};

// The animation loop's lines after a normal set-up, then the given ones.
std::vector<std::string> animationStarted(const std::vector<std::string>& then) {
  return concat(
      concat(kAnimationOpened, {"GIF: stream started — pulling frames into gif ring buffer"}),
      then);
}

std::string animationFrame(int n, bool empty = false) {
  return "GIF: frame #" + std::to_string(n) + " mono_ts=* " +
         (empty ? "jpeg=0 bytes" : "jpeg=N bytes");
}

using AnimationCaptureLoopFailures = CaptureLoopFailures;

TEST_P(AnimationCaptureLoopFailures, LinesInOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  const bool written = waitForLoopLines(isAnimationLoopLine);
  EXPECT_TRUE(written);
  if (written && GetParam().ends) {
    // gifRing stays empty: a detection made while the main stream runs finds no animation
    // frames around it.
    ASSERT_TRUE(p_->waitForPrefix("VDO frame #10 ", 30s));
    ASSERT_TRUE(p_->waitForPrefix("MDB SUBSCRIBED: ", 30s));
    ASSERT_TRUE(publish(
        dir_.file("mdb.sock"),
        {R"({"frame":{"observations":[{"bounding_box":{"bottom":0.9,"left":0.4,"right":0.5,)"
         R"("top":0.5},"class":{"score":0.9,"type":"Human"},)"
         R"("timestamp":"2026-01-01T12:00:00.000000Z","track_id":"7"}],)"
         R"("timestamp":"2026-01-01T12:00:00.000000Z"}})"}));
    auto emit = p_->waitForPrefix("MDB #1: EMIT ", 30s);
    ASSERT_TRUE(emit);
    const std::string line = p_->messages()[*emit];
    EXPECT_TRUE(matches(line, R"(MDB #1: EMIT .* jpeg=[1-9]\d* gif_frames=0 .*)")) << line;
  }
  EXPECT_EQ(loopLines(isAnimationLoopLine), want_);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, AnimationCaptureLoopFailures,
    testing::Values(
        LoopRow{
            .name = "StreamStartFails",
            .fail = "gif_stream_start",
            .lines = concat(kAnimationOpened, {"GIF: FAILED to start stream: simulated failure of "
                                               "gif_stream_start (QUILLFEN_SIM_FAIL)"}),
            .ends = true,
        },
        // Two silent failed fetches after each frame; the frame count goes on without them.
        LoopRow{
            .name = "BufferFetchFails",
            .files = {FrameFile::kJpeg, FrameFile::kNotJpeg, FrameFile::kNotJpeg},
            .lines = animationStarted({animationFrame(1), animationFrame(2), animationFrame(3)}),
        },
        // The second buffer carries no frame: neither pushed nor counted.
        LoopRow{
            .name = "BufferWithoutFrame",
            .noFrame = "2",
            .lines = animationStarted({animationFrame(1), animationFrame(2), animationFrame(3)}),
        },
        LoopRow{
            .name = "FrameOfSizeZero",
            .files = {FrameFile::kJpeg, FrameFile::kEmpty},
            .lines = animationStarted({animationFrame(1), animationFrame(2, true),
                                       animationFrame(3)}),
        }),
    rowName);

}  // namespace
}  // namespace e2e
