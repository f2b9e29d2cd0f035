/*
 * Exercises the simulated video library: value maps, stream creation from settings, paced and
 * numbered frames, JPEG content from a drawn scene or from files in QUILLFEN_SIM_FRAMES, buffer
 * ownership, and failures injected through QUILLFEN_SIM_FAIL. Maps and streams are held in
 * unique_ptrs whose deleters drop the object reference. Helpers create and start a stream, fetch
 * one frame by copying its mapped bytes and handing the buffer back, and read the size and rate
 * from the stream's info map. JPEG headers and pixels are checked with libjpeg-turbo.
 */
#include "platform/vdo.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/sim_scene.h"
#include "platform/host/vdo_frames.h"
#include "sim_env_fixture.h"

namespace quillfen {
namespace {

using testing::SimEnvTest;

// Dropping the reference on scope exit also covers tests that end early on a failed ASSERT.
struct MapDeleter {
  void operator()(VdoMap* m) const { g_object_unref(m); }
};
using MapPtr = std::unique_ptr<VdoMap, MapDeleter>;
struct StreamDeleter {
  void operator()(VdoStream* s) const { g_object_unref(s); }
};
using StreamPtr = std::unique_ptr<VdoStream, StreamDeleter>;

// The message of a failed call (and the record released), or "" when it set none.
std::string takeError(GError*& error) {
  if (!error) return "";
  std::string text = error->message;
  g_clear_error(&error);
  return text;
}

// Builds a settings map from key/value pairs, set in order, so a later pair overwrites an earlier
// one with the same key.
MapPtr settings(std::initializer_list<std::pair<const char*, guint32>> values) {
  MapPtr map(vdo_map_new());
  for (const auto& [key, value] : values) vdo_map_set_uint32(map.get(), key, value);
  return map;
}

// No size or rate, so the stream takes its defaults: 1280x720 at 25 fps, as checked below.
MapPtr mainSettings() {
  return settings({{"channel", 1}, {"format", 2}});
}
// Injected failures for streams with these settings use the gif_stream names, and main settings
// use the vdo_stream names.
MapPtr smallSettings(guint32 w = 320, guint32 h = 240, guint32 fps = 5) {
  return settings({{"channel", 1}, {"format", 2}, {"width", w}, {"height", h}, {"framerate", fps}});
}

// A stream whose start failed is still returned and only the expectation fails; a stream that
// could not be created comes back null.
StreamPtr startedStream(MapPtr settings) {
  GError* error = nullptr;
  StreamPtr stream(vdo_stream_new(settings.get(), nullptr, &error));
  EXPECT_TRUE(stream) << takeError(error);
  if (stream) {
    EXPECT_TRUE(vdo_stream_start(stream.get(), &error)) << takeError(error);
  }
  return stream;
}

struct Fetched {
  guint64 timestamp;
  guint32 sequence;
  std::vector<uint8_t> jpeg;
};

// The bytes are copied between map and unmap, so Fetched stays valid after the buffer is handed
// back; on failure every field is zero or empty.
Fetched fetch(VdoStream* stream) {
  GError* error = nullptr;
  VdoBuffer* buffer = vdo_stream_get_buffer(stream, &error);
  EXPECT_NE(buffer, nullptr) << takeError(error);
  if (!buffer) return {};
  VdoFrame* frame = vdo_buffer_get_frame(buffer);
  Fetched f{vdo_frame_get_timestamp(frame), vdo_frame_get_sequence_nbr(frame), {}};
  auto* data = static_cast<uint8_t*>(vdo_frame_memmap(frame));
  f.jpeg.assign(data, data + vdo_frame_get_size(frame));
  vdo_frame_unmap(frame);
  EXPECT_TRUE(vdo_stream_buffer_unref(stream, &buffer, &error)) << takeError(error);
  EXPECT_EQ(buffer, nullptr);
  return f;
}

struct JpegHeader {
  int width = 0, height = 0, subsamp = -1;
};

// Reads only the header; subsamp stays -1 when the data is not a JPEG.
JpegHeader header(const std::vector<uint8_t>& jpeg) {
  JpegHeader h;
  int colorspace = 0;
  tjhandle tj = tjInitDecompress();
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsamp,
                          &colorspace) != 0) {
    ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(tj);
  }
  tjDestroy(tj);
  return h;
}

// Frame timestamps are compared with this monotonic reading in microseconds.
guint64 monoNowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<guint64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Info {
  guint32 width, height, framerate;
};

// Absent keys read as 0, so a failed lookup shows up as a zero size.
Info streamInfo(VdoStream* stream) {
  GError* error = nullptr;
  MapPtr info(vdo_stream_get_info(stream, &error));
  EXPECT_TRUE(info) << takeError(error);
  if (!info) return {};
  return {vdo_map_get_uint32(info.get(), "width", 0), vdo_map_get_uint32(info.get(), "height", 0),
          vdo_map_get_uint32(info.get(), "framerate", 0)};
}

