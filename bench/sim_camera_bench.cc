// CPU cost of the simulated camera's main stream: 1280x720 frames with the scene drawn in,
// made back to back without the stream's pacing. The counter core_pct_at_25fps is the share of
// one core that 25 such frames a second take (process CPU time, so every thread counts).
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/host/vdo_frames.h"

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void frames(benchmark::State& state, uint32_t width, uint32_t height, bool scene, double fps) {
  std::string err;
  auto source = quillfen::sim::makeDrawnFrames(width, height, scene, &err);
  if (!source) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<uint8_t> jpeg;
  int64_t monoUs = 1000000000;  // any instant; the scene moves between frames
  size_t bytes = 0;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    if (!source->produce(monoUs, jpeg, &err)) {
      state.SkipWithError(err.c_str());
      break;
    }
    monoUs += static_cast<int64_t>(1e6 / fps);
    bytes += jpeg.size();
  }
  const double cpuPerFrame = (processCpuSeconds() - cpuStart) / state.iterations();
  state.counters["cpu_ms_per_frame"] = cpuPerFrame * 1e3;
  state.counters["core_pct_at_" + std::to_string(static_cast<int>(fps)) + "fps"] =
      cpuPerFrame * fps * 100;
  state.counters["jpeg_bytes"] = static_cast<double>(bytes) / state.iterations();
}

void BM_MainStream1280x720Scene(benchmark::State& state) {
  frames(state, 1280, 720, true, 25);
}
void BM_MainStream1280x720NoScene(benchmark::State& state) {
  frames(state, 1280, 720, false, 25);
}
void BM_AnimationStream320x240Scene(benchmark::State& state) {
  frames(state, 320, 240, true, 5);
}

BENCHMARK(BM_MainStream1280x720Scene)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainStream1280x720NoScene)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnimationStream320x240Scene)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
