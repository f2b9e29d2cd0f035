// The local HTTP API: one listener, one handler that dispatches on the query parameter
// "action", the endpoint index and the actions. No authentication; it listens on every address.
#pragma once

#include <array>
#include <string_view>

#include "api/http_server.h"

namespace quillfen {

// One row of the endpoint index.
struct apiEndpoint {
  std::string_view Action;
  std::string_view Methods;
  std::string_view Desc;
};

extern const std::array<apiEndpoint, 12> apiEndpoints;

// Bounds of the request bodies the writing branches read.
inline constexpr size_t kSmallBodyLimit = 65536;      // config, gallery settings
inline constexpr size_t kRuleSetBodyLimit = 1 << 20;  // rule-set save

// Logs the action list and the address, binds ":"+APIPort of the configuration current now and
// serves until that fails, which it logs as "API error: ...". Runs as a task of its own.
void startAPI();
// The listener's only handler.
void apiHandler(ResponseWriter& w, const Request& r);
void indexHandler(ResponseWriter& w, const Request& r);

// Status, frame, match, positions and log actions.
void handleHealth(ResponseWriter& w, const Request& r);
void handleFrame(ResponseWriter& w, const Request& r);
void handleMatch(ResponseWriter& w, const Request& r);
void handleMatchInfo(ResponseWriter& w, const Request& r);
void handlePositionsHTTP(ResponseWriter& w, const Request& r);
void handleLogs(ResponseWriter& w, const Request& r);

// Configuration, refresh and rule-set actions.
void handleRefresh(ResponseWriter& w, const Request& r);
void handleConfig(ResponseWriter& w, const Request& r);
void handleScenarios(ResponseWriter& w, const Request& r);

// Gallery actions.
void handleSnapshots(ResponseWriter& w, const Request& r);
void handleSnapshot(ResponseWriter& w, const Request& r);

}  // namespace quillfen
