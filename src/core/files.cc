/*
 * Descriptor-level file helpers. Both reads hand their open result to readOpened, which accepts
 * only regular files, reads in 64 KiB chunks under a size cap and closes the descriptor on every
 * path. createNewFile clears the name before an exclusive create.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quillfen {

namespace {

// Reads the whole file open as fd into out and closes fd. fd is the open's result: -1, with
// errno still set, when it failed.
int readOpened(int fd, std::string& out, const char** step, size_t maxSize) {
  // Checked first so that the errno of the failed open is returned before any other call can
  // change it.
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
  // The stat size only reserves memory; the cap is enforced while reading, since the file may grow
  // after fstat.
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
    // On overflow out is emptied, so a caller never keeps a truncated file.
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

// Non-blocking, so that opening a FIFO never waits for a writer.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

int readWholeFile(const std::string& path, std::string& out, const char** step, size_t maxSize) {
  return readOpened(open(path.c_str(), kReadFlags), out, step, maxSize);
}

int readWholeFileAt(int dirFd, const std::string& name, std::string& out, const char** step,
                    size_t maxSize) {
  return readOpened(openat(dirFd, name.c_str(), kReadFlags | O_NOFOLLOW), out, step, maxSize);
}

int createNewFile(int dirFd, const std::string& name, mode_t mode, const char** step) {
  // ENOENT just means nothing stood at the name, the usual case.
  if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (step) *step = "remove";
    return -1;
  }
  const int fd =
      openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && step) *step = "open";
  return fd;
}

int writeAllFd(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    // A short write only advances done; the loop retries the rest.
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
