// The two capture loops that feed the frame rings from the camera's video streams, and the small
// operations they share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/vdo_ring.h"
#include "platform/vdo.h"

namespace quillfen {

// Readers of the broker intake's figures for the STATUS line. Capture sits below analytics, so
// main hands these in; each reader takes the lock of its own counter.
struct IntakeReaders {
  std::function<int64_t()> events;    // messages taken by the event processor
  std::function<uint64_t()> dropped;  // messages dropped by the intake
  std::function<int64_t()> queued;    // messages waiting in the intake queue
};

// Feeds vdoRing from the main stream (channel 1, JPEG, camera defaults) for the life of the
// process, writing the stream's size and rate into the Config current at start and logging a
// STATUS line at most every 10 s. Returns only after a "FATAL: " line: the stream could not be
// created or started. Runs on the main thread.
void captureLoop(const IntakeReaders& intake);

// Feeds gifRing from the small animation stream (320 x 240 at 5 fps). Returns, ending its task,
// only when that stream cannot be created or started.
void gifCaptureLoop();

// Gives *buffer back to the library. A failure is released silently.
void releaseBuffer(VdoStream* stream, VdoBuffer** buffer);

// The record's message, or "unknown error" for null; the record is freed either way.
std::string goError(GError* err);

// A private copy of a frame's bytes; empty (null) without data or for a size of 0 or less. The
// one copy a captured frame gets before it enters a ring.
SharedBytes copyFrameBytes(const void* data, int64_t size);

// Shared by both loops.
namespace capture_detail {

// Frees a record that a call left in the cell although it reported success, and empties the cell.
void clearCell(GError** cell);

struct StreamInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t framerate = 0;
};

// The stream's actual size and rate, or none (the error record is freed).
std::optional<StreamInfo> readStreamInfo(VdoStream* stream, GError** cell);

// The buffer's frame with its timestamp, sequence number and a copy of its bytes (mapped, copied,
// unmapped); none when the buffer carries no frame. The buffer itself is not given back.
std::optional<VDOFrame> takeFrame(VdoBuffer* buffer);

}  // namespace capture_detail

}  // namespace quillfen
