/*
 * Runs the simulated broker. start() makes an eventfd, binds the publisher socket when one is
 * configured, and launches the broker thread; when there is a socket it also launches the reader
 * thread. Each thread holds a shared_ptr to the broker. The reader polls the eventfd, the
 * listening socket and every publisher, cuts the bytes into LF-ended lines, and queues each one as
 * a message stamped with its monotonic receive time, shifted when the line starts with "@<µs> ".
 * The broker thread holds mu_ except around user callbacks and serves, in this order, connection
 * errors, subscription outcomes, queued messages and due scene messages; current_ marks the
 * subscription being called so that unsubscribe can wait for it. stop() raises stopping_, wakes
 * every condition variable and the eventfd, joins the threads and removes the socket file it made.
 */
#include "platform/host/mdb_broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/host/sim_env.h"
#include "platform/host/sim_scene.h"

namespace quillfen::sim {

namespace {

std::string errnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

timespec specOfNs(int64_t ns) {
  // C++ division truncates toward zero, so a negative remainder is folded into the previous
  // second: -1 ns gives sec 0 and rem -1, which becomes sec -1 and rem 999999999.
  int64_t sec = ns / 1000000000, rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rem)};
}

// Only the user who runs the broker (or root) may publish.
bool trustedPeer(int fd) {
  // SO_PEERCRED gives the credentials the peer had when it connected; if the query fails, the peer
  // is treated as not allowed.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid() || cred.uid == 0;
}

}  // namespace

std::atomic<void (*)()> queueFullHook{nullptr};

mdb_error_t* newMdbError(int32_t code, const std::string& message) {
  auto* error = new mdb_error_t;
  error->code = code;
  char* text = new char[message.size() + 1];
  // The copy includes the terminating NUL; the buffer comes from new[] to match the delete[] in
  // mdb_error_destroy.
  std::memcpy(text, message.c_str(), message.size() + 1);
  error->message = text;
  return error;
}

// Example: "@-250 hi" yields shiftUs -250 and payload "hi". "@12hi", "@+ hi" and "@12" are
// rejected. The magnitude is built as a positive value, so "@-9223372036854775808 x" overflows and
// is rejected.
bool splitShift(std::string_view line, int64_t* shiftUs, std::string_view* payload) {
  if (line.empty() || line[0] != '@') return false;
  size_t i = 1;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, line[i] - '0', &value)) {
      return false;
    }
  }
  // At least one digit must be followed directly by a space; "@5 " is accepted with an empty
  // payload.
  if (i == digits || i >= line.size() || line[i] != ' ') return false;
  *shiftUs = negative ? -value : value;
  *payload = line.substr(i + 1);
  return true;
}

Broker::Broker(mdb_on_connection_error_t onError, void* errorData, bool scene)
    : onError_(onError), errorData_(errorData), scene_(scene) {}

// wakeFd_ is closed only after stop() has joined the reader that polls it.
Broker::~Broker() {
  stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::shared_ptr<Broker> Broker::start(mdb_on_connection_error_t onError, void* errorData,
                                      std::string* err) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Broker> broker(new Broker(onError, errorData, sceneOn()));
  // stop() writes to this counter to break the reader out of poll(); non-blocking, so that write
  // never waits.
  broker->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (broker->wakeFd_ < 0) {
    *err = errnoText("eventfd", errno);
    return nullptr;
  }
  std::string path = envText("QUILLFEN_SIM_MDB_SOCKET");
  // With no socket path there is no listening socket and no reader thread; only the broker thread
  // and its scene run.
  if (!path.empty() && !broker->openSocket(path, err)) return nullptr;
  // The threads keep the broker alive, so one that is let go by stop() outlives its owner.
  std::shared_ptr<Broker> self = broker;
  try {
    // Each lambda holds its own copy of self, so the broker lives at least as long as its threads.
    broker->broker_ = std::thread([self] { self->brokerLoop(); });
    if (broker->listenFd_ >= 0) broker->reader_ = std::thread([self] { self->readLoop(); });
  } catch (const std::system_error& e) {
    // Whatever did start is ended again, and the socket file goes with it.
    broker->stop();
    *err = std::string("cannot start broker thread: ") + e.what();
    return nullptr;
  }
  return broker;
}

