/*
 * Turns the status figures into the single STATUS log line, with the uptime rounded to whole
 * seconds.
 */
#include "capture/status_line.h"

#include <fmt/printf.h>

#include "core/text.h"

namespace quillfen {

std::string uptimeText(Nanos d) {
  // Halves round away from zero; magnitudes keep either sign clear of overflow.
  const int64_t ns = d.count();
  const uint64_t unit = 1'000'000'000;
  // For example, 2.5 s gives (2.5e9 + 0.5e9) / 1e9 = 3 s, and -1.5 s gives -2 s.
  const uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  const auto secs = static_cast<int64_t>((mag + unit / 2) / unit);
  return durationText(std::chrono::seconds(ns < 0 ? -secs : secs));
}

std::string statusLine(const StatusFigures& f) {
  // Heap and sys are shown in units of 2^20 bytes under the label MB.
  constexpr double kMiB = 1048576.0;
  return fmt::sprintf(
      "STATUS: uptime=%s vdo_frames=%d mdb_events=%d mdb_queue=%d mdb_dropped=%d fps=%.1f "
      "ring_size=%d jpeg=%d tasks=%d heap=%.1fMB sys=%.1fMB gc=%d last_pause=%.2fms",
      uptimeText(f.uptime), f.vdoFrames, f.mdbEvents, f.mdbQueue, f.mdbDropped, f.fps, f.ringSize,
      f.jpegBytes, f.tasks, f.heapBytes / kMiB, f.sysBytes / kMiB, static_cast<int64_t>(f.gcCycles),
      f.lastPauseMs);
}

}  // namespace quillfen
