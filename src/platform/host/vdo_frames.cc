/*
 * Builds the JPEG frame sources that the simulated streams read from. DrawnFrames keeps a painted
 * background and a working copy as 4:2:0 planes. For each scene frame it restores the boxes it
 * drew last time from the background, fills in the objects visible at the frame's instant, and
 * encodes into a buffer sized once for the worst case. FileFrames loops over the sorted JPEG files
 * of a directory, reading each one when its turn comes. ScaledFrames wraps another source and
 * decodes, resamples and re-encodes each of its frames at a fixed size. The factories return null
 * with *err set when set-up fails.
 */
#include "platform/host/vdo_frames.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/host/sim_scene.h"

namespace quillfen::sim {

namespace {

struct Yuv {
  uint8_t y, u, v;
};

// Full-range BT.601, the colour space of JFIF.
Yuv yuvOf(double r, double g, double b) {
  // Rounds before clamping, so that out-of-range sums saturate instead of wrapping in the byte
  // cast; for example, 255.6 rounds to 256 and becomes 255, and -3.2 becomes 0.
  auto clamp = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
  return {clamp(0.299 * r + 0.587 * g + 0.114 * b),
          clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
          clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

// A box in luma pixels, half-open.
struct Rect {
  int x0, y0, x1, y1;
};

std::string tjText(tjhandle handle) {
  return tjGetErrorStr2(handle);
}

// Three 4:2:0 planes of one picture.
struct Planes {
  // w and h are the luma size. cw and ch are the chroma size, rounded up so that an odd edge keeps
  // its samples; for example, a 1281 x 721 picture has 641 x 361 chroma samples.
  int w = 0, h = 0, cw = 0, ch = 0;
  std::vector<uint8_t> p[3];

  void init(int width, int height) {
    w = width;
    h = height;
    cw = (width + 1) / 2;
    ch = (height + 1) / 2;
    // Luma starts at 0 and both chroma planes at 128, the neutral chroma value, so a fresh picture
    // is black until it is painted.
    p[0].assign(static_cast<size_t>(w) * h, 0);
    p[1].assign(static_cast<size_t>(cw) * ch, 128);
    p[2].assign(static_cast<size_t>(cw) * ch, 128);
  }

  // Chroma covers every chroma sample that a luma pixel of the box touches.
  void fill(const Rect& r, Yuv c) {
    // The box must lie inside the picture with x0 <= x1 and y0 <= y1, because memset writes x1 -
    // x0 bytes per row without any check.
    for (int y = r.y0; y < r.y1; ++y) std::memset(&p[0][y * w + r.x0], c.y, r.x1 - r.x0);
    // Rounds outward on both axes. For example, luma rows 3..6 (y0 3, y1 7) cover chroma rows
    // 1..3, and columns are rounded the same way.
    for (int y = r.y0 / 2; y < (r.y1 + 1) / 2; ++y) {
      std::memset(&p[1][y * cw + r.x0 / 2], c.u, (r.x1 + 1) / 2 - r.x0 / 2);
      std::memset(&p[2][y * cw + r.x0 / 2], c.v, (r.x1 + 1) / 2 - r.x0 / 2);
    }
  }

  // Undoes a fill by copying the same outward-rounded box back from src, which must have this
  // picture's size. Because the rounding matches fill, every sample that fill touched is restored.
  void copyFrom(const Planes& src, const Rect& r) {
    for (int y = r.y0; y < r.y1; ++y) {
      std::memcpy(&p[0][y * w + r.x0], &src.p[0][y * w + r.x0], r.x1 - r.x0);
    }
    for (int y = r.y0 / 2; y < (r.y1 + 1) / 2; ++y) {
      size_t at = y * cw + r.x0 / 2, n = (r.x1 + 1) / 2 - r.x0 / 2;
      std::memcpy(&p[1][at], &src.p[1][at], n);
      std::memcpy(&p[2][at], &src.p[2][at], n);
    }
  }

  // Turns normalised edges into pixel edges, rounded and clamped to 0..size; for example, left 0.5
  // on a width of 1280 gives 640. An object narrower than about half a pixel can therefore come
  // out as an empty box.
  Rect pixels(double left, double top, double right, double bottom) const {
    auto px = [](double v, int size) {
      return static_cast<int>(std::clamp(std::lround(v * size), 0L, static_cast<long>(size)));
    };
    return {px(left, w), px(top, h), px(right, w), px(bottom, h)};
  }
};

// Sky, a row of houses, grass and a road; flat rows so that it costs little to encode.
void paintBackground(Planes& bg) {
  // Each row takes one colour from its height share t: sky above 0.45, a green band up to 0.70,
  // grey up to 0.97, and a green strip below.
  for (int y = 0; y < bg.h; ++y) {
    double t = static_cast<double>(y) / bg.h;
    Yuv c = t < 0.45   ? yuvOf(110 + 170 * t, 160 + 120 * t, 220 + 30 * t)
            : t < 0.70 ? yuvOf(95 + 40 * (t - 0.45), 115 + 40 * (t - 0.45), 80)
            : t < 0.97 ? yuvOf(88, 88, 92)
                       : yuvOf(105, 120, 85);
    bg.fill({0, y, bg.w, y + 1}, c);
  }
  const struct {
    double left, top, right;
    Yuv colour;
  } houses[] = {{0.05, 0.28, 0.18, yuvOf(150, 120, 100)},
                {0.24, 0.22, 0.33, yuvOf(170, 165, 150)},
                {0.52, 0.30, 0.70, yuvOf(140, 95, 80)},
                {0.80, 0.25, 0.92, yuvOf(160, 150, 135)}};
  // Every house rises from the sky's lower edge at 0.45 up to its own top.
  for (const auto& house : houses)
    bg.fill(bg.pixels(house.left, house.top, house.right, 0.45), house.colour);
}

class DrawnFrames : public FrameSource {
 public:
  // cur_ starts as a copy of the background, and drawn_ records which parts of it have been
  // painted over since then.
  DrawnFrames(uint32_t width, uint32_t height, bool scene) : scene_(scene) {
    bg_.init(static_cast<int>(width), static_cast<int>(height));
    paintBackground(bg_);
    cur_ = bg_;
  }
  ~DrawnFrames() override {
    if (jpeg_) tjFree(jpeg_);
    if (tj_) tjDestroy(tj_);
  }

  // Must succeed before produce is called. The output buffer is allocated once at tjBufSize's
  // worst case for this size and subsampling, which lets encode pass TJFLAG_NOREALLOC.
  bool init(std::string* err) {
    tj_ = tjInitCompress();
    if (!tj_) {
      *err = "JPEG encoder: " + tjText(nullptr);
      return false;
    }
    jpegCap_ = tjBufSize(bg_.w, bg_.h, TJSAMP_420);
    jpeg_ = tjAlloc(static_cast<int>(jpegCap_));
    if (!jpeg_) {
      *err = "JPEG encoder: out of memory";
      return false;
    }
    return true;
  }

  uint32_t width() const override { return bg_.w; }
  uint32_t height() const override { return bg_.h; }

  bool produce(int64_t monoUs, std::vector<uint8_t>& out, std::string* err) override {
    if (!scene_) {
      // Without a scene every frame is the same picture: encode it once.
      if (still_.empty() && !encode(still_, err)) return false;
      // The cached still_ is copied into out on each call and kept for the next one.
      out = still_;
      return true;
    }
    // Restoring only the boxes drawn last time is enough to make cur_ equal to bg_ again before
    // the new objects go in, and it is cheaper than copying the whole picture.
    for (const Rect& r : drawn_) cur_.copyFrom(bg_, r);
    drawn_.clear();
    // Objects are filled in sceneAt order, so a later, nearer one covers an earlier one where they
    // overlap. Humans get one colour and everything else another.
    for (const SceneObject& o : sceneAt(monoUs)) {
      Rect r = cur_.pixels(o.left, o.top, o.right, o.bottom);
      // A box that rounds to zero width or height is neither filled nor recorded in drawn_.
      if (r.x1 <= r.x0 || r.y1 <= r.y0) continue;
      bool human = std::strcmp(o.type, "Human") == 0;
      cur_.fill(r, human ? yuvOf(225, 85, 40) : yuvOf(40, 90, 205));
      drawn_.push_back(r);
    }
    return encode(out, err);
  }

 private:
  // Encodes cur_'s planes directly into jpeg_. Because of TJFLAG_NOREALLOC, the encoder fails
  // rather than grow that buffer. size receives the compressed length, and the bytes are copied
  // into out so that jpeg_ can be reused.
  bool encode(std::vector<uint8_t>& out, std::string* err) {
    const unsigned char* planes[3] = {cur_.p[0].data(), cur_.p[1].data(), cur_.p[2].data()};
    int strides[3] = {cur_.w, cur_.cw, cur_.cw};
    unsigned char* buf = jpeg_;
    unsigned long size = jpegCap_;
    if (tjCompressFromYUVPlanes(tj_, planes, cur_.w, strides, cur_.h, TJSAMP_420, &buf, &size,
                                kJpegQuality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
      *err = "JPEG encode: " + tjText(tj_);
      return false;
    }
    out.assign(buf, buf + size);
    return true;
  }

  bool scene_;
  Planes bg_, cur_;
  std::vector<Rect> drawn_;  // boxes of cur_ that differ from the background
  tjhandle tj_ = nullptr;
  unsigned char* jpeg_ = nullptr;
  unsigned long jpegCap_ = 0;
  std::vector<uint8_t> still_;
};

// Replaces out with the whole file, read in 64 KiB chunks. An empty file gives an empty out and
// true. After a read error, out may hold part of the file and the result is false.
bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string* err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *err = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) {
    *err = "read " + path + ": I/O error";
    return false;
  }
  return true;
}

// Matches the extension without regard to case, so "A.JPG" and "b.Jpeg" both count. A name without
// an extension gives empty text and does not match.
bool isJpegName(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg";
}

class FileFrames : public FrameSource {
 public:
  // width and height come from the first file's header; the other files are not checked against
  // them.
  FileFrames(std::vector<std::string> files, uint32_t width, uint32_t height)
      : files_(std::move(files)), width_(width), height_(height) {}

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }

  // An empty file is a frame of size 0. One that cannot be read, or does not begin with a JPEG's
  // start-of-image marker, is a failed fetch: the camera hands out JPEG bytes or none.
  bool produce(int64_t, std::vector<uint8_t>& out, std::string* err) override {
    // next_ advances before the read, so a file that fails is skipped and the next call tries the
    // following one. files_ is never empty, because makeFileFrames refuses an empty list.
    const std::string& path = files_[next_];
    next_ = (next_ + 1) % files_.size();
    if (!readFile(path, out, err)) return false;
    // Only the first two bytes are checked, against the start-of-image marker 0xFF 0xD8.
    if (!out.empty() && (out.size() < 2 || out[0] != 0xFF || out[1] != 0xD8)) {
      *err = path + ": not a JPEG";
      return false;
    }
    return true;
  }

 private:
  std::vector<std::string> files_;
  uint32_t width_, height_;
  size_t next_ = 0;
};

// The frames of another source, scaled to a fixed size: decoded at the smallest of the
// decoder's own scales that still covers the size, resampled bilinearly, encoded again as the
// drawn frames are. Normalised positions stay where they were, whatever the aspect ratio.
class ScaledFrames : public FrameSource {
 public:
  ScaledFrames(std::unique_ptr<FrameSource> from, uint32_t width, uint32_t height)
      : from_(std::move(from)), width_(width), height_(height) {}
  ~ScaledFrames() override {
    if (decoder_) tjDestroy(decoder_);
    if (encoder_) tjDestroy(encoder_);
  }

