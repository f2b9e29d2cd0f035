/*
 * Tests configuration loading. Each ConfigTest points QUILLFEN_LOCALDATA at a fresh temporary
 * directory, clears the variables LoadConfig reads and sets DEVICE_MAC. load runs LoadConfig with
 * stdout captured and can return the log entries it added. Other tests cover applyDeviceConfig's
 * parsing of RTSP parameters, validateDetections dropping bad rules with one logged reason each,
 * and publishConfig with refreshConfig keeping the active config and its sender paired.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/log_buffer.h"

namespace quillfen {
namespace {

// A temporary local data directory and a clean set of the variables LoadConfig reads.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/quillfen-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QUILLFEN_LOCALDATA", dir_.c_str(), 1);
    for (const char* v :
         {"API_PORT", "DEVICE_MAC", "METADATA_URL", "PRESIGN_URL", "CONFIG_URL", "GIF_OFF"})
      unsetenv(v);
    setenv("DEVICE_MAC", "m", 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  // Runs LoadConfig and returns the log lines it wrote (messages only).
  std::shared_ptr<Config> load(std::vector<std::string>* logged = nullptr) {
    // Counting entries beforehand means only the lines this LoadConfig call adds are returned; the
    // first 24 characters of each entry come before the message.
    const size_t before = appLog.GetLog(2000).size();
    testing::internal::CaptureStdout();
    auto c = LoadConfig();
    testing::internal::GetCapturedStdout();
    if (logged) {
      auto all = appLog.GetLog(2000);
      for (size_t i = before; i < all.size(); i++) logged->push_back(all[i].substr(24));
    }
    return c;
  }
  std::string dir_;
};

// When config.json exists it alone decides both URLs, even if it leaves them out, and METADATA_URL
// from the environment is then ignored. A file without URL keys still counts as "unset" when no
// environment value is set.
TEST_F(ConfigTest, UrlsComeFromOneSourceTogether) {
  struct Case {
    const char* file;
    const char* envMeta;
    const char* wantMeta;
    const char* wantPresign;
    const char* wantSource;
  } cases[] = {
      {R"({"presign_url":"P"})", "ENV", "", "P", "config"},
      {R"({"metadata_url":"M","config_url":"C"})", "ENV", "M", "", "config"},
      {nullptr, "ENV", "ENV", "", "env"},
      {R"({"gif_off":true})", nullptr, "", "", "unset"},
      {nullptr, nullptr, "", "", "unset"},
  };
  for (const auto& c : cases) {
    // The file is removed first so one case's config.json cannot carry into the next.
    std::filesystem::remove(dir_ + "/config.json");
    if (c.file) write("config.json", c.file);
    if (c.envMeta)
      setenv("METADATA_URL", c.envMeta, 1);
    else
      unsetenv("METADATA_URL");
    auto cfg = load();
    EXPECT_EQ(cfg->MetadataURL, c.wantMeta) << c.wantSource;
    EXPECT_EQ(cfg->PresignURL, c.wantPresign) << c.wantSource;
    EXPECT_EQ(cfg->URLSource, c.wantSource);
  }
}

TEST_F(ConfigTest, EnvironmentValues) {
  struct Case {
    const char* gifOff;
    bool want;
  } gif[] = {{"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {"", false}};
  for (const auto& c : gif) {
    setenv("GIF_OFF", c.gifOff, 1);
    EXPECT_EQ(load()->GifOff, c.want) << c.gifOff;
  }
  // An empty API_PORT gives 55000, while any non-empty value is kept verbatim with no check.
  setenv("API_PORT", "", 1);
  EXPECT_EQ(load()->APIPort, "55000");
  setenv("API_PORT", "not a port", 1);
  EXPECT_EQ(load()->APIPort, "not a port");
  setenv("DEVICE_MAC", "AA:BB:cc", 1);
  EXPECT_EQ(load()->DeviceMAC, "AA:BB:cc");
}

// The width, height and fps values are applied one by one: a rejected part keeps the default,
// parameter names are case-sensitive, a later duplicate wins, a leading + is accepted, and spaces,
// decimals, signs after the plus and overflow are rejected. For example "1920x1080x3" sets only
// the width.
TEST_F(ConfigTest, RtspParams) {
  struct Case {
    const char* params;
    int64_t w, h, fps;
  } cases[] = {
      {"resolution=1280x720&fps=15", 1280, 720, 15},
      {"resolution=0x720", 640, 720, 30},
      {"fps=-5", 640, 480, 30},
      {"FPS=15&Resolution=1280x720", 640, 480, 30},
      {"resolution=1920x1080x3", 1920, 480, 30},
      {"resolution=1280", 640, 480, 30},
      {"fps=15&fps=20", 640, 480, 20},
      {"fps= 15&resolution=+1024x+768", 1024, 768, 30},
      {"fps=15.0&resolution=x&resolution=+-3x4", 640, 4, 30},
      {"fps&&=&fps=99999999999999999999", 640, 480, 30},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.CaptureWidth = 640;
    cfg.CaptureHeight = 480;
    cfg.CaptureFPS = 30;
    deviceConfig dc;
    dc.RtspParams = c.params;
    applyDeviceConfig(cfg, dc);
    // The capture fields are atomics and are read through load().
    EXPECT_EQ(cfg.CaptureWidth.load(), c.w) << c.params;
    EXPECT_EQ(cfg.CaptureHeight.load(), c.h) << c.params;
    EXPECT_EQ(cfg.CaptureFPS.load(), c.fps) << c.params;
  }
}

Detection rule(int64_t id, const std::string& type) {
  Detection d;
  d.ID = id;
  d.Name = "r";
  d.Type = type;
  return d;
}

TEST(ValidateDetections, DropRules) {
  const std::vector<Point> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  struct Case {
    const char* what;
    Detection d;
    const char* wantLog;  // nullptr: kept
  };
  std::vector<Case> cases;
  // An id of 0 counts as missing; only the start of each message, up to the rule's ID, is
  // compared.
  cases.push_back({"missing id", rule(0, "timeInArea"),
                   "detections: dropping rule with missing id/type: {ID:0 "});
  cases.push_back(
      {"missing type", rule(3, ""), "detections: dropping rule with missing id/type: {ID:3 "});
  Detection area = rule(4, "occupancyInArea");
  area.Vertices = {{0, 0}, {1, 1}};
  cases.push_back(
      {"two vertices", area,
       "detections: rule 4 (occupancyInArea): polygon needs ≥3 vertices, got 2 — dropping"});
  // 1.0001 and -0.0001 fall just outside [0,1], while the square's 0 and 1 vertices pass, so both
  // bounds are inclusive.
  area.Vertices = {{0, 0}, {1.0001, 0}, {1, 1}};
  cases.push_back(
      {"vertex out", area, "detections: rule 4 (occupancyInArea): vertex out of [0,1] — dropping"});
  area.Vertices = {{0, 0}, {-0.0001, 0}, {1, 1}};
  cases.push_back({"vertex below", area,
                   "detections: rule 4 (occupancyInArea): vertex out of [0,1] — dropping"});
  area.Vertices = square;
  cases.push_back({"area ok at the edges", area, nullptr});
  Detection line = rule(5, "lineCrossing");
  line.P1 = Point{0, 0.5};
  cases.push_back(
      {"no p2", line, "detections: rule 5 (lineCrossing): line type needs p1 and p2 — dropping"});
  line.P2 = Point{1, 1.5};
  cases.push_back({"endpoint out", line,
                   "detections: rule 5 (lineCrossing): endpoint out of [0,1] — dropping"});
  line.P2 = Point{1, 0.5};
  cases.push_back({"line ok", line, nullptr});
  // Type names are matched case-sensitively, so "LineCrossing" is unknown.
  cases.push_back({"type case", rule(6, "LineCrossing"),
                   "detections: rule 6: unknown type \"LineCrossing\" — dropping"});
  // Tailgating rules need a polygon like the area types do.
  cases.push_back({"tailgating without polygon", rule(7, "tailgating"),
                   "detections: rule 7 (tailgating): polygon needs ≥3 vertices, got 0 — dropping"});
  // Only a zero id is treated as missing; a negative one is kept.
  cases.push_back({"negative id kept",
                   [&] {
                     Detection d = rule(-2, "timeInArea");
                     d.Vertices = square;
                     return d;
                   }(),
                   nullptr});

  for (const auto& c : cases) {
    const size_t before = appLog.GetLog(2000).size();
    testing::internal::CaptureStdout();
    auto out = validateDetections({c.d});
    testing::internal::GetCapturedStdout();
    auto log = appLog.GetLog(2000);
    if (c.wantLog) {
      EXPECT_TRUE(out.empty()) << c.what;
      ASSERT_EQ(log.size(), before + 1) << c.what;
      // Only the length of the expected text is compared after the 24-character prefix, so
      // trailing details in the message do not matter.
      EXPECT_EQ(log.back().substr(24, strlen(c.wantLog)), c.wantLog) << c.what;
    } else {
      EXPECT_EQ(out.size(), 1u) << c.what;
      EXPECT_EQ(log.size(), before) << c.what;
    }
  }
}

// For line rules, the direction is normalised ("atob" becomes "aToB") and an empty trigger
// defaults to "both". Rules keep their input order, both copies of a duplicate id stay, and an
// area rule keeps its direction untouched.
TEST(ValidateDetections, LineDefaultsAndOrder) {
  Detection a = rule(1, "lineCrossing");
  a.P1 = Point{0, 0};
  a.P2 = Point{1, 1};
  a.InDirection = "atob";
  Detection b = a;
  b.ID = 1;  // duplicate identifiers both stay
  b.InDirection = "bToA";
  b.TriggerOn = "out";
  Detection area = rule(2, "timeInArea");
  area.Vertices = {{0, 0}, {1, 0}, {1, 1}};
  area.InDirection = "sideways";
  auto out = validateDetections({a, area, b});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].InDirection, "aToB");
  EXPECT_EQ(out[0].TriggerOn, "both");
  EXPECT_EQ(out[1].InDirection, "sideways") << "area rules keep their line settings";
  EXPECT_EQ(out[2].InDirection, "bToA");
  EXPECT_EQ(out[2].TriggerOn, "out");
  EXPECT_TRUE(validateDetections({}).empty());
}

TEST_F(ConfigTest, RuleSetWithoutValidRulesGivesEmptyList) {
  // A file whose rules are all invalid yields a present but empty list from "local"; with no file
  // the list is absent and the source is "none".
  write("scenarios.json", R"({"detections":[{"id":0}]})");
  auto c = load();
  ASSERT_TRUE(c->Detections.has_value());
  EXPECT_TRUE(c->Detections->empty());
  EXPECT_EQ(c->ScenarioSource, "local");
  std::filesystem::remove(dir_ + "/scenarios.json");
  c = load();
  EXPECT_FALSE(c->Detections.has_value());
  EXPECT_EQ(c->ScenarioSource, "none");
}

TEST_F(ConfigTest, UnparseableRuleSetIsLoggedThenTreatedAsMissing) {
  // A string id makes the file unparseable: this is logged, and the file is then handled as if it
  // were missing.
  write("scenarios.json", R"({"detections":[{"id":"7"}]})");
  std::vector<std::string> logged;
  auto c = load(&logged);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind("scenarios: local file unparseable, ignoring: ", 0), 0u) << logged[0];
  EXPECT_EQ(logged[1],
            "config: no local scenarios.json — detection idle until rules are configured");
  EXPECT_EQ(c->ScenarioSource, "none");
}

TEST_F(ConfigTest, PublishedPairsStayConsistent) {
  // publishConfig installs the config together with a sender holding the same pointer and a
  // 15-second client timeout; refreshConfig replaces both together.
  auto c1 = load();
  publishConfig(c1);
  EXPECT_EQ(activeConfig.load(), c1);
  EXPECT_EQ(activeSender.load()->config, c1);
  EXPECT_EQ(activeSender.load()->client.timeout, std::chrono::milliseconds(15000));
  testing::internal::CaptureStdout();
  refreshConfig();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(activeConfig.load(), c1);
  EXPECT_EQ(activeSender.load()->config, activeConfig.load());
}

}  // namespace
}  // namespace quillfen
