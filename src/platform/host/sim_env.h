// Settings of the simulated camera platform. They come from environment variables that only
// this layer reads; each creating call reads them afresh, so a test can change them with setenv
// before it creates the next stream or connection.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>

namespace quillfen::sim {

// The variable's value, or empty text when it is unset.
std::string envText(const char* name);

// True when QUILLFEN_SIM_FAIL names the call (comma-separated, blanks around names ignored).
// Unknown names are reported once on standard error and otherwise ignored; the storage names
// are accepted for the storage library.
bool simFails(std::string_view call);

// The text of an injected failure, the same for every call.
std::string simFailureText(std::string_view call);

// The whole numbers from 1 up that the variable lists (comma-separated, blanks around them
// ignored). Other entries are reported on standard error and otherwise ignored.
std::set<uint64_t> envNumbers(const char* name);

// True when QUILLFEN_SIM_SCENE is "1".
bool sceneOn();

// CLOCK_MONOTONIC, the clock of frame timestamps and broker stamps.
int64_t monoNowNs();
timespec monoNowSpec();

// Wall-clock time as RFC 3339 UTC with microseconds, e.g. "2026-03-01T12:00:00.123456Z".
std::string rfc3339Now();

}  // namespace quillfen::sim
