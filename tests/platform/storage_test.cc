// The simulated storage library: the directory of QUILLFEN_SIM_SD plays the SD card's area.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/axstorage.h"
#include "platform/host/storage_sim.h"
#include "sim_env_fixture.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// The test asserts that notices arrive on the test thread, which pumps the default main context,
// and reads these fields there without a lock.
struct Recorder {
  int notices = 0;
  std::thread::id thread;
  AXStorage* handle = nullptr;
  std::string setupError;
  bool setupDone = false;
  bool released = false;
};

// Each notice must be for SD_DISK and carry no error; counting them lets a test follow every
// change of card presence.
void onEvent(gchar* id, gpointer data, GError* error) {
  auto* r = static_cast<Recorder*>(data);
  EXPECT_STREQ(id, "SD_DISK");
  EXPECT_EQ(error, nullptr);
  r->notices++;
  r->thread = std::this_thread::get_id();
}

// handle stays null when setup fails; the error text is copied and the error freed here.
void onSetup(AXStorage* storage, gpointer data, GError* error) {
  auto* r = static_cast<Recorder*>(data);
  r->setupDone = true;
  r->handle = storage;
  if (error) {
    r->setupError = error->message;
    g_error_free(error);
  }
}

void onRelease(gpointer data, GError* error) {
  EXPECT_EQ(error, nullptr);
  static_cast<Recorder*>(data)->released = true;
}

class SimStorage : public testing::SimEnvTest {
 protected:
  // The library state is reset before and after each test. card_ is not created here: tests insert
  // the card with mkdir and remove it with rmdir.
  void SetUp() override {
    SimEnvTest::SetUp();
    sim::resetStorageForTest();
    card_ = dir_ + "/card";
    setenv("QUILLFEN_SIM_SD", card_.c_str(), 1);
  }
  void TearDown() override {
    sim::resetStorageForTest();
    SimEnvTest::TearDown();
  }
  // Runs the default main context on this thread until pred holds or the time is up.
  static bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Asks one status code for SD_DISK and expects the query itself to succeed.
  static bool status(gint code) {
    GError* error = nullptr;
    const bool answer = ax_storage_get_status("SD_DISK", code, &error);
    EXPECT_EQ(error, nullptr);
    return answer;
  }
  std::string card_;
  Recorder rec_;
};

TEST_F(SimStorage, CardComesGoesAndComesBack) {
  ASSERT_EQ(mkdir(card_.c_str(), 0755), 0);
  GError* error = nullptr;
  ASSERT_NE(ax_storage_subscribe("SD_DISK", onEvent, &rec_, &error), 0u);
  ASSERT_EQ(error, nullptr);
  ASSERT_TRUE(pump([&] { return rec_.notices == 1; }));
  EXPECT_EQ(rec_.thread, std::this_thread::get_id());
  EXPECT_TRUE(status(AX_STORAGE_STATUS_AVAILABLE));
  EXPECT_FALSE(status(AX_STORAGE_STATUS_EXITING));

  // Setup reports through onSetup; the handle's path must be the card directory.
  ASSERT_TRUE(ax_storage_setup_async("SD_DISK", onSetup, &rec_, &error));
  ASSERT_TRUE(pump([&] { return rec_.setupDone; }));
  ASSERT_NE(rec_.handle, nullptr);
  gchar* path = ax_storage_get_path(rec_.handle, &error);
  EXPECT_EQ(path, card_);
  g_free(path);

  ASSERT_EQ(rmdir(card_.c_str()), 0);
  ASSERT_TRUE(pump([&] { return rec_.notices == 2; }));
  EXPECT_FALSE(status(AX_STORAGE_STATUS_AVAILABLE));
  EXPECT_TRUE(status(AX_STORAGE_STATUS_EXITING));
  // The handle is released after removal and before the card comes back, which is reported as the
  // third notice.
  ASSERT_TRUE(ax_storage_release_async(rec_.handle, onRelease, &rec_, &error));
  ASSERT_TRUE(pump([&] { return rec_.released; }));

  ASSERT_EQ(mkdir(card_.c_str(), 0755), 0);
  ASSERT_TRUE(pump([&] { return rec_.notices == 3; }));
  EXPECT_TRUE(status(AX_STORAGE_STATUS_AVAILABLE));
  EXPECT_FALSE(status(AX_STORAGE_STATUS_EXITING));
}

TEST_F(SimStorage, NoCardNoNotice) {
  GError* error = nullptr;
  ASSERT_NE(ax_storage_subscribe("SD_DISK", onEvent, &rec_, &error), 0u);
  // Past two looks of the poller.
  EXPECT_FALSE(pump([&] { return rec_.notices > 0; }, 1200ms));
  // Without the directory, neither status is set.
  EXPECT_FALSE(status(AX_STORAGE_STATUS_AVAILABLE));
  EXPECT_FALSE(status(AX_STORAGE_STATUS_EXITING));
}

TEST_F(SimStorage, InjectedFailures) {
  ASSERT_EQ(mkdir(card_.c_str(), 0755), 0);
  // Several names may be listed, separated by commas.
  setenv("QUILLFEN_SIM_FAIL", "storage_subscribe,storage_setup", 1);
  GError* error = nullptr;
  EXPECT_EQ(ax_storage_subscribe("SD_DISK", onEvent, &rec_, &error), 0u);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "simulated failure of storage_subscribe (QUILLFEN_SIM_FAIL)");
  g_error_free(error);
  error = nullptr;
  // A subscription for a name other than SD_DISK also fails with an error.
  EXPECT_EQ(ax_storage_subscribe("OTHER", onEvent, &rec_, &error), 0u);
  ASSERT_NE(error, nullptr);
  g_clear_error(&error);

  // The setup call itself succeeds; its failure comes only through the callback, with a null
  // handle.
  ASSERT_TRUE(ax_storage_setup_async("SD_DISK", onSetup, &rec_, &error));
  ASSERT_TRUE(pump([&] { return rec_.setupDone; }));
  EXPECT_EQ(rec_.handle, nullptr);
  EXPECT_EQ(rec_.setupError, "simulated failure of storage_setup (QUILLFEN_SIM_FAIL)");
}

}  // namespace
}  // namespace quillfen
