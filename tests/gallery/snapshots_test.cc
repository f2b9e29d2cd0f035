/*
 * Tests the snapshot gallery on a card held in a temporary directory. sanitizeKind and
 * snapNamePattern are checked through tables; saveSnapshot, listSnapshots, readSnapshot, readMeta,
 * clearSnapshots, snapStats and snapDir are checked through CardTest, whose FakeClock fixes each
 * save's stamp at kStart plus however far a test advances it. A save writes a temporary whose name
 * starts with a dot, renames it to the final name, adds a JSON sidecar and trims to a maximum. The
 * failure tests break that path with FailingWrites, with snapSaveHook at its "written" and
 * "renamed" points, or with entries in the way. PlantedCard puts symbolic links and FIFOs at the
 * names these calls touch.
 */
#include "gallery/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>

#include "gallery_fixture.h"
#include "support/file_faults.h"

namespace quillfen {
namespace {

using testing::CardTest;
namespace fs = std::filesystem;

// Every name in these tests that starts with 1800000000000 comes from a save made at this time
// with no advance.
constexpr int64_t kStart = 1'800'000'000'000;  // the FakeClock's first wall time, in ms

// The rows show the rules. Letters, digits, "_" and "-" stay. Any other character becomes one "-":
// a whole multi-byte UTF-8 character gives one, and a byte in no valid sequence gives one per
// byte. An empty kind becomes "event", and the result is cut to 40 characters. Example: 39 "k" and
// two "é" make 41 characters, which are cut to 39 "k" and one "-".
TEST(SanitizeKind, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"detection", "detection"},
      {"Front door/2", "Front-door-2"},
      {"a_b-C9", "a_b-C9"},
      {"", "event"},
      {"../..", "-----"},
      {"caf\xc3\xa9", "caf-"},  // one two-byte letter, one "-"
      {"\xe2\x82\xac!", "--"},  // a three-byte sign and "!"
      {"a\xffz", "a-z"},        // a byte that is no UTF-8
      {"x\xe2\x82", "x--"},     // a cut sequence: one "-" per byte
      {"tab\there\n", "tab-here-"},
      {std::string(50, 'k'), std::string(40, 'k')},
      {std::string(39, 'k') + "\xc3\xa9\xc3\xa9", std::string(39, 'k') + "-"},
      {std::string(100000, '/'), std::string(40, '-')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeKind(c.in), c.want) << c.in;
}

// The rows show the pattern: exactly 13 ASCII digits, "__", a nonempty kind of letters, digits,
// "_" and "-" of any length, and ".jpg" in lower case, matched against the whole name. Underscores
// after the separator belong to the kind, so "0000000000000____.jpg" gives the kind "__".
TEST(SnapNamePattern, Table) {
  // A kind of one MiB shows that the pattern sets no length limit of its own.
  const std::string longKind(size_t{1} << 20, 'a');
  const struct {
    std::string name;
    bool match;
    int64_t stamp = 0;
    std::string kind = {};
  } cases[] = {
      {"1800000000000__detection.jpg", true, 1800000000000, "detection"},
      {"0000000000001__a-b_C.jpg", true, 1, "a-b_C"},
      {"9999999999999__-.jpg", true, 9999999999999, "-"},
      {"0000000000000___.jpg", true, 0, "_"},
      {"0000000000000____.jpg", true, 0, "__"},
      {"0000000000000__" + longKind + ".jpg", true, 0, longKind},
      {"0000000000000__" + longKind + ".JPG", false},
      {"0000000000000__" + longKind + "/.jpg", false},
      {std::string(size_t{1} << 20, '0'), false},
      {"180000000000__short.jpg", false},   // 12 digits
      {"18000000000000__long.jpg", false},  // 14 digits
      {"1800000000000__detection.JPG", false},
      {"1800000000000__detection.json", false},
      {".1800000000000__detection.jpg", false},
      {"1800000000000_single.jpg", false},
      {"1800000000000__.jpg", false},
      {"1800000000000__a.b.jpg", false},
      {"1800000000000__a.jpg.jpg", false},
      {"1800000000000__a b.jpg", false},
      {std::string("1800000000000__a\0b.jpg", 22), false},
      {"1800000000000__caf\xc3\xa9.jpg", false},
      {"../1800000000000__a.jpg", false},
      {"1800000000000__a.jpg/", false},
      {"1800000000000__a.jpgx", false},
      {"18000000000x0__a.jpg", false},
      {"photo.jpg", false},
      {"", false},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9\xd9\xa0\xd9\xa1"
       "\xd9\xa2\xd9\xa3__a.jpg",
       false},  // digits of another script
  };
  for (const auto& c : cases) {
    // Failure messages show at most 40 characters, since some names are a megabyte long.
    const std::string shown = c.name.substr(0, 40);
    const std::optional<snapName> got = snapNamePattern.match(c.name);
    ASSERT_EQ(got.has_value(), c.match) << shown;
    EXPECT_EQ(snapNamePattern.matches(c.name), c.match) << shown;
    if (!got) continue;
    EXPECT_EQ(got->stamp, c.stamp) << shown;
    // EXPECT_TRUE on the comparison keeps a failure from printing the megabyte kind.
    EXPECT_TRUE(got->kind == c.kind) << shown;
  }
}

