// The byte queue of the local sockets on its own: room made ahead of appends.
#include "services/byte_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace router
