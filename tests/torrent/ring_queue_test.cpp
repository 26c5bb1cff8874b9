// A connection's first-in first-out lists: order kept across the ring's wrap and growth, an
// item taken from the middle, and moves that neither allocate nor leave items behind.
#include "torrent/ring_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

namespace torrent_test {
namespace {

using router::RingQueue;

std::vector<int> items(const RingQueue<int>& q) { return std::vector<int>(q.begin(), q.end()); }

// A queue of 0 to count - 1 whose front sits `offset` items into its ring (as many were pushed
// and taken first).
RingQueue<int> queue_of(int offset, int count) {
  RingQueue<int> q;
  for (int i = 0; i < offset; ++i) q.push_back(-1);
  for (int i = 0; i < offset; ++i) q.pop_front();
  for (int i = 0; i < count; ++i) q.push_back(i);
  return q;
}

std::vector<int> counted_to(int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(i);
  return v;
}

TEST(RingQueue, KeepsItsOrderAcrossTheWrapAndGrowth) {
  struct Case {
    const char* name;
    int pushed_first;  // then popped, so that the front sits that far into the ring
    int pushed;        // after that
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"within the first ring", 0, 3},
      {"fills the first ring", 0, 4},
      {"grows from a full ring", 0, 9},
      {"wraps without growing", 3, 4},
      {"grows while wrapped", 3, 7},
      {"grows twice while wrapped", 2, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingQueue<int> q = queue_of(c.pushed_first, c.pushed);
    const std::vector<int> want = counted_to(c.pushed);
    EXPECT_EQ(q.size(), want.size());
    EXPECT_EQ(q.empty(), want.empty());
    EXPECT_EQ(items(q), want);
    for (const int w : want) {
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(q.front(), w);
      q.pop_front();
    }
    EXPECT_TRUE(q.empty());
  }
}

TEST(RingQueue, EraseTakesOutOneItemAndKeepsTheRestInOrder) {
  struct Case {
    const char* name;
    int offset;  // pushed and popped first: where the front sits in the ring
    int count;
    int erased;  // its place from the front
  };
  const Case cases[] = {
      {"the front", 0, 4, 0},
      {"the back", 0, 4, 3},
      {"the middle", 0, 5, 2},
      {"across the wrap", 3, 4, 2},
      {"the last of a wrapped ring", 3, 4, 3},
      {"the only one", 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingQueue<int> q = queue_of(c.offset, c.count);
    std::vector<int> want = counted_to(c.count);
    const auto it = std::find(q.begin(), q.end(), c.erased);
    ASSERT_NE(it, q.end());
    const auto after = q.erase(it);
    want.erase(want.begin() + c.erased);
    EXPECT_EQ(items(q), want);
    if (c.erased < static_cast<int>(want.size())) {
      ASSERT_NE(after, q.end());
      EXPECT_EQ(*after, c.erased + 1);
    } else {
      EXPECT_EQ(after, q.end());
    }
    // It goes on as a queue after the erase.
    q.push_back(100);
    want.push_back(100);
    EXPECT_EQ(items(q), want);
  }
}

TEST(RingQueue, MovesWithoutThrowingAndLeavesNothingBehind) {
  static_assert(std::is_nothrow_move_constructible_v<RingQueue<int>>);
  static_assert(std::is_nothrow_move_assignable_v<RingQueue<int>>);
  RingQueue<int> q;
  for (int i = 0; i < 6; ++i) q.push_back(i);
  q.pop_front();
  RingQueue<int> copy = q;
  RingQueue<int> moved = std::move(q);
  EXPECT_EQ(items(moved), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(q.empty());  // a queue moved from is empty
  EXPECT_EQ(q.begin(), q.end());
  q.push_back(7);
  EXPECT_EQ(items(q), std::vector<int>{7});
  RingQueue<int> assigned;
  assigned.push_back(9);
  assigned = std::move(moved);
  EXPECT_EQ(items(assigned), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(moved.empty());
  copy.pop_front();
  EXPECT_EQ(items(copy), (std::vector<int>{2, 3, 4, 5})) << "a copy is a queue of its own";
  EXPECT_EQ(items(assigned), (std::vector<int>{1, 2, 3, 4, 5}));
  assigned.clear();
  EXPECT_TRUE(assigned.empty());
  assigned.push_back(3);
  EXPECT_EQ(items(assigned), std::vector<int>{3});
}

}  // namespace
}  // namespace torrent_test
