// Gives each test of the simulated platform a clean environment and a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quillfen::testing {

// Every variable in kVars is cleared before and after each test, so no setting leaks between
// tests; dir_ is a fresh directory that TearDown removes with its contents.
class SimEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) unsetenv(name);
    // mkdtemp fills in the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/quillfen-sim-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const char* name : kVars) unsetenv(name);
    std::filesystem::remove_all(dir_);
  }

  static constexpr const char* kVars[] = {"QUILLFEN_SIM_FAIL",   "QUILLFEN_SIM_SCENE",
                                          "QUILLFEN_SIM_FRAMES", "QUILLFEN_SIM_MDB_SOCKET",
                                          "QUILLFEN_SIM_SD",     "QUILLFEN_SIM_NO_FRAME"};
  std::string dir_;
};

}  // namespace quillfen::testing
