// Text forms of the system's printf verbs that printf lacks (%v of durations, lists, flags and
// floats, %q, %+v of a rule), for use as %s arguments of fmt::sprintf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/settings.h"

namespace quillfen {

// 2.5s, 1m30s, 1h0m0s, 35.123456ms, 12.5µs, 850ns, 0s; negative durations get a leading "-".
std::string durationText(Nanos d);
// "true" / "false".
inline const char* boolText(bool b) {
  return b ? "true" : "false";
}
// Elements between square brackets separated by blanks: [a b]; empty or absent: [].
std::string listText(const std::vector<std::string>& items);
// A text in double quotes with backslash escapes (\" \\ \n \t \xNN, \uNNNN for unprintables;
// invalid UTF-8 bytes as \xNN).
std::string quoteText(std::string_view s);
// %v of a 64-bit float: shortest digits that read back, exponent form below 1e-4 and from 1e21.
std::string floatText(double v);
// %+v of a rule: field names and values in braces, in field order.
std::string detectionText(const Detection& d);
// s without the Unicode white space (White_Space property) at either end. Bytes that are not
// valid UTF-8 count as text, never as space.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace quillfen
