// Image preparation against the bare codec work it cannot avoid:
// - resizeJPEG of a 1920 x 1080 JPEG against TurboJPEG decoding it plus encoding a 960 x 540
//   image at quality 60 (target: at most 1.15x);
// - the palette grid against trying all 256 entries, on a 320 x 240 frame (target: at least
//   30x faster), and the size of its tables (target: at most 1 MB);
// - encodeGIF of five 320 x 240 frames against decoding the five JPEGs plus giflib writing five
//   frames already indexed (target: at most 2x).
// The test pictures are made here: smooth colour fields, texture and noise, like a photo.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "delivery/image.h"
#include "delivery/palette.h"
#include "ratio_reporter.h"

namespace quillfen {
namespace {

using Bytes = std::vector<uint8_t>;

// Packed RGB with low-frequency colour, a mid-frequency texture and per-pixel noise.
Bytes photoRGB(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 6.0);
  Bytes px(static_cast<size_t>(w) * h * 3);
  const double phase = seed * 0.7;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      const double texture =
          18 * std::sin(x * 0.35 + phase) * std::sin(y * 0.27) + 10 * std::sin((x + 2 * y) * 0.9);
      const double base[3] = {120 + 80 * std::sin(3 * u + phase) * std::cos(2 * v),
                              110 + 70 * std::cos(4 * v + u + phase),
                              100 + 60 * std::sin(5 * (u + v) + phase)};
      for (int c = 0; c < 3; c++) {
        const double value = base[c] + texture + noise(rng);
        px[(static_cast<size_t>(y) * w + x) * 3 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    }
  }
  return px;
}

Bytes toJPEG(tjhandle t, const Bytes& rgb, int w, int h, int quality) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(t));
  }
  Bytes out(buf, buf + size);
  tjFree(buf);
  return out;
}

// A camera-like frame: quality 85, 4:2:0.
Bytes photoJPEG(int w, int h, uint32_t seed) {
  tjhandle t = tjInitCompress();
  Bytes out = toJPEG(t, photoRGB(w, h, seed), w, h, 85);
  tjDestroy(t);
  return out;
}

void decodeTo(tjhandle t, const Bytes& jpeg, Bytes& rgb, int w, int h) {
  rgb.resize(static_cast<size_t>(w) * h * 3);
  if (tjDecompress2(t, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(t));
  }
}

// ---- resize ----

