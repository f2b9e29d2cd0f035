// The snapshot gallery: one flat "snapshots" directory on the SD card holding JPEG snapshots
// named "%013d__<kind>.jpg" with ".json" sidecars, kept as a bounded first-in first-out store.
// Every operation asks the storage area for the mount path afresh; nothing is cached in memory,
// the directory is the state. A file appears under its final name only once it is complete.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quillfen {

// The sidecar record; written compactly in this key order.
struct snapMeta {
  int64_t TS = 0;        // "ts", always; set by the save
  std::string Kind;      // "kind", always (the caller's text, not sanitised)
  std::string Class;     // "class", left out when empty
  double Score = 0;      // "score", left out when 0
  std::string ObjectID;  // "object_id", left out when empty
  nlohmann::json Bbox;   // "bbox", left out unless an object with keys
  std::string FrameUTC;  // "frame_utc", left out when empty
  std::string Desc;      // "desc", left out when empty
};

// One entry of a listing; written by writeSnapItem in this key order.
struct snapItem {
  std::string File;      // "file", always
  int64_t TS = 0;        // "ts", always: the stamp of the name
  std::string Kind;      // "kind", always: the kind of the name
  int64_t Size = 0;      // "size", always; 0 when the file's status cannot be read
  std::string Class;     // "class", left out when empty
  double Score = 0;      // "score", left out when 0
  std::string ObjectID;  // "object_id", left out when empty
  std::string Desc;      // "desc", left out when empty
  nlohmann::json Bbox;   // "bbox", left out unless an object with keys
  std::string FrameUTC;  // "frame_utc", left out when empty
};

// The parts of a snapshot name; kind points into the matched name.
struct snapName {
  int64_t stamp = 0;      // the 13 digits, as a number
  std::string_view kind;  // the kind between "__" and ".jpg"
};

// The snapshot names "^(\d{13})__([a-zA-Z0-9_-]+)\.jpg$": 13 ASCII digits (the stamp), "__",
// one or more of a-z, A-Z, 0-9, "_" and "-" (the kind), then ".jpg". Names come from the card
// and from requests, of any length, so they are matched in one pass over their bytes, with no
// recursion and nothing held per byte.
class SnapNamePattern {
 public:
  // The parts of name, or nothing when name is not a whole snapshot name.
  std::optional<snapName> match(std::string_view name) const;
  bool matches(std::string_view name) const { return match(name).has_value(); }
};

// Made once, before main, among the process-wide singletons.
extern const SnapNamePattern snapNamePattern;

// The snapshot directory's lock: held for a whole save (with its trim), listing or clear.
extern std::mutex snapMu;

// (mount path joined with "snapshots", true), or ("", false) while the area is not ready.
std::pair<std::string, bool> snapDir();

// a-z, A-Z, 0-9, "-" and "_" kept; every other character, and every byte of an invalid UTF-8
// sequence, becomes one "-". Empty gives "event"; the result is cut to 40 bytes.
std::string sanitizeKind(std::string_view kind);

// Stores the JPEG as the newest snapshot with its sidecar, then trims the gallery to max
// (0 or less: 500). Returns the snapshot's file name, or empty text when nothing was stored;
// failures are logged here. meta.TS is replaced by the save's wall-clock stamp.
std::string saveSnapshot(std::span<const uint8_t> jpeg, snapMeta meta, int64_t max);

// Removes the oldest snapshots (and their sidecars) beyond max. Caller holds snapMu.
void enforceSnapFIFO(const std::string& dir, int64_t max);

// Names of the snapshots in dir (entries that are not directories and match the pattern), in
// ascending byte order, which is oldest first. Empty when dir cannot be read.
std::vector<std::string> snapFilesSorted(const std::string& dir);

// The sidecar of the snapshot name in dir; nothing when missing, unreadable or malformed.
std::optional<snapMeta> readMeta(const std::string& dir, const std::string& name);

// Newest first: the snapshots whose stamps lie within [from, to] (a bound of 0 or less is no
// bound), skipping offset of them and returning at most limit (0: no limit). The count is every
// snapshot within the bounds, whatever the paging. The list is absent while the area is not
// ready, and present (possibly empty) otherwise.
std::pair<std::optional<std::vector<snapItem>>, int64_t> listSnapshots(int64_t from, int64_t to,
                                                                       int64_t offset,
                                                                       int64_t limit);

// The bytes of one snapshot. Errors: "invalid name" for anything that is not a snapshot name
// (tested before the file system is touched), "sd not ready", or the file system's error.
std::pair<std::vector<uint8_t>, Error> readSnapshot(std::string_view name);

// Removes every snapshot with its sidecar; the number of snapshots removed.
int64_t clearSnapshots();

// Figures of the gallery and the card.
struct snapFigures {
  int64_t count = 0;
  int64_t used = 0;   // bytes of the snapshot JPEGs
  uint64_t free = 0;  // bytes available to unprivileged users on the card's file system
  bool ok = false;    // the area is ready and its free space could be read
};
snapFigures snapStats();

// The sidecar text of meta, or nothing when it cannot be encoded (a number that is not finite).
std::optional<std::string> encodeSnapMeta(const snapMeta& meta);
// One listing entry as a JSON object.
void writeSnapItem(JsonWriter& w, const snapItem& item);

namespace detail {
// Test seam: when set, called at named points of a save ("written", "renamed") so that a test
// can take the card away in the middle. Never set outside tests.
extern void (*snapSaveHook)(const char* point);
}  // namespace detail

}  // namespace quillfen
