// The simulated message broker behind the mdb_* calls. One broker per connection, with two
// threads of its own: a reader that takes lines from the publisher socket
// (QUILLFEN_SIM_MDB_SOCKET) and a broker thread that runs every callback (subscription outcomes,
// messages, connection errors) and publishes the built-in scene. The reader hands messages over
// through a bounded queue; while it is full the reader stops reading the publishers, so that
// back-pressure reaches them and no line is lost.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mdb.h"

struct mdb_message {
  timespec timestamp;
  mdb_message_payload_t payload;
};

namespace quillfen::sim {

// Longest publisher line in bytes, LF excluded; a longer line is dropped whole, never split.
constexpr size_t kMaxLineBytes = size_t{1} << 20;
// Messages that may wait for the broker thread, by count and by payload bytes.
constexpr size_t kMaxQueuedMessages = 4096;
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// Publishers connected at once; further ones wait in the listen backlog.
constexpr size_t kMaxPublishers = 64;
// The scene's and the socket's messages belong to this topic, source "1".
inline constexpr char kSceneTopic[] = "com.axis.analytics_scene_description.v0.beta";
inline constexpr char kSceneSource[] = "1";
// Interval of the built-in scene's messages.
constexpr int64_t kSceneIntervalNs = 100000000;

// Called on a broker's reader thread, with the broker's lock held, each time a publisher's line
// finds the queue full and has to wait for room; it must not call the broker. Tests set it to
// learn that back-pressure has set in. Null: nothing is called.
extern std::atomic<void (*)()> queueFullHook;

// Error codes of the broker's error records.
enum MdbErrorCode { kMdbErrorInvalid = 1, kMdbErrorInjected, kMdbErrorSocket };

// A new error record, released with mdb_error_destroy.
mdb_error_t* newMdbError(int32_t code, const std::string& message);

struct Subscription {
  enum State { kPending, kActive, kFailed, kGone };
  std::string topic;
  std::string source;  // empty: any source
  mdb_on_message_t onMessage = nullptr;
  void* messageData = nullptr;
  mdb_on_done_t onDone = nullptr;
  void* doneData = nullptr;
  std::string failure;  // the outcome to report: empty for success
  State state = kPending;
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Starts a broker with the settings of the environment; null with *err set when the
  // publisher socket cannot be opened.
  static std::shared_ptr<Broker> start(mdb_on_connection_error_t onError, void* errorData,
                                       std::string* err);
  ~Broker();

  // Ends both threads (the broker thread is let go instead when it is the caller) and removes
  // the socket file. Idempotent.
  void stop();

  // Registers the subscription; its outcome is reported once, on the broker thread.
  void subscribe(const std::shared_ptr<Subscription>& sub);
  // After it returns the subscription gets no more callbacks, except that a callback which is
  // the caller itself runs to its end.
  void unsubscribe(const std::shared_ptr<Subscription>& sub);

 private:
  struct Message {
    timespec timestamp;
    std::string payload;
  };
  struct Publisher {
    int fd;
    std::string line;
    bool discarding = false;  // inside a line that grew past kMaxLineBytes
  };

  Broker(mdb_on_connection_error_t onError, void* errorData, bool scene);
  bool openSocket(const std::string& path, std::string* err);

  void readLoop();
  void acceptPublisher(std::vector<Publisher>& publishers);
  bool readPublisher(Publisher& p);  // false at end of stream or error
  void feed(Publisher& p, const char* data, size_t n);
  void publishLine(const std::string& line, int64_t receivedNs);
  void reportConnectionError(const std::string& text);

  void brokerLoop();
  void deliver(std::unique_lock<std::mutex>& lock, const Message& m);
  void deliverOutcome(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Subscription>& s);
  void deliverConnectionError(std::unique_lock<std::mutex>& lock, const std::string& text);

  const mdb_on_connection_error_t onError_;
  void* const errorData_;
  const bool scene_;

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the reader
  std::string socketPath_;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;

  std::mutex mu_;
  std::condition_variable work_;  // wakes the broker thread
  std::condition_variable idle_;  // a callback has returned
  std::condition_variable room_;  // the queue has room again, or the broker stops
  bool stopping_ = false;
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::deque<std::shared_ptr<Subscription>> outcomes_;
  std::deque<std::string> connectionErrors_;
  std::deque<Message> queue_;
  size_t queuedBytes_ = 0;
  const Subscription* current_ = nullptr;  // the subscription whose callback runs
  std::thread::id brokerThreadId_;

  std::thread reader_;
  std::thread broker_;
};

// Splits a "@<signed µs> payload" line; false (line taken as it stands) when it has not that
// form or the shift does not fit.
bool splitShift(std::string_view line, int64_t* shiftUs, std::string_view* payload);

}  // namespace quillfen::sim
