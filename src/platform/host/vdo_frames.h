// Where the simulated streams get their JPEG frames: drawn (a fixed background with the scene's
// objects as filled boxes) or read from a directory of JPEG files. A source is used by one
// stream under that stream's fetch lock, so it needs no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillfen::sim {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Replaces out with the JPEG of the frame captured at the monotonic instant; false with *err
  // set when no frame could be made (the next call tries the next frame).
  virtual bool produce(int64_t monoUs, std::vector<uint8_t>& out, std::string* err) = 0;
};

// JPEG quality and subsampling of drawn frames.
constexpr int kJpegQuality = 60;

// Drawn frames of the given size; with scene, the built-in scene's objects are drawn in.
std::unique_ptr<FrameSource> makeDrawnFrames(uint32_t width, uint32_t height, bool scene,
                                             std::string* err);

// The JPEG files (*.jpg, *.jpeg, any case) of dir in byte order of their names, looped. The
// size is that of the first file. Null with *err set when dir holds no readable JPEG. Each file
// is read when its turn comes: an empty one is a frame of size 0; one that cannot be read then,
// or is not a JPEG, makes no frame.
std::unique_ptr<FrameSource> makeFileFrames(const std::string& dir, std::string* err);

// The same files scaled to width x height, as a smaller stream of the same camera serves them;
// an empty file stays a frame of size 0.
std::unique_ptr<FrameSource> makeScaledFileFrames(const std::string& dir, uint32_t width,
                                                  uint32_t height, std::string* err);

}  // namespace quillfen::sim
