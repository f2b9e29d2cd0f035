#include "analytics/last_seen.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

using std::chrono::seconds;

// Removal by age keeps exactly the entries that are not older than the age, also when a time
// arrives out of order or an entry is refreshed.
TEST(LastSeenTable, RemovesExactlyTheEntriesOlderThanTheAge) {
  const SteadyTime t0{};
  LastSeenTable t;
  t.set("a", t0 + seconds(10));
  t.set("b", t0 + seconds(30));
  t.set("c", t0 + seconds(20));  // out of order
  t.set("a", t0 + seconds(40));  // refreshed
  t.set("d", t0 + seconds(5));
  t.removeOlderThan(t0 + seconds(125), seconds(100));  // older than 25 s goes
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.count("a"), 1u);
  EXPECT_EQ(t.count("b"), 1u);
  ASSERT_TRUE(t.find("a"));
  EXPECT_EQ(*t.find("a"), t0 + seconds(40));
  t.removeOlderThan(t0 + seconds(130), seconds(100));  // exactly 100 s old stays
  EXPECT_EQ(t.size(), 2u);
  t.removeOlderThan(t0 + seconds(141), seconds(100));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.find("a"));
}

}  // namespace
}  // namespace quillfen
