// The gallery actions over a temporary SD card.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "core/clock.h"
#include "core/settings.h"
#include "gallery/snapshots.h"
#include "gallery/storage.h"

namespace quillfen {
namespace {

using OJ = nlohmann::ordered_json;

// Snapshot i of saveMany is stamped kBase + i * 1000 ms, so the tests below name items by i, e.g.
// i = 5 is kBase + 5000.
constexpr int64_t kBase = 1700000000000;  // stamp of the first snapshot

// Each test runs on a fresh card directory under the fixture's dir_, with a fake clock and storage
// reported ready; TearDown undoes these in the reverse order.
class GalleryActions : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    card_ = dir_ / "card";
    // The directory has to exist before goOnStorageReady is handed its path.
    std::filesystem::create_directory(card_);
    useFakeClock(&clock_);
    goOnStorageReady(card_.c_str());
    // Marked last, so a test's newLogLines() counts only what the test itself causes.
    mark();
  }
  void TearDown() override {
    goOnStorageGone();
    useFakeClock(nullptr);
    ApiTest::TearDown();
  }
  // n snapshots one second apart, the first at kBase.
  void saveMany(int n) {
    // The fake wall clock is moved before each save, and that is what gives each snapshot its
    // stamp; the bytes are filled with i, so snapshot 0 is 100 zero bytes.
    for (int i = 0; i < n; i++) {
      clock_.SetWall(WallTime(std::chrono::milliseconds(kBase + i * 1000)));
      snapMeta m;
      m.Kind = "detection";
      ASSERT_FALSE(saveSnapshot(std::vector<uint8_t>(100, static_cast<uint8_t>(i)), m, 0).empty());
    }
    // Marked again, so the saves' own log lines do not show up in a test's newLogLines().
    mark();
  }
  OJ list(const std::string& query, const char* method = "GET") {
    const auto r = call(method, "/?action=snapshots" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n"));
    // Parsed without exceptions: a reply that is not JSON gives a discarded value and fails the
    // callers' later checks instead of throwing here.
    return OJ::parse(r.body, nullptr, false);
  }
  // Item stamps in reply order, which is newest first.
  static std::vector<int64_t> stamps(const OJ& reply) {
    std::vector<int64_t> out;
    for (const auto& it : reply["items"]) out.push_back(it["ts"].get<int64_t>());
    return out;
  }

  FakeClock clock_;
  std::filesystem::path card_;
};

// With 65 saved and the default page length of 60, page one holds indices 64 down to 5 (64 - 60 +
// 1); ordered_json keeps the reply's key order, so the key check also checks that order.
TEST_F(GalleryActions, DefaultListAndItsTenKeys) {
  saveMany(65);
  const OJ r = list("");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "enabled", "free_mb", "items", "matched",
                                            "max", "page", "pagelen", "sd_ready", "used_mb"}));
  EXPECT_EQ(r["count"], 65);
  EXPECT_EQ(r["matched"], 65);
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["max"], 500);
  EXPECT_EQ(r["page"], 1);
  EXPECT_EQ(r["pagelen"], 60);
  EXPECT_EQ(r["sd_ready"], true);
  EXPECT_EQ(r["used_mb"], 0);
  EXPECT_GE(r["free_mb"].get<int64_t>(), 0);
  const auto ts = stamps(r);
  ASSERT_EQ(ts.size(), 60u);
  EXPECT_EQ(ts.front(), kBase + 64000);  // newest first
  EXPECT_EQ(ts.back(), kBase + 5000);
}

// 205 snapshots, indices 204 down to 0. Page p of length L starts at index 204 - (p - 1) * L: page
// 2 of 100 starts at 104, page 3 at 4 with 5 items, and page 4 is empty. A pagelen above 200 or at
// most 0 falls back to 60 and a page at most 0 to 1; "12abc" reads as 12 and "+10" as 10, so page
// 12 of 10 starts at 204 - 110 = 94.
TEST_F(GalleryActions, PagingRows) {
  saveMany(205);
  struct Row {
    const char* query;
    int64_t page, pagelen;
    size_t items;
    int64_t first;  // stamp index of the first item, -1 for none
  };
  const Row rows[] = {
      {"&pagelen=200", 1, 200, 200, 204},
      {"&pagelen=201", 1, 60, 60, 204},
      {"&pagelen=0", 1, 60, 60, 204},
      {"&pagelen=-5", 1, 60, 60, 204},
      {"&page=0", 1, 60, 60, 204},
      {"&page=-2", 1, 60, 60, 204},
      {"&page=2&pagelen=100", 2, 100, 100, 104},
      {"&page=3&pagelen=100", 3, 100, 5, 4},
      {"&page=4&pagelen=100", 4, 100, 0, -1},
      {"&page=12abc&pagelen=+10", 12, 10, 10, 94},
      {"&page=9223372036854775807&pagelen=200", INT64_MAX, 200, 0, -1},
  };
  for (const Row& row : rows) {
    const OJ r = list(row.query);
    EXPECT_EQ(r["page"], row.page) << row.query;
    EXPECT_EQ(r["pagelen"], row.pagelen) << row.query;
    EXPECT_EQ(r["matched"], 205) << row.query;
    const auto ts = stamps(r);
    EXPECT_EQ(ts.size(), row.items) << row.query;
    EXPECT_TRUE(r["items"].is_array()) << row.query;
    // Stamps are checked only on rows that expect items.
    if (row.first >= 0 && !ts.empty()) EXPECT_EQ(ts[0], kBase + row.first * 1000) << row.query;
  }
}

