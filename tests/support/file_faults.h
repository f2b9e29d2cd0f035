// Writes that fail on demand, as on a full card. Linked into a test executable, the write below
// stands in front of the C library's for the whole process; writes elsewhere (standard output,
// the log) go through untouched.
#pragma once

#include <string>

namespace quillfen::testing {

// While it lives, every write to a file below dir fails with err.
class FailingWrites {
 public:
  FailingWrites(const std::string& dir, int err);
  ~FailingWrites();
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;
};

}  // namespace quillfen::testing
