// The backend's signed-URL request and the uploads to the URLs it hands out. Both are methods of
// Sender (core/config.h); neither logs, retries nor keeps state: every failure comes back as an
// error value for the delivery to log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillfen {

// The presign endpoint's reply. Created per request and not changed afterwards.
struct signedURLResponse {
  std::string URL;     // "url": where the JPEG goes
  std::string Key;     // "key": the JPEG's key, reported as "snapshot_key"
  std::string GifURL;  // "gif_url": where the GIF goes
  std::string GifKey;  // "gif_key": the GIF's key, reported as "gif_key"
};

// Of a reply that reports a failure, at most this many bytes are read and shown.
inline constexpr size_t kMaxErrorReply = 512;
// A presign reply whose first JSON value is not complete within this many bytes is refused:
// four URLs and two keys fit many times over, and a flood stays out of memory.
inline constexpr size_t kMaxSignReply = 64 * 1024;

// The text as a query component: A-Z a-z 0-9 - _ . ~ stay, a blank becomes "+", every other
// byte "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view s);

// Reads the first JSON value of a presign reply body (what follows it is not read), of which at
// most kMaxSignReply bytes were read. An object or null is accepted; keys match without regard
// to case, unknown keys are ignored, and a key of the record holding anything but text or null
// is an error.
Error decodeSignResponse(std::string_view body, signedURLResponse& out);

}  // namespace quillfen
