// Building blocks shared by the text helpers and the JSON writer and reader: one UTF-8 decoder,
// so that every place that meets a bad byte sequence agrees on where it ends, and one source of
// shortest round-trip digits, so that %v and JSON numbers never disagree on a value's digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::detail {

struct Utf8Step {
  uint32_t cp;  // the code point; U+FFFD when !ok
  int len;      // bytes consumed: the sequence, or the maximal ill-formed subpart when !ok
  bool ok;
};

// Decodes the sequence at the start of p (n >= 1). A bad sequence is reported with the length
// of its maximal ill-formed subpart (Unicode's recommended practice), so a truncated multi-byte
// sequence counts as one bad sequence and the byte that interrupted it starts the next step.
inline Utf8Step utf8Decode(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  int more;
  unsigned char lo = 0x80, hi = 0xBF;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    more = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    more = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    more = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (int k = 1; k <= more; k++) {
    if (static_cast<size_t>(k) >= n) return {0xFFFD, k, false};
    const unsigned char b = p[k];
    if (b < lo || b > hi) return {0xFFFD, k, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, more + 1, true};
}

// The short backslash escape of c, or nullptr: \" \\ \b \f \n \r \t in JSON strings and in
// quoted log texts alike; \a (bell) and \v (vertical tab) only when bellAndVTab is set, for
// quoted log texts, since JSON has no such escapes.
inline const char* backslashEscape(uint32_t c, bool bellAndVTab) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\a':
      return bellAndVTab ? "\\a" : nullptr;
    case '\v':
      return bellAndVTab ? "\\v" : nullptr;
  }
  return nullptr;
}

// True when s is well-formed UTF-8. Cheap on ASCII text: eight bytes at a time.
bool validUTF8(std::string_view s);

// The fewest significant digits that read back to |v| (v finite and non-zero), with the decimal
// exponent of the first digit: v = 0.d1d2...dn * 10^(exp+1).
struct Digits {
  char d[24];
  int n;
  int exp;
};
Digits shortestDigits(double v);

// Plain decimal notation of the digits (no sign).
void appendPlain(std::string& out, const Digits& g);
// d1[.d2...]e±x with at least minExpDigits exponent digits (no sign before d1).
void appendExponent(std::string& out, const Digits& g, int minExpDigits);

}  // namespace quillfen::detail
