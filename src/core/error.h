// Error values: failures travel to the caller as a text, prefixed by each step that passes them
// upwards ("write: ...", "rename: ..."). No value means success.
#pragma once

#include <optional>
#include <string>

namespace quillfen {

using Error = std::optional<std::string>;

inline Error wrapError(const char* step, const std::string& cause) {
  return std::string(step) + ": " + cause;
}

// The message of an errno value, as strerror words it.
std::string errnoText(int err);

}  // namespace quillfen
