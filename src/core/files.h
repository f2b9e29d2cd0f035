// Whole-file reads and writes on file descriptors, shared by the settings files and the
// gallery. Each returns 0 or the errno of the step that failed; callers word their own errors.
#pragma once

#include <cstddef>
#include <string>

namespace quillfen {

// Far above anything the system writes itself (a 1 MiB rule set grows several times when written
// indented; a snapshot is one JPEG frame), low enough that a planted file cannot take the memory
// of the process.
constexpr size_t kMaxReadFile = size_t{128} << 20;

// Reads the whole file at path into out (replacing it). Only a regular file is read (a link to
// one included): a device would never end and a FIFO would block, so both fail with EINVAL
// without waiting; a file above maxSize fails with EFBIG. On failure *step, when given, names the
// failed step: "open" or "read".
int readWholeFile(const std::string& path, std::string& out, const char** step = nullptr,
                  size_t maxSize = kMaxReadFile);

// Writes all size bytes to fd, going on after interruptions and short writes.
int writeAllFd(int fd, const void* data, size_t size);

}  // namespace quillfen
