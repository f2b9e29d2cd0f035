/*
 * Runs the main capture loop. It logs the sensor count and opens a stream on channel 1 with the
 * camera's default size and rate. It writes the size and rate the stream reports into the active
 * Config, starts the stream, and then, forever, fetches a buffer, copies its frame into vdoRing
 * and gives the buffer back. Each GError record a call leaves is turned into log text by goError
 * or freed by clearCell, and err is reset to null before the next call. The loop returns only when
 * the stream cannot be created or started.
 */
#include "capture/capture_loop.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "capture/status_line.h"
#include "core/config.h"
#include "core/log_buffer.h"
#include "core/memory.h"

namespace quillfen {

using capture_detail::clearCell;

namespace {

// The STATUS check runs only after a frame is pushed, so while no frames arrive no line is
// written.
constexpr auto kStatusEvery = std::chrono::seconds(10);
constexpr auto kFetchRetryWait = std::chrono::milliseconds(10);
// Frames numbered 1 to 10 each get a log line; later ones show only in the STATUS figures.
constexpr int64_t kLoggedFrames = 10;

// Gathered in this order: uptime, mdbEventCount, memory, mdbDropped, queue length, fps, tasks.
StatusFigures gatherStatus(const IntakeReaders& intake, SteadyTime start, int64_t frames,
                           int64_t jpegBytes) {
  StatusFigures s;
  s.uptime = steadyNow() - start;
  s.vdoFrames = frames;
  // A reader that main left empty counts as 0 and is not called.
  s.mdbEvents = intake.events ? intake.events() : 0;
  MemoryStats m = readMemoryStats();
  s.heapBytes = m.heapBytes;
  s.sysBytes = m.sysBytes;
  s.gcCycles = m.trims;
  s.lastPauseMs = m.lastPauseMs;
  s.mdbDropped = intake.dropped ? intake.dropped() : 0;
  s.mdbQueue = intake.queued ? intake.queued() : 0;
  // Average over the whole run, e.g. 600 frames after 20 s gives 30.0; callers reach this only
  // after kStatusEvery has passed, so the divisor is not zero.
  s.fps = static_cast<double>(frames) / std::chrono::duration<double>(steadyNow() - start).count();
  s.ringSize = vdoRing.size;
  s.jpegBytes = jpegBytes;
  s.tasks = taskCount();
  return s;
}

// The stream's values go into the Config current now; later reloads start from their own.
void writeBackCaptureInfo(const capture_detail::StreamInfo& info) {
  std::shared_ptr<const Config> cfg = activeConfig.load();
  // Before any Config is active there is nothing to update.
  if (!cfg) return;
  // A 0 means the key was missing from the stream info, so width and height are written only as a
  // pair, and only when both were reported.
  if (info.width != 0 && info.height != 0) {
    cfg->CaptureWidth.store(info.width);
    cfg->CaptureHeight.store(info.height);
  }
  if (info.framerate != 0) cfg->CaptureFPS.store(info.framerate);
}

}  // namespace

std::string goError(GError* err) {
  if (!err) return "unknown error";
  // A record with a null message gives an empty string, not "unknown error".
  std::string msg = err->message ? err->message : "";
  g_error_free(err);
  return msg;
}

void releaseBuffer(VdoStream* stream, VdoBuffer** buffer) {
  GError* err = nullptr;
  vdo_stream_buffer_unref(stream, buffer, &err);
  if (err) g_error_free(err);
}

namespace capture_detail {

void clearCell(GError** cell) {
  if (*cell) g_error_free(*cell);
  *cell = nullptr;
}

std::optional<StreamInfo> readStreamInfo(VdoStream* stream, GError** cell) {
  *cell = nullptr;
  VdoMap* map = vdo_stream_get_info(stream, cell);
  // The record is freed whether or not a map came back, so callers never see error text for this
  // step.
  clearCell(cell);
  if (!map) return std::nullopt;
  StreamInfo info{vdo_map_get_uint32(map, "width", 0), vdo_map_get_uint32(map, "height", 0),
                  vdo_map_get_uint32(map, "framerate", 0)};
  g_object_unref(map);
  return info;
}

std::optional<VDOFrame> takeFrame(VdoBuffer* buffer) {
  VdoFrame* frame = vdo_buffer_get_frame(buffer);
  if (!frame) return std::nullopt;
  VDOFrame f;
  f.MonoTS = static_cast<int64_t>(vdo_frame_get_timestamp(frame));
  f.SeqNum = static_cast<int64_t>(vdo_frame_get_sequence_nbr(frame));
  const auto size = static_cast<int64_t>(vdo_frame_get_size(frame));
  // Without a mapping the frame still comes back, with stamps but no bytes; the ring keeps such
  // frames out of lookups.
  if (gpointer data = vdo_frame_memmap(frame)) {
    f.JPEG = copyFrameBytes(data, size);
    vdo_frame_unmap(frame);
  }
  return f;
}

}  // namespace capture_detail

void captureLoop(const IntakeReaders& intake) {
  GError* err = nullptr;
  logf("Detecting sensors...");
  if (VdoMap* channel = vdo_channel_get_info(nullptr, &err)) {
    clearCell(&err);
    logf("Sensors: %d", static_cast<int64_t>(vdo_map_get_uint32(channel, "input.count", 0)));
    g_object_unref(channel);
  } else {
    logf("WARNING: channel info failed: %s", goError(err));
    // goError has already freed the record, so the cell is only nulled, not freed again.
    err = nullptr;
  }

  // Kept for the life of the process, like the stream.
  VdoMap* settings = vdo_map_new();
  vdo_map_set_uint32(settings, "channel", 1);
  vdo_map_set_uint32(settings, "format", 2);

  logf("Creating VDO stream: channel=1 JPEG (camera default resolution/fps)");
  err = nullptr;
  VdoStream* stream = vdo_stream_new(settings, nullptr, &err);
  if (!stream) {
    logf("FATAL: vdo_stream_new failed: %s", goError(err));
    return;
  }
  clearCell(&err);
  logf("VDO stream created");

  if (auto info = capture_detail::readStreamInfo(stream, &err)) {
    writeBackCaptureInfo(*info);
    logf("VDO stream info: %dx%d @ %dfps (config updated)", static_cast<int64_t>(info->width),
         static_cast<int64_t>(info->height), static_cast<int64_t>(info->framerate));
  }

  err = nullptr;
  if (!vdo_stream_start(stream, &err)) {
    logf("FATAL: vdo_stream_start failed: %s", goError(err));
    return;
  }
  clearCell(&err);
  logf("VDO stream started — pulling frames into ring buffer");
  const SteadyTime start = steadyNow();
  SteadyTime lastStatus = start;
  int64_t frames = 0;

  for (;;) {
    err = nullptr;
    VdoBuffer* buffer = vdo_stream_get_buffer(stream, &err);
    if (!buffer) {
      logf("get_buffer error: %s", goError(err));
      err = nullptr;
      // Each failed fetch is logged and retried after 10 ms, with no limit on retries.
      std::this_thread::sleep_for(kFetchRetryWait);
      continue;
    }
    clearCell(&err);
    // Counted before takeFrame, so buffers without a frame also raise vdo_frames and fps.
    frames++;
    std::optional<VDOFrame> frame = capture_detail::takeFrame(buffer);
    if (!frame) {
      releaseBuffer(stream, &buffer);
      continue;
    }
    const int64_t monoTS = frame->MonoTS, seqNum = frame->SeqNum;
    const auto jpegBytes = static_cast<int64_t>(bytesLen(frame->JPEG));
    vdoRing.Push(std::move(*frame));
    if (frames <= kLoggedFrames) {
      logf("VDO frame #%d mono_ts=%d seq=%d jpeg=%d bytes", frames, monoTS, seqNum, jpegBytes);
    }
    releaseBuffer(stream, &buffer);
    if (steadyNow() - lastStatus >= kStatusEvery) {
      appLog.Log(statusLine(gatherStatus(intake, start, frames, jpegBytes)));
      // The next interval is measured from after the log call, so a slow gather pushes the next
      // line later.
      lastStatus = steadyNow();
    }
  }
}

}  // namespace quillfen
