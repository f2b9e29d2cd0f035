#include "analytics/processor.h"

#include "core/singletons.h"

namespace quillfen {

std::shared_mutex latestMatchMu;
std::shared_ptr<const MatchedDetection> latestMatch;
std::mutex emitMu;
std::unordered_map<std::string, SteadyTime> lastEmitByTrack QF_SINGLETON(10);

// Counts the message; matching, filters and rules are not built yet.
void processMDBEvent(mdbRawEvent ev) {
  (void)ev;
  std::lock_guard<std::mutex> l(statsMu);
  mdbEventCount++;
}

}  // namespace quillfen
