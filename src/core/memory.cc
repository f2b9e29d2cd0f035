#include "core/memory.h"

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log_buffer.h"

namespace quillfen {

namespace {

std::mutex statsMu;  // orders a trim against a snapshot of the figures
uint32_t trims = 0;
double lastPauseMs = 0;
std::atomic<uint64_t> budget{kMemoryBudget};

struct Usage {
  uint64_t inUse;
  uint64_t obtained;
  uint64_t freeHeld;
};

Usage usage() {
  const struct mallinfo2 mi = mallinfo2();
  return Usage{mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, mi.fordblks};
}

// Gives free memory back when what malloc holds unused is large against the room that is left
// below the budget: the nearer the in-use heap is to the budget, the smaller the slack allowed.
void keepOnce() {
  const Usage u = usage();
  const uint64_t b = budget.load();
  const uint64_t room = u.inUse < b ? b - u.inUse : 0;
  const uint64_t slack = room / 4 > (1u << 20) ? room / 4 : (1u << 20);
  if (u.freeHeld <= slack) return;
  std::lock_guard<std::mutex> l(statsMu);
  const auto start = std::chrono::steady_clock::now();
  malloc_trim(0);
  const auto pause = std::chrono::steady_clock::now() - start;
  trims++;
  lastPauseMs = std::chrono::duration<double, std::milli>(pause).count();
}

}  // namespace

void setMemoryBudget(uint64_t bytes) {
  budget.store(bytes);
  // Few arenas keep the heap from fragmenting across the many short delivery threads.
  mallopt(M_ARENA_MAX, 2);
  static std::once_flag started;
  std::call_once(started, [] {
    // Started before the process blocks its shutdown signals: the task is born with every
    // signal blocked, so that none can reach it (and end the process) before it could block
    // them itself.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          keepOnce();
        }
      }).detach();
    } catch (const std::system_error& e) {
      // Without the keeper, freed memory goes back to the system only as malloc itself decides.
      logf("FATAL: cannot start %s: %s", "memory keeper", e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  });
}

MemoryStats readMemoryStats() {
  std::lock_guard<std::mutex> l(statsMu);
  const Usage u = usage();
  return MemoryStats{u.inUse, u.obtained, trims, lastPauseMs};
}

int64_t taskCount() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  int64_t n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

}  // namespace quillfen
