/*
 * Assembles a Config from fixed defaults, environment variables, the app settings file and the
 * local scenario rules, logs a summary of it, and publishes it with a Sender built from it.
 * LoadConfig sets capture defaults first so that rtsp parameters in the device config can override
 * them. validateDetections filters the rules and fills defaults for line options. publishConfig
 * stores the Config and then the Sender under one mutex, and refreshConfig chains the load and the
 * publication.
 */
#include "core/config.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "core/log_buffer.h"
#include "core/text.h"

namespace quillfen {

Published<const Config> activeConfig;
Published<const Sender> activeSender;

// An empty variable counts as unset: with DEVICE_MAC set to an empty string the default is
// returned.
std::string getEnv(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : def;
}

std::string realMAC() {
  struct ifaddrs* list = nullptr;
  // Picks the first non-loopback link-layer interface with a 6-byte address and writes it as 12
  // lowercase hex digits without separators; the result is empty when none exists or getifaddrs
  // fails.
  if (getifaddrs(&list) != 0) return "";
  std::string mac;
  for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if (ifa->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen != 6) continue;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 6; i++) {
      mac += hex[ll->sll_addr[i] >> 4];
      mac += hex[ll->sll_addr[i] & 0xf];
    }
    break;
  }
  freeifaddrs(list);
  return mac;
}

// Both bounds are inclusive, so (0, 1) passes; a NaN coordinate fails every comparison and is
// rejected.
bool pointInRange(const Point& p) {
  return p.X >= 0 && p.X <= 1 && p.Y >= 0 && p.Y <= 1;
}

bool verticesInRange(const std::vector<Point>& pts) {
  for (const Point& p : pts)
    if (!pointInRange(p)) return false;
  return true;
}