bool Broker::openSocket(const std::string& path, std::string* err) {
  const std::string what = "QUILLFEN_SIM_MDB_SOCKET " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so the longest usable path is one byte shorter
  // than the field.
  if (path.size() >= sizeof addr.sun_path) {
    *err = what + ": path longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errnoText(what + ": socket", errno);
    return false;
  }
  // A socket file left by an earlier run is removed; one that a live broker still serves and
  // anything that is not a socket are left alone.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *err = what + ": exists and is not a socket";
      close(fd);
      return false;
    }
    // A blocking connect that succeeds means something is still accepting on that socket file.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      *err = what + ": in use by another broker";
      close(fd);
      return false;
    }
    // The stale socket file is removed so that bind() can create the path anew.
    unlink(path.c_str());
  }
  // chmod 0600 lets only the owner connect; the final lstat records the device and inode that
  // stop() later compares.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0) {
    *err = errnoText(what, errno);
    close(fd);
    return false;
  }
  listenFd_ = fd;
  socketPath_ = path;
  socketDev_ = st.st_dev;
  socketIno_ = st.st_ino;
  return true;
}

// Idempotent because a second call finds no joinable thread and listenFd_ already at -1.
void Broker::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // room_ is woken too, because a reader blocked in publishLine waits on it and would otherwise
  // never see stopping_.
  work_.notify_all();
  room_.notify_all();
  // The write result is ignored: a nonzero eventfd counter keeps the fd readable for every later
  // poll.
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
  // The reader is joined first; it may be waiting on room_, which has just been woken with
  // stopping_ set.
  if (reader_.joinable()) reader_.join();
  if (broker_.joinable()) {
    // A thread cannot join itself, which happens when stop() is reached from a callback on the
    // broker thread.
    if (broker_.get_id() == std::this_thread::get_id()) {
      broker_.detach();
    } else {
      broker_.join();
    }
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    // Only the file this broker made; a newer broker may have taken the path meanwhile.
    struct stat st {};
    if (lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDev_ &&
        st.st_ino == socketIno_) {
      unlink(socketPath_.c_str());
    }
  }
}

// subs_ drives message delivery and outcomes_ the one outcome report; deliver skips the
// subscription until deliverOutcome marks it active, and brokerLoop serves outcomes before queued
// messages.
void Broker::subscribe(const std::shared_ptr<Subscription>& sub) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    subs_.push_back(sub);
    outcomes_.push_back(sub);
  }
  work_.notify_all();
}

// kGone stops both deliverOutcome (which needs kPending) and deliver (which needs kActive).
void Broker::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::unique_lock<std::mutex> lock(mu_);
  sub->state = Subscription::kGone;
  std::erase(subs_, sub);
  std::erase(outcomes_, sub);
  // Waiting on the broker thread itself would deadlock when a callback unsubscribes its own or
  // another subscription.
  idle_.wait(
      lock, [&] { return current_ != sub.get() || std::this_thread::get_id() == brokerThreadId_; });
}

// ---- reader thread ----

void Broker::readLoop() {
  // Publishers are owned by this thread alone, so they need no lock.
  std::vector<Publisher> publishers;
  std::vector<pollfd> fds;
  int64_t acceptPausedUntil = 0;  // out of descriptors: let the backlog wait a little
  bool listening = true;
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    // Accepting pauses at kMaxPublishers, after the listener has failed, and during a back-off
    // after running out of descriptors.
    const bool accepting =
        listening && publishers.size() < kMaxPublishers && monoNowNs() >= acceptPausedUntil;
    // poll() ignores a negative fd, so the listen entry stays at index 1 while it is switched off.
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    for (const Publisher& p : publishers) fds.push_back({p.fd, POLLIN, 0});
    // During a back-off, a 100 ms timeout re-checks the pause; otherwise poll blocks until an fd
    // or the eventfd is ready.
    if (poll(fds.data(), fds.size(), acceptPausedUntil > 0 ? 100 : -1) < 0) {
      if (errno == EINTR) continue;
      reportConnectionError(errnoText("publisher socket: poll", errno));
      break;
    }
    // Only stop() writes the eventfd, so any event on it ends the loop.
    if (fds[0].revents) break;
    // Publishers first: their fds[] entries follow the order of publishers.
    for (size_t i = publishers.size(); i-- > 0;) {
      if (!fds[i + 2].revents) continue;
      if (!readPublisher(publishers[i])) {
        close(publishers[i].fd);
        publishers.erase(publishers.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    // When not accepting, the entry's fd is -1, so its revents stays 0.
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        acceptPausedUntil = 0;
        if (trustedPeer(fd)) {
          publishers.push_back({fd, {}, false});
        } else {
          close(fd);
        }
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Back off for 100 ms instead of spinning while the backlog cannot be accepted.
        acceptPausedUntil = monoNowNs() + 100000000;
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        // Any other accept error stops listening for good; publishers already connected keep being
        // read.
        reportConnectionError(errnoText("publisher socket: accept", errno));
        listening = false;
      }
    }
  }
  for (const Publisher& p : publishers) close(p.fd);
}

