// The built-in scene: a few people and cars walking across the view. Positions are a pure
// function of CLOCK_MONOTONIC time and the scene itself is constant, so the video side (which
// draws the objects) and the broker side (which publishes them) share it from any thread
// without a lock, and a frame and a message of the same instant agree on every box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::sim {

struct SceneObject {
  const char* type;     // "Human" or "Car"
  std::string trackId;  // the same for one crossing of the view, new for the next one
  double score;
  // Normalised to 0..1, y growing downwards; clipped to the view.
  double left, top, right, bottom;
};

// The objects visible at the monotonic instant, in drawing order.
std::vector<SceneObject> sceneAt(int64_t monoUs);

// A detection message of the objects, every timestamp set to the given RFC 3339 text.
std::string sceneMessage(const std::vector<SceneObject>& objects, const std::string& timestamp);

}  // namespace quillfen::sim
