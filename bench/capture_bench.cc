// The capture path's cost per 200 KB frame against a plain copy of the same bytes: the loop's
// copy plus the ring push, and the nearest-frame lookup on a full main ring.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_loop.h"
#include "capture/vdo_ring.h"
#include "ratio_reporter.h"

namespace quillfen {
namespace {

constexpr size_t kFrameBytes = 200 * 1024;
constexpr int64_t kFrameGapUS = 40000;  // 25 fps

const std::vector<uint8_t>& source() {
  static const std::vector<uint8_t> src = [] {
    std::vector<uint8_t> v(kFrameBytes);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 31);
    return v;
  }();
  return src;
}

// The baseline: a memcpy of the frame into a buffer kept across iterations (hot in cache).
void BM_Memcpy(benchmark::State& state) {
  const auto& src = source();
  std::vector<uint8_t> dst(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFrameBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_Memcpy);

// The same memcpy into 61 buffers in turn: a full ring keeps 60 frames alive, so the memory a new
// frame lands in was last written 60 frames ago, as here.
void BM_MemcpyRotating61(benchmark::State& state) {
  const auto& src = source();
  std::vector<std::vector<uint8_t>> dst(61, std::vector<uint8_t>(kFrameBytes));
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(dst[i].data(), src.data(), kFrameBytes);
    benchmark::DoNotOptimize(dst[i].data());
    benchmark::ClobberMemory();
    i = (i + 1) % dst.size();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_MemcpyRotating61);

// What the main capture loop does per frame between mapping and giving the buffer back.
void BM_CopyAndPush(benchmark::State& state) {
  const auto& src = source();
  VDORing ring = NewVDORing(60);
  int64_t ts = 0;
  for (auto _ : state) {
    ts += kFrameGapUS;
    ring.Push(VDOFrame{ts, ts, copyFrameBytes(src.data(), kFrameBytes)});
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_CopyAndPush);

// The event processor's lookup on a full 60-slot ring, matching a frame in the middle.
void BM_FindByMonoTS(benchmark::State& state) {
  const auto& src = source();
  VDORing ring = NewVDORing(60);
  for (int64_t i = 1; i <= 60; i++) {
    ring.Push(VDOFrame{i * kFrameGapUS, i, copyFrameBytes(src.data(), kFrameBytes)});
  }
  for (auto _ : state) {
    auto f = ring.FindByMonoTS(30 * kFrameGapUS + 7);
    benchmark::DoNotOptimize(f->JPEG->data());
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_FindByMonoTS);

}  // namespace
}  // namespace quillfen

int main(int argc, char** argv) {
  return runBenchmarksWithRatios(
      argc, argv,
      {{"copy+push / memcpy", "BM_CopyAndPush", "BM_Memcpy"},
       {"copy+push / memcpy into 61 buffers in turn", "BM_CopyAndPush", "BM_MemcpyRotating61"},
       {"FindByMonoTS / memcpy", "BM_FindByMonoTS", "BM_Memcpy"}});
}
