// One in-process API server for the whole test binary, and a fresh local data directory with a
// freshly published configuration for every test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "api/raw_http.h"
#include "core/config.h"
#include "core/log_buffer.h"

namespace quillfen {

class ApiTest : public ::testing::Test {
 protected:
  static HttpListener& listener() {
    static HttpListener* const l = [] {
      auto* l = new HttpListener;  // serves until the process ends
      if (!l->Listen(":0")) std::thread([l] { l->Serve(apiHandler); }).detach();
      return l;
    }();
    return *l;
  }
  static int port() { return listener().Port(); }

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillfen-api-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("QUILLFEN_LOCALDATA", dir_.c_str(), 1);
    setenv("DEVICE_MAC", "aa:bb:cc:dd:ee:ff", 1);
    for (const char* v : {"METADATA_URL", "PRESIGN_URL", "CONFIG_URL", "GIF_OFF", "API_PORT"})
      unsetenv(v);
    publishConfig(LoadConfig());
    ASSERT_NE(port(), 0);
    mark();
  }
  void TearDown() override {
    // No connection of this test may run on into the next one, or into the process's exit.
    for (int i = 0; i < 3000 && liveConnections() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unsetenv("QUILLFEN_LOCALDATA");
    std::filesystem::remove_all(dir_);
  }

  rawhttp::Reply call(std::string_view method, std::string_view target,
                      std::string_view body = {}) {
    auto r = rawhttp::exchange(port(), method, target, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(rawhttp::Reply{});
  }
  rawhttp::Reply get(std::string_view target) { return call("GET", target); }
  rawhttp::Reply post(std::string_view target, std::string_view body = {}) {
    return call("POST", target, body);
  }

  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string file(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }

  // The log messages (time stamps cut off) written since the last call.
  std::vector<std::string> newLogLines() {
    auto lines = appLog.GetLog(2000);
    std::vector<std::string> fresh;
    for (auto it = lines.rbegin(); it != lines.rend() && !it->ends_with(" --mark--"); ++it)
      fresh.insert(fresh.begin(), it->substr(24));
    mark();
    return fresh;
  }
  void mark() { appLog.Log("--mark--"); }

  std::filesystem::path dir_;
};

}  // namespace quillfen
