/*
 * Turns values into text for logs and display: UTF-8 checks, floats in their shortest round-trip
 * digits, durations, quoted strings with escapes, and a field-by-field Detection. The float path
 * runs through Digits: shortestDigits fills it, then floatText chooses appendPlain or
 * appendExponent to lay it out.
 */
#include "core/text.h"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text_detail.h"

namespace quillfen {

namespace detail {

// Skips eight bytes at once when none of them has its high bit set. Otherwise a byte below 0x80
// steps by one, and anything else must decode as one whole UTF-8 sequence.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    const Utf8Step st = utf8Decode(p + i, n - i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

// Keeps the digits without the point, plus the decimal exponent, and drops the sign: 1234.5 gives
// d "12345", n 5, exp 3.
Digits shortestDigits(double v) {
  // Scientific form of the shortest round-trip text: "d[.ddd]e±xx".
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits g{};
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') g.d[g.n++] = *p;
    p++;
  }
  int exp = 0;
  // from_chars accepts no leading '+', so it is skipped; "e-07" gives -7.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  g.exp = exp;
  return g;
}

// Lays out d×10^exp without an exponent: d "15" with exp 3 is padded to "1500", d "125" with exp 1
// gives "12.5", and exp -3 gives "0.00125".
void appendPlain(std::string& out, const Digits& g) {
  if (g.exp >= g.n - 1) {
    out.append(g.d, g.n);
    out.append(static_cast<size_t>(g.exp - (g.n - 1)), '0');
  } else if (g.exp >= 0) {
    out.append(g.d, g.exp + 1);
    out += '.';
    out.append(g.d + g.exp + 1, g.n - g.exp - 1);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-g.exp - 1), '0');
    out.append(g.d, g.n);
  }
}

// d "15" with exp -7 and width 2 gives "1.5e-07"; the exponent is zero-padded to minExpDigits.
void appendExponent(std::string& out, const Digits& g, int minExpDigits) {
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, g.n - 1);
  }
  out += 'e';
  out += g.exp < 0 ? '-' : '+';
  std::string e = std::to_string(g.exp < 0 ? -g.exp : g.exp);
  if (static_cast<int>(e.size()) < minExpDigits) out.append(minExpDigits - e.size(), '0');
  out += e;
}

}  // namespace detail

namespace {

// v in units of 10^-prec as a decimal number: the integer part, then ".ddd" with the fraction's
// trailing zeros dropped (no point at all when the fraction is zero). 1500 with prec 3 is "1.5".
std::string withFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; i++) scale *= 10;
  std::string text = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 1005 with prec 3 has frac 5, written as
    // "005", so the result is "1.005".
    digits.insert(0, prec - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  return text;
}

// Characters that a quoted text shows as they are: letters, marks, numbers, punctuation and
// symbols, and the plain blank. Controls, format characters, unassigned and private code points,
// surrogates and every other kind of space are written as escapes instead.
bool quotedAsIs(uint32_t cp) {
  if (cp == ' ') return true;
  switch (g_unichar_type(cp)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int width) {
  char buf[16];
  snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

void appendPoint(std::string& out, const Point& p) {
  out += "{X:";
  out += floatText(p.X);
  out += " Y:";
  out += floatText(p.Y);
  out += '}';
}

void appendOptPoint(std::string& out, const std::optional<Point>& p) {
  if (p) {
    appendPoint(out, *p);
  } else {
    out += "<nil>";
  }
}

}  // namespace

// Below one second, a single unit is chosen by size, so 1500 gives "1.5µs". From one second up,
// hours and minutes appear only once reached: 3723.5 s gives "1h2m3.5s" and 120 s gives "2m0s".
std::string durationText(Nanos d) {
  const int64_t v = d.count();
  // Negating in unsigned arithmetic gives the magnitude even of the most negative int64.
  uint64_t u = v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string text = v < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    if (u < 1000) return text + std::to_string(u) + "ns";
    if (u < 1000000) return text + withFraction(u, 3) + "µs";
    return text + withFraction(u, 6) + "ms";
  }
  const uint64_t secs = u / kSecond;
  const uint64_t mins = secs / 60;
  if (mins > 0) {
    if (mins / 60 > 0) text += std::to_string(mins / 60) + "h";
    text += std::to_string(mins % 60) + "m";
  }
  text += withFraction((secs % 60) * kSecond + u % kSecond, 9);
  text += 's';
  return text;
}

