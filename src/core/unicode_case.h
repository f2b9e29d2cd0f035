// Unicode simple case mappings: one code point in, one out, no context. Tables generated from
// the Unicode data (tools/gen_unicode_case.cc), so that no code point is missed where a
// library maps only letters (GLib leaves the Roman numerals and circled letters alone).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen {

// The simple lower-case mapping of cp ("Ⅻ" to "ⅻ", "Ⓐ" to "ⓐ"); cp itself when it has none.
uint32_t simpleLower(uint32_t cp);
// The simple case folding of cp ("ſ" to "s", the Kelvin sign to "k"); cp itself when none.
uint32_t simpleFold(uint32_t cp);

// s with every code point lower-cased by simpleLower. Bytes that are not valid UTF-8 are kept
// as they are, so two texts with the same invalid bytes in the same places still compare equal.
std::string lowerText(std::string_view s);

// True when a and b are equal code point by code point under simple case folding. Bytes that
// are not valid UTF-8 compare as they are.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace quillfen
