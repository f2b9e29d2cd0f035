// The soft memory budget of the process and the figures that the STATUS line reports.
#pragma once

#include <cstdint>

namespace quillfen {

inline constexpr uint64_t kMemoryBudget = 104857600;  // 100 MiB

// Keeps glibc to few arenas and starts the keeper task, which gives free heap memory back to the
// system (malloc_trim) more eagerly as the in-use heap nears the budget. Reaching the budget is
// no error and stops nothing.
void setMemoryBudget(uint64_t bytes);

struct MemoryStats {
  uint64_t heapBytes = 0;  // in use (mallinfo2 uordblks + hblkhd)
  uint64_t sysBytes = 0;   // obtained from the system (mallinfo2 arena + hblkhd)
  uint32_t trims = 0;      // completed give-backs
  double lastPauseMs = 0;  // duration of the last give-back
};

// One consistent snapshot of the memory figures.
MemoryStats readMemoryStats();

// Number of threads of the process.
int64_t taskCount();

}  // namespace quillfen
