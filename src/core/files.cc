#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quillfen {

int readWholeFile(const std::string& path, std::string& out, const char** step, size_t maxSize) {
  // Non-blocking, so that opening a FIFO never waits for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (step) *step = "open";
    return errno;
  }
  out.clear();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (step) *step = "open";
    return EINVAL;
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= maxSize) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      if (step) *step = "read";
      return err;
    }
    if (out.size() + static_cast<size_t>(got) > maxSize) {
      close(fd);
      out.clear();
      if (step) *step = "read";
      return EFBIG;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return 0;
}

int writeAllFd(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace quillfen
