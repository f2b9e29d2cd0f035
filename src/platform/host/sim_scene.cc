#include "platform/host/sim_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillfen::sim {

namespace {

struct Walker {
  const char* type;
  double width, height;  // normalised box size
  double bottom;         // normalised foot line
  double speed;          // view widths per second; negative walks right to left
  double phase;          // share of one lap already walked at time 0
  double score;
};

// Each walker crosses the view, stays out of sight for kGap view widths, and comes back.
constexpr double kGap = 0.3;
// Farther walkers (higher foot line) first, so that nearer ones are drawn over them.
constexpr Walker kWalkers[] = {
    {"Car", 0.140, 0.10, 0.74, -0.11, 0.80, 0.79},
    {"Human", 0.030, 0.17, 0.80, -0.04, 0.50, 0.84},
    {"Human", 0.035, 0.20, 0.88, 0.05, 0.00, 0.91},
    {"Car", 0.160, 0.12, 0.95, 0.15, 0.30, 0.88},
};
constexpr int64_t kWalkerCount = sizeof kWalkers / sizeof kWalkers[0];

void appendNumber(std::string& out, const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

}  // namespace

std::vector<SceneObject> sceneAt(int64_t monoUs) {
  std::vector<SceneObject> objects;
  const double seconds = static_cast<double>(monoUs) / 1e6;
  for (int64_t i = 0; i < kWalkerCount; ++i) {
    const Walker& w = kWalkers[i];
    const double lap = 1.0 + w.width + kGap;
    const double walked = seconds * std::fabs(w.speed) + w.phase * lap;
    const double cycle = std::floor(walked / lap);
    const double along = walked - cycle * lap;  // 0..lap
    const double left = w.speed > 0 ? along - w.width : 1.0 - along;
    const double right = left + w.width;
    if (left >= 1.0 || right <= 0.0) continue;
    SceneObject o;
    o.type = w.type;
    o.trackId = std::to_string(static_cast<int64_t>(cycle) * kWalkerCount + i + 1);
    o.score = w.score;
    o.left = std::max(left, 0.0);
    o.right = std::min(right, 1.0);
    o.top = w.bottom - w.height;
    o.bottom = w.bottom;
    objects.push_back(std::move(o));
  }
  return objects;
}

std::string sceneMessage(const std::vector<SceneObject>& objects, const std::string& timestamp) {
  std::string out = R"({"frame":{"observations":[)";
  for (size_t i = 0; i < objects.size(); ++i) {
    const SceneObject& o = objects[i];
    if (i > 0) out += ',';
    out += R"({"bounding_box":{"bottom":)";
    appendNumber(out, "%.4f", o.bottom);
    out += R"(,"left":)";
    appendNumber(out, "%.4f", o.left);
    out += R"(,"right":)";
    appendNumber(out, "%.4f", o.right);
    out += R"(,"top":)";
    appendNumber(out, "%.4f", o.top);
    out += R"(},"class":{"score":)";
    appendNumber(out, "%.2f", o.score);
    out += R"(,"type":")";
    out += o.type;
    out += R"("},"timestamp":")";
    out += timestamp;
    out += R"(","track_id":")";
    out += o.trackId;
    out += R"("})";
  }
  out += R"(],"timestamp":")";
  out += timestamp;
  out += R"("}})";
  return out;
}

}  // namespace quillfen::sim
