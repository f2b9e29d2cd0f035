// The per-message pipeline: frame match, observation filters, rules, emit gate and hand-off.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "analytics/intake.h"
#include "capture/vdo_ring.h"
#include "core/clock.h"

namespace quillfen {

// The message as kept in a match.
struct AnalyticsEvent {
  int64_t MonoSec = 0;
  int64_t MonoNano = 0;
  int64_t MonoUS = 0;
  std::shared_ptr<const std::string> RawJSON;  // shared with the delivery workers
  WallTime RecvAt;
};

// A message matched to a frame; never changed once published.
struct MatchedDetection {
  AnalyticsEvent Event;
  std::shared_ptr<const VDOFrame> Frame;  // never null
  int64_t FrameSize = 0;
  int64_t MatchDiff = 0;
};

extern std::shared_mutex latestMatchMu;
extern std::shared_ptr<const MatchedDetection> latestMatch;  // guarded by latestMatchMu

extern std::mutex emitMu;
extern std::unordered_map<std::string, SteadyTime> lastEmitByTrack;  // guarded by emitMu

// Processes one message; only the intake consumer calls it.
void processMDBEvent(mdbRawEvent ev);

// Starts one delivery worker and returns at once; throws std::system_error when it cannot.
using DeliveryLauncher = void (*)(std::function<void()> work);
// Runs work on a detached thread of its own.
void launchOnDetachedThread(std::function<void()> work);
// The launcher the processor uses; tests and benchmarks put a recorder or a no-op in its place
// (only while no message is being processed).
extern DeliveryLauncher launchDelivery;

}  // namespace quillfen
