// The running configuration, assembled from the environment and the two settings files, and its
// atomic publication together with the delivery object built from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/http_client.h"
#include "core/published.h"
#include "core/settings.h"

namespace quillfen {

struct VDOFrame;
struct signedURLResponse;

// One decoded observation of a detection message, kept whole and never changed after decoding.
using Observation = nlohmann::json;

// Built by LoadConfig and never changed after publication, except the three capture fields,
// which the main capture loop writes back once; each of them is one atomic word.
struct Config {
  std::string DeviceMAC;
  std::string MetadataURL;
  std::string PresignURL;
  std::string ConfigURL;
  std::string URLSource;  // "config", "env" or "unset"
  bool GifOff = false;
  std::string ScenarioSource;  // "local" or "none"
  std::string APIPort;
  double HumanScore = 0;
  double FaceScore = 0;
  double VehicleScore = 0;
  std::optional<std::vector<Zone>> DetectionZones;   // absent without a rule set
  std::optional<std::vector<Detection>> Detections;  // absent without a rule set
  mutable std::atomic<int64_t> CaptureWidth{0};
  mutable std::atomic<int64_t> CaptureHeight{0};
  mutable std::atomic<int64_t> CaptureFPS{0};

  // The class threshold: the configured score of the class when above 0, else 0.5.
  double MinConfidence(const std::string& cls) const;
  // Whether the zones let the point (x, y) of an object of class cls through.
  bool IsPointAllowed(double x, double y, const std::string& cls) const;
};

// The delivery object: the Config it was built with and its own HTTP client.
struct Sender {
  std::shared_ptr<const Config> config;
  HttpClient client;

  // Delivery of one plain detection; runs as its own task and reports only through the log.
  void SendDetection(SharedBytes jpeg, std::shared_ptr<const Observation> obs, int64_t matchDiff,
                     const std::string& frameUTC, int64_t monoUS, int64_t frameTS,
                     std::vector<VDOFrame> gifFrames,
                     std::shared_ptr<const std::string> rawJSON) const;
  // Delivery of one fired rule; dir is "in"/"out" for a line crossing, empty for time in area.
  void SendRuleEvent(Detection rule, const std::string& dir, SharedBytes jpeg,
                     std::shared_ptr<const Observation> obs, int64_t matchDiff,
                     const std::string& frameUTC, int64_t monoUS, int64_t frameTS,
                     std::vector<VDOFrame> gifFrames,
                     std::shared_ptr<const std::string> rawJSON) const;

  // Backend requests (delivery/backend.h): the presign request for objectID, and one upload.
  Error getSignedURLs(const std::string& objectID, signedURLResponse& out) const;
  Error putToS3(const std::string& url, std::string_view data,
                const std::string& contentType) const;
};

std::string getEnv(const char* name, const std::string& def);
std::string realMAC();
bool pointInRange(const Point& p);
bool verticesInRange(const std::vector<Point>& pts);
std::vector<Detection> validateDetections(const std::vector<Detection>& in);
void applyDeviceConfig(Config& c, const deviceConfig& dc);
std::shared_ptr<Config> LoadConfig();
std::shared_ptr<const Sender> NewSender(std::shared_ptr<const Config> c);

extern Published<const Config> activeConfig;
extern Published<const Sender> activeSender;

// Publishes c and a Sender built from it. Overlapping calls end with activeSender built from the
// activeConfig published last.
void publishConfig(std::shared_ptr<const Config> c);
// The reload step: LoadConfig, then publish. Returns the Config it published (another reload may
// have replaced it in activeConfig since).
std::shared_ptr<const Config> refreshConfig();

}  // namespace quillfen