  // Must succeed before produce is called. The decoder and encoder handles are kept for the life
  // of the source.
  bool init(std::string* err) {
    decoder_ = tjInitDecompress();
    encoder_ = tjInitCompress();
    if (!decoder_ || !encoder_) {
      *err = "JPEG codec: " + tjText(nullptr);
      return false;
    }
    return true;
  }

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }

  bool produce(int64_t monoUs, std::vector<uint8_t>& out, std::string* err) override {
    // The wrapped source writes into original_, which is reused across calls for its capacity.
    if (!from_->produce(monoUs, original_, err)) return false;
    // Nothing to scale: a frame of size 0 stays one.
    if (original_.empty()) {
      out.clear();
      return true;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder_, original_.data(), original_.size(), &w, &h, &subsamp,
                            &colorspace) != 0) {
      *err = "JPEG decode: " + tjText(decoder_);
      return false;
    }
    // Picks, among the decoder's scaling factors, the output with the smallest area that still
    // covers the target on both sides. Without such a factor the full size stays, even when it is
    // smaller than the target. For example, 1920 x 1080 for a 480 x 270 target decodes at 1/4
    // straight to 480 x 270.
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    int sw = w, sh = h;
    for (int i = 0; i < count; i++) {
      const int fw = TJSCALED(w, factors[i]), fh = TJSCALED(h, factors[i]);
      if (fw >= static_cast<int>(width_) && fh >= static_cast<int>(height_) && fw * fh < sw * sh) {
        sw = fw;
        sh = fh;
      }
    }
    // Three bytes per pixel for TJPF_RGB. A pitch of 0 packs the rows at sw * 3 bytes, which
    // matches the indexing in resample.
    decoded_.resize(static_cast<size_t>(sw) * sh * 3);
    if (tjDecompress2(decoder_, original_.data(), original_.size(), decoded_.data(), sw, 0, sh,
                      TJPF_RGB, TJFLAG_FASTDCT) != 0) {
      *err = "JPEG decode: " + tjText(decoder_);
      return false;
    }
    resample(sw, sh);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Without TJFLAG_NOREALLOC, tjCompress2 allocates buf itself, so buf is freed after the copy
    // and also on failure.
    if (tjCompress2(encoder_, scaled_.data(), static_cast<int>(width_), 0,
                    static_cast<int>(height_), TJPF_RGB, &buf, &size, TJSAMP_420, kJpegQuality,
                    TJFLAG_FASTDCT) != 0) {
      *err = "JPEG encode: " + tjText(encoder_);
      if (buf) tjFree(buf);
      return false;
    }
    out.assign(buf, buf + size);
    tjFree(buf);
    return true;
  }

