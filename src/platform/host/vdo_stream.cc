// Streams of the simulated video library: paced on CLOCK_MONOTONIC by absolute deadlines, so
// that the frame rate does not drift however long a frame takes to make.
//
// Which stream is which: a stream whose settings set "width", "height" or "framerate" is the
// animation stream (QUILLFEN_SIM_FAIL names gif_stream_new and gif_stream_start); one that sets
// none of them is the main stream (vdo_stream_new and vdo_stream_start). With
// QUILLFEN_SIM_FRAMES both serve its files: the main stream as they are, the animation stream
// scaled to its own size. QUILLFEN_SIM_NO_FRAME numbers the buffers of each stream, counted from
// 1, that carry no frame.
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/host/sim_env.h"
#include "platform/host/vdo_frames.h"
#include "platform/host/vdo_internal.h"
#include "platform/vdo.h"

using quillfen::sim::FrameSource;

namespace {

constexpr guint32 kDefaultWidth = 1280;
constexpr guint32 kDefaultHeight = 720;
constexpr guint32 kDefaultFramerate = 25;
constexpr guint32 kMinSide = 16, kMaxSide = 4096;
constexpr guint32 kMaxFramerate = 120;
// Returned buffers kept for reuse of their byte capacity.
constexpr size_t kPoolSize = 8;

struct StreamState {
  bool animation = false;
  guint32 width = 0, height = 0, framerate = 0;
  std::unique_ptr<FrameSource> source;

  std::mutex fetchMu;  // one fetch at a time; guards the pacing fields and the source
  bool started = false;
  int64_t startNs = 0;
  uint64_t slot = 0;  // index of the next frame's deadline since the start
  guint32 sequence = 0;
  uint64_t buffers = 0;          // buffers handed out
  std::set<uint64_t> frameless;  // numbers of the buffers that carry no frame

  std::mutex poolMu;
  std::vector<VdoFrame*> pool;

  ~StreamState();
};

}  // namespace

struct _VdoFrame {
  VdoStream* owner = nullptr;  // holds a reference while the buffer is out
  bool hasFrame = true;        // false: the buffer carries no frame and no bytes
  std::vector<uint8_t> bytes;
  guint64 timestamp = 0;
  guint32 sequence = 0;
};

StreamState::~StreamState() {
  for (VdoFrame* frame : pool) delete frame;
}

QUILLFEN_SIM_GOBJECT_WITH_STATE(VdoStream, vdo_stream, StreamState)

