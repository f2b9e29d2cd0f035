// Thread creation that fails on demand, as on a system out of threads or memory. Linked into a
// test executable, the pthread_create below stands in front of the C library's for the whole
// process, std::thread included.
#pragma once

namespace quillfen::testing {

// After the next `after` thread creations of the process, `count` creations fail with EAGAIN.
// A count of 0 ends any failures still pending.
void failThreadCreations(int count, int after = 0);

}  // namespace quillfen::testing
