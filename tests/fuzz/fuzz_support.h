// Shared by the fuzz targets: a failed property ends the run with a message, as a crash would.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillfen::fuzz {

// Stops the run when a property the target checks does not hold; libFuzzer keeps the input.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The log echoes every line on standard output; the fuzzer reports on standard error, and
// millions of echoed lines would only slow it down.
inline void silenceStdout() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
}

}  // namespace quillfen::fuzz
