/*
 * Checks Config's filtering of detections: the confidence each class needs, and whether a point
 * passes the detection zones for a class. Zones are built with the zone helper, mostly around
 * kSquare, and each case sets a fresh Config's DetectionZones before asking IsPointAllowed.
 * pointInPolygon, containsType and lowerText get their own tables covering degenerate polygons,
 * winding, self-crossing and Unicode case folding.
 */
#include "analytics/filters.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace quillfen {
namespace {

// A square from 0.25 to 0.75 on both axes, listed top-left, top-right, bottom-right, bottom-left.
const std::vector<Point> kSquare = {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};

Zone zone(std::string type, std::vector<Point> pts, std::vector<std::string> types = {}) {
  Zone z;
  z.Type = std::move(type);
  z.Points = std::move(pts);
  z.ObjectTypes = std::move(types);
  return z;
}

// Names map to scores without regard to case, but only as whole words. Human and face get their
// own scores, and bus, bike, truck, car and vehicle get VehicleScore. Person, bicycle, plurals,
// padded names and the empty name get 0.5.
TEST(MinConfidence, ClassTable) {
  Config c;
  c.HumanScore = 0.6;
  c.FaceScore = 0.9;
  c.VehicleScore = 0.7;
  struct Case {
    const char* cls;
    double want;
  } cases[] = {
      {"HUMAN", 0.6},   {"Human", 0.6},      {"human", 0.6},    {"person", 0.5}, {"Face", 0.9},
      {"Bus", 0.7},     {"bike", 0.7},       {"TRUCK", 0.7},    {"car", 0.7},    {"vehicle", 0.7},
      {"bicycle", 0.5}, {"motorcycle", 0.5}, {"vehicles", 0.5}, {" car", 0.5},   {"", 0.5},
  };
  for (const Case& k : cases) EXPECT_EQ(c.MinConfidence(k.cls), k.want) << k.cls;

  // A non-positive HumanScore is not used, so the class falls back to 0.5 whatever the other
  // scores are.
  for (double s : {0.0, -0.2}) {
    Config d;
    d.HumanScore = s;
    d.FaceScore = 0.9;
    EXPECT_EQ(d.MinConfidence("Human"), 0.5) << s;
  }
}

// Both an unset zone list and an empty one let every point through, even one outside 0..1.
TEST(IsPointAllowed, NoZonesAllowsEverything) {
  Config c;
  EXPECT_TRUE(c.IsPointAllowed(0.5, 0.5, "human"));
  c.DetectionZones.emplace();
  EXPECT_TRUE(c.IsPointAllowed(2, -1, "car"));
}

TEST(IsPointAllowed, ZoneTable) {
  struct Case {
    const char* name;
    std::vector<Zone> zones;
    double x, y;
    const char* cls;
    bool want;
  };
  // A zone limited by ObjectTypes applies only to the listed classes, matched without case. A zone
  // whose Type is not exactly "include" or "exclude" is ignored.
  const std::vector<Zone> include = {zone("include", kSquare)};
  const std::vector<Zone> humansOnly = {zone("include", kSquare, {"Human"})};
  const std::vector<Point> right = {{0.5, 0.25}, {1, 0.25}, {1, 0.75}, {0.5, 0.75}};
  // An exclude zone wins over an include zone whatever their order. Once any include zone exists,
  // a point in none of them is refused, while with only exclude zones a point outside them passes.
  const std::vector<Zone> exclFirst = {zone("exclude", right), zone("include", kSquare)};
  const std::vector<Zone> inclFirst = {zone("include", kSquare), zone("exclude", right)};
  const std::vector<Zone> onlyExclude = {zone("exclude", kSquare)};
  // Edges are half-open: points on the left and top edges are inside and points on the right and
  // bottom edges are outside, so only the top-left corner is held.
  const Case cases[] = {
      {"inside", include, 0.5, 0.5, "human", true},
      {"left of square", include, 0.1, 0.5, "human", false},
      {"left edge", include, 0.25, 0.5, "human", true},
      {"top edge", include, 0.5, 0.25, "human", true},
      {"right edge", include, 0.75, 0.5, "human", false},
      {"bottom edge", include, 0.5, 0.75, "human", false},
      {"top-left corner", include, 0.25, 0.25, "human", true},
      {"top-right corner", include, 0.75, 0.25, "human", false},
      {"bottom-left corner", include, 0.25, 0.75, "human", false},
      {"bottom-right corner", include, 0.75, 0.75, "human", false},
      {"other class ignores zone", humansOnly, 0.05, 0.05, "car", true},
      {"listed class outside", humansOnly, 0.05, 0.05, "human", false},
      {"listed class capitals inside", humansOnly, 0.5, 0.5, "HUMAN", true},
      {"in both, exclude first", exclFirst, 0.6, 0.5, "human", false},
      {"in both, include first", inclFirst, 0.6, 0.5, "human", false},
      {"include only", exclFirst, 0.3, 0.5, "human", true},
      {"in neither", inclFirst, 0.1, 0.1, "human", false},
      {"only exclude, outside", onlyExclude, 0.1, 0.1, "human", true},
      {"only exclude, inside", onlyExclude, 0.5, 0.5, "human", false},
      {"Include type is no type", {zone("Include", kSquare)}, 0.1, 0.1, "human", true},
      {"EXCLUDE type is no type", {zone("EXCLUDE", kSquare)}, 0.5, 0.5, "human", true},
      {"empty type is no type", {zone("", kSquare)}, 0.1, 0.1, "human", true},
      {"include of 2 points holds nothing",
       {zone("include", {{0, 0}, {1, 1}})},
       0.5,
       0.5,
       "human",
       false},
      {"other include holds it",
       {zone("include", {{0, 0}, {1, 1}}), zone("include", kSquare)},
       0.5,
       0.5,
       "human",
       true},
  };
  for (const Case& k : cases) {
    Config c;
    c.DetectionZones = k.zones;
    EXPECT_EQ(c.IsPointAllowed(k.x, k.y, k.cls), k.want) << k.name;
  }
  // A zone with no point list still counts as an include zone, like the two-point one above, so
  // with nothing else holding the point it is refused.
  Config nullPoints;
  nullPoints.DetectionZones = std::vector<Zone>{Zone{"include", "", std::nullopt, {}}};
  EXPECT_FALSE(nullPoints.IsPointAllowed(0.5, 0.5, "human"));
}

TEST(PointInPolygon, FewerThanThreePointsHoldNothing) {
  EXPECT_FALSE(pointInPolygon(0, 0, {}));
  std::vector<Point> one = {{0, 0}};
  EXPECT_FALSE(pointInPolygon(0, 0, one));
  std::vector<Point> two = {{0, 0}, {1, 1}};
  EXPECT_FALSE(pointInPolygon(0.5, 0.5, two));
}

// Swapping the vertex order reverses the winding, and every probe must get the same answer both
// ways.
TEST(PointInPolygon, WindingDoesNotMatter) {
  std::vector<Point> cw = {{0.1, 0.1}, {0.9, 0.2}, {0.5, 0.9}};
  std::vector<Point> ccw = {{0.1, 0.1}, {0.5, 0.9}, {0.9, 0.2}};
  const Point probes[] = {{0.5, 0.4}, {0.2, 0.8}, {0.5, 0.05}, {0.85, 0.5}, {0.4, 0.3}};
  for (const Point& p : probes) {
    EXPECT_EQ(pointInPolygon(p.X, p.Y, cw), pointInPolygon(p.X, p.Y, ccw)) << p.X << "," << p.Y;
  }
  EXPECT_TRUE(pointInPolygon(0.5, 0.4, cw));
  EXPECT_FALSE(pointInPolygon(0.2, 0.8, cw));
}

TEST(PointInPolygon, SelfCrossingFollowsEvenOdd) {
  // A bow tie: the two triangles are inside, the space above and below the crossing is not.
  std::vector<Point> bow = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  EXPECT_TRUE(pointInPolygon(0.1, 0.5, bow));
  EXPECT_TRUE(pointInPolygon(0.9, 0.5, bow));
  EXPECT_FALSE(pointInPolygon(0.5, 0.1, bow));
}

// Matching ignores case, including letters outside ASCII, but never trims spaces or matches
// prefixes.
TEST(ContainsType, Table) {
  struct Case {
    std::vector<std::string> list;
    const char* cls;
    bool want;
  } cases[] = {
      {{}, "car", false},
      {{"Car"}, "CAR", true},
      {{" car"}, "car", false},
      {{"car "}, "car", false},
      {{"person", "Human"}, "human", true},
      {{"hum"}, "human", false},
      {{"\xC3\x89l\xC3\xA8ve"}, "\xC3\xA9L\xC3\x88VE", true},  // Élève / éLÈVE
      {{"\xCE\xA3"}, "\xCF\x83", true},                        // Σ / σ
      {{"\xE2\x93\x90"}, "\xE2\x92\xB6", true},                // ⓐ / Ⓐ, circled letters
      {{"\xE2\x85\xBB"}, "\xE2\x85\xAB", true},                // ⅻ / Ⅻ, Roman numerals
  };
  for (const Case& k : cases) EXPECT_EQ(containsType(k.list, k.cls), k.want) << k.cls;
}

TEST(LowerText, UnicodeAndInvalidBytes) {
  EXPECT_EQ(lowerText("HuMaN"), "human");
  EXPECT_EQ(lowerText("\xC3\x84PFEL"), "\xC3\xA4pfel");  // Äpfel
  EXPECT_EQ(lowerText("\xE1\xBA\x9E"), "\xC3\x9F");      // capital sharp s to ß
  EXPECT_EQ(lowerText("\xC7\x85"), "\xC7\x86");          // title case Dž to dž
  // Invalid sequences (a lone lead byte, a stray continuation byte, an overlong form, an
  // encoded surrogate) are kept byte for byte; the letters around them are still lowered.
  EXPECT_EQ(lowerText("A\xC3"), "a\xC3");
  EXPECT_EQ(lowerText("\x80Z"), "\x80z");
  EXPECT_EQ(lowerText("\xC0\xC1X"), "\xC0\xC1x");
  EXPECT_EQ(lowerText("\xED\xA0\x80Q"), "\xED\xA0\x80q");
  // An embedded NUL byte is kept and the letter after it is still lowered, so the text is handled
  // by its length rather than as a C string.
  EXPECT_EQ(lowerText(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace quillfen