TEST_F(CardTest, SaveWritesSnapshotAndSidecar) {
  // With umask 0, the modes on disk are the ones the save asks for: 0775 for the directory and
  // 0664 for the files. The old mask is restored right after.
  const mode_t old = umask(0);
  snapMeta m;
  m.TS = 42;  // replaced by the save's stamp
  m.Kind = "Front door/2";
  m.Class = "Human";
  m.Score = 0.875;
  m.ObjectID = "7";
  m.Bbox = nlohmann::json::parse(R"({"top":0.5,"left":0.25,"bottom":1,"right":0.5})");
  m.FrameUTC = "2026-01-01T12:00:00.000000Z";
  m.Desc = "Human <crossed> & left";
  const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xd9};
  const std::string name = saveSnapshot(jpeg, m, 10);
  umask(old);

  EXPECT_EQ(name, "1800000000000__Front-door-2.jpg");
  EXPECT_EQ(readText(dir_ + "/" + name), std::string("\xff\xd8\xff\xd9"));
  // nlohmann::json keeps object keys sorted, so bbox is written as bottom, left, right, top
  // whatever order it was parsed in.
  EXPECT_EQ(
      readText(dir_ + "/1800000000000__Front-door-2.json"),
      R"({"ts":1800000000000,"kind":"Front door/2","class":"Human","score":0.875,)"
      R"("object_id":"7","bbox":{"bottom":1,"left":0.25,"right":0.5,"top":0.5},)"
      R"("frame_utc":"2026-01-01T12:00:00.000000Z","desc":"Human \u003ccrossed\u003e \u0026 left"})");
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  for (const char* f : {"1800000000000__Front-door-2.jpg", "1800000000000__Front-door-2.json"}) {
    ASSERT_EQ(stat((dir_ + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u) << f;
  }
  // No temporaries stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(CardTest, SidecarKeepsTheKindAsPassedAndLeavesOutEmptyFields) {
  // An empty kind names the file "event", while the sidecar records "" and leaves out every field
  // that is empty.
  EXPECT_EQ(save(""), "1800000000000__event.jpg");
  EXPECT_EQ(readText(dir_ + "/1800000000000__event.json"), R"({"ts":1800000000000,"kind":""})");
}

TEST_F(CardTest, SidecarThatCannotBeEncodedIsLeftOut) {
  snapMeta m;
  // A NaN score has no JSON form, so the sidecar is skipped while the JPEG is still saved.
  m.Score = std::nan("");
  EXPECT_EQ(saveSnapshot(std::vector<uint8_t>{1}, m, 0), "1800000000000__event.jpg");
  EXPECT_EQ(names().size(), 1u);
  EXPECT_FALSE(exists("1800000000000__event.json"));
}

TEST_F(CardTest, EmptyJpegStoresNothingAndLogsNothing) {
  const std::string before = lastLog();
  // An empty JPEG returns "" before the directory is even created, and nothing is logged.
  EXPECT_EQ(save("x", 0, {}), "");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(lastLog(), before);
}

TEST_F(CardTest, NotReadySkipsEveryOperation) {
  save("kept");
  // Once the card is gone, every call reports it. The save logs and returns "", the listing has no
  // value, the read fails with "sd not ready", the clear counts 0, and the figures are zero with
  // ok false.
  goOnStorageGone();
  EXPECT_EQ(save("x"), "");
  EXPECT_EQ(lastLog(), "snapshots: SD card not ready (axstorage) — skipping save");
  auto [items, matched] = listSnapshots(0, 0, 0, 0);
  EXPECT_FALSE(items.has_value());
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(readSnapshot("1800000000000__kept.jpg").second, "sd not ready");
  EXPECT_EQ(clearSnapshots(), 0);
  snapFigures f = snapStats();
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(f.used, 0);
  EXPECT_EQ(f.free, 0u);
  EXPECT_FALSE(f.ok);
  // names() reads dir_ directly, so this shows that the earlier snapshot was left in place.
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(CardTest, SameMillisecondAndKindReplaces) {
  EXPECT_EQ(save("a", 0, {1}), "1800000000000__a.jpg");
  // The same millisecond and kind give the same name, so the second save replaces the first; the
  // file then holds its two bytes.
  EXPECT_EQ(save("a", 0, {2, 2}), "1800000000000__a.jpg");
  EXPECT_EQ(save("b"), "1800000000000__b.jpg");
  EXPECT_EQ(names(), (std::vector<std::string>{"1800000000000__a.jpg", "1800000000000__b.jpg"}));
  EXPECT_EQ(readText(dir_ + "/1800000000000__a.jpg"), std::string(2, '\2'));
  auto [items, matched] = listSnapshots(0, 0, 0, 0);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Kind, "b");  // later in byte order comes first
}

TEST_F(CardTest, TrimKeepsTheNewest) {
  for (int i = 0; i < 4; i++) {
    // With a maximum of 3, the fourth save at 1800000000003 trims the oldest snapshot,
    // 1800000000000, together with its sidecar.
    save("k", 3);
    clock_.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"1800000000001__k.jpg", "1800000000002__k.jpg",
                                               "1800000000003__k.jpg"}));
  EXPECT_FALSE(exists("1800000000000__k.json"));
  EXPECT_TRUE(exists("1800000000001__k.json"));
}

