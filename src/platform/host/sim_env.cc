#include "platform/host/sim_env.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace quillfen::sim {

namespace {

constexpr std::string_view kKnownCalls[] = {
    "vdo_channel_info", "vdo_stream_new", "vdo_stream_start",  "gif_stream_new", "gif_stream_start",
    "mdb_connect",      "mdb_subscribe",  "storage_subscribe", "storage_setup",
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void warnUnknownOnce(std::string_view name) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;
  std::lock_guard<std::mutex> lock(mu);
  if (!warned.emplace(name).second) return;
  std::fprintf(stderr, "simulated platform: QUILLFEN_SIM_FAIL: unknown call \"%.*s\" ignored\n",
               static_cast<int>(name.size()), name.data());
}

bool isKnownCall(std::string_view name) {
  for (std::string_view known : kKnownCalls) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool simFails(std::string_view call) {
  std::string list = envText("QUILLFEN_SIM_FAIL");
  std::string_view rest = list;
  bool named = false;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view name = trimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (name.empty()) continue;
    if (!isKnownCall(name)) {
      warnUnknownOnce(name);
    } else if (name == call) {
      named = true;
    }
  }
  return named;
}

std::string simFailureText(std::string_view call) {
  return "simulated failure of " + std::string(call) + " (QUILLFEN_SIM_FAIL)";
}

bool sceneOn() {
  return envText("QUILLFEN_SIM_SCENE") == "1";
}

int64_t monoNowNs() {
  timespec ts = monoNowSpec();
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

timespec monoNowSpec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

std::string rfc3339Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char text[48];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(ts.tv_nsec / 1000));
  return text;
}

}  // namespace quillfen::sim
