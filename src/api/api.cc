/*
 * Dispatches each local API request on its "action" query parameter to a handler from a fixed
 * table, and answers an absent or unknown action with a JSON index of the endpoints. The index
 * rows and the dispatch table are separate lists that must be kept in step by hand. startAPI takes
 * the port once and then blocks serving until the listener fails.
 */
#include "api/api.h"

#include "core/config.h"
#include "core/json.h"
#include "core/log_buffer.h"
#include "core/text.h"

namespace quillfen {

// Read only by the index reply and the startup log, never by dispatch.
const std::array<apiEndpoint, 12> apiEndpoints = {{
    {"health", "GET", "Liveness + frame / MDB counters"},
    {"config", "GET, POST", "Backend URLs (metadata_url + presign_url + config_url); display MAC"},
    {"scenarios", "GET, POST", "Local detection ruleset (zones/rules); POST ?action=clear"},
    {"snapshots", "GET, POST", "SD-card snapshot list + stats; POST ?action=clear|settings"},
    {"snapshot", "GET", "Serve one snapshot JPEG (?file=)"},
    {"frame", "GET", "Latest raw VDO frame (JPEG)"},
    {"match", "GET", "Latest matched detection frame (JPEG)"},
    {"match-info", "GET", "Latest match metadata (JSON)"},
    {"refresh", "POST", "Reload config + rebind sender"},
    {"positions", "GET", "Recent foot-position samples (trail overlay)"},
    {"logs", "GET", "App log lines (?n=)"},
    {"endpoints", "GET", "This endpoint index (also the default with no action)"},
}};

namespace {

using ActionFn = void (*)(ResponseWriter&, const Request&);

struct action {
  std::string_view name;
  ActionFn fn;
};

// clang-format off
const action kActions[] = {
    {"health", handleHealth},
    {"frame", handleFrame},
    {"match", handleMatch},
    {"match-info", handleMatchInfo},
    {"refresh", handleRefresh},
    {"config", handleConfig},
    {"scenarios", handleScenarios},
    {"snapshots", handleSnapshots},
    {"snapshot", handleSnapshot},
    {"positions", handlePositionsHTTP},
    {"logs", handleLogs},
};
// clang-format on

}  // namespace

// The first exact, case-sensitive name wins; "endpoints" has no table entry and reaches the index
// like any unknown name.
void apiHandler(ResponseWriter& w, const Request& r) {
  const std::string name = r.param("action");
  for (const action& a : kActions) {
    if (a.name == name) {
      a.fn(w, r);
      return;
    }
  }
  indexHandler(w, r);
}

void indexHandler(ResponseWriter& w, const Request&) {
  w.Set("Content-Type", "application/json");
  // Kept out of caches so that a stale list is never reused.
  w.Set("Cache-Control", "no-store");
  JsonWriter j;
  j.BeginObject().Key("app").String("quillfen").Key("base").String("/local/quillfen/api");
  j.Key("endpoints").BeginArray();
  for (const apiEndpoint& e : apiEndpoints) {
    j.BeginObject()
        .Key("action")
        .String(e.Action)
        .Key("methods")
        .String(e.Methods)
        .Key("desc")
        .String(e.Desc)
        .EndObject();
  }
  j.EndArray().EndObject();
  writeJSON(w, j.take());
}

void startAPI() {
  std::vector<std::string> names;
  for (const apiEndpoint& e : apiEndpoints) names.emplace_back(e.Action);
  logf("API actions: %s", listText(names));
  // The port text is taken as stored; the listener accepts only digits after the colon, such as
  // ":8080".
  const std::string addr = ":" + activeConfig.load()->APIPort;
  logf("API listening on %s", addr);
  HttpListener l;
  Error err = l.Listen(addr);
  if (!err) err = l.Serve(apiHandler);
  // Reached only with err set: Serve returns only when an accept fails for good.
  logf("API error: %s", *err);
}

}  // namespace quillfen
