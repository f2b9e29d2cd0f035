// The ax_storage_* calls of the simulated storage library.
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/axstorage.h"
#include "platform/host/sim_env.h"
#include "platform/host/storage_sim.h"

// Handle passed to setup callbacks; it owns a copy of the card directory taken when the setup job
// ran, and the release job deletes it.
struct ax_storage {
  std::string path;
};

namespace quillfen::sim {
namespace {

struct Subscriber {
  AXStorageEventCallback callback;
  gpointer userData;
};

// State shared by the calls (any thread) and the poller (the main context's thread).
std::mutex mu;
std::vector<Subscriber> subscribers;
guint pollSource = 0;
// Ids count up from 1 because 0 is what subscribe returns on failure.
guint nextSubscription = 1;
bool present = false;  // the directory existed at the last look
bool exiting = false;  // it went away after having been present

GQuark errorDomain() {
  return g_quark_from_static_string("quillfen-sim-storage");
}

void setError(GError** error, const std::string& text) {
  if (error) g_set_error_literal(error, errorDomain(), 1, text.c_str());
}

// SD_DISK is the only area accepted; a null id is rejected.
bool knownArea(const gchar* id) {
  return id && std::string(id) == kSdDisk;
}

std::string cardDir() {
  return envText("QUILLFEN_SIM_SD");
}

// False when QUILLFEN_SIM_SD is unset or empty, or names something that is not a directory, for
// example a regular file.
bool cardPresent() {
  const std::string dir = cardDir();
  struct stat st {};
  return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs on the main context: tells every subscriber that the area's status changed.
gboolean notify(gpointer) {
  // The list is copied under the lock and the callbacks run without it; mu is not recursive, so a
  // callback that calls subscribe or get_status would otherwise deadlock.
  std::vector<Subscriber> targets;
  {
    std::lock_guard<std::mutex> lock(mu);
    targets = subscribers;
  }
  gchar id[] = "SD_DISK";
  for (const Subscriber& s : targets) s.callback(id, s.userData, nullptr);
  // Returning G_SOURCE_REMOVE makes each idle notification run once.
  return G_SOURCE_REMOVE;
}

// stat runs outside the lock; a notification is sent only when presence differs from the last
// look.
gboolean poll(gpointer) {
  const bool now = cardPresent();
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu);
    changed = now != present;
    if (changed) {
      // Present to absent sets exiting; absent to present computes false, which clears it.
      exiting = present && !now;
      present = now;
    }
  }
  if (changed) notify(nullptr);
  return G_SOURCE_CONTINUE;
}

template <typename Fn>
void later(Fn fn) {
  // The functor moves to the heap; the destroy notify deletes it once the one-shot source is
  // removed.
  auto* heap = new Fn(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<Fn*>(p); });
}

}  // namespace

// Stops polling, so the next subscribe starts a new poller and takes a new presence snapshot.
void resetStorageForTest() {
  std::lock_guard<std::mutex> lock(mu);
  subscribers.clear();
  if (pollSource) g_source_remove(pollSource);
  pollSource = 0;
  present = exiting = false;
}

}  // namespace quillfen::sim

using namespace quillfen::sim;

extern "C" guint ax_storage_subscribe(const gchar* storage_id, AXStorageEventCallback callback,
                                      gpointer user_data, GError** error) {
  if (simFails("storage_subscribe")) {
    setError(error, simFailureText("storage_subscribe"));
    return 0;
  }
  if (!knownArea(storage_id) || !callback) {
    setError(error, "subscribe: unknown storage area or no callback");
    return 0;
  }
  // stat runs before the lock is taken, so the file system is never accessed under mu.
  const bool now = cardPresent();
  bool announce;
  guint id;
  {
    std::lock_guard<std::mutex> lock(mu);
    subscribers.push_back({callback, user_data});
    // The first subscriber starts the periodic poller and seeds present, so the poller reports
    // only later changes.
    if (!pollSource) {
      present = now;
      exiting = false;
      pollSource = g_timeout_add(kStorageCheckMs, poll, nullptr);
    }
    announce = present;
    id = nextSubscription++;
  }
  // notify reaches every subscriber, so earlier subscribers hear once more that the card is
  // present.
  if (announce) g_idle_add(notify, nullptr);
  return id;
}

extern "C" gboolean ax_storage_get_status(const gchar* storage_id, gint code, GError** error) {
  if (!knownArea(storage_id)) {
    setError(error, "get_status: unknown storage area");
    return FALSE;
  }
  // These are the poller's cached values, so they can lag the directory by up to one
  // kStorageCheckMs period.
  std::lock_guard<std::mutex> lock(mu);
  switch (code) {
    case AX_STORAGE_STATUS_AVAILABLE:
      return present;
    case AX_STORAGE_STATUS_EXITING:
      return exiting;
  }
  setError(error, "get_status: unknown status code " + std::to_string(code));
  return FALSE;
}

extern "C" gboolean ax_storage_setup_async(const gchar* storage_id, AXStorageSetupCallback callback,
                                           gpointer user_data, GError** error) {
  if (!knownArea(storage_id) || !callback) {
    setError(error, "setup: unknown storage area or no callback");
    return FALSE;
  }
  later([callback, user_data] {
    // Failure injection and presence are checked when the idle job runs, not when setup was
    // called.
    if (simFails("storage_setup")) {
      GError* err = nullptr;
      setError(&err, simFailureText("storage_setup"));
      callback(nullptr, user_data, err);
    } else if (!cardPresent()) {
      GError* err = nullptr;
      setError(&err, "setup: SD_DISK is not available");
      callback(nullptr, user_data, err);
    } else {
      callback(new ax_storage{cardDir()}, user_data, nullptr);
    }
  });
  return TRUE;
}

extern "C" gchar* ax_storage_get_path(AXStorage* storage, GError** error) {
  if (!storage) {
    setError(error, "get_path: no storage");
    return nullptr;
  }
  // The copy comes from g_strdup, so the caller frees it with g_free.
  return g_strdup(storage->path.c_str());
}

extern "C" gboolean ax_storage_release_async(AXStorage* storage, AXStorageReleaseCallback callback,
                                             gpointer user_data, GError** error) {
  if (!storage || !callback) {
    setError(error, "release: no storage or no callback");
    return FALSE;
  }
  // The handle is deleted on the main context before the callback runs; the storage must not be
  // used after this call.
  later([storage, callback, user_data] {
    delete storage;
    callback(user_data, nullptr);
  });
  return TRUE;
}
