/*
 * Pins down the JSON layer over nlohmann::json through exact outputs and error texts. The writing
 * side covers string escaping, number form, the chained JsonWriter, free-form values and
 * compacting of raw text. The reading side covers one-value and first-value parsing, reading
 * within a byte bound, and the incremental FirstJsonValueEnd scanner, which must agree with the
 * reader. Decoding into AppConfig and deviceConfig is tested for key matching, null handling and
 * how a field of the wrong type is reported and zeroed.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/unicode_case.h"

namespace quillfen {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// jsonString and jsonNumber wrap the appending writers so that each case compares one fresh
// string.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string jsonNumber(double v) {
  std::string out;
  appendJsonNumber(out, v);
  return out;
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"héllo 😀", "\"héllo 😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffdz")"},                        // truncated sequence: one replacement
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: lead and continuation
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"ok\xf0\x9f\x98", R"("ok\ufffd")"},                    // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

// Numbers use the shortest digits that read back to the same double. They stay in plain form from
// 1e-6 up to 1e20, and switch to exponent form beyond that with an explicit "+" for large values.
// -0 prints as 0, and NaN or infinity as null. 9007199254740993.0 is not representable and is
// already 9007199254740992 as a double.
TEST(JsonWrite, NumberForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {123456789012, "123456789012"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.v), c.want) << c.want;
}

// Every call returns the writer, so a whole document chains. The largest uint64 checks that Uint
// writes all 20 digits exactly.
void writeSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("a").BeginArray().Int(1).Double(2.5).Bool(true).Null().String("x").EndArray();
  w.Key("b").BeginObject().EndObject();
  w.Key("c").BeginArray().EndArray();
  w.Key("d").BeginObject().Key("e").Uint(18446744073709551615u).EndObject();
  w.EndObject();
}

TEST(JsonWrite, CompactAndIndentedForms) {
  JsonWriter compact;
  writeSample(compact);
  EXPECT_EQ(compact.str(),
            R"({"a":[1,2.5,true,null,"x"],"b":{},"c":[],"d":{"e":18446744073709551615}})");

  // With an indent of 2, each member or element takes its own line, two spaces deeper per level.
  // Empty containers still collapse to {} and [].
  JsonWriter indented(2);
  writeSample(indented);
  EXPECT_EQ(indented.str(), R"({
  "a": [
    1,
    2.5,
    true,
    null,
    "x"
  ],
  "b": {},
  "c": [],
  "d": {
    "e": 18446744073709551615
  }
})");

  // A lone top-level empty array gives just "[]", with no trailing newline.
  JsonWriter top(2);
  top.BeginArray().EndArray();
  EXPECT_EQ(top.str(), "[]");
}

// Value writes a parsed json with its keys sorted bytewise, so "Z" comes before "a". -0.0 comes
// out as 0, 1e21 as 1e+21, and "<" is escaped. 12345678901234567890 comes out as
// 12345678901234567000, the shortest digits of its nearest double, unlike the exact Uint output
// above. Raw text goes in as given.
TEST(JsonWrite, FreeFormValue) {
  json v;
  ASSERT_FALSE(parseJson(R"({"b":1,"a":[2,{"d":1e21,"c":"<"}],"e":{},"f":[],"g":null,
                            "Z":-0.0,"h":12345678901234567890})",
                         v));
  JsonWriter w;
  w.BeginObject().Key("raw").Raw(R"({"z":1})").Key("v").Value(v).EndObject();
  EXPECT_EQ(w.str(),
            R"({"raw":{"z":1},"v":{"Z":0,"a":[2,{"c":"\u003c","d":1e+21}],"b":1,"e":{},"f":[],)"
            R"("g":null,"h":12345678901234567000}})");
}

TEST(JsonWrite, FreeFormValueNestsWithoutRecursion) {
  constexpr int kDepth = 100000;
  // cur always points at the innermost array, so the root plus 99999 pushes make kDepth levels.
  json root = json::array();
  json* cur = &root;
  for (int i = 1; i < kDepth; i++) {
    cur->push_back(json::array());
    cur = &cur->back();
  }
  JsonWriter w;
  w.Value(root);
  EXPECT_EQ(w.str(), std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(JsonWrite, CompactRawJSON) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {" { \"b\" : [ 1 , 2.50, -0, 1E5 ] ,\n\t\"a\" : { } }\r\n",
       R"({"b":[1,2.50,-0,1E5],"a":{}})"},
      {R"({"t" : "a b <&> c"})", R"({"t":"a b \u003c\u0026\u003e c"})"},
      {R"(["a\" b" , "\\" , "\u0041 x"])", R"(["a\" b","\\","\u0041 x"])"},
      {"[\"\u2028 \u2029\", \"\xff\"]", R"(["\u2028 \u2029","\ufffd"])"},
      {"[\"ü 😀\"]", "[\"ü 😀\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactRawJSON(c.in), c.want) << c.in;
}

// parseJson wants exactly one value with only whitespace around it. parseFirstJson takes the
// leading value and ignores what follows. An embedded NUL counts as trailing input after "{}", but
// inside a string it makes both fail. 1e400 is accepted as infinity and dumps as null.
TEST(JsonRead, OneValueOrFirstValue) {
  struct Case {
    std::string in;
    bool wholeOK;
    bool firstOK;
    const char* firstDump;
  } cases[] = {
      {" {\"a\":1} \n", true, true, R"({"a":1})"},
      {"{} x", false, true, "{}"},
      {"[1] [2]", false, true, "[1]"},
      {"123 456", false, true, "123"},
      {"\"s\"garbage", false, true, R"("s")"},
      {"", false, false, ""},
      {"  ", false, false, ""},
      {"[1,", false, false, ""},
      {"x", false, false, ""},
      {"{\"a\" 1}", false, false, ""},
      {"1e400", true, true, "null"},  // an infinity, which the library writes as null
      {std::string("{}\0x", 4), false, true, "{}"},
      {std::string("{\"a\":\"b\0\"}", 10), false, false, ""},
  };
  for (const auto& c : cases) {
    // The "untouched" sentinel shows that a failed parseJson writes nothing into its target.
    json whole = "untouched";
    const Error wholeErr = parseJson(c.in, whole);
    EXPECT_EQ(!wholeErr, c.wholeOK) << c.in;
    if (wholeErr) {
      EXPECT_EQ(whole, "untouched") << c.in;
    }
    json first;
    const Error firstErr = parseFirstJson(c.in, first);
    EXPECT_EQ(!firstErr, c.firstOK) << c.in;
    if (!firstErr) {
      EXPECT_EQ(first.dump(), c.firstDump) << c.in;
    }
  }
}

// Valid JSON that the library alone would refuse: numbers beyond the range of a double stand
// as infinities of their sign, unpaired surrogate escapes as U+FFFD; everything else as usual.
TEST(JsonRead, OutOfRangeNumbersAndUnpairedSurrogates) {
  ordered_json v;
  ASSERT_FALSE(parseJson(
      R"({"a":1e400,"b":[-1e999, 1e308, 1e-400, 2],"c":"\ud800x\uDC00\ud83d\ude00\ud800",)"
      R"("\udfff":-)" +
          std::string(400, '9') + "}",
      v));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(v["a"].get<double>(), inf);
  EXPECT_EQ(v["b"][0].get<double>(), -inf);
  EXPECT_EQ(v["b"][1].get<double>(), 1e308);
  EXPECT_EQ(v["b"][2].get<double>(), 0);
  EXPECT_EQ(v["b"][3], 2);
  EXPECT_EQ(v["c"], "\xEF\xBF\xBDx\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(v["\xEF\xBF\xBD"].get<double>(), -inf);
  // Mending the text leaves real faults as they were.
  EXPECT_EQ(parseJson("[1e400,]", v),
            "parse error at line 1, column 8: syntax error while parsing value - unexpected ']'; "
            "expected '[', '{', or a literal");
}

// Input that ends too early gives a text without a position. Other faults give line, column and
// the library's own message.
TEST(JsonRead, ErrorTextsAreClear) {
  json v;
  EXPECT_EQ(parseJson("", v), "unexpected end of JSON input");
  EXPECT_EQ(parseJson("{\"a\":[1,", v), "unexpected end of JSON input");
  EXPECT_EQ(parseJson("x", v),
            "parse error at line 1, column 1: syntax error while parsing value - invalid literal");
  const Error trailing = parseJson("{} }", v);
  ASSERT_TRUE(trailing);
  EXPECT_NE(trailing->find("expected end of input"), std::string::npos) << *trailing;

  // A 100000-byte unterminated string must not leak into the message, which stays within 210
  // bytes.
  const Error huge = parseJson("\"" + std::string(100000, 'a'), v);
  ASSERT_TRUE(huge);
  EXPECT_LE(huge->size(), 210u);
}

// The texts give where and what went wrong, never the input around it: a malformed reply can
// hold a signed URL, and these texts are logged and served.
TEST(JsonRead, ErrorTextsHoldNoInput) {
  const std::string secret = "https://bucket.example/k?X-Sig=s3cr3t";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"{\"url\":\"" + secret + "\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"url\":\"" + secret + "\\q\"}",
       "parse error at line 1, column 47: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
      {"{\"url\":\"" + secret + "\\u12\"}",
       "parse error at line 1, column 50: syntax error while parsing value - invalid string: "
       "'\\u' must be followed by 4 hex digits"},
      {"{\"url\":" + secret + "}",
       "parse error at line 1, column 8: syntax error while parsing value - invalid literal"},
      {"{\"url\":1." + secret + "}",
       "parse error at line 1, column 10: syntax error while parsing value - invalid number; "
       "expected digit after '.'"},
      // The quoted token may itself look like the library's words.
      {"{\"" + secret + "'; expected x\x01\":1}",
       "parse error at line 1, column 53: syntax error while parsing object key - invalid "
       "string: control character U+0001 (SOH) must be escaped to \\u0001; expected string "
       "literal"},
      {"{\"url\":\"" + secret + "\"} tail", ""},  // only the exact reader refuses it
  };
  for (const auto& c : cases) {
    json v;
    const Error err = parseJson(c.in, v);
    ASSERT_TRUE(err) << c.in;
    // An empty want leaves that case's text unpinned. Every case must still leave out the input
    // and the library's "last read" excerpt.
    if (!c.want.empty()) {
      EXPECT_EQ(*err, c.want);
    }
    EXPECT_EQ(err->find("bucket"), std::string::npos) << *err;
    EXPECT_EQ(err->find("s3cr3t"), std::string::npos) << *err;
    EXPECT_EQ(err->find("last read"), std::string::npos) << *err;
  }
}

// A body read up to a bound: a value still open where the bound cut it is named as such; a fault
// before the cut, or a body that ended before the bound, keeps the reader's own text.
TEST(JsonRead, FirstValueWithinABound) {
  const std::string notComplete = "JSON value not complete within 16 bytes";
  struct Case {
    std::string in;    // the bytes read, at most the bound
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"url":"abcdefg")", notComplete},  // 16 bytes, the object still open
      {R"({"url":"abcdefgh)", notComplete},  // inside a string
      {R"({"url":"a","k":1)", notComplete},
      {R"(["a",1,2,3,4,1.5)", notComplete},  // the number could go on
      {R"(      [true,fals)", notComplete},
      {"[\"abcdefghijklm\xC3", notComplete},  // a UTF-8 sequence cut in two
      {R"({"url":"abcdef"})", ""},            // complete with the last byte
      {R"({"url":"abcde"} )", ""},
      {R"({"u":"a"}     {")", ""},  // whatever follows the first value
      {"1234567890123456", ""},     // a number that ends with the text
      {"{\"url\":\"a\"\x00     ",
       "unexpected end of JSON input"},  // a NUL ends the library's input before the bound
      {R"({"url":"a"]     )",
       "parse error at line 1, column 11: syntax error while parsing object - unexpected ']'; "
       "expected '}'"},
      {R"({"url":"a",    )", "unexpected end of JSON input"},  // 15 bytes: the body ended
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ordered_json v;
    // The bound is 16. A value still open counts as incomplete only when the input fills all 16
    // bytes, so the 15-byte case keeps the reader's end-of-input text.
    const Error err = parseFirstJsonWithin(c.in, 16, v);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << *err;
    } else {
      EXPECT_EQ(err, c.want) << c.in;
    }
  }
}

// Where the first value of a body ends, told piece by piece. Wherever it says "complete", the
// reader finds in the bytes up to there what it finds in the whole body.
TEST(FirstJsonValueEnd, EndsWhereTheReaderEnds) {
  // Feed takes successive pieces and returns true once the bytes so far hold a whole first value.
  // One leading UTF-8 byte order mark is skipped, so "\xEF\xBB\xBF {}x" ends at 3+1+2 = 6 bytes. A
  // partial or doubled mark never completes. Literals end at their last letter, but a number needs
  // the byte after it, so "-12.5e+3," ends at 9 and a bare "12" never does. Brackets and escaped
  // quotes inside strings do not count.
  struct Case {
    std::string in;
    size_t end;  // bytes up to and including the one that completes the value; 0: never
  } cases[] = {
      {R"({"url":"u"} rest)", 11},
      {R"( [1,[2,{"a":"]}\"\\"}]] x)", 23},
      {R"({"a":"}"})", 9},
      {R"("top \" level" x)", 14},
      {"\xEF\xBB\xBF {}x", 6},
      {"\xEF\xBB {}", 0},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", 0},
      {" {}\xEF\xBB\xBF", 3},
      {"true x", 4},
      {"false", 5},
      {"null]", 4},
      {"nul", 0},
      {"nulL {}", 0},
      {"-12.5e+3,", 9},  // the byte after a number ends it
      {"12", 0},         // only the body's end does
      {"x {}", 0},
      {"", 0},
      {"\n\t\r ", 0},
      {R"({"a":[1,2)", 0},
      {"{\"a\":\"\\\"}\"", 0},
      {"]", 0},
      {std::string(100000, '[') + std::string(100000, ']'), 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    // Byte by byte: the first byte after which it is complete.
    FirstJsonValueEnd bytes;
    size_t end = 0;
    for (size_t i = 0; i < c.in.size() && end == 0; i++) {
      if (bytes.Feed(std::string_view(c.in).substr(i, 1))) end = i + 1;
    }
    EXPECT_EQ(end, c.end);
    if (c.end != 0) {
      // Once complete, the scanner stays complete whatever it is fed next.
      EXPECT_TRUE(bytes.Feed("x"));  // it stays complete
    }

    // Whole, and in two pieces split anywhere, it agrees.
    FirstJsonValueEnd whole;
    EXPECT_EQ(whole.Feed(c.in), c.end != 0);
    // For each cut from 0 to 40, the first piece alone completes the value only if the end lies
    // inside it. Otherwise the second piece must complete it. A cut at 0 feeds an empty piece
    // first.
    for (size_t cut = 0; cut <= std::min<size_t>(c.in.size(), 40); cut++) {
      FirstJsonValueEnd two;
      const bool first = two.Feed(std::string_view(c.in).substr(0, cut));
      EXPECT_EQ(first, c.end != 0 && c.end <= cut);
      EXPECT_EQ(first || two.Feed(std::string_view(c.in).substr(cut)), c.end != 0) << cut;
    }

    if (c.end == 0) continue;
    // The trailing underscore is needed because `whole` already names the scanner in this scope.
    json whole_, prefix;
    const Error wholeErr = parseFirstJson(c.in, whole_);
    const Error prefixErr = parseFirstJson(c.in.substr(0, c.end), prefix);
    // Parsing only the first `end` bytes must give the same error and the same value as parsing
    // the whole body.
    EXPECT_EQ(prefixErr, wholeErr);
    EXPECT_EQ(prefix, whole_);
  }
}

// Keys and string values with invalid UTF-8 are repaired as the writer repairs them. "\xe2\x82"
// cut off by z gives one U+FFFD, and a stray \xc0 gives another. repairUTF8 leaves valid text
// alone and turns a cut four-byte sequence into a single U+FFFD.
TEST(JsonRead, InvalidUTF8IsRepaired) {
  json v;
  ASSERT_FALSE(parseJson("{\"k\xff\":\"a\xe2\x82z\xc0\"}", v));
  EXPECT_EQ(v.begin().key(), "k\uFFFD");
  EXPECT_EQ(v.begin().value(), "a\uFFFDz\uFFFD");
  EXPECT_EQ(repairUTF8("ok é"), "ok é");
  EXPECT_EQ(repairUTF8("\xf0\x9f\x98"), "\uFFFD");
}

TEST(JsonRead, NestingDepthIsBounded) {
  // nested(d, open, close) wraps the literal 1 in d opens and d closes; nested(2, "[", "]") is
  // "[[1]]".
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; i++) s += open;
    s += "1";
    for (int i = 0; i < depth; i++) s += close;
    return s;
  };
  json v;
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth, "[", "]"), v));
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth, "{\"a\":", "}"), v));

  const std::string deepErr =
      "exceeded max depth of " + std::to_string(kMaxJsonDepth) + " nested values";
  // One level past kMaxJsonDepth fails, for arrays and objects alike. Five million unclosed
  // brackets get the depth error, not the end-of-input one.
  EXPECT_EQ(parseJson(nested(kMaxJsonDepth + 1, "[", "]"), v), deepErr);
  EXPECT_EQ(parseJson(nested(kMaxJsonDepth + 1, "{\"a\":", "}"), v), deepErr);
  EXPECT_EQ(parseJson(std::string(5000000, '['), v), deepErr);

  // Only the first value counts towards the limit of a body.
  EXPECT_FALSE(parseFirstJson("[[1]] " + std::string(kMaxJsonDepth * 2, '['), v));
  // Brackets inside strings are text, not nesting.
  EXPECT_FALSE(parseJson("[\"" + std::string(kMaxJsonDepth * 2, '[') + "\"]", v));
}

// ordered_json keeps document order, where plain json sorted the keys in the free-form test.
TEST(JsonRead, OrderedReaderKeepsDocumentOrder) {
  ordered_json v;
  ASSERT_FALSE(parseJson(R"({"b":1,"a":2,"c":3})", v));
  EXPECT_EQ(v.dump(), R"({"b":1,"a":2,"c":3})");
}

// decodeApp parses into ordered_json so that keys arrive in document order. It fails the test on
// invalid JSON, returns the decoded AppConfig and passes decodeAppConfig's error out through err.
AppConfig decodeApp(const std::string& text, Error& err) {
  ordered_json v;
  EXPECT_FALSE(parseJson(text, v)) << text;
  AppConfig a;
  err = decodeAppConfig(v, a);
  return a;
}

TEST(JsonDecode, AppConfigKeysAndTypes) {
  Error err;
  AppConfig a = decodeApp(
      R"({"METADATA_URL":"m","Presign_Url":"p","config_url":"c","GIF_OFF":true,"unknown":[1],
          "snapshots_off":null,"snapshots_max":7})",
      err);
  EXPECT_FALSE(err);
  EXPECT_EQ(a.MetadataURL, "m");
  EXPECT_EQ(a.PresignURL, "p");
  EXPECT_EQ(a.ConfigURL, "c");
  EXPECT_TRUE(a.GifOff);
  // snapshots_off is null, so it keeps its default of false. The unknown key is ignored.
  EXPECT_FALSE(a.SnapshotsOff);
  EXPECT_EQ(a.SnapshotsMax, 7);

  // Keys are taken in document order, so the last spelling of a field wins.
  EXPECT_EQ(decodeApp(R"({"metadata_url":"a","Metadata_URL":"b"})", err).MetadataURL, "b");
  EXPECT_EQ(decodeApp(R"({"Metadata_URL":"b","metadata_url":"a"})", err).MetadataURL, "a");
  // Repeated keys too, in document order: the last value stands.
  EXPECT_TRUE(decodeApp(R"({"gif_off":true,"GIF_OFF":false,"gif_off":true})", err).GifOff);
  EXPECT_FALSE(decodeApp(R"({"gif_off":true,"GIF_OFF":true,"gif_off":false})", err).GifOff);
  // Case folding is Unicode's simple one: long s and the Kelvin sign fold like s and k.
  EXPECT_TRUE(decodeApp(R"({"\u017Fnap\u017Fhots_off":true})", err).SnapshotsOff);
  EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_FALSE(equalFold("\xC3\x9F", "ss"));    // ß has no simple folding to ss
  // Null leaves the field as it was.
  EXPECT_EQ(
      decodeApp(R"({"metadata_url":"a","metadata_url ":1,"METADATA_URL":null})", err).MetadataURL,
      "a");
}

// A value of the wrong type zeroes its field while the other fields still decode. presign_url
// holds 5 and comes out empty, yet only the gif_off error is reported.
TEST(JsonDecode, WrongTypeZeroesOnlyItsField) {
  Error err;
  AppConfig a =
      decodeApp(R"({"metadata_url":"u","gif_off":"yes","snapshots_max":3,"presign_url":5})", err);
  EXPECT_EQ(err, "cannot decode string into AppConfig.gif_off of type flag");
  EXPECT_EQ(a.MetadataURL, "u");
  EXPECT_FALSE(a.GifOff);
  EXPECT_EQ(a.SnapshotsMax, 3);
  EXPECT_EQ(a.PresignURL, "");

  struct Case {
    const char* text;
    const char* err;
  } tops[] = {
      {"null", nullptr},
      {"{}", nullptr},
      {"[]", "cannot decode array into AppConfig"},
      {"\"x\"", "cannot decode string into AppConfig"},
      {"0", "cannot decode number into AppConfig"},
  };
  // At top level, null and {} decode without error. An array, string or number is refused with
  // just the type name AppConfig.
  for (const auto& c : tops) {
    decodeApp(c.text, err);
    EXPECT_EQ(err, c.err ? Error(c.err) : std::nullopt) << c.text;
  }
}

// snapshots_max takes only integer literals within int64. Values out of range, fractions, exponent
// forms such as "5.0" or "1e2", strings and booleans fail and leave 0.
TEST(JsonDecode, IntegerFieldsTakeOnlyIntegerLiterals) {
  struct Case {
    const char* literal;
    bool ok;
    int64_t want;
  } cases[] = {
      {"5", true, 5},
      {"-5", true, -5},
      {"0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"-9223372036854775809", false, 0},
      {"5.0", false, 0},
      {"1e2", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    Error err;
    AppConfig a = decodeApp(std::string(R"({"snapshots_max":)") + c.literal + "}", err);
    EXPECT_EQ(!err, c.ok) << c.literal;
    EXPECT_EQ(a.SnapshotsMax, c.want) << c.literal;
  }
  Error err;
  decodeApp(R"({"snapshots_max":1.5})", err);
  // For a fractional number, the error quotes the number itself.
  EXPECT_EQ(err, "cannot decode number 1.5 into AppConfig.snapshots_max of type integer");
}

// face_score accepts the integer 1 and a null score stays 0. Null list entries become default
// records: the third zone has an empty Type, a null point is {0,0} and a null class is "". Null
// points leave Points empty, while null vertices give an empty vector. 1.5e1 reads as 15.
TEST(JsonDecode, DeviceConfigNestedRecords) {
  ordered_json v;
  ASSERT_FALSE(parseJson(R"({
    "Human_Score": 0.6, "face_score": 1, "vehicle_score": null, "extra": {"x": 1},
    "detection_zones": [
      {"TYPE": "include", "points": [{"X": 0.1, "y": 0.2}, null], "objecttypes": ["human"]},
      {"type": "exclude", "points": null, "name": "n"},
      null
    ],
    "detections": [
      {"ID": 7, "name": "gate", "type": "lineCrossing", "classes": ["human", null],
       "p1": {"x": 0, "y": 0.5}, "P2": null, "vertices": null, "dwell_sec": 3,
       "threshold": -2, "COOLDOWN_SEC": 1.5e1}
    ],
    "rtsp_params": "fps=15"
  })",
                         v));
  deviceConfig dc;
  EXPECT_FALSE(decodeDeviceConfig(v, dc));
  EXPECT_EQ(dc.HumanScore, 0.6);
  EXPECT_EQ(dc.FaceScore, 1);
  EXPECT_EQ(dc.VehicleScore, 0);
  EXPECT_EQ(dc.RtspParams, "fps=15");
  ASSERT_TRUE(dc.DetectionZones);
  ASSERT_EQ(dc.DetectionZones->size(), 3u);
  const Zone& z0 = (*dc.DetectionZones)[0];
  EXPECT_EQ(z0.Type, "include");
  ASSERT_TRUE(z0.Points);
  EXPECT_EQ(*z0.Points, (std::vector<Point>{{0.1, 0.2}, {0, 0}}));
  EXPECT_EQ(z0.ObjectTypes, std::vector<std::string>{"human"});
  EXPECT_FALSE((*dc.DetectionZones)[1].Points);
  EXPECT_EQ((*dc.DetectionZones)[1].Name, "n");
  EXPECT_EQ((*dc.DetectionZones)[2].Type, "");

  ASSERT_TRUE(dc.Detections);
  ASSERT_EQ(dc.Detections->size(), 1u);
  const Detection& d = (*dc.Detections)[0];
  EXPECT_EQ(d.ID, 7);
  EXPECT_EQ(d.Classes, (std::vector<std::string>{"human", ""}));
  EXPECT_EQ(d.P1, (Point{0, 0.5}));
  EXPECT_FALSE(d.P2);
  EXPECT_TRUE(d.Vertices.empty());
  EXPECT_EQ(d.DwellSec, 3);
  EXPECT_EQ(d.Threshold, -2);
  EXPECT_EQ(d.CooldownSec, 15);
}

// Errors name the innermost record and field, such as Detection.id or Point.x. A list entry of the
// wrong kind names the list field and the entry type. With two bad fields in the last object case,
// only the rtsp_params one is reported.
TEST(JsonDecode, DeviceConfigErrors) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"detections":[{"id":"1"}]})", "cannot decode string into Detection.id of type integer"},
      {R"({"detections":{}})", "cannot decode object into deviceConfig.detections of type list"},
      {R"({"detections":[3]})",
       "cannot decode number into deviceConfig.detections of type Detection"},
      {R"({"detections":[{"classes":[1]}]})",
       "cannot decode number into Detection.classes of type text"},
      {R"({"detections":[{"p1":[0,1]}]})", "cannot decode array into Detection.p1 of type Point"},
      {R"({"detection_zones":[{"points":[{"x":"0"}]}]})",
       "cannot decode string into Point.x of type number"},
      {R"({"rtsp_params":false,"human_score":"0.5"})",
       "cannot decode boolean into deviceConfig.rtsp_params of type text"},
      {"[]", "cannot decode array into deviceConfig"},
  };
  for (const auto& c : cases) {
    ordered_json v;
    ASSERT_FALSE(parseJson(c.text, v)) << c.text;
    deviceConfig dc;
    EXPECT_EQ(decodeDeviceConfig(v, dc), c.err) << c.text;
  }
}

}  // namespace
}  // namespace quillfen
