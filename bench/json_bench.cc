// The reader and writer on the event processor's path: one broker message parsed per event.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"

namespace {

// Observations are joined by commas and each gets track id 1000 + i; typeText goes into the class
// type unescaped.
std::string brokerMessage(int observations, const std::string& typeText = "Human") {
  std::string obs;
  for (int i = 0; i < observations; i++) {
    if (i > 0) obs += ",";
    obs += R"({"bounding_box":{"bottom":0.8123,"left":0.1234,"right":0.3456,"top":0.2345},)"
           R"("class":{"score":0.87,"type":")" +
           typeText + R"("},"timestamp":"2024-05-01T12:00:00.123456Z","track_id":"track-)" +
           std::to_string(1000 + i) + R"("})";
  }
  return R"({"frame":{"observations":[)" + obs +
         R"(],"operations":[],"timestamp":"2024-05-01T12:00:00.123456Z"}})";
}

// Bytes processed come from the message size, so the 1, 5 and 20 observation runs compare as
// throughput; each parse fills a newly made json value.
void BM_ParseMessage(benchmark::State& state) {
  const std::string msg = brokerMessage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json v;
    benchmark::DoNotOptimize(quillfen::parseJson(msg, v));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_ParseMessage)->Arg(1)->Arg(5)->Arg(20);

// The literal is split after \xff because a hex escape takes every following hex digit, and a is
// one; the 0xFF byte never occurs in valid UTF-8.
void BM_ParseMessageNeedingRepair(benchmark::State& state) {
  const std::string msg = brokerMessage(5,
                                        "Hum\xff"
                                        "an");
  for (auto _ : state) {
    nlohmann::json v;
    benchmark::DoNotOptimize(quillfen::parseJson(msg, v));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_ParseMessageNeedingRepair);

void BM_CompactRaw(benchmark::State& state) {
  const std::string msg = brokerMessage(5);
  for (auto _ : state) benchmark::DoNotOptimize(quillfen::compactRawJSON(msg));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_CompactRaw);

void BM_WriteValue(benchmark::State& state) {
  // Parsed once outside the loop, so only writing the value is timed.
  nlohmann::json v;
  (void)quillfen::parseJson(brokerMessage(5), v);
  for (auto _ : state) {
    // A fresh writer per iteration.
    quillfen::JsonWriter w;
    w.Value(v);
    benchmark::DoNotOptimize(w.str());
  }
}
BENCHMARK(BM_WriteValue);

}  // namespace

BENCHMARK_MAIN();
