#include "gallery/snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "core/clock.h"
#include "core/files.h"
#include "core/log_buffer.h"
#include "core/record_reader.h"
#include "core/singletons.h"
#include "core/text_detail.h"
#include "gallery/storage.h"

namespace quillfen {

const SnapNamePattern snapNamePattern QF_SINGLETON(4){};

std::mutex snapMu;

// The sidecar's keys, in their written order, for the record reader.
static const char* recordName(const snapMeta&) {
  return "snapMeta";
}
template <class F>
static void fields(snapMeta& m, F&& f) {
  f("ts", m.TS);
  f("kind", m.Kind);
  f("class", m.Class);
  f("score", m.Score);
  f("object_id", m.ObjectID);
  f("bbox", m.Bbox);
  f("frame_utc", m.FrameUTC);
  f("desc", m.Desc);
}

namespace detail {
void (*snapSaveHook)(const char* point) = nullptr;
}  // namespace detail

namespace {

constexpr int64_t kDefaultMax = 500;
constexpr size_t kMaxKindBytes = 40;
constexpr size_t kStampDigits = 13;
constexpr std::string_view kStampEnd = "__";
constexpr std::string_view kSnapEnd = ".jpg";

constexpr bool isKindChar(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

void hook(const char* point) {
  if (detail::snapSaveHook) detail::snapSaveHook(point);
}

// A file-system failure as text: "<op> <path>: <reason>".
std::string fsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

std::string sidecarName(const std::string& name) {
  return name.substr(0, name.size() - 4) + ".json";  // names end in ".jpg"
}

// The mount path joined with "snapshots", in clean form.
std::string galleryDir(const std::string& mount) {
  return (std::filesystem::path(mount) / "snapshots").lexically_normal().string();
}

// The status of path; of a link itself, not of what it points to, when ofLink is set.
bool statOf(const std::string& path, bool ofLink, struct stat& st) {
  return (ofLink ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) == 0;
}

// mkdir -p with mode 0775 for every directory made; an existing directory is fine. The parents
// may be links to directories (a mount path often is one), but the last entry must be a
// directory itself: a link there would carry the gallery's writes and removals elsewhere.
Error makeDirs(const std::string& dir, bool last = true) {
  struct stat st {};
  if (statOf(dir, last, st)) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fsError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(dir.substr(0, slash), false)) return err;
  }
  if (mkdir(dir.c_str(), 0775) != 0) {
    const int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && statOf(dir, last, st) && S_ISDIR(st.st_mode)) return std::nullopt;
    return fsError("mkdir", dir, err);
  }
  return std::nullopt;
}

