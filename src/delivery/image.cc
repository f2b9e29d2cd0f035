#include "delivery/image.h"

#include <gif_lib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "core/clock.h"
#include "core/log_buffer.h"
#include "core/singletons.h"
#include "core/text.h"
#include "delivery/palette.h"

namespace quillfen {

void ticketSemaphore::acquire() {
  std::unique_lock lock(mu_);
  const uint64_t mine = nextTicket_++;
  served_.wait(lock, [&] { return nowServing_ == mine; });
}

bool ticketSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (nextTicket_ != nowServing_) return false;
  nextTicket_++;
  return true;
}

void ticketSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    nowServing_++;
  }
  // Every waiter wakes and checks its own ticket; only the next one in line proceeds.
  served_.notify_all();
}

uint64_t ticketSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return nextTicket_ == nowServing_ ? 0 : nextTicket_ - nowServing_ - 1;
}

ticketSemaphore resizeSem QF_SINGLETON(3);

namespace {

// ---- JPEG: the one boundary with TurboJPEG; its failures become plain texts here. ----

struct tjCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using tjHandle = std::unique_ptr<void, tjCloser>;

struct tjBufFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

std::string tjText(tjhandle h) {
  return tjGetErrorStr2(h);
}

// A decoded image as packed RGB rows. The pixels are left uninitialised until the decoder writes
// them, so a header that promises a huge image backed by few bytes costs no memory it never fills.
struct rgbImage {
  int w = 0, h = 0;
  std::unique_ptr<uint8_t[]> px;
};

// Decodes a whole JPEG to RGB. A warning (truncated data, corrupt segments) counts as a failure,
// as a decoder that stops there would give an incomplete picture. The error is the decoder's text.
Error decodeRGB(std::span<const uint8_t> jpeg, rgbImage& img) {
  if (jpeg.empty()) return std::string("empty input");
  tjHandle h(tjInitDecompress());
  if (!h) return tjText(nullptr);
  int w = 0, ht = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), jpeg.data(), jpeg.size(), &w, &ht, &subsamp, &colorspace) != 0) {
    return tjText(h.get());
  }
  if (w <= 0 || ht <= 0) return std::string("no frame header before the end of the data");
  try {
    img.px = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(w) * ht * 3);
  } catch (const std::bad_alloc&) {
    return fmt::sprintf("out of memory for a %dx%d image", w, ht);
  }
  if (tjDecompress2(h.get(), jpeg.data(), jpeg.size(), img.px.get(), w, 0, ht, TJPF_RGB,
                    TJFLAG_STOPONWARNING) != 0) {
    img.px.reset();
    return tjText(h.get());
  }
  img.w = w;
  img.h = ht;
  return std::nullopt;
}

// Encodes packed RGB as a baseline JPEG (no progressive flag), quality 60, 4:2:0.
Error encodeJPEG(const uint8_t* rgb, int w, int h, std::vector<uint8_t>& out) {
  tjHandle t(tjInitCompress());
  if (!t) return tjText(nullptr);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(t.get(), rgb, w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 60, 0);
  std::unique_ptr<unsigned char, tjBufFree> owned(buf);
  if (rc != 0) return tjText(t.get());
  try {
    out.assign(buf, buf + size);
  } catch (const std::bad_alloc&) {
    return std::string("out of memory for the encoded image");
  }
  return std::nullopt;
}

// ---- Scaler ----

// One destination coordinate's two source taps and the weight of the second, in 1/256.
struct tap {
  int i0 = 0, i1 = 0;
  uint32_t w = 0;
};

std::vector<tap> axisTaps(int s, int d) {
  std::vector<tap> taps(static_cast<size_t>(d));
  for (int i = 0; i < d; i++) {
    double x = (i + 0.5) * s / d - 0.5;
    x = std::clamp(x, 0.0, static_cast<double>(s - 1));
    const int i0 = static_cast<int>(x);  // x >= 0: truncation is floor
    taps[static_cast<size_t>(i)] =
        tap{i0, std::min(i0 + 1, s - 1), static_cast<uint32_t>(std::lround((x - i0) * 256))};
  }
  return taps;
}

// The case of every even-sized frame: the source point of each destination pixel lies in the
// middle of a 2 x 2 block, so the blend is the block's rounded average. This pass over a whole
// decoded frame is the scaler's entire cost, so it works on 16 bytes at a time (portable vector
// types: SSE2 on x86-64, NEON on ARM64): position j of a row pair gets the rounded average of
// bytes j and j + 3 of both rows, which at j = 6x + c is channel c of destination pixel x; those
// three of every six bytes are then gathered.
typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint16_t u16x16 __attribute__((vector_size(32)));

uint8_t blockAverage(const uint8_t* r0, const uint8_t* r1) {
  return static_cast<uint8_t>((r0[0] + r0[3] + r1[0] + r1[3] + 2) >> 2);
}

