/*
 * Tests VDORing, a fixed-size ring of frames. The tests show Push writing at head and moving head
 * on modulo size, while count keeps rising past size. Latest looks only at the newest slot.
 * FindByMonoTS returns the frame nearest a stamp within 2,000,000 either way. FindRangeByMonoTS
 * returns the frames within a window, sorted oldest first and cut down to max. The helpers number
 * pushes 1, 2, ... as SeqNum, so each expectation names frames by the order they were pushed.
 */
#include "capture/vdo_ring.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillfen {
namespace {

// A frame whose single byte tells which push it was (0 bytes: an empty frame).
VDOFrame frame(int64_t ts, int64_t seq, bool empty = false) {
  VDOFrame f;
  f.MonoTS = ts;
  f.SeqNum = seq;
  // The one JPEG byte is the sequence number, so each frame's bytes are told apart; an empty frame
  // has no JPEG pointer at all.
  if (!empty) f.JPEG = std::make_shared<const std::vector<uint8_t>>(1, static_cast<uint8_t>(seq));
  return f;
}

struct Pushed {
  int64_t ts;
  bool empty = false;
};

// Pushes the frames in order, numbering them 1, 2, ... as SeqNum.
void fill(VDORing& r, const std::vector<Pushed>& frames) {
  int64_t seq = 0;
  for (const auto& p : frames) r.Push(frame(p.ts, ++seq, p.empty));
}

std::vector<int64_t> seqs(const std::vector<VDOFrame>& fs) {
  std::vector<int64_t> out;
  for (const auto& f : fs) out.push_back(f.SeqNum);
  return out;
}

TEST(VDORing, EmptyRingFindsNothing) {
  VDORing r = NewVDORing(60);
  EXPECT_EQ(r.size, 60);
  EXPECT_EQ(r.head, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.Latest());
  EXPECT_FALSE(r.FindByMonoTS(0));
  EXPECT_TRUE(r.FindRangeByMonoTS(0, 2000000, 5).empty());
}

TEST(VDORing, SingletonsHaveTheirSizes) {
  // The two global rings are built with 60 and 30 slots.
  EXPECT_EQ(vdoRing.size, 60);
  EXPECT_EQ(vdoRing.frames.size(), 60u);
  EXPECT_EQ(gifRing.size, 30);
  EXPECT_EQ(gifRing.frames.size(), 30u);
}

TEST(VDORing, FindByMonoTSRules) {
  struct Case {
    const char* name;
    std::vector<Pushed> frames;
    int64_t ts;
    std::optional<int64_t> wantSeq;
  } cases[] = {
      {"exact", {{100}, {200}, {300}}, 200, 2},
      {"nearest", {{100}, {200}, {300}}, 260, 3},
      {"tie keeps the later push", {{1000 - 5}, {1000 + 5}}, 1000, 2},
      {"tie keeps the later push, reversed", {{1000 + 5}, {1000 - 5}}, 1000, 2},
      {"exactly 2,000,000 before", {{10'000'000}}, 12'000'000, 1},
      {"exactly 2,000,000 after", {{10'000'000}}, 8'000'000, 1},
      {"2,000,001 away", {{10'000'000}}, 12'000'001, std::nullopt},
      {"-2,000,001 away", {{10'000'000}}, 7'999'999, std::nullopt},
      {"empty frame skipped for an older one", {{100}, {200, true}}, 200, 1},
      {"only empty frames", {{100, true}, {200, true}}, 150, std::nullopt},
      {"stamps at the ends of the range", {{INT64_MIN}, {INT64_MAX}}, 0, std::nullopt},
      {"a far stamp does not wrap into a near one", {{INT64_MIN}, {INT64_MAX - 10}}, INT64_MAX, 2},
  };
  for (const auto& c : cases) {
    VDORing r = NewVDORing(60);
    fill(r, c.frames);
    auto got = r.FindByMonoTS(c.ts);
    // Presence is asserted first so SeqNum is never read from an empty result.
    ASSERT_EQ(got.has_value(), c.wantSeq.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->SeqNum, *c.wantSeq) << c.name;
    }
  }
}

TEST(VDORing, LatestLooksOnlyAtTheNewestSlot) {
  VDORing r = NewVDORing(4);
  fill(r, {{100}, {200}});
  auto got = r.Latest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MonoTS, 200);
  EXPECT_EQ(got->SeqNum, 2);

  // An empty frame in the newest slot makes Latest report nothing, although slot 1 still holds
  // frame 2's bytes.
  r.Push(frame(300, 3, /*empty=*/true));
  EXPECT_FALSE(r.Latest());
  EXPECT_EQ(r.head, 3);
  EXPECT_EQ(r.count, 3);
}

