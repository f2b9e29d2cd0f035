// The API's request path: query decoding with the integer rule, and the body reading of the three
// writing actions (config change, rule-set save, gallery settings), each under its own limit.
// Input: the first line is the request target; the rest is the body. The target also goes
// through the dispatcher's reading branches (paging, log counts, snapshot names).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.h"
#include "core/config.h"
#include "core/json.h"
#include "core/settings.h"

// A local data directory of its own and a published configuration, as at start-up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/quillfen-fuzz-api-XXXXXX";
  if (mkdtemp(dir)) setenv("QUILLFEN_LOCALDATA", dir, 1);
  setenv("DEVICE_MAC", "00:00:00:00:00:00", 1);
  quillfen::publishConfig(quillfen::LoadConfig());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillfen;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string target(in.substr(0, nl));
  const std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  offlineRequest probe("GET", target);
  for (const auto& [name, value] : probe.req.query.pairs) {
    (void)intParam(name, 1);
    (void)intParam(value, 60);
  }

  // The reading branches of every action (the reload of refresh only logs, so it is left out).
  if (probe.req.param("action") != "refresh") {
    ResponseWriter w;
    apiHandler(w, probe.req);
  }

  nlohmann::ordered_json doc;
  {
    offlineRequest r("POST", target, body);
    appConfigChange change;
    if (!readBodyJSON(r.req, kSmallBodyLimit, doc)) (void)decodeAppConfigChange(doc, change);
  }
  {
    offlineRequest r("POST", target, body);
    deviceConfig dc;
    if (!readBodyJSON(r.req, kRuleSetBodyLimit, doc)) {
      if (!decodeDeviceConfig(doc, dc)) {
        JsonWriter w;
        writeDeviceConfig(w, dc);
      }
    }
  }
  {
    offlineRequest r("POST", target, body);
    snapSettingsBody s;
    if (!readBodyJSON(r.req, kSmallBodyLimit, doc)) (void)decodeSnapSettings(doc, s);
  }
  return 0;
}