// The gallery directory, open for the length of one operation. "snapshots" is opened without
// following a link, and every entry is reached relative to the open directory, so nothing an
// operation does lands outside the gallery, not even when the entry is swapped meanwhile.
class GalleryDir {
 public:
  explicit GalleryDir(std::string path)
      : path_(std::move(path)),
        fd_(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    // A link in place of the directory is as much "not a directory" as a file there.
    if (fd_ < 0) error_ = errno == ELOOP ? ENOTDIR : errno;
  }
  ~GalleryDir() {
    if (fd_ >= 0) close(fd_);
  }
  GalleryDir(const GalleryDir&) = delete;
  GalleryDir& operator=(const GalleryDir&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Why the directory could not be opened, as text.
  std::string error() const { return fsError("open", path_, error_); }
  // The path of an entry, for error texts only.
  std::string pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  int fd_;
  int error_ = 0;
};

// Writes all of data to name in g as a new file with mode 0664 (before the umask).
Error writeFile(const GalleryDir& g, const std::string& name, const void* data, size_t size) {
  const char* step = "";
  const int fd = createNewFile(g.fd(), name, 0664, &step);
  if (fd < 0) return fsError(step, g.pathOf(name), errno);
  Error err;
  if (const int e = writeAllFd(fd, data, size)) err = fsError("write", g.pathOf(name), e);
  if (close(fd) != 0 && !err) err = fsError("close", g.pathOf(name), errno);
  return err;
}

std::optional<std::string> readFile(const GalleryDir& g, const std::string& name,
                                    Error* error = nullptr) {
  std::string data;
  const char* step = "";
  if (const int err = readWholeFileAt(g.fd(), name, data, &step)) {
    if (error) *error = fsError(step, g.pathOf(name), err);
    return std::nullopt;
  }
  return data;
}

// Size in bytes of the regular file name in g; nothing when its status cannot be read or it is
// no regular file (a link's size would be that of the text it holds).
std::optional<int64_t> fileSize(const GalleryDir& g, const std::string& name) {
  struct stat st {};
  if (fstatat(g.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_size);
}

// Removes the snapshot and then its sidecar; true when the snapshot itself was removed. A link
// is removed itself, never what it points to.
bool removeSnapshot(const GalleryDir& g, const std::string& name) {
  const bool removed = unlinkat(g.fd(), name.c_str(), 0) == 0;
  unlinkat(g.fd(), sidecarName(name).c_str(), 0);
  return removed;
}

// Snapshot names in g, oldest first; empty when g is not open or cannot be read.
std::vector<std::string> snapNames(const GalleryDir& g) {
  std::vector<std::string> names;
  if (!g.ok()) return names;
  // A description of its own, so that each listing reads from the start.
  const int fd = openat(g.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return names;
  }
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!snapNamePattern.matches(name)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = fstatat(g.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void trim(const GalleryDir& g, int64_t max) {
  const std::vector<std::string> names = snapNames(g);
  if (static_cast<int64_t>(names.size()) <= max) return;
  const size_t excess = names.size() - static_cast<size_t>(std::max<int64_t>(max, 0));
  for (size_t i = 0; i < excess; i++) removeSnapshot(g, names[i]);
}

bool finiteNumbers(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!finiteNumbers(item)) return false;
    }
  }
  return true;
}

bool hasKeys(const nlohmann::json& v) {
  return v.is_object() && !v.empty();
}

// A sidecar that is not JSON of the sidecar's format, a value of the wrong type included, is no
// sidecar at all.
std::optional<snapMeta> decodeSnapMeta(std::string_view text) {
  nlohmann::ordered_json doc;
  if (parseJson(text, doc)) return std::nullopt;
  snapMeta meta;
  if (record::decodeRecord(doc, meta)) return std::nullopt;
  return meta;
}

std::optional<snapMeta> readSidecar(const GalleryDir& g, std::string side) {
  if (side.size() >= kSnapEnd.size() && side.ends_with(kSnapEnd)) side = sidecarName(side);
  std::optional<std::string> text = readFile(g, side);
  if (!text) return std::nullopt;
  return decodeSnapMeta(*text);
}

}  // namespace

