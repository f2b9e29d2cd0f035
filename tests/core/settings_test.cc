/*
 * Tests the settings store against a fresh temporary data directory per test, which the
 * QUILLFEN_LOCALDATA variable hands to the code under test. Tests plant files with put, call the
 * save and load functions, and read the results back with get. They check the exact JSON written,
 * how loads treat bad, odd or non-regular files, and which log lines each load produces.
 * newLogLines only works because mark writes a "--mark--" log line just before the code under test
 * runs. Saves are checked to go through a ".tmp" sibling that is renamed into place, so a failed
 * write or rename leaves the old file as it was.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log_buffer.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// A fresh local data directory per test, handed to the platform layer through its variable.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer. A
    // null result means no directory exists, and the test stops before the variable is pointed
    // anywhere.
    std::string tmpl = (fs::temp_directory_path() / "quillfen-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Overwrite is set to 1 so a value left in the environment is replaced.
    // FilesAreInTheLocalDataDirectory shows that localDataPath builds its paths from this
    // variable.
    setenv("QUILLFEN_LOCALDATA", dir_.c_str(), 1);
    testing::internal::CaptureStdout();  // the log's echo
  }
  void TearDown() override {
    // Ends the capture started in SetUp, and the echoed text is thrown away. A capture has to be
    // ended before the next test starts its own.
    testing::internal::GetCapturedStdout();
    unsetenv("QUILLFEN_LOCALDATA");
    // remove_all also takes away the links, fifo and directories that some tests plant at the
    // settings names.
    fs::remove_all(dir_);
  }

  void put(const std::string& name, const std::string& content) {
    // Binary mode writes the content byte for byte. The temporary stream is closed at the end of
    // the statement, so the file is complete before the code under test opens it.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The log lines written since the last call.
  std::vector<std::string> newLogLines() {
    auto lines = appLog.GetLog(2000);
    std::vector<std::string> fresh;
    // Walks back from the newest line to the last mark line, inserting at the front so the result
    // keeps log order. If no mark is found, it takes every line of the 2000 asked for.
    for (auto it = lines.rbegin(); it != lines.rend() && !it->ends_with(" --mark--"); ++it) {
      fresh.insert(fresh.begin(), it->substr(24));  // without the time stamp
    }
    // Writing a fresh mark means the next call returns only lines logged after this one, so cases
    // run in a loop never see each other's lines.
    mark();
    return fresh;
  }
  void mark() { appLog.Log("--mark--"); }

  fs::path dir_;
};

// Builds a rule set that covers each encoding edge. A zone name holds < and >. One zone has an
// empty name and an empty point list, and another has no point list at all. A detection sets only
// line-crossing fields, another only area fields with no class list, and a third has an empty
// class list. It has to stay in step with kSampleRuleSetText.
deviceConfig sampleRuleSet() {
  deviceConfig dc;
  dc.HumanScore = 0.6;
  dc.VehicleScore = 0.45;
  Zone door{"include", "door <1>", std::vector<Point>{{0.1, 0.2}, {0.9, 0.2}, {0.5, 1}}, {"human"}};
  Zone nameless{"exclude", "", std::vector<Point>{}, {}};
  Zone unfilled{"include", "", std::nullopt, {}};
  dc.DetectionZones = std::vector<Zone>{door, nameless, unfilled};

  Detection gate;
  gate.ID = 1;
  gate.Name = "gate";
  gate.Type = "lineCrossing";
  gate.Classes = std::vector<std::string>{"human", "car"};
  gate.P1 = Point{0, 0.5};
  gate.P2 = Point{1, 0.5};
  gate.InDirection = "aToB";
  gate.TriggerOn = "both";
  gate.CooldownSec = 5;
  Detection area;
  area.ID = 2;
  area.Type = "timeInArea";
  area.Vertices = {{0, 0}, {1, 0}, {1, 1}};
  area.DwellSec = 2.5;
  area.Threshold = 3;
  area.Operator = ">=";
  area.MinConfidence = 0.5;
  area.MinBboxAreaPct = 1;
  area.MaxBboxAreaPct = 50;
  Detection empty;
  empty.Classes = std::vector<std::string>{};
  dc.Detections = std::vector<Detection>{gate, area, empty};
  dc.RtspParams = "resolution=1280x720&fps=15";
  return dc;
}

constexpr const char* kSampleRuleSetText = R"({
  "human_score": 0.6,
  "face_score": 0,
  "vehicle_score": 0.45,
  "detection_zones": [
    {
      "type": "include",
      "name": "door \u003c1\u003e",
      "points": [
        {
          "x": 0.1,
          "y": 0.2
        },
        {
          "x": 0.9,
          "y": 0.2
        },
        {
          "x": 0.5,
          "y": 1
        }
      ],
      "objectTypes": [
        "human"
      ]
    },
    {
      "type": "exclude",
      "points": []
    },
    {
      "type": "include",
      "points": null
    }
  ],
  "detections": [
    {
      "id": 1,
      "name": "gate",
      "type": "lineCrossing",
      "classes": [
        "human",
        "car"
      ],
      "p1": {
        "x": 0,
        "y": 0.5
      },
      "p2": {
        "x": 1,
        "y": 0.5
      },
      "in_direction": "aToB",
      "trigger_on": "both",
      "cooldown_sec": 5
    },
    {
      "id": 2,
      "name": "",
      "type": "timeInArea",
      "classes": null,
      "vertices": [
        {
          "x": 0,
          "y": 0
        },
        {
          "x": 1,
          "y": 0
        },
        {
          "x": 1,
          "y": 1
        }
      ],
      "dwell_sec": 2.5,
      "threshold": 3,
      "operator": "\u003e=",
      "min_confidence": 0.5,
      "min_bbox_area_pct": 1,
      "max_bbox_area_pct": 50
    },
    {
      "id": 0,
      "name": "",
      "type": "",
      "classes": []
    }
  ],
  "rtsp_params": "resolution=1280x720\u0026fps=15"
})";

TEST_F(SettingsTest, FilesAreInTheLocalDataDirectory) {
  // The settings file is the given name joined onto the directory named by the variable.
  EXPECT_EQ(localDataPath("config.json"), (dir_ / "config.json").string());
}

TEST_F(SettingsTest, AppConfigFileFormat) {
  AppConfig a;
  a.MetadataURL = "https://b.example/events?x=1&y=2";
  a.GifOff = true;
  // A negative limit is stored and written as it is. It only becomes the default of 500 when read
  // through snapMax (see SnapshotLimit).
  a.SnapshotsMax = -4;
  // An Error is false on success. When set, it holds the message text, as
  // FailedWriteKeepsTheOldFile compares it.
  ASSERT_FALSE(saveAppConfig(a));
  EXPECT_EQ(get("config.json"), R"({
  "metadata_url": "https://b.example/events?x=1\u0026y=2",
  "presign_url": "",
  "config_url": "",
  "gif_off": true,
  "snapshots_off": false,
  "snapshots_max": -4
})");
  // A successful save leaves nothing at the temporary name.
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));

  const AppConfig back = loadAppConfig();
  EXPECT_EQ(back.MetadataURL, a.MetadataURL);
  EXPECT_TRUE(back.GifOff);
  EXPECT_EQ(back.SnapshotsMax, -4);
}

TEST_F(SettingsTest, RuleSetFileFormat) {
  ASSERT_FALSE(saveScenarios(sampleRuleSet()));
  EXPECT_EQ(get("scenarios.json"), kSampleRuleSetText);

  const auto back = loadScenarios();
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeScenarios(*back), kSampleRuleSetText);

  // A default rule set writes its unset lists as null, not as [].
  EXPECT_EQ(encodeScenarios(deviceConfig{}), R"({
  "human_score": 0,
  "face_score": 0,
  "vehicle_score": 0,
  "detection_zones": null,
  "detections": null,
  "rtsp_params": ""
})");
  // emplace makes both lists present but empty, and those encode as [], so absent and empty stay
  // distinct in the file.
  deviceConfig emptyLists;
  emptyLists.DetectionZones.emplace();
  emptyLists.Detections.emplace();
  EXPECT_NE(encodeScenarios(emptyLists).find("\"detection_zones\": [],\n  \"detections\": [],"),
            std::string::npos);
}

TEST_F(SettingsTest, FileModeIs0664BeforeTheMask) {
  // With a mask of 0 the file mode is exactly what the save asks for. The old mask comes back
  // before any assertion can end the test.
  const mode_t old = umask(0);
  const Error err = saveAppConfig(AppConfig{});
  umask(old);
  ASSERT_FALSE(err);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(SettingsTest, AppConfigReadRules) {
  // loadAppConfig never reports failure and logs nothing. A missing, empty, malformed, non-object
  // or null file gives all defaults. A wrongly typed value drops only that field. Keys match in
  // any case, including simple case folding, where U+017F folds to s. Among repeated keys the last
  // match decides, here true. A number beyond a double leaves its field at 0. An unpaired
  // surrogate becomes the replacement character EF BF BD.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string wantURL;
    bool wantGifOff;
    int64_t wantMax;
  } cases[] = {
      {"missing", std::nullopt, "", false, 0},
      {"empty", "", "", false, 0},
      {"malformed", R"({"metadata_url":"m",)", "", false, 0},
      {"not an object", R"(["metadata_url"])", "", false, 0},
      {"null", "null", "", false, 0},
      {"wrongly typed flag", R"({"metadata_url":"m","gif_off":"true","snapshots_max":9})", "m",
       false, 9},
      {"wrongly typed limit", R"({"metadata_url":"m","gif_off":true,"snapshots_max":"9"})", "m",
       true, 0},
      {"keys in any case", R"({"Metadata_Url":"m","GIF_OFF":true,"Snapshots_Max":1})", "m", true,
       1},
      {"keys under simple case folding", R"({"metadata_url":"m","\u017Fnapshots_max":3})", "m",
       false, 3},
      {"repeated keys in document order", R"({"gif_off":true,"GIF_OFF":false,"gif_off":true})", "",
       true, 0},
      {"number beyond a double", R"({"metadata_url":"m","snapshots_max":1e400,"x":[-1e400]})", "m",
       false, 0},
      {"unpaired surrogate", R"({"metadata_url":"\ud800m","gif_off":true,"x":"\udc00"})",
       "\xEF\xBF\xBDm", true, 0},
  };
  for (const auto& c : cases) {
    // Each case starts without a file. fs::remove on a missing path returns false and throws
    // nothing.
    fs::remove(dir_ / "config.json");
    if (c.content) put("config.json", *c.content);
    // The mark comes right before the load, so newLogLines sees only what this load logged.
    mark();
    const AppConfig a = loadAppConfig();
    EXPECT_EQ(a.MetadataURL, c.wantURL) << c.name;
    EXPECT_EQ(a.GifOff, c.wantGifOff) << c.name;
    EXPECT_EQ(a.SnapshotsMax, c.wantMax) << c.name;
    EXPECT_TRUE(newLogLines().empty()) << c.name;
  }
}

TEST_F(SettingsTest, SnapshotLimit) {
  struct Case {
    int64_t max;
    int64_t want;
  } cases[] = {{0, 500}, {-1, 500}, {1, 1}, {2000, 2000}};
  for (const auto& c : cases) {
    AppConfig a;
    a.SnapshotsMax = c.max;
    EXPECT_EQ(a.snapMax(), c.want);
  }
  AppConfig a;
  // Snapshots are on by default and turned off only by SnapshotsOff.
  EXPECT_TRUE(a.snapEnabled());
  a.SnapshotsOff = true;
  EXPECT_FALSE(a.snapEnabled());
}

TEST_F(SettingsTest, RuleSetReadRules) {
  // Unlike loadAppConfig, loadScenarios rejects the whole file and logs exactly one line of this
  // form when the text does not parse or a known field has the wrong type. A missing file gives no
  // record and no line. null, an out-of-range number under an unknown key, and an unpaired
  // surrogate in a text field are all accepted without a line.
  const std::string prefix = "scenarios: local file unparseable, ignoring: ";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool wantRecord;
    std::string wantLog;  // empty: no line
  } cases[] = {
      {"missing", std::nullopt, false, ""},
      {"empty", "", false, prefix + "unexpected end of JSON input"},
      {"malformed", "{\"detections\":[", false, prefix + "unexpected end of JSON input"},
      {"two values", "{} {}", false,
       prefix +
           "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
           "expected end of input"},
      {"rule id as text", R"({"detections":[{"id":"1","type":"timeInArea"}]})", false,
       prefix + "cannot decode string into Detection.id of type integer"},
      {"not an object", "[]", false, prefix + "cannot decode array into deviceConfig"},
      {"number beyond a double under a number field",
       R"({"detections":[{"id":1,"type":"timeInArea","dwell_sec":-1e400}]})", false,
       prefix +
           "cannot decode number beyond the range of a double into Detection.dwell_sec of type "
           "number"},
      {"number beyond a double under no field, unpaired surrogate",
       R"({"human_score":0.5,"extra":{"x":1e400},"rtsp_params":"\udc00"})", true, ""},
      {"null", "null", true, ""},
      {"valid", kSampleRuleSetText, true, ""},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "scenarios.json");
    if (c.content) put("scenarios.json", *c.content);
    mark();
    const auto dc = loadScenarios();
    EXPECT_EQ(dc.has_value(), c.wantRecord) << c.name;
    const auto lines = newLogLines();
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.wantLog}) << c.name;
    }
  }

  // null decodes to a record equal to a default deviceConfig, compared here through its encoding.
  put("scenarios.json", "null");
  const auto zero = loadScenarios();
  ASSERT_TRUE(zero);
  EXPECT_EQ(encodeScenarios(*zero), encodeScenarios(deviceConfig{}));

  // A directory in place of the file cannot be read: absent, silently.
  fs::remove(dir_ / "scenarios.json");
  fs::create_directory(dir_ / "scenarios.json");
  mark();
  EXPECT_FALSE(loadScenarios());
  EXPECT_TRUE(newLogLines().empty());
}

TEST_F(SettingsTest, LargeRuleSetReadsWhole) {
  deviceConfig dc = sampleRuleSet();
  // 5000 copies of the time-in-area rule, each with a 50-character name, push the file past 2u <<
  // 20 = 2,097,152 bytes. That shows the load reads the whole file and not a fixed-size prefix.
  for (int i = 0; i < 5000; i++) {
    Detection d = (*dc.Detections)[1];
    d.ID = 100 + i;
    d.Name = std::string(50, 'n');
    dc.Detections->push_back(d);
  }
  ASSERT_FALSE(saveScenarios(dc));
  ASSERT_GT(fs::file_size(dir_ / "scenarios.json"), 2u << 20);
  const auto back = loadScenarios();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Detections->size(), dc.Detections->size());
  // The last ID, 100 + 4999 = 5099, shows the tail was read and the order kept.
  EXPECT_EQ(back->Detections->back().ID, 100 + 4999);
}

TEST_F(SettingsTest, UnknownKeysAreNotKept) {
  put("config.json", R"({"metadata_url":"m","extra":"gone"})");
  // A load followed by a save keeps only known fields, so the unknown key is gone from the
  // rewritten file.
  ASSERT_FALSE(saveAppConfig(loadAppConfig()));
  EXPECT_EQ(get("config.json").find("extra"), std::string::npos);

  put("scenarios.json", R"({"detections":[{"id":1,"type":"timeInArea","extra":1}],"x":2})");
  const auto dc = loadScenarios();
  ASSERT_TRUE(dc);
  ASSERT_FALSE(saveScenarios(*dc));
  EXPECT_EQ(get("scenarios.json").find("extra"), std::string::npos);
}

TEST_F(SettingsTest, FailedWriteKeepsTheOldFile) {
  put("config.json", "old");
  // A directory at the temporary name makes the write fail with "Is a directory". The rename never
  // happens, so the old content stays.
  fs::create_directory(dir_ / "config.json.tmp");
  EXPECT_EQ(saveAppConfig(AppConfig{}), "write: Is a directory");
  EXPECT_EQ(get("config.json"), "old");

  put("scenarios.json", "old");
  fs::create_directory(dir_ / "scenarios.json.tmp");
  EXPECT_EQ(saveScenarios(deviceConfig{}), "write: Is a directory");
  EXPECT_EQ(get("scenarios.json"), "old");

  // Saving into a directory that does not exist fails, and the save does not create it.
  setenv("QUILLFEN_LOCALDATA", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(saveAppConfig(AppConfig{}), "write: No such file or directory");
}

// Only regular files are settings files (a link to one included); anything else reads as an
// unreadable file, and reading never waits for a writer.
TEST_F(SettingsTest, OnlyRegularFilesAreRead) {
  put("real.json", R"({"metadata_url":"m","rtsp_params":"fps=5"})");
  // Opening a fifo for reading would block until a writer appears. This case shows both loads
  // return anyway and treat the fifo as unreadable.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    const char* target;
    bool read;
  } cases[] = {{"real.json", true}, {"/dev/zero", false}, {"fifo", false}, {".", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const char* name : {"config.json", "scenarios.json"}) {
      fs::remove(dir_ / name);
      // Both settings names link to the same target, so each case checks both loaders on it.
      fs::create_symlink(c.target, dir_ / name);
    }
    mark();
    EXPECT_EQ(loadAppConfig().MetadataURL, c.read ? "m" : "");
    const auto dc = loadScenarios();
    EXPECT_EQ(dc.has_value(), c.read);
    if (dc) EXPECT_EQ(dc->RtspParams, "fps=5");
    EXPECT_TRUE(newLogLines().empty());
  }
}

// Whatever stands at the temporary name is replaced, never written through: a link planted
// there or a second name of another file leaves that file as it was.
TEST_F(SettingsTest, SaveWritesOnlyItsOwnFile) {
  put("victim", "victim");
  // A symbolic link at one temporary name and a hard link at the other both reach victim. A save
  // that opened the temporary name and wrote into it would change victim's content.
  fs::create_symlink(dir_ / "victim", dir_ / "config.json.tmp");
  fs::create_hard_link(dir_ / "victim", dir_ / "scenarios.json.tmp");
  AppConfig a;
  a.MetadataURL = "m";
  ASSERT_FALSE(saveAppConfig(a));
  ASSERT_FALSE(saveScenarios(deviceConfig{}));
  EXPECT_EQ(get("victim"), "victim");
  EXPECT_EQ(get("config.json"), encodeAppConfig(a));
  EXPECT_EQ(get("scenarios.json"), encodeScenarios(deviceConfig{}));
  for (const char* name : {"config.json", "scenarios.json"}) {
    // symlink_status does not follow links, so this shows the final name is a regular file and not
    // the planted link. A link count of 1 shows it does not share victim's inode.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / name))) << name;
    EXPECT_EQ(fs::hard_link_count(dir_ / name), 1u) << name;
  }
}

TEST_F(SettingsTest, FailedRenameLeavesTheTemporaryFile) {
  // A non-empty directory at the final name makes the rename fail. The error names the rename, and
  // the fully written temporary file is left behind.
  fs::create_directories(dir_ / "scenarios.json" / "inside");
  EXPECT_EQ(saveScenarios(deviceConfig{}), "rename: Is a directory");
  EXPECT_EQ(get("scenarios.json.tmp"), encodeScenarios(deviceConfig{}));
  EXPECT_TRUE(fs::exists(dir_ / "scenarios.json" / "inside"));
}

TEST_F(SettingsTest, ClearAndExist) {
  // scenariosExist is true for any file at the name, even one that is not JSON. Clearing an
  // already missing file returns no error.
  EXPECT_FALSE(scenariosExist());
  put("scenarios.json", "not json at all");
  EXPECT_TRUE(scenariosExist());
  EXPECT_FALSE(clearScenarios());
  EXPECT_FALSE(scenariosExist());
  EXPECT_FALSE(clearScenarios());

  fs::create_directories(dir_ / "scenarios.json" / "inside");
  // A non-empty directory is not removed. The error names the full path, and the entry still
  // counts as existing.
  EXPECT_EQ(clearScenarios(), "remove " + (dir_ / "scenarios.json").string() + ": Is a directory");
  EXPECT_TRUE(scenariosExist());
}

TEST_F(SettingsTest, ConcurrentSavesLeaveOneWholeFile) {
  AppConfig a, b;
  // The two lengths differ, so a file that mixed both writes, such as the shorter text over the
  // start of the longer, would match neither encoding.
  a.MetadataURL = std::string(4000, 'a');
  b.MetadataURL = std::string(9000, 'b');
  auto saver = [](const AppConfig& c) {
    for (int i = 0; i < 100; i++) EXPECT_FALSE(saveAppConfig(c));
  };
  std::thread ta(saver, a), tb(saver, b);
  ta.join();
  tb.join();
  const std::string text = get("config.json");
  EXPECT_TRUE(text == encodeAppConfig(a) || text == encodeAppConfig(b));
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

}  // namespace
}  // namespace quillfen
