#include "analytics/evaluator.h"

#include "analytics/filters.h"

// Two targets must agree on the orientation value: keep GCC from fusing a product with the
// following subtraction (it does so by default in C++ wherever FMA instructions exist).
#pragma GCC optimize("fp-contract=off")

namespace quillfen {

bool classMatches(std::string_view cls, std::span<const std::string> classes) {
  return containsType(classes, cls);
}

// Zero or negative counts as unset: MinConfidence 0 with threshold 0.6 gives 0.6; both unset give
// 0.5.
double effectiveConfidence(const Detection& rule, double classThreshold) {
  if (rule.MinConfidence > 0) return rule.MinConfidence;
  if (classThreshold > 0) return classThreshold;
  return 0.5;
}

double sideOfLine(Point a, Point b, Point p) {
  return (b.X - a.X) * (p.Y - a.Y) - (b.Y - a.Y) * (p.X - a.X);
}

double minF(double u, double v) {
  return u < v ? u : v;
}
double maxF(double u, double v) {
  return u > v ? u : v;
}

bool onSegment(Point a, Point b, Point p) {
  return minF(a.X, b.X) <= p.X && p.X <= maxF(a.X, b.X) && minF(a.Y, b.Y) <= p.Y &&
         p.Y <= maxF(a.Y, b.Y);
}

// Strictly opposite signs on both pairs mean a proper crossing; a zero sign plus the box test
// catches touching end points and collinear overlap.
bool segmentsIntersect(Point p1, Point p2, Point p3, Point p4) {
  double d1 = sideOfLine(p3, p4, p1);
  double d2 = sideOfLine(p3, p4, p2);
  double d3 = sideOfLine(p1, p2, p3);
  double d4 = sideOfLine(p1, p2, p4);
  auto opposite = [](double u, double v) { return (u > 0 && v < 0) || (u < 0 && v > 0); };
  if (opposite(d1, d2) && opposite(d3, d4)) return true;
  return (d1 == 0 && onSegment(p3, p4, p1)) || (d2 == 0 && onSegment(p3, p4, p2)) ||
         (d3 == 0 && onSegment(p1, p2, p3)) || (d4 == 0 && onSegment(p1, p2, p4));
}

// A start on the line counts only when the end is strictly off it; with a (0,0) and b (1,0), prev
// (0.5,-1) and cur (0.5,1) give s1 -1 and s2 1, so aToB.
std::string_view geometricDirection(Point a, Point b, Point prev, Point cur) {
  double s1 = sideOfLine(a, b, prev);
  double s2 = sideOfLine(a, b, cur);
  if (s1 < 0 && s2 >= 0) return "aToB";
  if (s1 > 0 && s2 <= 0) return "bToA";
  if (s1 == 0 && s2 > 0) return "aToB";
  if (s1 == 0 && s2 < 0) return "bToA";
  return {};
}

lineCrossingResult evaluateLineCrossing(const Detection& rule, Point prev, Point cur) {
  if (!rule.P1 || !rule.P2) return {};
  if (!segmentsIntersect(prev, cur, *rule.P1, *rule.P2)) return {};
  std::string_view dir = geometricDirection(*rule.P1, *rule.P2, prev, cur);
  if (dir.empty()) return {};
  // Any direction other than InDirection counts as out.
  std::string_view label = dir == rule.InDirection ? "in" : "out";
  if (rule.TriggerOn == "both") return {true, label};
  if (rule.TriggerOn == "in") return {label == "in", label};
  if (rule.TriggerOn == "out") return {label == "out", label};
  // An unknown TriggerOn fires nothing and leaves the label empty.
  return {};
}

}  // namespace quillfen