void halveRGB(const uint8_t* src, int sw, uint8_t* dst, int dw, int dh) {
  const size_t srcStride = static_cast<size_t>(sw) * 3;
  const size_t dstStride = static_cast<size_t>(dw) * 3;
  const size_t rowBytes = static_cast<size_t>(dw) * 6;
  std::vector<uint8_t> avg(rowBytes + 16);
  for (int y = 0; y < dh; y++) {
    const uint8_t* r0 = src + static_cast<size_t>(2 * y) * srcStride;
    const uint8_t* r1 = r0 + srcStride;
    uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
    size_t j = 0;
    for (; j + 19 <= rowBytes; j += 16) {  // reads bytes j .. j + 18 of both rows
      u8x16 a, b, c, d;
      std::memcpy(&a, r0 + j, 16);
      std::memcpy(&b, r0 + j + 3, 16);
      std::memcpy(&c, r1 + j, 16);
      std::memcpy(&d, r1 + j + 3, 16);
      const u16x16 sum = __builtin_convertvector(a, u16x16) + __builtin_convertvector(b, u16x16) +
                         __builtin_convertvector(c, u16x16) + __builtin_convertvector(d, u16x16);
      const u8x16 res = __builtin_convertvector((sum + 2) >> 2, u8x16);
      std::memcpy(avg.data() + j, &res, 16);
    }
    // Pixels whose three bytes lie below j are done; gather them, four bytes a move except for
    // the last, whose fourth byte would land past what this pass may write.
    const int done = j >= 3 ? static_cast<int>((j - 3) / 6) + 1 : 0;
    int x = 0;
    for (; x + 1 < done; x++) std::memcpy(out + 3 * x, avg.data() + 6 * x, 4);
    for (; x < done; x++) std::memcpy(out + 3 * x, avg.data() + 6 * x, 3);
    for (; x < dw; x++) {
      for (int ch = 0; ch < 3; ch++)
        out[3 * x + ch] = blockAverage(r0 + 6 * x + ch, r1 + 6 * x + ch);
    }
  }
}

}  // namespace

void scaleApproxBilinear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
  if (sw == 2 * dw && sh == 2 * dh) {
    halveRGB(src, sw, dst, dw, dh);
    return;
  }
  const std::vector<tap> xs = axisTaps(sw, dw);
  const std::vector<tap> ys = axisTaps(sh, dh);
  const size_t stride = static_cast<size_t>(sw) * 3;
  for (int y = 0; y < dh; y++) {
    const tap& ty = ys[static_cast<size_t>(y)];
    const uint8_t* top = src + static_cast<size_t>(ty.i0) * stride;
    const uint8_t* bot = src + static_cast<size_t>(ty.i1) * stride;
    uint8_t* out = dst + static_cast<size_t>(y) * dw * 3;
    for (const tap& tx : xs) {
      const size_t a = static_cast<size_t>(tx.i0) * 3, b = static_cast<size_t>(tx.i1) * 3;
      for (int c = 0; c < 3; c++) {
        const uint32_t upper = top[a + c] * (256 - tx.w) + top[b + c] * tx.w;
        const uint32_t lower = bot[a + c] * (256 - tx.w) + bot[b + c] * tx.w;
        *out++ = static_cast<uint8_t>((upper * (256 - ty.w) + lower * ty.w + 32768) >> 16);
      }
    }
  }
}

Error resizeJPEG(std::span<const uint8_t> jpeg, std::vector<uint8_t>& out, int& width,
                 int& height) {
  out.clear();
  width = height = 0;
  resizeSlot slot;

  rgbImage src;
  if (Error err = decodeRGB(jpeg, src)) return wrapError("jpeg decode", *err);
  const int w = src.w / 2, h = src.h / 2;
  // A 1-pixel-wide or -high source has no half-size image; the caller sends the original.
  if (w == 0 || h == 0) {
    return wrapError("jpeg encode", fmt::sprintf("a %dx%d image has no pixels to encode", w, h));
  }
  std::unique_ptr<uint8_t[]> half;
  try {
    half = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(w) * h * 3);
    scaleApproxBilinear(src.px.get(), src.w, src.h, half.get(), w, h);
  } catch (const std::bad_alloc&) {
    return wrapError("jpeg encode", fmt::sprintf("out of memory for a %dx%d image", w, h));
  }
  src.px.reset();
  if (Error err = encodeJPEG(half.get(), w, h, out)) {
    out.clear();
    return wrapError("jpeg encode", *err);
  }
  width = w;
  height = h;
  return std::nullopt;
}

// ---- GIF ----

namespace {

constexpr int kGifDelay = 20;  // hundredths of a second

struct gifSink {
  std::vector<uint8_t>* out;
};

// giflib's output function. A failure must not unwind through the C library: it is reported
// as a short write, which giflib turns into its write error.
int gifWrite(GifFileType* gif, const GifByteType* buf, int len) {
  auto* sink = static_cast<gifSink*>(gif->UserData);
  try {
    sink->out->insert(sink->out->end(), buf, buf + len);
  } catch (...) {
    return 0;
  }
  return len;
}

struct gifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    EGifCloseFile(gif, &ignored);
  }
};

