/*
 * Checks the track table and the per-track, per-rule cooldowns against a fake steady clock. Tracks
 * are created and refreshed by lookup, moved by updateTrackPosition and pruned once older than 60
 * s. Cooldowns are set from fractional seconds, truncated to nanoseconds, and pruned once expired.
 * Wall clock jumps affect neither. The prune schedule is tested on its own through nextPruneTick.
 */
#include "analytics/tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillfen {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class TrackerTest : public testing::Test {
 protected:
  void SetUp() override {
    useFakeClock(&clock_);
    resetTracksForTest();
  }
  void TearDown() override {
    resetTracksForTest();
    useFakeClock(nullptr);
  }
  // Reads the table under tracksMu without refreshing LastSeen, which getOrCreateTrack would do.
  bool hasTrack(const std::string& id) {
    std::lock_guard<std::mutex> l(tracksMu);
    return tracks.count(id) != 0;
  }
  size_t cooldownCount() {
    std::lock_guard<std::mutex> l(cooldownMu);
    return cooldowns.size();
  }
  FakeClock clock_;
};

TEST_F(TrackerTest, NewTrackStartsAtOriginAndLookupRefreshesLastSeen) {
  auto st = getOrCreateTrack("7");
  EXPECT_EQ(st->LastPoint, (Point{0, 0}));
  EXPECT_TRUE(st->EnteredAt.empty());
  SteadyTime first = st->LastSeen;
  clock_.Advance(seconds(1));
  auto again = getOrCreateTrack("7");
  EXPECT_EQ(again, st);
  // A second lookup returns the same state and moves LastSeen to the current fake time.
  EXPECT_EQ(again->LastSeen, first + seconds(1));
}

TEST_F(TrackerTest, UpdateCreatesMissingTrack) {
  updateTrackPosition("9", {0.4, 0.8});
  auto st = getOrCreateTrack("9");
  EXPECT_EQ(st->LastPoint, (Point{0.4, 0.8}));
}

TEST_F(TrackerTest, CooldownSpans) {
  struct Case {
    double sec;
    Nanos heldUntil;  // held at heldUntil - 1 ns, free at heldUntil
  } cases[] = {
      {10, seconds(10)},
      {1.5, milliseconds(1500)},
      {0.0000000015, nanoseconds(1)},
  };
  int64_t rule = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sec);
    // A new rule for each case keeps entries apart while the clock keeps advancing across cases.
    rule++;
    setCooldown("t", rule, k.sec);
    clock_.Advance(k.heldUntil - nanoseconds(1));
    EXPECT_TRUE(inCooldown("t", rule));
    clock_.Advance(nanoseconds(1));
    EXPECT_FALSE(inCooldown("t", rule));
  }
  setCooldown("t", 50, 10);
  clock_.Advance(milliseconds(9999));
  EXPECT_TRUE(inCooldown("t", 50));
}

TEST_F(TrackerTest, NoSpanStoresNothing) {
  // Zero, negative and NaN spans store nothing.
  for (double s : {0.0, -3.0, std::nan(""), 0.0000000005}) setCooldown("t", 1, s);
  EXPECT_FALSE(inCooldown("t", 1));
  // 0.5 ns truncates to an entry that expires at once; the others store nothing.
  EXPECT_EQ(cooldownCount(), 1u);

  setCooldown("t", 2, 10);
  // A later non-positive span neither clears nor replaces the 10 s entry.
  setCooldown("t", 2, 0);
  setCooldown("t", 2, -1);
  clock_.Advance(seconds(5));
  EXPECT_TRUE(inCooldown("t", 2));  // the older entry still answers
}

TEST_F(TrackerTest, CooldownIsPerPair) {
  setCooldown("a", 1, 10);
  EXPECT_TRUE(inCooldown("a", 1));
  EXPECT_FALSE(inCooldown("b", 1));
  EXPECT_FALSE(inCooldown("a", 2));
}