void BM_ResizeJPEG_1080p(benchmark::State& state) {
  const Bytes jpeg = photoJPEG(1920, 1080, 1);
  Bytes out;
  int w = 0, h = 0;
  for (auto _ : state) {
    if (resizeJPEG(jpeg, out, w, h)) state.SkipWithError("resize failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_ResizeJPEG_1080p)->Unit(benchmark::kMillisecond);

// The codec work alone, with handles and buffers made once.
void BM_DecodeEncodeBaseline_1080p(benchmark::State& state) {
  const Bytes jpeg = photoJPEG(1920, 1080, 1);
  const Bytes half = photoRGB(960, 540, 1);
  tjhandle d = tjInitDecompress(), e = tjInitCompress();
  Bytes full;
  for (auto _ : state) {
    decodeTo(d, jpeg, full, 1920, 1080);
    Bytes out = toJPEG(e, half, 960, 540, 60);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(d);
  tjDestroy(e);
}
BENCHMARK(BM_DecodeEncodeBaseline_1080p)->Unit(benchmark::kMillisecond);

// ---- palette ----

const Bytes& frameRGB320() {
  static const Bytes rgb = [] {
    tjhandle d = tjInitDecompress();
    Bytes px;
    decodeTo(d, photoJPEG(320, 240, 5), px, 320, 240);
    tjDestroy(d);
    return px;
  }();
  return rgb;
}

void BM_Plan9Map_320x240(benchmark::State& state) {
  const Bytes& rgb = frameRGB320();
  Bytes idx(320 * 240);
  plan9Index(0, 0, 0);  // the grid is built once per process, outside the measurement
  for (auto _ : state) {
    plan9Map(rgb.data(), idx.size(), idx.data());
    benchmark::DoNotOptimize(idx.data());
  }
  state.counters["table_bytes"] = static_cast<double>(plan9TableBytes());
}
BENCHMARK(BM_Plan9Map_320x240)->Unit(benchmark::kMicrosecond);

void BM_Plan9Brute_320x240(benchmark::State& state) {
  const Bytes& rgb = frameRGB320();
  Bytes idx(320 * 240);
  for (auto _ : state) {
    for (size_t i = 0; i < idx.size(); i++)
      idx[i] = plan9IndexBrute(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    benchmark::DoNotOptimize(idx.data());
  }
}
BENCHMARK(BM_Plan9Brute_320x240)->Unit(benchmark::kMicrosecond);

// ---- GIF ----

std::vector<VDOFrame> gifFrames() {
  std::vector<VDOFrame> frames;
  for (uint32_t i = 0; i < 5; i++) {
    VDOFrame f;
    f.JPEG = std::make_shared<const Bytes>(photoJPEG(320, 240, 10 + i));
    frames.push_back(f);
  }
  return frames;
}

// encodeGIF logs two lines per call to standard output; they go to /dev/null while it runs so
// that the report stays readable (the writes themselves are still made and measured).
class quietStdout {
 public:
  quietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~quietStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_EncodeGIF_5x320x240(benchmark::State& state) {
  const auto frames = gifFrames();
  plan9Index(0, 0, 0);
  Bytes gif;
  {
    quietStdout quiet;
    for (auto _ : state) {
      if (encodeGIF(frames, gif)) state.SkipWithError("encode failed");
      benchmark::DoNotOptimize(gif.data());
    }
  }
  state.counters["gif_bytes"] = static_cast<double>(gif.size());
}
BENCHMARK(BM_EncodeGIF_5x320x240)->Unit(benchmark::kMillisecond);

int gifSinkWrite(GifFileType* g, const GifByteType* buf, int len) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), buf, buf + len);
  return len;
}

// Decoding the five JPEGs, plus giflib writing five frames whose indices are ready.
void BM_GifBaseline_5x320x240(benchmark::State& state) {
  const auto frames = gifFrames();
  std::vector<Bytes> indexed;
  tjhandle d = tjInitDecompress();
  Bytes rgb;
  for (const auto& f : frames) {
    decodeTo(d, *f.JPEG, rgb, 320, 240);
    Bytes idx(320 * 240);
    plan9Map(rgb.data(), idx.size(), idx.data());
    indexed.push_back(std::move(idx));
  }
  GifColorType colors[256];
  for (size_t i = 0; i < 256; i++) {
    const auto& c = plan9Palette()[i];
    colors[i] = GifColorType{c.r, c.g, c.b};
  }
  ColorMapObject* cmap = GifMakeMapObject(256, colors);
  Bytes out, line;
  for (auto _ : state) {
    for (const auto& f : frames) {
      decodeTo(d, *f.JPEG, rgb, 320, 240);
      benchmark::DoNotOptimize(rgb.data());
    }
    out.clear();
    int err = 0;
    GifFileType* g = EGifOpen(&out, gifSinkWrite, &err);
    EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, 320, 240, 8, 0, nullptr);
    for (const auto& idx : indexed) {
      EGifPutImageDesc(g, 0, 0, 320, 240, false, cmap);
      line.assign(idx.begin(), idx.end());
      EGifPutLine(g, line.data(), static_cast<int>(line.size()));
    }
    EGifCloseFile(g, &err);
    benchmark::DoNotOptimize(out.data());
  }
  GifFreeMapObject(cmap);
  tjDestroy(d);
}
BENCHMARK(BM_GifBaseline_5x320x240)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillfen

int main(int argc, char** argv) {
  const int rc = runBenchmarksWithRatios(
      argc, argv,
      {{"resizeJPEG / decode+encode (<= 1.15)", "BM_ResizeJPEG_1080p",
        "BM_DecodeEncodeBaseline_1080p"},
       {"brute force / palette grid (>= 30)", "BM_Plan9Brute_320x240", "BM_Plan9Map_320x240"},
       {"encodeGIF / decode+giflib write (<= 2)", "BM_EncodeGIF_5x320x240",
        "BM_GifBaseline_5x320x240"}});
  std::printf("palette tables: %zu bytes (<= 1048576)\n", quillfen::plan9TableBytes());
  return rc;
}
