/*
 * Makes writes to files under one directory fail on demand: write asks failure, which resolves the
 * descriptor through /proc/self/fd and returns the stored error when the path starts with
 * failBelow. FailingWrites sets directory and error under the mutex, then arms the flag; its
 * destructor disarms it.
 */
#include "support/file_faults.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

std::atomic<bool> armed{false};
std::mutex mu;
std::string failBelow;  // the directory's real path and a "/"
int failWith = 0;

// The error for a write to fd, or 0 when it goes through.
int failure(int fd) {
  if (!armed.load(std::memory_order_acquire)) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target);
  // readlink adds no terminator, so n bounds the compared text; an unreadable link lets the write
  // through.
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> l(mu);
  return std::string_view(target, static_cast<size_t>(n)).starts_with(failBelow) ? failWith : 0;
}

}  // namespace

namespace quillfen::testing {

FailingWrites::FailingWrites(const std::string& dir, int err) {
  char* real = realpath(dir.c_str(), nullptr);
  std::lock_guard<std::mutex> l(mu);
  // When realpath fails, dir is used as given; the trailing slash keeps a sibling such as dir2
  // from matching dir.
  failBelow = std::string(real ? real : dir.c_str()) + "/";
  free(real);
  failWith = err;
  armed.store(true, std::memory_order_release);
}

FailingWrites::~FailingWrites() {
  armed.store(false, std::memory_order_release);
}

}  // namespace quillfen::testing

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  // Looked up once, on the first call, as the next write in symbol lookup order.
  static const WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  if (const int err = failure(fd)) {
    errno = err;
    return -1;
  }
  return real(fd, data, size);
}
