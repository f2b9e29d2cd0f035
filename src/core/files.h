// Whole-file reads and writes on file descriptors, shared by the settings files and the
// gallery. Each returns 0 or the errno of the step that failed; callers word their own errors.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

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

// The same for the entry name in the directory open as dirFd, where a link is never followed:
// a link at name fails in the step "open" (ELOOP), whatever it points to.
int readWholeFileAt(int dirFd, const std::string& name, std::string& out,
                    const char** step = nullptr, size_t maxSize = kMaxReadFile);

// Creates name (relative to the directory open as dirFd; AT_FDCWD for a plain path) as a new,
// empty file open for writing, with mode before the umask, and returns its descriptor. Whatever
// stands at the name is removed first: a stale temporary, a link or a FIFO planted there, a
// second name of another file. The creation then neither follows a link nor opens a file that
// appeared in between, so the descriptor is always of a file made here. On failure returns -1
// with errno set, and *step, when given, names the failed step: "remove" or "open".
int createNewFile(int dirFd, const std::string& name, mode_t mode, const char** step = nullptr);

// Writes all size bytes to fd, going on after interruptions and short writes.
int writeAllFd(int fd, const void* data, size_t size);

}  // namespace quillfen
