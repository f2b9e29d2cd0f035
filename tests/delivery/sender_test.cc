/*
 * Tests how Sender delivers detections and rule events to a loopback fake backend. The exchange
 * the tests expect is a presign POST, a PUT of the snapshot JPEG, a PUT of the animated GIF, and
 * then a JSON POST to the metadata URL. Backend routes each request by target prefix to one of
 * four replaceable handlers and records every request in arrival order. The fixture points local
 * data at a fresh temp directory, readies a card directory for the gallery, and clears the shared
 * log. Tests compare the recorded requests, the exact JSON bodies and the "sender: " log lines,
 * including a table of failures at each step.
 */
#include "delivery/sender.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "capture/vdo_ring.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/log_buffer.h"
#include "delivery/backend.h"
#include "delivery/fake_backend.h"
#include "gallery/storage.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using testing_backend::closedPort;
using testing_backend::FakeBackend;
using testing_backend::Reply;
using testing_backend::Request;

// A noisy w x h JPEG.
SharedBytes makeJPEG(int w, int h, unsigned seed) {
  // Random bytes in every channel give a noisy JPEG whose size varies with the seed. Compression
  // errors are not checked.
  std::mt19937 rng(seed);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (auto& b : rgb) b = static_cast<uint8_t>(rng());
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &len, TJSAMP_420, 90, 0);
  auto out = std::make_shared<std::vector<uint8_t>>(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::vector<VDOFrame> gifFrames(int n) {
  std::vector<VDOFrame> f;
  // Each frame is 32x24 with its own seed, so the frames differ from one another.
  for (int i = 0; i < n; i++) f.push_back(VDOFrame{1000 + i, i, makeJPEG(32, 24, 100 + i)});
  return f;
}

const char* const kRaw =
    "{ \"frame\": {\"observations\": [ {\"track_id\": \"7\", \"note\": \"a<b & c\", \"v\": 1.50} ],"
    "\n  \"timestamp\": \"2026-01-01T12:00:00Z\" } }";
const char* const kRawCompact =
    R"({"frame":{"observations":[{"track_id":"7","note":"a\u003cb \u0026 c","v":1.50}],)"
    R"("timestamp":"2026-01-01T12:00:00Z"}})";
// Passed as the frame's time, and expected back in both the timestamp and frame_utc keys.
const char* const kUTC = "2026-01-01T12:00:00.000000Z";

// A backend that signs, accepts uploads and stores events; each answer can be replaced.
struct Backend {
  // Guards the four handlers, because set() may replace one while server threads are reading them.
  std::mutex mu;
  std::function<Reply(const Request&)> sign, jpeg, gif, meta;
  // Declared last so it is destroyed first: its threads are joined before the handlers they call
  // are destroyed.
  FakeBackend server;

  Backend()
      : server([this](const Request& r) {
          // The handler is copied under the lock and called after it is released, so a slow
          // handler never blocks set(). A target that matches no prefix gets a 404.
          std::function<Reply(const Request&)> h;
          {
            std::lock_guard<std::mutex> l(mu);
            if (r.target.starts_with("/sign")) h = sign;
            if (r.target.starts_with("/jpeg")) h = jpeg;
            if (r.target.starts_with("/gif")) h = gif;
            if (r.target.starts_with("/meta")) h = meta;
          }
          return h ? h(r) : Reply{404, "no route"};
        }) {
    // The signed URLs point back at this server. The keys snap-key and gif-key turn up later in
    // the POST body and the log lines.
    sign = [this](const Request&) {
      return Reply{200, R"({"url":")" + server.url("/jpeg?sig=1") + R"(","key":"snap-key",)" +
                            R"("gif_url":")" + server.url("/gif?sig=2") +
                            R"(","gif_key":"gif-key"})"};
    };
    jpeg = gif = [](const Request&) { return Reply{200, "ok"}; };
    // The 201 and its body appear in the expected log as "response=201 stored".
    meta = [](const Request&) { return Reply{201, "stored"}; };
  }
  // The swap happens under mu, so a server thread sees either the old handler or the new one.
  void set(std::function<Reply(const Request&)>& which, std::function<Reply(const Request&)> h) {
    std::lock_guard<std::mutex> l(mu);
    which = std::move(h);
  }
  std::vector<Request> requests() const { return server.requests(); }
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, which makes the directory unique. QUILLFEN_LOCALDATA
    // points the code at it, and writeConfig puts config.json there.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sender-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("QUILLFEN_LOCALDATA", dir_.c_str(), 1);
    // The SD card is a directory of its own, ready from the start.
    card_ = dir_ + "/card";
    std::filesystem::create_directory(card_);
    goOnStorageReady(card_.c_str());
    // The exclusive lock makes the clear safe against concurrent writers. It keeps earlier tests'
    // lines out of messages().
    std::unique_lock<std::shared_mutex> l(appLog.mu);
    appLog.lines.clear();
  }
  void TearDown() override {
    // Storage is withdrawn before its directory is removed.
    goOnStorageGone();
    unsetenv("QUILLFEN_LOCALDATA");
    std::filesystem::remove_all(dir_);
  }

  void writeConfig(const std::string& text) const {
    std::ofstream(dir_ + "/config.json", std::ios::binary) << text;
  }
  // The gallery's files, in name order.
  std::vector<std::string> snapshotFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing snapshots directory into an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(card_ + "/snapshots", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<Sender> sender(const std::string& meta, const std::string& presign,
                                 std::chrono::milliseconds limit = 60s) {
    // The 640x480 capture size appears in the "resized 640x480" line and in the bbox when the
    // frame cannot be decoded.
    auto c = std::make_shared<Config>();
    c->MetadataURL = meta;
    c->PresignURL = presign;
    c->CaptureWidth = 640;
    c->CaptureHeight = 480;
    auto s = std::make_shared<Sender>();
    s->config = c;
    // This is the HTTP timeout. The silent-backend case shortens it to 400 ms.
    s->client.timeout = limit;
    return s;
  }
  std::shared_ptr<Sender> sender(Backend& b) {
    return sender(b.server.url("/meta/events"), b.server.url("/sign?dev=aa"));
  }

  // The messages logged so far, without their time stamps.
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    // substr(24) strips the time-stamp prefix that every log line carries.
    for (const std::string& l : appLog.GetLog(10000)) out.push_back(l.substr(24));
    return out;
  }

  // Only the delivery's own lines.
  static std::vector<std::string> senderMessages() {
    std::vector<std::string> out;
    for (const std::string& m : messages()) {
      if (m.starts_with("sender: ")) out.push_back(m);
    }
    return out;
  }

  static std::shared_ptr<const Observation> obs(const std::string& text) {
    return std::make_shared<const Observation>(Observation::parse(text));
  }
  static std::shared_ptr<const Observation> human() {
    return obs(R"({"class":{"type":"human","score":0.92},"track_id":"7","timestamp":"x",)"
               R"("bounding_box":{"left":0.25,"right":0.75,"top":0.125,"bottom":0.625}})");
  }
  static std::shared_ptr<const std::string> raw() {
    return std::make_shared<const std::string>(kRaw);
  }

  void detect(const Sender& s, SharedBytes jpeg, std::shared_ptr<const Observation> o, int frames,
              int64_t diff = 1500) {
    // The fixed numbers appear in the expected output. The diff of 1500 becomes "diff=1500us" and
    // "match_diff_ms":1.5, and 5000000 and 4998500 become mdb_mono_us and vdo_mono_us.
    s.SendDetection(std::move(jpeg), std::move(o), diff, kUTC, 5000000, 4998500, gifFrames(frames),
                    raw());
  }
  void ruleEvent(const Sender& s, const Detection& rule, const std::string& dir, SharedBytes jpeg,
                 std::shared_ptr<const Observation> o, int frames) {
    s.SendRuleEvent(rule, dir, std::move(jpeg), std::move(o), 1500, kUTC, 5000000, 4998500,
                    gifFrames(frames), raw());
  }

  std::string dir_;
  std::string card_;
};