TEST_F(SimEnvTest, MapHoldsValuesAndGivesDefaultsForAbsentKeys) {
  MapPtr map(vdo_map_new());
  ASSERT_TRUE(G_IS_OBJECT(map.get()));
  EXPECT_EQ(vdo_map_get_uint32(map.get(), "width", 7), 7u);
  // 0 and the largest 32-bit value are stored as given; the default applies only to absent keys or
  // a null map.
  vdo_map_set_uint32(map.get(), "width", 0);
  EXPECT_EQ(vdo_map_get_uint32(map.get(), "width", 7), 0u);
  vdo_map_set_uint32(map.get(), "width", 4294967295u);
  EXPECT_EQ(vdo_map_get_uint32(map.get(), "width", 7), 4294967295u);
  EXPECT_EQ(vdo_map_get_uint32(map.get(), "height", 0), 0u);
  EXPECT_EQ(vdo_map_get_uint32(nullptr, "width", 3), 3u);

  GError* error = nullptr;
  MapPtr channel(vdo_channel_get_info(nullptr, &error));
  ASSERT_TRUE(channel) << takeError(error);
  EXPECT_EQ(vdo_map_get_uint32(channel.get(), "input.count", 0), 1u);
}

TEST_F(SimEnvTest, StreamReportsDefaultOrRequestedSize) {
  StreamPtr main = startedStream(mainSettings());
  Info info = streamInfo(main.get());
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_EQ(info.framerate, 25u);

  StreamPtr small = startedStream(smallSettings());
  info = streamInfo(small.get());
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 240u);
  EXPECT_EQ(info.framerate, 5u);
}

TEST_F(SimEnvTest, UnsupportedSettingsAreRefusedWithAClearError) {
  const struct {
    const char* key;
    guint32 value;
    const char* words;
  } cases[] = {
      {"width", 0, "unsupported width 0"},
      {"height", 100000, "unsupported height"},
      {"framerate", 0, "unsupported framerate"},
      {"format", 3, "unsupported format 3"},
      {"channel", 2, "no channel 2"},
  };
  for (const auto& c : cases) {
    // Only one key differs from otherwise valid settings, so the error can come from that key
    // only; the text is matched as a substring.
    MapPtr map = smallSettings();
    vdo_map_set_uint32(map.get(), c.key, c.value);
    GError* error = nullptr;
    EXPECT_EQ(vdo_stream_new(map.get(), nullptr, &error), nullptr) << c.key;
    EXPECT_NE(takeError(error).find(c.words), std::string::npos) << c.key;
  }
}

TEST_F(SimEnvTest, FramesArePacedOnTheMonotonicClockAndNumbered) {
  // 50 fps gives a period of 20,000 microseconds.
  StreamPtr stream = startedStream(smallSettings(64, 48, 50));
  const guint64 before = monoNowUs();
  std::vector<Fetched> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(fetch(stream.get()));
  const guint64 after = monoNowUs();

  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1);
    // Stamps sit on the 20 ms grid; a late fetch may skip deadlines but never shortens a gap.
    const guint64 gap = frames[i].timestamp - frames[i - 1].timestamp;
    EXPECT_GE(gap, 20000u);
    EXPECT_EQ(gap % 20000, 0u) << gap;
  }
  // The first stamp lies less than one period after the first reading, so it is no deadline far in
  // the future.
  EXPECT_LE(frames.front().timestamp + 1, before + 20000);
  // Paced: the sixth frame is handed out no earlier than five periods after the first one's
  // stamp (which may lie before this test began waiting, when the stream started earlier).
  EXPECT_LE(frames.back().timestamp, after);
  // Five gaps of at least 20 ms each separate the first and sixth frames.
  EXPECT_GE(after, frames.front().timestamp + 5 * 20000u);
}

TEST_F(SimEnvTest, FramesAreJpegOfTheStreamSize) {
  setenv("QUILLFEN_SIM_SCENE", "1", 1);
  StreamPtr main = startedStream(mainSettings());
  JpegHeader h = header(fetch(main.get()).jpeg);
  EXPECT_EQ(h.width, 1280);
  EXPECT_EQ(h.height, 720);
  // With the scene on, the main stream's JPEGs use 4:2:0 chroma subsampling.
  EXPECT_EQ(h.subsamp, TJSAMP_420);

  unsetenv("QUILLFEN_SIM_SCENE");
  StreamPtr small = startedStream(smallSettings(320, 240, 50));
  h = header(fetch(small.get()).jpeg);
  EXPECT_EQ(h.width, 320);
  EXPECT_EQ(h.height, 240);
}

