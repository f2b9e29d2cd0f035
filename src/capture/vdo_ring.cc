#include "capture/vdo_ring.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/singletons.h"

namespace quillfen {

VDORing vdoRing QF_SINGLETON(7) = NewVDORing(60);
VDORing gifRing QF_SINGLETON(8) = NewVDORing(30);

namespace {

// Lookups answer only with frames that carry bytes.
bool hasBytes(const VDOFrame& f) {
  return bytesLen(f.JPEG) > 0;
}

// |a - b| without overflow: stamps come from the library's unsigned clock and may take any value.
uint64_t absDiff(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// The copy is made writable: its holder is its only owner and may change it.
VDOFrame privateCopy(const VDOFrame& f) {
  return VDOFrame{f.MonoTS, f.SeqNum,
                  std::make_shared<std::vector<uint8_t>>(f.JPEG->begin(), f.JPEG->end())};
}

constexpr uint64_t kMatchWindowUS = 2000000;

}  // namespace

VDORing NewVDORing(int64_t n) {
  if (n < 1) throw std::invalid_argument("frame ring needs at least one slot");
  return VDORing{.mu = {}, .frames = std::vector<VDOFrame>(static_cast<size_t>(n)), .size = n};
}

void VDORing::Push(VDOFrame f) {
  {
    std::unique_lock lock(mu);
    std::swap(frames[head], f);
    head = (head + 1) % size;
    count++;
  }
  // f now holds the replaced frame; its bytes are let go here, outside the lock.
}

std::optional<VDOFrame> VDORing::Latest() const {
  std::shared_lock lock(mu);
  if (count == 0) return std::nullopt;
  const VDOFrame& f = frames[(head + size - 1) % size];
  if (!hasBytes(f)) return std::nullopt;
  return f;
}

std::optional<VDOFrame> VDORing::FindByMonoTS(int64_t ts) const {
  std::shared_lock lock(mu);
  const int64_t filled = std::min(size, count);
  const VDOFrame* best = nullptr;
  uint64_t bestDiff = 0;
  // Newest first, and only a strictly smaller difference wins, so a tie keeps the later push.
  for (int64_t i = 0; i < filled; i++) {
    const VDOFrame& f = frames[(head - 1 - i + size) % size];
    if (!hasBytes(f)) continue;
    uint64_t d = absDiff(ts, f.MonoTS);
    if (!best || d < bestDiff) {
      best = &f;
      bestDiff = d;
    }
  }
  if (!best || bestDiff > kMatchWindowUS) return std::nullopt;
  return privateCopy(*best);
}

std::vector<VDOFrame> VDORing::FindRangeByMonoTS(int64_t center, int64_t window,
                                                 int64_t max) const {
  std::vector<VDOFrame> out;
  if (window < 0 || max < 1) return out;
  std::shared_lock lock(mu);
  const int64_t filled = std::min(size, count);
  // The selection works on slot references; only the frames kept are copied.
  std::vector<const VDOFrame*> picked;
  picked.reserve(static_cast<size_t>(filled));
  for (int64_t i = 0; i < filled; i++) {
    const VDOFrame& f = frames[(head - 1 - i + size) % size];
    if (hasBytes(f) && absDiff(center, f.MonoTS) <= static_cast<uint64_t>(window)) {
      picked.push_back(&f);
    }
  }
  // This exchange procedure fixes where frames with equal stamps end up; keep it as it is.
  const size_t n = picked.size();
  for (size_t p = 0; p + 1 < n; p++) {
    for (size_t q = p + 1; q < n; q++) {
      if (picked[p]->MonoTS > picked[q]->MonoTS) std::swap(picked[p], picked[q]);
    }
  }
  size_t first = 0, keep = n;
  if (n > static_cast<size_t>(max)) {
    keep = static_cast<size_t>(max);
    first = (n - keep) / 2;
  }
  out.reserve(keep);
  for (size_t i = first; i < first + keep; i++) out.push_back(privateCopy(*picked[i]));
  return out;
}

}  // namespace quillfen