 private:
  // Bilinear, sampling the source at the centres of the target's pixels.
  void resample(int sw, int sh) {
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    scaled_.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      // For example, shrinking 540 rows to 270 reads target row 0 at source row 0.5, halfway
      // between rows 0 and 1. The clamp keeps edge samples inside the source.
      const double fy = std::clamp((y + 0.5) * sh / h - 0.5, 0.0, sh - 1.0);
      // y1 stops at the last row, so the neighbour lookup never leaves the picture. At the bottom
      // edge both rows are the same and wy is 0.
      const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, sh - 1);
      const double wy = fy - y0;
      for (int x = 0; x < w; ++x) {
        const double fx = std::clamp((x + 0.5) * sw / w - 0.5, 0.0, sw - 1.0);
        const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, sw - 1);
        const double wx = fx - x0;
        for (int c = 0; c < 3; ++c) {
          auto at = [&](int px, int py) {
            return decoded_[(static_cast<size_t>(py) * sw + px) * 3 + c];
          };
          // Interpolates along x within both rows, then along y, and rounds the result to a byte.
          const double top = at(x0, y0) * (1 - wx) + at(x1, y0) * wx;
          const double bottom = at(x0, y1) * (1 - wx) + at(x1, y1) * wx;
          scaled_[(static_cast<size_t>(y) * w + x) * 3 + c] =
              static_cast<uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
        }
      }
    }
  }

  std::unique_ptr<FrameSource> from_;
  uint32_t width_, height_;
  tjhandle decoder_ = nullptr;
  tjhandle encoder_ = nullptr;
  std::vector<uint8_t> original_, decoded_, scaled_;
};

}  // namespace

