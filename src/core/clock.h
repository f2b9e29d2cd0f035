// The one clock facility of the process. Every time rule (cooldowns, dwell, gates, spacing,
// ages, STATUS intervals) reads time through these functions, so that tests can step time
// with a FakeClock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace quillfen {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using Nanos = std::chrono::nanoseconds;

// Monotonic time; ages and waits are measured on it.
SteadyTime steadyNow();
// Wall-clock time; file stamps, log stamps and sample stamps use it.
WallTime wallNow();
// Wall-clock milliseconds since the Unix epoch, truncated.
int64_t unixMillis(WallTime t);

// A settable clock for tests. While installed (useFakeClock), steadyNow and wallNow read it.
// Thread-safe; Advance moves both clocks, SetWall moves only the wall clock.
class FakeClock {
 public:
  FakeClock();
  SteadyTime Steady() const;
  WallTime Wall() const;
  void Advance(Nanos d);
  void SetWall(WallTime t);

 private:
  mutable std::mutex mu_;
  SteadyTime steady_;
  WallTime wall_;
};

// Installs fake (or, with nullptr, the real clocks again). Not owned.
void useFakeClock(FakeClock* fake);

}  // namespace quillfen
