#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/record_reader.h"
#include "core/text.h"
#include "core/text_detail.h"
#include "core/unicode_case.h"

namespace quillfen {

// ---- writing ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Bytes of a string body that are copied as they stand.
inline bool plainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Writes the non-ASCII sequence at p[0..n): U+2028/U+2029 escaped, bad sequences as \ufffd.
// Returns the number of bytes consumed.
size_t appendNonASCII(std::string& out, const unsigned char* p, size_t n) {
  const detail::Utf8Step st = detail::utf8Decode(p, n);
  if (!st.ok) {
    out += "\\ufffd";
  } else if (st.cp == 0x2028 || st.cp == 0x2029) {
    appendUnicodeEscape(out, st.cp);
  } else {
    out.append(reinterpret_cast<const char*>(p), st.len);
  }
  return st.len;
}

// Writes one character of a string body that plainStringByte refused.
size_t appendStringSpecial(std::string& out, const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c >= 0x80) return appendNonASCII(out, p, n);
  if (const char* esc = detail::backslashEscape(c, false)) {
    out += esc;
  } else {
    appendUnicodeEscape(out, c);  // other controls and < > &
  }
  return 1;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out += '"';
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; i < n;) {
    if (plainStringByte(p[i])) {
      i++;
      continue;
    }
    out.append(s.data() + run, i - run);
    i += appendStringSpecial(out, p + i, n - i);
    run = i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

// NaN and infinities have no JSON form; they are written as null so that the output stays a
// valid document (parsed input never holds them).
void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {  // -0 too
    out += '0';
    return;
  }
  if (v < 0) out += '-';
  const detail::Digits g = detail::shortestDigits(v);
  if (g.exp >= -6 && g.exp < 21) {
    detail::appendPlain(out, g);
  } else {
    detail::appendExponent(out, g, 1);
  }
}

JsonWriter::JsonWriter(int indent) : indent_(indent) {}

void JsonWriter::newline() {
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(counts_.size() * indent_, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  newline();
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  appendJsonNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

// Iterative, so that no nesting depth can exhaust the stack.
JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> open;
  // Writes a scalar or opens a container; a non-empty container is pushed for its members.
  auto start = [&](const nlohmann::json& x) {
    switch (x.type()) {
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array:
        if (x.is_object()) {
          BeginObject();
        } else {
          BeginArray();
        }
        open.push_back({&x, x.cbegin()});
        break;
      case nlohmann::json::value_t::string:
        String(x.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::boolean:
        Bool(x.get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        Double(x.get<double>());
        break;
      default:  // null, and the binary and discarded kinds, which parsing never produces
        Null();
    }
  };
  start(v);
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        EndObject();
      } else {
        EndArray();
      }
      open.pop_back();
      continue;
    }
    auto member = top.next++;
    if (top.container->is_object()) Key(member.key());
    start(*member);  // may grow `open`; `top` is not used afterwards
  }
  return *this;
}

std::string compactRawJSON(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  std::string out;
  out.reserve(n);
  bool inString = false;
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (!inString) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += static_cast<char>(c);
      inString = c == '"';
      i++;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += '"';
      i++;
    } else if (c == '\\') {
      // An escape stands as written; the escaped character is never a closing quote.
      out.append(raw.data() + i, std::min<size_t>(2, n - i));
      i += 2;
    } else if (c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(out, c);
      i++;
    } else if (c >= 0x80) {
      i += appendNonASCII(out, p + i, n - i);
    } else {
      out += static_cast<char>(c);
      i++;
    }
  }
  return out;
}

// ---- reading ----

std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    const detail::Utf8Step st = detail::utf8Decode(p + i, n - i);
    if (!st.ok) {
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      run = i + st.len;
    }
    i += st.len;
  }
  out.append(s.data() + run, n - run);
  return out;
}

