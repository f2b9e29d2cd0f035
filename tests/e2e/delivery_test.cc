// Emitted events delivered by the whole process to a backend on the loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "api/raw_http.h"
#include "delivery/fake_backend.h"
#include "e2e/process.h"

namespace e2e {
namespace {

using testing_backend::FakeBackend;
using testing_backend::Reply;
using testing_backend::Request;

std::string message(const std::string& track) {
  return R"({"frame":{"observations":[{"bounding_box":{"bottom":0.9,"left":0.25,"right":0.75,)"
         R"("top":0.5},"class":{"score":0.9,"type":"Human"},)"
         R"("timestamp":"2026-01-01T12:00:00.000000Z","track_id":")" +
         track + R"("}],"timestamp":"2026-01-01T12:00:00.000000Z"}})";
}

// The width and height in a baseline JPEG's SOF0 segment, or (0, 0).
std::pair<int, int> jpegSize(const std::string& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(j[i + 1]);
    const size_t len =
        (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    if (marker == 0xC0) {
      const auto b = [&](size_t k) { return static_cast<unsigned char>(j[i + k]); };
      return {(b(7) << 8) | b(8), (b(5) << 8) | b(6)};
    }
    i += 2 + len;
  }
  return {0, 0};
}

// Peak resident set of a process, in bytes (VmHWM).
int64_t peakRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

class Delivery : public testing::Test {
 protected:
  Delivery()
      : backend_([this](const Request& r) {
          if (r.target.starts_with("/sign")) {
            return Reply{200, R"({"url":")" + backend_.url("/jpeg?s=1") +
                                  R"(","key":"snap-key","gif_url":")" + backend_.url("/gif?s=2") +
                                  R"(","gif_key":"gif-key"})"};
          }
          if (r.target.starts_with("/meta")) return Reply{201, "stored"};
          return Reply{200, ""};
        }) {}

  void start(const std::string& configJSON, const std::map<std::string, std::string>& extra = {}) {
    dir_.write("config.json", configJSON);
    auto env = testEnv(dir_);
    for (const auto& [k, v] : extra) env[k] = v;
    port_ = std::stoi(env["API_PORT"]);
    p_ = std::make_unique<Process>(env);
    ASSERT_TRUE(p_->waitForPrefix("VDO frame #10 "));
    ASSERT_TRUE(p_->waitForPrefix("MDB SUBSCRIBED: "));
    ASSERT_TRUE(p_->waitForPrefix("GIF: frame #3 "));  // animation frames around the event
  }
  std::string urls() const {
    return R"({"metadata_url":")" + backend_.url("/meta/ev") + R"(","presign_url":")" +
           backend_.url("/sign?dev=1") + R"("})";
  }
  // The number of messages that the event processor has taken up, as the health action counts
  // them; -1 without a reply.
  int64_t processed() const {
    const auto r = rawhttp::exchange(port_, "GET", "/?action=health");
    if (!r || r->status != 200) return -1;
    const auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("mdb_events") || !j["mdb_events"].is_number_integer()) {
      return -1;
    }
    return j["mdb_events"].get<int64_t>();
  }
  bool waitProcessed(int64_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
    while (processed() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::vector<std::string> senderLines() const {
    std::vector<std::string> out;
    for (const auto& m : p_->messages()) {
      if (m.starts_with("sender: ")) out.push_back(m);
    }
    return out;
  }

  TempDir dir_;
  FakeBackend backend_;
  std::unique_ptr<Process> p_;
  int port_ = 0;
};

TEST_F(Delivery, EmittedDetectionReachesTheBackendInOrder) {
  start(urls());
  ASSERT_TRUE(publish(dir_.file("mdb.sock"), {message("a b/7")}));
  auto done = p_->waitForPrefix("sender: POST ", 20s);
  ASSERT_TRUE(done);
  const std::string final = p_->messages()[*done];
  EXPECT_TRUE(std::regex_match(
      final, std::regex(R"(sender: POST type=Human obj=a b/7 diff=\d+us snap=snap-key )"
                        R"(gif=gif-key response=201 stored)")))
      << final;

  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/sign?dev=1&object_id=a+b%2F7");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].get("content-type"), "image/jpeg");
  EXPECT_EQ(jpegSize(reqs[1].body), std::make_pair(640, 360));
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].get("content-type"), "image/gif");
  EXPECT_EQ(reqs[2].body.substr(0, 6), "GIF89a");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].target, "/meta/ev");
  EXPECT_EQ(reqs[3].get("content-type"), "application/json");
  const std::string raw = message("a b/7");
  const std::regex body(
      R"(\{"event":\{"bbox":\{"h":144,"imgH":360,"imgW":640,"w":320,"x":160,"y":180\},)"
      R"("likelihood":0\.9,"object_id":"a b/7","raw_json":)" +
      std::regex_replace(raw, std::regex(R"([{}\[\].])"), R"(\$&)") +
      R"(,"timestamp":"2026-01-01T12:00:00\.000000Z","type":"Human"\},)"
      R"("snapshot_key":"snap-key","gif_key":"gif-key","match_method":"vdo_mono",)"
      R"(("match_diff_ms":[0-9.e-]+,)?"frame_utc":"2026-01-01T12:00:00\.000000Z",)"
      R"("mdb_mono_us":\d+,"vdo_mono_us":\d+\})");
  EXPECT_TRUE(std::regex_match(reqs[3].body, body)) << reqs[3].body;

  const auto lines = senderLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(sender: resized 1280x720 \(\d+ bytes\) -> 640x360 \()" +
                           std::to_string(reqs[1].body.size()) + R"( bytes\))")))
      << lines[0];
  EXPECT_EQ(lines[1],
            "sender: S3 uploaded snap-key (" + std::to_string(reqs[1].body.size()) + " bytes)");
  EXPECT_EQ(lines[2],
            "sender: S3 uploaded gif-key (" + std::to_string(reqs[2].body.size()) + " bytes)");
}

