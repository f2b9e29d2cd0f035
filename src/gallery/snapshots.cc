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

const std::regex snapNamePattern QF_SINGLETON(4){R"(^(\d{13})__([a-zA-Z0-9_-]+)\.jpg$)",
                                                 std::regex::ECMAScript | std::regex::optimize};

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

void hook(const char* point) {
  if (detail::snapSaveHook) detail::snapSaveHook(point);
}

// A file-system failure as text: "<op> <path>: <reason>".
std::string fsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

std::string sidecarName(const std::string& name) {
  return name.substr(0, name.size() - 4) + ".json";  // names end in ".jpg"
}

// The mount path joined with "snapshots", in clean form.
std::string galleryDir(const std::string& mount) {
  return (std::filesystem::path(mount) / "snapshots").lexically_normal().string();
}

bool isSnapName(const std::string& name) {
  return std::regex_match(name, snapNamePattern);
}

// mkdir -p with mode 0775 for every directory made; an existing directory is fine.
Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fsError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(dir.substr(0, slash))) return err;
  }
  if (mkdir(dir.c_str(), 0775) != 0) {
    const int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return fsError("mkdir", dir, err);
  }
  return std::nullopt;
}

// Creates or truncates path with mode 0664 (before the umask) and writes all of data.
Error writeFile(const std::string& path, const void* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return fsError("open", path, errno);
  Error err;
  if (const int e = writeAllFd(fd, data, size)) err = fsError("write", path, e);
  if (close(fd) != 0 && !err) err = fsError("close", path, errno);
  return err;
}

std::optional<std::string> readFile(const std::string& path, Error* error = nullptr) {
  std::string data;
  const char* step = "";
  if (const int err = readWholeFile(path, data, &step)) {
    if (error) *error = fsError(step, path, err);
    return std::nullopt;
  }
  return data;
}

// Size in bytes of the file at path, following links; nothing when its status cannot be read.
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Removes the snapshot and then its sidecar; true when the snapshot itself was removed.
bool removeSnapshot(const std::string& dir, const std::string& name) {
  const bool removed = unlink(joinPath(dir, name).c_str()) == 0;
  unlink(joinPath(dir, sidecarName(name)).c_str());
  return removed;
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

}  // namespace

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
    const bool keep = step.ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_');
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
  meta.TS = unixMillis(wallNow());
  const std::string name = fmt::sprintf("%013d__%s.jpg", meta.TS, sanitizeKind(meta.Kind));
  const std::string path = joinPath(dir, name);
  const std::string tmp = joinPath(dir, "." + name);

  if (Error err = writeFile(tmp, jpeg.data(), jpeg.size())) {
    logf("snapshots: write failed: %s", *err);
    unlink(tmp.c_str());  // a partial file would only hold space on a full card
    return {};
  }
  hook("written");
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    logf("snapshots: rename failed: %s", fsError("rename", tmp + " " + path, errno));
    unlink(tmp.c_str());
    return {};
  }
  hook("renamed");

  // The sidecar is best effort: without it the snapshot is listed with its name's fields only.
  if (std::optional<std::string> json = encodeSnapMeta(meta)) {
    const std::string side = joinPath(dir, sidecarName(name));
    const std::string sideTmp = joinPath(dir, "." + sidecarName(name));
    if (writeFile(sideTmp, json->data(), json->size())) {
      unlink(sideTmp.c_str());
    } else if (rename(sideTmp.c_str(), side.c_str()) != 0) {
      unlink(sideTmp.c_str());
    }
  }

  enforceSnapFIFO(dir, max);
  return name;
}

void enforceSnapFIFO(const std::string& dir, int64_t max) {
  const std::vector<std::string> names = snapFilesSorted(dir);
  if (static_cast<int64_t>(names.size()) <= max) return;
  const size_t excess = names.size() - static_cast<size_t>(std::max<int64_t>(max, 0));
  for (size_t i = 0; i < excess; i++) removeSnapshot(dir, names[i]);
}

std::vector<std::string> snapFilesSorted(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!isSnapName(name)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<snapMeta> readMeta(const std::string& dir, const std::string& name) {
  std::string side = name;
  if (side.size() >= 4 && side.compare(side.size() - 4, 4, ".jpg") == 0) {
    side = sidecarName(side);
  }
  std::optional<std::string> text = readFile(joinPath(dir, side));
  if (!text) return std::nullopt;
  return decodeSnapMeta(*text);
}

std::pair<std::optional<std::vector<snapItem>>, int64_t> listSnapshots(int64_t from, int64_t to,
                                                                       int64_t offset,
                                                                       int64_t limit) {
  const auto [dir, ready] = snapDir();
  if (!ready) return {std::nullopt, 0};

  std::lock_guard<std::mutex> lock(snapMu);
  const std::vector<std::string> names = snapFilesSorted(dir);
  std::vector<snapItem> items;
  int64_t matched = 0;
  std::smatch m;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    if (!std::regex_match(name, m, snapNamePattern)) continue;
    const int64_t ts = std::stoll(m[1].str());  // 13 digits always fit
    if (from > 0 && ts < from) continue;
    if (to > 0 && ts > to) continue;
    const int64_t index = matched++;
    if (index < offset) continue;
    if (limit > 0 && static_cast<int64_t>(items.size()) >= limit) continue;

    snapItem item;
    item.File = name;
    item.TS = ts;
    item.Kind = m[2].str();
    item.Size = fileSize(joinPath(dir, name)).value_or(0);
    if (std::optional<snapMeta> meta = readMeta(dir, name)) {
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
  const std::string n(name);
  if (!isSnapName(n)) return {{}, std::string("invalid name")};
  const auto [dir, ready] = snapDir();
  if (!ready) return {{}, std::string("sd not ready")};
  Error err;
  std::optional<std::string> data = readFile(joinPath(dir, n), &err);
  if (!data) return {{}, err};
  return {std::vector<uint8_t>(data->begin(), data->end()), std::nullopt};
}

int64_t clearSnapshots() {
  const auto [dir, ready] = snapDir();
  if (!ready) return 0;
  std::lock_guard<std::mutex> lock(snapMu);
  int64_t removed = 0;
  for (const std::string& name : snapFilesSorted(dir)) {
    if (removeSnapshot(dir, name)) removed++;
  }
  return removed;
}

snapFigures snapStats() {
  const auto [mount, ready] = storageDir();
  if (!ready) return {};
  const std::string dir = galleryDir(mount);
  snapFigures f;
  const std::vector<std::string> names = snapFilesSorted(dir);
  f.count = static_cast<int64_t>(names.size());
  for (const std::string& name : names) f.used += fileSize(joinPath(dir, name)).value_or(0);
  // Counts of statvfs are in fragment-size units; f_bavail leaves out the blocks kept for root.
  struct statvfs vfs {};
  if (statvfs(mount.c_str(), &vfs) == 0) {
    f.free = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    f.ok = true;
  }
  return f;
}

}  // namespace quillfen
