// The presign reply reader on any bytes: it never crashes, accepts only a first value that is an
// object or null, and what it accepts reads back the same once written as an object of texts.
// Where reading stops because the first value is complete, the reader finds in the bytes up to
// there what it finds in the whole body.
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
  const Error err = decodeSignResponse(body, r);

  FirstJsonValueEnd valueEnd;
  size_t end = 0;
  for (size_t i = 0; i < size && end == 0; i++) {
    if (valueEnd.Feed(body.substr(i, 1))) end = i + 1;
  }
  if (end != 0) {
    signedURLResponse head;
    const Error headErr = decodeSignResponse(body.substr(0, end), head);
    fuzz::check(headErr == err, "the value's bytes read as the whole body does",
                headErr.value_or("ok") + " / " + err.value_or("ok"));
    fuzz::check(head.URL == r.URL && head.Key == r.Key && head.GifURL == r.GifURL &&
                    head.GifKey == r.GifKey,
                "the value's bytes give the record of the whole body");
  }
  if (err) return 0;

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
