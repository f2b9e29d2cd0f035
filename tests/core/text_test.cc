/*
 * Checks the text formatters case by case against exact strings. Durations print in hours, minutes
 * and seconds down to nanoseconds. Lists print in brackets, separated by spaces. Text is quoted
 * with escapes, floats print as shortest round-trip numbers, and a rule prints field by field
 * using those same forms. Each failing case prints its input.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillfen {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The unit follows the size: ns below 1µs, µs below 1ms, ms below 1s, plain seconds below a
// minute, then h, m and s. Trailing zeros are trimmed, so 2500ms is 2.5s, and zero prints as 0s.
// The int64 minimum of -9223372036854775808ns is 9223372036.854775808s, which is 2562047h, 47m and
// 16.854775808s. That shows negating it does not overflow.
TEST(Text, DurationText) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(850), "850ns"},
      {nanoseconds(1000), "1µs"},
      {nanoseconds(12500), "12.5µs"},
      {nanoseconds(999999), "999.999µs"},
      {milliseconds(1), "1ms"},
      {nanoseconds(35123456), "35.123456ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(90), "1m30s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3661) + milliseconds(500), "1h1m1.5s"},
      {hours(100), "100h0m0s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-850), "-850ns"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

TEST(Text, ListText) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"human"}), "[human]");
  // An empty element still adds its separating space, giving "[human car ]".
  EXPECT_EQ(listText({"human", "car", ""}), "[human car ]");
}

TEST(Text, QuoteText) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"gate 1", R"("gate 1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"héllo 😀 日本", "\"héllo 😀 日本\""},
      {"\u00a0\u00ad\u2028", R"("\u00a0\u00ad\u2028")"},  // spaces and format characters
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},      // truncated sequence: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

// Prints the shortest digits that round-trip, as with 0.1 + 0.2. Plain notation is used for
// decimal exponents from -4 through 20, and exponent form outside that range with a sign and at
// least two digits. NaN and the infinities are spelled as NaN, +Inf and -Inf.
TEST(Text, FloatText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatText(c.v), c.want) << c.want;
}

TEST(Text, DetectionText) {
  // In a default rule, an absent class list prints as [] and absent points as <nil>.
  EXPECT_EQ(detectionText(Detection{}),
            "{ID:0 Name: Type: Classes:[] Vertices:[] P1:<nil> P2:<nil> InDirection: TriggerOn: "
            "DwellSec:0 Threshold:0 Operator: MinConfidence:0 MinBboxAreaPct:0 MaxBboxAreaPct:0 "
            "CooldownSec:0}");

  Detection d;
  d.Name = "x";
  d.Classes = std::vector<std::string>{"a", "b"};
  d.Vertices = {{0.5, 0.25}, {1, 0}};
  d.P2 = Point{1, 0};
  d.InDirection = "aToB";
  d.TriggerOn = "in";
  d.DwellSec = 2.5;
  d.Threshold = -3;
  d.Operator = ">=";
  d.MinConfidence = 0.1;
  d.MinBboxAreaPct = 1e-05;
  d.MaxBboxAreaPct = 50;
  d.CooldownSec = 30;
  // Points print as {X: Y:}, floats go through floatText (1e-05), and negative integers keep their
  // sign.
  EXPECT_EQ(detectionText(d),
            "{ID:0 Name:x Type: Classes:[a b] Vertices:[{X:0.5 Y:0.25} {X:1 Y:0}] P1:<nil> "
            "P2:{X:1 Y:0} InDirection:aToB TriggerOn:in DwellSec:2.5 Threshold:-3 Operator:>= "
            "MinConfidence:0.1 MinBboxAreaPct:1e-05 MaxBboxAreaPct:50 CooldownSec:30}");
}

}  // namespace
}  // namespace quillfen
