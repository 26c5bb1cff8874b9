// A stream between two routers of the in-process test network while other peers' unread data
// fills its destination's budget: with its floor, the stream's mebibyte takes about the time it
// takes with room, with and without lost messages, instead of waiting for a resend timeout for
// every packet that finds no room. Time is passed in: 50 ms a round.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/streams.h"
#include "tests/streaming/network_util.h"
#include "tests/streaming/stream_test_util.h"

namespace streaming_test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::uint64_t kRoundMs = 50;
constexpr std::uint64_t kLimitMs = 600'000;

// Simulated milliseconds until bob's application, reading at once, has alice's mebibyte;
// kLimitMs when it never has. Other peers' unread data leaves `room` bytes of bob's
// destination budget (none: all of it), and every drop_every-th garlic message either way is
// lost (0: none).
std::uint64_t time_to_deliver(std::optional<std::size_t> room, std::size_t drop_every) {
  TwoDestinations t = TwoDestinations::create();
  if (drop_every != 0) {
    t.net.set_garlic_faults(0, {.drop_every = drop_every});
    t.net.set_garlic_faults(1, {.drop_every = drop_every});
  }
  // Four other peers hold the budget's room but `room`, as many streams of theirs would.
  std::vector<streaming::HeldBytes> others;
  if (room) {
    std::size_t fill = streaming::kDestinationReceiveBudget - *room;
    for (std::uint8_t i = 0; fill > 0; ++i) {
      others.emplace_back(t.bob->streams->budget, streaming::test::identity(static_cast<std::uint8_t>(0x70 + i)).hash());
      const std::size_t part = std::min(fill, streaming::kPeerReceiveShare);
      others.back().set(part);
      fill -= part;
    }
    EXPECT_EQ(t.bob->streams->budget->total().room(), *room);
  }

  Pump alice, bob;
  alice.to_send = random_of(kMiB);
  ntcp2_net::Now now = ntcp2_net::read_now();
  auto opened = t.alice->streams->connect(t.bob->dest_hash, now.mono_ms, 0, 0);
  EXPECT_TRUE(opened);
  if (!opened) return kLimitMs;
  alice.connection = *opened;
  for (std::uint64_t passed = 0; passed < kLimitMs; passed += kRoundMs) {
    if (bob.received.size() == kMiB) {
      EXPECT_TRUE(bob.received == alice.to_send);
      return passed;
    }
    now = now.after(kRoundMs);
    t.net.step_all(now, [&](router::Router& r, const ntcp2_net::Now& n) {
      if (&r == &t.net[1] && !bob.connection && !t.bob->streams->accept_queue.empty()) {
        bob.connection = t.bob->streams->accept_queue.front();
        t.bob->streams->accept_queue.pop_front();
      }
      (&r == &t.net[0] ? alice : bob).step(n.mono_ms);
      r.step_ntcp2_peers(n);
      r.step_stream_connections(n);
    });
  }
  return kLimitMs;
}

// With 0%, 2% and 10% of the messages lost, against the time with room: others' unread data
// leaving 32 KB, 8 KB or 2,000 bytes of the destination's budget (less than two packets) slows
// the mebibyte by at most a few times, not by a resend timeout per packet.
TEST(StreamFloorNetwork, AMebibyteArrivesInAFewTimesItsTimeWithRoomWhenOthersFillTheBudget) {
  struct Loss {
    const char* name;
    std::size_t drop_every;
  };
  const Loss losses[] = {{"no loss", 0}, {"2% lost", 50}, {"10% lost", 10}};
  const std::size_t rooms[] = {32 * 1024, 8 * 1024, 2000};
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    const std::uint64_t with_room = time_to_deliver(std::nullopt, loss.drop_every);
    ASSERT_LT(with_room, kLimitMs);
    for (const std::size_t room : rooms) {
      const std::uint64_t full = time_to_deliver(room, loss.drop_every);
      EXPECT_LE(full, 3 * with_room + 2000)
          << room << " bytes of room: " << full << " ms against " << with_room << " ms with room";
      std::printf("[ info ] %s, %zu bytes of room: %llu ms (with room: %llu ms)\n", loss.name, room,
                  static_cast<unsigned long long>(full), static_cast<unsigned long long>(with_room));
    }
  }
}

}  // namespace
}  // namespace streaming_test