Detection rule(int64_t id, const std::string& name, const std::string& type) {
  Detection d;
  d.ID = id;
  d.Name = name;
  d.Type = type;
  return d;
}

std::string tail(const std::string& eventFields) {
  // Builds the raw_json and timestamp keys that close every expected event.
  return eventFields + R"(,"raw_json":)" + kRawCompact + R"(,"timestamp":")" + kUTC + R"(")";
}

// One detection must produce exactly four requests, in a fixed order, with fixed content types.
TEST_F(SenderTest, DetectionGoesThroughEveryExchangeInOrder) {
  Backend b;
  auto s = sender(b);
  SharedBytes full = makeJPEG(64, 48, 1);
  detect(*s, full, human(), 3);

  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The track id is appended to the presign URL's existing query with &.
  EXPECT_EQ(reqs[0].target, "/sign?dev=aa&object_id=7");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/jpeg?sig=1");
  EXPECT_EQ(reqs[1].get("content-type"), "image/jpeg");
  EXPECT_EQ(reqs[1].body.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].target, "/gif?sig=2");
  EXPECT_EQ(reqs[2].get("content-type"), "image/gif");
  EXPECT_EQ(reqs[2].body.substr(0, 6), "GIF89a");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].target, "/meta/events");
  EXPECT_EQ(reqs[3].get("content-type"), "application/json");
  EXPECT_EQ(reqs[3].get("content-length"), std::to_string(reqs[3].body.size()));
  // The bbox is worked out on the 32x24 resized image: x = 0.25*32 = 8, y = 0.125*24 = 3, w =
  // 0.5*32 = 16, h = 0.5*24 = 12.
  EXPECT_EQ(reqs[3].body,
            R"({"event":{"bbox":{"h":12,"imgH":24,"imgW":32,"w":16,"x":8,"y":3},"likelihood":0.92,)"
            R"("object_id":"7")" +
                tail("") + R"(,"type":"human"},"snapshot_key":"snap-key","gif_key":"gif-key",)" +
                R"("match_method":"vdo_mono","match_diff_ms":1.5,"frame_utc":")" + kUTC +
                R"(","mdb_mono_us":5000000,"vdo_mono_us":4998500})");

  // The log must report the original size and the upload sizes taken from the recorded requests,
  // so any change in the bytes sent shows up here.
  const std::vector<std::string> want = {
      "sender: resized 640x480 (" + std::to_string(full->size()) + " bytes) -> 32x24 (" +
          std::to_string(reqs[1].body.size()) + " bytes)",
      "sender: S3 uploaded snap-key (" + std::to_string(reqs[1].body.size()) + " bytes)",
      "sender: S3 uploaded gif-key (" + std::to_string(reqs[2].body.size()) + " bytes)",
      "sender: POST type=human obj=7 diff=1500us snap=snap-key gif=gif-key response=201 stored",
  };
  EXPECT_EQ(senderMessages(), want);
}

