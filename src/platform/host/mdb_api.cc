// The mdb_* calls of the simulated message broker.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/mdb_broker.h"
#include "platform/host/sim_env.h"
#include "platform/mdb.h"

using quillfen::sim::Broker;
using quillfen::sim::Subscription;

// Shares the broker with every subscriber created from it, so the broker outlives
// mdb_connection_destroy while subscribers remain.
struct mdb_connection {
  std::shared_ptr<Broker> broker;
};

// Holds its own copies of the topic and source strings; a null source is stored empty, meaning any
// source.
struct mdb_subscriber_config {
  std::string topic;
  std::string source;
  mdb_on_message_t onMessage;
  void* userData;
};

// Keeps the broker alive for its unsubscribe call in mdb_subscriber_destroy.
struct mdb_subscriber {
  std::shared_ptr<Broker> broker;
  std::shared_ptr<Subscription> sub;
};

namespace {

// Callers have no call that releases a configuration, so the library keeps each one for the
// life of the process (reachable, not leaked).
std::mutex configsMu;
// Created with new and never deleted, so no static destructor runs on it at exit and the
// configurations handed out stay valid.
std::vector<std::unique_ptr<mdb_subscriber_config>>& configs() {
  static auto* kept = new std::vector<std::unique_ptr<mdb_subscriber_config>>();
  return *kept;
}

// Sets *error only when error is non-null, and always returns a null T* for the caller to pass on.
template <typename T>
T* fail(mdb_error_t** error, int32_t code, const std::string& text) {
  if (error) *error = quillfen::sim::newMdbError(code, text);
  return nullptr;
}

}  // namespace

extern "C" mdb_connection_t* mdb_connection_create(mdb_on_connection_error_t on_error,
                                                   void* user_data, mdb_error_t** error) {
  using namespace quillfen::sim;
  // Injected failure happens before any broker thread or socket exists.
  if (simFails("mdb_connect")) {
    return fail<mdb_connection_t>(error, kMdbErrorInjected, simFailureText("mdb_connect"));
  }
  std::string err;
  std::shared_ptr<Broker> broker = Broker::start(on_error, user_data, &err);
  // Every Broker::start failure, eventfd and thread creation included, is reported with the socket
  // error code.
  if (!broker) return fail<mdb_connection_t>(error, kMdbErrorSocket, err);
  return new mdb_connection{std::move(broker)};
}

extern "C" mdb_subscriber_config_t* mdb_subscriber_config_create(const char* topic,
                                                                 const char* source,
                                                                 mdb_on_message_t on_message,
                                                                 void* user_data,
                                                                 mdb_error_t** error) {
  using namespace quillfen::sim;
  // An empty topic is rejected like a null one.
  if (!topic || !*topic) {
    return fail<mdb_subscriber_config_t>(error, kMdbErrorInvalid, "subscriber config: no topic");
  }
  if (!on_message) {
    return fail<mdb_subscriber_config_t>(error, kMdbErrorInvalid,
                                         "subscriber config: no message callback");
  }
  // The record is built before the lock is taken; the lock covers only the shared vector.
  auto config = std::make_unique<mdb_subscriber_config>(
      mdb_subscriber_config{topic, source ? source : "", on_message, user_data});
  std::lock_guard<std::mutex> lock(configsMu);
  configs().push_back(std::move(config));
  return configs().back().get();
}

extern "C" mdb_subscriber_t* mdb_subscriber_create_async(mdb_connection_t* connection,
                                                         mdb_subscriber_config_t* config,
                                                         mdb_on_done_t on_done, void* user_data,
                                                         mdb_error_t** error) {
  using namespace quillfen::sim;
  if (!connection || !config) {
    return fail<mdb_subscriber_t>(
        error, kMdbErrorInvalid,
        connection ? "subscribe: no subscriber config" : "subscribe: no connection");
  }
  // The config's fields are copied, so the subscription does not depend on the config afterwards.
  auto sub = std::make_shared<Subscription>();
  sub->topic = config->topic;
  sub->source = config->source;
  sub->onMessage = config->onMessage;
  sub->messageData = config->userData;
  sub->onDone = on_done;
  sub->doneData = user_data;
  // Even with an injected failure a handle is returned; the failure reaches on_done later, on the
  // broker thread.
  if (simFails("mdb_subscribe")) sub->failure = simFailureText("mdb_subscribe");
  connection->broker->subscribe(sub);
  return new mdb_subscriber{connection->broker, std::move(sub)};
}

// The returned pointers point into the message and are valid only while it is.
extern "C" const struct timespec* mdb_message_get_timestamp(const mdb_message_t* message) {
  return message ? &message->timestamp : nullptr;
}

extern "C" const mdb_message_payload_t* mdb_message_get_payload(const mdb_message_t* message) {
  return message ? &message->payload : nullptr;
}

extern "C" void mdb_error_destroy(mdb_error_t** error) {
  if (!error || !*error) return;
  // The message buffer came from new[] in newMdbError.
  delete[](*error)->message;
  delete *error;
  *error = nullptr;
}

extern "C" void mdb_subscriber_destroy(mdb_subscriber_t** subscriber) {
  // unsubscribe blocks until a callback of this subscription running on another thread returns;
  // *subscriber is then nulled, so a second destroy does nothing.
  if (!subscriber || !*subscriber) return;
  (*subscriber)->broker->unsubscribe((*subscriber)->sub);
  delete *subscriber;
  *subscriber = nullptr;
}

extern "C" void mdb_connection_destroy(mdb_connection_t** connection) {
  // stop() joins the broker's threads, though the Broker object itself lives on while subscriber
  // handles still hold it.
  if (!connection || !*connection) return;
  (*connection)->broker->stop();
  delete *connection;
  *connection = nullptr;
}
