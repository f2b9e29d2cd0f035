/*
 * Tests the delivery image code: the fixed 256-colour palette and its nearest-colour lookup, the
 * approximate bilinear scaler, the JPEG halving resize and its one-slot semaphore, and the GIF
 * encoder. Helpers build RGB rasters from gradients and seeded noise, push them through turbojpeg,
 * and wrap the JPEG bytes in frames. Results are checked against brute-force or hand-worked
 * references. The resize semaphore is shared by the whole process, so each test that takes it
 * gives the slot back and then checks that exactly one slot is free. The GIF tests install a fake
 * clock for their duration and read the log through LogTail markers.
 */
#include "delivery/image.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log_buffer.h"
#include "delivery/palette.h"

namespace quillfen {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- helpers ----

// A w x h RGB image whose pixel (x, y) is fill(x, y, channel).
Bytes makeRGB(int w, int h, const std::function<uint8_t(int, int, int)>& fill) {
  // The size is computed in size_t before the multiplications, so a large w*h cannot overflow int.
  Bytes px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < 3; c++) px[(static_cast<size_t>(y) * w + x) * 3 + c] = fill(x, y, c);
  return px;
}

// Varied content: gradients plus pseudo-random noise, so that every palette region is met.
Bytes variedRGB(int w, int h, uint32_t seed = 1) {
  // A fixed seed gives the same image on every run. The fill lambda draws from rng in y, x,
  // channel order, so one seed always gives the same pixels.
  std::mt19937 rng(seed);
  return makeRGB(w, h, [&](int x, int y, int c) {
    // Each boolean factor keeps one term per channel: red ramps with x, green with y, and blue
    // grows by 7 for each step of x+y. Example: w=320, x=160, c=0 gives 160*255/320 = 127 before
    // the noise is added. The & 0xFF lets a sum above 255 wrap around.
    const int base = (x * 255 / w) * (c == 0) + (y * 255 / h) * (c == 1) + ((x + y) * 7) * (c == 2);
    return static_cast<uint8_t>((base + static_cast<int>(rng() % 64)) & 0xFF);
  });
}

// The defaults are quality 95 with 4:4:4 sampling, which keeps full chroma resolution, so decoded
// pixels stay close to px. With buf null and size 0, tjCompress2 allocates the output itself. That
// output is copied out and then handed back with tjFree.
Bytes encodeRGB(const Bytes& px, int w, int h, int quality = 95, int subsamp = TJSAMP_444) {
  tjhandle t = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &buf, &size, subsamp, quality, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(t));
  }
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(t);
  return out;
}

// The default colour is the one that HalvesByIntegerDivision expects to read back, within 3.
Bytes flatJPEG(int w, int h, uint8_t r = 90, uint8_t g = 140, uint8_t b = 200) {
  const uint8_t col[3] = {r, g, b};
  return encodeRGB(makeRGB(w, h, [&](int, int, int c) { return col[c]; }), w, h);
}

// subsamp stays -1 until a header has been read. px holds tightly packed RGB rows.
struct decoded {
  int w = 0, h = 0, subsamp = -1;
  Bytes px;
};

// The header is read first so that px can be sized to w*h*3 before decompressing. A pitch of 0
// means rows of exactly w*3 bytes.
decoded decodeJPEG(const Bytes& jpeg) {
  decoded d;
  tjhandle t = tjInitDecompress();
  int cs = 0;
  if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &d.w, &d.h, &d.subsamp, &cs) != 0) {
    throw std::runtime_error(tjGetErrorStr2(t));
  }
  d.px.resize(static_cast<size_t>(d.w) * d.h * 3);
  if (tjDecompress2(t, jpeg.data(), jpeg.size(), d.px.data(), d.w, 0, d.h, TJPF_RGB, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(t));
  }
  tjDestroy(t);
  return d;
}

// Only the JPEG field is filled, with the bytes moved into a shared const buffer. Every other
// VDOFrame field keeps its default.
VDOFrame frameOf(Bytes jpeg) {
  VDOFrame f;
  f.JPEG = std::make_shared<const Bytes>(std::move(jpeg));
  return f;
}

