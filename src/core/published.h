// An object that is replaced whole and read by many threads at once.
#pragma once

#include <memory>
#include <mutex>

namespace quillfen {

// Holds the current object of a kind that is published, never changed in place (the running
// configuration, its delivery object). A reader takes its own reference once per unit of work and
// keeps that object alive for as long as it uses it, whatever is published meanwhile.
//
// In place of std::atomic<std::shared_ptr<T>>: the one that comes with GCC 12 reads the pointer
// in load() and then releases its internal lock with a relaxed store, so on a weakly ordered
// processor a concurrent store can replace the pointer between its read and the taking of the
// reference. A mutex orders both; what it guards is one pointer copy.
template <class T>
class Published {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> l(mu_);
    return ptr_;
  }

  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ptr_.swap(p);
    }
    // p holds the replaced object now; if this was its last reference, it goes outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
};

}  // namespace quillfen