// One read per wake-up; true keeps the publisher, and EAGAIN or EINTR also keep it.
bool Broker::readPublisher(Publisher& p) {
  // A 64 KiB stack buffer; a longer burst is taken over several poll rounds.
  char chunk[65536];
  ssize_t n = read(p.fd, chunk, sizeof chunk);
  if (n > 0) {
    feed(p, chunk, static_cast<size_t>(n));
    return true;
  }
  // End of stream or a broken peer: a line without its LF is dropped.
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Example: with an empty line, "ab\ncd" publishes "ab" and keeps "cd" until its LF arrives in a
// later chunk.
void Broker::feed(Publisher& p, const char* data, size_t n) {
  while (n > 0) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
    const size_t segment = lf ? static_cast<size_t>(lf - data) : n;
    // Inside an over-long line, bytes are dropped up to and including its LF; the bytes after that
    // LF start a new line.
    if (p.discarding) {
      p.discarding = lf == nullptr;
    } else if (p.line.size() + segment > kMaxLineBytes) {
      std::string().swap(p.line);
      p.discarding = lf == nullptr;
    } else {
      p.line.append(data, segment);
      if (lf) {
        publishLine(p.line, monoNowNs());
        p.line.clear();
        // After a large line, its buffer is freed instead of being kept at that size.
        if (p.line.capacity() > 65536) std::string().swap(p.line);
      }
    }
    // The LF itself is consumed together with its segment.
    const size_t used = lf ? segment + 1 : segment;
    data += used;
    n -= used;
  }
}

// Example: "@-1500 x" received at 10000000000 ns gets the stamp 9998500000 ns and the payload "x".
// A line without a valid shift keeps its "@" text as the payload.
void Broker::publishLine(const std::string& line, int64_t receivedNs) {
  Message m;
  int64_t shiftUs = 0, shiftNs = 0, stampNs = receivedNs;
  std::string_view payload = line;
  std::string_view rest;
  // The µs shift becomes ns before it is added, and either overflow rejects the shift.
  if (splitShift(line, &shiftUs, &rest) && !__builtin_mul_overflow(shiftUs, 1000, &shiftNs) &&
      !__builtin_add_overflow(receivedNs, shiftNs, &stampNs)) {
    payload = rest;
  } else {
    // The overflow builtins store the wrapped result even when they report overflow, so stampNs is
    // reset here.
    stampNs = receivedNs;
  }
  m.timestamp = specOfNs(stampNs);
  m.payload.assign(payload);
  {
    // While the queue is full the reader waits here and reads no publisher, so the publishers'
    // writes wait in turn: every line is delivered, none is lost on the way.
    std::unique_lock<std::mutex> lock(mu_);
    // An empty queue always admits a message, so a single message can never wait forever.
    const auto hasRoom = [&] {
      return stopping_ || queue_.empty() ||
             (queue_.size() < kMaxQueuedMessages &&
              queuedBytes_ + m.payload.size() <= kMaxQueuedBytes);
    };
    if (!hasRoom()) {
      if (void (*hook)() = queueFullHook.load()) hook();
      room_.wait(lock, hasRoom);
    }
    // A message that arrives while the broker is stopping is dropped.
    if (stopping_) return;
    queuedBytes_ += m.payload.size();
    queue_.push_back(std::move(m));
  }
  work_.notify_all();
}

// The error is passed to onError_ on the broker thread, not on this one.
void Broker::reportConnectionError(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    connectionErrors_.push_back(text);
  }
  work_.notify_all();
}

// ---- broker thread ----

