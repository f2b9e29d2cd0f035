#include "analytics/mdb_glue.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "analytics/intake.h"
#include "core/log_buffer.h"
#include "platform/sim_env_fixture.h"
#include "support/thread_faults.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

constexpr char kSubscribedLine[] =
    "MDB SUBSCRIBED: topic=com.axis.analytics_scene_description.v0.beta source=1";

// The log lines written since the mark, without their stamps.
class LogSince {
 public:
  LogSince() : mark_(appLog.GetLog(2000).size()) {}
  std::vector<std::string> Lines() const {
    std::vector<std::string> all = appLog.GetLog(2000), out;
    for (size_t i = mark_; i < all.size(); i++) out.push_back(all[i].substr(24));
    return out;
  }
  // Waits up to 5 s for a line that starts with prefix.
  bool WaitFor(const std::string& prefix) const {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      auto lines = Lines();
      if (std::any_of(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.starts_with(prefix); })) {
        return true;
      }
    }
    return false;
  }

 private:
  size_t mark_;
};

class MdbGlueTest : public testing::SimEnvTest {
 protected:
  void SetUp() override {
    SimEnvTest::SetUp();
    socketPath_ = dir_ + "/mdb.sock";
    setenv("QUILLFEN_SIM_MDB_SOCKET", socketPath_.c_str(), 1);
    while (mdbEventCh.Len() > 0) mdbEventCh.Pop();
  }
  void TearDown() override {
    cleanup_mdb();
    SimEnvTest::TearDown();
  }

  void Publish(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  std::string socketPath_;
};

int64_t monoNowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

TEST_F(MdbGlueTest, SubscribesQueuesMessagesAndCleansUpOnce) {
  LogSince log;
  ASSERT_EQ(start_mdb_subscriber(), 0);
  EXPECT_NE(broker_connection, nullptr);
  EXPECT_NE(broker_subscriber, nullptr);
  ASSERT_TRUE(log.WaitFor(kSubscribedLine));

  int64_t before = monoNowUs();
  Publish("{\"frame\":{}}\n");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (mdbEventCh.Len() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(mdbEventCh.Len(), 1u);
  mdbRawEvent ev = mdbEventCh.Pop();
  EXPECT_EQ(ev.rawJSON, "{\"frame\":{}}");
  EXPECT_EQ(ev.monoUS, ev.monoSec * 1000000 + ev.monoNano / 1000);
  EXPECT_GE(ev.monoUS, before);
  EXPECT_LE(ev.monoUS, monoNowUs());

  cleanup_mdb();
  EXPECT_EQ(broker_subscriber, nullptr);
  EXPECT_EQ(broker_connection, nullptr);
  cleanup_mdb();
  EXPECT_EQ(broker_subscriber, nullptr);
  EXPECT_EQ(broker_connection, nullptr);
}

// A connection that cannot be made, refused by the broker or because one of its two threads
// cannot be created, ends only the start task; the rest of the process runs on.
TEST_F(MdbGlueTest, FailedConnectionEndsTheStartTask) {
  const struct {
    const char* simFail;
    int threadsBefore;  // thread creations that succeed before one fails
    const char* error;
  } cases[] = {
      {"mdb_connect", -1, "MDB SUBSCRIBE ERROR: "},
      {"", 0, "MDB SUBSCRIBE ERROR: cannot start broker thread: "},  // the broker thread
      {"", 1, "MDB SUBSCRIBE ERROR: cannot start broker thread: "},  // the publisher reader
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threadsBefore);
    setenv("QUILLFEN_SIM_FAIL", c.simFail, 1);
    LogSince log;
    if (c.threadsBefore >= 0) testing::failThreadCreations(1, c.threadsBefore);
    startMDB();  // returns after its FATAL line instead of waiting
    testing::failThreadCreations(0);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Starting MDB subscriber for analytics_scene_description...");
    EXPECT_TRUE(lines[1].starts_with(c.error)) << lines[1];
    EXPECT_GT(lines[1].size(), std::string(c.error).size());
    EXPECT_EQ(lines[2], "FATAL: MDB subscriber failed to start");
    EXPECT_EQ(broker_subscriber, nullptr);
    EXPECT_NE(access(socketPath_.c_str(), F_OK), 0) << "socket file left behind";
    cleanup_mdb();
    cleanup_mdb();
  }
  // Nothing of a failed start stands in the way of a later one.
  unsetenv("QUILLFEN_SIM_FAIL");
  ASSERT_EQ(start_mdb_subscriber(), 0);
}

TEST_F(MdbGlueTest, SubscriptionRefusedLaterIsOnlyLogged) {
  setenv("QUILLFEN_SIM_FAIL", "mdb_subscribe", 1);
  LogSince log;
  ASSERT_EQ(start_mdb_subscriber(), 0);
  ASSERT_TRUE(log.WaitFor("MDB SUBSCRIBE ERROR: "));
  // The outcome comes once: the refusal, and no subscription line.
  for (const auto& line : log.Lines()) EXPECT_NE(line, kSubscribedLine);
  EXPECT_NE(broker_connection, nullptr);
}

TEST_F(MdbGlueTest, CleanupWithNothingCreatedDoesNothing) {
  cleanup_mdb();
  cleanup_mdb();
  EXPECT_EQ(broker_subscriber, nullptr);
  EXPECT_EQ(broker_connection, nullptr);
}

}  // namespace
}  // namespace quillfen
