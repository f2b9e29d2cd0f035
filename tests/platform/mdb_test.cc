/*
 * Exercises the simulated message broker behind the mdb subscriber calls. Subscribers register on
 * a connection, and the tests act as publishers by writing newline-ended lines to the Unix socket
 * named by QUILLFEN_SIM_MDB_SOCKET. Recorder gathers what the message and outcome callbacks see
 * under its mutex, and wakes the test thread through its condition variable, with every wait
 * capped at 30 seconds. BrokerTest makes the connection on the first subscription, and in TearDown
 * it destroys both subscribers before the connection and clears the queue-full hook.
 */
#include "platform/mdb.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/mdb_broker.h"
#include "platform/host/sim_scene.h"
#include "sim_env_fixture.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
// Every subscriber made here is configured with this topic and the version "1".
constexpr char kTopic[] = "com.axis.analytics_scene_description.v0.beta";

// Monotonic time in microseconds, converted the same way as the message stamps so a stamp can be
// bracketed by readings taken around a publish; for example 2 s and 5,000,000 ns give 2,005,000.
int64_t monoNowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// What the callbacks saw, for the test thread to wait on.
struct Recorder {
  // One delivery: the payload bytes, the message stamp in microseconds and the thread that ran the
  // callback.
  struct Message {
    std::string payload;
    int64_t stampUs;
    std::thread::id thread;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> messages;
  // Counts outcome callbacks, so a test can check that a subscription reported exactly once.
  int outcomes = 0;
  std::string outcomeError;
  std::thread::id outcomeThread;
  std::atomic<bool> closed{false};    // set once the subscriber is destroyed
  std::atomic<bool> lateCall{false};  // a message callback ran after that
  // Extra delay per message, applied after the test thread is notified, so a delivery stays in
  // progress for a while.
  std::chrono::microseconds slowness{0};
  std::atomic<bool> held{false};  // message callbacks wait while set

  // The closed check comes first, so a callback that starts after the subscriber was destroyed is
  // always caught. The payload is copied by its size because it need not end in a zero byte. Both
  // sleeps happen outside the lock, so the test thread can still read messages while a callback
  // stalls.
  static void onMessage(const mdb_message_t* message, void* data) {
    auto* r = static_cast<Recorder*>(data);
    if (r->closed) r->lateCall = true;
    const timespec* ts = mdb_message_get_timestamp(message);
    const mdb_message_payload_t* p = mdb_message_get_payload(message);
    {
      std::lock_guard<std::mutex> lock(r->mu);
      r->messages.push_back({std::string(reinterpret_cast<const char*>(p->data), p->size),
                             int64_t{ts->tv_sec} * 1000000 + ts->tv_nsec / 1000,
                             std::this_thread::get_id()});
    }
    r->cv.notify_all();
    std::this_thread::sleep_for(r->slowness);
    while (r->held) std::this_thread::sleep_for(1ms);
  }

  // outcomeError stays empty on success; otherwise it holds the error text from the broker.
  static void onDone(const mdb_error_t* error, void* data) {
    auto* r = static_cast<Recorder*>(data);
    {
      std::lock_guard<std::mutex> lock(r->mu);
      ++r->outcomes;
      if (error) r->outcomeError = error->message;
      r->outcomeThread = std::this_thread::get_id();
    }
    r->cv.notify_all();
  }

  // False when fewer than n messages arrive within 30 s, so a stalled broker fails the test
  // instead of hanging it.
  bool waitMessages(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 30s, [&] { return messages.size() >= n; });
  }
  bool waitOutcome() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 30s, [&] { return outcomes > 0; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return messages.size();
  }
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.payload);
    return out;
  }
};

// Set by the broker's queue-full hook: a publisher's line has found the queue full.
std::mutex queueFullMu;
// onQueueFull takes no argument, so the state it sets lives at namespace scope.
std::condition_variable queueFullCv;
bool queueFullSeen = false;

void onQueueFull() {
  {
    std::lock_guard<std::mutex> lock(queueFullMu);
    queueFullSeen = true;
  }
  queueFullCv.notify_all();
}

class BrokerTest : public testing::SimEnvTest {
 protected:
  // The socket sits in the per-test temporary directory, so each test starts its own broker on a
  // fresh path.
  void SetUp() override {
    SimEnvTest::SetUp();
    socketPath_ = dir_ + "/mdb.sock";
    setenv("QUILLFEN_SIM_MDB_SOCKET", socketPath_.c_str(), 1);
  }
  // Subscribers go before the connection they were made on. The hook is reset so that a later test
  // does not signal these globals.
  void TearDown() override {
    mdb_subscriber_destroy(&witnessSubscriber_);
    mdb_subscriber_destroy(&subscriber_);
    mdb_connection_destroy(&connection_);
    sim::queueFullHook = nullptr;
    SimEnvTest::TearDown();
  }

