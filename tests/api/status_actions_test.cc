// Health, frame, match, match-info, positions and logs.
#include <gtest/gtest.h>

#include <regex>

#include "analytics/intake.h"
#include "analytics/positions.h"
#include "analytics/processor.h"
#include "api/api_fixture.h"
#include "capture/vdo_ring.h"

namespace quillfen {
namespace {

class StatusActions : public ApiTest {
 protected:
  // Each test starts from an empty frame ring, no latest match and a cleared foot trail, so
  // health, frame, match and positions replies see only what that test pushed.
  void SetUp() override {
    ApiTest::SetUp();
    clearRing();
    setMatch(nullptr);
    resetFootTrailForTest();
  }
  // Takes the ring's writer lock and blanks every slot along with head and count, so Latest
  // reports nothing until the next Push.
  static void clearRing() {
    std::unique_lock<std::shared_mutex> l(vdoRing.mu);
    for (VDOFrame& f : vdoRing.frames) f = VDOFrame{};
    vdoRing.head = vdoRing.count = 0;
  }
  static SharedBytes bytes(const std::string& s) {
    return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
  }
  // Replaces latestMatch under its writer lock; the concurrency test below swaps matches through
  // this same path while requests read them.
  static void setMatch(std::shared_ptr<const MatchedDetection> m) {
    std::unique_lock<std::shared_mutex> l(latestMatchMu);
    latestMatch = std::move(m);
  }
  // Builds a match whose frame has stamp ts, sequence 1 and the given bytes; FrameSize is the byte
  // count, so "JPEGBYTES" gives 9.
  static std::shared_ptr<const MatchedDetection> match(const std::string& raw, int64_t sec,
                                                       int64_t nano, int64_t ts, int64_t diff,
                                                       const std::string& jpeg) {
    auto m = std::make_shared<MatchedDetection>();
    m->Event.MonoSec = sec;
    m->Event.MonoNano = nano;
    m->Event.RawJSON = std::make_shared<const std::string>(raw);
    m->Frame = std::make_shared<const VDOFrame>(VDOFrame{ts, 1, bytes(jpeg)});
    m->FrameSize = static_cast<int64_t>(jpeg.size());
    m->MatchDiff = diff;
    return m;
  }
};

TEST_F(StatusActions, HealthBeforeAndAfterTheFirstFrame) {
  // The count is stored under statsMu, the same lock the handler is expected to read it under.
  int64_t events;
  {
    std::lock_guard<std::mutex> l(statsMu);
    events = mdbEventCount = 17;
  }
  auto r = get("/?action=health");
  EXPECT_EQ(r.status, 200);
  // With nothing pushed has_frame is false; ring_size 60 is the size of the global vdoRing.
  EXPECT_EQ(r.body, "{\"has_frame\":false,\"mdb_events\":" + std::to_string(events) +
                        ",\"ring_size\":60,\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // Health carries no nosniff header, while the frame reply below does even on a 404.
  EXPECT_FALSE(r.has("X-Content-Type-Options"));
  vdoRing.Push(VDOFrame{5, 1, bytes("jpeg")});
  EXPECT_EQ(get("/?action=health").body,
            "{\"has_frame\":true,\"mdb_events\":17,\"ring_size\":60,\"status\":\"ok\"}\n");
}

TEST_F(StatusActions, Frame) {
  auto r = get("/?action=frame");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no frame\n");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  vdoRing.Push(VDOFrame{123456, 1, bytes("old")});
  // The length is given explicitly so the embedded zero byte and the bytes after it are kept; the
  // body must come back byte for byte.
  const std::string jpeg("\xFF\xD8 newest \x00\xFF\xD9", 13);
  vdoRing.Push(VDOFrame{123999, 2, bytes(jpeg)});
  r = get("/?action=frame");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header("X-Monots"), "123999");
  // header() ignores case, so this checks that the name is sent spelled exactly X-Monots.
  EXPECT_TRUE(std::any_of(r.headers.begin(), r.headers.end(),
                          [](const auto& h) { return h.first == "X-Monots"; }));
  EXPECT_EQ(r.body, jpeg);
  vdoRing.Push(VDOFrame{124000, 3, nullptr});  // the newest has no bytes: older ones not searched
  EXPECT_EQ(get("/?action=frame").status, 404);
}

TEST_F(StatusActions, MatchAndMatchInfo) {
  for (const char* a : {"/?action=match", "/?action=match-info"}) {
    const auto r = get(a);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "no matched detection yet\n");
  }
  // The raw event holds CR, LF and the characters <, & and >, to show how each action escapes
  // them.
  setMatch(match("{\r\n  \"frame\": {\"a\": \"<&>\"}\n}\n", 12, 5, 777, 42, "JPEGBYTES"));
  auto r = get("/?action=match");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  // The first four headers must appear in this order, before any headers the server adds.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"Content-Type", "X-Monots", "X-Matchdiffus", "X-Eventdata"}));
  EXPECT_EQ(r.header("X-Monots"), "777");
  EXPECT_EQ(r.header("X-Matchdiffus"), "42");
  // Each CR and LF becomes a space, so "{\r\n  " turns into "{" plus four spaces, while the
  // trailing newline leaves no space behind.
  EXPECT_EQ(r.header("X-Eventdata"), "{    \"frame\": {\"a\": \"<&>\"} }");
  EXPECT_EQ(r.body, "JPEGBYTES");

