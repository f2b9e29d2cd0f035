// Refresh, config and rule-set actions: replies, files, log lines and their order.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "core/settings.h"

namespace quillfen {
namespace {

using ConfigActions = ApiTest;

// The reply's form of an empty rule set, with zero scores, null lists and an empty rtsp_params
// string. It is reused wherever no rules are loaded.
const char* kEmptyRuleSet =
    R"({"human_score":0,"face_score":0,"vehicle_score":0,"detection_zones":null,)"
    R"("detections":null,"rtsp_params":""})";

TEST_F(ConfigActions, RefreshOnAnyMethod) {
  // rtsp_params resolution=800x600&fps=12 is expected back as capture_width 800, capture_height
  // 600 and capture_fps 12.
  put("scenarios.json", R"({"human_score":0.7,"detection_zones":[],"detections":[
    {"id":1,"name":"gate","type":"lineCrossing","p1":{"x":0,"y":0.5},"p2":{"x":1,"y":0.5}}],
    "rtsp_params":"resolution=800x600&fps=12"})");
  for (const char* method : {"GET", "PUT", "POST"}) {
    const auto r = call(method, "/?action=refresh");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Keys come back in alphabetical order. The rule, which names no classes, direction or
    // trigger, shows classes null, in_direction aToB and trigger_on both.
    EXPECT_EQ(r.body,
              R"({"capture_fps":12,"capture_height":600,"capture_width":800,"config_url":"",)"
              R"("detection_zones":[],"detections":[{"id":1,"name":"gate","type":"lineCrossing",)"
              R"("classes":null,"p1":{"x":0,"y":0.5},"p2":{"x":1,"y":0.5},"in_direction":"aToB",)"
              R"("trigger_on":"both"}],"face_score":0,)"
              R"("human_score":0.7,"mac":"aa:bb:cc:dd:ee:ff","metadata_url":"","presign_url":"",)"
              R"("status":"refreshed","vehicle_score":0})"
              "\n")
        << method;
    const auto lines = newLogLines();
    ASSERT_GE(lines.size(), 2u);
    // The API line comes before the config reload's own log line.
    EXPECT_EQ(lines[0], "API refresh: triggered config refresh");
    EXPECT_TRUE(lines[1].starts_with("config: mac=")) << lines[1];
  }
}

TEST_F(ConfigActions, ReadShowsEffectiveAndStored) {
  setenv("METADATA_URL", "http://env/m?a=1&b=2", 1);
  publishConfig(LoadConfig());
  // Unsetting before the request shows that the reply reads the published config, not the
  // environment at request time.
  unsetenv("METADATA_URL");
  auto r = get("/?action=config");
  EXPECT_EQ(r.body,
            R"({"config_url":"","config_url_config":"","gif_off":false,"gif_off_config":false,)"
            R"("mac":"aa:bb:cc:dd:ee:ff","metadata_url":"http://env/m?a=1\u0026b=2",)"
            R"("metadata_url_config":"","presign_url":"","presign_url_config":"",)"
            R"("url_source":"env"})"
            "\n");
  // Reading the config never creates the file.
  EXPECT_FALSE(exists("config.json"));
}

TEST_F(ConfigActions, ChangeCreatesTheFileThenLogsReloadsAndReplies) {
  // The key is matched without regard to case, and the value has its surrounding spaces removed.
  const auto r = post("/?action=config", R"({"Metadata_URL":" http://m/x&y ","gif_off":true})");
  EXPECT_EQ(r.status, 200);
  // The file holds all six settings in a fixed order, with defaults for those the body left out.
  EXPECT_EQ(file("config.json"), R"({
  "metadata_url": "http://m/x\u0026y",
  "presign_url": "",
  "config_url": "",
  "gif_off": true,
  "snapshots_off": false,
  "snapshots_max": 0
})");
  EXPECT_EQ(r.body,
            R"({"config_url":"","config_url_config":"","gif_off":true,"gif_off_config":true,)"
            R"("mac":"aa:bb:cc:dd:ee:ff","metadata_url":"http://m/x\u0026y",)"
            R"("metadata_url_config":"http://m/x\u0026y","presign_url":"","presign_url_config":"",)"
            R"("url_source":"config"})"
            "\n");
  const auto lines = newLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "API config: metadata_set=true presign_set=false config_set=false");
  EXPECT_TRUE(lines[1].starts_with("config: ")) << lines[1];
}

