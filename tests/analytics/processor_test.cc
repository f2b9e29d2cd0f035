/*
 * Drives processMDBEvent with hand-built JSON frame messages and checks what comes out: stdout log
 * lines, the latest match, the delivery jobs handed to launchDelivery, the foot trail, tracks and
 * the per-track emit gate. The fixture resets every piece of shared processor state before each
 * test. That state is tracks, foot trail, last emit times, latest match, the event counter and
 * both frame rings. The fixture then publishes a Config and Sender and swaps the launcher for one
 * that only records jobs. process() turns a payload into an mdbRawEvent timed 250 µs after the
 * matched frame by default, runs it with stdout captured and returns the log lines. The tests then
 * read the recorded jobs through emits() and firedRules().
 */
#include "analytics/processor.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <system_error>

#include "analytics/positions.h"
#include "analytics/tracker.h"
#include "core/config.h"

namespace quillfen {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kFrameTS = 1'000'000'000;  // µs of the matched frame
// Byte length of the matched frame's JPEG, expected back as jpeg=1000 in the EMIT line and as
// FrameSize in the latest match.
constexpr size_t kJpegLen = 1000;
// Used both as each observation's timestamp and as the frame's timestamp, and expected back
// verbatim in utc= and in FrameUTC.
constexpr const char* kUTC = "2024-05-01T10:00:00.000000Z";

// Jobs collected by recordLaunch. It is a global because launchDelivery takes a plain function.
// SetUp, TearDown and several per-case loops clear it, so counts never carry over.
std::vector<deliveryJob> launched;
void recordLaunch(deliveryJob job) {
  launched.push_back(std::move(job));
}
// Launcher that refuses every job with a system_error, used to check that a failed launch is
// logged and that the rest of the message is still processed.
void failLaunch(deliveryJob) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

struct Box {
  double left, top, right, bottom;
};

// Builds one observation. An empty track leaves out track_id, and a missing box leaves out
// bounding_box, so tests can reach the untracked and the boxless paths.
json observation(const std::string& cls, double score, const std::string& track,
                 std::optional<Box> box) {
  json o = {{"class", {{"type", cls}, {"score", score}}}, {"timestamp", kUTC}};
  if (!track.empty()) o["track_id"] = track;
  if (box) {
    o["bounding_box"] = {
        {"left", box->left}, {"top", box->top}, {"right", box->right}, {"bottom", box->bottom}};
  }
  return o;
}

// A box whose foot point is (x, y) and whose centre lies 0.05 above it.
Box footAt(double x, double y) {
  // Example: footAt(0.5, 0.4) gives {0.45, 0.3, 0.55, 0.4}, so the foot is the bottom edge's
  // middle.
  return Box{x - 0.05, y - 0.1, x + 0.05, y};
}

// Wraps the observations in a frame object carrying the frame timestamp and serialises it, giving
// the raw payload that process() takes.
std::string message(std::vector<json> observations) {
  return json{{"frame", {{"observations", observations}, {"timestamp", kUTC}}}}.dump();
}

// A rule of the given type that only names "human". Observations in these tests use "Human", and
// LineCrossingFiresOnTheSecondMessage expects such a rule to fire on them.
Detection rule(int64_t id, std::string type) {
  Detection d;
  d.ID = id;
  d.Name = "rule " + std::to_string(id);
  d.Type = std::move(type);
  d.Classes = std::vector<std::string>{"human"};
  return d;
}

class ProcessorTest : public testing::Test {
 protected:
  // The fake clock goes in first, so every time read during the resets and during processing comes
  // from clock_.
  void SetUp() override {
    useFakeClock(&clock_);
    resetTracksForTest();
    resetFootTrailForTest();
    {
      // Each block takes the lock that guards that piece of processor state, the same lock the
      // processor uses.
      std::lock_guard<std::mutex> l(emitMu);
      lastEmitByTrack.clear();
    }
    {
      std::unique_lock<std::shared_mutex> l(latestMatchMu);
      latestMatch.reset();
    }
    {
      std::lock_guard<std::mutex> l(statsMu);
      // With the counter at zero, the first message processed in a test is numbered #1 in its log
      // lines.
      mdbEventCount = 0;
    }
    // Fill both rings completely, so that what earlier tests pushed is gone: only the frame at
    // kFrameTS matches, and exactly 3 animation frames lie within 2 s of it.
    for (int i = 0; i < 60; i++) vdoRing.Push(frame(kFrameTS - 100'000'000 + i, 10));
    vdoRing.Push(frame(kFrameTS, kJpegLen));
    for (int i = 0; i < 30; i++) gifRing.Push(frame(kFrameTS - 100'000'000 + i, 10));
    // Offsets of −1.5 s, 0 and +1.9 s all fall within 2 s of kFrameTS. The fillers lie about 100 s
    // earlier, so lookups expect gif_frames=3.
    for (int64_t d : {-1'500'000, 0, 1'900'000}) gifRing.Push(frame(kFrameTS + d, 20));
    config_ = std::make_shared<Config>();
    // The human threshold. ThresholdAndAreaBoundaries expects 0.6 to pass and 0.59 to fail, while
    // "dog" passes at 0.5 under another threshold.
    config_->HumanScore = 0.6;
    publish();
    launched.clear();
    // Jobs are recorded instead of started, so tests can inspect them synchronously after
    // process() returns.
    launchDelivery = recordLaunch;
  }
  // Restores the real launcher and unpublishes config and sender, so no other test sees this
  // fixture's state; the fake clock is removed last, after the resets that may read it.
  void TearDown() override {
    launchDelivery = launchOnDetachedThread;
    launched.clear();
    activeConfig.store(nullptr);
    activeSender.store(nullptr);
    resetTracksForTest();
    resetFootTrailForTest();
    useFakeClock(nullptr);
  }