std::optional<snapName> SnapNamePattern::match(std::string_view name) const {
  if (name.size() < kStampDigits + kStampEnd.size() + 1 + kSnapEnd.size()) return std::nullopt;
  int64_t stamp = 0;  // 13 digits always fit
  for (size_t i = 0; i < kStampDigits; i++) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    stamp = stamp * 10 + (c - '0');
  }
  if (name.substr(kStampDigits, kStampEnd.size()) != kStampEnd || !name.ends_with(kSnapEnd)) {
    return std::nullopt;
  }
  const size_t start = kStampDigits + kStampEnd.size();
  const std::string_view kind = name.substr(start, name.size() - start - kSnapEnd.size());
  for (const char c : kind) {
    if (!isKindChar(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return snapName{stamp, kind};
}

std::pair<std::string, bool> snapDir() {
  auto [path, ready] = storageDir();
  if (!ready || path.empty()) return {std::string(), false};
  return {galleryDir(path), true};
}

std::string sanitizeKind(std::string_view kind) {
  std::string out;
  out.reserve(std::min(kind.size(), kMaxKindBytes + 4));
  const auto* p = reinterpret_cast<const unsigned char*>(kind.data());
  for (size_t i = 0; i < kind.size() && out.size() < kMaxKindBytes;) {
    const detail::Utf8Step step = detail::utf8Decode(p + i, kind.size() - i);
    const uint32_t c = step.cp;
    const bool keep = step.ok && isKindChar(c);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // One "-" for a character, or for each byte of an invalid sequence.
      out.append(step.ok ? 1 : static_cast<size_t>(step.len), '-');
    }
    i += static_cast<size_t>(step.len);
  }
  if (out.empty()) return "event";
  if (out.size() > kMaxKindBytes) out.resize(kMaxKindBytes);
  return out;
}

std::optional<std::string> encodeSnapMeta(const snapMeta& m) {
  if (!std::isfinite(m.Score) || !finiteNumbers(m.Bbox)) return std::nullopt;
  JsonWriter w;
  w.BeginObject().Key("ts").Int(m.TS).Key("kind").String(m.Kind);
  if (!m.Class.empty()) w.Key("class").String(m.Class);
  if (m.Score != 0) w.Key("score").Double(m.Score);
  if (!m.ObjectID.empty()) w.Key("object_id").String(m.ObjectID);
  if (hasKeys(m.Bbox)) w.Key("bbox").Value(m.Bbox);
  if (!m.FrameUTC.empty()) w.Key("frame_utc").String(m.FrameUTC);
  if (!m.Desc.empty()) w.Key("desc").String(m.Desc);
  w.EndObject();
  return w.take();
}

void writeSnapItem(JsonWriter& w, const snapItem& it) {
  w.BeginObject();
  w.Key("file").String(it.File).Key("ts").Int(it.TS).Key("kind").String(it.Kind);
  w.Key("size").Int(it.Size);
  if (!it.Class.empty()) w.Key("class").String(it.Class);
  if (it.Score != 0) w.Key("score").Double(it.Score);
  if (!it.ObjectID.empty()) w.Key("object_id").String(it.ObjectID);
  if (!it.Desc.empty()) w.Key("desc").String(it.Desc);
  if (hasKeys(it.Bbox)) w.Key("bbox").Value(it.Bbox);
  if (!it.FrameUTC.empty()) w.Key("frame_utc").String(it.FrameUTC);
  w.EndObject();
}

std::string saveSnapshot(std::span<const uint8_t> jpeg, snapMeta meta, int64_t max) {
  if (jpeg.empty()) return {};
  if (max <= 0) max = kDefaultMax;
  const auto [dir, ready] = snapDir();
  if (!ready) {
    appLog.Log("snapshots: SD card not ready (axstorage) — skipping save");
    return {};
  }

  std::lock_guard<std::mutex> lock(snapMu);
  if (Error err = makeDirs(dir)) {
    logf("snapshots: cannot create dir: %s", *err);
    return {};
  }
  const GalleryDir g(dir);
  if (!g.ok()) {
    logf("snapshots: cannot create dir: %s", g.error());
    return {};
  }
  meta.TS = unixMillis(wallNow());
  const std::string name = fmt::sprintf("%013d__%s.jpg", meta.TS, sanitizeKind(meta.Kind));
  const std::string tmp = "." + name;

  if (Error err = writeFile(g, tmp, jpeg.data(), jpeg.size())) {
    logf("snapshots: write failed: %s", *err);
    unlinkat(g.fd(), tmp.c_str(), 0);  // a partial file would only hold space on a full card
    return {};
  }
  hook("written");
  if (renameat(g.fd(), tmp.c_str(), g.fd(), name.c_str()) != 0) {
    logf("snapshots: rename failed: %s",
         fsError("rename", g.pathOf(tmp) + " " + g.pathOf(name), errno));
    unlinkat(g.fd(), tmp.c_str(), 0);
    return {};
  }
  hook("renamed");

  // The sidecar is best effort: without it the snapshot is listed with its name's fields only.
  if (std::optional<std::string> json = encodeSnapMeta(meta)) {
    const std::string side = sidecarName(name);
    const std::string sideTmp = "." + side;
    if (writeFile(g, sideTmp, json->data(), json->size())) {
      unlinkat(g.fd(), sideTmp.c_str(), 0);
    } else if (renameat(g.fd(), sideTmp.c_str(), g.fd(), side.c_str()) != 0) {
      unlinkat(g.fd(), sideTmp.c_str(), 0);
    }
  }

  trim(g, max);
  return name;
}

void enforceSnapFIFO(const std::string& dir, int64_t max) {
  trim(GalleryDir(dir), max);
}

std::vector<std::string> snapFilesSorted(const std::string& dir) {
  return snapNames(GalleryDir(dir));
}

std::optional<snapMeta> readMeta(const std::string& dir, const std::string& name) {
  const GalleryDir g(dir);
  if (!g.ok()) return std::nullopt;
  return readSidecar(g, name);
}

std::pair<std::optional<std::vector<snapItem>>, int64_t> listSnapshots(int64_t from, int64_t to,
                                                                       int64_t offset,
                                                                       int64_t limit) {
  const auto [dir, ready] = snapDir();
  if (!ready) return {std::nullopt, 0};

  std::lock_guard<std::mutex> lock(snapMu);
  const GalleryDir g(dir);
  const std::vector<std::string> names = snapNames(g);
  std::vector<snapItem> items;
  int64_t matched = 0;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    const std::optional<snapName> parts = snapNamePattern.match(name);
    if (!parts) continue;
    if (from > 0 && parts->stamp < from) continue;
    if (to > 0 && parts->stamp > to) continue;
    const int64_t index = matched++;
    if (index < offset) continue;
    if (limit > 0 && static_cast<int64_t>(items.size()) >= limit) continue;

    snapItem item;
    item.File = name;
    item.TS = parts->stamp;
    item.Kind = parts->kind;
    item.Size = fileSize(g, name).value_or(0);
    if (std::optional<snapMeta> meta = readSidecar(g, name)) {
      item.Class = std::move(meta->Class);
      item.Score = meta->Score;
      item.ObjectID = std::move(meta->ObjectID);
      item.Desc = std::move(meta->Desc);
      item.Bbox = std::move(meta->Bbox);
      item.FrameUTC = std::move(meta->FrameUTC);
    }
    items.push_back(std::move(item));
  }
  return {std::move(items), matched};
}