  // Connects and subscribes; true once the outcome has arrived.
  bool subscribe() {
    subscriber_ = addSubscriber(rec_);
    return subscriber_ && rec_.waitOutcome();
  }

  // A second subscriber, made after the first: the broker calls it after the first one for each
  // message, so a message it has seen has been through the first one's turn as well. True once
  // its outcome has arrived.
  bool subscribeWitness() {
    witnessSubscriber_ = addSubscriber(witness_);
    return witnessSubscriber_ && witness_.waitOutcome();
  }

  // Subscribes r on the connection, which is made first when there is none yet.
  mdb_subscriber_t* addSubscriber(Recorder& r) {
    mdb_error_t* error = nullptr;
    // The connection is made lazily, so environment settings a test makes before its first
    // subscribe, such as QUILLFEN_SIM_SCENE, are in force when the broker starts.
    if (!connection_) connection_ = mdb_connection_create(nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << error->message;
      mdb_error_destroy(&error);
      return nullptr;
    }
    mdb_subscriber_config_t* config =
        mdb_subscriber_config_create(kTopic, "1", Recorder::onMessage, &r, &error);
    // The result arrives later through onDone with r as its user data; the subscribe helpers wait
    // for it.
    mdb_subscriber_t* subscriber =
        mdb_subscriber_create_async(connection_, config, Recorder::onDone, &r, &error);
    EXPECT_EQ(error, nullptr);
    return subscriber;
  }

  // A raw stream socket to the broker's path; snprintf cuts the path to fit sun_path.
  int connectPublisher() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // write may take fewer bytes than offered, so the loop resends the rest; a failed ASSERT returns
  // only from send.
  static void send(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }

  // One connection per call; closing it ends the publisher, so an unterminated last line is
  // handled as a line cut off at disconnect.
  void publish(const std::string& bytes) {
    int fd = connectPublisher();
    send(fd, bytes);
    close(fd);
  }

  std::string socketPath_;
  Recorder rec_;
  Recorder witness_;
  mdb_connection_t* connection_ = nullptr;
  mdb_subscriber_t* subscriber_ = nullptr;
  mdb_subscriber_t* witnessSubscriber_ = nullptr;
};

TEST_F(BrokerTest, SubscriptionOutcomeArrivesOnceOnTheBrokerThread) {
  ASSERT_TRUE(subscribe());
  publish("hello\n");
  ASSERT_TRUE(rec_.waitMessages(1));
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.outcomes, 1);
  EXPECT_EQ(rec_.outcomeError, "");
  EXPECT_NE(rec_.outcomeThread, std::this_thread::get_id());
  // Messages arrive on the same thread as the outcome, which is not the test thread.
  EXPECT_EQ(rec_.messages[0].thread, rec_.outcomeThread);
}

TEST_F(BrokerTest, EachLineIsOneMessageStampedOnReceipt) {
  ASSERT_TRUE(subscribe());
  const int64_t before = monoNowUs();
  publish("{\"a\":1}\n\n@-1500000 {\"b\":2}\n@+250  two blanks\n@12x not a shift\n@7\nlast\n");
  ASSERT_TRUE(rec_.waitMessages(7));
  const int64_t after = monoNowUs();

  // A line that starts with "@", an optional sign, digits and then a space shifts its stamp by
  // that many microseconds; the prefix and one space are removed. "@12x" and "@7" lack that space
  // and stay as text, and an empty line is an empty message.
  const struct {
    const char* payload;
    int64_t shiftUs;
  } expected[] = {{"{\"a\":1}", 0},
                  {"", 0},
                  {"{\"b\":2}", -1500000},
                  {" two blanks", 250},
                  {"@12x not a shift", 0},
                  {"@7", 0},
                  {"last", 0}};
  std::lock_guard<std::mutex> lock(rec_.mu);
  ASSERT_EQ(rec_.messages.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec_.messages[i].payload, expected[i].payload);
    // The stamp must lie between the readings before and after, moved by the shift; the third line
    // must therefore be stamped 1.5 s before the publish.
    EXPECT_GE(rec_.messages[i].stampUs, before + expected[i].shiftUs);
    EXPECT_LE(rec_.messages[i].stampUs, after + expected[i].shiftUs);
  }
}

