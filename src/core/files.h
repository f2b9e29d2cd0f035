// Whole-file reads and writes on file descriptors, shared by the settings files and the
// gallery. Each returns 0 or the errno of the step that failed; callers word their own errors.
#pragma once

#include <cstddef>
#include <string>

namespace quillfen {

// Reads the whole file at path into out (replacing it). On failure *step, when given, names the
// failed step: "open" or "read".
int readWholeFile(const std::string& path, std::string& out, const char** step = nullptr);

// Writes all size bytes to fd, going on after interruptions and short writes.
int writeAllFd(int fd, const void* data, size_t size);

}  // namespace quillfen