namespace {

using namespace quillfen::sim;

bool checkStream(VdoStream* stream, GError** error) {
  if (stream && G_TYPE_CHECK_INSTANCE_TYPE(stream, vdo_stream_get_type())) return true;
  setVdoError(error, kVdoErrorInvalid, "not a video stream");
  return false;
}

// A setting's value, its default when unset; false with *error set when out of range.
bool setting(VdoMap* settings, const char* key, guint32 def, guint32 min, guint32 max,
             guint32* value, GError** error) {
  *value = def;
  vdoMapLookup(settings, key, value);
  if (*value >= min && *value <= max) return true;
  setVdoError(error, kVdoErrorInvalid,
              "unsupported " + std::string(key) + " " + std::to_string(*value) + " (" +
                  std::to_string(min) + ".." + std::to_string(max) + ")");
  return false;
}

int64_t deadlineNs(const StreamState& s, uint64_t slot) {
  return s.startNs + static_cast<int64_t>(slot / s.framerate) * 1000000000 +
         static_cast<int64_t>(slot % s.framerate) * 1000000000 / s.framerate;
}

void sleepUntil(int64_t monoNs) {
  timespec until{static_cast<time_t>(monoNs / 1000000000), static_cast<long>(monoNs % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

VdoFrame* takeFrame(StreamState& s) {
  std::lock_guard<std::mutex> lock(s.poolMu);
  if (s.pool.empty()) return new VdoFrame();
  VdoFrame* frame = s.pool.back();
  s.pool.pop_back();
  return frame;
}

// Gives the frame back to its stream's pool and drops the frame's reference on the stream.
void recycleFrame(VdoFrame* frame) {
  VdoStream* owner = frame->owner;
  frame->owner = nullptr;
  {
    StreamState& s = *owner->state;
    std::lock_guard<std::mutex> lock(s.poolMu);
    if (s.pool.size() < kPoolSize) {
      s.pool.push_back(frame);
      frame = nullptr;
    }
  }
  delete frame;
  g_object_unref(owner);
}

}  // namespace

extern "C" VdoStream* vdo_stream_new(VdoMap* settings, gpointer, GError** error) {
  guint32 value = 0;
  if (!settings) {
    setVdoError(error, kVdoErrorInvalid, "no settings map");
    return nullptr;
  }
  if (!vdoMapLookup(settings, "channel", &value)) value = 1;
  if (value != 1) {
    setVdoError(error, kVdoErrorInvalid,
                "no channel " + std::to_string(value) + " (the simulated camera has channel 1)");
    return nullptr;
  }
  if (vdoMapLookup(settings, "format", &value) && value != 2) {
    setVdoError(error, kVdoErrorInvalid,
                "unsupported format " + std::to_string(value) + " (only 2: JPEG)");
    return nullptr;
  }
  const bool animation = vdoMapLookup(settings, "width", &value) ||
                         vdoMapLookup(settings, "height", &value) ||
                         vdoMapLookup(settings, "framerate", &value);
  if (injectedVdoFailure(animation ? "gif_stream_new" : "vdo_stream_new", error)) return nullptr;

  guint32 width, height, framerate;
  if (!setting(settings, "width", kDefaultWidth, kMinSide, kMaxSide, &width, error) ||
      !setting(settings, "height", kDefaultHeight, kMinSide, kMaxSide, &height, error) ||
      !setting(settings, "framerate", kDefaultFramerate, 1, kMaxFramerate, &framerate, error)) {
    return nullptr;
  }

  std::string err;
  std::unique_ptr<FrameSource> source;
  std::string framesDir = envText("QUILLFEN_SIM_FRAMES");
  if (framesDir.empty()) {
    source = makeDrawnFrames(width, height, sceneOn(), &err);
  } else if (animation) {
    source = makeScaledFileFrames(framesDir, width, height, &err);
  } else {
    source = makeFileFrames(framesDir, &err);
  }
  if (!source) {
    setVdoError(error, kVdoErrorFrame, err);
    return nullptr;
  }

  auto* stream = static_cast<VdoStream*>(g_object_new(vdo_stream_get_type(), nullptr));
  StreamState& s = *stream->state;
  s.animation = animation;
  s.width = source->width();
  s.height = source->height();
  s.framerate = framerate;
  s.source = std::move(source);
  s.frameless = envNumbers("QUILLFEN_SIM_NO_FRAME");
  return stream;
}

extern "C" VdoMap* vdo_stream_get_info(VdoStream* stream, GError** error) {
  if (!checkStream(stream, error)) return nullptr;
  const StreamState& s = *stream->state;
  VdoMap* info = vdo_map_new();
  vdo_map_set_uint32(info, "channel", 1);
  vdo_map_set_uint32(info, "format", 2);
  vdo_map_set_uint32(info, "width", s.width);
  vdo_map_set_uint32(info, "height", s.height);
  vdo_map_set_uint32(info, "framerate", s.framerate);
  return info;
}

extern "C" gboolean vdo_stream_start(VdoStream* stream, GError** error) {
  if (!checkStream(stream, error)) return FALSE;
  StreamState& s = *stream->state;
  if (injectedVdoFailure(s.animation ? "gif_stream_start" : "vdo_stream_start", error)) {
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(s.fetchMu);
  if (!s.started) {
    s.startNs = monoNowNs();
    s.slot = 0;
    s.started = true;
  }
  return TRUE;
}

extern "C" VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error) {
  if (!checkStream(stream, error)) return nullptr;
  StreamState& s = *stream->state;
  std::lock_guard<std::mutex> lock(s.fetchMu);
  if (!s.started) {
    setVdoError(error, kVdoErrorState, "stream is not started");
    return nullptr;
  }
  // A frame is stamped with its deadline, so stamps keep the exact frame spacing. A fetch more
  // than a frame late takes the latest deadline passed, skipping the missed ones, not bursting.
  int64_t due = deadlineNs(s, s.slot);
  sleepUntil(due);
  const int64_t now = monoNowNs();
  if (now - due >= deadlineNs(s, 1) - s.startNs) {
    s.slot =
        static_cast<uint64_t>(static_cast<__int128>(now - s.startNs) * s.framerate / 1000000000);
    due = deadlineNs(s, s.slot);
  }
  ++s.slot;

  VdoFrame* frame = takeFrame(s);
  frame->owner = static_cast<VdoStream*>(g_object_ref(stream));
  // A failed fetch hands out no buffer, so it does not count among the buffers.
  frame->hasFrame = s.frameless.count(s.buffers + 1) == 0;
  if (frame->hasFrame) {
    std::string err;
    if (!s.source->produce(due / 1000, frame->bytes, &err)) {
      recycleFrame(frame);
      setVdoError(error, kVdoErrorFrame, err);
      return nullptr;
    }
    frame->sequence = s.sequence++;
  } else {
    frame->bytes.clear();
    frame->sequence = 0;
  }
  ++s.buffers;
  frame->timestamp = static_cast<guint64>(due / 1000);
  return frame;
}

extern "C" VdoFrame* vdo_buffer_get_frame(VdoBuffer* buffer) {
  return buffer && buffer->hasFrame ? buffer : nullptr;
}

extern "C" guint64 vdo_frame_get_timestamp(VdoFrame* frame) {
  return frame ? frame->timestamp : 0;
}

extern "C" guint32 vdo_frame_get_sequence_nbr(VdoFrame* frame) {
  return frame ? frame->sequence : 0;
}

extern "C" gsize vdo_frame_get_size(VdoFrame* frame) {
  return frame ? frame->bytes.size() : 0;
}

// The bytes live in the buffer until it goes back, so mapping hands them out and unmapping has
// nothing to release.
extern "C" gpointer vdo_frame_memmap(VdoFrame* frame) {
  return frame ? frame->bytes.data() : nullptr;
}

extern "C" void vdo_frame_unmap(VdoFrame*) {}

extern "C" gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error) {
  if (!checkStream(stream, error)) return FALSE;
  if (!buffer || !*buffer) {
    setVdoError(error, kVdoErrorInvalid, "no buffer to give back");
    return FALSE;
  }
  if ((*buffer)->owner != stream) {
    setVdoError(error, kVdoErrorInvalid, "the buffer belongs to another stream");
    return FALSE;
  }
  VdoFrame* frame = *buffer;
  *buffer = nullptr;
  recycleFrame(frame);
  return TRUE;
}
