// Read-only views of the pipeline: health, the newest frame, the latest match, the foot trail and
// the log tail. Each takes its data under the owner's lock and builds the reply after releasing
// it; frame bytes and matches are shared immutable data, so the reply may hold them.
#include <fmt/format.h>

#include "analytics/intake.h"
#include "analytics/positions.h"
#include "analytics/processor.h"
#include "api/api.h"
#include "capture/vdo_ring.h"
#include "core/json.h"
#include "core/log_buffer.h"

namespace quillfen {

namespace {

std::shared_ptr<const MatchedDetection> currentMatch() {
  std::shared_lock<std::shared_mutex> l(latestMatchMu);
  return latestMatch;
}

const std::string& rawText(const AnalyticsEvent& e) {
  static const std::string empty;
  return e.RawJSON ? *e.RawJSON : empty;
}

}  // namespace

void handleHealth(ResponseWriter& w, const Request&) {
  int64_t events;
  {
    std::lock_guard<std::mutex> l(statsMu);
    events = mdbEventCount;
  }
  const bool hasFrame = vdoRing.Latest().has_value();
  // No type of the action's own: the server's type for a text body.
  w.Set("Content-Type", "text/plain; charset=utf-8");
  JsonWriter j;
  j.BeginObject()
      .Key("has_frame")
      .Bool(hasFrame)
      .Key("mdb_events")
      .Int(events)
      .Key("ring_size")
      .Int(vdoRing.size)
      .Key("status")
      .String("ok")
      .EndObject();
  writeJSON(w, j.take());
}

void handleFrame(ResponseWriter& w, const Request&) {
  const std::optional<VDOFrame> f = vdoRing.Latest();
  if (!f || bytesLen(f->JPEG) == 0) {
    httpError(w, "no frame", 404);
    return;
  }
  w.Set("Content-Type", "image/jpeg");
  w.Set("X-MonoTS", std::to_string(f->MonoTS));
  writeJPEG(w, f->JPEG);
}

void handleMatch(ResponseWriter& w, const Request&) {
  const auto m = currentMatch();
  if (!m || !m->Frame) {
    httpError(w, "no matched detection yet", 404);
    return;
  }
  w.Set("Content-Type", "image/jpeg");
  w.Set("X-MonoTS", std::to_string(m->Frame->MonoTS));
  w.Set("X-MatchDiffUS", std::to_string(m->MatchDiff));
  w.Set("X-EventData", rawText(m->Event));
  writeJPEG(w, m->Frame->JPEG);
}

void handleMatchInfo(ResponseWriter& w, const Request&) {
  const auto m = currentMatch();
  if (!m) {
    httpError(w, "no matched detection yet", 404);
    return;
  }
  w.Set("Content-Type", "application/json");
  JsonWriter j;
  j.BeginObject()
      .Key("event_data")
      .String(rawText(m->Event))
      .Key("event_mono")
      .String(fmt::format("{}.{:09d}", m->Event.MonoSec, m->Event.MonoNano))
      .Key("frame_size")
      .Int(m->Frame ? static_cast<int64_t>(bytesLen(m->Frame->JPEG)) : 0)
      .Key("frame_ts")
      .Int(m->Frame ? m->Frame->MonoTS : 0)
      .Key("match_diff_us")
      .Int(m->MatchDiff)
      .EndObject();
  writeJSON(w, j.take());
}

void handlePositionsHTTP(ResponseWriter& w, const Request&) {
  const std::vector<FootSample> samples = getFootBuffer();
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-store");
  JsonWriter j;
  j.BeginArray();
  for (const FootSample& s : samples) {
    j.BeginObject()
        .Key("ts")
        .Int(s.TS)
        .Key("track_id")
        .String(s.TrackID)
        .Key("x")
        .Double(s.X)
        .Key("y")
        .Double(s.Y)
        .Key("class")
        .String(s.Class)
        .EndObject();
  }
  j.EndArray();
  writeJSON(w, j.take());
}

void handleLogs(ResponseWriter& w, const Request& r) {
  // A negative count is served like 0: an empty tail.
  const int64_t n = intParam(r.param("n"), 2000);
  const std::vector<std::string> lines = appLog.GetLog(n);
  w.Set("Content-Type", "text/plain; charset=utf-8");
  size_t total = 0;
  for (const std::string& l : lines) total += l.size() + 1;
  w.body.reserve(total);
  for (const std::string& l : lines) {
    w.body += l;
    w.body += '\n';
  }
}

}  // namespace quillfen