  static VDOFrame frame(int64_t ts, size_t len) {
    return VDOFrame{ts, 0, std::make_shared<const std::vector<uint8_t>>(len, uint8_t(0xAB))};
  }
  // Tests that change config_ call this again, because the processor reads only the published
  // pointers. Each call also makes a fresh Sender, which ConfigIsTakenOncePerMessage relies on.
  void publish() {
    activeConfig.store(config_);
    auto s = std::make_shared<Sender>();
    s->config = config_;
    activeSender.store(s);
  }

  // Processes one payload matched 250 µs after the frame; returns its log lines without the
  // time stamps.
  std::vector<std::string> process(std::string payload, int64_t monoUS = kFrameTS + 250) {
    mdbRawEvent ev;
    // Example: kFrameTS + 250 = 1'000'000'250 µs gives monoSec 1000 and monoNano 250 × 1000 =
    // 250'000.
    ev.monoSec = monoUS / 1'000'000;
    ev.monoNano = (monoUS % 1'000'000) * 1000;
    ev.monoUS = monoUS;
    ev.rawJSON = std::move(payload);
    // Read from the fake clock installed in SetUp.
    ev.recvAt = wallNow();
    testing::internal::CaptureStdout();
    processMDBEvent(std::move(ev));
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    // Drops the first 24 characters of each line, which hold the time stamp.
    for (std::string line; std::getline(out, line);) lines.push_back(line.substr(24));
    return lines;
  }

  // Jobs without a Rule are plain detection emits; firedRules() lists the IDs of the jobs that
  // carry one.
  size_t emits() const {
    size_t n = 0;
    for (const deliveryJob& j : launched) n += j.Rule ? 0 : 1;
    return n;
  }
  std::vector<int64_t> firedRules() const {
    std::vector<int64_t> ids;
    for (const deliveryJob& j : launched) {
      if (j.Rule) ids.push_back(j.Rule->ID);
    }
    return ids;
  }
  // Checks the table directly under tracksMu, because getOrCreateTrack would create the track it
  // is asked about.
  bool hasTrack(const std::string& id) {
    std::lock_guard<std::mutex> l(tracksMu);
    return tracks.count(id) != 0;
  }

