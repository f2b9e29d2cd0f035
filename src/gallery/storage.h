// The SD card's storage area as the gallery sees it: whether it is ready and where it is
// mounted. The storage glue (storage_glue.h) forwards the library's outcomes into the three
// goOnStorage* entry points; every gallery operation asks storageDir for the area.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quillfen {

// Mount path as the library reported it (empty while not ready) and the readiness flag.
// Both are guarded by storageMu: written only by the entry points on the storage watcher's
// thread, read through storageDir.
extern std::string storagePath;
extern bool storageReady;
extern std::shared_mutex storageMu;

// (mount path, ready), copied under the read lock.
std::pair<std::string, bool> storageDir();

// The text with every character outside U+0020..U+007E, and every byte that is not part of a
// valid UTF-8 sequence, replaced by one U+00B7 MIDDLE DOT.
std::string printableText(std::string_view s);

// Body of the storage watcher task: subscribes to the area and runs the process's only GLib
// main loop on this thread; returns only after a failed subscription.
void startStorage();

// Entry points of the storage glue, called on the storage watcher's thread. Texts stay owned
// by the caller; a null text reads as empty.
extern "C" {
void goOnStorageReady(const char* path);
void goOnStorageGone(void);
void goOnStorageError(const char* msg);
}

}  // namespace quillfen
