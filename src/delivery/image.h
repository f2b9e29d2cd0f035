// Image preparation for a delivery: the half-size JPEG of the matched frame and the animated GIF
// of the frames around the event. Both are stateless, write neither the gallery nor the network,
// and report failure as an error with empty results; the caller decides what to send instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "capture/vdo_ring.h"
#include "core/error.h"

namespace quillfen {

// A lock with one slot, free at start, that hands the slot over in the order its takers came:
// each taker draws the next ticket and waits until that ticket is served. Takers wait without a
// time limit and never give up. Every hand-over goes through the mutex, so whatever a holder
// wrote before release is seen by the next holder.
class ticketSemaphore {
 public:
  void acquire();
  // Takes the slot only when it is free and nobody waits for it, so it never overtakes a waiter.
  bool try_acquire();
  // Only the holder calls it, once per acquire or successful try_acquire.
  void release();
  // Takers that drew a ticket and wait behind the one that holds, or is being handed, the slot.
  uint64_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable served_;
  uint64_t nextTicket_ = 0;  // drawn by the next taker
  uint64_t nowServing_ = 0;  // the ticket whose taker holds the slot; == nextTicket_ when free
};

// At most one resizeJPEG decodes, scales and encodes at a time in the whole process, which bounds
// resize memory to one full frame plus one half-size canvas; the others wait in line. Only
// resizeJPEG takes it (through resizeSlot).
extern ticketSemaphore resizeSem;

// Holds resizeSem from construction to destruction: released exactly once on every way out.
class resizeSlot {
 public:
  resizeSlot() { resizeSem.acquire(); }
  ~resizeSlot() { resizeSem.release(); }
  resizeSlot(const resizeSlot&) = delete;
  resizeSlot& operator=(const resizeSlot&) = delete;
};

// The JPEG at half its width and height (integer division: 641 x 481 gives 320 x 240), scaled
// with the approximate bilinear filter and encoded as a baseline JPEG, quality 60, 4:2:0.
// Success: out holds the new JPEG, width and height its size. Failure: out empty, width and
// height 0, and "jpeg decode: ..." or "jpeg encode: ...". A source narrower or lower than 2
// pixels has no half-size image and fails with "jpeg encode: ...". Waits for resizeSem; never
// throws.
Error resizeJPEG(std::span<const uint8_t> jpeg, std::vector<uint8_t>& out, int& width, int& height);

// An animated GIF89a of the frames' JPEGs in the given order (MonoTS and SeqNum unused): Plan 9
// palette per frame, nearest colour without dithering, 200 ms per frame, looping when there is
// more than one frame, logical screen of the first frame that decodes. Frames that do not decode
// are logged and left out. Errors: "no frames", "no valid frames encoded", "gif encode: ...",
// and "panic: ..." for any failure raised inside; out is then empty. Never throws.
Error encodeGIF(const std::vector<VDOFrame>& frames, std::vector<uint8_t>& out);

// The scaler of resizeJPEG on packed RGB rows (3 bytes a pixel, no padding): each destination
// pixel blends the four source pixels around the source point (d + 0.5) x S / D - 0.5 of its
// centre on each axis, clamped to the image; weights in 1/256, rounded to nearest. For a source
// of exactly twice the size this is the rounded average of each 2 x 2 block. dw, dh >= 1.
void scaleApproxBilinear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);

}  // namespace quillfen