// The log lines written since the last call, without their time stamps.
class LogTail {
 public:
  // Writing a marker at construction makes the first fresh() return only the lines logged after
  // this object was created.
  LogTail() { mark(); }
  std::vector<std::string> fresh() {
    auto lines = appLog.GetLog(2000);
    std::vector<std::string> out;
    // The loop walks from newest to oldest and stops at the previous marker. Each line is inserted
    // at the front, so the result comes out in logged order. substr(24) drops the time-stamp
    // prefix. Only the last 2000 lines are looked at.
    for (auto it = lines.rbegin(); it != lines.rend() && !it->ends_with(" --mark--"); ++it) {
      out.insert(out.begin(), it->substr(24));
    }
    // A new marker lets the next call begin here. The marker line itself is never returned,
    // because the loop stops on it.
    mark();
    return out;
  }

 private:
  void mark() { appLog.Log("--mark--"); }
};

// ---- palette ----

TEST(Plan9Palette, FollowsTheRule) {
  // Selected entries are spot-checked, and then all 256 entries must be distinct colours.
  const auto& p = plan9Palette();
  struct {
    int index;
    paletteColor want;
  } cases[] = {
      {0, {0, 0, 0}},     {1, {0, 0, 68}},        {4, {0, 68, 0}},    {17, {17, 17, 17}},
      {51, {51, 51, 51}}, {255, {255, 255, 255}}, {205, {204, 0, 0}},  // v - r < 0: the residue in
                                                                       // the row is taken
                                                                       // non-negative
  };
  for (const auto& c : cases) {
    const auto& got = p[static_cast<size_t>(c.index)];
    EXPECT_EQ(got.r, c.want.r) << c.index;
    EXPECT_EQ(got.g, c.want.g) << c.index;
    EXPECT_EQ(got.b, c.want.b) << c.index;
  }
  // If any two indices shared a colour, the set of triples would hold fewer than 256 entries.
  std::set<std::tuple<int, int, int>> distinct;
  for (const auto& c : p) distinct.insert({c.r, c.g, c.b});
  EXPECT_EQ(distinct.size(), 256u) << "every index gets its own colour";
}

// The fast lookup must agree with brute force in several cases: over a whole varied image, on a
// million random colours, on the palette's own colours, and on every grey.
TEST(Plan9Palette, NearestEntryEqualsBruteForce) {
  const int w = 320, h = 240;
  const Bytes img = variedRGB(w, h);
  Bytes mapped(static_cast<size_t>(w) * h);
  // Reads 3 bytes per pixel from img and writes one palette index per pixel, for mapped.size()
  // pixels.
  plan9Map(img.data(), mapped.size(), mapped.data());
  for (size_t i = 0; i < mapped.size(); i++) {
    ASSERT_EQ(mapped[i], plan9IndexBrute(img[3 * i], img[3 * i + 1], img[3 * i + 2])) << i;
  }

  std::mt19937 rng(42);
  for (int i = 0; i < 1000000; i++) {
    const uint32_t v = rng();
    // The three low bytes of one 32-bit draw give r, g and b. The fixed seed 42 makes a failing
    // colour reproducible. The unary + prints the bytes as numbers rather than characters.
    const uint8_t r = v & 0xFF, g = (v >> 8) & 0xFF, b = (v >> 16) & 0xFF;
    ASSERT_EQ(plan9Index(r, g, b), plan9IndexBrute(r, g, b)) << +r << "," << +g << "," << +b;
  }
  // The palette's own colours and the points halfway between neighbouring greys (exact ties:
  // the lower index wins).
  for (const auto& c : plan9Palette())
    ASSERT_EQ(plan9Index(c.r, c.g, c.b), plan9IndexBrute(c.r, c.g, c.b));
  for (int v = 0; v < 256; v++) {
    const auto u = static_cast<uint8_t>(v);
    ASSERT_EQ(plan9Index(u, u, u), plan9IndexBrute(u, u, u)) << v;
  }
  // The lookup table must stay within 1 MiB.
  EXPECT_LE(plan9TableBytes(), 1u << 20);
}

// ---- scaler ----

