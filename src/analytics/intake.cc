/*
 * Carries broker messages to a single processing task: goOnMessage stamps each with its monotonic
 * and wall times and offers it to the bounded queue, and processMDBEvents pops and processes them
 * one by one. The remaining entry points only log the broker's status text, with null read as
 * empty.
 */
#include "analytics/intake.h"

#include <cstring>

#include "analytics/processor.h"
#include "core/log_buffer.h"
#include "core/singletons.h"

namespace quillfen {

BoundedQueue mdbEventCh QF_SINGLETON(11){64};

std::mutex dropMu;
uint64_t mdbDropped = 0;
std::mutex statsMu;
int64_t mdbEventCount = 0;

bool BoundedQueue::TryPush(mdbRawEvent&& ev) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(ev));
  }
  // Notifying after the lock is released lets the woken consumer take the lock at once.
  nonEmpty_.notify_one();
  return true;
}

mdbRawEvent BoundedQueue::Pop() {
  std::unique_lock<std::mutex> l(mu_);
  if (items_.empty()) {
    // blocked_ counts only waits that actually happen, which is what tests poll before pushing.
    ++blocked_;
    nonEmpty_.wait(l, [this] { return !items_.empty(); });
    --blocked_;
  }
  mdbRawEvent ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

size_t BoundedQueue::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

size_t BoundedQueue::BlockedConsumers() const {
  std::lock_guard<std::mutex> l(mu_);
  return blocked_;
}

namespace {
std::string textOrEmpty(const char* s) {
  return s ? std::string(s) : std::string();
}
}  // namespace

extern "C" void goOnMessage(int64_t sec, int64_t nsec, const void* payload, int32_t size) {
  mdbRawEvent ev;
  ev.monoSec = sec;
  ev.monoNano = nsec;
  // For example, sec 2 and nsec 1999 give 2000001 µs, because the sub-microsecond nanoseconds are
  // dropped.
  ev.monoUS = sec * 1000000 + nsec / 1000;
  // A negative count cannot describe a payload; it is taken as an empty one.
  if (payload && size > 0) ev.rawJSON.assign(static_cast<const char*>(payload), size);
  ev.recvAt = wallNow();
  // A full queue drops the message rather than blocking the broker's thread, and only the drop
  // count records it.
  if (!mdbEventCh.TryPush(std::move(ev))) {
    std::lock_guard<std::mutex> l(dropMu);
    mdbDropped++;
  }
}

extern "C" void goOnConnectionError(const char* msg) {
  logf("MDB CONNECTION ERROR: %s", textOrEmpty(msg));
}

extern "C" void goOnSubscribed(const char* topic, const char* source) {
  logf("MDB SUBSCRIBED: topic=%s source=%s", textOrEmpty(topic), textOrEmpty(source));
}

extern "C" void goOnSubscribeError(const char* msg) {
  logf("MDB SUBSCRIBE ERROR: %s", textOrEmpty(msg));
}

void processMDBEvents() {
  for (;;) processMDBEvent(mdbEventCh.Pop());
}

}  // namespace quillfen
