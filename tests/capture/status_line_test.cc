/*
 * Checks the text forms of the periodic status line. uptimeText rounds a duration to the nearest
 * second, with halves rounding up, and writes hours, minutes and seconds, leaving out leading zero
 * units. statusLine writes every StatusFigures field as key=value after "STATUS:", in a fixed
 * order and each with its own format.
 */
#include "capture/status_line.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillfen {
namespace {

using namespace std::chrono_literals;

TEST(StatusLine, UptimeIsRoundedToWholeSeconds) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {499ms, "0s"},
      {500ms, "1s"},      {10s, "10s"},
      {14500ms, "15s"},   {14499ms, "14s"},
      {59500ms, "1m0s"},  {125s, "2m5s"},
      {3610s, "1h0m10s"}, {3600s * 26 + 61s, "26h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(uptimeText(c.d), c.want) << c.d.count();
}

TEST(StatusLine, KeysInOrderWithTheirFormats) {
  StatusFigures f;
  f.uptime = 14500ms;
  f.vdoFrames = 362;
  f.mdbEvents = 7;
  f.mdbQueue = 2;
  f.mdbDropped = 1;
  f.fps = 24.96;
  f.ringSize = 60;
  f.jpegBytes = 0;
  f.tasks = 9;
  // Megabytes use one decimal place: 3 MiB plus 104858 bytes is 3.1, fps 24.96 becomes 25.0, and
  // last_pause 0.125 prints with two decimals as 0.12.
  f.heapBytes = 3 * 1048576 + 104858;  // 3.1 MiB
  f.sysBytes = 12 * 1048576;
  f.gcCycles = 4;
  f.lastPauseMs = 0.125;
  EXPECT_EQ(statusLine(f),
            "STATUS: uptime=15s vdo_frames=362 mdb_events=7 mdb_queue=2 mdb_dropped=1 fps=25.0 "
            "ring_size=60 jpeg=0 tasks=9 heap=3.1MB sys=12.0MB gc=4 last_pause=0.12ms");

  StatusFigures zero;
  // The largest 32-bit unsigned count prints in full, with no sign.
  zero.gcCycles = 4294967295u;
  EXPECT_EQ(statusLine(zero),
            "STATUS: uptime=0s vdo_frames=0 mdb_events=0 mdb_queue=0 mdb_dropped=0 fps=0.0 "
            "ring_size=0 jpeg=0 tasks=0 heap=0.0MB sys=0.0MB gc=4294967295 last_pause=0.00ms");
}

}  // namespace
}  // namespace quillfen
