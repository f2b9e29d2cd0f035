/*
 * Implements simple lower-casing and case folding by binary search over sorted run tables, and
 * applies them to UTF-8 text. mapThrough finds the last run starting at or before a code point and
 * adds the run's delta when the point lies on the run's stride. lowerText re-encodes each mapped
 * code point and copies ill-formed byte sequences unchanged. equalFold walks both texts one folded
 * character at a time through nextFolded. ASCII bytes take a fast path in both.
 */
#include "core/unicode_case.h"

#include <algorithm>
#include <iterator>

#include "core/text_detail.h"

namespace quillfen {

namespace {

// Code points first, first+stride, ... up to last map to themselves plus delta.
struct CaseRun {
  uint32_t first, last;
  int32_t delta;
  uint32_t stride;
};

#include "core/unicode_case_tables.inc"

template <size_t N>
uint32_t mapThrough(const CaseRun (&runs)[N], uint32_t cp) {
  // Finds the first run starting after cp, so the run before it is the last one starting at or
  // before cp; this needs runs sorted by first.
  auto it = std::upper_bound(std::begin(runs), std::end(runs), cp,
                             [](uint32_t c, const CaseRun& r) { return c < r.first; });
  if (it == std::begin(runs)) return cp;
  const CaseRun& r = *std::prev(it);
  // A run with first 0x100 and stride 2 maps 0x102 but returns 0x101 unchanged.
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<uint32_t>(static_cast<int32_t>(cp) + r.delta);
}

// Writes cp as one to four bytes according to its range.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline char asciiLower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// The next character of s at i: its folded code point, or for a byte that is not valid UTF-8,
// the byte itself above the code point range so that it equals only the same byte.
uint32_t nextFolded(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) {
    i++;
    return static_cast<unsigned char>(asciiLower(p[0]));
  }
  const detail::Utf8Step st = detail::utf8Decode(p, s.size() - i);
  if (!st.ok) {
    i++;
    // Byte 0xFF gives 0x1100FF, which no folded code point can equal, so it matches only the same
    // invalid byte.
    return 0x110000u + p[0];
  }
  i += static_cast<size_t>(st.len);
  return simpleFold(st.cp);
}

}  // namespace

uint32_t simpleLower(uint32_t cp) {
  return mapThrough(kLowerRuns, cp);
}

uint32_t simpleFold(uint32_t cp) {
  return mapThrough(kFoldRuns, cp);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      out += asciiLower(p[i]);
      i++;
      continue;
    }
    const detail::Utf8Step st = detail::utf8Decode(p + i, s.size() - i);
    if (st.ok) {
      appendUtf8(out, simpleLower(st.cp));
    } else {
      // Copies the whole ill-formed subpart, so the bad bytes stay exactly as they were.
      out.append(s.substr(i, static_cast<size_t>(st.len)));
    }
    i += static_cast<size_t>(st.len);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  // Both texts must be used up, so a mere prefix of the other is not equal.
  return i == a.size() && j == b.size();
}

}  // namespace quillfen
