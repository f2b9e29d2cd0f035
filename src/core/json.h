// JSON on the wire and on disk. Reading uses nlohmann/json behind the rules below; writing is
// our own, because the system's output rules are not those of any library's dump().
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"

namespace quillfen {

// ---- writing ----

// Appends s as a JSON string: \" \\ \b \f \n \r \t, other controls as \u00xx, < > & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd.
void appendJsonString(std::string& out, std::string_view s);
// Appends v in the shortest form that reads back to the same double, plain decimal for
// 1e-6 <= |v| < 1e21 and exponent form outside (1e-7, 1.5e+21), as JavaScript writes numbers.
void appendJsonNumber(std::string& out, double v);

// Streaming writer. indent 0 writes compact text; indent 2 writes the settings files' form
// (one member per line, nested levels indented two further spaces, empty {} and [] inline, no
// final line end).
class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0);
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A free-form value: object keys in ascending byte order, every number written as a double.
  JsonWriter& Value(const nlohmann::json& v);
  // Text that is already valid compact JSON (from compactRawJSON), written as it stands.
  JsonWriter& Raw(std::string_view json);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  int indent_;
  std::vector<int> counts_;  // members written so far at each open level
  bool afterKey_ = false;
};

// The raw_json form of a received message: white space outside strings removed, <, >, &,
// U+2028 and U+2029 escaped inside strings; keys, order and number literals as they stand.
// The text must be valid JSON.
std::string compactRawJSON(std::string_view raw);

// ---- reading ----

// Nesting deeper than this is refused with an error instead of recursing further.
inline constexpr int kMaxJsonDepth = 10000;

// Invalid UTF-8 sequences replaced by U+FFFD, each bad sequence once.
std::string repairUTF8(std::string_view s);

// Parses text as exactly one JSON value (settings files, broker payloads). On failure returns
// the reader's message and leaves out unchanged. J is nlohmann::json or nlohmann::ordered_json.
// Valid UTF-8 is parsed in place; only text that needs repair is copied. An unpaired surrogate
// escape reads as U+FFFD; a number literal beyond the range of a double (1e400) reads as an
// infinity of its sign, which no reader of this system takes as a number. An ordered_json
// object keeps every member in document order, repeated keys included; a json object keeps
// the last value of a repeated key.
template <typename J>
Error parseJson(std::string_view text, J& out);
// Parses the first JSON value of a request or reply body; whatever follows it is not read.
template <typename J>
Error parseFirstJson(std::string_view text, J& out);

// As parseFirstJson, for a body of which at most bound bytes were read. When the text is that
// long and ends inside its first value, the error is "JSON value not complete within <bound>
// bytes"; a fault before its end keeps the reader's own text.
template <typename J>
Error parseFirstJsonWithin(std::string_view text, size_t bound, J& out);

// Tells, as the pieces of a body arrive, whether its first JSON value is complete, so that
// reading can stop there. Each byte is looked at once and nothing is kept but a few counters. It
// says "complete" only where the reader, given the bytes up to that point, finds the value that
// it would find in the whole body, or the same fault: brackets, strings and escapes are followed
// as the reader follows them, and a number ends only at a byte that no number literal holds.
// Invalid text may never count as complete; the reader reports it once reading ends.
class FirstJsonValueEnd {
 public:
  // Takes the next piece; true once the first value is complete (it stays so, and later pieces
  // are not looked at).
  bool Feed(std::string_view piece);

 private:
  enum class State { before, container, string, number, literal, complete, never };
  State state_ = State::before;
  size_t offset_ = 0;   // bytes looked at so far
  size_t bomSeen_ = 0;  // bytes of a leading byte order mark
  size_t depth_ = 0;    // open objects and arrays
  bool escaped_ = false;
  const char* literal_ = nullptr;
  size_t matched_ = 0;
};

// Members of a decoded free-form object, each with the fallback of a missing key or a value of
// another JSON type: no value, no object, empty text, 0. A number beyond the range of a double
// reads as infinite; like a value of another type, it is no number here.
const nlohmann::json* member(const nlohmann::json& obj, const char* key);
const nlohmann::json* objectMember(const nlohmann::json& obj, const char* key);
const std::string& textMember(const nlohmann::json& obj, const char* key);
double numberMember(const nlohmann::json& obj, const char* key);

// Record decoding, member by member in document order: a key matches a field exactly first,
// else under Unicode simple case folding; unknown keys are ignored; a later member for a field
// replaces an earlier one; null leaves a field at its zero value (a later null does not undo an
// earlier value, as for a value of the wrong type); a value of the wrong type is an error for
// that field, decoding goes on with the other keys and the first error is returned. Integer fields
// take only integer literals within the signed 64-bit range; a number beyond the range of a double
// is a value of the wrong type for any field.
Error decodeAppConfig(const nlohmann::ordered_json& v, AppConfig& out);
Error decodeDeviceConfig(const nlohmann::ordered_json& v, deviceConfig& out);
Error decodeAppConfigChange(const nlohmann::ordered_json& v, appConfigChange& out);
Error decodeSnapSettings(const nlohmann::ordered_json& v, snapSettingsBody& out);

}  // namespace quillfen
