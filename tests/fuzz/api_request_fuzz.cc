// The API's request path: query decoding with the integer rule, and the body reading of the three
// writing actions (config change, rule-set save, gallery settings), each under its own limit.
// Input: the first line is the request target; the rest is the body.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.h"
#include "core/json.h"
#include "core/settings.h"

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
