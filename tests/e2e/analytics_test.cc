// Detection messages published through the simulated broker, end to end through the processor.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/process.h"

namespace e2e {
namespace {

// Builds one broker message with a single observation whose box spans x 0.4 to 0.5 and the given
// top and bottom; both timestamps are fixed, so an emitted line carries a known utc value.
std::string message(const std::string& track, double top, double bottom, const char* cls = "Human",
                    double score = 0.9) {
  char buf[512];
  // The format names bottom before top, so the arguments follow that order; snprintf cuts off text
  // that does not fit the 512 bytes rather than writing past them.
  snprintf(
      buf, sizeof buf,
      R"({"frame":{"observations":[{"bounding_box":{"bottom":%g,"left":0.4,"right":0.5,"top":%g},)"
      R"("class":{"score":%g,"type":"%s"},"timestamp":"2026-01-01T12:00:00.000000Z",)"
      R"("track_id":"%s"}],"timestamp":"2026-01-01T12:00:00.000000Z"}})",
      bottom, top, score, cls, track.c_str());
  return buf;
}

class Analytics : public testing::Test {
 protected:
  // Starts the process with the given rule set and waits until frames are in the ring.
  void start(const std::string& scenarios = "") {
    if (!scenarios.empty()) dir_.write("scenarios.json", scenarios);
    p_ = std::make_unique<Process>(testEnv(dir_));
    // Waiting for frame #10 puts frames in the ring before any message arrives, so an emit can
    // attach a JPEG.
    ASSERT_TRUE(p_->waitForPrefix("VDO frame #10 "));
    // Messages published before the subscription would never reach the processor.
    ASSERT_TRUE(p_->waitForPrefix("MDB SUBSCRIBED: "));
  }
  void send(const std::vector<std::string>& lines) {
    ASSERT_TRUE(publish(dir_.file("mdb.sock"), lines));
  }
  // The message of the line that matches re, waiting for it.
  std::string waitMatch(const std::string& re) {
    std::regex r(re);
    // waitFor yields an index into messages(); regex_match needs the whole message to match.
    auto i = p_->waitFor([&](const std::string& m) { return std::regex_match(m, r); });
    // On timeout the marker string makes the caller's comparison fail and shows the awaited
    // pattern.
    return i ? p_->messages()[*i] : "<none matching " + re + ">";
  }
  TempDir dir_;
  std::unique_ptr<Process> p_;
};

TEST_F(Analytics, TrackedHumanIsEmitted) {
  start();
  send({message("7", 0.5, 0.9)});
  // The score is printed with two decimals, the JPEG must be non-empty and at most five animation
  // frames are attached.
  const std::string want =
      R"(MDB #1: EMIT Human obj=7 score=0\.90 diff=\d+us jpeg=[1-9]\d* gif_frames=[0-5] )"
      R"(utc=2026-01-01T12:00:00\.000000Z)";
  EXPECT_TRUE(std::regex_match(waitMatch(want), std::regex(want)));
}

TEST_F(Analytics, LineCrossingFiresOnTheSecondMessage) {
  // The rule line runs across the full width at y=0.5; its class is written "human" while the
  // messages say "Human".
  start(R"({"detections":[{"id":3,"name":"door","type":"lineCrossing","classes":["human"],
            "p1":{"x":0,"y":0.5},"p2":{"x":1,"y":0.5}}]})");
  // The box moves down across y=0.5 between the two messages, so a crossing can only be seen on
  // the second.
  send({message("7", 0.2, 0.4), message("7", 0.4, 0.6)});
  // The number after RULE is the message's, so #2 confirms the rule fired on the second message.
  EXPECT_EQ(waitMatch(R"(RULE #\d+: .*)"),
            "RULE #2: lineCrossing FIRED rule_id=3 name=\"door\" track=7 dir=in");
}

TEST_F(Analytics, TimeInAreaFiresOnceTheDwellHasPassed) {
  // A dwell of 0 s fires on the second message inside: the first only records the entry.
  start(R"({"detections":[{"id":4,"name":"zone","type":"timeInArea","classes":["Human"],
            "vertices":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1},{"x":0,"y":1}]}]})");
  // Three messages in the same place: the first only records the entry, the second and third each
  // fire.
  send({message("9", 0.5, 0.9), message("9", 0.5, 0.9), message("9", 0.5, 0.9)});
  EXPECT_EQ(waitMatch(R"(RULE #2: .*)"),
            "RULE #2: timeInArea FIRED rule_id=4 name=\"zone\" track=9 dwell=0.0s");
  // The rule fires again on the third message rather than only once.
  EXPECT_EQ(waitMatch(R"(RULE #3: .*)"),
            "RULE #3: timeInArea FIRED rule_id=4 name=\"zone\" track=9 dwell=0.0s");
}

TEST_F(Analytics, UnmatchedMessagesAreReportedOnlyAmongTheFirstTen) {
  start();
  std::vector<std::string> lines;
  // Twelve messages that get no frame match, more than the ten that are reported.
  for (int i = 0; i < 12; i++) lines.push_back("@3000000 " + message("1", 0.5, 0.9));
  lines.push_back("not json");
  send(lines);
  // The parse error of message 13 comes after the first twelve, so all of their lines exist before
  // counting.
  const std::string parseError = waitMatch(R"(MDB #13: JSON parse error: .+)");
  EXPECT_TRUE(std::regex_match(parseError, std::regex(R"(MDB #13: JSON parse error: .+)")));
  int noMatch = 0;
  for (const auto& m : p_->messages()) {
    if (m.find("NO MATCH") == std::string::npos) continue;
    noMatch++;
    // Only message numbers 1 to 10 may carry NO MATCH, with a nine-decimal mono stamp.
    EXPECT_TRUE(std::regex_match(m, std::regex(R"(MDB #([1-9]|10): NO MATCH mono=\d+\.\d{9})")))
        << m;
  }
  EXPECT_EQ(noMatch, 10);
}

}  // namespace
}  // namespace e2e
