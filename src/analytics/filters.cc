#include "analytics/filters.h"

#include <glib.h>

#include "core/config.h"

namespace quillfen {

namespace {

// Decodes one well-formed UTF-8 sequence at s[i] (shortest form, no surrogates, at most
// U+10FFFF). Returns its length, or 0 when the bytes there are not valid UTF-8.
size_t decodeUTF8(std::string_view s, size_t i, gunichar& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      i++;
      continue;
    }
    gunichar cp = 0;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    char buf[6];
    gint len = g_unichar_to_utf8(g_unichar_tolower(cp), buf);
    out.append(buf, static_cast<size_t>(len));
    i += n;
  }
  return out;
}

bool containsType(std::span<const std::string> list, std::string_view t) {
  if (list.empty()) return false;
  const std::string want = lowerText(t);
  for (const std::string& entry : list) {
    if (lowerText(entry) == want) return true;
  }
  return false;
}

bool pointInPolygon(double x, double y, std::span<const Point> poly) {
  if (poly.size() < 3) return false;
  bool inside = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point& pi = poly[i];
    const Point& pj = poly[j];
    if ((pi.Y > y) != (pj.Y > y)) {
      double edgeX = (pj.X - pi.X) * (y - pi.Y) / (pj.Y - pi.Y) + pi.X;
      if (x < edgeX) inside = !inside;
    }
  }
  return inside;
}

double Config::MinConfidence(const std::string& cls) const {
  const std::string c = lowerText(cls);
  double score = 0;
  if (c == "human") {
    score = HumanScore;
  } else if (c == "face") {
    score = FaceScore;
  } else if (c == "vehicle" || c == "car" || c == "truck" || c == "bus" || c == "bike") {
    score = VehicleScore;
  }
  return score > 0 ? score : 0.5;
}

bool Config::IsPointAllowed(double x, double y, const std::string& cls) const {
  if (!DetectionZones || DetectionZones->empty()) return true;
  bool include = false;
  bool insideInclude = false;
  for (const Zone& z : *DetectionZones) {
    if (!z.ObjectTypes.empty() && !containsType(z.ObjectTypes, cls)) continue;
    std::span<const Point> pts;
    if (z.Points) pts = *z.Points;
    bool inside = pointInPolygon(x, y, pts);
    if (z.Type == "exclude") {
      if (inside) return false;
    } else if (z.Type == "include") {
      include = true;
      if (inside) insideInclude = true;
    }
  }
  return !include || insideInclude;
}

}  // namespace quillfen
