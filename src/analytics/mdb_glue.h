/* The broker half of the platform glue: the subscription to the detection topic, the callbacks
 * registered with the broker library, and the two process-wide handles. The callbacks forward to
 * the intake's goOn* entry points. */
#pragma once

#include <stdint.h>

#include "platform/mdb.h"

namespace quillfen {

extern "C" {

/* Null until start_mdb_subscriber stores what the library returned (also on failure); null
 * again after cleanup_mdb. Guarded by the glue's own lock. */
extern mdb_connection_t* broker_connection;
extern mdb_subscriber_t* broker_subscriber;

/* Connects and requests the subscription to the analytics topic (source "1"). 0: requested, the
 * outcome follows through on_mdb_subscribe_done; -1: a failure, already reported through
 * goOnSubscribeError. */
int32_t start_mdb_subscriber(void);

/* Destroys the subscriber, then the connection, whichever exists. Waits for a start that is
 * still running, so nothing it creates outlives the call; a second call does nothing. */
void cleanup_mdb(void);

void on_mdb_message(const mdb_message_t* message, void* user_data);
void on_mdb_connection_error(const mdb_error_t* error, void* user_data);
void on_mdb_subscribe_done(const mdb_error_t* error, void* user_data);

}  // extern "C"

}  // namespace quillfen