namespace {

// A number literal of the text beyond the range of a double: the how-manieth number of the
// document it is, and its sign.
struct OutOfRange {
  uint64_t ordinal;
  bool negative;
};

// The library's DOM built through its event interface, with three differences: nesting is
// bounded, an ordered_json object keeps every member in document order (a repeated key
// included, so that record decoding can take them in that order), and the numbers listed in
// outOfRange stand in the tree as infinities of their sign.
template <typename J>
class DomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // size: the length of the text parsed, to tell a fault at its end from one inside it.
  DomBuilder(J& root, const std::vector<OutOfRange>& outOfRange, size_t size)
      : root_(root), outOfRange_(outOfRange), size_(size) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return number(v); }
  bool number_unsigned(number_unsigned_t v) { return number(v); }
  bool number_float(number_float_t v, const string_t& /*literal*/) { return number(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& /*v*/) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t /*len*/) { return enter(J::value_t::object); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t /*len*/) { return enter(J::value_t::array); }
  bool end_array() { return leave(); }

  bool key(string_t& k) {
    J& object = *open_.back();
    if constexpr (requires { typename J::object_t::Container; }) {
      auto& members = static_cast<typename J::object_t::Container&>(
          object.template get_ref<typename J::object_t&>());
      members.emplace_back(std::move(k), nullptr);
      member_ = &members.back().second;
    } else {
      member_ = &object[std::move(k)];  // a repeated key: the later value replaces the earlier
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    error_ = errorText(ex.what(), last_token);
    // The library counts the end of the input as one more character read: a fault found there
    // means that the text ended while the value was still open.
    endedOpen_ = position > size_;
    // What the library refuses although it is valid JSON: a number beyond the range of a double
    // (out_of_range 406) and an escaped surrogate without its other half.
    mendable_ =
        ex.id == 406 || std::string_view(ex.what()).find("surrogate") != std::string_view::npos;
    return false;
  }

  std::string error() const { return error_.empty() ? "invalid JSON" : error_; }
  bool mendable() const { return mendable_; }
  // The parse failed because the text ended inside the value.
  bool endedOpen() const { return endedOpen_; }

 private:
  template <typename V>
  bool put(V&& v) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      last_ = &root_;
    } else if (open_.back()->is_array()) {
      auto& items = open_.back()->template get_ref<typename J::array_t&>();
      items.emplace_back(std::forward<V>(v));
      last_ = &items.back();
    } else {
      *member_ = J(std::forward<V>(v));
      last_ = member_;
    }
    return true;
  }

  template <typename V>
  bool number(V v) {
    const uint64_t ordinal = numbers_++;
    if (nextOutOfRange_ < outOfRange_.size() && outOfRange_[nextOutOfRange_].ordinal == ordinal) {
      const bool negative = outOfRange_[nextOutOfRange_++].negative;
      const double inf = std::numeric_limits<double>::infinity();
      return put(negative ? -inf : inf);
    }
    return put(v);
  }

  bool enter(typename J::value_t kind) {
    if (++depth_ > kMaxJsonDepth) {
      error_ = "exceeded max depth of " + std::to_string(kMaxJsonDepth) + " nested values";
      return false;
    }
    put(kind);
    open_.push_back(last_);
    return true;
  }

  bool leave() {
    depth_--;
    open_.pop_back();
    return true;
  }

  // The library's message without its "[json.exception...] " tag and without the token it
  // quotes ("; last read: '...'", "parsing '...'"): only the position and the kind of the fault
  // remain. The input may carry secrets, signed URLs among them, and these texts are logged and
  // served. Capped, so that no message can flood a log line.
  static std::string errorText(std::string_view what, const std::string& token) {
    if (what.find("unexpected end of input") != std::string_view::npos) {
      return "unexpected end of JSON input";
    }
    if (what.starts_with("[json.exception.")) {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    std::string text(what);
    // The library's words before the quote hold no input, so the first lead found is its own.
    for (const std::string_view lead : {"; last read: '", " parsing '"}) {
      const size_t at = text.find(lead);
      if (at == std::string::npos) continue;
      const size_t quoted = at + lead.size();
      if (text.compare(quoted, token.size(), token) == 0 &&
          text.compare(quoted + token.size(), 1, "'") == 0) {
        text.erase(at, lead.size() + token.size() + 1);
      } else {
        text.erase(at);  // a quote of unknown extent: drop everything from it
      }
    }
    constexpr size_t kMax = 200;
    if (text.size() <= kMax) return text;
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    return text.substr(0, cut) + "...";
  }

  J& root_;
  const std::vector<OutOfRange>& outOfRange_;
  size_t size_;
  size_t nextOutOfRange_ = 0;
  uint64_t numbers_ = 0;
  std::vector<J*> open_;  // the open objects and arrays, innermost last
  J* member_ = nullptr;   // the value of the object member whose key came last
  J* last_ = nullptr;     // the value put last
  int depth_ = 0;
  std::string error_;
  bool mendable_ = false;
  bool endedOpen_ = false;
};

