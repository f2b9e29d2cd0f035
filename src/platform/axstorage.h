/* The camera's storage library: storage areas (the SD card is "SD_DISK") that come and go,
 * are set up on request (after which they have a mount path) and released on request.
 * Every callback is dispatched through the default GLib main context, on the thread that runs
 * it. Error records handed to a callback or returned through an error cell belong to the
 * caller, who frees them with g_error_free. Identifiers passed in are copied as needed. */
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A set-up storage area. */
typedef struct ax_storage AXStorage;

/* Codes of ax_storage_get_status. */
enum {
  AX_STORAGE_STATUS_AVAILABLE = 0, /* true: the area can be set up */
  AX_STORAGE_STATUS_EXITING = 1,   /* true: the area is about to go away */
};

/* A change of the area's status (storage_id valid during the call), or an error record. */
typedef void (*AXStorageEventCallback)(gchar* storage_id, gpointer user_data, GError* error);
/* The outcome of a set-up: the area's handle, or null and/or an error record. */
typedef void (*AXStorageSetupCallback)(AXStorage* storage, gpointer user_data, GError* error);
/* The outcome of a release; the handle is no longer valid either way. */
typedef void (*AXStorageReleaseCallback)(gpointer user_data, GError* error);

/* Subscribes to status changes of the area: callback runs once the area is available and again
 * when it is about to go away. The subscription identifier, or 0 on failure. */
guint ax_storage_subscribe(const gchar* storage_id, AXStorageEventCallback callback,
                           gpointer user_data, GError** error);
/* The answer to the status query of the given code. */
gboolean ax_storage_get_status(const gchar* storage_id, gint code, GError** error);
/* Requests a set-up; unless the request fails (error cell set), callback runs later, once. */
gboolean ax_storage_setup_async(const gchar* storage_id, AXStorageSetupCallback callback,
                                gpointer user_data, GError** error);
/* The mount path of a set-up area, newly allocated (free with g_free), or null. */
gchar* ax_storage_get_path(AXStorage* storage, GError** error);
/* Requests the release of a set-up area; unless the request fails, callback runs later. */
gboolean ax_storage_release_async(AXStorage* storage, AXStorageReleaseCallback callback,
                                  gpointer user_data, GError** error);

#ifdef __cplusplus
}
#endif
