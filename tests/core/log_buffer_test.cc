/*
 * Tests the bounded line log that NewLogBuffer(capacity) creates. Log stamps each line with the
 * wall time, echoes it to stdout and keeps only the newest capacity lines. GetLog(n) returns the
 * last n lines, oldest first. Stdout is captured so the echo stays out of test output, and one
 * test compares it. The stamp format is checked through logTimeStamp with a FakeClock installed by
 * useFakeClock.
 */
#include "core/log_buffer.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/clock.h"

namespace quillfen {
namespace {

TEST(LogBuffer, KeepsTheNewestLinesInOrder) {
  LogBuffer b = NewLogBuffer(2000);
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 2001; i++) b.Log("line " + std::to_string(i));
  testing::internal::GetCapturedStdout();

  auto all = b.GetLog(2000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_TRUE(all.front().ends_with(" line 2"));
  EXPECT_TRUE(all.back().ends_with(" line 2001"));

  struct Case {
    int64_t n;
    size_t want;
  } cases[] = {{0, 0}, {-1, 0}, {-5000, 0}, {3, 3}, {5000, 2000}};
  // A zero or negative n gives nothing. An n above capacity gives every kept line.
  for (const auto& c : cases) EXPECT_EQ(b.GetLog(c.n).size(), c.want) << c.n;

  auto three = b.GetLog(3);
  EXPECT_TRUE(three[0].ends_with(" line 1999"));
  EXPECT_TRUE(three[2].ends_with(" line 2001"));
}

TEST(LogBuffer, FewerLinesThanAskedForGivesAll) {
  LogBuffer b = NewLogBuffer(2000);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 1500; i++) b.Log("x");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.GetLog(5000).size(), 1500u);
}

TEST(LogBuffer, LineIsStampedAndEchoedWhole) {
  LogBuffer b = NewLogBuffer(10);
  testing::internal::CaptureStdout();
  // An embedded newline stays inside one entry rather than splitting it. The echo is that entry
  // plus one newline.
  b.Log("two\nlines");
  std::string out = testing::internal::GetCapturedStdout();
  auto kept = b.GetLog(10);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      kept[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} two\nlines)")))
      << kept[0];
  EXPECT_EQ(out, kept[0] + "\n");
}

TEST(LogBuffer, StampKeepsThreeMillisecondDigits) {
  FakeClock fake;
  useFakeClock(&fake);
  // 1'700'000'000'004 ms must end ".004", and ...040 must end ".040", so milliseconds are
  // zero-padded to three digits and a trailing zero is kept.
  fake.SetWall(WallTime(std::chrono::milliseconds(1'700'000'000'004)));
  EXPECT_TRUE(logTimeStamp().ends_with(".004")) << logTimeStamp();
  fake.SetWall(WallTime(std::chrono::milliseconds(1'700'000'000'040)));
  EXPECT_TRUE(logTimeStamp().ends_with(".040")) << logTimeStamp();
  // The fake clock is uninstalled before it goes out of scope at the end of the test.
  useFakeClock(nullptr);
}

}  // namespace
}  // namespace quillfen
