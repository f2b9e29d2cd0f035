/*
 * Checks the line-crossing evaluator and the geometry helpers it rests on against worked cases.
 * One table drives segmentsIntersect, geometricDirection and evaluateLineCrossing together, so
 * each case shows the intersection and direction as well as the final fired flag and label.
 * Further tests pin down the side-of-line sign, collinear overlaps, class matching and the
 * confidence fallback.
 */
#include "analytics/evaluator.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

// Builds a lineCrossing rule in which either end may be absent; the table uses this to show that a
// rule without both points never fires.
Detection lineRule(std::optional<Point> p1, std::optional<Point> p2, std::string inDir = "aToB",
                   std::string trigger = "both") {
  Detection d;
  d.Type = "lineCrossing";
  d.P1 = p1;
  d.P2 = p2;
  d.InDirection = std::move(inDir);
  d.TriggerOn = std::move(trigger);
  return d;
}

TEST(EvaluateLineCrossing, WorkedCases) {
  const Point h1{0, 0.5}, h2{1, 0.5};
  // An empty dir means the segments touch but the move has no crossing direction, as when moving
  // along the line or not moving at all.
  struct Case {
    const char* name;
    Detection rule;
    Point prev, cur;
    bool intersect;
    const char* dir;  // nullptr: not computed
    bool fired;
    const char* label;
  };
  // Most cases use the line y = 0.5 drawn left to right. With y growing downward, a move from y
  // 0.25 to 0.75 is aToB and counts as "in" when InDirection is aToB, while InDirection bToA turns
  // the same move into "out".
  const Case cases[] = {
      {"down across", lineRule(h1, h2), {0.5, 0.25}, {0.5, 0.75}, true, "aToB", true, "in"},
      {"up across", lineRule(h1, h2), {0.5, 0.75}, {0.5, 0.25}, true, "bToA", true, "out"},
      {"ends on the line", lineRule(h1, h2), {0.5, 0.25}, {0.5, 0.5}, true, "aToB", true, "in"},
      {"starts on the line, down",
       lineRule(h1, h2),
       {0.5, 0.5},
       {0.5, 0.75},
       true,
       "aToB",
       true,
       "in"},
      {"starts on the line, up",
       lineRule(h1, h2),
       {0.5, 0.5},
       {0.5, 0.25},
       true,
       "bToA",
       true,
       "out"},
      {"along the line", lineRule(h1, h2), {0.25, 0.5}, {0.75, 0.5}, true, "", false, ""},
      {"no move on the line", lineRule(h1, h2), {0.5, 0.5}, {0.5, 0.5}, true, "", false, ""},
      {"same side", lineRule(h1, h2), {0.25, 0.25}, {0.75, 0.375}, false, nullptr, false, ""},
      {"beside the end",
       lineRule(Point{0.25, 0.5}, Point{0.75, 0.5}),
       {0.875, 0.25},
       {0.875, 0.75},
       false,
       nullptr,
       false,
       ""},
      {"through the end point",
       lineRule(Point{0.25, 0.5}, Point{0.75, 0.5}),
       {0.75, 0.25},
       {0.75, 0.75},
       true,
       "aToB",
       true,
       "in"},
      {"vertical, right to left",
       lineRule(Point{0.5, 0}, Point{0.5, 1}),
       {0.75, 0.5},
       {0.25, 0.5},
       true,
       "aToB",
       true,
       "in"},
      {"vertical, left to right",
       lineRule(Point{0.5, 0}, Point{0.5, 1}),
       {0.25, 0.5},
       {0.75, 0.5},
       true,
       "bToA",
       true,
       "out"},
      {"in direction bToA",
       lineRule(h1, h2, "bToA"),
       {0.5, 0.25},
       {0.5, 0.75},
       true,
       "aToB",
       true,
       "out"},
      {"trigger in",
       lineRule(h1, h2, "aToB", "in"),
       {0.5, 0.25},
       {0.5, 0.75},
       true,
       "aToB",
       true,
       "in"},
      {"trigger out, in move",
       lineRule(h1, h2, "aToB", "out"),
       {0.5, 0.25},
       {0.5, 0.75},
       true,
       "aToB",
       false,
       "in"},
      {"trigger out, out move",
       lineRule(h1, h2, "aToB", "out"),
       {0.5, 0.75},
       {0.5, 0.25},
       true,
       "bToA",
       true,
       "out"},
      {"P2 absent",
       lineRule(h1, std::nullopt),
       {0.5, 0.25},
       {0.5, 0.75},
       false,
       nullptr,
       false,
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The helpers need both endpoints, so they are checked only for complete rules.
    // evaluateLineCrossing still runs on the P2-absent rule and must report neither a fire nor a
    // label.
    if (k.rule.P1 && k.rule.P2) {
      EXPECT_EQ(segmentsIntersect(k.prev, k.cur, *k.rule.P1, *k.rule.P2), k.intersect);
      if (k.dir) {
        EXPECT_EQ(geometricDirection(*k.rule.P1, *k.rule.P2, k.prev, k.cur), k.dir);
      }
    }
    lineCrossingResult r = evaluateLineCrossing(k.rule, k.prev, k.cur);
    // The label follows the direction even when the trigger stops the rule firing; the "trigger
    // out, in move" case expects fired false with label "in".
    EXPECT_EQ(r.fired, k.fired);
    EXPECT_EQ(r.label, k.label);
  }
}

// Trigger names are compared exactly, so "Both" does not match "both". A line whose two ends
// coincide never fires, even for a move that starts on it.
TEST(EvaluateLineCrossing, UnknownTriggerAndDegenerateLineNeverFire) {
  const Point h1{0, 0.5}, h2{1, 0.5};
  EXPECT_FALSE(
      evaluateLineCrossing(lineRule(h1, h2, "aToB", "Both"), {0.5, 0.25}, {0.5, 0.75}).fired);
  const Point q{0.5, 0.5};
  EXPECT_FALSE(evaluateLineCrossing(lineRule(q, q), {0.5, 0.25}, {0.5, 0.75}).fired);
  EXPECT_FALSE(evaluateLineCrossing(lineRule(q, q), {0.5, 0.5}, {0.5, 0.75}).fired);
}

// Collinear segments count as intersecting only when they share points: 0..0.5 overlaps 0.25..1,
// while 0..0.2 and 0.3..1 leave a gap.
TEST(SegmentsIntersect, CollinearOverlapCountsGapDoesNot) {
  EXPECT_TRUE(segmentsIntersect({0, 0}, {0.5, 0}, {0.25, 0}, {1, 0}));
  EXPECT_FALSE(segmentsIntersect({0, 0}, {0.2, 0}, {0.3, 0}, {1, 0}));
}

TEST(SideOfLine, SignsAndUnfusedRounding) {
  const Point a{0, 0.5}, b{1, 0.5};
  EXPECT_LT(sideOfLine(a, b, {0.5, 0.25}), 0);  // left as viewed, line drawn to the right
  EXPECT_GT(sideOfLine(a, b, {0.5, 0.75}), 0);
  EXPECT_EQ(sideOfLine(a, b, {0.3, 0.5}), 0);
  // Rounding each product on its own makes this point exactly collinear; a fused
  // multiply-subtract would leave a residue of about 1e-18.
  EXPECT_EQ(sideOfLine({0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}), 0);
}

// Matching ignores case but not spaces, and an empty class list matches nothing, not even an empty
// class.
TEST(ClassMatches, Table) {
  struct Case {
    std::vector<std::string> classes;
    const char* cls;
    bool want;
  } cases[] = {
      {{}, "human", false},         {{}, "", false},
      {{"Human"}, "human", true},   {{"Human"}, "HUMAN", true},
      {{"human "}, "human", false}, {{"car", "human"}, "Human", true},
  };
  for (const Case& k : cases) EXPECT_EQ(classMatches(k.cls, k.classes), k.want) << k.cls;
}

// A positive rule minimum wins even when it is below the class threshold (0.3 over 0.6). A
// non-positive one falls back to the class threshold, and a non-positive threshold falls back to
// 0.5.
TEST(EffectiveConfidence, Table) {
  struct Case {
    double ruleMin, classThreshold, want;
  } cases[] = {
      {0.8, 0.6, 0.8}, {0, 0.6, 0.6}, {-1, 0.6, 0.6}, {0.3, 0.6, 0.3}, {0, 0, 0.5}, {0, -1, 0.5},
  };
  for (const Case& k : cases) {
    Detection d;
    d.MinConfidence = k.ruleMin;
    EXPECT_EQ(effectiveConfidence(d, k.classThreshold), k.want)
        << k.ruleMin << " " << k.classThreshold;
  }
}

}  // namespace
}  // namespace quillfen