// Every URL goes out exactly as given: with its "." and ".." segments a path names another
// resource, and a signature may cover them.
TEST_F(SenderTest, URLsGoOutExactlyAsGiven) {
  // Dot segments, double slashes and percent-encoded dots must reach the backend untouched in all
  // four URLs.
  Backend b;
  b.set(b.sign, [&b](const Request&) {
    return Reply{200, R"({"url":")" + b.server.url("/jpeg/a/../b/./c?sig=1") +
                          R"(","key":"k","gif_url":")" +
                          b.server.url("/gif//x/%2e%2e/y/..?sig=./2") + R"(","gif_key":"g"})"};
  });
  auto s = sender(b.server.url("/meta/../events/./new/."), b.server.url("/sign/./v1/../v2?dev=aa"));
  detect(*s, makeJPEG(64, 48, 1), human(), 2);
  std::vector<std::string> targets;
  for (const Request& r : b.requests()) targets.push_back(r.target);
  const std::vector<std::string> want = {"/sign/./v1/../v2?dev=aa&object_id=7",
                                         "/jpeg/a/../b/./c?sig=1", "/gif//x/%2e%2e/y/..?sig=./2",
                                         "/meta/../events/./new/."};
  EXPECT_EQ(targets, want);
}

TEST_F(SenderTest, RuleEventsCarryTheRuleAndLogOnlyTheFinalLine) {
  struct Case {
    Detection rule;
    std::string dir;
    std::string eventHead;  // the keys before likelihood
    std::string line;
  };
  // The second case has an empty name and direction. detection_name is still sent as "", the
  // direction key is left out, and the log shows "dir=".
  const Case cases[] = {
      {rule(3, "Door", "lineCrossing"), "in",
       R"("class":"human","detection_id":3,"detection_name":"Door","direction":"in")",
       "sender: POST rule=lineCrossing id=3 dir=in obj=7 snap=snap-key gif=gif-key response=201 "
       "stored"},
      {rule(9, "", "timeInArea"), "", R"("class":"human","detection_id":9,"detection_name":"")",
       "sender: POST rule=timeInArea id=9 dir= obj=7 snap=snap-key gif=gif-key response=201 "
       "stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.Type);
    {
      // Cleared for each case, so senderMessages() sees only this case's lines.
      std::unique_lock<std::shared_mutex> l(appLog.mu);
      appLog.lines.clear();
    }
    Backend b;
    ruleEvent(*sender(b), c.rule, c.dir, makeJPEG(64, 48, 2), human(), 2);
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].body,
              R"({"event":{"bbox":{"h":12,"imgH":24,"imgW":32,"w":16,"x":8,"y":3},)" + c.eventHead +
                  R"(,"likelihood":0.92,"object_id":"7")" + tail("") + R"(,"type":")" +
                  c.rule.Type +
                  R"("},"snapshot_key":"snap-key","gif_key":"gif-key","match_method":"vdo_mono",)"
                  R"("match_diff_ms":1.5,"frame_utc":")" +
                  kUTC + R"(","mdb_mono_us":5000000,"vdo_mono_us":4998500})");
    // A successful rule event must log nothing but the final POST line.
    EXPECT_EQ(senderMessages(), std::vector<std::string>{c.line});
  }
}

