// The byte queue of the local sockets on its own: room made ahead of appends, and memory given
// back as what it holds shrinks.
#include "services/byte_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string_view>

namespace router {
namespace {

// Room made for n bytes takes them in pieces without moving the queue, behind bytes
// already there (a front consumed in part included), and in order.
TEST(ByteQueue, RoomMadeAheadTakesThePiecesWithoutMoving) {
  for (const std::size_t consumed : {std::size_t{0}, std::size_t{3}, std::size_t{10}}) {
    ByteQueue q;
    q.append(as_bytes(std::string_view("0123456789")));
    q.consume(consumed);
    q.reserve(70000);
    const std::uint8_t* at = q.bytes.data();
    Bytes expected(q.front().begin(), q.front().end());
    for (std::size_t i = 0; i < 70; ++i) {
      const Bytes piece(1000, static_cast<std::uint8_t>(i));
      q.append(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(q.bytes.data(), at) << consumed;
    EXPECT_TRUE(std::ranges::equal(q.front(), expected)) << consumed;
  }
}

// Room made again and again for a byte more grows as appends do, at least twofold each
// time, rather than by the byte asked for: 100,000 bytes so are moved a few dozen times,
// not once each.
TEST(ByteQueue, RoomMadeByteByByteGrowsTwofold) {
  ByteQueue q;
  std::set<std::size_t> capacities;
  for (std::size_t i = 0; i < 100000; ++i) {
    q.reserve(1);
    q.append(Bytes{static_cast<std::uint8_t>(i)});
    capacities.insert(q.bytes.capacity());
  }
  EXPECT_EQ(q.size(), 100000u);
  EXPECT_LE(capacities.size(), 20u);
}

// A queue read in bites that leave some bytes in it, while more keeps coming: after each shed
// it keeps at most four times what it holds and kKeptQueueCapacity (emptied: at most
// kKeptQueueCapacity), its bytes stay whole and in order, and the sheds copy fewer bytes in all
// than were appended. Patterns: random bites, and a saw that fills the queue and takes it down
// to just below a quarter again and again (the most a shed can copy for what was taken).
TEST(ByteQueue, MemoryFollowsWhatTheQueueHolds) {
  struct Pattern {
    const char* name;
    // The next append's size and the next bite's, from the queue's size.
    std::function<std::pair<std::size_t, std::size_t>(std::size_t held, std::mt19937& rng)> next;
  };
  constexpr std::size_t kTop = 256 * 1024;
  const std::vector<Pattern> patterns = {
      {"random bites",
       [](std::size_t held, std::mt19937& rng) {
         const std::size_t append = rng() % 3 == 0 ? rng() % (100 * 1024) : rng() % 3000;
         const std::size_t most = held + append;
         // Now and then a bite that empties the queue; else one that leaves a byte or more.
         const std::size_t bite = rng() % 8 == 0 || most == 0 ? most : rng() % most;
         return std::pair{append, bite};
       }},
      {"saw",
       [](std::size_t held, std::mt19937&) {
         // Up to kTop, then down to a byte less than what keeps that capacity.
         const std::size_t low = (kTop - kKeptQueueCapacity) / 4 - 1;
         return std::pair{kTop - held, kTop - low};
       }},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    std::mt19937 rng(91);
    ByteQueue q;
    // Byte i of all appended is i mod 251: what the queue holds starts at the first not taken.
    std::size_t appended = 0, taken = 0, copied = 0;
    const auto intact = [&] {
      const ByteView held = q.front();
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i] != (taken + i) % 251) return false;
      }
      return true;
    };
    for (int round = 0; round < 200; ++round) {
      const auto [append, bite] = p.next(q.size(), rng);
      Bytes piece(append);
      for (std::size_t i = 0; i < append; ++i) piece[i] = static_cast<std::uint8_t>((appended + i) % 251);
      q.append(piece);
      appended += append;
      const std::size_t n = std::min(bite, q.size());
      q.consume(n);
      taken += n;

      const std::uint8_t* before = q.bytes.data();
      q.shed_spare();
      if (q.bytes.data() != before) copied += q.size();
      ASSERT_LE(q.bytes.capacity(), 4 * q.size() + kKeptQueueCapacity) << "round " << round << ", holding " << q.size();
      ASSERT_TRUE(intact()) << "round " << round;
    }
    EXPECT_LT(copied, appended);
  }
}

}  // namespace
}  // namespace router