std::unique_ptr<FrameSource> makeScaledFileFrames(const std::string& dir, uint32_t width,
                                                  uint32_t height, std::string* err) {
  // Listing and the first file's header are handled exactly as in makeFileFrames; the scaled
  // source then owns the file source.
  std::unique_ptr<FrameSource> files = makeFileFrames(dir, err);
  if (!files) return nullptr;
  auto scaled = std::make_unique<ScaledFrames>(std::move(files), width, height);
  if (!scaled->init(err)) return nullptr;
  return scaled;
}

std::unique_ptr<FrameSource> makeDrawnFrames(uint32_t width, uint32_t height, bool scene,
                                             std::string* err) {
  auto frames = std::make_unique<DrawnFrames>(width, height, scene);
  if (!frames->init(err)) return nullptr;
  return frames;
}

std::unique_ptr<FrameSource> makeFileFrames(const std::string& dir, std::string* err) {
  std::vector<std::string> files;
  std::error_code ec;
  // A listing error stops the loop and fails the call. An entry that cannot be examined is only
  // left out.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;  // an entry that cannot be examined is skipped, not fatal
    if (it->is_regular_file(entryEc) && isJpegName(it->path())) {
      files.push_back(it->path().string());
    }
  }
  if (ec) {
    *err = "QUILLFEN_SIM_FRAMES: " + dir + ": " + ec.message();
    return nullptr;
  }
  if (files.empty()) {
    *err = "QUILLFEN_SIM_FRAMES: no JPEG files in " + dir;
    return nullptr;
  }
  // std::string comparison orders the names by their bytes, so "B.jpg" comes before "a.jpg".
  std::sort(files.begin(), files.end());

  std::vector<uint8_t> first;
  // Only the first file is read here, to learn the stream's size from its header. The decoder
  // handle is destroyed on both the success and the failure path.
  if (!readFile(files[0], first, err)) return nullptr;
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  bool ok = tj && tjDecompressHeader3(tj, first.data(), first.size(), &width, &height, &subsamp,
                                      &colorspace) == 0;
  if (!ok) *err = "QUILLFEN_SIM_FRAMES: " + files[0] + ": not a JPEG: " + tjText(tj);
  if (tj) tjDestroy(tj);
  if (!ok) return nullptr;
  return std::make_unique<FileFrames>(std::move(files), width, height);
}

}  // namespace quillfen::sim
