/*
 * Routes both clock reads through one atomic pointer: with a FakeClock installed, steadyNow and
 * wallNow return its mutex-guarded values, otherwise the system clocks.
 */
#include "core/clock.h"

namespace quillfen {

namespace {
std::atomic<FakeClock*> g_fake{nullptr};
}

SteadyTime steadyNow() {
  // The acquire load pairs with the release store in useFakeClock, so an installed fake is seen
  // fully constructed.
  if (FakeClock* f = g_fake.load(std::memory_order_acquire)) return f->Steady();
  return SteadyClock::now();
}

WallTime wallNow() {
  if (FakeClock* f = g_fake.load(std::memory_order_acquire)) return f->Wall();
  return WallClock::now();
}

int64_t unixMillis(WallTime t) {
  // Truncates toward zero: 1.9 ms past the epoch gives 1, and 1.9 ms before it gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Starts far from the epoch so that "now minus an age" never underflows in tests.
FakeClock::FakeClock()
    : steady_(SteadyTime(std::chrono::hours(24 * 365))),
      wall_(WallTime(std::chrono::seconds(1'800'000'000))) {}

SteadyTime FakeClock::Steady() const {
  std::lock_guard<std::mutex> l(mu_);
  return steady_;
}

WallTime FakeClock::Wall() const {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

void FakeClock::Advance(Nanos d) {
  std::lock_guard<std::mutex> l(mu_);
  steady_ += d;
  wall_ += std::chrono::duration_cast<WallClock::duration>(d);
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> l(mu_);
  wall_ = t;
}

void useFakeClock(FakeClock* fake) {
  g_fake.store(fake, std::memory_order_release);
}

}  // namespace quillfen