std::string listText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  text += ']';
  return text;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const detail::Utf8Step st = detail::utf8Decode(p + i, n - i);
    if (!st.ok) {
      for (int k = 0; k < st.len; k++) appendHex(out, "\\x", p[i + k], 2);
      i += st.len;
      continue;
    }
    const uint32_t cp = st.cp;
    if (const char* esc = detail::backslashEscape(cp, true)) {
      out += esc;
    } else if (quotedAsIs(cp)) {
      out.append(s.data() + i, st.len);
    } else if (cp < ' ' || cp == 0x7f) {
      appendHex(out, "\\x", cp, 2);
    } else if (cp < 0x10000) {
      appendHex(out, "\\u", cp, 4);
    } else {
      appendHex(out, "\\U", cp, 8);
    }
    i += st.len;
  }
  out += '"';
  return out;
}

// Exponent form is used only for a decimal exponent below -4 or from 21 up: 1e-5 gives "1e-05",
// 0.0001 stays "0.0001", and 1e21 gives "1e+21". Negative zero prints as "-0".
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0";
  const detail::Digits g = detail::shortestDigits(v);
  if (g.exp < -4 || g.exp >= 21) {
    detail::appendExponent(out, g, 2);
  } else {
    detail::appendPlain(out, g);
  }
  return out;
}

// Writes every field, whether set or not, with strings unquoted. Absent Classes print as "[]" and
// an absent point as "<nil>".
std::string detectionText(const Detection& d) {
  std::string out = "{ID:" + std::to_string(d.ID);
  out += " Name:" + d.Name;
  out += " Type:" + d.Type;
  out += " Classes:" + listText(d.Classes.value_or(std::vector<std::string>{}));
  out += " Vertices:[";
  for (size_t i = 0; i < d.Vertices.size(); i++) {
    if (i > 0) out += ' ';
    appendPoint(out, d.Vertices[i]);
  }
  out += "] P1:";
  appendOptPoint(out, d.P1);
  out += " P2:";
  appendOptPoint(out, d.P2);
  out += " InDirection:" + d.InDirection;
  out += " TriggerOn:" + d.TriggerOn;
  out += " DwellSec:" + floatText(d.DwellSec);
  out += " Threshold:" + std::to_string(d.Threshold);
  out += " Operator:" + d.Operator;
  out += " MinConfidence:" + floatText(d.MinConfidence);
  out += " MinBboxAreaPct:" + floatText(d.MinBboxAreaPct);
  out += " MaxBboxAreaPct:" + floatText(d.MaxBboxAreaPct);
  out += " CooldownSec:" + floatText(d.CooldownSec);
  out += '}';
  return out;
}

namespace {

// Matches tab through carriage return, space, U+0085, U+00A0 and the wider Unicode spaces listed,
// plus U+2000 to U+200A.
bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// Tracks where the first non-space code point starts and where the last one ends; invalid bytes
// count as non-space and are kept. Empty or all-space input gives an empty view; otherwise the
// result is a view into s.
std::string_view trimUnicodeSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t begin = n, end = 0;
  for (size_t i = 0; i < n;) {
    const detail::Utf8Step st = detail::utf8Decode(p + i, n - i);
    if (!st.ok || !isUnicodeSpace(st.cp)) {
      if (begin == n) begin = i;
      end = i + st.len;
    }
    i += st.len;
  }
  return begin == n ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace quillfen
