// processMDBEvent on any payload, matched to a frame, under a rule set with zones, a line
// crossing and a time in area, so that filters, rules and the emit gate all run. Deliveries are
// only checked, never started: no thread, no network.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/positions.h"
#include "analytics/processor.h"
#include "analytics/tracker.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/json.h"
#include "fuzz/fuzz_support.h"

using namespace quillfen;

namespace {

constexpr int64_t kFrameTS = 1'000'000'000;  // µs of the frame that every message matches

// Zones and rules as "scenarios.json" holds them. Dwell and cooldown are 0, so that the same
// track twice in one message fires both rules.
constexpr const char* kRuleSet = R"({
  "human_score": 0.5, "vehicle_score": 0.4,
  "detection_zones": [
    {"type": "include", "points": [{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1},{"x":0,"y":1}]},
    {"type": "exclude", "points": [{"x":0.9,"y":0.9},{"x":1,"y":0.9},{"x":1,"y":1}],
     "objectTypes": ["car"]}
  ],
  "detections": [
    {"id": 1, "name": "gate", "type": "lineCrossing", "classes": ["human", "car"],
     "p1": {"x": 0, "y": 0.5}, "p2": {"x": 1, "y": 0.5}, "in_direction": "down"},
    {"id": 2, "name": "area", "type": "timeInArea", "classes": [],
     "vertices": [{"x":0.1,"y":0.1},{"x":0.9,"y":0.1},{"x":0.9,"y":0.9},{"x":0.1,"y":0.9}]}
  ]
})";

FakeClock fakeClock;
std::string currentPayload;

void checkJob(deliveryJob job) {
  fuzz::check(job.sender != nullptr, "a delivery has a sender");
  fuzz::check(job.JPEG != nullptr, "a delivery has the frame's bytes");
  fuzz::check(job.Obs != nullptr && job.Obs->is_object(), "a delivery has its observation");
  fuzz::check(job.RawJSON != nullptr && *job.RawJSON == currentPayload,
              "a delivery has the message as received");
  fuzz::check(job.FrameTS == kFrameTS, "a delivery has the matched frame");
  fuzz::check(job.GifFrames.size() <= 5, "at most five animation frames");
}

VDOFrame frame(int64_t ts) {
  return VDOFrame{ts, 0, std::make_shared<const std::vector<uint8_t>>(100, uint8_t(0xAB))};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceStdout();
  useFakeClock(&fakeClock);
  launchDelivery = checkJob;

  nlohmann::ordered_json doc;
  deviceConfig dc;
  if (parseJson(kRuleSet, doc) || decodeDeviceConfig(doc, dc)) std::abort();
  auto cfg = std::make_shared<Config>();
  applyDeviceConfig(*cfg, dc);
  if (!cfg->Detections || cfg->Detections->size() != 2) std::abort();
  publishConfig(cfg);

  vdoRing.Push(frame(kFrameTS));
  for (int64_t d : {-1'500'000, 0, 1'900'000}) gifRing.Push(frame(kFrameTS + d));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every input starts from the same state, so that a finding reproduces from its input alone.
  resetTracksForTest();
  resetFootTrailForTest();
  {
    std::lock_guard<std::mutex> l(emitMu);
    lastEmitByTrack.clear();
  }
  fakeClock.Advance(std::chrono::seconds(1));

  currentPayload.assign(reinterpret_cast<const char*>(data), size);
  mdbRawEvent ev;
  ev.monoUS = kFrameTS + 250;
  ev.monoSec = ev.monoUS / 1'000'000;
  ev.monoNano = ev.monoUS % 1'000'000 * 1000;
  ev.rawJSON = currentPayload;
  ev.recvAt = wallNow();
  processMDBEvent(std::move(ev));
  return 0;
}
