// The garlic kept for a session still to be made: each message for its time, the oldest
// going first when the count or the bytes would pass their bound, and what is taken out to
// be tried again kept in its order.
#include "router/early_garlic.h"

#include <gtest/gtest.h>

#include <vector>

namespace router {
namespace {

EarlyGarlic early(std::size_t size, std::uint8_t mark, std::uint64_t now_ms) {
  return {Arrival{std::nullopt, MessageOrigin::OwnInbound, 1}, Bytes(size, mark), now_ms + kEarlyGarlicMs};
}

std::vector<std::uint8_t> marks(const std::vector<EarlyGarlic>& list) {
  std::vector<std::uint8_t> out;
  for (const EarlyGarlic& e : list) out.push_back(e.garlic.front());
  return out;
}

TEST(EarlyGarlic, EachMessageIsKeptForItsTimeOldestFirst) {
  EarlyGarlicList list;
  EXPECT_TRUE(list.keep(early(100, 1, 0), 0).empty());
  EXPECT_TRUE(list.keep(early(100, 2, 1000), 1000).empty());
  EXPECT_TRUE(list.expire(kEarlyGarlicMs - 1).empty());
  EXPECT_EQ(marks(list.expire(kEarlyGarlicMs)), std::vector<std::uint8_t>{1});
  // Keeping a message lets out those whose time is over.
  EXPECT_EQ(marks(list.keep(early(100, 3, kEarlyGarlicMs + 1000), kEarlyGarlicMs + 1000)),
            std::vector<std::uint8_t>{2});
  EXPECT_EQ(list.size(), 1u);
}

TEST(EarlyGarlic, TheCountAndTheBytesAreBounded) {
  struct Case {
    const char* name;
    std::size_t size;  // of each message
    std::size_t kept_at_most;
  };
  const std::vector<Case> cases = {
      {"small messages, by count", 100, kMaxEarlyGarlic},
      {"large messages, by bytes", 64 * 1024, kMaxEarlyGarlicBytes / (64 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlyGarlicList list;
    std::vector<std::uint8_t> gone;
    for (std::size_t i = 0; i < 2 * c.kept_at_most; ++i) {
      for (const EarlyGarlic& e : list.keep(early(c.size, static_cast<std::uint8_t>(i), 0), 0)) {
        gone.push_back(e.garlic.front());
      }
    }
    EXPECT_EQ(list.size(), c.kept_at_most);
    // The oldest went, in their order.
    ASSERT_EQ(gone.size(), c.kept_at_most);
    for (std::size_t i = 0; i < gone.size(); ++i) EXPECT_EQ(gone[i], static_cast<std::uint8_t>(i));
  }
  // One larger than the whole room leaves at once and takes nothing with it.
  EarlyGarlicList list;
  EXPECT_TRUE(list.keep(early(100, 1, 0), 0).empty());
  EXPECT_EQ(marks(list.keep(early(kMaxEarlyGarlicBytes + 1, 2, 0), 0)), std::vector<std::uint8_t>{2});
  EXPECT_EQ(list.size(), 1u);
}

TEST(EarlyGarlic, WhatIsPutBackKeepsItsOrderAndCountsAgain) {
  EarlyGarlicList list;
  EXPECT_TRUE(list.keep(early(200 * 1024, 1, 0), 0).empty());
  EXPECT_TRUE(list.keep(early(200 * 1024, 2, 0), 0).empty());
  // 600 KiB do not fit: the first goes.
  EXPECT_EQ(marks(list.keep(early(200 * 1024, 3, 0), 0)), std::vector<std::uint8_t>{1});
  auto taken = list.take_all();
  EXPECT_EQ(list.size(), 0u);
  for (EarlyGarlic& e : taken) list.put_back(std::move(e));
  // The bytes put back count again: a third large message pushes out the oldest.
  EXPECT_EQ(marks(list.keep(early(200 * 1024, 4, 0), 0)), std::vector<std::uint8_t>{2});
  EXPECT_EQ(marks(list.expire(kEarlyGarlicMs)), (std::vector<std::uint8_t>{3, 4}));
}

}  // namespace
}  // namespace router