  FakeClock clock_;
  std::shared_ptr<Config> config_;
};

TEST_F(ProcessorTest, EmitsTrackedHuman) {
  // Tracked, above the 0.6 threshold and with a box, so it passes every check and should emit
  // once.
  json obs = observation("Human", 0.9, "12", Box{0.4, 0.2, 0.6, 0.8});
  // An extra key, to show that the job's Obs keeps the whole observation unchanged.
  obs["extra"] = {1, 2};
  auto lines = process(message({obs}));
  // diff=250us comes from the event being timed 250 µs after the frame, and gif_frames=3 comes
  // from the three animation frames SetUp placed near kFrameTS.
  ASSERT_EQ(lines, std::vector<std::string>{"MDB #1: EMIT Human obj=12 score=0.90 diff=250us "
                                            "jpeg=1000 gif_frames=3 utc=" +
                                            std::string(kUTC)});
  std::shared_ptr<const MatchedDetection> match;
  {
    std::shared_lock<std::shared_mutex> l(latestMatchMu);
    match = latestMatch;
  }
  ASSERT_TRUE(match);
  EXPECT_EQ(match->FrameSize, int64_t(kJpegLen));
  EXPECT_EQ(match->MatchDiff, 250);
  EXPECT_EQ(match->Event.MonoUS, kFrameTS + 250);

  ASSERT_EQ(launched.size(), 1u);
  const deliveryJob& j = launched[0];
  EXPECT_FALSE(j.Rule);
  EXPECT_EQ(j.JPEG, match->Frame->JPEG);       // shared, not copied
  EXPECT_EQ(j.RawJSON, match->Event.RawJSON);  // shared, not copied
  EXPECT_EQ(*j.Obs, obs);
  EXPECT_EQ(j.MatchDiff, 250);
  EXPECT_EQ(j.FrameUTC, kUTC);
  EXPECT_EQ(j.MonoUS, kFrameTS + 250);
  EXPECT_EQ(j.FrameTS, kFrameTS);
  ASSERT_EQ(j.GifFrames.size(), 3u);
  // The earliest of the three frames comes first, so GIF frames are ordered by time.
  EXPECT_EQ(j.GifFrames[0].MonoTS, kFrameTS - 1'500'000);
  EXPECT_EQ(j.sender, activeSender.load());

  auto trail = getFootBuffer();
  ASSERT_EQ(trail.size(), 1u);
  // X is the box's horizontal centre, (0.4 + 0.6) / 2 = 0.5, and Y is its bottom, 0.8.
  EXPECT_EQ(trail[0].X, 0.5);
  EXPECT_EQ(trail[0].Y, 0.8);
}

TEST_F(ProcessorTest, NoMatchIsLoggedForTheFirstTenMessagesOnly) {
  {
    std::lock_guard<std::mutex> l(statsMu);
    // The next message becomes #10, the last one whose failure to match is still logged.
    mdbEventCount = 9;
  }
  // 2 s and 1 µs past the only frame near kFrameTS, which the test expects to be too far to match.
  // The printed mono value 1002.000001000 is 1'002'000'001 µs split into seconds and nanoseconds.
  const int64_t far = kFrameTS + 2'000'001;
  EXPECT_EQ(process("{}", far), std::vector<std::string>{"MDB #10: NO MATCH mono=1002.000001000"});
  EXPECT_TRUE(process("{}", far).empty());
  std::lock_guard<std::mutex> l(statsMu);
  EXPECT_EQ(mdbEventCount, 11);
  std::shared_lock<std::shared_mutex> r(latestMatchMu);
  EXPECT_FALSE(latestMatch);
}

TEST_F(ProcessorTest, ParseErrorsAreLoggedForAnyNumber) {
  {
    std::lock_guard<std::mutex> l(statsMu);
    // #500 is far past the ten-message limit on NO MATCH lines, so this checks that parse errors
    // are exempt from it.
    mdbEventCount = 499;
  }
  auto lines = process("not json");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("MDB #500: JSON parse error: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("MDB #500: JSON parse error: ").size());
  std::shared_lock<std::shared_mutex> r(latestMatchMu);
  ASSERT_TRUE(latestMatch);
  // Even an unparsed message is kept as the latest match, with its raw text.
  EXPECT_EQ(*latestMatch->Event.RawJSON, "not json");
}

// Valid JSON that the library alone refuses: an unpaired surrogate escape reads as U+FFFD, and
// a number beyond the range of a double is no number, so under a key that nothing reads it
// changes nothing.
TEST_F(ProcessorTest, OutOfRangeNumbersAndUnpairedSurrogatesAreRead) {
  const std::string obs =
      R"({"bounding_box":{"left":0.4,"top":0.2,"right":0.6,"bottom":0.8,"depth":1e400},)"
      R"("class":{"score":%s,"type":"Human\ud800"},"timestamp":"%s","track_id":"12\udc00"})";
  // The first observation has score 0.9, and the second has score 1e400, beyond the range of a
  // double. The -1e999 sits under a frame key that the processor does not read.
  const std::string payload = R"({"frame":{"observations":[)" + fmt::sprintf(obs, "0.9", kUTC) +
                              "," + fmt::sprintf(obs, "1e400", kUTC) + R"(],"other":-1e999}})";
  // The three bytes after "Human" and after "12" are the UTF-8 form of U+FFFD. Only the first
  // observation produces a line.
  EXPECT_EQ(process(payload),
            std::vector<std::string>{"MDB #1: EMIT Human\xEF\xBF\xBD obj=12\xEF\xBF\xBD "
                                     "score=0.90 diff=250us jpeg=1000 gif_frames=3 utc=" +
                                     std::string(kUTC)});
  EXPECT_EQ(emits(), 1u);  // the second observation's score is no number
}

TEST_F(ProcessorTest, ThresholdAndAreaBoundaries) {
  struct Case {
    const char* name;
    json obs;
    bool emitted;
  } cases[] = {
      {"score equal to the class threshold", observation("human", 0.6, "a", std::nullopt), true},
      {"score below it", observation("human", 0.59, "b", std::nullopt), false},
      {"other class at 0.5", observation("dog", 0.5, "c", std::nullopt), true},
      {"empty class", observation("", 0.99, "d", std::nullopt), false},
      {"area exactly 0.005", observation("human", 0.9, "e", Box{0.25, 0, 0.75, 0.01}), true},
      {"area below 0.005", observation("human", 0.9, "f", Box{0.25, 0, 0.75, 0.0099}), false},
      {"box inverted once", observation("human", 0.9, "g", Box{0.75, 0, 0.25, 0.5}), false},
      {"box inverted twice", observation("human", 0.9, "h", Box{0.75, 0.5, 0.25, 0}), true},
  };
  for (const Case& k : cases) {
    // Each case has its own track ID, so the emit gate never holds a later case.
    launched.clear();
    process(message({k.obs}));
    EXPECT_EQ(emits(), k.emitted ? 1u : 0u) << k.name;
  }
}

// A boxless observation still emits, but it adds no foot sample and creates no track, even under
// an area rule that covers the whole frame.
TEST_F(ProcessorTest, NoBoxIsEmittedWithoutTrailOrRules) {
  Detection r = rule(1, "timeInArea");
  r.Vertices = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  config_->Detections = std::vector<Detection>{r};
  publish();
  process(message({observation("Human", 0.9, "n", std::nullopt)}));
  EXPECT_EQ(emits(), 1u);
  EXPECT_TRUE(getFootBuffer().empty());
  EXPECT_FALSE(hasTrack("n"));
}

TEST_F(ProcessorTest, ExcludedObjectLeavesTrailSampleOnly) {
  config_->DetectionZones = std::vector<Zone>{
      Zone{"exclude", "", std::vector<Point>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {}}};
  publish();
  // The exclusion zone covers the whole frame, so nothing is launched, yet the foot trail still
  // gets the sample.
  process(message({observation("Human", 0.9, "x", footAt(0.5, 0.5))}));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(getFootBuffer().size(), 1u);
}

TEST_F(ProcessorTest, EmitGate) {
  // Untracked observations share the empty identifier.
  process(message({observation("Human", 0.9, "", std::nullopt)}));
  clock_.Advance(seconds(10));
  process(message({observation("Human", 0.9, "", std::nullopt)}));
  // The second untracked observation, 10 s later, is held because untracked observations share one
  // gate entry.
  EXPECT_EQ(emits(), 1u);

  launched.clear();
  process(message({observation("Human", 0.9, "5", std::nullopt)}));
  clock_.Advance(seconds(299));
  process(message({observation("Human", 0.9, "5", std::nullopt)}));
  // 299 s after the first emit, track 5 is still held.
  EXPECT_EQ(emits(), 1u);
  clock_.Advance(seconds(1));
  process(message({observation("Human", 0.9, "5", std::nullopt)}));
  // At exactly 300 s the gate opens again.
  EXPECT_EQ(emits(), 2u);
}

TEST_F(ProcessorTest, EmitCleansEntriesOlderThanTheInterval) {
  process(message({observation("Human", 0.9, "old", std::nullopt)}));
  clock_.Advance(seconds(1));
  process(message({observation("Human", 0.9, "mid", std::nullopt)}));
  clock_.Advance(seconds(300));
  // When "new" is processed, "old" is 301 s old and "mid" is 300 s old, so only entries strictly
  // older than the 300 s interval are removed.
  process(message({observation("Human", 0.9, "new", std::nullopt)}));
  std::lock_guard<std::mutex> l(emitMu);
  EXPECT_EQ(lastEmitByTrack.count("old"), 0u);  // 301 s old
  EXPECT_EQ(lastEmitByTrack.count("mid"), 1u);  // exactly 300 s old
  EXPECT_EQ(lastEmitByTrack.count("new"), 1u);
}

TEST_F(ProcessorTest, LineCrossingFiresOnTheSecondMessage) {
  Detection line = rule(1, "lineCrossing");
  line.Name = "door \"A\"";
  line.P1 = Point{0, 0.5};
  // The line is y = 0.5 across the frame. Moving the foot from y 0.4 to 0.6 crosses it, and in the
  // aToB setting that counts as dir=in.
  line.P2 = Point{1, 0.5};
  line.InDirection = "aToB";
  line.TriggerOn = "both";
  Detection noClasses = line;
  noClasses.ID = 2;
  // With an empty class list this copy matches no class, and the tailgating copy should not fire
  // on a crossing either.
  noClasses.Classes = std::vector<std::string>{};
  Detection other = line;
  other.ID = 3;
  other.Type = "tailgating";
  config_->Detections = std::vector<Detection>{line, noClasses, other};
  publish();

  auto first = process(message({observation("Human", 0.9, "7", footAt(0.5, 0.4))}));
  // The first message only sets the track's last point, so nothing can cross yet.
  EXPECT_TRUE(firedRules().empty());
  auto second = process(message({observation("Human", 0.9, "7", footAt(0.5, 0.6))}));
  ASSERT_EQ(second,
            std::vector<std::string>{
                R"(RULE #2: lineCrossing FIRED rule_id=1 name="door \"A\"" track=7 dir=in)"});
  EXPECT_EQ(firedRules(), std::vector<int64_t>{1});
  const deliveryJob& j = launched.back();
  EXPECT_EQ(j.Dir, "in");
  EXPECT_EQ(j.GifFrames.size(), 3u);
  EXPECT_EQ(emits(), 1u);  // the second message's detection is held by the gate
  // The track's last point moves to the newest foot point, ready for the next crossing test.
  EXPECT_EQ(getOrCreateTrack("7")->LastPoint, (Point{0.5, 0.6}));
}

TEST_F(ProcessorTest, FiredRuleAndEmitEachLookUpFrames) {
  Detection line = rule(4, "lineCrossing");
  line.P1 = Point{0, 0.5};
  line.P2 = Point{1, 0.5};
  line.InDirection = "aToB";
  line.TriggerOn = "both";
  config_->Detections = std::vector<Detection>{line};
  publish();
  // Seeds track 9 below the line, so a single message crosses it.
  updateTrackPosition("9", {0.5, 0.4});
  process(message({observation("Human", 0.9, "9", footAt(0.5, 0.6))}));
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_TRUE(launched[0].Rule);
  EXPECT_FALSE(launched[1].Rule);
  // The rule job comes before the emit job, and each job makes its own GIF frame lookup. The test
  // expects distinct JPEG buffers in the two lookups while both jobs share one observation.
  EXPECT_NE(launched[0].GifFrames[0].JPEG, launched[1].GifFrames[0].JPEG);
  EXPECT_EQ(launched[0].Obs, launched[1].Obs);
}

TEST_F(ProcessorTest, TimeInAreaDwellAndCooldown) {
  Detection area = rule(8, "timeInArea");
  area.Name = "bench";
  area.DwellSec = 5;
  // The square spans 0.25 to 0.75. The foot at (0.5, 0.55) lies inside it and the foot at (0.1,
  // 0.2) lies outside.
  area.Vertices = {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};
  config_->Detections = std::vector<Detection>{area};
  publish();
  auto inside = [&] { process(message({observation("Human", 0.9, "t", footAt(0.5, 0.55))})); };
  auto outside = [&] { process(message({observation("Human", 0.9, "t", footAt(0.1, 0.2))})); };
  auto entered = [&] { return getOrCreateTrack("t")->EnteredAt.count(8) == 1; };

  inside();  // entry set
  EXPECT_TRUE(entered());
  // At 4.999 s the dwell of 5 s is not yet reached.
  clock_.Advance(milliseconds(4999));
  inside();
  EXPECT_TRUE(firedRules().empty());
  clock_.Advance(milliseconds(1));
  // At exactly 5 s the rule fires, and the log line prints the dwell with one decimal.
  auto lines = process(message({observation("Human", 0.9, "t", footAt(0.5, 0.55))}));
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"(RULE #3: timeInArea FIRED rule_id=8 name="bench" track=t dwell=5.0s)"});
  clock_.Advance(seconds(1));
  inside();  // no cooldown: fires again, the entry time stays
  EXPECT_EQ(firedRules().size(), 2u);
  // Area rules carry no direction.
  EXPECT_EQ(launched.back().Dir, "");
  outside();  // leaving removes the entry
  EXPECT_FALSE(entered());
  inside();
  clock_.Advance(seconds(5));
  inside();
  EXPECT_EQ(firedRules().size(), 3u);

  // With a cooldown, messages during it neither remove nor set the entry time.
  launched.clear();
  resetTracksForTest();
  area.CooldownSec = 10;
  // With no dwell, the second message inside fires at once and starts the 10 s cooldown.
  area.DwellSec = 0;
  config_->Detections = std::vector<Detection>{area};
  publish();
  inside();  // entry set, no dwell yet
  inside();  // fires; cooling down for 10 s
  EXPECT_EQ(firedRules().size(), 1u);
  clock_.Advance(seconds(1));
  outside();
  EXPECT_TRUE(entered());
  clock_.Advance(seconds(9));
  // 1 s + 9 s brings the clock to exactly 10 s, the end of the cooldown.
  inside();  // cooldown over and the entry kept: fires at once
  EXPECT_EQ(firedRules().size(), 2u);

  resetTracksForTest();
  // A cooldown already running before the track's first message inside.
  setCooldown("t", 8, 10);
  inside();
  EXPECT_FALSE(entered());  // not set during the cooldown either
}

TEST_F(ProcessorTest, NoRulesNoTrack) {
  process(message({observation("Human", 0.9, "r", footAt(0.5, 0.5))}));
  // Without rules no track is created, even though the box gives a foot point.
  EXPECT_FALSE(hasTrack("r"));
  EXPECT_EQ(emits(), 1u);
}

TEST_F(ProcessorTest, ConfigIsTakenOncePerMessage) {
  // The launcher sees the Sender current when the message began, even after a new one.
  auto before = activeSender.load();
  process(message({observation("Human", 0.9, "c", std::nullopt)}));
  publish();
  ASSERT_EQ(launched.size(), 1u);
  // The job holds the Sender published before the message, not the one published after it.
  EXPECT_EQ(launched[0].sender, before);
}

TEST_F(ProcessorTest, FailedLaunchIsLoggedAndDropped) {
  launchDelivery = failLaunch;
  auto lines = process(message({observation("Human", 0.9, "1", std::nullopt),
                                observation("Human", 0.9, "2", std::nullopt)}));
  // Each observation logs its EMIT line and then its launch failure. The throw from the first
  // launch does not stop the second observation.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("MDB #1: could not start delivery: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("MDB #1: EMIT Human obj=2 ", 0), 0u) << lines[2];
}

TEST_F(ProcessorTest, BadPayloadsNeverCrash) {
  const std::string human = R"({"type":"Human","score":0.9})";
  auto one = [](const std::string& obs) { return R"({"frame":{"observations":[)" + obs + "]}}"; };
  struct Case {
    std::string name;
    std::string payload;
    size_t emits;
    bool parseError;
  };
  const Case cases[] = {
      {"empty", "", 0, true},
      {"not JSON", "{\"frame\":", 0, true},
      {"two values", "{} {}", 0, true},
      {"array", "[1,2]", 0, true},
      {"number", "5", 0, true},
      {"null", "null", 0, false},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']'), 0, true},
      {"deep nesting in object",
       R"({"frame":)" + std::string(50000, '[') + std::string(50000, ']') + "}", 0, true},
      {"embedded NUL in a string", std::string("{\"frame\":\"a\0b\"}", 15), 0, true},
      {"frame not an object", R"({"frame":[]})", 0, false},
      {"frame null", R"({"frame":null})", 0, false},
      {"observations not a list", R"({"frame":{"observations":{"a":1}}})", 0, false},
      {"elements of every other type", one(R"(1,"x",null,true,[],{})"), 0, false},
      {"class not an object", one(R"({"class":"Human"})"), 0, false},
      {"type not a text", one(R"({"class":{"type":1,"score":0.9}})"), 0, false},
      {"score not a number", one(R"({"class":{"type":"Human","score":"0.9"}})"), 0, false},
      {"track_id not a text: untracked", one(R"({"class":)" + human + R"(,"track_id":5})"), 1,
       false},
      {"timestamp not a text", one(R"({"class":)" + human + R"(,"timestamp":{}})"), 1, false},
      {"bounding_box not an object", one(R"({"class":)" + human + R"(,"bounding_box":[0,0,1,1]})"),
       1, false},
      {"box sides not numbers", one(R"({"class":)" + human + R"(,"bounding_box":{"left":"0"}})"), 0,
       false},
      {"huge numbers",
       one(R"({"class":{"type":"Human","score":1e308},"track_id":"h",)"
           R"("bounding_box":{"left":-1e308,"top":-1e308,"right":1e308,)"
           R"("bottom":1e308}})"),
       1, false},
      {"zero-height box with an infinite width",
       one(R"({"class":)" + human +
           R"(,"track_id":"z","bounding_box":{"left":-1e308,)"
           R"("top":0.5,"right":1e308,"bottom":0.5}})"),
       0, false},
      {"box whose centre overflows",
       one(R"({"class":)" + human +
           R"(,"track_id":"o","bounding_box":{"left":1e308,)"
           R"("top":0,"right":1.7e308,"bottom":1}})"),
       0, false},
      {"integer beyond 64 bits",
       one(R"({"class":{"type":"Human","score":99999999999999999999999}})"), 1, false},
      {"number out of double range", one(R"({"class":{"type":"Human","score":1e400}})"), 0, false},
      {"invalid UTF-8 in texts",
       one("{\"class\":{\"type\":\"Hu\xffman\",\"score\":0.9},"
           "\"track_id\":\"\xc3\"}"),
       1, false},
      {"escaped NUL in a track id", one(R"({"class":)" + human + R"(,"track_id":"a\u0000b"})"), 1,
       false},
      {"duplicate keys: last counts", one(R"({"class":{"type":"Human","score":0.1,"score":0.9}})"),
       1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clearing the jobs and the gate makes each case's emit count independent of the cases before
    // it.
    launched.clear();
    {
      std::lock_guard<std::mutex> l(emitMu);
      lastEmitByTrack.clear();
    }
    auto lines = process(k.payload);
    EXPECT_EQ(emits(), k.emits);
    bool parseError = !lines.empty() && lines[0].find("JSON parse error: ") != std::string::npos;
    EXPECT_EQ(parseError, k.parseError) << (lines.empty() ? "" : lines[0]);
  }
  // Whatever the boxes held, no infinite or NaN coordinate may reach the foot trail.
  for (const FootSample& f : getFootBuffer()) {
    EXPECT_TRUE(std::isfinite(f.X) && std::isfinite(f.Y)) << f.TrackID;
  }
}

}  // namespace
}  // namespace quillfen
