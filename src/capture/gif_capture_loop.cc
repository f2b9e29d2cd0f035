/*
 * Runs the animation capture loop. It opens a 320 x 240 stream at 5 fps on channel 1, logs the
 * size and rate the stream reports without storing them, and starts the stream. It then copies
 * each frame into gifRing and gives the buffer back, forever. It returns only when the stream
 * cannot be created or started.
 */
#include <chrono>
#include <thread>

#include "capture/capture_loop.h"
#include "core/log_buffer.h"

namespace quillfen {

using capture_detail::clearCell;

namespace {
constexpr auto kFetchRetryWait = std::chrono::milliseconds(10);
// Frames 1 to 3 get a log line; unlike the main loop, this count skips buffers that carry no
// frame.
constexpr int64_t kLoggedFrames = 3;
}  // namespace

void gifCaptureLoop() {
  logf("GIF: opening low-res VDO stream (640px, 5fps)...");
  // Kept for the life of the process, like the stream.
  VdoMap* settings = vdo_map_new();
  vdo_map_set_uint32(settings, "channel", 1);
  vdo_map_set_uint32(settings, "format", 2);
  vdo_map_set_uint32(settings, "width", 320);
  vdo_map_set_uint32(settings, "height", 240);
  vdo_map_set_uint32(settings, "framerate", 5);

  GError* err = nullptr;
  VdoStream* stream = vdo_stream_new(settings, nullptr, &err);
  if (!stream) {
    logf("GIF: FAILED to create stream: %s", goError(err));
    return;
  }
  clearCell(&err);

  if (auto info = capture_detail::readStreamInfo(stream, &err)) {
    logf("GIF: stream info: %dx%d @ %dfps", static_cast<int64_t>(info->width),
         static_cast<int64_t>(info->height), static_cast<int64_t>(info->framerate));
  }

  err = nullptr;
  if (!vdo_stream_start(stream, &err)) {
    logf("GIF: FAILED to start stream: %s", goError(err));
    return;
  }
  clearCell(&err);
  logf("GIF: stream started — pulling frames into gif ring buffer");
  int64_t frames = 0;

  for (;;) {
    err = nullptr;
    VdoBuffer* buffer = vdo_stream_get_buffer(stream, &err);
    if (!buffer) {
      // Fetch failures here are freed without a log line and retried after 10 ms.
      clearCell(&err);
      std::this_thread::sleep_for(kFetchRetryWait);
      continue;
    }
    clearCell(&err);
    std::optional<VDOFrame> frame = capture_detail::takeFrame(buffer);
    if (!frame) {
      releaseBuffer(stream, &buffer);
      continue;
    }
    frames++;
    const int64_t monoTS = frame->MonoTS;
    const auto jpegBytes = static_cast<int64_t>(bytesLen(frame->JPEG));
    gifRing.Push(std::move(*frame));
    if (frames <= kLoggedFrames) {
      logf("GIF: frame #%d mono_ts=%d jpeg=%d bytes", frames, monoTS, jpegBytes);
    }
    releaseBuffer(stream, &buffer);
  }
}

}  // namespace quillfen
