// Rule tests: whether a rule applies to an object's class, the score a rule demands, and the
// line-crossing test with the plane geometry under it. All pure functions of their arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace quillfen {

// True when cls equals one of the rule's classes once both are lower-cased; an empty list
// applies to no class.
bool classMatches(std::string_view cls, std::span<const std::string> classes);

// The rule's own minimum when above 0, else the class threshold when above 0, else 0.5.
double effectiveConfidence(const Detection& rule, double classThreshold);

// (b.X - a.X) * (p.Y - a.Y) - (b.Y - a.Y) * (p.X - a.X): negative when p lies left of the
// directed line a -> b as the image is viewed (y downwards), positive right of it, 0 on it.
// Each product is rounded on its own (never fused with the subtraction), on every target.
double sideOfLine(Point a, Point b, Point p);
// p lies in the closed axis-parallel box spanned by a and b.
bool onSegment(Point a, Point b, Point p);
double minF(double u, double v);
double maxF(double u, double v);
// The closed segments p1-p2 and p3-p4 meet: a proper crossing, an end point on the other
// segment, or an overlap of collinear segments.
bool segmentsIntersect(Point p1, Point p2, Point p3, Point p4);
// The side change of the move prev -> cur against the line a -> b: "aToB", "bToA" or empty.
std::string_view geometricDirection(Point a, Point b, Point prev, Point cur);

struct lineCrossingResult {
  bool fired = false;
  std::string_view label;  // "in", "out" or empty; set also when the rule does not fire
};

// Whether the foot point's move prev -> cur crosses the rule's line P1 -> P2 in a direction
// that its TriggerOn asks for.
lineCrossingResult evaluateLineCrossing(const Detection& rule, Point prev, Point cur);

}  // namespace quillfen
