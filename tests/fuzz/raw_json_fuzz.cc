// The raw_json form of a received message: any text the reader accepts is compacted, and the
// compact text must be the same JSON, free of white space outside strings and of <, >, &.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz/fuzz_support.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json original;
  if (parseJson(text, original)) return 0;

  const std::string compact = compactRawJSON(text);
  nlohmann::ordered_json reread;
  fuzz::check(!parseJson(compact, reread), "the compact text parses", compact);
  fuzz::check(reread == original, "the compact text holds the same value", compact);
  fuzz::check(compact.find_first_of("<>&") == std::string::npos, "no raw < > & remain", compact);
  fuzz::check(compactRawJSON(compact) == compact, "compacting twice changes nothing", compact);

  bool inString = false;
  for (size_t i = 0; i < compact.size(); i++) {
    const char c = compact[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else {
      fuzz::check(c != ' ' && c != '\t' && c != '\n' && c != '\r', "no white space outside strings",
                  compact);
    }
  }
  return 0;
}
