#include "analytics/mdb_glue.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "analytics/intake.h"
#include "core/log_buffer.h"

namespace quillfen {

namespace {

constexpr char kTopic[] = "com.axis.analytics_scene_description.v0.beta";
constexpr char kSource[] = "1";

// Orders a shutdown against a start still in progress: cleanup waits for the start to finish and
// then destroys whatever it stored, so no handle is created after, or leaked by, the cleanup.
std::mutex glueMu;

// Reports the record's text as a failed subscription, then releases the record.
int32_t failStart(mdb_error_t** error) {
  goOnSubscribeError((*error)->message);
  mdb_error_destroy(error);
  return -1;
}

}  // namespace

extern "C" {

mdb_connection_t* broker_connection = nullptr;
mdb_subscriber_t* broker_subscriber = nullptr;

int32_t start_mdb_subscriber(void) {
  std::lock_guard<std::mutex> lock(glueMu);
  mdb_error_t* error = nullptr;
  broker_connection = mdb_connection_create(on_mdb_connection_error, nullptr, &error);
  if (error) return failStart(&error);

  // Never released: it lives as long as the subscription may.
  mdb_subscriber_config_t* config =
      mdb_subscriber_config_create(kTopic, kSource, on_mdb_message, nullptr, &error);
  if (error) return failStart(&error);

  broker_subscriber = mdb_subscriber_create_async(broker_connection, config, on_mdb_subscribe_done,
                                                  nullptr, &error);
  if (error) return failStart(&error);
  return 0;
}

void cleanup_mdb(void) {
  std::lock_guard<std::mutex> lock(glueMu);
  if (broker_subscriber) {
    mdb_subscriber_destroy(&broker_subscriber);
    broker_subscriber = nullptr;
  }
  if (broker_connection) {
    mdb_connection_destroy(&broker_connection);
    broker_connection = nullptr;
  }
}

void on_mdb_message(const mdb_message_t* message, void* /*user_data*/) {
  const struct timespec* ts = mdb_message_get_timestamp(message);
  const mdb_message_payload_t* payload = mdb_message_get_payload(message);
  const void* data = payload ? payload->data : nullptr;
  uint64_t size = payload ? payload->size : 0;
  // A count beyond the intake's signed 32-bit range would arrive cut to its low bits, i.e. as
  // wrong bytes; such a payload is handed on empty instead and fails as unreadable.
  if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    data = nullptr;
    size = 0;
  }
  goOnMessage(ts ? ts->tv_sec : 0, ts ? ts->tv_nsec : 0, data, static_cast<int32_t>(size));
}

void on_mdb_connection_error(const mdb_error_t* error, void* /*user_data*/) {
  goOnConnectionError(error ? error->message : nullptr);
}

void on_mdb_subscribe_done(const mdb_error_t* error, void* /*user_data*/) {
  if (error) {
    goOnSubscribeError(error->message);
  } else {
    goOnSubscribed(kTopic, kSource);
  }
}

}  // extern "C"

void startMDB() {
  logf("Starting MDB subscriber for analytics_scene_description...");
  if (start_mdb_subscriber() != 0) {
    logf("FATAL: MDB subscriber failed to start");
    return;
  }
  logf("MDB subscriber started — waiting for analytics events");
  // Messages and the subscription's outcome arrive on the library's threads; this task only
  // has to stay. A long sleep keeps it off the CPU.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quillfen