TEST_F(BrokerTest, OverlongLineIsDroppedWholeAndPartialLineAtDisconnect) {
  ASSERT_TRUE(subscribe());
  // An x line one byte over the limit is dropped whole, a y line exactly at the limit is kept, and
  // "cut sh" has no newline before the disconnect.
  publish(std::string(sim::kMaxLineBytes + 1, 'x') + "\n" + std::string(sim::kMaxLineBytes, 'y') +
          "\nafter\ncut sh");
  ASSERT_TRUE(rec_.waitMessages(2));
  // A fresh connection shows the broker still serves lines and that "cut sh" did not join "next".
  publish("next\n");
  ASSERT_TRUE(rec_.waitMessages(3));
  std::vector<std::string> payloads = rec_.payloads();
  ASSERT_EQ(payloads.size(), 3u);
  // Compared by size and ends, so that a failure does not print a mebibyte.
  EXPECT_EQ(payloads[0].size(), sim::kMaxLineBytes);
  EXPECT_EQ(payloads[0].find_first_not_of('y'), std::string::npos);
  EXPECT_EQ(payloads[1], "after");
  EXPECT_EQ(payloads[2], "next");
}

// A subscriber that falls behind holds up the publishers instead of losing their lines: with
// the broker's own queue full, the publisher's writes wait until it has room again.
TEST_F(BrokerTest, LinesBeyondTheQueueWaitInsteadOfBeingDropped) {
  // Reset because an earlier test in the same process may have set it.
  queueFullSeen = false;
  sim::queueFullHook = onQueueFull;
  ASSERT_TRUE(subscribe());
  // The first callback stalls while held is set, so the broker's queue fills; total is 2000 lines
  // beyond its capacity.
  rec_.held = true;
  const size_t total = sim::kMaxQueuedMessages + 2000;
  std::thread publisher([&] {
    std::string lines;
    // Each line carries its own index, so the loop at the end checks both order and completeness.
    for (size_t i = 0; i < total; i++) lines += std::to_string(i) + "\n";
    publish(lines);
  });
  // By then a callback is stalled in the held loop.
  ASSERT_TRUE(rec_.waitMessages(1));
  bool full = false;
  {
    std::unique_lock<std::mutex> lock(queueFullMu);
    full = queueFullCv.wait_for(lock, 30s, [] { return queueFullSeen; });
  }
  rec_.held = false;  // either way, so that the publisher can finish
  publisher.join();
  ASSERT_TRUE(full) << "the reader never found the queue full";
  ASSERT_TRUE(rec_.waitMessages(total));
  const std::vector<std::string> payloads = rec_.payloads();
  ASSERT_EQ(payloads.size(), total);
  for (size_t i = 0; i < total; i++) ASSERT_EQ(payloads[i], std::to_string(i));
}

TEST_F(BrokerTest, PublishersAreServedConcurrently) {
  ASSERT_TRUE(subscribe());
  // Two publishers at once: the partial "one-" on the first must not delay "two" on the second,
  // and each connection's unfinished line is kept apart until its newline.
  int first = connectPublisher();
  int second = connectPublisher();
  send(first, "one-");
  send(second, "two\n");
  ASSERT_TRUE(rec_.waitMessages(1));
  send(first, "a\n");
  close(first);
  close(second);
  ASSERT_TRUE(rec_.waitMessages(2));
  EXPECT_EQ(rec_.payloads(), (std::vector<std::string>{"two", "one-a"}));
}

TEST_F(BrokerTest, NoMessageCallbackAfterSubscriberDestroyReturns) {
  ASSERT_TRUE(subscribe());
  ASSERT_TRUE(subscribeWitness());
  // The 2 ms delay makes it likely that a callback is still running while the destroy call is
  // made.
  rec_.slowness = 2ms;
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    int fd = connectPublisher();
    while (!stop) send(fd, "tick\n");
    close(fd);
  });
  ASSERT_TRUE(rec_.waitMessages(5));
  mdb_subscriber_destroy(&subscriber_);
  // The destroy call clears the caller's pointer, which TearDown then passes again.
  EXPECT_EQ(subscriber_, nullptr);
  rec_.closed = true;
  // The witness's next message may have been on its way before the destroy returned; the one
  // after it was delivered wholly afterwards, and the destroyed subscriber's turn came first.
  const bool delivered = witness_.waitMessages(witness_.count() + 2);
  stop = true;
  publisher.join();
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(rec_.lateCall);
}