// The published boxes of an instant cover the drawn objects of the frame of that instant. The
// frames are drawn at chosen instants, so the test does not depend on where the scene happens to
// be when it runs.
TEST_F(SimEnvTest, SceneObjectsAreDrawnWhereTheirBoxesSay) {
  constexpr int kW = 320, kH = 240;
  std::string err;
  // Drawn frames of 320x240 with the scene switched on, produced at instants the test chooses.
  std::unique_ptr<sim::FrameSource> frames = sim::makeDrawnFrames(kW, kH, true, &err);
  ASSERT_TRUE(frames) << err;
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> rgb(kW * kH * 3);
  std::vector<uint8_t> jpeg;
  int checked = 0;
  // Half a second apart over two minutes: every walker crosses the view in that time.
  for (int64_t monoUs = 1'000'000; monoUs <= 121'000'000; monoUs += 500'000) {
    ASSERT_TRUE(frames->produce(monoUs, jpeg, &err)) << err;
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), kW, 0, kH, TJPF_RGB, 0), 0);
    const auto objects = sim::sceneAt(monoUs);
    for (size_t k = 0; k < objects.size(); ++k) {
      const sim::SceneObject& o = objects[k];
      // Box edges are fractions of the frame; for example left 0.25 and right 0.35 give cx 0.3,
      // which is pixel column 96.
      const double cx = (o.left + o.right) / 2, cy = (o.top + o.bottom) / 2;
      // Within a few pixels of a nearer object drawn after it: pixel rounding and the shared
      // chroma of 2x2 blocks may mix the two colours there.
      const double mx = 3.0 / kW, my = 3.0 / kH;
      auto covers = [&](const sim::SceneObject& n) {
        return cx >= n.left - mx && cx <= n.right + mx && cy >= n.top - my && cy <= n.bottom + my;
      };
      // Too small to sample, or (nearly) hidden behind a nearer object drawn after it.
      if ((o.right - o.left) * kW < 6 || (o.bottom - o.top) * kH < 6 ||
          std::any_of(objects.begin() + k + 1, objects.end(), covers)) {
        continue;
      }
      const int x = static_cast<int>(cx * kW), y = static_cast<int>(cy * kH);
      // Row-major RGB: pixel (96, 120) starts at byte (120 * 320 + 96) * 3.
      const uint8_t* px = &rgb[(y * kW + x) * 3];
      // Humans must be clearly redder than blue and all other types clearly bluer, by more than 60
      // levels either way.
      const int redOverBlue = px[0] - px[2];
      if (std::strcmp(o.type, "Human") == 0) {
        EXPECT_GT(redOverBlue, 60) << "track " << o.trackId << " at " << monoUs;
      } else {
        EXPECT_LT(redOverBlue, -60) << "track " << o.trackId << " at " << monoUs;
      }
      ++checked;
    }
  }
  tjDestroy(tj);
  // 241 instants are sampled; at least 100 checks ensure the test cannot pass by skipping every
  // object.
  EXPECT_GE(checked, 100);
}

// A flat grey JPEG, 16 rows high with every sample 100; its width tells the files apart later.
void writeJpeg(const std::string& path, int width) {
  std::vector<uint8_t> gray(width * 16, 100);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjhandle tj = tjInitCompress();
  ASSERT_EQ(tjCompress2(tj, gray.data(), width, 0, 16, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 80, 0),
            0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
}

TEST_F(SimEnvTest, MainStreamServesFrameFilesInNameOrderLooped) {
  // Written out of name order, with an upper-case extension and a text file, to show that files
  // are sorted by name, matched on either case, and other files ignored.
  writeJpeg(dir_ + "/b.jpg", 48);
  writeJpeg(dir_ + "/a.jpg", 32);
  writeJpeg(dir_ + "/c.JPEG", 64);
  std::ofstream(dir_ + "/notes.txt") << "not a frame";
  setenv("QUILLFEN_SIM_FRAMES", dir_.c_str(), 1);

  StreamPtr stream = startedStream(mainSettings());
  Info info = streamInfo(stream.get());
  // The stream takes the size of the first file in name order, 32x16.
  EXPECT_EQ(info.width, 32u);
  EXPECT_EQ(info.height, 16u);
  std::vector<int> widths;
  for (int i = 0; i < 4; ++i) widths.push_back(header(fetch(stream.get()).jpeg).width);
  // a, b, c, then back to a.
  EXPECT_EQ(widths, (std::vector<int>{32, 48, 64, 32}));

  // The animation stream serves the same files, scaled to its own size: all of it the files'
  // grey, none of the drawn scene.
  StreamPtr small = startedStream(smallSettings(320, 240, 50));
  EXPECT_EQ(streamInfo(small.get()).width, 320u);
  const std::vector<uint8_t> jpeg = fetch(small.get()).jpeg;
  EXPECT_EQ(header(jpeg).width, 320);
  EXPECT_EQ(header(jpeg).height, 240);
  std::vector<uint8_t> luma(320 * 240);
  tjhandle tj = tjInitDecompress();
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), luma.data(), 320, 0, 240, TJPF_GRAY, 0), 0);
  tjDestroy(tj);
  const auto [lo, hi] = std::minmax_element(luma.begin(), luma.end());
  // Grey 100 within 3 levels, allowing for scaling and JPEG rounding.
  EXPECT_GE(*lo, 97);
  EXPECT_LE(*hi, 103);
}