TEST_F(SenderTest, ObservationFallbacks) {
  // No class object, a numeric track id, no box, an empty frame, one animation frame, diff 0.
  Backend b;
  // With no JPEG and a single frame, only the presign and the POST reach the backend. The body has
  // an empty bbox, zero likelihood, no snapshot or gif keys and no match_diff_ms, and nothing else
  // is logged.
  detect(*sender(b), nullptr, obs(R"({"track_id":12,"bounding_box":[1]})"), 1, 0);
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/sign?dev=aa&object_id=");
  EXPECT_EQ(reqs[1].body, R"({"event":{"bbox":{},"likelihood":0,"object_id":"")" + tail("") +
                              R"(,"type":""},"match_method":"vdo_mono","frame_utc":")" + kUTC +
                              R"(","mdb_mono_us":5000000,"vdo_mono_us":4998500})");
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "sender: POST type= obj= diff=0us snap= gif= response=201 stored"});
}

// Two bytes that are not a JPEG fail to resize and are uploaded as they are. The bbox then uses
// the 640x480 capture size: x = 0.25*640 = 160, y = 0.125*480 = 60, w = 320, h = 240.
TEST_F(SenderTest, UndecodableFrameIsUploadedWholeWithTheCaptureSize) {
  Backend b;
  const auto junk = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'n', 'o'});
  detect(*sender(b), junk, human(), 0);
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, "no");
  EXPECT_TRUE(reqs[2].body.starts_with(
      R"({"event":{"bbox":{"h":240,"imgH":480,"imgW":640,"w":320,"x":160,"y":60},)"))
      << reqs[2].body;
  auto m = messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0].starts_with("sender: resize failed, uploading original: jpeg decode: ")) << m[0];
  EXPECT_EQ(m[1], "sender: S3 uploaded snap-key (2 bytes)");
}

