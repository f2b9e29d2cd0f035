/*
 * Keeps the SD card area's mount path and readiness flag behind a reader/writer lock: the
 * goOnStorage* entry points write both on the storage watcher's thread, and storageDir copies them
 * as one consistent pair. printableText makes reported text safe to log.
 */
#include "gallery/storage.h"

#include <mutex>

#include "core/log_buffer.h"
#include "core/text_detail.h"

namespace quillfen {

std::string storagePath;
bool storageReady = false;
std::shared_mutex storageMu;

std::pair<std::string, bool> storageDir() {
  std::shared_lock<std::shared_mutex> lock(storageMu);
  return {storagePath, storageReady};
}

std::string printableText(std::string_view s) {
  static constexpr std::string_view kDot = "\u00b7";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    // Each step consumes step.len bytes, so a valid "é" (two bytes, U+00E9) gives one dot while an
    // ill-formed sequence gives one per byte.
    const detail::Utf8Step step = detail::utf8Decode(p + i, s.size() - i);
    if (!step.ok) {
      // One dot for each byte of the ill-formed sequence.
      for (int k = 0; k < step.len; k++) out += kDot;
    } else if (step.cp < 0x20 || step.cp > 0x7E) {
      out += kDot;
    } else {
      out += static_cast<char>(step.cp);
    }
    i += static_cast<size_t>(step.len);
  }
  return out;
}

extern "C" {

void goOnStorageReady(const char* path) {
  // A null path reads as empty text.
  const std::string copy = path ? path : "";
  {
    std::unique_lock<std::shared_mutex> lock(storageMu);
    storagePath = copy;
    // An empty path counts as not ready, so snapDir then reports ("", false).
    storageReady = !copy.empty();
  }
  // The log buffer's lock is the innermost: log only after storageMu is released.
  logf("storage: SD card ready, area=%s (%d bytes)", printableText(copy), copy.size());
}

void goOnStorageGone(void) {
  {
    std::unique_lock<std::shared_mutex> lock(storageMu);
    storageReady = false;
    storagePath.clear();
  }
  appLog.Log("storage: SD card exiting — snapshot writes paused");
}

void goOnStorageError(const char* msg) {
  appLog.Log(std::string("storage: ERROR ") + (msg ? msg : ""));
}

}  // extern "C"

}  // namespace quillfen
