#include "analytics/filters.h"

#include <glib.h>

#include "core/config.h"
#include "core/text_detail.h"

namespace quillfen {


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
    const detail::Utf8Step step =
        detail::utf8Decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
    if (!step.ok) {
      // Bytes that are not UTF-8 compare as they are.
      out.append(s.substr(i, step.len));
      i += step.len;
      continue;
    }
    char buf[6];
    gint len = g_unichar_to_utf8(g_unichar_tolower(step.cp), buf);
    out.append(buf, static_cast<size_t>(len));
    i += step.len;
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
