// Broker intake: the entry points that the broker glue forwards to, the bounded intake queue and
// its two counters, and the two tasks that start-up launches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace quillfen {

// One broker message as queued.
struct mdbRawEvent {
  int64_t monoSec = 0;
  int64_t monoNano = 0;
  int64_t monoUS = 0;   // monoSec * 1e6 + monoNano / 1000 (truncating)
  std::string rawJSON;  // the payload bytes verbatim
  WallTime recvAt;
};

// A bounded first-in first-out queue: many producers that never wait, one consumer that does.
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  // False when the queue is full; the event is not taken then.
  bool TryPush(mdbRawEvent&& ev);
  // Waits for the next event.
  mdbRawEvent Pop();
  // The momentary number of waiting events.
  size_t Len() const;
  size_t Cap() const { return capacity_; }
  // The momentary number of consumers blocked in Pop until an event comes; tests use it to push
  // only once the consumer waits.
  size_t BlockedConsumers() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable nonEmpty_;
  std::deque<mdbRawEvent> items_;
  size_t blocked_ = 0;
};

extern BoundedQueue mdbEventCh;  // 64 entries

extern std::mutex dropMu;
extern uint64_t mdbDropped;  // guarded by dropMu
extern std::mutex statsMu;
extern int64_t mdbEventCount;  // guarded by statsMu

extern "C" {
void goOnMessage(int64_t sec, int64_t nsec, const void* payload, int32_t size);
void goOnConnectionError(const char* msg);
void goOnSubscribed(const char* topic, const char* source);
void goOnSubscribeError(const char* msg);
}

// Makes the subscription, then waits forever (or ends after a failed start).
void startMDB();
// The queue's only consumer: hands every message to processMDBEvent, in arrival order, forever.
void processMDBEvents();

}  // namespace quillfen