TEST(ScaleApproxBilinear, EvenSizesAverageEachBlock) {
  // Widths around the 16-byte steps of the even path, so that its tail is met too.
  const std::pair<int, int> sizes[] = {{2, 2}, {6, 2}, {8, 6}, {38, 4}, {64, 2}, {66, 4}};
  // Every source size is even, so halving is exact. Seeding by width gives each size different
  // content.
  for (const auto& [sw, sh] : sizes) {
    const Bytes src = variedRGB(sw, sh, static_cast<uint32_t>(sw));
    // With exact halves, output pixel (x, y) covers exactly the source block from (2x, 2y) to
    // (2x+1, 2y+1).
    const int dw = sw / 2, dh = sh / 2;
    Bytes dst(static_cast<size_t>(dw) * dh * 3);
    scaleApproxBilinear(src.data(), sw, sh, dst.data(), dw, dh);
    auto at = [&](int x, int y, int c) { return src[(static_cast<size_t>(y) * sw + x) * 3 + c]; };
    for (int y = 0; y < dh; y++)
      for (int x = 0; x < dw; x++)
        for (int c = 0; c < 3; c++) {
          const int sum = at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) +
                          at(2 * x + 1, 2 * y + 1, c);
          // This is the block mean rounded half up. Example: the sum 0+1+2+3 = 6 gives (6+2)/4 =
          // 2, so 1.5 rounds to 2.
          ASSERT_EQ(dst[(static_cast<size_t>(y) * dw + x) * 3 + c], (sum + 2) / 4)
              << sw << "x" << sh << " at " << x << "," << y << "," << c;
        }
  }
}

