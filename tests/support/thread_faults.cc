// Also built as a library to preload into a whole process: there the environment variable
// QUILLFEN_TEST_FAIL_THREAD=N makes the process's Nth thread creation (counted from 1) fail.
#include "support/thread_faults.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::mutex mu;
int passLeft = 0;  // creations still let through before failing
int failLeft = 0;  // creations still to fail
std::atomic<long> creations{0};

long failOrdinal() {
  static const long ordinal = [] {
    const char* v = std::getenv("QUILLFEN_TEST_FAIL_THREAD");
    return v ? std::atol(v) : 0L;
  }();
  return ordinal;
}

bool takeFailure() {
  const long n = creations.fetch_add(1) + 1;
  if (n == failOrdinal()) return true;
  std::lock_guard<std::mutex> l(mu);
  if (failLeft == 0) return false;
  if (passLeft > 0) {
    passLeft--;
    return false;
  }
  failLeft--;
  return true;
}

}  // namespace

namespace quillfen::testing {

void failThreadCreations(int count, int after) {
  std::lock_guard<std::mutex> l(mu);
  failLeft = count;
  passLeft = after;
}

}  // namespace quillfen::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (takeFailure()) return EAGAIN;
  return real(thread, attr, start, arg);
}
