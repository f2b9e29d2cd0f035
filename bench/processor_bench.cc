// Throughput of the event processor on a typical message: ~1 KB, 5 tracked observations, 4 rules,
// 3 zones, matched against a full ring of 100 KB frames, with delivery launches dropped. The
// emit gate holds back every message after the first, so this is the steady state of a busy
// scene: match, parse and filters. BM_BareParseAndFrameCopy is the floor it is compared with.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "analytics/processor.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/json.h"

namespace quillfen {
namespace {

constexpr int64_t kFrameBytes = 100 * 1024;
constexpr int64_t kNewestTS = 5'000'000'000;

std::string samplePayload() {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 5; i++) {
    double x = 0.1 + 0.15 * i;
    list.push_back(
        {{"bounding_box", {{"bottom", 0.8}, {"left", x}, {"right", x + 0.1}, {"top", 0.4}}},
         {"class", {{"score", 0.87}, {"type", i % 2 ? "Human" : "Car"}}},
         {"timestamp", "2024-05-01T10:00:00.123456Z"},
         {"track_id", "track-" + std::to_string(1000 + i)}});
  }
  return nlohmann::json{
      {"frame", {{"observations", list}, {"timestamp", "2024-05-01T10:00:00.123456Z"}}}}
      .dump();
}

std::shared_ptr<Config> sampleConfig() {
  auto c = std::make_shared<Config>();
  c->HumanScore = 0.6;
  c->VehicleScore = 0.7;
  c->DetectionZones = std::vector<Zone>{
      Zone{"include", "all", std::vector<Point>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {}},
      Zone{"exclude", "corner", std::vector<Point>{{0.9, 0.9}, {1, 0.9}, {1, 1}, {0.9, 1}}, {}},
      Zone{"include",
           "cars",
           std::vector<Point>{{0, 0.2}, {1, 0.2}, {1, 1}, {0, 1}},
           {"car", "truck"}},
  };
  std::vector<Detection> rules;
  for (int i = 0; i < 4; i++) {
    Detection d;
    d.ID = i + 1;
    d.Name = "rule " + std::to_string(i + 1);
    d.Classes = std::vector<std::string>{"human", "car"};
    d.CooldownSec = 30;
    if (i < 2) {
      d.Type = "lineCrossing";
      d.P1 = Point{0, 0.3 + 0.1 * i};
      d.P2 = Point{1, 0.3 + 0.1 * i};
      d.InDirection = "aToB";
      d.TriggerOn = "both";
    } else {
      d.Type = "timeInArea";
      d.Vertices = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}};
      d.DwellSec = 3600;  // never reached while the benchmark runs
    }
    rules.push_back(std::move(d));
  }
  c->Detections = std::move(rules);
  return c;
}

void dropLaunch(deliveryJob) {}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int i = 59; i >= 0; i--) {
    vdoRing.Push(VDOFrame{kNewestTS - i * 40'000, 0,
                          std::make_shared<const std::vector<uint8_t>>(kFrameBytes, uint8_t(i))});
  }
  auto cfg = sampleConfig();
  activeConfig.store(cfg);
  auto s = std::make_shared<Sender>();
  s->config = cfg;
  activeSender.store(s);
  launchDelivery = dropLaunch;
}

void BM_ProcessMDBEvent(benchmark::State& state) {
  setUp();
  const std::string payload = samplePayload();
  for (auto _ : state) {
    mdbRawEvent ev;
    ev.monoSec = kNewestTS / 1'000'000;
    ev.monoUS = kNewestTS - 1'000'000;  // the middle of the ring
    ev.rawJSON = payload;
    processMDBEvent(std::move(ev));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(payload.size()));
}
BENCHMARK(BM_ProcessMDBEvent);

void BM_BareParseAndFrameCopy(benchmark::State& state) {
  setUp();
  const std::string payload = samplePayload();
  auto frame = vdoRing.FindByMonoTS(kNewestTS);
  for (auto _ : state) {
    nlohmann::json doc;
    benchmark::DoNotOptimize(parseJson(payload, doc));
    auto copy = std::make_shared<const std::vector<uint8_t>>(*frame->JPEG);
    benchmark::DoNotOptimize(copy->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareParseAndFrameCopy);

// One message of many tracks, every one of them new to the emit gate and the trail (the clock
// moves past both ages between messages): the time per observation stays flat as the message
// grows, since no clean-up scans its whole table per emit or per sample.
void BM_ProcessMDBEventManyTracks(benchmark::State& state) {
  setUp();
  FakeClock clock;
  useFakeClock(&clock);
  nlohmann::json list = nlohmann::json::array();
  for (int64_t i = 0; i < state.range(0); i++) {
    const double x = 0.1 + 0.7 * static_cast<double>(i) / static_cast<double>(state.range(0));
    list.push_back(
        {{"bounding_box", {{"bottom", 0.8}, {"left", x}, {"right", x + 0.1}, {"top", 0.4}}},
         {"class", {{"score", 0.87}, {"type", "Dog"}}},
         {"timestamp", "2024-05-01T10:00:00.123456Z"},
         {"track_id", "track-" + std::to_string(i)}});
  }
  const std::string payload = nlohmann::json{{"frame", {{"observations", list}}}}.dump();
  auto once = [&] {
    clock.Advance(std::chrono::seconds(301));
    mdbRawEvent ev;
    ev.monoSec = kNewestTS / 1'000'000;
    ev.monoUS = kNewestTS - 1'000'000;
    ev.rawJSON = payload;
    processMDBEvent(std::move(ev));
  };
  once();  // the tracks' first sighting, which the steady state does not repeat
  for (auto _ : state) once();
  useFakeClock(nullptr);

  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProcessMDBEventManyTracks)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

}  // namespace
}  // namespace quillfen

BENCHMARK_MAIN();
