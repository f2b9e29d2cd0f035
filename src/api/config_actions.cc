// The configuration, refresh and rule-set actions. Each write goes to its settings file first,
// then the log line, then the reload, then the reply; the reply shows the Config that this
// request published, or on a plain read the one current when the request began.
#include "api/api.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log_buffer.h"
#include "core/text.h"

namespace quillfen {

namespace {

// Reports each URL twice: as the live Config c holds it and, under the "_config" key, as the
// settings file holds it now; the two can differ, since the file is read again here on every
// reply.
void replyConfig(ResponseWriter& w, const Config& c) {
  const AppConfig stored = loadAppConfig();
  w.Set("Content-Type", "application/json");
  JsonWriter j;
  j.BeginObject()
      .Key("config_url")
      .String(c.ConfigURL)
      .Key("config_url_config")
      .String(stored.ConfigURL)
      .Key("gif_off")
      .Bool(c.GifOff)
      .Key("gif_off_config")
      .Bool(stored.GifOff)
      .Key("mac")
      .String(c.DeviceMAC)
      .Key("metadata_url")
      .String(c.MetadataURL)
      .Key("metadata_url_config")
      .String(stored.MetadataURL)
      .Key("presign_url")
      .String(c.PresignURL)
      .Key("presign_url_config")
      .String(stored.PresignURL)
      .Key("url_source")
      .String(c.URLSource)
      .EndObject();
  writeJSON(w, j.take());
}

void replyScenarios(ResponseWriter& w, const Config& c) {
  // Without a stored ruleset an empty one is written; "exists" comes from a separate check of its
  // own.
  const deviceConfig stored = loadScenarios().value_or(deviceConfig{});
  const bool exists = scenariosExist();
  w.Set("Content-Type", "application/json");
  JsonWriter j;
  j.BeginObject();
  j.Key("exists").Bool(exists);
  // Counts come from the live Config; a null list counts as 0.
  j.Key("live_rules").Int(c.Detections ? static_cast<int64_t>(c.Detections->size()) : 0);
  j.Key("live_zones").Int(c.DetectionZones ? static_cast<int64_t>(c.DetectionZones->size()) : 0);
  j.Key("ruleset");
  writeDeviceConfig(j, stored);
  j.Key("source").String(c.ScenarioSource);
  j.EndObject();
  writeJSON(w, j.take());
}

// Applies one given URL: trimmed of Unicode white space; empty after trimming clears it.
void applyURL(const std::optional<std::string>& given, std::string& stored) {
  // An absent field leaves the stored URL alone; a field given as "  \t" becomes empty.
  if (given) stored = std::string(trimUnicodeSpace(*given));
}

}  // namespace

// Answers any method: every call reloads and replies with the Config it published.
void handleRefresh(ResponseWriter& w, const Request&) {
  appLog.Log("API refresh: triggered config refresh");
  const std::shared_ptr<const Config> c = refreshConfig();
  w.Set("Content-Type", "application/json");
  JsonWriter j;
  j.BeginObject();
  j.Key("capture_fps").Int(c->CaptureFPS.load());
  j.Key("capture_height").Int(c->CaptureHeight.load());
  j.Key("capture_width").Int(c->CaptureWidth.load());
  j.Key("config_url").String(c->ConfigURL);
  writeZones(j.Key("detection_zones"), c->DetectionZones);
  writeDetections(j.Key("detections"), c->Detections);
  j.Key("face_score").Double(c->FaceScore);
  j.Key("human_score").Double(c->HumanScore);
  j.Key("mac").String(c->DeviceMAC);
  j.Key("metadata_url").String(c->MetadataURL);
  j.Key("presign_url").String(c->PresignURL);
  j.Key("status").String("refreshed");
  j.Key("vehicle_score").Double(c->VehicleScore);
  j.EndObject();
  writeJSON(w, j.take());
}

// Any method but POST replies with the Config current now; a write takes a body of at most
// kSmallBodyLimit bytes.
void handleConfig(ResponseWriter& w, const Request& r) {
  if (!r.isPost()) {
    replyConfig(w, *activeConfig.load());
    return;
  }
  nlohmann::ordered_json doc;
  appConfigChange change;
  // An empty, unreadable or undecodable body all get the same 400, and nothing is written.
  if (readBodyJSON(r, kSmallBodyLimit, doc) || decodeAppConfigChange(doc, change)) {
    httpError(w, "bad json", 400);
    return;
  }
  AppConfig saved;
  // Load, change and store as one unit: the gallery settings written meanwhile are kept.
  const Error err = updateAppConfig([&](AppConfig& a) {
    applyURL(change.MetadataURL, a.MetadataURL);
    applyURL(change.PresignURL, a.PresignURL);
    applyURL(change.ConfigURL, a.ConfigURL);
    if (change.GifOff) a.GifOff = *change.GifOff;
    // Copied inside the update so that the log shows the values stored, fields from earlier saves
    // included.
    saved = a;
  });
  if (err) {
    httpError(w, *err, 500);
    return;
  }
  // Only whether each URL is set goes to the log, not the URL itself.
  logf("API config: metadata_set=%s presign_set=%s config_set=%s",
       boolText(!saved.MetadataURL.empty()), boolText(!saved.PresignURL.empty()),
       boolText(!saved.ConfigURL.empty()));
  replyConfig(w, *refreshConfig());
}

void handleScenarios(ResponseWriter& w, const Request& r) {
  if (!r.isPost()) {
    replyScenarios(w, *activeConfig.load());
    return;
  }
  // Any op other than "clear", or none, saves the body as the new ruleset, up to kRuleSetBodyLimit
  // bytes.
  if (r.param("op") == "clear") {
    // A failed clear or save returns before the reload, so the live rules stay as they were.
    if (const Error err = clearScenarios()) {
      httpError(w, *err, 500);
      return;
    }
    appLog.Log("API scenarios: local ruleset cleared");
  } else {
    nlohmann::ordered_json doc;
    deviceConfig dc;
    if (readBodyJSON(r, kRuleSetBodyLimit, doc) || decodeDeviceConfig(doc, dc)) {
      httpError(w, "bad json", 400);
      return;
    }
    if (const Error err = saveScenarios(dc)) {
      httpError(w, *err, 500);
      return;
    }
    // A missing list is logged as 0.
    logf("API scenarios: saved local ruleset (zones=%d detections=%d)",
         dc.DetectionZones ? dc.DetectionZones->size() : 0,
         dc.Detections ? dc.Detections->size() : 0);
  }
  // Both branches reload first, so live_rules and live_zones reflect the change just written.
  replyScenarios(w, *refreshConfig());
}

}  // namespace quillfen