bool hex4(std::string_view s, size_t at, uint32_t* value) {
  if (at + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = at; k < at + 4; k++) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *value = v;
  return true;
}

// As the library reads a number literal: too large for a double once converted.
bool beyondDouble(std::string_view literal) {
  if (literal.size() < 20 && literal.find_first_of(".eE") == std::string_view::npos) return false;
  const std::string copy(literal);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// Rewrites, in place and at the same length, what the library refuses although it is valid
// JSON: an unpaired surrogate escape becomes \ufffd, and a number literal beyond the range of a
// double becomes 0 padded with blanks, noted in outOfRange. Every number literal of a
// document is counted in the same order as the library reports numbers.
void mendText(std::string& s, std::vector<OutOfRange>& outOfRange) {
  const size_t n = s.size();
  uint64_t ordinal = 0;
  bool inString = false;
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        i++;
      } else if (c != '\\') {
        i++;
      } else if (uint32_t u = 0; i + 1 < n && s[i + 1] == 'u' && hex4(s, i + 2, &u)) {
        uint32_t low = 0;
        if (u >= 0xD800 && u <= 0xDBFF && i + 7 < n && s[i + 6] == '\\' && s[i + 7] == 'u' &&
            hex4(s, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;  // a pair
          continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) s.replace(i + 2, 4, "fffd");
        i += 6;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      i++;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < n && std::strchr("0123456789+-.eE", s[end]) && s[end] != '\0') end++;
      if (beyondDouble(std::string_view(s).substr(i, end - i))) {
        outOfRange.push_back({ordinal, c == '-'});
        s[i] = '0';
        std::fill(s.begin() + static_cast<ptrdiff_t>(i) + 1,
                  s.begin() + static_cast<ptrdiff_t>(end), ' ');
      }
      ordinal++;
      i = end;
    } else {
      i++;
    }
  }
}

// open, when given, tells on failure whether the text ended while the value was still open.
template <typename J>
Error parseText(std::string_view text, J& out, bool strict, bool* open = nullptr) {
  std::string repaired;
  if (!detail::validUTF8(text)) {
    repaired = repairUTF8(text);
    text = repaired;
  }
  std::vector<OutOfRange> outOfRange;
  J value;
  DomBuilder<J> builder(value, outOfRange, text.size());
  bool ok = J::sax_parse(text.data(), text.data() + text.size(), &builder,
                         nlohmann::json::input_format_t::json, strict, false);
  std::string mended;
  if (!ok && builder.mendable()) {
    // Rare, so the common path pays nothing for it: parse a mended copy once more.
    mended.assign(text);
    mendText(mended, outOfRange);
    text = mended;
    value = J();
    DomBuilder<J> again(value, outOfRange, text.size());
    ok = J::sax_parse(text.data(), text.data() + text.size(), &again,
                      nlohmann::json::input_format_t::json, strict, false);
    if (!ok) {
      if (open) *open = again.endedOpen();
      return again.error();
    }
  } else if (!ok) {
    if (open) *open = builder.endedOpen();
    return builder.error();
  }
  // The library takes a NUL byte for the end of its input. The only way a NUL survives the parse
  // is after a complete value, which the exact form refuses like any other trailing byte.
  if (strict && text.find('\0') != std::string_view::npos) {
    return std::string("invalid character '\\x00' after top-level value");
  }
  out = std::move(value);
  return std::nullopt;
}

}  // namespace