// The snapshot is undecodable, and the frames are one junk frame and one empty frame. In both
// variants the GIF is not uploaded, yet the POST still carries the snapshot key. Rule lines are
// prefixed with "rule ", and the rule variant logs one line fewer.
TEST_F(SenderTest, UndecodableImagesOfEitherVariantStillGiveThePost) {
  const auto junk = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'n', 'o'});
  const std::vector<VDOFrame> frames = {{1, 1, junk}, {2, 2, nullptr}};
  for (const bool ruleVariant : {false, true}) {
    SCOPED_TRACE(ruleVariant);
    {
      std::unique_lock<std::shared_mutex> l(appLog.mu);
      appLog.lines.clear();
    }
    Backend b;
    auto s = sender(b);
    if (ruleVariant) {
      s->SendRuleEvent(rule(5, "", "timeInArea"), "", junk, human(), 0, "", 1, 2, frames, raw());
    } else {
      s->SendDetection(junk, human(), 0, "", 1, 2, frames, raw());
    }
    const std::string v = ruleVariant ? "rule " : "";
    auto got = senderMessages();
    ASSERT_EQ(got.size(), ruleVariant ? 3u : 4u) << ::testing::PrintToString(got);
    EXPECT_TRUE(
        got[0].starts_with("sender: " + v + "resize failed, uploading original: jpeg decode: "))
        << got[0];
    EXPECT_EQ(got[ruleVariant ? 1 : 2],
              "sender: " + v + "GIF encode failed: no valid frames encoded");
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 3u);  // no GIF upload
    EXPECT_EQ(reqs[2].body.find("gif_key"), std::string::npos);
    EXPECT_NE(reqs[2].body.find(R"("snapshot_key":"snap-key")"), std::string::npos);
  }
}

// The gallery stores a JPEG and a JSON sidecar even when delivery stops at once for lack of a
// metadata URL. config.json is read again on every call. The fake clock is advanced a second
// between saves so that file-name order follows save order.
TEST_F(SenderTest, GalleryStepComesFirstAndReadsTheSettingsAfresh) {
  // Stamps a second apart, so that name order is save order.
  FakeClock clock;
  useFakeClock(&clock);
  // Restores the real clock when the test ends, including on an early return from a failed ASSERT.
  struct Restore {
    ~Restore() { useFakeClock(nullptr); }
  } restore;
  // No config.json and no metadata URL: the snapshot is stored, then the delivery stops.
  detect(*sender("", "-"), makeJPEG(64, 48, 4), human(), 0);
  EXPECT_EQ(messages(), std::vector<std::string>{"sender: skipping — no metadata URL set"});
  auto files = snapshotFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{13}__human\.jpg)"))) << files[0];
  EXPECT_EQ(readText(card_ + "/snapshots/" + files[0]).size(), 0u + makeJPEG(64, 48, 4)->size());
  // The varying ts value is replaced with 0 before the sidecar text is compared.
  EXPECT_EQ(std::regex_replace(readText(card_ + "/snapshots/" + files[1]),
                               std::regex(R"("ts":\d+)"), R"("ts":0)"),
            R"({"ts":0,"kind":"human","class":"human","score":0.92,"object_id":"7",)"
            R"("bbox":{"bottom":0.625,"left":0.25,"right":0.75,"top":0.125},"frame_utc":")" +
                std::string(kUTC) + R"(","desc":"human 92%"})");
  // Switched off in the file: nothing more is stored.
  writeConfig(R"({"snapshots_off":true})");
  clock.Advance(1s);
  detect(*sender("", "-"), makeJPEG(64, 48, 5), human(), 0);
  EXPECT_EQ(snapshotFiles().size(), 2u);
  // A limit of 1: the rule event's snapshot replaces the detection's.
  writeConfig(R"({"snapshots_max":1})");
  clock.Advance(1s);
  ruleEvent(*sender("", "-"), rule(3, "Door", "lineCrossing"), "in", makeJPEG(64, 48, 6), human(),
            0);
  files = snapshotFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with("__Door.jpg")) << files[0];
  EXPECT_NE(
      readText(card_ + "/snapshots/" + files[1]).find(R"("desc":"lineCrossing (in) — human")"),
      std::string::npos);
}

