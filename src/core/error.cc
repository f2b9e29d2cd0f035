/*
 * Formats errno values as text via strerror_r into a per-call buffer.
 */
#include "core/error.h"

#include <cstring>

namespace quillfen {

std::string errnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace quillfen