template <typename J>
Error parseJson(std::string_view text, J& out) {
  return parseText(text, out, true);
}

template <typename J>
Error parseFirstJson(std::string_view text, J& out) {
  return parseText(text, out, false);
}

template <typename J>
Error parseFirstJsonWithin(std::string_view text, size_t bound, J& out) {
  bool open = false;
  Error err = parseText(text, out, false, &open);
  if (err && open && text.size() >= bound) {
    return "JSON value not complete within " + std::to_string(bound) + " bytes";
  }
  return err;
}

template Error parseJson<nlohmann::json>(std::string_view, nlohmann::json&);
template Error parseJson<nlohmann::ordered_json>(std::string_view, nlohmann::ordered_json&);
template Error parseFirstJson<nlohmann::json>(std::string_view, nlohmann::json&);
template Error parseFirstJson<nlohmann::ordered_json>(std::string_view, nlohmann::ordered_json&);
template Error parseFirstJsonWithin<nlohmann::json>(std::string_view, size_t, nlohmann::json&);
template Error parseFirstJsonWithin<nlohmann::ordered_json>(std::string_view, size_t,
                                                            nlohmann::ordered_json&);

// ---- the end of a body's first value ----

bool FirstJsonValueEnd::Feed(std::string_view piece) {
  static constexpr char kBOM[] = "\xEF\xBB\xBF";
  for (const char ch : piece) {
    if (state_ == State::complete || state_ == State::never) break;
    const auto c = static_cast<unsigned char>(ch);
    const size_t at = offset_++;
    switch (state_) {
      case State::before:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          // white space before the value
        } else if (at < 3 && bomSeen_ == at && ch == kBOM[at]) {
          bomSeen_++;  // the library skips a byte order mark at the very start
        } else if (bomSeen_ != 0 && bomSeen_ < 3) {
          state_ = State::never;  // a broken byte order mark: the value can never start
        } else if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = State::container;
        } else if (c == '"') {
          state_ = State::string;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          state_ = State::number;
        } else if (c == 't' || c == 'f' || c == 'n') {
          literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
          matched_ = 1;
          state_ = State::literal;
        } else {
          state_ = State::never;
        }
        break;
      case State::container:
        if (c == '"') {
          state_ = State::string;
        } else if (c == '{' || c == '[') {
          depth_++;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::complete;
        }
        break;
      case State::string:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = depth_ == 0 ? State::complete : State::container;
        }
        break;
      case State::number:
        // Only a byte that no number literal holds ends one for certain.
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
          state_ = State::complete;
        }
        break;
      case State::literal:
        if (ch != literal_[matched_]) {
          state_ = State::never;
        } else if (literal_[++matched_] == '\0') {
          state_ = State::complete;
        }
        break;
      case State::complete:
      case State::never:
        break;
    }
  }
  return state_ == State::complete;
}

// ---- free-form objects ----

