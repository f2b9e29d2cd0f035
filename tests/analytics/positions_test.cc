/*
 * Checks the foot trail. recordFoot appends samples to the buffer that getFootBuffer returns. It
 * spaces samples of one track at least 200 ms apart, trims samples more than 120 s older than the
 * newest, caps the buffer at 600 and thins lastFootAt once it holds more than 64 entries. A
 * FakeClock is installed for each test, so ages come from Advance and SetWall.
 */
#include "analytics/positions.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FootTrailTest : public testing::Test {
 protected:
  // The trail and its spacing table are process-wide, so they are reset on both sides of each
  // test.
  void SetUp() override {
    useFakeClock(&clock_);
    resetFootTrailForTest();
  }
  void TearDown() override {
    resetFootTrailForTest();
    useFakeClock(nullptr);
  }
  // lastFootAt is shared with recordFoot, so every read takes footMu.
  size_t spacingEntries() {
    std::lock_guard<std::mutex> l(footMu);
    return lastFootAt.size();
  }
  bool spaced(const std::string& id) {
    std::lock_guard<std::mutex> l(footMu);
    return lastFootAt.count(id) != 0;
  }
  FakeClock clock_;
};

// An empty track ID records nothing, not even a spacing entry.
TEST_F(FootTrailTest, FreshTrailIsEmptyAndUntrackedRecordsNothing) {
  EXPECT_TRUE(getFootBuffer().empty());
  recordFoot("", "Human", 0.5, 0.5);
  EXPECT_TRUE(getFootBuffer().empty());
  EXPECT_EQ(spacingEntries(), 0u);
}

TEST_F(FootTrailTest, SampleFields) {
  recordFoot("12", "HuMan", 0.25, 0.75);
  auto trail = getFootBuffer();
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0].TS, unixMillis(clock_.Wall()));
  EXPECT_EQ(trail[0].TrackID, "12");
  EXPECT_EQ(trail[0].X, 0.25);
  EXPECT_EQ(trail[0].Y, 0.75);
  EXPECT_EQ(trail[0].Class, "HuMan");
}

// The x=2 sample passes 200 ms after x=0 although a dropped sample came 1 ms before it, so dropped
// samples do not restart the interval.
TEST_F(FootTrailTest, Spacing) {
  recordFoot("a", "Human", 0, 0);
  clock_.Advance(milliseconds(1));
  recordFoot("b", "Human", 0, 0);  // another track is not held back
  clock_.Advance(milliseconds(198));
  recordFoot("a", "Human", 1, 1);  // 199 ms: dropped
  clock_.Advance(milliseconds(1));
  recordFoot("a", "Human", 2, 2);  // 200 ms after the accepted one
  clock_.Advance(milliseconds(199));
  recordFoot("a", "Human", 3, 3);  // 199 ms after the last accepted: dropped
  auto trail = getFootBuffer();
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0].TrackID, "a");
  EXPECT_EQ(trail[1].TrackID, "b");
  EXPECT_EQ(trail[2].X, 2);
}

// A sample exactly 120,000 ms older than the new one stays; one millisecond more and it is trimmed
// when the next sample is recorded.
TEST_F(FootTrailTest, AgeLimit) {
  recordFoot("old", "Human", 0, 0);
  clock_.Advance(milliseconds(1));
  recordFoot("older", "Human", 0, 0);
  clock_.Advance(milliseconds(119999));
  recordFoot("new", "Human", 0, 0);  // "old" is 120,000 ms older: stays
  EXPECT_EQ(getFootBuffer().size(), 3u);
  clock_.Advance(milliseconds(1));
  recordFoot("new2", "Human", 0, 0);  // now "old" is 120,001 ms older: removed
  auto trail = getFootBuffer();
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0].TrackID, "older");
}

// Ages come from the wall clock. After the wall moves back 300 s nothing looks old, and after it
// moves forward 600 s every earlier sample is more than 120 s older.
TEST_F(FootTrailTest, WallClockJumps) {
  recordFoot("a", "Human", 0, 0);
  clock_.Advance(milliseconds(200));
  recordFoot("a", "Human", 0, 0);
  clock_.SetWall(clock_.Wall() - seconds(300));
  clock_.Advance(milliseconds(200));
  recordFoot("a", "Human", 0, 0);  // front samples are newer than the cutoff: nothing trimmed
  EXPECT_EQ(getFootBuffer().size(), 3u);
  clock_.SetWall(clock_.Wall() + seconds(600));
  clock_.Advance(milliseconds(200));
  recordFoot("a", "Human", 0, 0);  // everything taken before the jump is too old
  EXPECT_EQ(getFootBuffer().size(), 1u);
}

// Each of the 601 samples has its own track, so spacing drops nothing and only the cap acts,
// removing sample 0.
TEST_F(FootTrailTest, SizeLimitDropsOldest) {
  for (int i = 0; i < 601; i++) recordFoot(std::to_string(i), "Human", i, 0);
  auto trail = getFootBuffer();
  ASSERT_EQ(trail.size(), 600u);
  EXPECT_EQ(trail.front().TrackID, "1");
  EXPECT_EQ(trail.back().TrackID, "600");
}

// The 121-second-old "stale" entry survives when the table holds 64 entries and is removed when it
// holds 65.
TEST_F(FootTrailTest, ThinningOnlyAboveSixtyFour) {
  for (size_t entries : {64u, 65u}) {
    SCOPED_TRACE(entries);
    resetFootTrailForTest();
    recordFoot("stale", "Human", 0, 0);
    clock_.Advance(seconds(121));
    // With the sample below, the table holds `entries` entries.
    for (size_t i = 1; i < entries - 1; i++) recordFoot("t" + std::to_string(i), "Human", 0, 0);
    recordFoot("last", "Human", 0, 0);
    EXPECT_EQ(spaced("stale"), entries == 64);
  }
}

}  // namespace
}  // namespace quillfen