// Each row starts from the same stored file and checks what survives the post.
TEST_F(ConfigActions, ChangeRows) {
  const std::string stored =
      R"({"metadata_url":"http://m","presign_url":"http://p","config_url":"http://c",)"
      R"("gif_off":true,"snapshots_off":true,"snapshots_max":42,"extra":1})";
  struct Row {
    const char* body;
    const char* metadata;
    const char* presign;
    const char* config;
    bool gifOff;
    const char* logLine;
  };
  const Row rows[] = {
      {"{}", "http://m", "http://p", "http://c", true,
       "metadata_set=true presign_set=true config_set=true"},
      {"null", "http://m", "http://p", "http://c", true,
       "metadata_set=true presign_set=true config_set=true"},
      {R"({"metadata_url":null,"gif_off":null})", "http://m", "http://p", "http://c", true,
       "metadata_set=true presign_set=true config_set=true"},
      {R"({"presign_url":" \t\u00a0\u3000\u2028 "})", "http://m", "", "http://c", true,
       "metadata_set=true presign_set=false config_set=true"},
      {R"({"config_url":"\u3000http://n\u0085","gif_off":false})", "http://m", "http://p",
       "http://n", false, "metadata_set=true presign_set=true config_set=true"},
      {R"({"metadata_url":"","presign_url":"","config_url":"","unknown":[1]} trailing)", "", "", "",
       true, "metadata_set=false presign_set=false config_set=false"},
  };
  for (const Row& row : rows) {
    put("config.json", stored);
    // Sets a mark, so the later newLogLines call returns only this post's lines.
    newLogLines();
    const auto r = post("/?action=config", row.body);
    EXPECT_EQ(r.status, 200) << row.body;
    const AppConfig a = loadAppConfig();
    EXPECT_EQ(a.MetadataURL, row.metadata) << row.body;
    EXPECT_EQ(a.PresignURL, row.presign) << row.body;
    EXPECT_EQ(a.ConfigURL, row.config) << row.body;
    EXPECT_EQ(a.GifOff, row.gifOff) << row.body;
    EXPECT_TRUE(a.SnapshotsOff) << row.body;  // the gallery settings as they were
    EXPECT_EQ(a.SnapshotsMax, 42) << row.body;
    // Keys the settings do not know, such as extra, are lost when the file is rewritten.
    EXPECT_EQ(file("config.json").find("extra"), std::string::npos);
    EXPECT_EQ(newLogLines().at(0), std::string("API config: ") + row.logLine) << row.body;
  }
}

TEST_F(ConfigActions, BadBodiesChangeNothing) {
  const std::string stored = R"({"metadata_url":"http://m"})";
  // Empty or truncated bodies, wrongly typed values (gif_off as a text or a number, a numeric URL)
  // and non-object tops such as an array or a string are all refused. A JSON null, as ChangeRows
  // shows, is accepted.
  for (const char* body : {"", "{", R"({"gif_off":"yes"})", R"({"presign_url":5})", "[]", "\"x\"",
                           R"({"gif_off":1})"}) {
    put("config.json", stored);
    newLogLines();
    const auto r = post("/?action=config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "bad json\n");
    EXPECT_EQ(file("config.json"), stored);
    EXPECT_TRUE(newLogLines().empty()) << body;
  }
}

TEST_F(ConfigActions, WriteFailuresAre500WithTheErrorText) {
  // The local data "directory" is a plain file: nothing can be created inside it.
  put("notadir", "x");
  // Later calls in this test write below a plain file.
  setenv("QUILLFEN_LOCALDATA", (dir_ / "notadir").c_str(), 1);
  newLogLines();
  auto r = post("/?action=config", "{}");
  EXPECT_EQ(r.status, 500);
  // Save failures carry the error text after "write: ".
  EXPECT_EQ(r.body, "write: Not a directory\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  r = post("/?action=scenarios", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "write: Not a directory\n");
  r = post("/?action=scenarios&op=clear");
  EXPECT_EQ(r.status, 500);
  // The clear operation reports a failed removal instead.
  EXPECT_TRUE(r.body.starts_with("remove ")) << r.body;
  EXPECT_TRUE(newLogLines().empty());  // nothing logged, nothing reloaded
}

TEST_F(ConfigActions, ClearWithoutAFile) {
  // With no file, clearing still succeeds, and the body is ignored.
  const auto r = post("/?action=scenarios&op=clear", "not even read");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"exists":false,"live_rules":0,"live_zones":0,"ruleset":)") +
                        kEmptyRuleSet + R"(,"source":"none"})" + "\n");
  const auto lines = newLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "API scenarios: local ruleset cleared");
  // The reload that follows the clear reports that detection is idle.
  EXPECT_EQ(lines[1],
            "config: no local scenarios.json — detection idle until rules are configured");
}

