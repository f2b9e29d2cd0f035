#include "analytics/last_seen.h"

#include <iterator>

namespace quillfen {

const SteadyTime* LastSeenTable::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.time;
}

void LastSeenTable::set(const std::string& key, SteadyTime t) {
  auto [it, added] = entries_.try_emplace(key, Entry{t, order_.end()});
  if (!added) order_.erase(it->second.node);
  it->second.time = t;
  // Times arrive in order as a rule; one that does not (a caller that read the clock before
  // another) walks back to its place, so that the order always holds.
  auto at = order_.end();
  while (at != order_.begin() && std::prev(at)->time > t) --at;
  it->second.node = order_.insert(at, Node{t, &it->first});
}

void LastSeenTable::removeOlderThan(SteadyTime now, Nanos maxAge) {
  while (!order_.empty() && now - order_.front().time > maxAge) {
    auto entry = entries_.find(*order_.front().key);
    order_.pop_front();
    entries_.erase(entry);
  }
}

void LastSeenTable::clear() {
  order_.clear();
  entries_.clear();
}

}  // namespace quillfen