// The first two cases follow from the centre mapping (d+0.5)*s/dn-0.5. For 3 to 1 it gives exactly
// 1.0, so the centre value 50 comes out unblended.
TEST(ScaleApproxBilinear, KnownSmallImages) {
  // One channel value per pixel, copied to all three channels.
  struct Case {
    const char* name;
    int sw, sh;
    std::vector<int> src;
    int dw, dh;
    std::vector<int> want;
  } cases[] = {
      {"2x2 block, rounded half up", 2, 2, {0, 1, 2, 3}, 1, 1, {2}},
      {"3x3 to 1x1 lands on the centre", 3, 3, {9, 9, 9, 9, 50, 9, 9, 9, 9}, 1, 1, {50}},
      // x = (d + 0.5) * 2.5 - 0.5: 0.75 and 3.25; y = 0.5 blends the two equal rows.
      {"5 to 2: quarter weights", 5, 2, {0, 100, 200, 40, 80, 0, 100, 200, 40, 80}, 2, 1, {75, 50}},
      // 5 rows to 2: y = 0.75 and 3.25 on a vertical ramp 0, 40, 80, 120, 160.
      {"vertical 5 to 2", 2, 5, {0, 0, 40, 40, 80, 80, 120, 120, 160, 160}, 1, 2, {30, 130}},
  };
  // The worked blends behind the wanted values. At x=0.75 the result is 0.25*0 + 0.75*100 = 75,
  // and at 3.25 it is 0.75*40 + 0.25*80 = 50. Vertically, 0.75 between 0 and 40 gives 30, and 3.25
  // between 120 and 160 gives 130.
  for (const auto& c : cases) {
    const Bytes src = makeRGB(c.sw, c.sh, [&](int x, int y, int) {
      return static_cast<uint8_t>(c.src[static_cast<size_t>(y * c.sw + x)]);
    });
    Bytes dst(static_cast<size_t>(c.dw) * c.dh * 3);
    scaleApproxBilinear(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
    for (size_t i = 0; i < c.want.size(); i++)
      for (int ch = 0; ch < 3; ch++) EXPECT_EQ(dst[i * 3 + ch], c.want[i]) << c.name << " " << i;
  }
}

// 641 to 320 is not an exact halving. The result is compared with a double-precision bilinear
// blend and may differ by at most 1.
TEST(ScaleApproxBilinear, OddSizesMatchTheExactBlend) {
  const int sw = 641, sh = 9, dw = 320, dh = 4;
  const Bytes src = variedRGB(sw, sh, 3);
  Bytes dst(static_cast<size_t>(dw) * dh * 3);
  scaleApproxBilinear(src.data(), sw, sh, dst.data(), dw, dh);
  auto at = [&](int x, int y, int c) { return src[(static_cast<size_t>(y) * sw + x) * 3 + c]; };
  // The mapping keeps pixel centres aligned and is clamped to [0, s-1]. Example: d=0, s=641,
  // dn=320 gives 0.5*641/320-0.5 = 0.5015625.
  auto coord = [](int d, int s, int dn) {
    return std::clamp((d + 0.5) * s / dn - 0.5, 0.0, static_cast<double>(s - 1));
  };
  for (int y = 0; y < dh; y++)
    for (int x = 0; x < dw; x++) {
      const double sx = coord(x, sw, dw), sy = coord(y, sh, dh);
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      // x1 and y1 are clamped to the last column and row, so a pixel on the edge blends with
      // itself.
      const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
      const double fx = sx - x0, fy = sy - y0;
      for (int c = 0; c < 3; c++) {
        const double want = (at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx) * (1 - fy) +
                            (at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx) * fy;
        EXPECT_NEAR(dst[(static_cast<size_t>(y) * dw + x) * 3 + c], want, 1.0)
            << x << "," << y << "," << c;
      }
    }
}

// ---- resizeJPEG ----

// The first quantisation value of the first table: 16 in the standard luminance table, scaled
// to quality 60 (factor 80 %) gives 13.
int firstQuantValue(const Bytes& jpeg) {
  // Finds the first FF DB (quantisation table) marker. The byte 5 positions on skips the two
  // marker bytes, the two length bytes and the precision/table-id byte. Returns -1 when no marker
  // is found.
  for (size_t i = 0; i + 5 < jpeg.size(); i++)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
  return -1;
}

bool hasMarker(const Bytes& jpeg, uint8_t marker) {
  for (size_t i = 0; i + 1 < jpeg.size(); i++)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
  return false;
}

// The expected sizes show truncation: 641x481 gives 320x240 and 3x5 gives 1x2. The output must be
// baseline 4:2:0 at quality 60.
TEST(ResizeJPEG, HalvesByIntegerDivision) {
  struct {
    int w, h, wantW, wantH;
  } cases[] = {{640, 480, 320, 240}, {641, 481, 320, 240}, {2, 2, 1, 1}, {3, 5, 1, 2}};
  for (const auto& c : cases) {
    Bytes out;
    int w = -1, h = -1;
    // w and h start at -1 so the test can tell they were written. nullopt means success.
    ASSERT_EQ(resizeJPEG(flatJPEG(c.w, c.h), out, w, h), std::nullopt) << c.w << "x" << c.h;
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
    const decoded d = decodeJPEG(out);
    EXPECT_EQ(d.w, c.wantW);
    EXPECT_EQ(d.h, c.wantH);
    EXPECT_EQ(d.subsamp, TJSAMP_420);
    EXPECT_TRUE(hasMarker(out, 0xC0)) << "baseline frame header";
    EXPECT_FALSE(hasMarker(out, 0xC2)) << "not progressive";
    EXPECT_EQ(firstQuantValue(out), 13) << "quality 60";
    // A flat colour stays that colour (within JPEG's rounding).
    EXPECT_NEAR(d.px[0], 90, 3);
    EXPECT_NEAR(d.px[1], 140, 3);
    EXPECT_NEAR(d.px[2], 200, 3);
  }
}

// On every failure, out must be empty, w and h must be zero, and the resize slot must be free
// again.
TEST(ResizeJPEG, FailuresLeaveEmptyResultsAndTheSlotFree) {
  const Bytes good = flatJPEG(64, 48);
  // The first half of a valid JPEG, cut off in the middle of its data.
  const Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  struct {
    const char* name;
    Bytes in;
    std::string wantPrefix;
  } cases[] = {
      {"empty", {}, "jpeg decode: empty input"},
      {"another format", png, "jpeg decode: "},
      {"truncated", truncated, "jpeg decode: "},
      {"1x1 has no half size", flatJPEG(1, 1), "jpeg encode: a 0x0 image has no pixels to encode"},
      {"1 pixel wide", flatJPEG(1, 10), "jpeg encode: a 0x5 image has no pixels to encode"},
  };
  for (const auto& c : cases) {
    // out, w and h start out non-empty and non-zero, so the test can see that they are cleared.
    Bytes out = {1, 2, 3};
    int w = 7, h = 7;
    const Error err = resizeJPEG(c.in, out, w, h);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_TRUE(err->starts_with(c.wantPrefix)) << c.name << ": " << *err;
    EXPECT_GT(err->size(), std::string("jpeg decode: ").size()) << c.name << ": a cause is given";
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // Exactly one slot, free again.
    ASSERT_TRUE(resizeSem.try_acquire()) << c.name;
    EXPECT_FALSE(resizeSem.try_acquire()) << c.name;
    resizeSem.release();
  }
}

// resizeSlot holds the semaphore for its scope. Leaving that scope by an exception must release it
// exactly once; a second release would leave two slots, and the second try_acquire would then
// succeed.
TEST(ResizeSem, ReleasedOnceWhenAFailureIsRaised) {
  try {
    resizeSlot slot;
    throw std::runtime_error("raised inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(resizeSem.try_acquire());
  EXPECT_FALSE(resizeSem.try_acquire());
  resizeSem.release();
}

// Polls until n takers wait in line for resizeSem; false after a generous ceiling.
bool resizeWaitersReach(uint64_t n) {
  // Polls every millisecond until waiting() equals n exactly. The 30-second ceiling is only there
  // so a failing test ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (resizeSem.waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Twelve threads queue one at a time behind a held slot. Once the slot is released they must each
// pass in the order they arrived. order is not locked, because only the current slot holder writes
// to it.
TEST(ResizeSem, WaitersPassInTheOrderTheyCame) {
  constexpr int kWaiters = 12;
  std::vector<int> order;  // written only by the slot's holder
  std::vector<std::jthread> waiters;
  {
    resizeSlot held;
    for (int i = 0; i < kWaiters; i++) {
      // Each thread blocks in resizeSlot's constructor and records its index once it holds the
      // slot.
      waiters.emplace_back([&order, i] {
        resizeSlot slot;
        order.push_back(i);
      });
      // The next waiter starts only once this one has its place in line.
      ASSERT_TRUE(resizeWaitersReach(i + 1)) << "waiter " << i << " never queued";
    }
    // Any slot taken here is handed straight back, so a failed expectation cannot leave the queued
    // threads blocked for good.
    const bool jumpedTheLine = resizeSem.try_acquire();
    if (jumpedTheLine) resizeSem.release();
    EXPECT_FALSE(jumpedTheLine);
    // While held is in scope, none of the waiters can have run.
    EXPECT_TRUE(order.empty());
  }
  // Leaving the block destroyed held, which let the queue drain. Joining makes sure every thread
  // has written to order before it is compared.
  for (auto& t : waiters) t.join();
  std::vector<int> want(kWaiters);
  for (int i = 0; i < kWaiters; i++) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(resizeSem.waiting(), 0u);
  ASSERT_TRUE(resizeSem.try_acquire());
  EXPECT_FALSE(resizeSem.try_acquire());
  resizeSem.release();
}

// A real resize started on another thread must block while the slot is held. Once the slot is
// freed it must finish successfully.
TEST(ResizeSem, ASecondResizeWaitsForTheSlot) {
  const Bytes jpeg = flatJPEG(64, 48);
  std::future<Error> second;
  {
    resizeSlot held;  // stands for a resize under way
    second = std::async(std::launch::async, [&] {
      Bytes out;
      int w = 0, h = 0;
      return resizeJPEG(jpeg, out, w, h);
    });
    // Once it stands in line it cannot have decoded or returned before the slot is given back.
    ASSERT_TRUE(resizeWaitersReach(1)) << "the second resize never queued";
    // A zero wait that still reports timeout shows the resize has not returned while the slot is
    // held.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(second.get(), std::nullopt);
}

// ---- encodeGIF ----

class EncodeGIF : public testing::Test {
 protected:
  // The fake clock never advances, so the elapsed time in the final log line is always 0s.
  void SetUp() override { useFakeClock(&clock_); }
  void TearDown() override { useFakeClock(nullptr); }
  FakeClock clock_;
  LogTail log_;
};

// Reads a GIF back with giflib. Fails the test on a read error.
struct readBack {
  // The deleter closes the giflib handle. gif is already constructed when the constructor body
  // runs, so a throw from DGifSlurp still closes it.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif{nullptr, [](GifFileType* g) {
                                                             int e = 0;
                                                             DGifCloseFile(g, &e);
                                                           }};
  explicit readBack(const Bytes& data) : src(data) {
    int err = 0;
    // DGifOpen stores this as UserData, and input() casts it back. src is a reference, so the
    // bytes passed in must outlive the object.
    gif.reset(DGifOpen(this, &readBack::input, &err));
    if (!gif) throw std::runtime_error(GifErrorString(err));
    if (DGifSlurp(gif.get()) != GIF_OK) throw std::runtime_error(GifErrorString(gif->Error));
  }
  // Copies up to n bytes from pos. Near the end it copies fewer, and at the end none, and it
  // returns the count copied.
  static int input(GifFileType* g, GifByteType* buf, int n) {
    auto* self = static_cast<readBack*>(g->UserData);
    const size_t k = std::min(static_cast<size_t>(n), self->src.size() - self->pos);
    std::memcpy(buf, self->src.data() + self->pos, k);
    self->pos += k;
    return static_cast<int>(k);
  }
  const Bytes& src;
  size_t pos = 0;
};

// Little-endian: 48 gives {48, 0}, and 300 gives {44, 1}.
Bytes u16(int v) {
  return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The expected bytes of one frame up to and including the LZW minimum code size.
Bytes frameHead(int w, int h) {
  // Every frame must carry the palette as its own colour table. The screen descriptor has no
  // global table, which the test confirms when SColorMap reads back as null. The minimum code size
  // of 8 fits 8-bit indices.
  Bytes b = cat({{0x21, 0xF9, 0x04, 0x00, 20, 0x00, 0x00, 0x00},  // control extension
                 {0x2C},
                 u16(0),
                 u16(0),
                 u16(w),
                 u16(h),
                 {0x87}});
  for (const auto& c : plan9Palette()) b.insert(b.end(), {c.r, c.g, c.b});
  b.push_back(8);
  return b;
}

// Skips the data sub-blocks starting at pos; returns the position after the zero-length block.
size_t skipSubBlocks(const Bytes& gif, size_t pos) {
  while (pos < gif.size() && gif[pos] != 0) pos += gif[pos] + 1u;
  // Each sub-block starts with its length byte, so pos moves on by length+1. Example: blocks of
  // 255 and 10 bytes advance 256 and then 11, and the zero terminator is passed by the final +1.
  return pos + 1;
}

// The middle frame is three bytes that cannot be decoded. The encoder must skip it, log why, and
// write the other two frames.
TEST_F(EncodeGIF, LayoutAndSkippedFrame) {
  const int w = 48, h = 32;
  const Bytes rgb1 = variedRGB(w, h, 11), rgb3 = variedRGB(w, h, 12);
  const Bytes j1 = encodeRGB(rgb1, w, h), j3 = encodeRGB(rgb3, w, h);
  std::vector<VDOFrame> frames = {frameOf(j1), frameOf({0xFF, 0xD8, 0x00}), frameOf(j3)};
  Bytes gif;
  ASSERT_EQ(encodeGIF(frames, gif), std::nullopt);

  const auto lines = log_.fresh();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "gif: encoding 3 frames...");
  EXPECT_TRUE(lines[1].starts_with("gif: skip frame 1: ")) << lines[1];
  EXPECT_GT(lines[1].size(), std::string("gif: skip frame 1: ").size());
  EXPECT_EQ(lines[2], "gif: encoded 2 frames -> " + std::to_string(gif.size()) + " bytes in 0s");

  // Byte layout.
  const Bytes head = cat({{'G', 'I', 'F', '8', '9', 'a'}, u16(w), u16(h), {0x00, 0x00, 0x00}});
  const Bytes loop = cat({{0x21, 0xFF, 0x0B},
                          {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'},
                          {0x03, 0x01, 0x00, 0x00, 0x00}});
  size_t pos = 0;
  // Compares the bytes at pos with want, then moves pos past them.
  auto expectAt = [&](const Bytes& want, const char* what) {
    ASSERT_LE(pos + want.size(), gif.size()) << what;
    EXPECT_EQ(Bytes(gif.begin() + pos, gif.begin() + pos + want.size()), want) << what;
    pos += want.size();
  };
  expectAt(head, "header and screen descriptor");
  expectAt(loop, "looping extension");
  expectAt(frameHead(w, h), "first frame");
  // The first frame's compressed data is skipped rather than decoded; its pixels are checked later
  // through giflib.
  pos = skipSubBlocks(gif, pos);
  expectAt(frameHead(w, h), "second frame");
  pos = skipSubBlocks(gif, pos);
  // The trailer must be the last byte; the pos check shows nothing follows it.
  expectAt({0x3B}, "trailer");
  EXPECT_EQ(pos, gif.size());

  // giflib reads it back: two frames whose pixels are the decoded frames mapped to the palette.
  readBack rb(gif);
  ASSERT_EQ(rb.gif->ImageCount, 2);
  EXPECT_EQ(rb.gif->SWidth, w);
  EXPECT_EQ(rb.gif->SHeight, h);
  EXPECT_EQ(rb.gif->SColorMap, nullptr);
  // The second image in the GIF comes from the third input frame, because the middle frame was
  // skipped.
  const Bytes* sources[] = {&j1, &j3};
  for (int i = 0; i < 2; i++) {
    const SavedImage& im = rb.gif->SavedImages[i];
    ASSERT_EQ(im.ImageDesc.Width, w);
    ASSERT_EQ(im.ImageDesc.Height, h);
    const decoded d = decodeJPEG(*sources[i]);
    for (int p = 0; p < w * h; p++) {
      // Exact equality requires each index to be the nearest palette colour of the decoded JPEG
      // pixel at the same position.
      ASSERT_EQ(im.RasterBits[p], plan9IndexBrute(d.px[3 * p], d.px[3 * p + 1], d.px[3 * p + 2]))
          << "frame " << i << " pixel " << p;
    }
  }
}

// With a single frame, the header must be followed directly by the frame, with no looping
// extension in between.
TEST_F(EncodeGIF, SingleFrameHasNoLoopingExtension) {
  Bytes gif;
  ASSERT_EQ(encodeGIF({frameOf(flatJPEG(16, 8))}, gif), std::nullopt);
  const Bytes want =
      cat({{'G', 'I', 'F', '8', '9', 'a'}, u16(16), u16(8), {0, 0, 0}, frameHead(16, 8)});
  ASSERT_GT(gif.size(), want.size());
  EXPECT_EQ(Bytes(gif.begin(), gif.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(gif.back(), 0x3B);
  EXPECT_EQ(readBack(gif).gif->ImageCount, 1);
}

// An empty list fails with nothing logged. A list in which every frame fails logs each skip and
// fails differently. The output is cleared in both cases.
TEST_F(EncodeGIF, NothingToEncode) {
  Bytes gif = {1};
  EXPECT_EQ(encodeGIF({}, gif), "no frames");
  EXPECT_TRUE(gif.empty());
  EXPECT_TRUE(log_.fresh().empty());

  // A default frame has no JPEG buffer, and the test expects it to be reported as empty input.
  VDOFrame none;  // no bytes at all
  EXPECT_EQ(encodeGIF({frameOf({1, 2, 3}), none}, gif), "no valid frames encoded");
  EXPECT_TRUE(gif.empty());
  const auto lines = log_.fresh();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "gif: encoding 2 frames...");
  EXPECT_TRUE(lines[1].starts_with("gif: skip frame 0: "));
  EXPECT_EQ(lines[2], "gif: skip frame 1: empty input");
}

// The first frame sets the screen size. A larger later frame fails the whole encode, and only the
// opening line is logged. In the reverse order the smaller frame fits and is placed at 0,0.
TEST_F(EncodeGIF, MixedFrameSizes) {
  const Bytes small = flatJPEG(32, 24), large = flatJPEG(64, 48);
  Bytes gif;
  const Error err = encodeGIF({frameOf(small), frameOf(large)}, gif);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "gif encode: frame 1 of 64x48 does not fit the 32x24 screen");
  EXPECT_TRUE(gif.empty());
  const auto lines = log_.fresh();
  ASSERT_EQ(lines.size(), 1u) << "no final line on failure";

  ASSERT_EQ(encodeGIF({frameOf(large), frameOf(small)}, gif), std::nullopt);
  readBack rb(gif);
  EXPECT_EQ(rb.gif->SWidth, 64);
  EXPECT_EQ(rb.gif->SHeight, 48);
  ASSERT_EQ(rb.gif->ImageCount, 2);
  const GifImageDesc& second = rb.gif->SavedImages[1].ImageDesc;
  EXPECT_EQ(second.Left, 0);
  EXPECT_EQ(second.Top, 0);
  EXPECT_EQ(second.Width, 32);
  EXPECT_EQ(second.Height, 24);
}

}  // namespace
}  // namespace quillfen
