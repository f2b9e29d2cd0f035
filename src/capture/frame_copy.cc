/*
 * Copies mapped frame bytes into a new shared read-only buffer that outlives the library's
 * mapping.
 */
#include "capture/capture_loop.h"

namespace quillfen {

SharedBytes copyFrameBytes(const void* data, int64_t size) {
  if (!data || size <= 0) return nullptr;
  const auto* p = static_cast<const uint8_t*>(data);
  return std::make_shared<const std::vector<uint8_t>>(p, p + size);
}

}  // namespace quillfen