TEST_F(CardTest, MaximumOfZeroOrLessMeansFiveHundred) {
  fs::create_directories(dir_);
  // Stamps 1 to 500, zero-padded to 13 digits, fill the gallery to what a maximum of zero or less
  // allows.
  for (int i = 0; i < 500; i++) writeText(dir_ + fmt::sprintf("/%013d__old.jpg", i + 1), "x");
  setMillis(kStart);
  // The maximum of -5 counts as 500. The new snapshot makes 501 entries, and the trim removes
  // 0000000000001, leaving 0000000000002 as the oldest.
  save("new", -5);
  std::vector<std::string> n = names();
  ASSERT_EQ(n.size(), 500u);
  EXPECT_EQ(n.front(), "0000000000002__old.jpg");
  EXPECT_EQ(n.back(), "1800000000000__new.jpg");
}

TEST_F(CardTest, ClockBeforeTwoThousandOneIsZeroPaddedAndSortsFirst) {
  save("now", 2);
  clock_.Advance(std::chrono::milliseconds(5));
  save("later", 2);
  // 999999999999 has 12 digits and is padded to 0999999999999, which sorts before every name that
  // starts with 18.
  setMillis(999'999'999'999);
  // The gallery is full: the new, older-looking snapshot is the one the trim removes.
  EXPECT_EQ(save("past", 2), "0999999999999__past.jpg");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"1800000000000__now.jpg", "1800000000005__later.jpg"}));
  // With a maximum of 3 the same name is written again; as the lowest name it stays, and it sorts
  // first.
  save("past", 3);
  EXPECT_EQ(names().front(), "0999999999999__past.jpg");
}

