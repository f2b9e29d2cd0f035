#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "core/log_buffer.h"
#include "platform/paths.h"

namespace quillfen {

namespace {

constexpr const char* kAppConfigFile = "config.json";
constexpr const char* kScenariosFile = "scenarios.json";

// One writer at a time per file: two saves must not interleave on the shared temporary name.
std::mutex appConfigWriteMu;
std::mutex scenariosWriteMu;

// The whole file, or nothing when it cannot be opened or read. Only a regular file is read, so a
// device or a FIFO planted in its place reads as unreadable and never holds up the start.
std::optional<std::string> readFile(const std::string& path) {
  std::string data;
  if (readWholeFile(path, data) != 0) return std::nullopt;
  return data;
}

Error writeAll(int fd, const std::string& text) {
  if (const int err = writeAllFd(fd, text.data(), text.size())) return errnoText(err);
  // Flushed before the rename, so that a power cut cannot leave an empty settings file behind.
  if (fsync(fd) != 0) return errnoText(errno);
  return std::nullopt;
}

// Writes "<file>.tmp" and renames it over the file. A failed write removes the partial
// temporary file; a failed rename leaves it. The settings file itself is never touched on failure.
// The temporary is always a new file (createNewFile), so a save writes into nothing but its own
// file.
Error replaceFile(const char* file, const std::string& text) {
  const std::string path = localDataPath(file);
  const std::string tmp = path + ".tmp";
  const int fd = createNewFile(AT_FDCWD, tmp, 0664);
  if (fd < 0) return wrapError("write", errnoText(errno));
  Error err = writeAll(fd, text);
  if (close(fd) != 0 && !err) err = errnoText(errno);
  if (err) {
    unlink(tmp.c_str());
    return wrapError("write", *err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) return wrapError("rename", errnoText(errno));
  return std::nullopt;
}

void writePoint(JsonWriter& w, const Point& p) {
  w.BeginObject().Key("x").Double(p.X).Key("y").Double(p.Y).EndObject();
}

void writePoints(JsonWriter& w, const std::vector<Point>& pts) {
  w.BeginArray();
  for (const Point& p : pts) writePoint(w, p);
  w.EndArray();
}

void writeStrings(JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

}  // namespace

void writeZone(JsonWriter& w, const Zone& z) {
  w.BeginObject().Key("type").String(z.Type);
  if (!z.Name.empty()) w.Key("name").String(z.Name);
  w.Key("points");
  if (z.Points) {
    writePoints(w, *z.Points);
  } else {
    w.Null();
  }
  if (!z.ObjectTypes.empty()) {
    w.Key("objectTypes");
    writeStrings(w, z.ObjectTypes);
  }
  w.EndObject();
}

void writeDetection(JsonWriter& w, const Detection& d) {
  w.BeginObject();
  w.Key("id").Int(d.ID).Key("name").String(d.Name).Key("type").String(d.Type);
  w.Key("classes");
  if (d.Classes) {
    writeStrings(w, *d.Classes);
  } else {
    w.Null();
  }
  if (!d.Vertices.empty()) {
    w.Key("vertices");
    writePoints(w, d.Vertices);
  }
  if (d.P1) writePoint(w.Key("p1"), *d.P1);
  if (d.P2) writePoint(w.Key("p2"), *d.P2);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto number = [&](const char* key, double v) {
    if (v != 0) w.Key(key).Double(v);
  };
  text("in_direction", d.InDirection);
  text("trigger_on", d.TriggerOn);
  number("dwell_sec", d.DwellSec);
  if (d.Threshold != 0) w.Key("threshold").Int(d.Threshold);
  text("operator", d.Operator);
  number("min_confidence", d.MinConfidence);
  number("min_bbox_area_pct", d.MinBboxAreaPct);
  number("max_bbox_area_pct", d.MaxBboxAreaPct);
  number("cooldown_sec", d.CooldownSec);
  w.EndObject();
}

std::string localDataPath(const std::string& file) {
  return std::string(platform_localdata_dir()) + "/" + file;
}

std::string encodeAppConfig(const AppConfig& a) {
  JsonWriter w(2);
  w.BeginObject()
      .Key("metadata_url")
      .String(a.MetadataURL)
      .Key("presign_url")
      .String(a.PresignURL)
      .Key("config_url")
      .String(a.ConfigURL)
      .Key("gif_off")
      .Bool(a.GifOff)
      .Key("snapshots_off")
      .Bool(a.SnapshotsOff)
      .Key("snapshots_max")
      .Int(a.SnapshotsMax)
      .EndObject();
  return w.take();
}

std::string encodeScenarios(const deviceConfig& dc) {
  JsonWriter w(2);
  writeDeviceConfig(w, dc);
  return w.take();
}

namespace {

// A list that was never filled is null.
template <class T, class F>
void writeOptionalList(JsonWriter& w, const std::optional<std::vector<T>>& items, F writeItem) {
  if (!items) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *items) writeItem(w, item);
  w.EndArray();
}

}  // namespace

void writeZones(JsonWriter& w, const std::optional<std::vector<Zone>>& zones) {
  writeOptionalList(w, zones, writeZone);
}

void writeDetections(JsonWriter& w, const std::optional<std::vector<Detection>>& rules) {
  writeOptionalList(w, rules, writeDetection);
}

void writeDeviceConfig(JsonWriter& w, const deviceConfig& dc) {
  w.BeginObject();
  w.Key("human_score").Double(dc.HumanScore);
  w.Key("face_score").Double(dc.FaceScore);
  w.Key("vehicle_score").Double(dc.VehicleScore);
  writeZones(w.Key("detection_zones"), dc.DetectionZones);
  writeDetections(w.Key("detections"), dc.Detections);
  w.Key("rtsp_params").String(dc.RtspParams);
  w.EndObject();
}

AppConfig loadAppConfig() {
  AppConfig a;
  const auto text = readFile(localDataPath(kAppConfigFile));
  if (!text) return a;
  nlohmann::ordered_json doc;
  if (parseJson(*text, doc)) return a;
  decodeAppConfig(doc, a);  // a wrongly typed value leaves only its own field at zero
  return a;
}

Error updateAppConfig(const std::function<void(AppConfig&)>& change) {
  std::lock_guard<std::mutex> lock(appConfigWriteMu);
  AppConfig a = loadAppConfig();
  change(a);
  return replaceFile(kAppConfigFile, encodeAppConfig(a));
}

Error saveAppConfig(const AppConfig& a) {
  const std::string text = encodeAppConfig(a);
  std::lock_guard<std::mutex> lock(appConfigWriteMu);
  return replaceFile(kAppConfigFile, text);
}

std::optional<deviceConfig> loadScenarios() {
  const auto text = readFile(localDataPath(kScenariosFile));
  if (!text) return std::nullopt;
  nlohmann::ordered_json doc;
  deviceConfig dc;
  Error err = parseJson(*text, doc);
  if (!err) err = decodeDeviceConfig(doc, dc);
  if (err) {
    logf("scenarios: local file unparseable, ignoring: %s", *err);
    return std::nullopt;
  }
  return dc;
}

Error saveScenarios(const deviceConfig& dc) {
  const std::string text = encodeScenarios(dc);
  std::lock_guard<std::mutex> lock(scenariosWriteMu);
  return replaceFile(kScenariosFile, text);
}

Error clearScenarios() {
  const std::string path = localDataPath(kScenariosFile);
  std::lock_guard<std::mutex> lock(scenariosWriteMu);
  if (unlink(path.c_str()) == 0) return std::nullopt;
  const int err = errno;
  if (err == ENOENT) return std::nullopt;
  return "remove " + path + ": " + errnoText(err);
}

bool scenariosExist() {
  struct stat st;
  return stat(localDataPath(kScenariosFile).c_str(), &st) == 0;
}

}  // namespace quillfen
