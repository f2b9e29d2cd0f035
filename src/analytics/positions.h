// The foot-position trail: a short in-memory history of where tracked objects stood, served
// by the positions action. Spacing per track and the thinning of lastFootAt use the steady
// clock; sample stamps and the 120 s age limit use wall-clock Unix milliseconds.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/last_seen.h"
#include "core/clock.h"

namespace quillfen {

// JSON keys: "ts", "track_id", "x", "y", "class", all always written, in this order.
struct FootSample {
  int64_t TS = 0;  // wall-clock Unix milliseconds, truncated
  std::string TrackID;
  double X = 0;
  double Y = 0;
  std::string Class;  // as the message carries it, letter case included
};

// A fixed ring of the newest kCapacity samples, oldest first. Dropping from the front costs
// nothing, so trimming by age stays cheap however many samples go at once.
class FootRing {
 public:
  static constexpr size_t kCapacity = 600;
  FootRing() { slots_.reserve(kCapacity); }
  size_t size() const { return count_; }
  const FootSample& front() const { return slots_[head_]; }
  void pop_front();
  // Requires size() < kCapacity.
  void push_back(FootSample s);
  std::vector<FootSample> copy() const;
  void clear();

 private:
  std::vector<FootSample> slots_;
  size_t head_ = 0;  // index of the oldest sample
  size_t count_ = 0;
};

extern std::mutex footMu;
extern FootRing footBuffer;       // guarded by footMu
extern LastSeenTable lastFootAt;  // guarded by footMu

// Adds a sample of the track's foot point, at most one per track every 200 ms; an empty track
// identifier records nothing.
void recordFoot(const std::string& trackID, const std::string& cls, double x, double y);
// A copy of the whole trail, oldest first; empty, never absent, when nothing was recorded.
std::vector<FootSample> getFootBuffer();

// Test-only: empties the trail and the spacing table.
void resetFootTrailForTest();

}  // namespace quillfen
