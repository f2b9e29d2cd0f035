// The per-message pipeline: frame match, observation filters, rules, emit gate and hand-off.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/intake.h"
#include "analytics/last_seen.h"
#include "capture/vdo_ring.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/settings.h"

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
extern LastSeenTable lastEmitByTrack;  // guarded by emitMu

// Processes one message; only the intake consumer calls it.
void processMDBEvent(mdbRawEvent ev);

struct Sender;

// The inputs of one delivery worker: a rule event when Rule is set, else a plain detection.
// The rule copy and the animation frames are the worker's own; the JPEG bytes, the
// observation and the raw text are shared read-only with the match and the other workers.
struct deliveryJob {
  std::shared_ptr<const Sender> sender;
  std::optional<Detection> Rule;
  std::string Dir;  // "in"/"out" for a line crossing, empty otherwise
  SharedBytes JPEG;
  std::shared_ptr<const nlohmann::json> Obs;
  int64_t MatchDiff = 0;
  std::string FrameUTC;  // the observation's timestamp text
  int64_t MonoUS = 0;
  int64_t FrameTS = 0;
  std::vector<VDOFrame> GifFrames;
  std::shared_ptr<const std::string> RawJSON;
};

// Runs the job's Sender operation on the calling thread.
void runDelivery(deliveryJob job);
// Starts one delivery worker and returns at once; throws std::system_error when it cannot.
using DeliveryLauncher = void (*)(deliveryJob job);
// The default launcher: runDelivery on a detached thread of its own.
void launchOnDetachedThread(deliveryJob job);
// The launcher the processor uses; tests and benchmarks put a recorder or a no-op in its place
// (only while no message is being processed).
extern DeliveryLauncher launchDelivery;

}  // namespace quillfen
