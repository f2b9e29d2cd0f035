#include "core/memory.h"

#include <gtest/gtest.h>

#include "core/log_buffer.h"
#include "support/thread_faults.h"

namespace quillfen {
namespace {

// A keeper task that cannot be created costs only the eager release of memory.
TEST(MemoryKeeper, ThatCannotStartIsLogged) {
  const size_t mark = appLog.GetLog(2000).size();
  testing::failThreadCreations(1);
  setMemoryBudget(kMemoryBudget);
  testing::failThreadCreations(0);
  const auto lines = appLog.GetLog(2000);
  ASSERT_EQ(lines.size(), mark + 1);
  EXPECT_EQ(lines.back().substr(24),
            "FATAL: cannot start memory keeper: Resource temporarily unavailable");
}

}  // namespace
}  // namespace quillfen
