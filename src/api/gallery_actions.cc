// The gallery actions: the list with the card's figures and the gallery settings, its clear and
// settings changes, and one snapshot JPEG by name.
#include "api/api.h"
#include "core/json.h"
#include "core/log_buffer.h"
#include "core/settings.h"
#include "core/text.h"
#include "gallery/snapshots.h"

namespace quillfen {

namespace {

constexpr int64_t kMiB = 1048576;

}  // namespace

void handleSnapshots(ResponseWriter& w, const Request& r) {
  w.Set("Content-Type", "application/json");
  if (r.isPost()) {
    const std::string op = r.param("op");
    if (op == "clear") {
      logf("API snapshots: cleared %d", clearSnapshots());
    } else if (op == "settings") {
      nlohmann::ordered_json doc;
      snapSettingsBody body;
      if (readBodyJSON(r, kSmallBodyLimit, doc) || decodeSnapSettings(doc, body)) {
        httpError(w, "bad json", 400);
        return;
      }
      // One unit with the config action's change of the same file: neither loses the other's
      // fields.
      const Error err = updateAppConfig([&](AppConfig& a) {
        a.SnapshotsOff = !body.Enabled;
        a.SnapshotsMax = body.Max;
      });
      if (err) {
        httpError(w, *err, 500);
        return;
      }
      logf("API snapshots: settings enabled=%s max=%d", boolText(body.Enabled), body.Max);
    } else {
      httpError(w, "unknown action", 400);
      return;
    }
  }
  const AppConfig app = loadAppConfig();
  const snapFigures fig = snapStats();
  int64_t page = intParam(r.param("page"), 1);
  int64_t pagelen = intParam(r.param("pagelen"), 60);
  const int64_t from = intParam(r.param("from"), 0);
  const int64_t to = intParam(r.param("to"), 0);
  if (page <= 0) page = 1;
  if (pagelen < 1 || pagelen > 200) pagelen = 60;
  // A page far past the end must not overflow the offset: it simply lists nothing.
  const int64_t offset = page - 1 > INT64_MAX / pagelen ? INT64_MAX : (page - 1) * pagelen;
  const auto [items, matched] = listSnapshots(from, to, offset, pagelen);

  JsonWriter j;
  j.BeginObject();
  j.Key("count").Int(fig.count);
  j.Key("enabled").Bool(app.snapEnabled());
  j.Key("free_mb").Uint(fig.free / kMiB);
  j.Key("items");
  if (items) {
    j.BeginArray();
    for (const snapItem& it : *items) writeSnapItem(j, it);
    j.EndArray();
  } else {
    j.Null();
  }
  j.Key("matched").Int(matched);
  j.Key("max").Int(app.snapMax());
  j.Key("page").Int(page);
  j.Key("pagelen").Int(pagelen);
  j.Key("sd_ready").Bool(fig.ok);
  j.Key("used_mb").Int(fig.used / kMiB);
  j.EndObject();
  writeJSON(w, j.take());
}

void handleSnapshot(ResponseWriter& w, const Request& r) {
  auto [bytes, err] = readSnapshot(r.param("file"));
  if (err) {
    httpError(w, "not found", 404);
    return;
  }
  w.Set("Content-Type", "image/jpeg");
  w.Set("Cache-Control", "public, max-age=31536000, immutable");
  writeJPEG(w, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

}  // namespace quillfen
