// The storage glue's state machine, driven through its callbacks against a scripted storage
// library. The definitions below take the place of the library's at link time, so every answer,
// error record and pending callback is in the test's hands.
#include "gallery/storage_glue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log_buffer.h"
#include "gallery/storage.h"

namespace {

GError* newError(const char* text) {
  return g_error_new_literal(g_quark_from_static_string("test-storage"), 1, text);
}

// What the scripted library answers, and the requests it has been given.
struct Library {
  guint subscribeId = 1;
  const char* subscribeError = nullptr;
  bool available = false;
  bool exiting = false;
  bool statusErrors = false;  // every status query also hands back an error record
  const char* setupRefusal = nullptr;
  const char* releaseRefusal = nullptr;
  const char* pathError = nullptr;
  const char* path = "/var/spool/storage/SD_DISK";  // null: the library has no path
  int setupRequests = 0;
  int releaseRequests = 0;
  AXStorage* released = nullptr;
};
Library lib;

}  // namespace

// Asserts that the subscription names SD_DISK. The error record is filled in separately from the
// returned id, so a non-zero id can come back together with an error.
extern "C" guint ax_storage_subscribe(const gchar* storage_id, AXStorageEventCallback, gpointer,
                                      GError** error) {
  EXPECT_STREQ(storage_id, "SD_DISK");
  if (lib.subscribeError) *error = newError(lib.subscribeError);
  return lib.subscribeId;
}

// Answers the AVAILABLE code with lib.available and every other code with lib.exiting, so a test
// can set the two answers in any combination, including both true.
extern "C" gboolean ax_storage_get_status(const gchar*, gint code, GError** error) {
  if (lib.statusErrors) *error = newError("status query failed");
  return code == AX_STORAGE_STATUS_AVAILABLE ? lib.available : lib.exiting;
}

// Counts each request before deciding whether to refuse it, so refused attempts still show up in
// setupRequests.
extern "C" gboolean ax_storage_setup_async(const gchar*, AXStorageSetupCallback, gpointer,
                                           GError** error) {
  lib.setupRequests++;
  if (lib.setupRefusal) *error = newError(lib.setupRefusal);
  return !lib.setupRefusal;
}

// Returns a newly allocated copy of lib.path (g_strdup gives null for a null path). When pathError
// is set, it returns null together with an error record.
extern "C" gchar* ax_storage_get_path(AXStorage*, GError** error) {
  if (lib.pathError) {
    *error = newError(lib.pathError);
    return nullptr;
  }
  return g_strdup(lib.path);
}

// Records the handle and counts the request even when refusing, so tests can check which handle
// the glue tried to give back.
extern "C" gboolean ax_storage_release_async(AXStorage* storage, AXStorageReleaseCallback, gpointer,
                                             GError** error) {
  lib.releaseRequests++;
  lib.released = storage;
  if (lib.releaseRefusal) *error = newError(lib.releaseRefusal);
  return !lib.releaseRefusal;
}