TEST_F(CardTest, ListingBoundsPagingAndCount) {
  for (int64_t ts : {500, 1000, 1500, 2000, 2500}) {
    setMillis(ts);
    save("k");
  }
  auto stamps = [](const std::vector<snapItem>& items) {
    std::vector<int64_t> out;
    for (const auto& i : items) out.push_back(i.TS);
    return out;
  };
  // The rows show the rules. from and to are inclusive bounds, and 0 or a negative value leaves
  // that side open. matched counts the snapshots in range before offset and limit apply, and a
  // limit of 0 gives all of them. Example: from 1000 leaves 2500, 2000, 1500 and 1000 (matched 4);
  // offset 1 and limit 2 then give 2000 and 1500. An offset of 9 gives nothing but still matched
  // 5.
  const struct {
    int64_t from, to, offset, limit;
    std::vector<int64_t> want;
    int64_t matched;
  } cases[] = {
      {0, 0, 0, 0, {2500, 2000, 1500, 1000, 500}, 5},
      {1000, 2000, 0, 0, {2000, 1500, 1000}, 3},
      {-1, -1, 0, 0, {2500, 2000, 1500, 1000, 500}, 5},
      {1000, 0, 1, 2, {2000, 1500}, 4},
      {0, 1500, 0, 1, {1500}, 3},
      {0, 0, 9, 2, {}, 5},
      {3000, 0, 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto [items, matched] = listSnapshots(c.from, c.to, c.offset, c.limit);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(stamps(*items), c.want) << c.from << " " << c.to << " " << c.offset;
    EXPECT_EQ(matched, c.matched);
  }
}

TEST_F(CardTest, ListingOfAnEmptyGalleryIsAnEmptyList) {
  // Before the first save there is no directory, yet the listing is an empty list rather than no
  // value.
  auto [items, matched] = listSnapshots(0, 0, 0, 0);
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(matched, 0);
}

// The entry's kind is the sanitized one from the file name and size is the JPEG's byte count. The
// keys follow the listing's own order, with desc before bbox and frame_utc, unlike the sidecar.
TEST_F(CardTest, ListingEntryCarriesSidecarFieldsInItsOwnKeyOrder) {
  snapMeta m;
  m.Kind = "line crossing";
  m.Class = "Car";
  m.Score = 0.5;
  m.ObjectID = "12";
  m.Bbox = nlohmann::json::parse(R"({"top":0.1})");
  m.FrameUTC = "t";
  m.Desc = "d";
  saveSnapshot(std::vector<uint8_t>(1234, 7), m, 0);
  auto [items, matched] = listSnapshots(0, 0, 0, 0);
  ASSERT_EQ(items->size(), 1u);
  JsonWriter w;
  writeSnapItem(w, (*items)[0]);
  EXPECT_EQ(
      w.str(),
      R"({"file":"1800000000000__line-crossing.jpg","ts":1800000000000,"kind":"line-crossing",)"
      R"("size":1234,"class":"Car","score":0.5,"object_id":"12","desc":"d",)"
      R"("bbox":{"top":0.1},"frame_utc":"t"})");
}

TEST_F(CardTest, BrokenSidecarsGiveOnlyTheNameFields) {
  fs::create_directories(dir_);
  // Each text fails in its own way to be one JSON object with correctly typed fields. In every
  // case the entry keeps only what the name and the file give: file, ts, kind and size.
  const std::string sidecars[] = {
      R"({"class":"Human","score":0.9)",      // truncated
      "not json",                             //
      R"({"class":"Human","score":"high"})",  // wrong type
      R"({"class":"Human","ts":1.5})",        // an integer field with a fraction
      R"({"class":"Human","bbox":[1,2]})",    // a box that is no object
      R"({"class":"Human"} {"x":1})",         // two values
      R"(["Human"])",                         //
      "",                                     //
  };
  // Starting at 10^12 keeps each stamp at 13 digits, so every name matches the pattern.
  int64_t ts = 1'000'000'000'000;
  for (const std::string& text : sidecars) {
    const std::string base = dir_ + fmt::sprintf("/%013d__k", ts++);
    writeText(base + ".jpg", "jpeg");
    writeText(base + ".json", text);
  }
  auto [items, matched] = listSnapshots(0, 0, 0, 0);
  ASSERT_EQ(items->size(), std::size(sidecars));
  for (const snapItem& item : *items) {
    JsonWriter w;
    writeSnapItem(w, item);
    EXPECT_EQ(w.str(),
              fmt::sprintf(R"({"file":"%s","ts":%d,"kind":"k","size":4})", item.File, item.TS));
  }
}

TEST_F(CardTest, SidecarKeysMatchWithoutRegardToCase) {
  fs::create_directories(dir_);
  writeText(dir_ + "/1000000000000__k.jpg", "x");
  // "CLASS" and "Score" are taken as class and score, the unknown "extra" is ignored, and a null
  // desc leaves Desc empty.
  writeText(dir_ + "/1000000000000__k.json",
            R"({"CLASS":"Car","Score":0.25,"extra":[1],"desc":null,"object_id":"3",)"
            // Later members replace earlier ones in document order; "ſ" folds like "s".
            R"("frame_utc":"b","FRAME_UTC":"a","ſcore":0.5})");
  std::optional<snapMeta> m = readMeta(dir_, "1000000000000__k.jpg");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Class, "Car");
  EXPECT_EQ(m->Score, 0.5);
  EXPECT_EQ(m->ObjectID, "3");
  EXPECT_EQ(m->FrameUTC, "a");
  EXPECT_EQ(m->Desc, "");
  // A snapshot name that has no sidecar gives no value.
  EXPECT_FALSE(readMeta(dir_, "1000000000001__k.jpg").has_value());
}

TEST_F(CardTest, ReadSnapshot) {
  save("k", 0, {9, 8, 7});
  auto [bytes, err] = readSnapshot("1800000000000__k.jpg");
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 8, 7}));
  // A missing file reports the failed open with its full path and the system's message.
  EXPECT_EQ(readSnapshot("1800000000001__k.jpg").second,
            "open " + dir_ + "/1800000000001__k.jpg: No such file or directory");

  // A name of the pattern that no file system takes fails there.
  const std::string longKind(size_t{1} << 20, 'a');
  // This name passes the pattern, so it reaches the file system, which rejects it.
  const Error tooLong = readSnapshot("0000000000000__" + longKind + ".jpg").second;
  ASSERT_TRUE(tooLong);
  EXPECT_TRUE(tooLong->ends_with(".jpg: File name too long"));

  // Outside files that the names below would reach if they were ever opened.
  writeText(card_ + "/1800000000000__k.jpg", "outside");
  // Each of these fails the pattern, so none is ever opened; the trailing "\n" and ".JPG" fail on
  // their last characters alone.
  const std::string invalid[] = {"../1800000000000__k.jpg",
                                 "1800000000000__k.json",
                                 "180000000000__k.jpg",
                                 "1800000000000__k.JPG",
                                 ".1800000000000__k.jpg",
                                 "",
                                 "/etc/passwd",
                                 "1800000000000__k.jpg\n",
                                 "snapshots/../../1800000000000__k.jpg",
                                 "0000000000000__" + longKind + ".JPG"};
  // The loop runs once with the card ready and once without. "invalid name" both times shows that
  // names are checked before readiness, while a valid name then gets "sd not ready".
  for (int ready = 1; ready >= 0; ready--) {
    if (!ready) goOnStorageGone();
    for (const std::string& name : invalid) {
      EXPECT_EQ(readSnapshot(name).second, "invalid name") << name.substr(0, 40);
    }
  }
  EXPECT_EQ(readSnapshot("1800000000000__k.jpg").second, "sd not ready");
}

TEST_F(CardTest, ForeignEntriesAreNeverTouched) {
  // The gallery directory also holds entries that are no snapshot: a directory under a snapshot
  // name, dot files, an orphan sidecar, an upper-case JPG and 3000 unrelated files.
  fs::create_directories(dir_ + "/1000000000000__dir.jpg");
  const std::vector<std::string> foreign = {"photo.jpg", ".1800000000000__z.jpg",
                                            ".1800000000000__z.json", "1000000000001__orphan.json",
                                            "1000000000002__k.JPG"};
  for (const auto& f : foreign) writeText(dir_ + "/" + f, "foreign");
  for (int i = 0; i < 3000; i++) writeText(dir_ + fmt::sprintf("/file%04d.dat", i), "");
  // With a maximum of 1, the second save trims the first. The foreign entries count for neither
  // the trim, the listing, the stats nor the clear, so matched, count and the clear's result are
  // all 1.
  save("k", 1);
  clock_.Advance(std::chrono::milliseconds(1));
  save("k", 1);
  EXPECT_EQ(names(), std::vector<std::string>{"1800000000001__k.jpg"});
  auto [items, matched] = listSnapshots(0, 0, 0, 0);
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(snapStats().count, 1);
  EXPECT_EQ(clearSnapshots(), 1);
  for (const auto& f : foreign) EXPECT_TRUE(exists(f)) << f;
  EXPECT_TRUE(fs::is_directory(dir_ + "/1000000000000__dir.jpg"));
  // Reading the directory that stands at a snapshot name yields no bytes.
  EXPECT_EQ(readSnapshot("1000000000000__dir.jpg").first.size(), 0u);
}

TEST_F(CardTest, ClearRemovesSnapshotsWithSidecarsAndKeepsOrphans) {
  for (int i = 0; i < 5; i++) {
    save("k");
    clock_.Advance(std::chrono::milliseconds(1));
  }
  writeText(dir_ + "/1000000000000__orphan.json", "{}");
  // The clear returns the number of snapshot JPEGs removed, takes each one's sidecar with it, and
  // leaves the orphan sidecar.
  EXPECT_EQ(clearSnapshots(), 5);
  EXPECT_TRUE(names().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"1000000000000__orphan.json"});
  // A second clear finds nothing left to remove.
  EXPECT_EQ(clearSnapshots(), 0);
}

TEST_F(CardTest, StatsCountOnlySnapshotJpegs) {
  save("a", 0, std::vector<uint8_t>(100));
  clock_.Advance(std::chrono::milliseconds(1));
  save("b", 0, std::vector<uint8_t>(50));
  writeText(dir_ + "/other.jpg", std::string(1000, 'x'));
  snapFigures f = snapStats();
  EXPECT_EQ(f.count, 2);
  // 100 + 50 bytes; other.jpg does not match the pattern, so it is left out of both count and
  // used.
  EXPECT_EQ(f.used, 150);
  EXPECT_TRUE(f.ok);
  EXPECT_GT(f.free, 0u);
  // Before the first save there is no directory: nothing counted, the card's space still known.
  clearSnapshots();
  fs::remove_all(dir_);
  f = snapStats();
  EXPECT_EQ(f.count, 0);
  EXPECT_TRUE(f.ok);
}

// Failure rows: each save fails with its line, stores nothing under a final name and leaves
// no temporary behind.
TEST_F(CardTest, FileWhereTheDirectoryShouldBe) {
  // A regular file at the directory's path makes mkdir fail with "Not a directory", which is
  // logged; the listing still gives an empty list.
  writeText(dir_, "in the way");
  EXPECT_EQ(save("k"), "");
  EXPECT_EQ(lastLog(), "snapshots: cannot create dir: mkdir " + dir_ + ": Not a directory");
  EXPECT_TRUE(snapFilesSorted(dir_).empty());
  auto [items, matched] = listSnapshots(0, 0, 0, 0);
  EXPECT_TRUE(items.has_value() && items->empty());
}

TEST_F(CardTest, FullCard) {
  save("k", 0);
  clock_.Advance(std::chrono::milliseconds(1));
  {
    // For this scope, writes below the card fail with ENOSPC. The failure names the dot-prefixed
    // temporary, which is then removed.
    testing::FailingWrites full(card_, ENOSPC);
    EXPECT_EQ(save("k", 1), "");
  }
  EXPECT_EQ(lastLog(), "snapshots: write failed: write " + dir_ +
                           "/.1800000000001__k.jpg: No space left on device");
  EXPECT_FALSE(exists(".1800000000001__k.jpg"));
  EXPECT_FALSE(exists("1800000000001__k.jpg"));
  // No trim after a failed save.
  EXPECT_EQ(names(), std::vector<std::string>{"1800000000000__k.jpg"});
}

TEST_F(CardTest, CardGoneBeforeTheRename) {
  // The hook is a lambda without captures, so the card path reaches it through a static.
  static std::string card;
  card = card_;
  detail::snapSaveHook = [](const char* point) {
    // "written" comes after the temporary is written and before the rename, so removing the card
    // here makes the rename fail.
    if (std::string(point) == "written") fs::remove_all(card);
  };
  EXPECT_EQ(save("k"), "");
  EXPECT_EQ(lastLog(), "snapshots: rename failed: rename " + dir_ + "/.1800000000000__k.jpg " +
                           dir_ + "/1800000000000__k.jpg: No such file or directory");
}

TEST_F(CardTest, CardGoneBeforeTheSidecar) {
  static std::string card;
  card = card_;
  detail::snapSaveHook = [](const char* point) {
    // "renamed" comes once the final name exists, so the save still returns its name.
    if (std::string(point) == "renamed") fs::remove_all(card);
  };
  // The sidecar and the trim meet a missing directory and stay silent.
  const std::string before = lastLog();
  EXPECT_EQ(save("k", 1), "1800000000000__k.jpg");
  EXPECT_EQ(lastLog(), before);
}

TEST_F(CardTest, SidecarThatCannotBeWrittenIsSilent) {
  // A directory at the temporary sidecar name makes the sidecar fail; the snapshot stays and
  // nothing is logged.
  fs::create_directories(dir_ + "/.1800000000000__k.json");
  const std::string before = lastLog();
  EXPECT_EQ(save("k", 1), "1800000000000__k.jpg");
  EXPECT_EQ(lastLog(), before);
  EXPECT_FALSE(exists("1800000000000__k.json"));
}

TEST_F(CardTest, RenameOntoADirectoryFails) {
  // A non-empty directory at the final name makes the rename fail; the temporary is removed
  // afterwards.
  fs::create_directories(dir_ + "/1800000000000__k.jpg/x");
  EXPECT_EQ(save("k"), "");
  EXPECT_EQ(
      lastLog().rfind("snapshots: rename failed: rename " + dir_ + "/.1800000000000__k.jpg ", 0),
      0u);
  EXPECT_FALSE(exists(".1800000000000__k.jpg"));
}

// The temporary cannot be made in a read-only directory. Permission bits do not bind every user
// (root), so a directory also stands at the temporary name: that one no user can remove.
TEST_F(CardTest, ReadOnlyDirectory) {
  const std::string tmp = dir_ + "/.1800000000000__k.jpg";
  fs::create_directories(tmp);
  chmod(dir_.c_str(), 0555);
  // When the bits do not bind, removing the directory at the temporary name still fails, with "Is
  // a directory".
  const bool bitsBind = access(dir_.c_str(), W_OK) != 0;
  EXPECT_EQ(save("k"), "");
  // The failure is logged at the removal of whatever stands at the temporary name, which comes
  // before the temporary is made.
  EXPECT_EQ(lastLog(), "snapshots: write failed: remove " + tmp + ": " +
                           (bitsBind ? "Permission denied" : "Is a directory"));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(fs::is_directory(tmp));
}

// What a card may carry at the names the gallery reads, writes and removes: links that lead off
// the card, and FIFOs that would block whoever opens them.
class PlantedCard : public CardTest {
 protected:
  enum Kind { kLink, kFifo };
  struct Plant {
    std::string entry;   // below the card
    Kind kind;           //
    std::string target;  // of a link, below the outside directory
  };

  void SetUp() override {
    CardTest::SetUp();
    char pattern[] = "/tmp/quillfen-outside-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    outside_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
    CardTest::TearDown();
  }

  // A card with one snapshot and its sidecar, files outside it that links may lead to (a
  // snapshot, a sidecar and a directory holding a gallery), and the plants.
  void prepare(const std::vector<Plant>& plants) {
    fs::remove_all(dir_);
    fs::remove_all(outside_);
    fs::create_directories(outside_ + "/gallery");
    writeText(outside_ + "/secret.jpg", "secret");
    writeText(outside_ + "/secret.json", R"({"class":"Outside"})");
    writeText(outside_ + "/gallery/1700000000000__k.jpg", "outside gallery");
    writeText(outside_ + "/gallery/1700000000000__k.json", R"({"class":"Outside"})");
    // A plant at "snapshots" itself stands in for the gallery directory, so no real snapshot is
    // written in that case.
    const bool plantsTheDir = !plants.empty() && plants[0].entry == "snapshots";
    if (!plantsTheDir) {
      fs::create_directories(dir_);
      writeText(dir_ + "/1600000000000__k.jpg", "real");
      writeText(dir_ + "/1600000000000__k.json", R"({"class":"Real"})");
    }
    fifos_.clear();
    for (const Plant& p : plants) {
      const std::string at = card_ + "/" + p.entry;
      // Any real entry at the plant's name, such as the real sidecar, is removed first.
      fs::remove(at);
      if (p.kind == kLink) {
        fs::create_symlink(outside_ + "/" + p.target, at);
      } else {
        ASSERT_EQ(mkfifo(at.c_str(), 0664), 0) << at;
        fifos_.push_back(at);
      }
    }
    // Each case starts at kStart, so its save is named 1800000000000__k.jpg.
    setMillis(kStart);
  }

  // Every entry below the outside directory with its type and, for a file, its bytes.
  std::map<std::string, std::string> outsideFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      // symlink_status records a link's own type, and recursive_directory_iterator does not follow
      // directory links by default, so the map describes the outside tree as it stands.
      const fs::file_status st = e.symlink_status();
      out[e.path().string()] = std::to_string(static_cast<int>(st.type())) + ":" +
                               (fs::is_regular_file(st) ? readText(e.path()) : "");
    }
    return out;
  }

  // Runs op on a thread of its own; false when it has not ended within a generous ceiling.
  // Past the ceiling the planted FIFOs are opened from the other side, which frees a thread
  // blocked on one, so that a hang fails the test instead of stalling it.
  bool ends(const std::function<void()>& op) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread t([&] {
      op();
      done.set_value();
    });
    const bool inTime = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::vector<int> fds;
    if (!inTime) {
      // On Linux, opening a FIFO read-write does not wait for a peer, and it gives a blocked open
      // the other end that open waits for.
      for (const std::string& f : fifos_) fds.push_back(open(f.c_str(), O_RDWR | O_NONBLOCK));
    }
    t.join();
    for (int fd : fds) close(fd);
    return inTime;
  }

  // The listing as "name size class", newest first.
  static std::vector<std::string> shown(const std::optional<std::vector<snapItem>>& items) {
    std::vector<std::string> out;
    // value_or shows a listing without a value as an empty one.
    for (const snapItem& i : items.value_or(std::vector<snapItem>{})) {
      out.push_back(i.File + " " + std::to_string(i.Size) + " " + i.Class);
    }
    return out;
  }

  std::string outside_;
  std::vector<std::string> fifos_;
};

TEST_F(PlantedCard, LinksAndFifosNeitherLeadOffTheCardNorBlock) {
  const std::string saved = "1800000000000__k.jpg";
  // base is the listing of the prepared card, with the real snapshot alone.
  const std::vector<std::string> base = {"1600000000000__k.jpg 4 Real"};
  const std::vector<std::string> none = {};
  // The rows show the rules. Links and FIFOs at snapshot names are listed with size 0 and no
  // class, and they are left out of used. A linked or FIFO sidecar gives no fields. A "snapshots"
  // that is no directory gives an empty listing and a failed save.
  const struct {
    const char* what;
    std::vector<Plant> plants;
    std::vector<std::string> listed;  // before the save
    int64_t count, used;              // before the save
    bool saves;
  } cases[] = {
      {"link at the temporary snapshot name",
       {{"snapshots/.1800000000000__k.jpg", kLink, "secret.jpg"}},
       base,
       1,
       4,
       true},
      {"FIFO at the temporary snapshot name",
       {{"snapshots/.1800000000000__k.jpg", kFifo, ""}},
       base,
       1,
       4,
       true},
      {"link at the temporary sidecar name",
       {{"snapshots/.1800000000000__k.json", kLink, "secret.json"}},
       base,
       1,
       4,
       true},
      {"FIFO at the temporary sidecar name",
       {{"snapshots/.1800000000000__k.json", kFifo, ""}},
       base,
       1,
       4,
       true},
      {"link at the name the save replaces",
       {{"snapshots/1800000000000__k.jpg", kLink, "secret.jpg"}},
       {"1800000000000__k.jpg 0 ", "1600000000000__k.jpg 4 Real"},
       2,
       4,
       true},
      {"link at the sidecar name the save replaces",
       {{"snapshots/1800000000000__k.json", kLink, "secret.json"}},
       base,
       1,
       4,
       true},
      // With the maximum of 2 the save's trim removes the oldest plant, the clear the other.
      {"linked snapshots",
       {{"snapshots/1500000000000__k.jpg", kLink, "secret.jpg"},
        {"snapshots/1700000000000__k.jpg", kLink, "gallery"}},
       {"1700000000000__k.jpg 0 ", "1600000000000__k.jpg 4 Real", "1500000000000__k.jpg 0 "},
       3,
       4,
       true},
      {"FIFOs as snapshots",
       {{"snapshots/1500000000000__k.jpg", kFifo, ""},
        {"snapshots/1700000000000__k.jpg", kFifo, ""}},
       {"1700000000000__k.jpg 0 ", "1600000000000__k.jpg 4 Real", "1500000000000__k.jpg 0 "},
       3,
       4,
       true},
      {"linked sidecar",
       {{"snapshots/1600000000000__k.json", kLink, "secret.json"}},
       {"1600000000000__k.jpg 4 "},
       1,
       4,
       true},
      {"FIFO as sidecar",
       {{"snapshots/1600000000000__k.json", kFifo, ""}},
       {"1600000000000__k.jpg 4 "},
       1,
       4,
       true},
      {"\"snapshots\" links to a gallery elsewhere",
       {{"snapshots", kLink, "gallery"}},
       none,
       0,
       0,
       false},
      {"\"snapshots\" links to nothing", {{"snapshots", kLink, "missing"}}, none, 0, 0, false},
      {"\"snapshots\" is a FIFO", {{"snapshots", kFifo, ""}}, none, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(c.plants);
    const std::map<std::string, std::string> before = outsideFiles();

    std::optional<std::vector<snapItem>> listed;
    snapFigures fig;
    std::vector<std::pair<std::string, Error>> reads;
    std::string name;
    ASSERT_TRUE(ends([&] {
      listed = listSnapshots(0, 0, 0, 0).first;
      fig = snapStats();
      for (const snapItem& item : listed.value_or(std::vector<snapItem>{})) {
        reads.emplace_back(item.File, readSnapshot(item.File).second);
      }
      // 1700000000000__k.jpg is a plant, a name found only in the outside gallery, or missing, so
      // reading it must fail in every case.
      reads.emplace_back("1700000000000__k.jpg", readSnapshot("1700000000000__k.jpg").second);
      // The maximum of 2 makes the save trim as well.
      name = save("k", 2);
    }));
    EXPECT_EQ(shown(listed), c.listed);
    EXPECT_EQ(fig.count, c.count);
    EXPECT_EQ(fig.used, c.used);
    // Only the real snapshot is served.
    for (const auto& [file, err] : reads) EXPECT_EQ(!err, file == "1600000000000__k.jpg") << file;

    if (c.saves) {
      EXPECT_EQ(name, saved);
      EXPECT_EQ(names().size(), 2u);
      // symlink_status shows that the saved names are regular files of their own, not links that
      // were written through.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/" + saved)));
      EXPECT_EQ(readText(dir_ + "/" + saved), std::string("\1\2\3"));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/1800000000000__k.json")));
      EXPECT_TRUE(readText(dir_ + "/1800000000000__k.json").starts_with(R"({"ts":1800000000000,)"));
      // No dot-prefixed temporary of the save remains.
      for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_NE(e.path().filename().string().rfind(".1800000000000__k.", 0), 0u) << e.path();
      }
    } else {
      EXPECT_EQ(name, "");
      EXPECT_EQ(lastLog(), "snapshots: cannot create dir: mkdir " + dir_ + ": Not a directory");
    }

    int64_t cleared = -1;
    ASSERT_TRUE(ends([&] {
      cleared = clearSnapshots();
      listed = listSnapshots(0, 0, 0, 0).first;
    }));
    // Where the save succeeded, two snapshots remain after its trim for the clear to remove.
    EXPECT_EQ(cleared, c.saves ? 2 : 0);
    EXPECT_EQ(shown(listed), none);
    // Unchanged outside files show that removing a plant removed only the entry on the card.
    EXPECT_EQ(outsideFiles(), before);
  }
}

TEST_F(CardTest, SnapDirIsCleanJoin) {
  // The card path with "//./" appended still gives card_/snapshots.
  goOnStorageReady((card_ + "//./").c_str());
  EXPECT_EQ(snapDir(), std::make_pair(dir_, true));
  // An empty card path gives an empty directory and false.
  goOnStorageReady("");
  EXPECT_EQ(snapDir(), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace quillfen
