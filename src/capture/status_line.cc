#include "capture/status_line.h"

#include <fmt/printf.h>

namespace quillfen {

std::string uptimeText(Nanos d) {
  using std::chrono::seconds;
  const int64_t ns = d.count();
  const int64_t unit = Nanos(seconds(1)).count();
  // Rounding away from zero at the half, computed on magnitudes so neither sign can overflow.
  const uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  const uint64_t secs = (mag + unit / 2) / unit;
  std::string sign = ns < 0 && secs > 0 ? "-" : "";
  const uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

std::string statusLine(const StatusFigures& f) {
  constexpr double kMiB = 1048576.0;
  return fmt::sprintf(
      "STATUS: uptime=%s vdo_frames=%d mdb_events=%d mdb_queue=%d mdb_dropped=%d fps=%.1f "
      "ring_size=%d jpeg=%d tasks=%d heap=%.1fMB sys=%.1fMB gc=%d last_pause=%.2fms",
      uptimeText(f.uptime), f.vdoFrames, f.mdbEvents, f.mdbQueue, f.mdbDropped, f.fps, f.ringSize,
      f.jpegBytes, f.tasks, f.heapBytes / kMiB, f.sysBytes / kMiB, static_cast<int64_t>(f.gcCycles),
      f.lastPauseMs);
}

}  // namespace quillfen