namespace quillfen {
namespace {

char handleA, handleB;
// The two addresses give distinct non-null handle values that tests compare against
// storage_handle; nothing is stored behind them.
AXStorage* const kHandleA = reinterpret_cast<AXStorage*>(&handleA);
AXStorage* const kHandleB = reinterpret_cast<AXStorage*>(&handleB);

class StorageGlue : public testing::Test {
 protected:
  // Each test starts with default library answers, no handle, an empty not-ready area and an empty
  // log.
  void SetUp() override {
    lib = Library{};
    storage_handle = nullptr;
    {
      // Scoped so that storageMu is released before appLog.mu is taken, and the two locks are
      // never held together.
      std::unique_lock<std::shared_mutex> l(storageMu);
      storagePath.clear();
      storageReady = false;
    }
    std::unique_lock<std::shared_mutex> l(appLog.mu);
    appLog.lines.clear();
  }
  void TearDown() override { storage_handle = nullptr; }

  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Cuts a fixed 24-character prefix off each returned line, so expectations compare only the
    // message text.
    for (const std::string& line : appLog.GetLog(2000)) out.push_back(line.substr(24));
    return out;
  }
  static void notice() {
    gchar id[] = "SD_DISK";
    on_storage_event(id, nullptr, nullptr);
  }
  // An availability notice followed by a successful set-up.
  static void becomeReady() {
    lib.available = true;
    notice();
    // Completes the set-up the way the library's callback would, with kHandleA and no error.
    on_storage_setup(kHandleA, nullptr, nullptr);
  }
};

using Lines = std::vector<std::string>;
// The path is 26 bytes: /var (4) + /spool (6) + /storage (8) + /SD_DISK (8).
const std::string kReady = "storage: SD card ready, area=/var/spool/storage/SD_DISK (26 bytes)";
const std::string kGone = "storage: SD card exiting — snapshot writes paused";

TEST_F(StorageGlue, ReadyThenGoneThenReadyAgain) {
  becomeReady();
  EXPECT_EQ(lib.setupRequests, 1);
  EXPECT_EQ(storage_handle, kHandleA);
  EXPECT_EQ(storageDir(), std::make_pair(std::string("/var/spool/storage/SD_DISK"), true));

  lib.available = false;
  lib.exiting = true;
  notice();
  EXPECT_EQ(storageDir(), std::make_pair(std::string(), false));
  EXPECT_EQ(lib.released, kHandleA);
  EXPECT_EQ(storage_handle, kHandleA);  // until the release has completed
  // The handle is cleared only when the release completes, not when the release is requested.
  on_storage_release(nullptr, nullptr);
  EXPECT_EQ(storage_handle, nullptr);

  lib.exiting = false;
  becomeReady();
  EXPECT_EQ(lib.setupRequests, 2);
  EXPECT_EQ(messages(), (Lines{kReady, kGone, kReady}));
}

TEST_F(StorageGlue, BothAnswersTrueMeansGoing) {
  // When the area is both available and exiting, the exiting answer wins: no set-up is requested
  // and one gone line is logged.
  lib.available = lib.exiting = true;
  notice();
  EXPECT_EQ(lib.setupRequests, 0);
  EXPECT_EQ(lib.releaseRequests, 0);  // nothing set up, nothing to release
  EXPECT_EQ(messages(), Lines{kGone});
}

TEST_F(StorageGlue, StatusQueryErrorsAreFreedAndTheirAnswersUsed) {
  // Every status query hands back an error record, yet the answers still drive a normal set-up and
  // no ERROR line is logged.
  lib.statusErrors = true;
  becomeReady();
  EXPECT_EQ(messages(), Lines{kReady});
}

TEST_F(StorageGlue, SecondSetUpWhileOneIsPendingNoneOnceAHandleIsHeld) {
  lib.available = true;
  notice();
  // While a set-up is still pending, a second notice asks again. The later completion replaces the
  // handle, and once a handle is held, further notices request nothing.
  notice();
  EXPECT_EQ(lib.setupRequests, 2);
  on_storage_setup(kHandleA, nullptr, nullptr);
  on_storage_setup(kHandleB, nullptr, nullptr);
  EXPECT_EQ(storage_handle, kHandleB);
  notice();
  EXPECT_EQ(lib.setupRequests, 2);
  EXPECT_EQ(messages(), (Lines{kReady, kReady}));
}

TEST_F(StorageGlue, ErrorsAreReportedAndChangeNoState) {
  becomeReady();
  // An event error, a set-up error, and a set-up that completes with neither handle nor error are
  // each logged; the last gets the generic "setup failed" text.
  on_storage_event(nullptr, nullptr, newError("event failed"));
  on_storage_setup(nullptr, nullptr, newError("setup broke"));
  on_storage_setup(nullptr, nullptr, nullptr);
  EXPECT_EQ(storage_handle, kHandleA);
  EXPECT_TRUE(storageDir().second);  // an error leaves a ready area ready
  EXPECT_EQ(messages(), (Lines{kReady, "storage: ERROR event failed", "storage: ERROR setup broke",
                               "storage: ERROR setup failed"}));
}

TEST_F(StorageGlue, RefusedSetUpIsReportedAndTriedAgainAtTheNextNotice) {
  lib.available = true;
  // A refused request leaves no handle, so the next notice asks again; only the refusal text is
  // logged.
  lib.setupRefusal = "busy";
  notice();
  lib.setupRefusal = nullptr;
  notice();
  EXPECT_EQ(lib.setupRequests, 2);
  EXPECT_EQ(messages(), Lines{"storage: ERROR busy"});
}

TEST_F(StorageGlue, PathErrorKeepsTheHandleWithoutAReadyLine) {
  lib.available = true;
  lib.pathError = "no mount";
  // After a path error the handle is still kept, so the next notice requests no new set-up and no
  // ready line appears.
  notice();
  on_storage_setup(kHandleA, nullptr, nullptr);
  EXPECT_EQ(storage_handle, kHandleA);
  notice();
  EXPECT_EQ(lib.setupRequests, 1);
  EXPECT_FALSE(storageDir().second);
  EXPECT_EQ(messages(), Lines{"storage: ERROR no mount"});
}

TEST_F(StorageGlue, EmptyOrMissingPathLeavesTheAreaNotReady) {
  for (const char* path : {"", static_cast<const char*>(nullptr)}) {
    // Cleared on each pass because a held handle would otherwise stop becomeReady from requesting
    // a set-up. Both an empty and a null path log a ready line with zero bytes but leave the area
    // not ready.
    storage_handle = nullptr;
    lib.path = path;
    becomeReady();
    EXPECT_FALSE(storageDir().second);
  }
  EXPECT_EQ(messages(), (Lines{"storage: SD card ready, area= (0 bytes)",
                               "storage: SD card ready, area= (0 bytes)"}));
}

TEST_F(StorageGlue, ReadyLineShowsThePathThroughThePrintableFilter) {
  // The path is 19 bytes: "/mnt/sd" (7), tab (1), "card/" (5), two-byte é (2), t (1), é (2), 0xff
  // (1). The log shows a single dot for the tab, for each é and for 0xff, while storageDir keeps
  // the raw bytes.
  lib.path = "/mnt/sd\tcard/\xc3\xa9t\xc3\xa9\xff";
  becomeReady();
  EXPECT_EQ(messages(), Lines{"storage: SD card ready, area=/mnt/sd·card/·t·· (19 bytes)"});
  EXPECT_EQ(storageDir().first, lib.path);
}

TEST_F(StorageGlue, RefusedReleaseKeepsTheHandleAndBlocksSetUp) {
  becomeReady();
  lib.exiting = true;
  lib.releaseRefusal = "still busy";
  // The release is refused, so the handle stays; while it is held, a later available notice
  // requests no set-up.
  notice();
  EXPECT_EQ(storage_handle, kHandleA);
  lib.exiting = false;
  notice();
  EXPECT_EQ(lib.setupRequests, 1);
  // A release that completes with an error clears the handle all the same.
  on_storage_release(nullptr, newError("late"));
  EXPECT_EQ(storage_handle, nullptr);
  EXPECT_EQ(messages(), (Lines{kReady, kGone}));
}

TEST_F(StorageGlue, FailedSubscriptionGivesThreeLines) {
  const struct {
    guint id;
    const char* error;
    const char* want;
  } cases[] = {
      {0, nullptr, "storage: ERROR subscribe failed"},
      {0, "no such area", "storage: ERROR no such area"},
      {7, "half done", "storage: ERROR half done"},
  };
  for (const auto& c : cases) {
    // SetUp is called by hand so that every case starts from a reset library and an empty log. An
    // id of 0 with no error gives the generic text; any error text is logged even when the id is
    // non-zero.
    SetUp();
    lib.subscribeId = c.id;
    lib.subscribeError = c.error;
    startStorage();
    EXPECT_EQ(messages(), (Lines{"storage: subscribing to SD_DISK via axstorage...", c.want,
                                 "storage: axstorage loop exited"}));
  }
}

TEST(PrintableText, Table) {
  // The second case is split into two literals because "\x7fb" would be read as a single hex
  // escape.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/plain path ~!", "/plain path ~!"},
      {"a\x7f"
       "b\x01",
       "a·b·"},
      {"\xe2\x82\xac", "·"},    // one character of three bytes
      {"\xe2\x82", "··"},       // a cut sequence: one dot per byte
      {"\xc0\xaf", "··"},       // an overlong form
      {"\xed\xa0\x80", "···"},  // a surrogate
  };
  // Streaming the input after the check makes a failure show which case broke.
  for (const auto& c : cases) EXPECT_EQ(printableText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillfen
