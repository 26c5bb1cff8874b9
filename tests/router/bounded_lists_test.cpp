#include "router/bounded_lists.h"

#include <gtest/gtest.h>

namespace router {
namespace {

common::Hash hash_n(std::uint32_t n) {
  common::Hash h;
  h.bytes[0] = static_cast<std::uint8_t>(n >> 8);
  h.bytes[1] = static_cast<std::uint8_t>(n);
  return h;
}

TEST(PeerBackoffList, FullListDropsItsOldestEntry) {
  std::vector<PeerBackoff> list;
  for (std::uint32_t n = 0; n < 512; ++n) backoff_peer(list, hash_n(n), 1000 + n);
  ASSERT_EQ(list.size(), 512u);
  backoff_peer(list, hash_n(7), 5000);  // known peer: overwritten in place
  EXPECT_EQ(list.size(), 512u);
  EXPECT_EQ(list[7].until_ms, 5000u);
  backoff_peer(list, hash_n(600), 6000);  // the 513th peer pushes out the oldest
  ASSERT_EQ(list.size(), 512u);
  EXPECT_EQ(list.front().peer, hash_n(1));
  EXPECT_EQ(list.back().peer, hash_n(600));
}

TEST(PeerBackoffList, TestingRemovesPassedEntries) {
  std::vector<PeerBackoff> list;
  backoff_peer(list, hash_n(1), 100);
  backoff_peer(list, hash_n(2), 300);
  EXPECT_TRUE(is_backed_off(list, hash_n(1), 99));
  EXPECT_FALSE(is_backed_off(list, hash_n(1), 100));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(is_backed_off(list, hash_n(2), 100));
}

TEST(PeerBackoffList, AWalkFindsWhatTestingEachPeerWould) {
  // Hashes that share their first eight bytes in groups, so that the read copy's search by
  // those bytes meets runs of equals; some entries passed.
  auto hash_of = [](std::uint32_t group, std::uint32_t n) {
    common::Hash h;
    h.bytes[0] = static_cast<std::uint8_t>(group);
    h.bytes[7] = static_cast<std::uint8_t>(group * 37);
    h.bytes[8 + n % 24] = static_cast<std::uint8_t>(1 + n);
    return h;
  };
  std::vector<PeerBackoff> list;
  for (std::uint32_t n = 0; n < 500; ++n) backoff_peer(list, hash_of(n % 9, n / 9), n % 5 == 0 ? 100 : 1000 + n);
  std::vector<common::Hash> asked;
  for (std::uint32_t g = 0; g < 11; ++g) {
    for (std::uint32_t n = 0; n < 70; ++n) asked.push_back(hash_of(g, n));
  }
  asked.push_back(common::Hash{});
  common::Hash top;
  top.bytes.fill(0xFF);
  asked.push_back(top);

  for (const std::uint64_t now : {std::uint64_t{50}, std::uint64_t{100}, std::uint64_t{1200}, std::uint64_t{9999}}) {
    std::vector<PeerBackoff> walked = list, tested = list;
    BackedOffPeers backed_off(walked, now);
    EXPECT_EQ(walked.size(), list.size()) << "nothing pruned before the first question";
    for (const common::Hash& h : asked) {
      EXPECT_EQ(backed_off.contains(h), is_backed_off(tested, h, now)) << now;
    }
    ASSERT_EQ(walked.size(), tested.size()) << now;  // pruned as testing prunes
    for (std::size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i].peer, tested[i].peer) << now;
  }
  std::vector<PeerBackoff> none;
  EXPECT_FALSE(BackedOffPeers(none, 0).contains(common::Hash{}));

  // Full lists of hashes with all bytes drawn, each listed one asked with its neighbours.
  for (std::uint32_t size : {1u, 2u, 3u, 255u, 511u, 512u}) {
    std::vector<PeerBackoff> drawn;
    std::uint32_t x = size;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (std::uint32_t i = 0; i < size; ++i) {
      common::Hash h;
      for (auto& b : h.bytes) b = static_cast<std::uint8_t>(next() >> 24);
      backoff_peer(drawn, h, 500);
    }
    std::vector<PeerBackoff> tested = drawn;
    BackedOffPeers backed_off(drawn, 0);
    for (const PeerBackoff& e : tested) {
      common::Hash below = e.peer, above = e.peer;
      below.bytes[31] = static_cast<std::uint8_t>(below.bytes[31] - 1);
      above.bytes[7] = static_cast<std::uint8_t>(above.bytes[7] + 1);
      for (const common::Hash& h : {e.peer, below, above}) {
        EXPECT_EQ(backed_off.contains(h), is_backed_off(tested, h, 0)) << size;
      }
    }
  }
}

TEST(RatchetResetList, ThrottlesPerDestination) {
  std::vector<RatchetReset> list;
  EXPECT_TRUE(try_acquire_reset(list, hash_n(1), 1000, 12000));
  EXPECT_FALSE(try_acquire_reset(list, hash_n(1), 13000, 12000));
  EXPECT_TRUE(try_acquire_reset(list, hash_n(2), 13000, 12000));
  EXPECT_TRUE(try_acquire_reset(list, hash_n(1), 13001, 12000));
  for (std::uint32_t n = 10; n < 300; ++n) try_acquire_reset(list, hash_n(n), 20000, 12000);
  EXPECT_EQ(list.size(), 256u);
  EXPECT_EQ(list.back().destination, hash_n(299));
}

// A list of at most 3 attempts per 1,000 ms, asked in turn: what each attempt gets, and when
// the list has room next. An attempt holds its place for 1,000 ms exactly.
TEST(AttemptsWithinAWindow, AtMostCapacityInAnyWindowEachDestinationOnceAndRoomWhenTheOldestLeaves) {
  struct Step {
    std::uint32_t destination;
    std::uint64_t at_ms;
    WindowAttempt got;
    std::uint64_t room_at_ms;  // asked at at_ms, after the attempt
  };
  const Step steps[] = {
      {1, 0, WindowAttempt::Granted, 0},
      {2, 100, WindowAttempt::Granted, 100},
      {1, 150, WindowAttempt::Repeated, 150},
      {3, 200, WindowAttempt::Granted, 1000},  // full: the first leaves at 1,000
      {4, 999, WindowAttempt::Full, 1000},
      {1, 999, WindowAttempt::Repeated, 1000},  // its own attempt still holds
      {4, 1000, WindowAttempt::Granted, 1100},  // in the first one's place
      {1, 1000, WindowAttempt::Full, 1100},     // no longer a repeat, but no room
      {5, 1100, WindowAttempt::Granted, 1200},
      {6, 5000, WindowAttempt::Granted, 5000},  // all the others left
  };
  std::vector<DestinationAttempt> list;
  for (const Step& s : steps) {
    EXPECT_EQ(try_acquire_within(list, hash_n(s.destination), s.at_ms, 1000, 3), s.got)
        << s.destination << "@" << s.at_ms;
    EXPECT_EQ(room_within_at_ms(list, s.at_ms, 1000, 3), s.room_at_ms) << s.destination << "@" << s.at_ms;
    EXPECT_LE(list.size(), 3u);
  }
  EXPECT_EQ(room_within(list, 5000, 1000, 3), 2u);
  EXPECT_EQ(list.size(), 1u);  // the others left when room was counted
  EXPECT_EQ(room_within(list, 6000, 1000, 3), 3u);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace router
