#include "analytics/processor.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/evaluator.h"
#include "analytics/filters.h"
#include "analytics/positions.h"
#include "analytics/tracker.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log_buffer.h"
#include "core/singletons.h"
#include "core/text.h"

namespace quillfen {

std::shared_mutex latestMatchMu;
std::shared_ptr<const MatchedDetection> latestMatch;
std::mutex emitMu;
LastSeenTable lastEmitByTrack QF_SINGLETON(10);

void runDelivery(deliveryJob job) {
  const Sender& s = *job.sender;
  if (job.Rule) {
    s.SendRuleEvent(std::move(*job.Rule), job.Dir, std::move(job.JPEG), std::move(job.Obs),
                    job.MatchDiff, job.FrameUTC, job.MonoUS, job.FrameTS, std::move(job.GifFrames),
                    std::move(job.RawJSON));
  } else {
    s.SendDetection(std::move(job.JPEG), std::move(job.Obs), job.MatchDiff, job.FrameUTC,
                    job.MonoUS, job.FrameTS, std::move(job.GifFrames), std::move(job.RawJSON));
  }
}

void launchOnDetachedThread(deliveryJob job) {
  std::thread([j = std::move(job)]() mutable { runDelivery(std::move(j)); }).detach();
}

DeliveryLauncher launchDelivery = launchOnDetachedThread;

namespace {

using json = nlohmann::json;

constexpr double kMinBoxArea = 0.005;
constexpr std::chrono::seconds kEmitInterval{300};
constexpr int64_t kNoMatchLogLimit = 10;
constexpr int64_t kGifWindowUS = 2000000;
constexpr int64_t kGifMaxFrames = 5;

// What every hand-off of one message shares.
struct messageContext {
  int64_t num = 0;
  std::shared_ptr<const Sender> sender;
  std::shared_ptr<const MatchedDetection> match;
  std::shared_ptr<const json> doc;  // the parsed payload; observations are aliases into it
  SteadyTime now;
};

// The observation values that the steps read; texts refer into the parsed payload.
struct observationView {
  const json* element = nullptr;
  const std::string* type = nullptr;
  const std::string* trackID = nullptr;
  const std::string* timestamp = nullptr;
  double score = 0;
  double threshold = 0;
};

int64_t absDiff(int64_t a, int64_t b) {
  uint64_t d = a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a);
  return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
}

std::span<const std::string> classesOf(const Detection& rule) {
  if (!rule.Classes) return {};
  return *rule.Classes;
}

// Starts the delivery worker of one observation: a rule event when rule is given, else the plain
// detection. Each launch looks up its own animation frames. A worker that cannot start is
// logged and its delivery dropped.
void handOff(const messageContext& m, const observationView& o, const Detection* rule,
             std::string_view dir) {
  const MatchedDetection& md = *m.match;
  deliveryJob job;
  job.sender = m.sender;
  if (rule) job.Rule = *rule;
  job.Dir = dir;
  job.JPEG = md.Frame->JPEG;
  job.Obs = std::shared_ptr<const json>(m.doc, o.element);
  job.MatchDiff = md.MatchDiff;
  job.FrameUTC = *o.timestamp;
  job.MonoUS = md.Event.MonoUS;
  job.FrameTS = md.Frame->MonoTS;
  job.GifFrames = gifRing.FindRangeByMonoTS(md.Event.MonoUS, kGifWindowUS, kGifMaxFrames);
  job.RawJSON = md.Event.RawJSON;
  if (!rule) {
    logf("MDB #%d: EMIT %s obj=%s score=%.2f diff=%dus jpeg=%d gif_frames=%d utc=%s", m.num,
         *o.type, *o.trackID, o.score, md.MatchDiff, md.FrameSize, job.GifFrames.size(),
         *o.timestamp);
  }
  if (!m.sender) {
    logf("MDB #%d: could not start delivery: %s", m.num, "no sender published");
    return;
  }
  try {
    launchDelivery(std::move(job));
  } catch (const std::system_error& e) {
    logf("MDB #%d: could not start delivery: %s", m.num, e.what());
  }
}

// Evaluates every rule for a tracked observation that passed the filters, then stores the new
// foot point. While a rule cools down for the track its zone entry time is left as it is.
void evaluateRules(const messageContext& m, const Config& cfg, const observationView& o, Point foot,
                   Point centre) {
  const std::string& trackID = *o.trackID;
  std::shared_ptr<TrackState> track = getOrCreateTrack(trackID);
  const Point prev = track->LastPoint;
  const bool firstSighting = prev.X == 0 && prev.Y == 0;
  for (const Detection& rule : *cfg.Detections) {
    if (!classMatches(*o.type, classesOf(rule))) continue;
    if (o.score < effectiveConfidence(rule, o.threshold)) continue;
    if (inCooldown(trackID, rule.ID)) continue;
    if (rule.Type == "lineCrossing") {
      if (firstSighting) continue;
      lineCrossingResult r = evaluateLineCrossing(rule, prev, foot);
      if (!r.fired) continue;
      logf("RULE #%d: lineCrossing FIRED rule_id=%d name=%s track=%s dir=%s", m.num, rule.ID,
           quoteText(rule.Name), trackID, r.label);
      handOff(m, o, &rule, r.label);
      setCooldown(trackID, rule.ID, rule.CooldownSec);
    } else if (rule.Type == "timeInArea") {
      if (!pointInPolygon(centre.X, centre.Y, rule.Vertices)) {
        track->EnteredAt.erase(rule.ID);
        continue;
      }
      auto [entry, isNew] = track->EnteredAt.try_emplace(rule.ID, m.now);
      if (isNew) continue;
      if (std::chrono::duration<double>(m.now - entry->second).count() < rule.DwellSec) continue;
      logf("RULE #%d: timeInArea FIRED rule_id=%d name=%s track=%s dwell=%.1fs", m.num, rule.ID,
           quoteText(rule.Name), trackID, rule.DwellSec);
      handOff(m, o, &rule, "");
      setCooldown(trackID, rule.ID, rule.CooldownSec);
    }
  }
  updateTrackPosition(trackID, foot);
}

// At most one plain detection per track identifier (the empty one included) every 300 s.
bool passEmitGate(const std::string& trackID, SteadyTime now) {
  std::lock_guard<std::mutex> l(emitMu);
  const SteadyTime* last = lastEmitByTrack.find(trackID);
  if (last && now - *last < kEmitInterval) return false;
  lastEmitByTrack.set(trackID, now);
  lastEmitByTrack.removeOlderThan(now, kEmitInterval);
  return true;
}

void processObservation(const messageContext& m, const Config& cfg, const json& el) {
  if (!el.is_object()) return;
  const json* cls = objectMember(el, "class");
  if (!cls) return;
  observationView o;
  o.element = &el;
  o.type = &textMember(*cls, "type");
  o.score = numberMember(*cls, "score");
  o.threshold = cfg.MinConfidence(*o.type);
  if (o.type->empty() || o.score < o.threshold) return;
  o.trackID = &textMember(el, "track_id");
  o.timestamp = &textMember(el, "timestamp");

  if (const json* box = objectMember(el, "bounding_box")) {
    double left = numberMember(*box, "left");
    double top = numberMember(*box, "top");
    double right = numberMember(*box, "right");
    double bottom = numberMember(*box, "bottom");
    // A product that is not a number (an infinite side times a zero one) is no area either.
    if (!((right - left) * (bottom - top) >= kMinBoxArea)) return;
    const Point centre{(left + right) * 0.5, (top + bottom) * 0.5};
    const Point foot{centre.X, bottom};
    // Sides so large that their sum overflows place the object nowhere in the image, and an
    // infinite point has no JSON form in the trail.
    if (!std::isfinite(centre.X) || !std::isfinite(centre.Y)) return;
    // The trail shows objects that the zones then refuse as well.
    recordFoot(*o.trackID, *o.type, foot.X, foot.Y);
    if (!cfg.IsPointAllowed(centre.X, centre.Y, *o.type)) return;
    if (!o.trackID->empty() && cfg.Detections && !cfg.Detections->empty()) {
      evaluateRules(m, cfg, o, foot, centre);
    }
  }

  if (!passEmitGate(*o.trackID, m.now)) return;
  handOff(m, o, nullptr, "");
}

}  // namespace

