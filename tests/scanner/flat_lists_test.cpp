/*
 * Builds FlatLists from pairs of list number and item, then reads every list back. Pairs may
 * arrive interleaved; grouping must keep their relative order, and a list without pairs must still
 * exist as an empty range.
 */
#include "scanner/pattern/flat_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrel {
namespace {

// Copies one list's range into a vector, which gtest can compare and print.
std::vector<std::string> Items(const FlatLists<std::string>& lists, std::size_t list) {
  const auto items = lists[list];
  return {items.begin(), items.end()};
}

TEST(FlatLists, EachListKeepsItsItemsInTheOrderGiven) {
  // Interleaved entries, empty lists at both ends and between.
  const FlatLists<std::string> lists(5, {{3, "a"}, {1, "b"}, {3, "c"}, {1, "d"}, {3, "e"}});
  ASSERT_EQ(lists.size(), 5U);
  EXPECT_TRUE(lists[0].empty());
  EXPECT_EQ(Items(lists, 1), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(lists[2].empty());
  EXPECT_EQ(Items(lists, 3), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_TRUE(lists[4].empty());
}

TEST(FlatLists, NoEntriesGiveEmptyLists) {
  const FlatLists<int> lists(3, {});
  for (std::size_t list = 0; list < lists.size(); ++list) EXPECT_TRUE(lists[list].empty());
  EXPECT_EQ(FlatLists<int>().size(), 0U);
}

}  // namespace
}  // namespace vestrel
