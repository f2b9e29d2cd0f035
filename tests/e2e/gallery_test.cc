// The SD card's storage area followed by the whole process on the simulated platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/raw_http.h"
#include "e2e/process.h"

namespace e2e {
namespace {

// True only when m starts with "storage: "; rfind from position 0 can match nowhere else, so this
// is a prefix test.
bool isStorageLine(const std::string& m) {
  return m.rfind("storage: ", 0) == 0;
}

// Storage messages in arrival order, with their time stamps removed by messages(), so that whole
// sequences can be compared at once.
std::vector<std::string> storageLines(const Process& p) {
  std::vector<std::string> out;
  for (const std::string& m : p.messages()) {
    if (isStorageLine(m)) out.push_back(m);
  }
  return out;
}

TEST(Storage, ReadyExitingAndReadyAgain) {
  TempDir dir;
  // The card directory's name holds a tab. The expected ready line below shows it as "·", while
  // the byte count in parentheses is card.size(): the length of the full path as created, with the
  // tab counted as one byte.
  const std::string card = dir.file("sd\tcard");
  ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
  auto env = testEnv(dir);
  env["QUILLFEN_SIM_SD"] = card;
  Process p(env);
  const std::string ready = "storage: SD card ready, area=" + dir.path() + "/sd·card (" +
                            std::to_string(card.size()) + " bytes)";
  auto first = p.waitForMessage(ready);
  ASSERT_TRUE(first);
  auto subscribing = p.waitForMessage("storage: subscribing to SD_DISK via axstorage...");
  ASSERT_TRUE(subscribing);
  // The subscription notice must come before the first ready line; both values are indices into
  // the same list of lines.
  EXPECT_LT(*subscribing, *first);

  // Removing the directory that QUILLFEN_SIM_SD names is what the simulated platform reports as
  // the card exiting; making it again brings the card back.
  ASSERT_EQ(rmdir(card.c_str()), 0);
  ASSERT_TRUE(p.waitForMessage("storage: SD card exiting — snapshot writes paused"));
  ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
  // waitForMessage scans from the first line and would find the earlier ready line again, so this
  // polls up to 200 times, 50 ms apart, until the fourth storage line has arrived.
  for (int i = 0; i < 200 && storageLines(p).size() < 4; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(storageLines(p),
            (std::vector<std::string>{"storage: subscribing to SD_DISK via axstorage...", ready,
                                      "storage: SD card exiting — snapshot writes paused", ready}));
}

TEST(Storage, FailedSubscriptionLeavesTheRestRunning) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("card").c_str(), 0755), 0);
  auto env = testEnv(dir);
  env["QUILLFEN_SIM_SD"] = dir.file("card");
  env["QUILLFEN_SIM_FAIL"] = "storage_subscribe";
  Process p(env);
  // With the subscription made to fail, the storage loop ends, while frame 10 of the video shows
  // that the rest keeps running.
  ASSERT_TRUE(p.waitForMessage("storage: axstorage loop exited"));
  ASSERT_TRUE(p.waitForPrefix("VDO frame #10 "));
  EXPECT_EQ(storageLines(p),
            (std::vector<std::string>{
                "storage: subscribing to SD_DISK via axstorage...",
                "storage: ERROR simulated failure of storage_subscribe (QUILLFEN_SIM_FAIL)",
                "storage: axstorage loop exited"}));
}

// No QUILLFEN_SIM_SD is set, so by frame 10 only the subscription notice has been logged.
TEST(Storage, NoCardNoReadyLine) {
  TempDir dir;
  Process p(testEnv(dir));
  ASSERT_TRUE(p.waitForMessage("storage: subscribing to SD_DISK via axstorage..."));
  ASSERT_TRUE(p.waitForPrefix("VDO frame #10 "));
  EXPECT_EQ(storageLines(p),
            std::vector<std::string>{"storage: subscribing to SD_DISK via axstorage..."});
}

// A snapshot name of the gallery's pattern but of a million bytes is a request like any other:
// it is not found, and the process goes on serving.
TEST(Gallery, VeryLongSnapshotNameIsNotFound) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("card").c_str(), 0755), 0);
  auto env = testEnv(dir);
  env["QUILLFEN_SIM_SD"] = dir.file("card");
  Process p(env);
  ASSERT_TRUE(p.waitForMessage("API listening on :" + env["API_PORT"]));
  ASSERT_TRUE(p.waitForPrefix("storage: SD card ready, area="));
  const int port = std::stoi(env["API_PORT"]);

  // Thirteen zeros and "__" make 15 bytes; 1,000,000 − 15 − 4 'a's and ".jpg" bring the name to
  // exactly one million bytes.
  std::string name = "0000000000000__";
  name.append(1'000'000 - name.size() - 4, 'a').append(".jpg");
  ASSERT_EQ(name.size(), 1'000'000u);
  auto r = rawhttp::exchange(port, "GET", "/?action=snapshot&file=" + name);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not found\n");

  // A health answer after the huge request shows that the same process is still serving.
  r = rawhttp::exchange(port, "GET", "/?action=health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(p.signaled(), 0);
}

}  // namespace
}  // namespace e2e
