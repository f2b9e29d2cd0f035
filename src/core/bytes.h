#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quillfen {

// Bytes that are never written again once shared (JPEG frames): holders copy the reference,
// never the bytes. Null and empty both mean "no bytes".
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

inline size_t bytesLen(const SharedBytes& b) {
  return b ? b->size() : 0;
}

}  // namespace quillfen