TEST_F(BrokerTest, StaleSocketFileIsReplacedOtherFilesAreKept) {
  // A socket file whose broker has gone.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);
  ASSERT_TRUE(subscribe());
  publish("fresh\n");
  ASSERT_TRUE(rec_.waitMessages(1));

  mdb_error_t* error = nullptr;
  // While the first broker is live, a second connection on the same path is refused.
  EXPECT_EQ(mdb_connection_create(nullptr, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error->message),
            "QUILLFEN_SIM_MDB_SOCKET " + socketPath_ + ": in use by another broker");
  mdb_error_destroy(&error);
  EXPECT_EQ(error, nullptr);

  const std::string plain = dir_ + "/plain";
  // A regular file at the socket path is refused and left in place.
  std::ofstream(plain) << "keep me";
  setenv("QUILLFEN_SIM_MDB_SOCKET", plain.c_str(), 1);
  EXPECT_EQ(mdb_connection_create(nullptr, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error->message),
            "QUILLFEN_SIM_MDB_SOCKET " + plain + ": exists and is not a socket");
  mdb_error_destroy(&error);
}

TEST_F(BrokerTest, InjectedBrokerFailures) {
  // QUILLFEN_SIM_FAIL names the calls to fail; with mdb_connect the connection cannot be made at
  // all.
  setenv("QUILLFEN_SIM_FAIL", "mdb_connect", 1);
  mdb_error_t* error = nullptr;
  EXPECT_EQ(mdb_connection_create(nullptr, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error->message), "simulated failure of mdb_connect (QUILLFEN_SIM_FAIL)");
  mdb_error_destroy(&error);

  // Creation still returns a subscriber here and the failure comes through the outcome, so
  // subscribe() returns true once that outcome arrives.
  setenv("QUILLFEN_SIM_FAIL", "mdb_subscribe", 1);
  ASSERT_TRUE(subscribe());
  unsetenv("QUILLFEN_SIM_FAIL");
  ASSERT_TRUE(subscribeWitness());
  publish("unseen\n");
  // The witness receiving the line shows it was published while the failed subscriber got nothing.
  ASSERT_TRUE(witness_.waitMessages(1));
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.outcomes, 1);
  EXPECT_EQ(rec_.outcomeError, "simulated failure of mdb_subscribe (QUILLFEN_SIM_FAIL)");
  EXPECT_TRUE(rec_.messages.empty());
}

TEST_F(BrokerTest, ScenePublishesDetectionsTenTimesASecond) {
  // With no socket path but the scene switched on, the broker publishes the generated scene
  // itself.
  unsetenv("QUILLFEN_SIM_MDB_SOCKET");
  setenv("QUILLFEN_SIM_SCENE", "1", 1);
  ASSERT_TRUE(subscribe());
  ASSERT_TRUE(rec_.waitMessages(4));
  std::lock_guard<std::mutex> lock(rec_.mu);
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (size_t i = 0; i < rec_.messages.size(); ++i) {
    const Recorder::Message& m = rec_.messages[i];
    if (i > 0) {
      // Stamps are deadlines on the 10 Hz grid: a late broker skips deadlines, never crowds them.
      const int64_t gapUs = m.stampUs - rec_.messages[i - 1].stampUs;
      EXPECT_GT(gapUs, 0);
      EXPECT_EQ(gapUs % (sim::kSceneIntervalNs / 1000), 0) << gapUs;
    }
    nlohmann::json doc = nlohmann::json::parse(m.payload);
    EXPECT_TRUE(std::regex_match(doc["frame"]["timestamp"].get<std::string>(), rfc3339));
    // The expected objects are recomputed from each message's own stamp, so every payload must
    // match the scene at that instant.
    const auto objects = sim::sceneAt(m.stampUs);
    const auto& observations = doc["frame"]["observations"];
    ASSERT_EQ(observations.size(), objects.size());
    for (size_t k = 0; k < objects.size(); ++k) {
      const auto& o = observations[k];
      EXPECT_EQ(o["class"]["type"], objects[k].type);
      EXPECT_EQ(o["track_id"], objects[k].trackId);
      EXPECT_NEAR(o["bounding_box"]["left"].get<double>(), objects[k].left, 1e-4);
      EXPECT_NEAR(o["bounding_box"]["bottom"].get<double>(), objects[k].bottom, 1e-4);
      EXPECT_TRUE(std::regex_match(o["timestamp"].get<std::string>(), rfc3339));
    }
  }
}

}  // namespace
}  // namespace quillfen
