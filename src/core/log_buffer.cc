/*
 * Implements the in-memory log. Each message gets a local-time stamp with milliseconds, is echoed
 * to standard output, and is appended to a deque that is trimmed from the front down to max.
 * GetLog copies the newest lines out under a shared lock.
 */
#include "core/log_buffer.h"

#include <time.h>
#include <unistd.h>

#include <chrono>

#include "core/clock.h"
#include "core/singletons.h"

namespace quillfen {

// It is built at singleton priority 9, so static initialisers that run after it can already log
// through it.
LogBuffer appLog QF_SINGLETON(9) = NewLogBuffer(2000);

LogBuffer NewLogBuffer(int64_t max) {
  return LogBuffer{{}, {}, max};
}

std::string logTimeStamp() {
  const WallTime now = wallNow();
  const auto ms = unixMillis(now);
  time_t secs = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {  // before 1970: floor, not truncation
    millis += 1000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

void LogBuffer::Log(const std::string& msg) {
  std::unique_lock<std::shared_mutex> lock(mu);
  std::string line = logTimeStamp();
  line.reserve(line.size() + 1 + msg.size() + 1);
  line += ' ';
  line += msg;
  line += '\n';
  // One write of the whole line; a failed or short write is not retried.
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
  // The newline is dropped after the write, so neither the kept lines nor GetLog's copies carry
  // one.
  line.pop_back();
  lines.push_back(std::move(line));
  while (static_cast<int64_t>(lines.size()) > max && !lines.empty()) lines.pop_front();
}

std::vector<std::string> LogBuffer::GetLog(int64_t n) const {
  std::shared_lock<std::shared_mutex> lock(mu);
  const int64_t kept = static_cast<int64_t>(lines.size());
  // n is clamped to the range 0 to kept: with 5 lines kept, n=8 gives 5 and n=-1 gives 0.
  const int64_t k = n < 0 ? 0 : (n < kept ? n : kept);
  return std::vector<std::string>(lines.end() - k, lines.end());
}

}  // namespace quillfen
