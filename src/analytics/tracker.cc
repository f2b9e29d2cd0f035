#include "analytics/tracker.h"

#include <cmath>
#include <system_error>
#include <thread>

#include "core/log_buffer.h"
#include "core/singletons.h"

namespace quillfen {

std::mutex tracksMu;
std::unordered_map<std::string, std::shared_ptr<TrackState>> tracks QF_SINGLETON(5);
std::mutex cooldownMu;
std::unordered_map<cooldownKey, SteadyTime> cooldowns QF_SINGLETON(6);

namespace {

constexpr std::chrono::seconds kTrackMaxAge{60};
constexpr std::chrono::seconds kPrunePeriod{30};

// Caller holds tracksMu.
TrackState& lockedTrack(const std::string& trackID, SteadyTime now,
                        std::shared_ptr<TrackState>* out) {
  std::shared_ptr<TrackState>& slot = tracks[trackID];
  if (!slot) slot = std::make_shared<TrackState>();
  slot->LastSeen = now;
  if (out) *out = slot;
  return *slot;
}

// now + d without overflow: a span past the clock's end saturates at its last instant.
SteadyTime addSaturated(SteadyTime now, Nanos d) {
  if (d > SteadyTime::max() - now) return SteadyTime::max();
  return now + d;
}

}  // namespace

std::shared_ptr<TrackState> getOrCreateTrack(const std::string& trackID) {
  SteadyTime now = steadyNow();
  std::shared_ptr<TrackState> st;
  std::lock_guard<std::mutex> l(tracksMu);
  lockedTrack(trackID, now, &st);
  return st;
}

void updateTrackPosition(const std::string& trackID, Point p) {
  SteadyTime now = steadyNow();
  std::lock_guard<std::mutex> l(tracksMu);
  lockedTrack(trackID, now, nullptr).LastPoint = p;
}

bool inCooldown(const std::string& trackID, int64_t ruleID) {
  std::lock_guard<std::mutex> l(cooldownMu);
  auto it = cooldowns.find(cooldownKey{trackID, ruleID});
  if (it == cooldowns.end()) return false;
  return steadyNow() < it->second;
}

void setCooldown(const std::string& trackID, int64_t ruleID, double seconds) {
  if (!(seconds > 0)) return;  // also NaN: no span can be read from it
  std::lock_guard<std::mutex> l(cooldownMu);
  double ns = std::trunc(seconds * 1e9);
  // 2^63 is the first double past the signed 64-bit range.
  Nanos d = ns >= 9223372036854775808.0 ? Nanos::max() : Nanos(static_cast<int64_t>(ns));
  cooldowns[cooldownKey{trackID, ruleID}] = addSaturated(steadyNow(), d);
}

void pruneTracks() {
  SteadyTime cutoff = steadyNow() - kTrackMaxAge;
  {
    std::lock_guard<std::mutex> l(tracksMu);
    std::erase_if(tracks, [&](const auto& kv) { return kv.second->LastSeen < cutoff; });
  }
  {
    std::lock_guard<std::mutex> l(cooldownMu);
    SteadyTime now = steadyNow();
    std::erase_if(cooldowns, [&](const auto& kv) { return kv.second < now; });
  }
}

SteadyTime nextPruneTick(SteadyTime served, SteadyTime now) {
  SteadyTime next = served + kPrunePeriod;
  if (next <= now) next += ((now - next) / kPrunePeriod) * kPrunePeriod;
  return next;
}

void startTrackPruneLoop() {
  // The schedule runs on the real steady clock: it only decides when to prune, and
  // pruneTracks itself reads the process clock.
  try {
    std::thread([] {
      SteadyTime tick = SteadyClock::now() + kPrunePeriod;
      for (;;) {
        std::this_thread::sleep_until(tick);
        pruneTracks();
        tick = nextPruneTick(tick, SteadyClock::now());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without the task the tables only grow; everything else keeps working.
    logf("WARNING: track prune task not started: %s", e.what());
  }
}

void resetTracksForTest() {
  {
    std::lock_guard<std::mutex> l(tracksMu);
    tracks.clear();
  }
  std::lock_guard<std::mutex> l(cooldownMu);
  cooldowns.clear();
}

}  // namespace quillfen