TEST_F(TrackerTest, HugeCooldownLastsForever) {
  // 1e10 s is about 317 years, longer than the 100 years advanced. Each span must stay in force
  // instead of overflowing into the past.
  const double spans[] = {1e10, 1e300, std::numeric_limits<double>::infinity()};
  for (int64_t r = 0; r < 3; r++) setCooldown("t", r, spans[r]);
  clock_.Advance(hours(24 * 365 * 100));
  for (int64_t r = 0; r < 3; r++) EXPECT_TRUE(inCooldown("t", r)) << spans[r];
}

TEST_F(TrackerTest, PruneKeepsTrackAtExactlySixtySeconds) {
  getOrCreateTrack("old");
  // At exactly 60 s the track is kept, and 1 ns later it goes, so only tracks strictly older than
  // 60 s are pruned.
  clock_.Advance(seconds(60));
  pruneTracks();
  EXPECT_TRUE(hasTrack("old"));
  clock_.Advance(nanoseconds(1));
  pruneTracks();
  EXPECT_FALSE(hasTrack("old"));
}

TEST_F(TrackerTest, PrunedTrackStartsOver) {
  updateTrackPosition("x", {0.3, 0.6});
  clock_.Advance(seconds(61));
  pruneTracks();
  EXPECT_EQ(getOrCreateTrack("x")->LastPoint, (Point{0, 0}));
}

TEST_F(TrackerTest, HolderKeepsPrunedState) {
  auto st = getOrCreateTrack("h");
  clock_.Advance(seconds(61));
  pruneTracks();
  // The caller's shared pointer outlives removal from the table, while the next update creates a
  // new state.
  st->EnteredAt[1] = steadyNow();  // still valid after removal from the table
  updateTrackPosition("h", {0.1, 0.2});
  EXPECT_NE(getOrCreateTrack("h"), st);
}

TEST_F(TrackerTest, PruneKeepsCooldownExpiringAtItsReading) {
  setCooldown("t", 1, 10);
  setCooldown("t", 2, 5);
  clock_.Advance(seconds(10));
  pruneTracks();
  // Rule 2, expired 5 s earlier, is gone.
  EXPECT_EQ(cooldownCount(), 1u);  // rule 1 expires exactly now and stays until the next prune
  clock_.Advance(nanoseconds(1));
  pruneTracks();
  EXPECT_EQ(cooldownCount(), 0u);
}

TEST_F(TrackerTest, WallClockChangesNothing) {
  getOrCreateTrack("w");
  setCooldown("w", 1, 10);
  // Wall time moves forward 1 h and later back 2 h. Cooldown expiry still follows the steady clock
  // alone: held at 9 s, free at 10 s.
  clock_.SetWall(clock_.Wall() + hours(1));
  pruneTracks();
  EXPECT_TRUE(hasTrack("w"));
  EXPECT_TRUE(inCooldown("w", 1));
  clock_.SetWall(clock_.Wall() - hours(2));
  clock_.Advance(seconds(9));
  EXPECT_TRUE(inCooldown("w", 1));
  clock_.Advance(seconds(1));
  EXPECT_FALSE(inCooldown("w", 1));
}

TEST(PruneSchedule, FixedRateWithMergedTicks) {
  const SteadyTime t0{seconds(1000)};
  // A quick prune: the next tick is 30 s after the one served.
  EXPECT_EQ(nextPruneTick(t0, t0 + seconds(1)), t0 + seconds(30));
  // A prune that ran past one or more ticks: a single tick is due at once (the last one that
  // fell due), and the schedule continues 30 s after it.
  EXPECT_EQ(nextPruneTick(t0, t0 + seconds(30)), t0 + seconds(30));
  EXPECT_EQ(nextPruneTick(t0, t0 + seconds(95)), t0 + seconds(90));
  EXPECT_EQ(nextPruneTick(t0 + seconds(90), t0 + seconds(91)), t0 + seconds(120));
}

}  // namespace
}  // namespace quillfen
