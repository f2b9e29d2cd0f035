// Process start-up and shutdown.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "analytics/intake.h"
#include "analytics/mdb_glue.h"
#include "analytics/tracker.h"
#include "api/api.h"
#include "capture/capture_loop.h"
#include "core/config.h"
#include "core/log_buffer.h"
#include "core/memory.h"
#include "gallery/storage.h"

namespace quillfen {
namespace {

// Runs fn as a task of its own. A task that cannot be created is logged and dropped.
template <typename Fn>
bool startTask(const char* name, Fn fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    logf("FATAL: cannot start %s: %s", name, e.what());
    return false;
  }
}

void shutdown() {
  static std::once_flag once;
  std::call_once(once, [] {
    appLog.Log("shutdown: cleaning up MDB before exit");
    cleanup_mdb();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    appLog.Log("shutdown: done");
  });
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

// The queue is the set of blocked signals: a signal that finds one of its kind pending is
// merged with it, and nothing reads the set after the first signal.
void signalWatcher(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logf("received signal %s — shutting down", signalName(sig));
  shutdown();
  // Other tasks keep running until the end: leave without running static destructors under
  // them. Standard output is written unbuffered, so nothing is lost.
  _exit(0);
}

void configReloadLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::minutes(30));
    refreshConfig();
  }
}

}  // namespace
}  // namespace quillfen

int main() {
  using namespace quillfen;
  // A reader of standard output or a peer that goes away must cost only the write that failed.
  signal(SIGPIPE, SIG_IGN);
  setMemoryBudget(kMemoryBudget);
  appLog.Log("quillfen-acap starting");
  publishConfig(LoadConfig());

  // Blocked in this thread before any further task starts, so every later thread inherits the
  // block and the two signals reach only the watcher.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without a watcher nothing would ever take the two signals: they keep their default effect.
  if (!startTask("signal watcher", [set] { signalWatcher(set); })) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

  startTask("HTTP API", startAPI);
  startTask("MDB subscriber", startMDB);
  startTask("MDB event processor", processMDBEvents);
  startTask("storage watcher", startStorage);

  if (activeConfig.load()->GifOff) {
    appLog.Log("GIF: disabled via gif_off — second VDO stream + per-detection encode skipped");
  } else {
    startTask("GIF capture", gifCaptureLoop);
  }
  startTrackPruneLoop();
  startTask("config reload", configReloadLoop);

  IntakeReaders intake;
  intake.events = [] {
    std::lock_guard<std::mutex> l(statsMu);
    return mdbEventCount;
  };
  intake.dropped = [] {
    std::lock_guard<std::mutex> l(dropMu);
    return mdbDropped;
  };
  intake.queued = [] { return static_cast<int64_t>(mdbEventCh.Len()); };
  captureLoop(intake);
  // The main stream could not be opened: end at once, without the shutdown step.
  _exit(0);
}
