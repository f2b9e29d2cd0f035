// The periodic STATUS line of the main capture loop: its figures and their text.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace quillfen {

// The figures of one STATUS line, in the order the line shows them.
struct StatusFigures {
  Nanos uptime{0};  // since the stream was started; rounded to whole seconds when written
  int64_t vdoFrames = 0;
  int64_t mdbEvents = 0;
  int64_t mdbQueue = 0;
  uint64_t mdbDropped = 0;
  double fps = 0;
  int64_t ringSize = 0;
  int64_t jpegBytes = 0;
  int64_t tasks = 0;
  uint64_t heapBytes = 0;
  uint64_t sysBytes = 0;
  uint32_t gcCycles = 0;
  double lastPauseMs = 0;
};

// d rounded to the nearest whole second (halves away from zero) in hours, minutes and seconds:
// 0s, 10s, 2m5s, 1h0m10s.
std::string uptimeText(Nanos d);

// "STATUS: uptime=... last_pause=...ms", without the log stamp.
std::string statusLine(const StatusFigures& f);

}  // namespace quillfen