// Failures of each step: the line logged, and how many exchanges took place.
TEST_F(SenderTest, FailureRows) {
  // No one listens on this port, so connecting to it is refused.
  const int refused = closedPort();
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(refused) + "/meta";
  struct Case {
    const char* name;
    bool ruleVariant;
    std::function<void(Backend&)> setup;
    std::string meta, presign;      // "-": the backend's own
    std::vector<std::string> want;  // sender lines; a trailing "*" compares a prefix
    size_t exchanges;
    std::string postHas{}, postLacks{};
    // Short only where the backend never answers; the others get room for a slow machine.
    std::chrono::milliseconds limit = 15s;
  };
  auto none = [](Backend&) {};
  // exchanges counts only the requests this backend received. A metadata URL on the refused port
  // therefore leaves 3, and a refused presign leaves 0. A 600-byte error body is expected to be
  // logged cut to 512 bytes.
  const Case cases[] = {
      {"no metadata URL", false, none, "", "-", {"sender: skipping — no metadata URL set"}, 0},
      {"no metadata URL, rule",
       true,
       none,
       "",
       "-",
       {"sender: skipping rule event — no metadata URL set"},
       0},
      {"no presign URL",
       false,
       none,
       "-",
       "",
       {"sender: resized*", "sender: signed URL failed: no presign_url configured"},
       0},
      {"presign 500, rule",
       true,
       [](Backend& b) { b.set(b.sign, [](const Request&) {
                          return Reply{500, "nope"};
                        }); },
       "-",
       "-",
       {"sender: rule signed URL failed: sign response 500: nope"},
       1},
      {"presign refused",
       false,
       none,
       "-",
       refusedURL + "?a=1",
       {"sender: resized*", "sender: signed URL failed: sign request: Failed to connect*"},
       0},
      {"jpeg upload 403",
       false,
       [](Backend& b) { b.set(b.jpeg, [](const Request&) {
                          return Reply{403, "denied"};
                        }); },
       "-",
       "-",
       {"sender: resized*", "sender: S3 snapshot upload failed: s3 put 403: denied",
        "sender: S3 uploaded gif-key (*",
        "sender: POST type=human obj=7 diff=1500us snap= gif=gif-key response=201 stored"},
       4,
       "\"gif_key\"",
       "snapshot_key"},
      {"jpeg upload 403, rule",
       true,
       [](Backend& b) { b.set(b.jpeg, [](const Request&) {
                          return Reply{403, "denied"};
                        }); },
       "-",
       "-",
       {"sender: rule S3 snapshot upload failed: s3 put 403: denied",
        "sender: POST rule=lineCrossing id=3 dir=in obj=7 snap= gif=gif-key response=201 stored"},
       4,
       "\"gif_key\"",
       "snapshot_key"},
      {"no gif_url",
       false,
       [](Backend& b) {
         b.set(b.sign, [&b](const Request&) {
           return Reply{200, R"({"url":")" + b.server.url("/jpeg") + R"(","key":"k"})"};
         });
       },
       "-",
       "-",
       {"sender: resized*", "sender: S3 uploaded k (*",
        "sender: GIF upload failed: s3 put: unsupported protocol scheme \"\"",
        "sender: POST type=human obj=7 diff=1500us snap=k gif= response=201 stored"},
       3,
       "\"snapshot_key\"",
       "gif_key"},
      {"gif upload 500, rule",
       true,
       [](Backend& b) { b.set(b.gif, [](const Request&) {
                          return Reply{500, "gif?"};
                        }); },
       "-",
       "-",
       {"sender: rule GIF upload failed: s3 put 500: gif?",
        "sender: POST rule=lineCrossing id=3 dir=in obj=7 snap=snap-key gif= response=201 stored"},
       4,
       "\"snapshot_key\"",
       "gif_key"},
      {"metadata refused",
       false,
       none,
       refusedURL,
       "-",
       {"*", "*", "*", "sender: http error: Failed to connect*"},
       3},
      {"metadata refused, rule",
       true,
       none,
       refusedURL,
       "-",
       {"sender: rule http error: Failed to connect*"},
       3},
      {"metadata without scheme",
       false,
       none,
       "127.0.0.1/meta",
       "-",
       {"*", "*", "*", "sender: http error: unsupported protocol scheme \"\""},
       3},
      {"metadata with a blank, rule",
       true,
       none,
       "http://127.0.0.1/me ta",
       "-",
       {"sender: rule request error: malformed URL: Bad path"},
       3},
      {"metadata 500, long reply",
       false,
       [](Backend& b) {
         b.set(b.meta, [](const Request&) { return Reply{500, std::string(600, 'r')}; });
       },
       "-",
       "-",
       {"*", "*", "*",
        "sender: POST type=human obj=7 diff=1500us snap=snap-key gif=gif-key response=500 " +
            std::string(512, 'r')},
       4},
      {"metadata silent",
       false,
       [](Backend& b) { b.set(b.meta, [](const Request&) { return Reply::Silent(); }); },
       "-",
       "-",
       {"*", "*", "*", "sender: http error: Operation timed out after*"},
       4,
       {},
       {},
       400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_lock<std::shared_mutex> l(appLog.mu);
      appLog.lines.clear();
    }
    Backend b;
    c.setup(b);
    // "-" stands for the backend's own route, so every other case aims at a URL that is missing,
    // refused or malformed.
    auto s = sender(c.meta == "-" ? b.server.url("/meta") : c.meta,
                    c.presign == "-" ? b.server.url("/sign?a=1") : c.presign, c.limit);
    if (c.ruleVariant) {
      ruleEvent(*s, rule(3, "Door", "lineCrossing"), "in", makeJPEG(64, 48, 3), human(), 2);
    } else {
      detect(*s, makeJPEG(64, 48, 3), human(), 2);
    }
    const std::vector<std::string> got = senderMessages();
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); i++) {
      // A trailing * compares only the prefix before it, so a lone "*" accepts any line.
      if (c.want[i].ends_with("*")) {
        EXPECT_TRUE(got[i].starts_with(c.want[i].substr(0, c.want[i].size() - 1))) << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
    auto reqs = b.requests();
    EXPECT_EQ(reqs.size(), c.exchanges);
    // postHas and postLacks are checked against the last recorded request, which in those cases is
    // the metadata POST.
    if (!c.postHas.empty()) {
      ASSERT_FALSE(reqs.empty());
      EXPECT_NE(reqs.back().body.find(c.postHas), std::string::npos) << reqs.back().body;
      EXPECT_EQ(reqs.back().body.find(c.postLacks), std::string::npos) << reqs.back().body;
    }
  }
}

