// The gallery on this machine's disk with 500 snapshots and their sidecars: the first page of a
// listing, and a save of a 200 KB JPEG with its trim.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/clock.h"
#include "gallery/snapshots.h"
#include "gallery/storage.h"

namespace quillfen {
namespace {

constexpr int kSnapshots = 500;

snapMeta sampleMeta() {
  snapMeta m;
  m.Kind = "lineCrossing";
  m.Class = "Human";
  m.Score = 0.87;
  m.ObjectID = "1234";
  m.Bbox = nlohmann::json::parse(R"({"bottom":0.9,"left":0.4,"right":0.5,"top":0.5})");
  m.FrameUTC = "2026-01-01T12:00:00.000000Z";
  m.Desc = "Human crossed door (in)";
  return m;
}

// A card on the disk under /var/tmp holding a full gallery, removed at the end.
class Card {
 public:
  Card() {
    char pattern[] = "/var/tmp/quillfen-bench-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    path_ = pattern;
    useFakeClock(&clock_);
    goOnStorageReady(path_.c_str());
    const std::vector<uint8_t> jpeg(20000, 0x55);
    for (int i = 0; i < kSnapshots; i++) step(jpeg);
  }
  ~Card() {
    goOnStorageGone();
    useFakeClock(nullptr);
    std::filesystem::remove_all(path_);
  }
  // One save a millisecond after the last.
  void step(const std::vector<uint8_t>& jpeg) {
    clock_.Advance(std::chrono::milliseconds(1));
    saveSnapshot(jpeg, sampleMeta(), kSnapshots);
  }

 private:
  FakeClock clock_;
  std::string path_;
};

void BM_ListFirstPage(benchmark::State& state) {
  Card card;
  for (auto _ : state) {
    auto [items, matched] = listSnapshots(0, 0, 0, 60);
    if (!items || items->size() != 60 || matched != kSnapshots) state.SkipWithError("bad page");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

void BM_Save200KWithTrim(benchmark::State& state) {
  Card card;
  const std::vector<uint8_t> jpeg(200 * 1024, 0xAA);
  for (auto _ : state) card.step(jpeg);
}
BENCHMARK(BM_Save200KWithTrim)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillfen

BENCHMARK_MAIN();
