/* The storage half of the platform glue: the subscription to the SD card's area, the main loop
 * that delivers the storage library's callbacks, and the callbacks themselves, which answer the
 * library's notices with set-up and release requests and forward every outcome into the
 * goOnStorage* entry points. Everything here runs on the storage watcher's thread. */
#pragma once

#include <stdint.h>

#include "platform/axstorage.h"

namespace quillfen {

extern "C" {

/* The handle of the set-up area: set by on_storage_setup, cleared by on_storage_release. Only
 * the storage watcher's thread touches it, so it has no lock. */
extern AXStorage* storage_handle;

/* Subscribes to "SD_DISK" and runs the default main context on this thread (which does not
 * return in practice; 0 if it did). -1 after a failed subscription, already reported. */
int32_t start_storage(void);

void on_storage_event(gchar* storage_id, gpointer user_data, GError* error);
void on_storage_setup(AXStorage* storage, gpointer user_data, GError* error);
void on_storage_release(gpointer user_data, GError* error);

}  // extern "C"

}  // namespace quillfen