// Empty strings and zero values are left out. Non-zero values such as -1 and 0.001 are kept, in
// the fixed key order shown.
TEST(SenderPayload, LeavesOutEmptyAndZeroKeys) {
  senderPayload p;
  p.Event = "{}";
  EXPECT_EQ(encodeSenderPayload(p), R"({"event":{}})");
  p.BufferAge = 12;
  p.MatchMethod = "vdo_mono";
  p.MatchDiffMs = 0.001;
  p.MdbMonoUS = -1;
  EXPECT_EQ(encodeSenderPayload(p),
            R"({"event":{},"match_method":"vdo_mono","match_diff_ms":0.001,"buffer_age_ms":12,)"
            R"("mdb_mono_us":-1})");
}

TEST(PixelBox, TruncatesTowardZero) {
  // 0.125*540 = 67.5 is truncated to 67. In the second case right < left gives w = (0.25-0.5)*962
  // = -240.5, which becomes -240, and x = 481.
  EXPECT_EQ(encodePixelBox({true, 0.25, 0.75, 0.125, 0.625}, 960, 540),
            R"({"h":270,"imgH":540,"imgW":960,"w":480,"x":240,"y":67})");
  EXPECT_EQ(encodePixelBox({true, 0.5, 0.25, 0, 0}, 962, 10),
            R"({"h":0,"imgH":10,"imgW":962,"w":-240,"x":481,"y":0})");
  // Out-of-range doubles saturate to the int64 limits instead of wrapping.
  EXPECT_EQ(
      encodePixelBox({true, -1e300, 1e300, 0, 0}, 10, 10),
      R"({"h":0,"imgH":10,"imgW":10,"w":9223372036854775807,"x":-9223372036854775808,"y":0})");
  // A default-constructed box encodes as an empty object.
  EXPECT_EQ(encodePixelBox({}, 10, 10), "{}");
}

}  // namespace
}  // namespace quillfen