void Broker::brokerLoop() {
  // brokerThreadId_ is set under the lock, and unsubscribe compares against it to avoid waiting on
  // itself.
  std::unique_lock<std::mutex> lock(mu_);
  brokerThreadId_ = std::this_thread::get_id();
  // The first scene message is due at once.
  int64_t nextScene = monoNowNs();
  while (!stopping_) {
    if (!connectionErrors_.empty()) {
      std::string text = std::move(connectionErrors_.front());
      connectionErrors_.pop_front();
      deliverConnectionError(lock, text);
    } else if (!outcomes_.empty()) {
      std::shared_ptr<Subscription> sub = std::move(outcomes_.front());
      outcomes_.pop_front();
      deliverOutcome(lock, sub);
    } else if (!queue_.empty()) {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= m.payload.size();
      // The reader is woken before the callbacks run, so it can refill the queue while they run.
      room_.notify_all();
      deliver(lock, m);
    } else if (scene_ && monoNowNs() >= nextScene) {
      // A message is stamped with its deadline on a fixed grid, so stamps keep the exact 10 Hz
      // spacing however late the broker runs. One more than an interval late takes the latest
      // deadline passed, skipping the missed ones, never bursting.
      int64_t due = nextScene;
      const int64_t late = monoNowNs() - due;
      // Example with a 100 ms interval: due 1000 ms and now 1350 ms make late 350, so due becomes
      // 1300 and nextScene 1400. With late 50, due stays 1000 and nextScene is 1100.
      if (late >= kSceneIntervalNs) due += late / kSceneIntervalNs * kSceneIntervalNs;
      nextScene = due + kSceneIntervalNs;
      // The lock is released while the message is built, so publishers and API calls are not held
      // up.
      lock.unlock();
      // sceneAt receives the deadline in microseconds.
      Message m{specOfNs(due), sceneMessage(sceneAt(due / 1000), rfc3339Now())};
      lock.lock();
      deliver(lock, m);
    } else if (scene_) {
      // Sleeps until the next deadline unless work_ wakes it sooner.
      work_.wait_for(lock, std::chrono::nanoseconds(nextScene - monoNowNs()));
    } else {
      work_.wait(lock);
    }
  }
}

// Queued and scene messages alike reach only subscriptions to kSceneTopic whose source is empty or
// kSceneSource.
void Broker::deliver(std::unique_lock<std::mutex>& lock, const Message& m) {
  const mdb_message message{m.timestamp,
                            {m.payload.size(), reinterpret_cast<const uint8_t*>(m.payload.data())}};
  // The copy keeps the loop valid while callbacks subscribe or unsubscribe; the payload pointer
  // stays valid because m outlives the loop.
  const std::vector<std::shared_ptr<Subscription>> subs = subs_;
  for (const std::shared_ptr<Subscription>& sub : subs) {
    // The state is checked again after each relock, so an unsubscribe made during an earlier
    // callback takes effect within the same message.
    if (stopping_) return;
    if (sub->state != Subscription::kActive || sub->topic != kSceneTopic ||
        (!sub->source.empty() && sub->source != kSceneSource)) {
      continue;
    }
    current_ = sub.get();
    lock.unlock();
    sub->onMessage(&message, sub->messageData);
    lock.lock();
    current_ = nullptr;
    idle_.notify_all();
  }
}

void Broker::deliverOutcome(std::unique_lock<std::mutex>& lock,
                            const std::shared_ptr<Subscription>& sub) {
  // Reports once only: an outcome already given, or an unsubscribed (kGone) subscription, is
  // skipped.
  if (sub->state != Subscription::kPending) return;
  sub->state = sub->failure.empty() ? Subscription::kActive : Subscription::kFailed;
  if (!sub->onDone) return;
  mdb_error_t* error =
      sub->failure.empty() ? nullptr : newMdbError(kMdbErrorInjected, sub->failure);
  current_ = sub.get();
  lock.unlock();
  sub->onDone(error, sub->doneData);
  // The error is freed as soon as on_done returns, so the callback must not keep it.
  mdb_error_destroy(&error);
  lock.lock();
  current_ = nullptr;
  idle_.notify_all();
}

void Broker::deliverConnectionError(std::unique_lock<std::mutex>& lock, const std::string& text) {
  // current_ is not set here, so unsubscribe never waits on this callback.
  if (!onError_) return;
  mdb_error_t* error = newMdbError(kMdbErrorSocket, text);
  lock.unlock();
  onError_(error, errorData_);
  mdb_error_destroy(&error);
  lock.lock();
}

}  // namespace quillfen::sim
