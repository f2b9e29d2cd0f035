// Event delivery: one call per emitted detection or fired rule, on a task of its own. It saves
// the snapshot to the gallery, then (with a metadata URL) makes the half-size JPEG, asks for
// signed URLs, uploads the JPEG and the GIF, posts the event and logs the backend's answer.
// Nothing is retried and nothing goes back to the caller: every outcome is a log line.
#include "delivery/sender.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/vdo_ring.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log_buffer.h"
#include "core/settings.h"
#include "delivery/backend.h"
#include "delivery/image.h"
#include "gallery/snapshots.h"

namespace quillfen {

namespace {

using json = nlohmann::json;

// The values a delivery reads from its observation, each with its fallback.
struct observed {
  // From the "type" of the "class" object; stays empty when there is no such object.
  std::string cls;
  double score = 0;
  std::string track;  // a numeric track_id gives none
  // Points into the observation itself, which in.obs keeps alive for the whole delivery.
  const json* box = nullptr;
  pixelBox pixels;
};

observed readObservation(const json* obs) {
  // A null observation is read as an empty object, so every member takes its fallback.
  static const json kEmpty = json::object();
  const json& o = obs ? *obs : kEmpty;
  observed v;
  if (const json* cls = objectMember(o, "class")) {
    v.cls = textMember(*cls, "type");
    v.score = numberMember(*cls, "score");
  }
  v.track = textMember(o, "track_id");
  v.box = objectMember(o, "bounding_box");
  // present is set only when a bounding_box object exists, so encodePixelBox writes {} for every
  // other observation.
  if (v.box) {
    v.pixels.present = true;
    v.pixels.left = numberMember(*v.box, "left");
    v.pixels.right = numberMember(*v.box, "right");
    v.pixels.top = numberMember(*v.box, "top");
    v.pixels.bottom = numberMember(*v.box, "bottom");
  }
  return v;
}

// The two variants of a delivery differ only in these texts; a null text writes no line.
struct lines {
  const char* skip;
  const char* resizeFailed;
  const char* resized;
  const char* signFailed;
  const char* snapshotFailed;
  const char* uploaded;
  const char* gifEncodeFailed;
  const char* gifUploadFailed;
  const char* requestError;
  const char* httpError;
};

constexpr lines kDetectionLines{
    "sender: skipping — no metadata URL set",
    "sender: resize failed, uploading original: %s",
    "sender: resized %dx%d (%d bytes) -> %dx%d (%d bytes)",
    "sender: signed URL failed: %s",
    "sender: S3 snapshot upload failed: %s",
    "sender: S3 uploaded %s (%d bytes)",
    "sender: GIF encode failed: %s",
    "sender: GIF upload failed: %s",
    "sender: request error: %s",
    "sender: http error: %s",
};

// resized and uploaded are null here, so a rule delivery logs neither a resize nor an upload.
constexpr lines kRuleLines{
    "sender: skipping rule event — no metadata URL set",
    "sender: rule resize failed, uploading original: %s",
    nullptr,
    "sender: rule signed URL failed: %s",
    "sender: rule S3 snapshot upload failed: %s",
    nullptr,
    "sender: rule GIF encode failed: %s",
    "sender: rule GIF upload failed: %s",
    "sender: rule request error: %s",
    "sender: rule http error: %s",
};

// The rule of a rule event with its direction label.
struct ruleEvent {
  // Both are references: a ruleEvent must not outlive the rule and direction it was built from,
  // which SendRuleEvent guarantees by building it on its own stack for one call.
  const Detection& rule;
  const std::string& dir;
};

// Everything a delivery was handed, read-only.
struct inputs {
  SharedBytes jpeg;
  std::shared_ptr<const Observation> obs;
  int64_t matchDiff;
  // A reference to the caller's string, valid because deliver returns before the Send call does.
  const std::string& frameUTC;
  int64_t monoUS;
  int64_t frameTS;
  std::vector<VDOFrame> gifFrames;
  std::shared_ptr<const std::string> raw;
};

std::span<const uint8_t> bytesOf(const SharedBytes& b) {
  // A null SharedBytes gives an empty span, so callers need no null check.
  return b ? std::span<const uint8_t>(*b) : std::span<const uint8_t>();
}

std::string_view asText(std::span<const uint8_t> b) {
  // Only a view of the same bytes, no copy; it lives only as long as the buffer it views.
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The event object; its keys in ascending byte order, as a free-form object is written.
std::string encodeEvent(const observed& v, const inputs& in, const ruleEvent* r,
                        const std::string& bbox) {
  JsonWriter w;
  w.BeginObject();
  // The keys go in ascending byte order: class, detection_id, detection_name and direction appear
  // only for rule events, and direction only when it is non-empty.
  w.Key("bbox").Raw(bbox);
  if (r) {
    w.Key("class").String(v.cls);
    w.Key("detection_id").Int(r->rule.ID);
    w.Key("detection_name").String(r->rule.Name);
    if (!r->dir.empty()) w.Key("direction").String(r->dir);
  }
  w.Key("likelihood").Double(v.score);
  w.Key("object_id").String(v.track);
  w.Key("raw_json");
  // A missing or empty raw text writes raw_json as null.
  if (in.raw && !in.raw->empty()) {
    w.Raw(compactRawJSON(*in.raw));
  } else {
    w.Null();
  }
  w.Key("timestamp").String(in.frameUTC);
  // Rule events take the rule's type; detections repeat their class, e.g. "person".
  w.Key("type").String(r ? r->rule.Type : v.cls);
  w.EndObject();
  return w.take();
}

// Steps from the gallery save to the final line, shared by both variants.
void deliver(const Sender& s, const lines& L, const ruleEvent* r, inputs in) {
  const observed v = readObservation(in.obs.get());
  const Config& cfg = *s.config;

  // Gallery first, from a fresh read of "config.json", so the gallery fills without a backend.
  snapMeta meta;
  if (r) {
    // An unnamed rule is filed under its type; Desc then reads e.g. "line (in) — person", with the
    // direction and class parts present only when they are non-empty.
    meta.Kind = r->rule.Name.empty() ? r->rule.Type : r->rule.Name;
    meta.Desc = r->rule.Type;
    if (!r->dir.empty()) meta.Desc += " (" + r->dir + ")";
    if (!v.cls.empty()) meta.Desc += " — " + v.cls;
  } else {
    meta.Kind = v.cls.empty() ? "detection" : v.cls;
    // The score is shown as a percentage rounded by %.0f: 0.874 gives "person 87%"; a score of 0
    // gives just the kind.
    meta.Desc = v.score > 0 ? fmt::sprintf("%s %.0f%%", meta.Kind, v.score * 100) : meta.Kind;
  }
  meta.Class = v.cls;
  meta.Score = v.score;
  meta.ObjectID = v.track;
  if (v.box) meta.Bbox = *v.box;
  meta.FrameUTC = in.frameUTC;
  const AppConfig app = loadAppConfig();
  // This runs whether or not a backend is set; saveSnapshot ignores an empty JPEG and treats a max
  // of 0 or less as 500.
  if (app.snapEnabled()) saveSnapshot(bytesOf(in.jpeg), std::move(meta), app.snapMax());

  if (cfg.MetadataURL.empty()) {
    appLog.Log(L.skip);
    return;
  }

  // W and H start as the capture size; they are replaced by the resized size only when the resize
  // succeeds, so the pixel box always matches the image that was uploaded.
  const size_t fullBytes = bytesLen(in.jpeg);
  int64_t W = cfg.CaptureWidth.load(std::memory_order_relaxed);
  int64_t H = cfg.CaptureHeight.load(std::memory_order_relaxed);
  std::vector<uint8_t> half;
  std::string_view upload;
  if (fullBytes > 0) {
    int w = 0, h = 0;
    // This may wait in line behind other deliveries, because only one resize runs at a time in the
    // process.
    if (Error err = resizeJPEG(*in.jpeg, half, w, h)) {
      logf(L.resizeFailed, *err);
      upload = asText(*in.jpeg);
    } else {
      if (L.resized) logf(L.resized, W, H, fullBytes, w, h, half.size());
      upload = asText(half);
      W = w;
      H = h;
    }
  }

  signedURLResponse urls;
  // Without signed URLs the delivery stops here: nothing is uploaded and no event is posted,
  // though the gallery copy is already saved.
  if (Error err = s.getSignedURLs(v.track, urls)) {
    logf(L.signFailed, *err);
    return;
  }

  senderPayload p;
  // No JPEG means no snapshot upload, so snapshot_key is left out of the post.
  if (!upload.empty()) {
    if (Error err = s.putToS3(urls.URL, upload, "image/jpeg")) {
      logf(L.snapshotFailed, *err);
    } else {
      p.SnapshotKey = urls.Key;
      if (L.uploaded) logf(L.uploaded, urls.Key, upload.size());
    }
  }
  // The view is dropped first, then swapping with an empty vector gives back the half-size
  // buffer's capacity (clear would keep it), before GIF encoding adds its own memory.
  upload = {};
  std::vector<uint8_t>().swap(half);

  // With fewer than two frames no GIF is made at all; the frames are freed as soon as encoding
  // ends, whatever its outcome.
  if (in.gifFrames.size() >= 2) {
    std::vector<uint8_t> gif;
    Error err = encodeGIF(in.gifFrames, gif);
    std::vector<VDOFrame>().swap(in.gifFrames);
    if (err) {
      logf(L.gifEncodeFailed, *err);
    } else if (Error up = s.putToS3(urls.GifURL, asText(gif), "image/gif")) {
      logf(L.gifUploadFailed, *up);
    } else {
      p.GifKey = urls.GifKey;
      if (L.uploaded) logf(L.uploaded, urls.GifKey, gif.size());
    }
  }

  // The box is scaled to the W x H chosen above: left 0.25, right 0.5 on a width of 640 gives x
  // 160 and w 160.
  p.Event = encodeEvent(v, in, r, encodePixelBox(v.pixels, W, H));
  p.MatchMethod = "vdo_mono";
  // matchDiff is in microseconds, as the log line's "us" shows: 1500 becomes 1.5 ms.
  p.MatchDiffMs = static_cast<double>(in.matchDiff) / 1000.0;
  p.FrameUTC = in.frameUTC;
  p.MdbMonoUS = in.monoUS;
  p.VdoMonoUS = in.frameTS;
  const std::string body = encodeSenderPayload(p);

  // A URL the client rejects is logged as a request error before anything is sent.
  if (Error err = HttpClient::CheckURL(cfg.MetadataURL)) {
    logf(L.requestError, *err);
    return;
  }
  HttpResponse reply;
  if (Error err = s.client.Do("POST", cfg.MetadataURL, {{"Content-Type", "application/json"}}, body,
                              reply, [](long) { return kMaxErrorReply; })) {
    logf(L.httpError, *err);
    return;
  }
  // Any status that comes back, errors included, is only logged together with the reply body.
  if (r) {
    logf("sender: POST rule=%s id=%d dir=%s obj=%s snap=%s gif=%s response=%d %s", r->rule.Type,
         r->rule.ID, r->dir, v.track, p.SnapshotKey, p.GifKey, reply.status, reply.body);
  } else {
    logf("sender: POST type=%s obj=%s diff=%dus snap=%s gif=%s response=%d %s", v.cls, v.track,
         in.matchDiff, p.SnapshotKey, p.GifKey, reply.status, reply.body);
  }
}

// A product truncated toward zero; beyond the range of a 64-bit integer it saturates.
int64_t truncPixels(double x) {
  // A cast of NaN or of an out-of-range double to int64_t is undefined, hence these checks; the
  // upper bound rounds to 2^63, so every value that reaches the cast fits.
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace

std::string encodePixelBox(const pixelBox& b, int64_t W, int64_t H) {
  // Without a box the object is "{}" whatever W and H are.
  if (!b.present) return "{}";
  const auto fw = static_cast<double>(W), fh = static_cast<double>(H);
  JsonWriter w;
  w.BeginObject();
  // The keys are written in ascending byte order: h, imgH, imgW, w, x, y.
  w.Key("h").Int(truncPixels((b.bottom - b.top) * fh));
  w.Key("imgH").Int(H);
  w.Key("imgW").Int(W);
  w.Key("w").Int(truncPixels((b.right - b.left) * fw));
  w.Key("x").Int(truncPixels(b.left * fw));
  w.Key("y").Int(truncPixels(b.top * fh));
  w.EndObject();
  return w.take();
}

std::string encodeSenderPayload(const senderPayload& p) {
  JsonWriter w;
  w.BeginObject();
  // An empty event is written as null rather than left out, so "event" is always present.
  w.Key("event").Raw(p.Event.empty() ? "null" : p.Event);
  if (!p.SnapshotKey.empty()) w.Key("snapshot_key").String(p.SnapshotKey);
  if (!p.GifKey.empty()) w.Key("gif_key").String(p.GifKey);
  if (!p.MatchMethod.empty()) w.Key("match_method").String(p.MatchMethod);
  // A difference of exactly 0 leaves match_diff_ms out of the body.
  if (p.MatchDiffMs != 0) w.Key("match_diff_ms").Double(p.MatchDiffMs);
  if (!p.FrameUTC.empty()) w.Key("frame_utc").String(p.FrameUTC);
  if (p.BufferAge != 0) w.Key("buffer_age_ms").Int(p.BufferAge);
  if (p.MdbMonoUS != 0) w.Key("mdb_mono_us").Int(p.MdbMonoUS);
  if (p.VdoMonoUS != 0) w.Key("vdo_mono_us").Int(p.VdoMonoUS);
  w.EndObject();
  return w.take();
}

void Sender::SendDetection(SharedBytes jpeg, std::shared_ptr<const Observation> obs,
                           int64_t matchDiff, const std::string& frameUTC, int64_t monoUS,
                           int64_t frameTS, std::vector<VDOFrame> gifFrames,
                           std::shared_ptr<const std::string> rawJSON) const {
  // The inputs are moved in, so deliver owns the JPEG, observation, frames and raw text and can
  // free them part-way through.
  deliver(*this, kDetectionLines, nullptr,
          inputs{std::move(jpeg), std::move(obs), matchDiff, frameUTC, monoUS, frameTS,
                 std::move(gifFrames), std::move(rawJSON)});
}

void Sender::SendRuleEvent(Detection rule, const std::string& dir, SharedBytes jpeg,
                           std::shared_ptr<const Observation> obs, int64_t matchDiff,
                           const std::string& frameUTC, int64_t monoUS, int64_t frameTS,
                           std::vector<VDOFrame> gifFrames,
                           std::shared_ptr<const std::string> rawJSON) const {
  const ruleEvent r{rule, dir};
  deliver(*this, kRuleLines, &r,
          inputs{std::move(jpeg), std::move(obs), matchDiff, frameUTC, monoUS, frameTS,
                 std::move(gifFrames), std::move(rawJSON)});
}

}  // namespace quillfen
