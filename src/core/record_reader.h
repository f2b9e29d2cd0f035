// The record reader: decodes a JSON object into a record of any subsystem by the system's
// reading rules. A record type R takes part through two functions in its own namespace, found by
// argument-dependent lookup:
//   const char* recordName(const R&);                 // for error texts
//   template <class F> void fields(R&, F&& f);        // f(key, field) for each field, in order
// Field types: text, flag, number, integer, a free-form object (nlohmann::json), other records,
// and lists and optionals of these.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/unicode_case.h"

namespace quillfen::record {

using OJ = nlohmann::ordered_json;

// Where a value goes, for error texts: "Detection.id".
struct Where {
  const char* record;
  const char* key;
};

// Collects the errors of one decoding; the first one is what the caller sees.
struct Decoder {
  Error first;
  int errors = 0;

  void fail(std::string msg) {
    if (!first) first = std::move(msg);
    errors++;
  }
  void outOfRange(const Where& w, const char* kind) {
    fail(std::string("cannot decode number beyond the range of a double into ") + w.record + "." +
         w.key + " of type " + kind);
  }
  void wrongType(const OJ& v, const Where& w, const char* kind) {
    fail(std::string("cannot decode ") + v.type_name() + " into " + w.record + "." + w.key +
         " of type " + kind);
  }
};

// Every reader leaves its target as it was for null, as for a value of the wrong type.
void readValue(const OJ& v, std::string& out, Decoder& d, const Where& w);
void readValue(const OJ& v, bool& out, Decoder& d, const Where& w);
void readValue(const OJ& v, double& out, Decoder& d, const Where& w);
void readValue(const OJ& v, int64_t& out, Decoder& d, const Where& w);
// A free-form object (keys then held in ascending byte order); any other type is wrong.
void readValue(const OJ& v, nlohmann::json& out, Decoder& d, const Where& w);

template <class R>
void readRecord(const OJ& v, R& out, Decoder& d, const Where& w);

template <class R, class = decltype(recordName(std::declval<const R&>()))>
void readValue(const OJ& v, R& out, Decoder& d, const Where& w) {
  readRecord(v, out, d, w);
}

// A list or an optional that null resets to "none", as a nil slice or pointer.
template <class T>
void readValue(const OJ& v, std::vector<T>& out, Decoder& d, const Where& w) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    d.wrongType(v, w, "list");
    return;
  }
  std::vector<T> items(v.size());
  for (size_t i = 0; i < items.size(); i++) readValue(v[i], items[i], d, w);
  out = std::move(items);
}

template <class T>
void readValue(const OJ& v, std::optional<T>& out, Decoder& d, const Where& w) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  const int before = d.errors;
  readValue(v, value, d, w);
  if (d.errors == before) out = std::move(value);
}

template <class R>
void readRecord(const OJ& v, R& out, Decoder& d, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    d.wrongType(v, w, recordName(out));
    return;
  }
  // Members in document order, so that a later member for a field replaces an earlier one.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool matched = false;
    auto visit = [&](auto sameKey) {
      fields(out, [&](const char* name, auto& field) {
        if (matched || !sameKey(key, name)) return;
        matched = true;
        readValue(it.value(), field, d, Where{recordName(out), name});
      });
    };
    visit([](std::string_view a, std::string_view b) { return a == b; });
    if (!matched) visit([](std::string_view a, std::string_view b) { return equalFold(a, b); });
  }
}

// Decodes a whole document into out: a key matches a field exactly first, else under Unicode
// simple case folding; unknown keys are ignored; a later member replaces an earlier one; a value
// of the wrong type is an error for its field while the other fields are still decoded. Returns
// the first error.
template <class R>
Error decodeRecord(const OJ& v, R& out) {
  Decoder d;
  if (!v.is_null() && !v.is_object()) {
    return std::string("cannot decode ") + v.type_name() + " into " + recordName(out);
  }
  readRecord(v, out, d, Where{recordName(out), ""});
  return d.first;
}

}  // namespace quillfen::record