// Both bounds are inclusive: 2000 to 5000 keeps four stamps. count stays the total of 10 while
// matched is what the filter kept.
TEST_F(GalleryActions, FromAndToBoundsBothIncluded) {
  saveMany(10);
  const OJ r =
      list("&from=" + std::to_string(kBase + 2000) + "&to=" + std::to_string(kBase + 5000));
  EXPECT_EQ(r["count"], 10);
  EXPECT_EQ(r["matched"], 4);
  EXPECT_EQ(stamps(r),
            (std::vector<int64_t>{kBase + 5000, kBase + 4000, kBase + 3000, kBase + 2000}));
  EXPECT_EQ(list("&from=-1&to=0")["matched"], 10);  // bounds of 0 or less do not apply
}

// A GET and a lowercase "post" both list without clearing; a POST with no op or any other op gets
// 400 and logs nothing; only POST with op=clear clears, logging one line with the number removed.
TEST_F(GalleryActions, ClearOnlyWithExactPost) {
  saveMany(3);
  EXPECT_EQ(list("&op=clear")["count"], 3);
  EXPECT_EQ(list("&op=clear", "post")["count"], 3);
  for (const char* op : {"", "&op=", "&op=Clear", "&op=list"}) {
    const auto r = post(std::string("/?action=snapshots") + op);
    EXPECT_EQ(r.status, 400) << op;
    EXPECT_EQ(r.body, "unknown action\n");
  }
  EXPECT_TRUE(newLogLines().empty());
  const OJ r = list("&op=clear", "POST");
  EXPECT_EQ(r["count"], 0);
  EXPECT_EQ(r["matched"], 0);
  EXPECT_EQ(r["items"], OJ::array());
  EXPECT_EQ(newLogLines(), std::vector<std::string>{"API snapshots: cleared 3"});
}

TEST_F(GalleryActions, Settings) {
  // The stored file carries gif_off and an unknown key "x", to check what a settings write keeps
  // and what it drops.
  put("config.json", R"({"metadata_url":"http://m","gif_off":true,"snapshots_max":7,"x":1})");
  struct Row {
    const char* body;
    bool off;
    int64_t max;
    const char* logLine;
    bool replyEnabled;
    int64_t replyMax;
  };
  // Enabled is stored negated as snapshots_off, and a missing enabled counts as false; keys match
  // case-insensitively and text after the first JSON value is ignored. The reply shows max 500
  // whenever the stored max is 0 or less.
  const Row rows[] = {
      {R"({"enabled":true,"max":0})", false, 0, "enabled=true max=0", true, 500},
      {R"({"Enabled":true,"MAX":-3} tail)", false, -3, "enabled=true max=-3", true, 500},
      {"{}", true, 0, "enabled=false max=0", false, 500},
      {"null", true, 0, "enabled=false max=0", false, 500},
      {R"({"enabled":false,"max":25})", true, 25, "enabled=false max=25", false, 25},
  };
  for (const Row& row : rows) {
    const auto r = post("/?action=snapshots&op=settings", row.body);
    EXPECT_EQ(r.status, 200) << row.body;
    const AppConfig a = loadAppConfig();
    EXPECT_EQ(a.SnapshotsOff, row.off) << row.body;
    EXPECT_EQ(a.SnapshotsMax, row.max) << row.body;
    EXPECT_EQ(a.MetadataURL, "http://m");  // the other fields as they were
    EXPECT_TRUE(a.GifOff);
    const OJ reply = OJ::parse(r.body);
    EXPECT_EQ(reply["enabled"], row.replyEnabled) << row.body;
    EXPECT_EQ(reply["max"], row.replyMax) << row.body;
    EXPECT_EQ(newLogLines(),
              std::vector<std::string>{std::string("API snapshots: settings ") + row.logLine});
  }
  // Rewriting the file drops keys the config does not know.
  EXPECT_EQ(file("config.json").find("\"x\""), std::string::npos);
}

TEST_F(GalleryActions, SettingsOnAMissingOrBrokenFile) {
  // An empty string stands for no file at all; the other case is a file that does not parse. Both
  // end in the same default fields with the posted max.
  for (const char* before : {"", "{broken"}) {
    if (*before)
      put("config.json", before);
    else
      std::filesystem::remove(dir_ / "config.json");
    ASSERT_EQ(post("/?action=snapshots&op=settings", R"({"enabled":true,"max":9})").status, 200);
    EXPECT_EQ(file("config.json"), R"({
  "metadata_url": "",
  "presign_url": "",
  "config_url": "",
  "gif_off": false,
  "snapshots_off": false,
  "snapshots_max": 9
})");
  }
}