std::vector<Detection> validateDetections(const std::vector<Detection>& in) {
  std::vector<Detection> out;
  out.reserve(in.size());
  // Taken by value so that line options can be defaulted on the copy that is kept.
  for (Detection d : in) {
    // An id of 0 counts as missing, like an empty type.
    if (d.ID == 0 || d.Type.empty()) {
      logf("detections: dropping rule with missing id/type: %s", detectionText(d));
      continue;
    }
    if (d.Type == "tailgating" || d.Type == "timeInArea" || d.Type == "occupancyInArea") {
      if (d.Vertices.size() < 3) {
        logf("detections: rule %d (%s): polygon needs ≥3 vertices, got %d — dropping", d.ID, d.Type,
             d.Vertices.size());
        continue;
      }
      if (!verticesInRange(d.Vertices)) {
        logf("detections: rule %d (%s): vertex out of [0,1] — dropping", d.ID, d.Type);
        continue;
      }
    } else if (d.Type == "lineCrossing") {
      if (!d.P1 || !d.P2) {
        logf("detections: rule %d (%s): line type needs p1 and p2 — dropping", d.ID, d.Type);
        continue;
      }
      if (!pointInRange(*d.P1) || !pointInRange(*d.P2)) {
        logf("detections: rule %d (%s): endpoint out of [0,1] — dropping", d.ID, d.Type);
        continue;
      }
      // Unknown direction or trigger values are replaced, not rejected: "left" becomes "aToB", and
      // an empty trigger becomes "both".
      if (d.InDirection != "aToB" && d.InDirection != "bToA") d.InDirection = "aToB";
      if (d.TriggerOn != "in" && d.TriggerOn != "out" && d.TriggerOn != "both")
        d.TriggerOn = "both";
    } else {
      logf("detections: rule %d: unknown type %s — dropping", d.ID, quoteText(d.Type));
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// An optional sign and decimal digits only, within the signed 64-bit range.
bool parseWholeInt(std::string_view s, int64_t& out) {
  // from_chars refuses a leading '+', so it is stripped here; the digit check keeps "+-5" from
  // passing as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  }
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  // Requiring ptr == end rejects trailing text such as "30fps"; a value outside int64 fails with
  // result_out_of_range.
  return ec == std::errc() && ptr == end;
}

// Reads "key=value" items split on '&'; items without '=' and unknown keys are skipped.
// "resolution=1280x720&fps=15" sets 1280, 720 and 15, while "resolution=0x720" keeps the width and
// sets the height.
void applyRtspParams(Config& c, std::string_view params) {
  size_t pos = 0;
  // Using <= visits a trailing empty item; after the last item pos is one past the end and the
  // loop stops.
  while (pos <= params.size()) {
    size_t amp = params.find('&', pos);
    if (amp == std::string_view::npos) amp = params.size();
    std::string_view item = params.substr(pos, amp - pos);
    pos = amp + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    int64_t n = 0;
    if (key == "resolution") {
      const size_t x = value.find('x');
      if (x == std::string_view::npos) continue;
      if (parseWholeInt(value.substr(0, x), n) && n > 0) c.CaptureWidth = n;
      if (parseWholeInt(value.substr(x + 1), n) && n > 0) c.CaptureHeight = n;
    } else if (key == "fps") {
      if (parseWholeInt(value, n) && n > 0) c.CaptureFPS = n;
    }
  }
}

std::string joinObjectTypes(const std::vector<std::string>& types) {
  if (types.empty()) return "all";
  std::string out;
  for (size_t i = 0; i < types.size(); i++) {
    if (i) out += ',';
    out += types[i];
  }
  return out;
}

}  // namespace

void applyDeviceConfig(Config& c, const deviceConfig& dc) {
  // Scores and zones are copied as given; an absent rule list becomes an empty one, so Detections
  // is always present afterwards.
  c.HumanScore = dc.HumanScore;
  c.FaceScore = dc.FaceScore;
  c.VehicleScore = dc.VehicleScore;
  c.DetectionZones = dc.DetectionZones;
  c.Detections = validateDetections(dc.Detections.value_or(std::vector<Detection>{}));
  if (!dc.RtspParams.empty()) applyRtspParams(c, dc.RtspParams);
}

std::shared_ptr<Config> LoadConfig() {
  auto c = std::make_shared<Config>();
  c->APIPort = getEnv("API_PORT", "55000");
  c->CaptureWidth = 640;
  c->CaptureHeight = 480;
  c->CaptureFPS = 30;
  const AppConfig app = loadAppConfig();
  c->DeviceMAC = getEnv("DEVICE_MAC", "");
  if (c->DeviceMAC.empty()) c->DeviceMAC = realMAC();

  // The three URLs are taken as a group: if any is set in the settings file, the environment is
  // not read for any of them.
  if (!app.MetadataURL.empty() || !app.PresignURL.empty() || !app.ConfigURL.empty()) {
    c->MetadataURL = app.MetadataURL;
    c->PresignURL = app.PresignURL;
    c->ConfigURL = app.ConfigURL;
    c->URLSource = "config";
  } else {
    const std::string m = getEnv("METADATA_URL", ""), p = getEnv("PRESIGN_URL", ""),
                      u = getEnv("CONFIG_URL", "");
    if (!m.empty() || !p.empty() || !u.empty()) {
      c->MetadataURL = m;
      c->PresignURL = p;
      c->ConfigURL = u;
      c->URLSource = "env";
    } else {
      c->URLSource = "unset";
    }
  }
  // Either source turns the GIF off; from the environment only the exact text "1" counts.
  c->GifOff = app.GifOff || getEnv("GIF_OFF", "") == "1";

  if (std::optional<deviceConfig> dc = loadScenarios()) {
    applyDeviceConfig(*c, *dc);
    c->ScenarioSource = "local";
  } else {
    // Zones and detections stay absent here, and the summary below logs both as 0.
    c->ScenarioSource = "none";
    appLog.Log("config: no local scenarios.json — detection idle until rules are configured");
  }

  logf("config: mac=%s (display) urls=%s(%s) metadata_set=%s presign_set=%s config_set=%s",
       c->DeviceMAC, c->MetadataURL.empty() ? "unset" : "set", c->URLSource,
       boolText(!c->MetadataURL.empty()), boolText(!c->PresignURL.empty()),
       boolText(!c->ConfigURL.empty()));
  const size_t zones = c->DetectionZones ? c->DetectionZones->size() : 0;
  const size_t rules = c->Detections ? c->Detections->size() : 0;
  logf(
      "config: scores human=%.2f face=%.2f vehicle=%.2f zones=%d detections=%d capture=%dx%d@%dfps",
      c->HumanScore, c->FaceScore, c->VehicleScore, zones, rules, c->CaptureWidth.load(),
      c->CaptureHeight.load(), c->CaptureFPS.load());
  if (c->DetectionZones) {
    for (size_t i = 0; i < c->DetectionZones->size(); i++) {
      const Zone& z = (*c->DetectionZones)[i];
      logf("config: zone[%d] type=%s name=%s points=%d objectTypes=%s", i, z.Type,
           quoteText(z.Name), z.Points ? z.Points->size() : 0, joinObjectTypes(z.ObjectTypes));
    }
  }
  if (c->Detections) {
    for (const Detection& d : *c->Detections)
      logf("config: detection id=%d type=%s name=%s classes=%s", d.ID, d.Type, quoteText(d.Name),
           listText(d.Classes.value_or(std::vector<std::string>{})));
  }
  return c;
}

std::shared_ptr<const Sender> NewSender(std::shared_ptr<const Config> c) {
  auto s = std::make_shared<Sender>();
  s->config = std::move(c);
  s->client.timeout = std::chrono::milliseconds(15000);
  return s;
}

void publishConfig(std::shared_ptr<const Config> c) {
  // Serialising the two stores keeps overlapping reloads from pairing the Config published last
  // with a Sender built from an older one. Readers never take this lock.
  static std::mutex publishMu;
  // The Sender is built outside the lock, so the critical section holds only the two stores.
  std::shared_ptr<const Sender> s = NewSender(c);
  std::lock_guard<std::mutex> l(publishMu);
  // Between these two stores a reader can see the new Config alongside the previous Sender.
  activeConfig.store(c);
  activeSender.store(std::move(s));
}

std::shared_ptr<const Config> refreshConfig() {
  std::shared_ptr<const Config> c = LoadConfig();
  publishConfig(c);
  return c;
}

}  // namespace quillfen
