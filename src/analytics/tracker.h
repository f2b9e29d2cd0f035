// Tracks and cooldowns: per-object state that rule evaluation keeps across messages, and the
// prune task that forgets it again. Every time here is on the steady clock (steadyNow).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/settings.h"

namespace quillfen {

// LastSeen is guarded by tracksMu. LastPoint is written under tracksMu and read without it,
// and EnteredAt is used without it: only the event processor writes either, and the prune
// only removes whole records (holders keep a removed record alive).
struct TrackState {
  Point LastPoint;  // (0, 0) for a new state: no previous foot point yet
  SteadyTime LastSeen;
  std::unordered_map<int64_t, SteadyTime> EnteredAt;  // rule ID -> entry into its area
};

struct cooldownKey {
  std::string TrackID;
  int64_t DetectionID = 0;
  bool operator==(const cooldownKey&) const = default;
};

}  // namespace quillfen

template <>
struct std::hash<quillfen::cooldownKey> {
  size_t operator()(const quillfen::cooldownKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.TrackID);
    return h ^ (std::hash<int64_t>{}(k.DetectionID) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

namespace quillfen {

extern std::mutex tracksMu;
extern std::unordered_map<std::string, std::shared_ptr<TrackState>> tracks;  // guarded by tracksMu
extern std::mutex cooldownMu;
extern std::unordered_map<cooldownKey, SteadyTime> cooldowns;  // expiry; guarded by cooldownMu

// The track's state, created with LastPoint (0, 0) when absent; LastSeen set to now.
std::shared_ptr<TrackState> getOrCreateTrack(const std::string& trackID);
// Stores p as the track's LastPoint (creating the state if the prune removed it meanwhile).
void updateTrackPosition(const std::string& trackID, Point p);
// True while now is strictly before the pair's expiry.
bool inCooldown(const std::string& trackID, int64_t ruleID);
// Holds the pair back for seconds from now. Seconds of 0 or less, and NaN, change nothing; a
// span beyond the clock's range holds it back for the life of the process.
void setCooldown(const std::string& trackID, int64_t ruleID, double seconds);
// Removes tracks unseen for more than 60 s, then cooldowns expired before a second reading.
void pruneTracks();
// Starts the prune task (its own detached thread: a prune every 30 s, the first after 30 s).
void startTrackPruneLoop();

// The prune task's schedule: given the tick that has just been served and the time its prune
// ended, the next tick to wait for. Ticks that fell due during the prune merge into one that
// is due at once; after it the fixed schedule goes on.
SteadyTime nextPruneTick(SteadyTime served, SteadyTime now);

// Test-only: empties both tables.
void resetTracksForTest();

}  // namespace quillfen