TEST_F(GalleryActions, BadSettingsBodiesAndWriteFailures) {
  const std::string stored = R"({"snapshots_max":3})";
  put("config.json", stored);
  const std::string open = "{\"enabled\":true,\"pad\":\"" + std::string(70000, 'p') + "\"}";
  // Empty, not JSON, a string for a bool, a fraction, an integer too large for int64 and a
  // 70000-byte body: each gets 400 and leaves the stored file byte for byte.
  for (const std::string& body :
       {std::string(), std::string("nope"), std::string(R"({"enabled":"yes"})"),
        std::string(R"({"max":1.5})"), std::string(R"({"max":99999999999999999999})"), open}) {
    const auto r = post("/?action=snapshots&op=settings", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 30);
    EXPECT_EQ(r.body, "bad json\n");
    EXPECT_EQ(file("config.json"), stored);
  }
  EXPECT_TRUE(newLogLines().empty());
  put("notadir", "x");
  // The data directory now names a regular file, so the write fails with 500 and the system error
  // text, and still nothing is logged.
  setenv("QUILLFEN_LOCALDATA", (dir_ / "notadir").c_str(), 1);
  const auto r = post("/?action=snapshots&op=settings", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "write: Not a directory\n");
  EXPECT_TRUE(newLogLines().empty());
}

TEST_F(GalleryActions, StorageNotReady) {
  saveMany(2);
  put("config.json", R"({"snapshots_off":true,"snapshots_max":12})");
  // With storage gone the reply still reports the stored max and snapshots_off, but items is null
  // rather than an empty array; a clear then removes nothing and logs "cleared 0".
  goOnStorageGone();
  mark();
  const auto r = get("/?action=snapshots");
  EXPECT_EQ(r.body, R"({"count":0,"enabled":false,"free_mb":0,"items":null,"matched":0,"max":12,)"
                    R"("page":1,"pagelen":60,"sd_ready":false,"used_mb":0})"
                    "\n");
  EXPECT_EQ(list("&op=clear", "POST")["items"], nullptr);
  EXPECT_EQ(newLogLines(), std::vector<std::string>{"API snapshots: cleared 0"});
  goOnStorageReady(card_.c_str());
  // The files outlived the storage going away: both are listed once it is ready again.
  EXPECT_EQ(list("")["count"], 2);
}

TEST_F(GalleryActions, OneSnapshot) {
  saveMany(1);
  // The one real file name, used as the good case.
  const std::string name = snapFilesSorted((card_ / "snapshots").string()).at(0);
  auto r = get("/?action=snapshot&file=" + name);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(r.body, std::string(100, '\0'));
  put("secret.jpg", "s");
  // Each path is refused with 404: parent-directory steps, plain or percent-encoded; an empty
  // name; a well-formed name with no file behind it; a trailing encoded NUL; and a leading slash.
  for (const std::string& bad :
       {std::string("../config.json"), std::string(""), std::string("..%2Fconfig.json"),
        std::string("%2E%2E/%2E%2E/") + dir_.filename().string() + "/secret.jpg",
        std::string("1700000000000__x.jpg/../../secret.jpg"), std::string("1700000000000__x.jpg"),
        name + "%00", "/" + name}) {
    r = get("/?action=snapshot&file=" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "not found\n") << bad;
  }
  goOnStorageGone();
  // Once storage is gone, even the real name is not served.
  EXPECT_EQ(get("/?action=snapshot&file=" + name).status, 404);
}

// The config action and the gallery settings change one file; neither loses the other's values.
TEST_F(GalleryActions, ConfigAndGallerySettingsAreSerialised) {
  constexpr int kRounds = 60;
  std::thread gallery([] {
    rawhttp::Conn c(port());
    for (int i = 1; i <= kRounds; i++) {
      ASSERT_TRUE(c.send(rawhttp::request("POST", "/?action=snapshots&op=settings",
                                          "{\"enabled\":true,\"max\":" + std::to_string(i) + "}")));
      ASSERT_TRUE(c.read());
    }
  });
  rawhttp::Conn c(port());
  for (int i = 1; i <= kRounds; i++) {
    ASSERT_TRUE(c.send(rawhttp::request(
        "POST", "/?action=config", "{\"presign_url\":\"http://p/" + std::to_string(i) + "\"}")));
    ASSERT_TRUE(c.read());
  }
  gallery.join();
  const AppConfig a = loadAppConfig();
  EXPECT_EQ(a.PresignURL, "http://p/" + std::to_string(kRounds));
  EXPECT_EQ(a.SnapshotsMax, kRounds);
}

}  // namespace
}  // namespace quillfen
