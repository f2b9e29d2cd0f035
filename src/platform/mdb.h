/* The camera's message-broker client library. Callbacks run on the library's own threads.
 * Error records and handles are released by the library's own calls. */
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mdb_connection mdb_connection_t;
typedef struct mdb_subscriber_config mdb_subscriber_config_t;
typedef struct mdb_subscriber mdb_subscriber_t;
typedef struct mdb_message mdb_message_t;

/* A message's payload: byte count, then the bytes (not NUL-terminated); valid during the
 * message callback only. */
typedef struct {
  uint64_t size;
  const uint8_t* data;
} mdb_message_payload_t;

/* An error record; message is NUL-terminated. */
typedef struct {
  int32_t code;
  const char* message;
} mdb_error_t;

typedef void (*mdb_on_connection_error_t)(const mdb_error_t* error, void* user_data);
typedef void (*mdb_on_message_t)(const mdb_message_t* message, void* user_data);
/* error is null when the subscription succeeded. */
typedef void (*mdb_on_done_t)(const mdb_error_t* error, void* user_data);

mdb_connection_t* mdb_connection_create(mdb_on_connection_error_t on_error, void* user_data,
                                        mdb_error_t** error);
mdb_subscriber_config_t* mdb_subscriber_config_create(const char* topic, const char* source,
                                                      mdb_on_message_t on_message, void* user_data,
                                                      mdb_error_t** error);
/* Requests the subscription; its outcome arrives once through on_done, then each message of the
 * topic through the configuration's on_message. */
mdb_subscriber_t* mdb_subscriber_create_async(mdb_connection_t* connection,
                                              mdb_subscriber_config_t* config,
                                              mdb_on_done_t on_done, void* user_data,
                                              mdb_error_t** error);
/* Monotonic-clock stamp of the message. */
const struct timespec* mdb_message_get_timestamp(const mdb_message_t* message);
const mdb_message_payload_t* mdb_message_get_payload(const mdb_message_t* message);

void mdb_error_destroy(mdb_error_t** error);
/* After it returns no more message callbacks run. Clears *subscriber. */
void mdb_subscriber_destroy(mdb_subscriber_t** subscriber);
void mdb_connection_destroy(mdb_connection_t** connection);

#ifdef __cplusplus
}
#endif
