// A temporary SD card for the gallery tests: the storage area is ready at a fresh directory and
// the wall clock is a FakeClock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log_buffer.h"
#include "gallery/snapshots.h"
#include "gallery/storage.h"

namespace quillfen::testing {

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillfen-card-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    card_ = pattern;
    dir_ = card_ + "/snapshots";
    useFakeClock(&clock_);
    goOnStorageReady(card_.c_str());
  }
  void TearDown() override {
    detail::snapSaveHook = nullptr;
    goOnStorageGone();
    useFakeClock(nullptr);
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(card_, ec);
  }

  // The message of the newest log line (the text after its time stamp).
  static std::string lastLog() {
    std::vector<std::string> l = appLog.GetLog(1);
    return l.empty() ? std::string() : l[0].substr(24);
  }
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Wall clock at ms Unix milliseconds.
  void setMillis(int64_t ms) { clock_.SetWall(WallTime(std::chrono::milliseconds(ms))); }
  std::string save(const std::string& kind, int64_t max = 0,
                   std::vector<uint8_t> jpeg = {1, 2, 3}) {
    snapMeta m;
    m.Kind = kind;
    return saveSnapshot(jpeg, m, max);
  }
  std::vector<std::string> names() const { return snapFilesSorted(dir_); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }

  FakeClock clock_;
  std::string card_;
  std::string dir_;
};

}  // namespace quillfen::testing
