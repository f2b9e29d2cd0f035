// Fixed-size rings of recent frames of one video stream, looked up by monotonic time.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/bytes.h"

namespace quillfen {

// One captured frame. Its bytes are the capture loop's own copy and never change once pushed.
struct VDOFrame {
  int64_t MonoTS = 0;  // microseconds of the monotonic clock shared with the broker's stamps
  int64_t SeqNum = 0;
  SharedBytes JPEG;  // null or empty when mapping failed or the frame had no bytes
};

struct VDORing {
  mutable std::shared_mutex mu;
  std::vector<VDOFrame> frames;
  int64_t size = 0;
  int64_t head = 0;
  int64_t count = 0;

  // Takes over f's bytes (no copy).
  void Push(VDOFrame f);
  // The newest frame sharing its bytes; none when the ring is empty or the newest has no bytes.
  std::optional<VDOFrame> Latest() const;
  // The frame nearest to ts within 2,000,000 µs, with a private copy of its bytes.
  std::optional<VDOFrame> FindByMonoTS(int64_t ts) const;
  // Up to max frames within window µs of center, private copies, oldest first.
  std::vector<VDOFrame> FindRangeByMonoTS(int64_t center, int64_t window, int64_t max) const;
};

// An empty ring of n slots (n >= 1). Built in place: the ring holds a lock and cannot move.
VDORing NewVDORing(int64_t n);

extern VDORing vdoRing;  // main stream, 60 slots
extern VDORing gifRing;  // animation stream, 30 slots

}  // namespace quillfen