void processMDBEvent(mdbRawEvent ev) {
  messageContext m;
  {
    std::lock_guard<std::mutex> l(statsMu);
    m.num = ++mdbEventCount;
  }
  const std::shared_ptr<const Config> cfgHold = activeConfig.load();
  m.sender = activeSender.load();
  static const Config kNoConfig;
  const Config& cfg = cfgHold ? *cfgHold : kNoConfig;

  std::optional<VDOFrame> found = vdoRing.FindByMonoTS(ev.monoUS);
  if (!found) {
    if (m.num <= kNoMatchLogLimit) {
      logf("MDB #%d: NO MATCH mono=%d.%09d", m.num, ev.monoSec, ev.monoNano);
    }
    return;
  }
  auto frame = std::make_shared<const VDOFrame>(std::move(*found));
  const int64_t frameSize = static_cast<int64_t>(bytesLen(frame->JPEG));
  const int64_t diff = absDiff(ev.monoUS, frame->MonoTS);
  m.match = std::make_shared<const MatchedDetection>(MatchedDetection{
      AnalyticsEvent{ev.monoSec, ev.monoNano, ev.monoUS,
                     std::make_shared<const std::string>(std::move(ev.rawJSON)), ev.recvAt},
      std::move(frame), frameSize, diff});
  {
    // The replaced match is released after the lock, not under it.
    std::shared_ptr<const MatchedDetection> previous;
    {
      std::unique_lock<std::shared_mutex> l(latestMatchMu);
      previous = std::exchange(latestMatch, m.match);
    }
  }

  auto doc = std::make_shared<json>();
  if (Error err = parseJson(*m.match->Event.RawJSON, *doc)) {
    logf("MDB #%d: JSON parse error: %s", m.num, *err);
    return;
  }
  if (doc->is_null()) return;
  if (!doc->is_object()) {
    logf("MDB #%d: JSON parse error: %s", m.num, "not a JSON object");
    return;
  }
  m.doc = doc;
  const json* frameObj = objectMember(*doc, "frame");
  if (!frameObj) return;
  const json* list = member(*frameObj, "observations");
  if (!list || !list->is_array()) return;

  m.now = steadyNow();
  for (const json& el : *list) processObservation(m, cfg, el);
}

}  // namespace quillfen