struct gifMapFree {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};

struct indexedFrame {
  int position = 0;  // in the caller's list
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};

Error gifError(int code) {
  const char* text = GifErrorString(code);
  return std::string(text ? text : "unknown giflib error");
}

// Byte 10 of the file is the logical screen descriptor's packed field.
constexpr size_t kScreenPackedOffset = 10;

// Writes the frames as GIF89a. The screen is the first frame's size; giflib writes its own
// colour-resolution and table-size bits into the screen's packed field, which is set to 0
// (no global table) afterwards. The control extensions are written whole by us, so their
// transparent index is 0 rather than giflib's 0xFF.
Error writeGIF(std::vector<indexedFrame>& frames, std::vector<uint8_t>& out) {
  const int screenW = frames.front().w, screenH = frames.front().h;
  for (const auto& f : frames) {
    if (f.w > screenW || f.h > screenH) {
      return fmt::sprintf("frame %d of %dx%d does not fit the %dx%d screen", f.position, f.w, f.h,
                          screenW, screenH);
    }
  }

  std::array<GifColorType, 256> colors{};
  const auto& pal = plan9Palette();
  for (size_t i = 0; i < pal.size(); i++) colors[i] = GifColorType{pal[i].r, pal[i].g, pal[i].b};
  std::unique_ptr<ColorMapObject, gifMapFree> cmap(GifMakeMapObject(256, colors.data()));
  if (!cmap) return gifError(E_GIF_ERR_NOT_ENOUGH_MEM);

  gifSink sink{&out};
  int code = 0;
  std::unique_ptr<GifFileType, gifCloser> gif(EGifOpen(&sink, gifWrite, &code));
  if (!gif) return gifError(code);
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), screenW, screenH, 8, 0, nullptr) == GIF_ERROR) {
    return gifError(gif->Error);
  }
  if (frames.size() > 1) {
    static const GifByteType loop[3] = {1, 0, 0};  // sub-block 1, loop count 0 (forever)
    if (EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif.get(), 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(gif.get(), 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(gif.get()) == GIF_ERROR) {
      return gifError(gif->Error);
    }
  }
  for (auto& f : frames) {
    // Disposal 0, no user input, no transparent colour; delay 20; transparent index 0.
    const GifByteType gce[4] = {0, kGifDelay & 0xFF, kGifDelay >> 8, 0};
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_ERROR ||
        EGifPutImageDesc(gif.get(), 0, 0, f.w, f.h, false, cmap.get()) == GIF_ERROR) {
      return gifError(gif->Error);
    }
    // giflib masks the pixels in place to the code size (8 bits: no change), hence non-const.
    if (EGifPutLine(gif.get(), f.px.data(), static_cast<int>(f.px.size())) == GIF_ERROR) {
      return gifError(gif->Error);
    }
  }
  GifFileType* raw = gif.release();
  if (EGifCloseFile(raw, &code) == GIF_ERROR) return gifError(code);
  if (out.size() <= kScreenPackedOffset) return std::string("short output");
  out[kScreenPackedOffset] = 0;
  return std::nullopt;
}

Error encodeGIFInner(const std::vector<VDOFrame>& frames, std::vector<uint8_t>& out) {
  if (frames.empty()) return std::string("no frames");
  const SteadyTime start = steadyNow();
  logf("gif: encoding %d frames...", frames.size());

  std::vector<indexedFrame> encoded;
  encoded.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); i++) {
    rgbImage img;
    std::span<const uint8_t> bytes;
    if (frames[i].JPEG) bytes = *frames[i].JPEG;
    if (Error err = decodeRGB(bytes, img)) {
      logf("gif: skip frame %d: %s", i, *err);
      continue;
    }
    indexedFrame f{static_cast<int>(i), img.w, img.h, {}};
    f.px.resize(static_cast<size_t>(img.w) * img.h);
    plan9Map(img.px.get(), f.px.size(), f.px.data());
    encoded.push_back(std::move(f));
  }
  if (encoded.empty()) return std::string("no valid frames encoded");

  if (Error err = writeGIF(encoded, out)) return wrapError("gif encode", *err);
  logf("gif: encoded %d frames -> %d bytes in %s", encoded.size(), out.size(),
       durationText(steadyNow() - start));
  return std::nullopt;
}

}  // namespace

Error encodeGIF(const std::vector<VDOFrame>& frames, std::vector<uint8_t>& out) {
  out.clear();
  Error err;
  try {
    err = encodeGIFInner(frames, out);
  } catch (const std::exception& e) {
    err = std::string("panic: ") + e.what();
  } catch (...) {
    err = std::string("panic: unknown failure");
  }
  if (err) out.clear();
  return err;
}

}  // namespace quillfen
