/*
 * Checks the entry points the broker callbacks reach. goOnMessage turns a stamp and payload into
 * an mdbRawEvent on the shared mdbEventCh queue, and it drops and counts messages once 64 are
 * waiting; the other entry points only log. Each test drains the queue before and after, because
 * the queue outlives the test.
 */
#include "analytics/intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/log_buffer.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

class IntakeTest : public testing::Test {
 protected:
  void SetUp() override { drain(); }
  void TearDown() override { drain(); }
  static void drain() {
    while (mdbEventCh.Len() > 0) mdbEventCh.Pop();
  }
  // mdbDropped only grows, so tests compare it with a value read at their start.
  static uint64_t dropped() {
    std::lock_guard<std::mutex> l(dropMu);
    return mdbDropped;
  }
};

// monoUS is seconds times one million plus the whole microseconds in the nanoseconds: 5 s and 1999
// ns give 5000001, and 999 ns adds nothing. The payload is copied by length, so an embedded NUL
// and an empty payload both survive.
TEST_F(IntakeTest, MessageStampAndPayload) {
  struct Case {
    int64_t sec, nsec, wantUS;
    std::string payload;
  } cases[] = {
      {5, 1999, 5000001, "{}"},
      {0, 999, 0, std::string("a\0b", 3)},
      {1700000000, 999999999, 1700000000999999, ""},
  };
  for (const auto& c : cases) {
    goOnMessage(c.sec, c.nsec, c.payload.data(), static_cast<int32_t>(c.payload.size()));
    ASSERT_EQ(mdbEventCh.Len(), 1u);
    mdbRawEvent ev = mdbEventCh.Pop();
    EXPECT_EQ(ev.monoSec, c.sec);
    EXPECT_EQ(ev.monoNano, c.nsec);
    EXPECT_EQ(ev.monoUS, c.wantUS);
    EXPECT_EQ(ev.rawJSON, c.payload);
  }
}

TEST_F(IntakeTest, FullQueueDropsAndCounts) {
  const uint64_t before = dropped();
  for (int i = 0; i < 64; i++) goOnMessage(1, i, "x", 1);
  EXPECT_EQ(mdbEventCh.Len(), 64u);
  EXPECT_EQ(dropped(), before);
  for (int i = 0; i < 3; i++) goOnMessage(2, i, "y", 1);
  EXPECT_EQ(mdbEventCh.Len(), 64u);
  EXPECT_EQ(dropped(), before + 3);
  // The queue keeps the first 64 in arrival order.
  EXPECT_EQ(mdbEventCh.Pop().monoNano, 0);
  EXPECT_EQ(mdbEventCh.Pop().monoNano, 1);
}

TEST_F(IntakeTest, ConsumerWaitsForTheNextMessage) {
  mdbRawEvent got;
  std::thread consumer([&] { got = mdbEventCh.Pop(); });
  // The message comes only once the consumer is blocked on the empty queue.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (mdbEventCh.BlockedConsumers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The deadline keeps a consumer that never blocks from hanging the test, and the result is
  // asserted only after join.
  const bool blocked = mdbEventCh.BlockedConsumers() == 1;
  goOnMessage(3, 0, "late", 4);  // either way, so that the consumer ends
  consumer.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(got.rawJSON, "late");
  EXPECT_EQ(mdbEventCh.BlockedConsumers(), 0u);
}

TEST_F(IntakeTest, EntryPointsLogTheirLines) {
  testing::internal::CaptureStdout();
  goOnConnectionError("broken pipe");
  goOnSubscribed("topic", "1");
  goOnSubscribeError(nullptr);
  testing::internal::GetCapturedStdout();
  // Each log line begins with a 24-character stamp, which is cut off before comparing; a null
  // error text logs as nothing after the colon.
  auto lines = appLog.GetLog(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(24), "MDB CONNECTION ERROR: broken pipe");
  EXPECT_EQ(lines[1].substr(24), "MDB SUBSCRIBED: topic=topic source=1");
  EXPECT_EQ(lines[2].substr(24), "MDB SUBSCRIBE ERROR: ");
}

}  // namespace
}  // namespace quillfen
