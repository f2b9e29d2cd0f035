// The presign reply reader on any bytes: it never crashes, accepts only a first value that is an
// object or null, and what it accepts reads back the same once written as an object of texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "delivery/backend.h"
#include "fuzz/fuzz_support.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  signedURLResponse r;
  if (decodeSignResponse(body, r)) return 0;

  nlohmann::ordered_json first;
  fuzz::check(!parseFirstJson(body, first), "an accepted body starts with a JSON value");
  fuzz::check(first.is_object() || first.is_null(), "only an object or null is accepted");

  JsonWriter w;
  w.BeginObject();
  w.Key("url").String(r.URL);
  w.Key("key").String(r.Key);
  w.Key("gif_url").String(r.GifURL);
  w.Key("gif_key").String(r.GifKey);
  w.EndObject();
  signedURLResponse again;
  fuzz::check(!decodeSignResponse(w.str(), again), "the written record reads back", w.str());
  fuzz::check(again.URL == r.URL && again.Key == r.Key && again.GifURL == r.GifURL &&
                  again.GifKey == r.GifKey,
              "the written record reads back unchanged", w.str());
  return 0;
}