  r = get("/?action=match-info");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"event_data\":\"{\\r\\n  \\\"frame\\\": {\\\"a\\\": \\\"\\u003c\\u0026\\u003e\\\"}"
            "\\n}\\n\",\"event_mono\":\"12.000000005\",\"frame_size\":9,\"frame_ts\":777,"
            "\"match_diff_us\":42}\n");
  // A large second count with 999999999 nanoseconds must print exactly, with no rounding or carry.
  setMatch(match("{}", 1700000000, 999999999, 1, 0, ""));
  EXPECT_NE(get("/?action=match-info").body.find("\"event_mono\":\"1700000000.999999999\""),
            std::string::npos);
}

// The three headers of one reply always come from one match while matches are replaced.
TEST_F(StatusActions, MatchHeadersNeverMixTwoMatches) {
  std::atomic<bool> stop{false};
  // Every field of each new match is derived from the same i, so a reply mixing two matches would
  // show two different numbers.
  std::thread writer([&] {
    for (int64_t i = 0; !stop; i++)
      setMatch(match("{\"n\":" + std::to_string(i) + "}", i, 0, i, i, std::to_string(i)));
  });
  // One connection carries all 300 requests, so replies are read back in order on a kept-alive
  // socket.
  rawhttp::Conn c(port());
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(c.send(rawhttp::request("GET", "/?action=match")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    // A 404 can come before the writer's first match, so only 200 replies are compared.
    if (r->status != 200) continue;
    const std::string n = r->header("X-Monots");
    EXPECT_EQ(r->header("X-Matchdiffus"), n);
    EXPECT_EQ(r->header("X-Eventdata"), "{\"n\":" + n + "}");
    EXPECT_EQ(r->body, n);
  }
  stop = true;
  writer.join();
}

TEST_F(StatusActions, Positions) {
  // A POST with a body and an unknown parameter still gets the empty list.
  auto r = call("POST", "/?action=positions&x=1", "[1,2]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The class with <&> checks escaping; x of 1 and y of 0 print without a decimal point.
  recordFoot("7", "<Human&>", 0.5, 0.25);
  recordFoot("8", "Car", 1, 0);
  r = get("/?action=positions");
  // The stamps are wall-clock milliseconds of the moment of recording.
  const std::string body =
      std::regex_replace(r.body, std::regex("\"ts\":1[0-9]{12},"), "\"ts\":T,");
  EXPECT_EQ(body,
            "[{\"ts\":T,\"track_id\":\"7\",\"x\":0.5,\"y\":0.25,\"class\":"
            "\"\\u003cHuman\\u0026\\u003e\"},"
            "{\"ts\":T,\"track_id\":\"8\",\"x\":1,\"y\":0,\"class\":\"Car\"}]\n");
}

TEST_F(StatusActions, LogTail) {
  // Five known lines are appended; all is the whole buffer, up to 2000 entries, as the handler
  // should see it.
  for (int i = 1; i <= 5; i++) appLog.Log("tail line " + std::to_string(i));
  const auto all = appLog.GetLog(2000);
  auto lines = [](const std::string& body) {
    std::vector<std::string> out;
    for (size_t p = 0; p < body.size();) {
      const size_t e = body.find('\n', p);
      out.push_back(body.substr(p, e - p));
      p = e + 1;
    }
    return out;
  };
  auto r = get("/?action=logs&n=3");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // n=3 returns exactly the last three buffer entries, oldest first, each ending in a newline.
  EXPECT_EQ(lines(r.body), std::vector<std::string>(all.end() - 3, all.end()));
  EXPECT_TRUE(r.body.ends_with("tail line 5\n"));
  // A leading plus sign is accepted, and "2x" is read as 2 from its leading digits.
  EXPECT_EQ(lines(get("/?action=logs&n=+5").body).size(), 5u);
  EXPECT_EQ(lines(get("/?action=logs&n=2x").body).size(), 2u);
  // Zero, negatives and the lowest int64 give an empty body with status 200.
  for (const char* none : {"0", "-4", "-9223372036854775808"}) {
    r = get(std::string("/?action=logs&n=") + none);
    EXPECT_EQ(r.status, 200) << none;
    EXPECT_EQ(r.body, "") << none;
  }
  // Non-numbers, an empty value and an overflowing number fall back to the default of 2000 lines,
  // capped by the buffer's size.
  for (const char* dflt : {"abc", "", "99999999999999999999"}) {
    EXPECT_EQ(lines(get(std::string("/?action=logs&n=") + dflt).body).size(),
              std::min<size_t>(appLog.GetLog(2000).size(), 2000))
        << dflt;
  }
  appLog.Log("still logging");  // the buffer was left unlocked
}

}  // namespace
}  // namespace quillfen
