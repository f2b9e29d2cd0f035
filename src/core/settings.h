// The two settings files of the local data directory and the records they hold:
// "config.json" (AppConfig) and "scenarios.json" (deviceConfig with its zones and rules).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillfen {

// A normalised image coordinate: 0 at the left/top edge, 1 at the right/bottom, y downwards.
struct Point {
  double X = 0;
  double Y = 0;
  bool operator==(const Point&) const = default;
};

// An include or exclude polygon, optionally limited to some object classes.
struct Zone {
  std::string Type;                          // "type", always written
  std::string Name;                          // "name", left out when empty
  std::optional<std::vector<Point>> Points;  // "points", always written (null when never filled)
  std::vector<std::string> ObjectTypes;      // "objectTypes", left out when empty
};

// One rule of the rule set.
struct Detection {
  int64_t ID = 0;                                   // "id", always
  std::string Name;                                 // "name", always
  std::string Type;                                 // "type", always
  std::optional<std::vector<std::string>> Classes;  // "classes", always (null when never filled)
  std::vector<Point> Vertices;                      // "vertices", left out when empty
  std::optional<Point> P1;                          // "p1", left out when absent
  std::optional<Point> P2;                          // "p2", left out when absent
  std::string InDirection;                          // "in_direction", left out when empty
  std::string TriggerOn;                            // "trigger_on", left out when empty
  double DwellSec = 0;                              // "dwell_sec", left out when 0
  int64_t Threshold = 0;                            // "threshold", left out when 0
  std::string Operator;                             // "operator", left out when empty
  double MinConfidence = 0;                         // "min_confidence", left out when 0
  double MinBboxAreaPct = 0;                        // "min_bbox_area_pct", left out when 0
  double MaxBboxAreaPct = 0;                        // "max_bbox_area_pct", left out when 0
  double CooldownSec = 0;                           // "cooldown_sec", left out when 0
};

// "config.json". Every key is always written.
struct AppConfig {
  std::string MetadataURL;    // "metadata_url"
  std::string PresignURL;     // "presign_url"
  std::string ConfigURL;      // "config_url"
  bool GifOff = false;        // "gif_off"
  bool SnapshotsOff = false;  // "snapshots_off"
  int64_t SnapshotsMax = 0;   // "snapshots_max"

  bool snapEnabled() const { return !SnapshotsOff; }
  int64_t snapMax() const { return SnapshotsMax > 0 ? SnapshotsMax : 500; }
};

// A change of the URLs and the GIF switch of "config.json": a field that is absent (or null in the
// JSON it was decoded from) is not given and leaves the stored value alone.
struct appConfigChange {
  std::optional<std::string> MetadataURL;  // "metadata_url"
  std::optional<std::string> PresignURL;   // "presign_url"
  std::optional<std::string> ConfigURL;    // "config_url"
  std::optional<bool> GifOff;              // "gif_off"
};

// The gallery settings as a client sends them; absent fields read as false and 0.
struct snapSettingsBody {
  bool Enabled = false;  // "enabled"
  int64_t Max = 0;       // "max"
};

// "scenarios.json". Every key is always written.
struct deviceConfig {
  double HumanScore = 0;                             // "human_score"
  double FaceScore = 0;                              // "face_score"
  double VehicleScore = 0;                           // "vehicle_score"
  std::optional<std::vector<Zone>> DetectionZones;   // "detection_zones"
  std::optional<std::vector<Detection>> Detections;  // "detections"
  std::string RtspParams;                            // "rtsp_params"
};

// The local data directory and the files in it (the directory comes from the platform).
std::string localDataPath(const std::string& file);

// Reads "config.json" afresh; a missing or malformed file gives the zero record, a wrongly
// typed value zeroes only its own field. Never logs.
AppConfig loadAppConfig();
// Writes "config.json.tmp" (mode 0664) and renames it over "config.json".
// Fails with "write: <cause>" (the old file untouched) or "rename: <cause>".
Error saveAppConfig(const AppConfig& a);
// One read-change-write of "config.json": loads it as loadAppConfig does, lets change edit the
// record and saves it as saveAppConfig does, all as one unit against every other save of the
// file, so that concurrent writers of different fields never lose each other's change.
Error updateAppConfig(const std::function<void(AppConfig&)>& change);

// Reads "scenarios.json"; absent when missing (silently) or undecodable in any part (logged).
std::optional<deviceConfig> loadScenarios();
Error saveScenarios(const deviceConfig& dc);
// Removes "scenarios.json"; a file that is already gone is success.
Error clearScenarios();
bool scenariosExist();

class JsonWriter;
// The records as the settings files hold them (every key of the file form), into any writer.
void writeZone(JsonWriter& w, const Zone& z);
void writeDetection(JsonWriter& w, const Detection& d);
// A list as [...], or null when absent.
void writeZones(JsonWriter& w, const std::optional<std::vector<Zone>>& zones);
void writeDetections(JsonWriter& w, const std::optional<std::vector<Detection>>& rules);
void writeDeviceConfig(JsonWriter& w, const deviceConfig& dc);

// The indented file texts, exactly as the two save operations write them.
std::string encodeAppConfig(const AppConfig& a);
std::string encodeScenarios(const deviceConfig& dc);

}  // namespace quillfen