TEST_F(ConfigActions, SaveKeepsInvalidRulesInTheFileOnly) {
  const auto r =
      post("/?action=scenarios", R"({"detections":[{"id":3,"name":"area","type":"timeInArea",)"
                                 R"("vertices":[{"x":0.1,"y":0.1},{"x":0.9,"y":0.1}]}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"exists":true,"live_rules":0,"live_zones":0,"ruleset":{"human_score":0,)"
            R"("face_score":0,"vehicle_score":0,"detection_zones":null,"detections":[{"id":3,)"
            R"("name":"area","type":"timeInArea","classes":null,"vertices":[{"x":0.1,"y":0.1},)"
            R"({"x":0.9,"y":0.1}]}],"rtsp_params":""},"source":"local"})"
            "\n");
  const auto lines = newLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "API scenarios: saved local ruleset (zones=0 detections=1)");
  EXPECT_EQ(lines[1],
            "detections: rule 3 (timeInArea): polygon needs ≥3 vertices, got 2 — dropping");
}

TEST_F(ConfigActions, SaveRows) {
  struct Row {
    const char* target;
    const char* body;
    const char* logLine;
    const char* ruleset;
  };
  const Row rows[] = {
      {"/?action=scenarios", "null", "API scenarios: saved local ruleset (zones=0 detections=0)",
       kEmptyRuleSet},
      {"/?action=scenarios&op=Clear", R"({"detection_zones":[{"type":"include"}],"x":1})",
       "API scenarios: saved local ruleset (zones=1 detections=0)",
       R"({"human_score":0,"face_score":0,"vehicle_score":0,"detection_zones":[{"type":"include","points":null}],"detections":null,"rtsp_params":""})"},
  };
  for (const Row& row : rows) {
    // The old human_score 0.9 is gone from every reply, so a save replaces the whole file.
    put("scenarios.json", R"({"human_score":0.9,"detections":[]})");  // replaced, not merged
    const auto r = post(row.target, row.body);
    EXPECT_EQ(r.status, 200) << row.body;
    EXPECT_NE(r.body.find(std::string("\"ruleset\":") + row.ruleset + ",\"source\":\"local\"}"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(newLogLines().at(0), row.logLine);
  }
}

TEST_F(ConfigActions, UnparseableRuleSetFile) {
  put("scenarios.json", "{oops");
  // The file is unreadable on each read, and each read logs one line about it.
  for (int i = 0; i < 2; i++) {
    const auto r = get("/?action=scenarios");
    // The file exists, but its source counts as none and the empty rule set is shown.
    EXPECT_EQ(r.body, std::string(R"({"exists":true,"live_rules":0,"live_zones":0,"ruleset":)") +
                          kEmptyRuleSet + R"(,"source":"none"})" + "\n");
    const auto lines = newLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("scenarios: local file unparseable, ignoring: ")) << lines[0];
  }
}

}  // namespace
}  // namespace quillfen
