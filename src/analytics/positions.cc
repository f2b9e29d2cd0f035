/*
 * Keeps the foot-point trail: recordFoot, under footMu, spaces samples per track through
 * lastFootAt, drops aged or surplus samples, then appends; getFootBuffer copies the ring under the
 * same lock.
 */
#include "analytics/positions.h"

#include "core/singletons.h"

namespace quillfen {

std::mutex footMu;
FootRing footBuffer QF_SINGLETON(1);
LastSeenTable lastFootAt QF_SINGLETON(2);

namespace {
constexpr std::chrono::milliseconds kMinSpacing{200};
constexpr std::chrono::seconds kMaxAge{120};
// The same limit as kMaxAge, in milliseconds to compare with the wall-clock stamps.
constexpr int64_t kMaxAgeMillis = 120000;
constexpr size_t kThinAbove = 64;
}  // namespace

void FootRing::pop_front() {
  slots_[head_] = FootSample{};  // lets go of the texts at once
  head_ = (head_ + 1) % kCapacity;
  count_--;
}

void FootRing::push_back(FootSample s) {
  size_t at = (head_ + count_) % kCapacity;
  // Slots are appended until the vector first reaches kCapacity; after that every index lands on
  // an existing slot.
  if (at == slots_.size()) {
    slots_.push_back(std::move(s));
  } else {
    slots_[at] = std::move(s);
  }
  count_++;
}

std::vector<FootSample> FootRing::copy() const {
  std::vector<FootSample> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; i++) out.push_back(slots_[(head_ + i) % kCapacity]);
  return out;
}

void FootRing::clear() {
  for (size_t i = 0; i < count_; i++) slots_[(head_ + i) % kCapacity] = FootSample{};
  head_ = 0;
  count_ = 0;
}

void recordFoot(const std::string& trackID, const std::string& cls, double x, double y) {
  if (trackID.empty()) return;
  const SteadyTime now = steadyNow();
  const int64_t nowMillis = unixMillis(wallNow());
  std::lock_guard<std::mutex> l(footMu);
  const SteadyTime* last = lastFootAt.find(trackID);
  // For example, a sample 150 ms after the track's last one is skipped and leaves the stored time
  // unchanged.
  if (last && now - *last < kMinSpacing) return;
  lastFootAt.set(trackID, now);
  const int64_t cutoff = nowMillis - kMaxAgeMillis;
  while (footBuffer.size() > 0 && footBuffer.front().TS < cutoff) footBuffer.pop_front();
  // Makes room so push_back's precondition holds even when no sample has aged out.
  if (footBuffer.size() == FootRing::kCapacity) footBuffer.pop_front();
  footBuffer.push_back(FootSample{nowMillis, trackID, x, y, cls});
  if (lastFootAt.size() > kThinAbove) lastFootAt.removeOlderThan(now, kMaxAge);
}

std::vector<FootSample> getFootBuffer() {
  std::lock_guard<std::mutex> l(footMu);
  return footBuffer.copy();
}

void resetFootTrailForTest() {
  std::lock_guard<std::mutex> l(footMu);
  footBuffer.clear();
  lastFootAt.clear();
}

}  // namespace quillfen
