/*
 * Filters one detected object: MinConfidence picks its class's score threshold, and IsPointAllowed
 * tests its point against each zone that applies to its class, using containsType and
 * pointInPolygon.
 */
#include "analytics/filters.h"

#include "core/config.h"
#include "core/unicode_case.h"

namespace quillfen {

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
  // j trails i and starts at the last vertex, so the final edge closes the ring back to the first
  // point.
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
  // Unknown classes and non-positive configured scores fall back to 0.5, so class "Car" with
  // VehicleScore 0 gives 0.5.
  return score > 0 ? score : 0.5;
}

bool Config::IsPointAllowed(double x, double y, const std::string& cls) const {
  if (!DetectionZones || DetectionZones->empty()) return true;
  bool include = false;
  bool insideInclude = false;
  for (const Zone& z : *DetectionZones) {
    // A zone that lists no object types applies to every class.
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
  // An applying exclude zone has already refused the point; with no applying include zone the
  // point passes, otherwise it must lie in at least one.
  return !include || insideInclude;
}

}  // namespace quillfen
