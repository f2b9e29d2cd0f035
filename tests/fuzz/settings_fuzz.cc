// The record reader of both settings files: any text as "config.json" and as "scenarios.json".
// Whatever decodes must be written and read back to the same text, since the system saves
// what it has read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/json.h"
#include "core/settings.h"
#include "fuzz/fuzz_support.h"

using namespace quillfen;

namespace {

template <typename Record, typename Decode, typename Encode>
void roundTrip(const nlohmann::ordered_json& doc, Decode decode, Encode encode) {
  Record first;
  // A wrongly typed field leaves only that field at zero; the rest is still used.
  decode(doc, first);
  const std::string text = encode(first);
  nlohmann::ordered_json again;
  fuzz::check(!parseJson(text, again), "a written settings file parses", text);
  Record second;
  fuzz::check(!decode(again, second), "a written settings file decodes", text);
  fuzz::check(encode(second) == text, "a written settings file reads back the same", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json doc;
  if (parseJson(text, doc)) return 0;

  roundTrip<AppConfig>(doc, decodeAppConfig, encodeAppConfig);
  roundTrip<deviceConfig>(doc, decodeDeviceConfig, encodeScenarios);

  // A rule set that decodes whole is then applied as the configuration does at start-up.
  deviceConfig dc;
  if (!decodeDeviceConfig(doc, dc)) {
    Config c;
    applyDeviceConfig(c, dc);
  }
  return 0;
}
