// A table from track identifier to the steady-clock time it was last seen, which also keeps its
// entries in order of their times: removing the entries older than some age costs time in
// proportion to the entries removed, not to the size of the table.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "core/clock.h"

namespace quillfen {

class LastSeenTable {
 public:
  // The time stored for key, or null; valid until the table changes.
  const SteadyTime* find(const std::string& key) const;
  // Stores t for key, in place of any earlier time.
  void set(const std::string& key, SteadyTime t);
  // Removes every entry whose time lies more than maxAge before now.
  void removeOlderThan(SteadyTime now, Nanos maxAge);
  size_t size() const { return entries_.size(); }
  size_t count(const std::string& key) const { return entries_.count(key); }
  void clear();

 private:
  struct Node {
    SteadyTime time;
    const std::string* key;  // the key of its entry; entries do not move on rehash
  };
  struct Entry {
    SteadyTime time;
    std::list<Node>::iterator node;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::list<Node> order_;  // one node per entry, oldest time first
};

}  // namespace quillfen
