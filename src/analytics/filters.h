// Object filters of the event processor: the class threshold and the zone filter (both methods
// of Config, declared in core/config.h), and the two free functions they rest on. All of them
// are pure: no state, no locks, no log lines, no failures.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "core/unicode_case.h"

namespace quillfen {

// True when t equals an entry of list once both are lower-cased (lowerText); no trimming, no
// partial match.
bool containsType(std::span<const std::string> list, std::string_view t);

// Even-odd inside test of (x, y) against the closed polygon poly. Fewer than 3 points hold no
// point. On the boundary, an edge covers its lower y (inclusive) up to its higher y (exclusive)
// and counts only for points strictly left of it: of an axis-parallel rectangle the left and
// top edges are inside, the right and bottom edges outside.
bool pointInPolygon(double x, double y, std::span<const Point> poly);

}  // namespace quillfen