TEST(VDORing, WrapsAroundAfterSizePushes) {
  VDORing r = NewVDORing(60);
  // 61 pushes into 60 slots put push 61 in slot 0 and leave head at 1, while count still reads 61.
  for (int64_t i = 1; i <= 61; i++) r.Push(frame(i * 1'000'000, i));
  EXPECT_EQ(r.count, 61);
  EXPECT_EQ(r.head, 1);
  EXPECT_EQ(r.frames[0].SeqNum, 61);
  EXPECT_EQ(r.Latest()->SeqNum, 61);
  // The first frame is gone: its time now matches the second.
  EXPECT_EQ(r.FindByMonoTS(1'000'000)->SeqNum, 2);
}

TEST(VDORing, FindRangeSortsAndCentres) {
  struct Case {
    const char* name;
    std::vector<Pushed> frames;
    int64_t center, window, max;
    std::vector<int64_t> wantSeqs;
  } cases[] = {
      // Pushed newest-last out of time order; the result is oldest first.
      {"sorted by time", {{300}, {100}, {200}}, 200, 100, 5, {2, 3, 1}},
      {"window inclusive", {{0}, {100}, {200}, {201}}, 100, 100, 5, {1, 2, 3}},
      {"7 frames, max 5: one off each end",
       {{1}, {2}, {3}, {4}, {5}, {6}, {7}},
       4,
       10,
       5,
       {2, 3, 4, 5, 6}},
      {"8 frames, max 5: oldest and two newest off",
       {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}},
       4,
       10,
       5,
       {2, 3, 4, 5, 6}},
      {"6 frames, max 5: newest off", {{1}, {2}, {3}, {4}, {5}, {6}}, 4, 10, 5, {1, 2, 3, 4, 5}},
      // Collected newest first as 3, 2, 1; the exchange moves 1 to the front past both 5s.
      {"equal stamps as the exchange leaves them", {{1}, {5}, {5}}, 3, 10, 5, {1, 2, 3}},
      {"empty frames skipped", {{1}, {2, true}, {3}}, 2, 10, 5, {1, 3}},
      {"none in the window", {{1}, {2}}, 100, 10, 5, {}},
      {"max below 1", {{1}, {2}}, 1, 10, 0, {}},
  };
  for (const auto& c : cases) {
    VDORing r = NewVDORing(30);
    fill(r, c.frames);
    EXPECT_EQ(seqs(r.FindRangeByMonoTS(c.center, c.window, c.max)), c.wantSeqs) << c.name;
  }
}

TEST(VDORing, EmptyFrameStillTakesASlot) {
  // With two slots, the third push overwrites slot 0, where frame 100 was, and head returns to 1.
  VDORing r = NewVDORing(2);
  fill(r, {{100}, {200, true}, {300, true}});
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.head, 1);
  // Both remaining slots are empty, so the first frame, now overwritten, cannot be found.
  EXPECT_FALSE(r.FindByMonoTS(100));
}

// FindByMonoTS and FindRangeByMonoTS return their own copies of the bytes, while Latest shares the
// stored pointer.
TEST(VDORing, LookupsHandOutPrivateCopiesLatestShares) {
  VDORing r = NewVDORing(4);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  r.Push(VDOFrame{500, 7, bytes});

  auto found = r.FindByMonoTS(500);
  ASSERT_TRUE(found);
  EXPECT_NE(found->JPEG.get(), bytes.get());
  EXPECT_EQ(*found->JPEG, *bytes);
  // Writing into the returned copies must not reach the ring or the caller's buffer, which the
  // checks at 569 and 570 confirm.
  const_cast<std::vector<uint8_t>&>(*found->JPEG)[0] = 99;

  auto range = r.FindRangeByMonoTS(500, 0, 5);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_NE(range[0].JPEG.get(), bytes.get());
  const_cast<std::vector<uint8_t>&>(*range[0].JPEG)[1] = 99;

  EXPECT_EQ(*bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(*r.FindByMonoTS(500)->JPEG, (std::vector<uint8_t>{1, 2, 3}));

  auto latest = r.Latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->JPEG.get(), bytes.get());

  // Bytes a reader holds stay valid after their slot is overwritten.
  for (int i = 0; i < 4; i++) r.Push(frame(600 + i, 10 + i));
  EXPECT_EQ(*latest->JPEG, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quillfen