TEST_F(SimEnvTest, FrameDirectoryWithoutJpegFailsStreamCreation) {
  std::ofstream(dir_ + "/notes.txt") << "not a frame";
  setenv("QUILLFEN_SIM_FRAMES", dir_.c_str(), 1);
  GError* error = nullptr;
  EXPECT_EQ(vdo_stream_new(mainSettings().get(), nullptr, &error), nullptr);
  // With no JPEG in the directory, creation fails and the error names the directory.
  EXPECT_EQ(takeError(error), "QUILLFEN_SIM_FRAMES: no JPEG files in " + dir_);
}

TEST_F(SimEnvTest, BuffersGoBackOnlyToTheirOwnStream) {
  StreamPtr a = startedStream(smallSettings(64, 48, 50));
  StreamPtr b = startedStream(smallSettings(64, 48, 50));
  GError* error = nullptr;
  VdoBuffer* buffer = vdo_stream_get_buffer(a.get(), &error);
  ASSERT_NE(buffer, nullptr) << takeError(error);
  // A buffer offered to a stream that did not hand it out is refused and keeps its pointer.
  EXPECT_FALSE(vdo_stream_buffer_unref(b.get(), &buffer, &error));
  EXPECT_EQ(takeError(error), "the buffer belongs to another stream");
  EXPECT_TRUE(vdo_stream_buffer_unref(a.get(), &buffer, &error));
  EXPECT_EQ(buffer, nullptr);
  // After a successful hand-back the pointer is null, so a second attempt has nothing to give
  // back.
  EXPECT_FALSE(vdo_stream_buffer_unref(a.get(), &buffer, &error));
  EXPECT_EQ(takeError(error), "no buffer to give back");

  GError* notStarted = nullptr;
  StreamPtr idle(vdo_stream_new(smallSettings().get(), nullptr, &notStarted));
  // A created but unstarted stream hands out no buffers.
  EXPECT_EQ(vdo_stream_get_buffer(idle.get(), &notStarted), nullptr);
  EXPECT_EQ(takeError(notStarted), "stream is not started");
}

// Each failure name hits its own call and stream only.
TEST_F(SimEnvTest, InjectedVideoFailures) {
  enum Call { kChannelInfo, kMainNew, kMainStart, kSmallNew, kSmallStart };
  const struct {
    const char* name;
    Call call;
  } cases[] = {{"vdo_channel_info", kChannelInfo},
               {"vdo_stream_new", kMainNew},
               {"vdo_stream_start", kMainStart},
               {"gif_stream_new", kSmallNew},
               {"gif_stream_start", kSmallStart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unrelated and unknown names and the spaces around the tested name must not stop that
    // name from taking effect.
    std::string list = std::string("storage_setup, ") + c.name + " ,bogus_name";
    setenv("QUILLFEN_SIM_FAIL", list.c_str(), 1);
    const std::string expected =
        std::string("simulated failure of ") + c.name + " (QUILLFEN_SIM_FAIL)";

    GError* error = nullptr;
    MapPtr channel(vdo_channel_get_info(nullptr, &error));
    EXPECT_EQ(takeError(error), c.call == kChannelInfo ? expected : "");
    // Only the named call fails; every other call must succeed and set no error.
    EXPECT_EQ(channel == nullptr, c.call == kChannelInfo);

    for (bool small : {false, true}) {
      MapPtr map = small ? smallSettings() : mainSettings();
      StreamPtr stream(vdo_stream_new(map.get(), nullptr, &error));
      const bool newFails = c.call == (small ? kSmallNew : kMainNew);
      EXPECT_EQ(takeError(error), newFails ? expected : "");
      // When creation fails, start is not tried for that stream.
      if (!stream) continue;
      const bool startFails = c.call == (small ? kSmallStart : kMainStart);
      EXPECT_EQ(vdo_stream_start(stream.get(), &error), startFails ? FALSE : TRUE);
      EXPECT_EQ(takeError(error), startFails ? expected : "");
    }
  }
}

}  // namespace
}  // namespace quillfen