std::pair<std::vector<uint8_t>, Error> readSnapshot(std::string_view name) {
  // The name decides before anything touches the file system: only snapshot names, which hold
  // no separator and no "..", can reach it.
  if (!snapNamePattern.matches(name)) return {{}, std::string("invalid name")};
  const auto [dir, ready] = snapDir();
  if (!ready) return {{}, std::string("sd not ready")};
  const GalleryDir g(dir);
  if (!g.ok()) return {{}, g.error()};
  Error err;
  std::optional<std::string> data = readFile(g, std::string(name), &err);
  if (!data) return {{}, err};
  return {std::vector<uint8_t>(data->begin(), data->end()), std::nullopt};
}

int64_t clearSnapshots() {
  const auto [dir, ready] = snapDir();
  if (!ready) return 0;
  std::lock_guard<std::mutex> lock(snapMu);
  const GalleryDir g(dir);
  int64_t removed = 0;
  for (const std::string& name : snapNames(g)) {
    if (removeSnapshot(g, name)) removed++;
  }
  return removed;
}

snapFigures snapStats() {
  const auto [mount, ready] = storageDir();
  if (!ready) return {};
  const GalleryDir g(galleryDir(mount));
  snapFigures f;
  const std::vector<std::string> names = snapNames(g);
  f.count = static_cast<int64_t>(names.size());
  for (const std::string& name : names) f.used += fileSize(g, name).value_or(0);
  // Counts of statvfs are in fragment-size units; f_bavail leaves out the blocks kept for root.
  struct statvfs vfs {};
  if (statvfs(mount.c_str(), &vfs) == 0) {
    f.free = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    f.ok = true;
  }
  return f;
}

}  // namespace quillfen
