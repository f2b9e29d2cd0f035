/*
 * Reads the simulation's settings from the environment on every call, with nothing cached: the
 * QUILLFEN_SIM_FAIL list that decides which calls fail, numeric lists, the scene switch, and plain
 * strings. Lists are comma-separated, and malformed or unknown entries produce warnings on stderr.
 * It also supplies monotonic clock readings and a UTC wall-clock timestamp.
 */
#include "platform/host/sim_env.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace quillfen::sim {

namespace {

// Only these names are matched in QUILLFEN_SIM_FAIL; any other name is reported once and ignored.
constexpr std::string_view kKnownCalls[] = {
    "vdo_channel_info", "vdo_stream_new", "vdo_stream_start",  "gif_stream_new", "gif_stream_start",
    "mdb_connect",      "mdb_subscribe",  "storage_subscribe", "storage_setup",
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each distinct unknown name warns once per process; the mutex guards the set because callers may
// run on several threads.
void warnUnknownOnce(std::string_view name) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;
  std::lock_guard<std::mutex> lock(mu);
  if (!warned.emplace(name).second) return;
  std::fprintf(stderr, "simulated platform: QUILLFEN_SIM_FAIL: unknown call \"%.*s\" ignored\n",
               static_cast<int>(name.size()), name.data());
}

// Calls fn with each entry of a comma-separated list, blanks around it removed; empty entries
// are skipped.
template <typename Fn>
void forEachEntry(std::string_view list, Fn fn) {
  // Example: " a, ,b," calls fn with "a" and then "b".
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trimBlanks(list.substr(0, comma));
    // Without a further comma, the last entry ends the list.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty()) fn(entry);
  }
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

// The variable is re-read on every call, so changing it at run time takes effect on the next
// check.
bool simFails(std::string_view call) {
  bool named = false;
  forEachEntry(envText("QUILLFEN_SIM_FAIL"), [&](std::string_view name) {
    if (!isKnownCall(name)) {
      warnUnknownOnce(name);
    } else if (name == call) {
      named = true;
    }
  });
  return named;
}

// Example: "3, 0, x7" gives {3} and warns about "0" and "x7"; duplicates collapse in the set.
std::set<uint64_t> envNumbers(const char* name) {
  std::set<uint64_t> numbers;
  forEachEntry(envText(name), [&](std::string_view entry) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
    if (ec == std::errc() && end == entry.data() + entry.size() && n >= 1) {
      numbers.insert(n);
    } else {
      std::fprintf(stderr, "simulated platform: %s: \"%.*s\" is not a number from 1 up, ignored\n",
                   name, static_cast<int>(entry.size()), entry.data());
    }
  });
  return numbers;
}

std::string simFailureText(std::string_view call) {
  return "simulated failure of " + std::string(call) + " (QUILLFEN_SIM_FAIL)";
}

// Only the exact text "1" turns the scene on.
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
  // The seconds part takes 19 characters and the ".uuuuuuZ" suffix adds 8, which fits well within
  // the 48-byte buffer.
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(ts.tv_nsec / 1000));
  return text;
}

}  // namespace quillfen::sim
