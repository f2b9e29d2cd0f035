// Event delivery of a Sender (the operations are declared with Sender in core/config.h): the
// gallery step, the half-size JPEG, the signed uploads and the event post, reported only through
// the log. This header holds the pieces of the event post's body.
#pragma once

#include <cstdint>
#include <string>

namespace quillfen {

// The body of the event post. Keys in this order; every key but "event" is left out when empty
// or zero, so "buffer_age_ms" (never filled) is never sent.
struct senderPayload {
  std::string Event;        // "event": the event object, already encoded as compact JSON
  std::string SnapshotKey;  // "snapshot_key": set only after a successful JPEG upload
  std::string GifKey;       // "gif_key": set only after a successful GIF upload
  std::string MatchMethod;  // "match_method": always "vdo_mono"
  double MatchDiffMs = 0;   // "match_diff_ms": the match difference in ms, with fraction
  std::string FrameUTC;     // "frame_utc"
  int64_t BufferAge = 0;    // "buffer_age_ms"
  int64_t MdbMonoUS = 0;    // "mdb_mono_us"
  int64_t VdoMonoUS = 0;    // "vdo_mono_us"
};

std::string encodeSenderPayload(const senderPayload& p);

// The event's box in pixels of a W x H image, as its JSON object: {} without a box, else the
// keys h, imgH, imgW, w, x, y; x, y, w, h are the products truncated toward zero (saturated at
// the limits of a 64-bit integer).
struct pixelBox {
  bool present = false;
  double left = 0, right = 0, top = 0, bottom = 0;  // normalised
};
std::string encodePixelBox(const pixelBox& b, int64_t W, int64_t H);

}  // namespace quillfen