TEST_F(Delivery, WithoutMetadataURLNothingGoesOut) {
  start(R"({"presign_url":")" + backend_.url("/sign?dev=1") + R"("})");
  ASSERT_TRUE(publish(dir_.file("mdb.sock"), {message("8")}));
  ASSERT_TRUE(p_->waitForMessage("sender: skipping — no metadata URL set", 20s));
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(Delivery, SnapshotInTheGalleryIsTheFullFrameWithItsSidecar) {
  const std::string card = dir_.file("card");
  ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
  start(R"({"presign_url":")" + backend_.url("/sign?dev=1") + R"("})", {{"QUILLFEN_SIM_SD", card}});
  ASSERT_TRUE(p_->waitForPrefix("storage: SD card ready"));
  ASSERT_TRUE(publish(dir_.file("mdb.sock"), {message("8")}));
  ASSERT_TRUE(p_->waitForMessage("sender: skipping — no metadata URL set", 20s));
  EXPECT_TRUE(backend_.requests().empty());

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(card + "/snapshots")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{13}__Human\.jpg)"))) << names[0];
  EXPECT_EQ(names[1], names[0].substr(0, names[0].size() - 4) + ".json");
  auto read = [&](const std::string& name) {
    std::ifstream in(card + "/snapshots/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(jpegSize(read(names[0])), std::make_pair(1280, 720));
  const std::string sidecar = read(names[1]);
  EXPECT_TRUE(std::regex_match(
      sidecar,
      std::regex(R"(\{"ts":\d+,"kind":"Human","class":"Human","score":0\.9,"object_id":"8",)"
                 R"("bbox":\{"bottom":0\.9,"left":0\.25,"right":0\.75,"top":0\.5\},)"
                 R"("frame_utc":"2026-01-01T12:00:00\.000000Z","desc":"Human 90%"\})")))
      << sidecar;
}

TEST_F(Delivery, BurstOfAHundredDetectionsIsDeliveredWithinTheMemoryBudget) {
  start(urls());
  // Ten batches of ten, each one sent as soon as the processor has taken up the one before: a
  // burst as fast as the process takes it, of which the intake queue (64 places) drops nothing.
  constexpr int kBatches = 10, kBatch = 10, kTotal = kBatches * kBatch;
  for (int batch = 0; batch < kBatches; batch++) {
    ASSERT_TRUE(waitProcessed(batch * kBatch)) << "batch " << batch;
    std::vector<std::string> lines;
    for (int i = 0; i < kBatch; i++) {
      lines.push_back(message("burst" + std::to_string(batch * kBatch + i)));
    }
    ASSERT_TRUE(publish(dir_.file("mdb.sock"), lines));
  }
  // A mark: once the processor takes it up, it is done with every burst message, so the next
  // STATUS line comes after all of their processor lines.
  ASSERT_TRUE(publish(dir_.file("mdb.sock"), {"{}"}));
  ASSERT_TRUE(waitProcessed(kTotal + 1));
  const std::string counted = " mdb_events=" + std::to_string(kTotal + 1) + " ";
  const auto status = p_->waitFor(
      [&](const std::string& m) {
        return m.starts_with("STATUS: ") && m.find(counted) != std::string::npos;
      },
      60s);
  ASSERT_TRUE(status);
  const std::vector<std::string> before = p_->messages();
  EXPECT_NE(before[*status].find(counted + "mdb_queue=0 mdb_dropped=0 "), std::string::npos)
      << before[*status];

  // Every burst message is accounted for: the processor numbers them in order; each is emitted,
  // or finds no frame in time, which the processor logs for its first ten messages only.
  const std::regex emitLine(R"(MDB #(\d+): EMIT Human obj=burst(\d+) .*)");
  std::set<int> emitted, noMatch;
  for (size_t i = 0; i < *status; i++) {
    std::smatch m;
    if (std::regex_match(before[i], m, emitLine)) {
      const int k = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[1]), k + 1) << before[i];
      EXPECT_TRUE(emitted.insert(k).second) << before[i];
    } else if (before[i].find(": NO MATCH ") != std::string::npos) {
      noMatch.insert(std::stoi(before[i].substr(before[i].find('#') + 1)));
    }
  }
  size_t unmatched = 0;
  for (int k = 0; k < kTotal; k++) {
    if (emitted.count(k)) continue;
    unmatched++;
    if (k < 10) {
      EXPECT_TRUE(noMatch.count(k + 1)) << "burst" << k << ": neither EMIT nor NO MATCH";
    }
  }

  // Every emitted one is posted, once. The deliveries take the resize one at a time, so on a
  // slow or busy machine they come in one by one: the wait lasts while they keep coming.
  std::map<int, int> posts;
  const std::regex postLine(R"(sender: POST type=Human obj=burst(\d+) .*)");
  size_t progress = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    posts.clear();
    for (const auto& line : senderLines()) {
      std::smatch m;
      if (std::regex_match(line, m, postLine)) posts[std::stoi(m[1])]++;
    }
    if (posts.size() >= emitted.size()) break;
    const auto now = std::chrono::steady_clock::now();
    if (posts.size() > progress) {
      progress = posts.size();
      lastProgress = now;
    } else if (now - lastProgress >= scaled(60s)) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (const auto& [k, n] : posts) {
    EXPECT_TRUE(emitted.count(k)) << "burst" << k << " posted without being emitted";
    EXPECT_EQ(n, 1) << "burst" << k;
  }
  const size_t posted = posts.size();
  std::printf("burst: %zu posted, %zu without a frame in time\n", posted, unmatched);
  EXPECT_EQ(posted, emitted.size());
  // A burst of which nothing goes out puts no load on the budget.
  EXPECT_GT(posted, 0u);
  size_t failed = 0;
  for (const auto& m : senderLines()) failed += m.find("failed") != std::string::npos;
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(backend_.requests().size(), 4 * posted);
  const int64_t peak = peakRSS(p_->pid());
  std::printf("peak RSS during the burst: %lld bytes (%.1f MiB)\n", static_cast<long long>(peak),
              static_cast<double>(peak) / (1024 * 1024));
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory and quarantine are no part of the process's own budget, nor
  // is an emulator's translation cache: behind a wrapper the figure is the emulator's.
  const char* wrapper = getenv("QUILLFEN_E2E_WRAPPER");
  if (!wrapper || !*wrapper) {
    EXPECT_LT(peak, 100LL * 1024 * 1024);
  }
#endif
}

}  // namespace
}  // namespace e2e
