#include "gallery/storage_glue.h"

#include "core/log_buffer.h"
#include "gallery/storage.h"

namespace quillfen {

namespace {

constexpr char kArea[] = "SD_DISK";

// Reports the record's message, then frees it.
void reportError(GError* error) {
  goOnStorageError(error->message);
  g_error_free(error);
}

// The answer of one status query; an error record from it is freed without a report and the
// answer is used as returned.
bool statusOf(gchar* id, gint code) {
  GError* error = nullptr;
  const gboolean answer = ax_storage_get_status(id, code, &error);
  if (error) g_error_free(error);
  return answer != FALSE;
}

}  // namespace

extern "C" {

AXStorage* storage_handle = nullptr;

int32_t start_storage(void) {
  GError* error = nullptr;
  const guint id = ax_storage_subscribe(kArea, on_storage_event, nullptr, &error);
  if (id == 0) {
    if (error) {
      reportError(error);
    } else {
      goOnStorageError("subscribe failed");
    }
    return -1;
  }
  if (error) {
    reportError(error);
    return -1;
  }
  // Never freed: the loop runs for the life of the process.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

void on_storage_event(gchar* storage_id, gpointer /*user_data*/, GError* error) {
  if (error) {
    reportError(error);
    return;
  }
  const bool available = statusOf(storage_id, AX_STORAGE_STATUS_AVAILABLE);
  const bool exiting = statusOf(storage_id, AX_STORAGE_STATUS_EXITING);
  GError* requestError = nullptr;
  if (exiting) {
    goOnStorageGone();
    if (storage_handle) {
      // A refused release keeps the handle; only a completed one clears it.
      ax_storage_release_async(storage_handle, on_storage_release, nullptr, &requestError);
      if (requestError) g_error_free(requestError);
    }
    return;
  }
  if (available && !storage_handle) {
    ax_storage_setup_async(storage_id, on_storage_setup, nullptr, &requestError);
    if (requestError) reportError(requestError);
  }
}

void on_storage_setup(AXStorage* storage, gpointer /*user_data*/, GError* error) {
  if (!storage || error) {
    if (error) {
      reportError(error);
    } else {
      goOnStorageError("setup failed");
    }
    return;
  }
  storage_handle = storage;
  GError* pathError = nullptr;
  gchar* path = ax_storage_get_path(storage, &pathError);
  if (pathError) {
    reportError(pathError);
    g_free(path);
    return;
  }
  goOnStorageReady(path ? path : "");
  g_free(path);
}

void on_storage_release(gpointer /*user_data*/, GError* error) {
  if (error) g_error_free(error);
  storage_handle = nullptr;
}

}  // extern "C"

void startStorage() {
  appLog.Log("storage: subscribing to SD_DISK via axstorage...");
  start_storage();
  appLog.Log("storage: axstorage loop exited");
}

}  // namespace quillfen
