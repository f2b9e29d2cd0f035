// The system's only log: the last lines in memory, each echoed to standard output.
#pragma once

#include <fmt/printf.h>

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillfen {

// Keeps at most max lines, oldest first. Log and GetLog are safe from any thread. Its lock is
// the innermost of the process: nothing else is locked while it is held.
struct LogBuffer {
  mutable std::shared_mutex mu;
  std::deque<std::string> lines;
  int64_t max = 0;

  // Stamps msg with the local time, keeps it and writes it to standard output, both under the
  // lock so lines never interleave and appear in buffer order.
  void Log(const std::string& msg);
  // The last min(n, kept) lines, oldest first, as the caller's own list; n <= 0 gives none.
  std::vector<std::string> GetLog(int64_t n) const;
};

// A LogBuffer keeping max lines (the deque grows in blocks; nothing is reserved up front).
LogBuffer NewLogBuffer(int64_t max);

extern LogBuffer appLog;

// "2006/01/02 15:04:05.000" in the process's local time zone.
std::string logTimeStamp();

// Formats a printf-style message and logs it through appLog.
template <typename... Args>
void logf(const char* format, const Args&... args) {
  appLog.Log(fmt::sprintf(format, args...));
}

}  // namespace quillfen