namespace {

const std::string kEmptyText;

}  // namespace

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json* objectMember(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

const std::string& textMember(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? v->get_ref<const std::string&>() : kEmptyText;
}

double numberMember(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  if (!v || !v->is_number()) return 0;
  const double x = v->get<double>();
  return std::isfinite(x) ? x : 0;
}

// ---- record decoding ----

// The records of this module: their names for error texts and their fields in declared order.
// Found by the record reader through argument-dependent lookup.
static const char* recordName(const AppConfig&) {
  return "AppConfig";
}
static const char* recordName(const appConfigChange&) {
  return "configChange";
}
static const char* recordName(const snapSettingsBody&) {
  return "snapSettingsBody";
}
static const char* recordName(const deviceConfig&) {
  return "deviceConfig";
}
static const char* recordName(const Zone&) {
  return "Zone";
}
static const char* recordName(const Point&) {
  return "Point";
}
static const char* recordName(const Detection&) {
  return "Detection";
}

// Each record's fields with their keys, in declared order.
template <class F>
static void fields(AppConfig& a, F&& f) {
  f("metadata_url", a.MetadataURL);
  f("presign_url", a.PresignURL);
  f("config_url", a.ConfigURL);
  f("gif_off", a.GifOff);
  f("snapshots_off", a.SnapshotsOff);
  f("snapshots_max", a.SnapshotsMax);
}
template <class F>
static void fields(appConfigChange& a, F&& f) {
  f("metadata_url", a.MetadataURL);
  f("presign_url", a.PresignURL);
  f("config_url", a.ConfigURL);
  f("gif_off", a.GifOff);
}
template <class F>
static void fields(snapSettingsBody& b, F&& f) {
  f("enabled", b.Enabled);
  f("max", b.Max);
}
template <class F>
static void fields(deviceConfig& c, F&& f) {
  f("human_score", c.HumanScore);
  f("face_score", c.FaceScore);
  f("vehicle_score", c.VehicleScore);
  f("detection_zones", c.DetectionZones);
  f("detections", c.Detections);
  f("rtsp_params", c.RtspParams);
}
template <class F>
static void fields(Point& p, F&& f) {
  f("x", p.X);
  f("y", p.Y);
}
template <class F>
static void fields(Zone& z, F&& f) {
  f("type", z.Type);
  f("name", z.Name);
  f("points", z.Points);
  f("objectTypes", z.ObjectTypes);
}
template <class F>
static void fields(Detection& d, F&& f) {
  f("id", d.ID);
  f("name", d.Name);
  f("type", d.Type);
  f("classes", d.Classes);
  f("vertices", d.Vertices);
  f("p1", d.P1);
  f("p2", d.P2);
  f("in_direction", d.InDirection);
  f("trigger_on", d.TriggerOn);
  f("dwell_sec", d.DwellSec);
  f("threshold", d.Threshold);
  f("operator", d.Operator);
  f("min_confidence", d.MinConfidence);
  f("min_bbox_area_pct", d.MinBboxAreaPct);
  f("max_bbox_area_pct", d.MaxBboxAreaPct);
  f("cooldown_sec", d.CooldownSec);
}

namespace record {

void readValue(const OJ& v, std::string& out, Decoder& d, const Where& w) {
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else if (!v.is_null()) {
    d.wrongType(v, w, "text");
  }
}

void readValue(const OJ& v, bool& out, Decoder& d, const Where& w) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (!v.is_null()) {
    d.wrongType(v, w, "flag");
  }
}

void readValue(const OJ& v, double& out, Decoder& d, const Where& w) {
  if (v.is_number()) {
    const double x = v.get<double>();
    // Only a literal beyond the range of a double reads as infinite. A double cannot hold it,
    // so it is taken as a value of the wrong type for the field.
    if (!std::isfinite(x)) {
      d.outOfRange(w, "number");
      return;
    }
    out = x;
  } else if (!v.is_null()) {
    d.wrongType(v, w, "number");
  }
}

void readValue(const OJ& v, int64_t& out, Decoder& d, const Where& w) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return;
    }
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_null()) return;
  if (v.is_number()) {
    const double x = v.get<double>();
    if (!std::isfinite(x)) {
      d.outOfRange(w, "integer");
      return;
    }
    d.fail(std::string("cannot decode number ") + floatText(x) + " into " + w.record + "." + w.key +
           " of type integer");
    return;
  }
  d.wrongType(v, w, "integer");
}

void readValue(const OJ& v, nlohmann::json& out, Decoder& d, const Where& w) {
  if (v.is_object()) {
    out = nlohmann::json(v);
  } else if (!v.is_null()) {
    d.wrongType(v, w, "object");
  }
}

}  // namespace record

Error decodeAppConfig(const nlohmann::ordered_json& v, AppConfig& out) {
  return record::decodeRecord(v, out);
}

Error decodeDeviceConfig(const nlohmann::ordered_json& v, deviceConfig& out) {
  return record::decodeRecord(v, out);
}

Error decodeAppConfigChange(const nlohmann::ordered_json& v, appConfigChange& out) {
  return record::decodeRecord(v, out);
}

Error decodeSnapSettings(const nlohmann::ordered_json& v, snapSettingsBody& out) {
  return record::decodeRecord(v, out);
}

}  // namespace quillfen
