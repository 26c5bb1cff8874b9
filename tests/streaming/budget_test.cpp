// The budget of the bytes a destination holds for its peers: one peer's thousand streams
// of oversized packets, in order to an application that does not read or out of order, stay
// within the peer's share; what is refused is not acknowledged and is taken when it comes
// again with room; another peer's stream is not held back by the first; and the charges
// follow their holders whatever way the bytes go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>

#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

constexpr std::size_t kStreams = 1024;
constexpr std::uint32_t kPacketsPerStream = 20;
// Far beyond the packet size either side announced: the envelope takes up to 64 KiB.
constexpr std::size_t kBigPayload = 60'000;

// What the destination's connections hold of their peers' bytes, counted here from the
// connections themselves: unread in-order bytes and stored out-of-order data.
std::size_t bytes_held(const std::vector<ConnectionPtr>& connections) {
  std::size_t n = 0;
  for (const ConnectionPtr& c : connections) {
    n += c->unread().size();
    for (const auto& [seq, bytes] : c->out_of_order) n += bytes.size();
  }
  return n;
}

// A payload of its own for each stream and packet: bytes of a generator seeded by both,
// which no compressor shrinks (as with most real traffic, the envelope stores them).
Bytes payload_of(std::size_t stream, std::uint32_t seq, std::size_t size) {
  std::uint64_t state = (stream << 32 | seq) * 0x9E3779B97F4A7C15ull | 1;  // xorshift64, never 0
  Bytes out(size);
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::uint64_t word = state;
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return out;
}

// A peer's destination with its own stream manager, whose streams bob accepts and never
// reads unless a test reads them.
struct Peer {
  Identity id;
  StreamManager manager;
  std::vector<ConnectionPtr> own;   // the peer's ends
  std::vector<ConnectionPtr> bobs;  // bob's ends, in the same order

  explicit Peer(std::uint8_t seed) : id(identity(seed)), manager(StreamManager::create(id.destination, id.key, 1)) {}

  // Opens n streams to bob; bob's application accepts each.
  void open(StreamManager& bob, const Identity& bob_id, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto c = manager.connect(bob_id.hash(), kT0, 0, 0);
      ASSERT_TRUE(c);
      auto accepted = Pair::deliver(**c, bob);
      ASSERT_TRUE(accepted && *accepted) << "stream " << i;
      ASSERT_EQ(bob.accept_queue.size(), 1u);
      bob.accept_queue.pop_front();
      (*accepted)->outbox.clear();  // the SYN-ACK, which the peer does not need here
      own.push_back(*c);
      bobs.push_back(*accepted);
    }
  }

  // A data packet of the peer's i-th stream, addressed as its connection would address it.
  StreamingPacket data(std::size_t i, std::uint32_t seq, Bytes payload) const {
    StreamingPacket p;
    p.send_stream_id = bobs[i]->local_stream_id;
    p.receive_stream_id = own[i]->local_stream_id;
    p.seq = seq;
    p.ack_through = 0;
    p.flags = kNoAck;
    p.payload = std::move(payload);
    return p;
  }

  // Sends the packet to bob; true when bob's connection stored its data. A packet refused
  // must leave no acknowledgement behind.
  bool send(StreamManager& bob, std::size_t i, std::uint32_t seq, std::size_t size) {
    StreamConnection& c = *bobs[i];
    const std::size_t held_before = c.unread().size() + out_of_order_bytes(c);
    const bool ack_was_due = c.ack_due_ms().has_value();
    c.outbox.clear();
    EXPECT_TRUE(bob.handle_incoming_i2cp(envelope(data(i, seq, payload_of(i, seq, size))), kT0 + 1));
    const bool stored = c.unread().size() + out_of_order_bytes(c) > held_before;
    if (!stored) {
      EXPECT_TRUE(c.outbox.empty()) << "stream " << i << " seq " << seq << ": refused, yet answered";
      EXPECT_EQ(c.ack_due_ms().has_value(), ack_was_due) << "stream " << i << " seq " << seq;
    }
    return stored;
  }

  static std::size_t out_of_order_bytes(const StreamConnection& c) {
    std::size_t n = 0;
    for (const auto& [seq, bytes] : c.out_of_order) n += bytes.size();
    return n;
  }
};

// The sequence numbers the connection's acknowledgement fields say it has: up to ack_through,
// less the NACKs.
std::set<std::uint32_t> acknowledged(const StreamConnection& c) {
  const auto [through, nacks] = c.wire_ack_and_nacks();
  std::set<std::uint32_t> out;
  for (std::uint32_t s = 1; s <= through; ++s) {
    if (std::find(nacks.begin(), nacks.end(), s) == nacks.end()) out.insert(s);
  }
  return out;
}

std::set<std::uint32_t> stored_or_delivered(const StreamConnection& c) {
  std::set<std::uint32_t> out;
  for (std::uint32_t s = 1; s <= c.in_order_through; ++s) out.insert(s);
  for (const auto& [seq, bytes] : c.out_of_order) out.insert(seq);
  return out;
}

// One peer opens 1,024 streams to bob and sends each 20 packets of 60,000 bytes: out of order
// (sequence number 1 never comes), or in order to an application that does not read. Without
// a budget each stream holds its own bound, 996 MiB in all. With it the peer holds at most its
// share: filled (out-of-order data to three quarters of it, which leaves the data in front of
// it room), and nothing refused is acknowledged. Then what was held is delivered and read,
// the buffers give their memory back, refused data sent again is taken, and once the
// connections go the router-wide tally is back at nothing.
TEST(StreamBudget, OnePeersThousandStreamsHoldWithinItsShare) {
  struct Case {
    const char* name;
    std::uint32_t first_seq;
    std::size_t fills_at_least;  // of the share, at most one packet short
  };
  const Case cases[] = {
      {"out of order", 2, kPeerReceiveShare - kPeerReceiveShare / 4 - kBigPayload},
      {"in order, never read", 1, kPeerReceiveShare - kBigPayload},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Identity bob_id = identity(0x22);
    auto router_total = std::make_shared<ByteTally>(ByteTally{kRouterReceiveBudget});
    auto bob = std::make_unique<StreamManager>(StreamManager::create(bob_id.destination, bob_id.key, 500, router_total));
    Peer mallory(0x66);
    ASSERT_NO_FATAL_FAILURE(mallory.open(*bob, bob_id, kStreams));

    std::size_t most_held = 0, refused = 0;
    std::vector<std::uint32_t> next_unsent(kStreams, k.first_seq + kPacketsPerStream);
    for (std::size_t i = 0; i < kStreams; ++i) {
      for (std::uint32_t seq = k.first_seq; seq < k.first_seq + kPacketsPerStream; ++seq) {
        if (!mallory.send(*bob, i, seq, kBigPayload)) {
          ++refused;
          next_unsent[i] = std::min(next_unsent[i], seq);
        }
      }
      most_held = std::max(most_held, bytes_held(bob->connections));
    }
    const std::size_t held = bytes_held(bob->connections);
    EXPECT_LE(most_held, kPeerReceiveShare) << "held " << most_held / 1024 << " KiB of one peer's bytes";
    EXPECT_GE(held, k.fills_at_least);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(bob->budget->held_from(mallory.id.hash()), held);
    EXPECT_EQ(bob->budget->total().held, held);
    EXPECT_EQ(router_total->held, held);
    for (const ConnectionPtr& c : bob->connections) {
      const std::set<std::uint32_t> acked = acknowledged(*c), have = stored_or_delivered(*c);
      EXPECT_TRUE(std::includes(have.begin(), have.end(), acked.begin(), acked.end()))
          << "stream " << c->local_stream_id << " acknowledges data it does not hold";
    }

    // Out of order: the data in front comes, and finds room. Then the application reads all.
    if (k.first_seq == 2) {
      for (std::size_t i = 0; i < kStreams; ++i) {
        if (mallory.bobs[i]->out_of_order.empty()) continue;
        EXPECT_TRUE(mallory.send(*bob, i, 1, 1000)) << "stream " << i;
      }
      EXPECT_EQ(bytes_held(bob->connections), router_total->held);
    }
    for (std::size_t i = 0; i < kStreams; ++i) {
      // Every byte of every packet taken, in order.
      Bytes expected;
      if (k.first_seq == 2 && next_unsent[i] > 2) expected = payload_of(i, 1, 1000);
      for (std::uint32_t seq = k.first_seq; seq < next_unsent[i]; ++seq) {
        const Bytes piece = payload_of(i, seq, kBigPayload);
        expected.insert(expected.end(), piece.begin(), piece.end());
      }
      // Read where it lies, as the bridges read: the emptied buffer then gives its memory back.
      StreamConnection& c = *mallory.bobs[i];
      const ByteView unread = c.unread();
      EXPECT_TRUE(std::equal(unread.begin(), unread.end(), expected.begin(), expected.end())) << "stream " << i;
      c.mark_read(unread.size());
      EXPECT_TRUE(c.out_of_order.empty()) << "stream " << i;
      EXPECT_LE(c.recv_buf.capacity(), kKeptReceiveCapacity) << "stream " << i;
    }
    EXPECT_EQ(bob->budget->total().held, 0u);
    EXPECT_EQ(router_total->held, 0u);

    // A stream whose data was refused takes it when it comes again.
    const auto stalled = std::find_if(next_unsent.begin(), next_unsent.end(),
                                      [&](std::uint32_t s) { return s < k.first_seq + kPacketsPerStream; });
    ASSERT_NE(stalled, next_unsent.end());
    const std::size_t i = static_cast<std::size_t>(stalled - next_unsent.begin());
    EXPECT_TRUE(mallory.send(*bob, i, *stalled, kBigPayload)) << "stream " << i << " seq " << *stalled;
    EXPECT_EQ(router_total->held, kBigPayload);

    // The connections go with what they hold: their charges are given back.
    mallory.bobs.clear();
    bob.reset();
    EXPECT_EQ(router_total->held, 0u);
  }
}

// Mallory fills her share of bob's budget on streams bob's application does not read (in
// order or out of order); alice's stream to bob still takes her data, out of order too, and
// delivers all of it to an application that reads.
TEST(StreamBudget, AnotherPeersStreamReceivesWhileOnePeerFillsItsShare) {
  for (const std::uint32_t mallory_first_seq : {1u, 2u}) {
    SCOPED_TRACE(mallory_first_seq == 1 ? "mallory in order" : "mallory out of order");
    const Identity bob_id = identity(0x22);
    StreamManager bob = StreamManager::create(bob_id.destination, bob_id.key, 500);
    Peer mallory(0x66), alice(0x11);
    ASSERT_NO_FATAL_FAILURE(mallory.open(bob, bob_id, 32));
    ASSERT_NO_FATAL_FAILURE(alice.open(bob, bob_id, 1));
    for (std::size_t i = 0; i < mallory.bobs.size(); ++i) {
      for (std::uint32_t seq = mallory_first_seq; seq < mallory_first_seq + kPacketsPerStream; ++seq) {
        (void)mallory.send(bob, i, seq, kBigPayload);  // refused or not, checked below
      }
    }
    const std::size_t mallory_held = bytes_held(mallory.bobs);
    EXPECT_LE(mallory_held, kPeerReceiveShare) << "mallory holds " << mallory_held / 1024 << " KiB";
    EXPECT_GE(mallory_held, kPeerReceiveShare / 2);
    // Mallory is refused now, whatever she sends.
    EXPECT_FALSE(mallory.send(bob, 0, 40, kBigPayload));

    // Alice sends 4 MiB in packets of the size she announced, each pair swapped on the way.
    const std::size_t total = 4 * 1024 * 1024, piece = kDefaultMaxPayload;
    const std::uint32_t packets = static_cast<std::uint32_t>((total + piece - 1) / piece);
    const auto size_of = [&](std::uint32_t s) { return std::min(piece, total - (s - 1) * piece); };
    Bytes received;
    for (std::uint32_t seq = 1; seq <= packets; seq += 2) {
      for (const std::uint32_t s : {seq + 1, seq}) {
        if (s > packets) continue;
        EXPECT_TRUE(alice.send(bob, 0, s, size_of(s))) << "alice's seq " << s;
      }
      const Bytes got = alice.bobs[0]->read_available();
      received.insert(received.end(), got.begin(), got.end());
    }
    Bytes sent;
    for (std::uint32_t s = 1; s <= packets; ++s) {
      const Bytes piece_sent = payload_of(0, s, size_of(s));
      sent.insert(sent.end(), piece_sent.begin(), piece_sent.end());
    }
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(bytes_held(mallory.bobs), mallory_held);
    EXPECT_EQ(bob.budget->held_from(mallory.id.hash()), mallory_held);
    EXPECT_EQ(bob.budget->held_from(alice.id.hash()), 0u);
  }
}

// The charges themselves: what each holder charges is counted once in every tally it counts
// against, moves with it, and is given back when it goes; a peer's entry lives while one of
// its holders does; a charge fits while every tally has room, out-of-order data three
// quarters of it.
TEST(StreamBudget, ChargesFollowTheirHolders) {
  auto router_total = std::make_shared<ByteTally>(ByteTally{1000});
  auto budget = std::make_shared<ReceiveBudget>(router_total, 800, 400);
  const common::Hash p1 = identity(1).hash(), p2 = identity(2).hash();
  {
    HeldBytes a(budget, p1);
    HeldBytes b = a.alongside();
    HeldBytes c(budget, p2);
    a.set(300);
    b.set(100);
    c.set(100);
    EXPECT_EQ(budget->held_from(p1), 400u);
    EXPECT_EQ(budget->held_from(p2), 100u);
    EXPECT_EQ(budget->total().held, 500u);
    EXPECT_EQ(router_total->held, 500u);

    struct Fit {
      const HeldBytes* holder;
      std::size_t n;
      Fill fill;
      bool fits;
    };
    const Fit fits[] = {
        {&a, 0, Fill::Whole, true},         {&a, 1, Fill::Whole, false},        // p1's share is full
        {&c, 300, Fill::Whole, true},       {&c, 301, Fill::Whole, false},      // the destination's 800
        {&c, 100, Fill::OutOfOrder, true},  {&c, 101, Fill::OutOfOrder, false},  // 600 of the 800
    };
    for (const Fit& f : fits) EXPECT_EQ(f.holder->fits(f.n, f.fill), f.fits) << f.n;
    EXPECT_FALSE(budget->fits(p1, 1));
    EXPECT_TRUE(budget->fits(identity(3).hash(), 300));
    EXPECT_FALSE(budget->fits(identity(3).hash(), 301));
    EXPECT_EQ(budget->peer_entries(), 2u);  // a peer nobody charges for has none

    // Moved, the charge goes along and is not counted twice.
    HeldBytes moved = std::move(a);
    EXPECT_EQ(budget->held_from(p1), 400u);
    moved = std::move(b);  // the 300 moved had are given back, b's 100 kept
    EXPECT_EQ(budget->held_from(p1), 100u);
    EXPECT_EQ(router_total->held, 200u);
    c.set(0);
    EXPECT_EQ(budget->held_from(p2), 0u);
    EXPECT_EQ(budget->peer_entries(), 2u);  // c still holds p2's entry
  }
  EXPECT_EQ(budget->total().held, 0u);
  EXPECT_EQ(router_total->held, 0u);
  EXPECT_EQ(budget->peer_entries(), 0u);

  // A charge against one tally alone; and an unbound charge counts nothing and fits all.
  HeldBytes sent(router_total);
  sent.set(900);
  EXPECT_TRUE(sent.fits(100));
  EXPECT_FALSE(sent.fits(101));
  HeldBytes unbound;
  unbound.set(5000);
  EXPECT_TRUE(unbound.fits(1'000'000));
  EXPECT_EQ(router_total->held, 900u);
}

}  // namespace
}  // namespace streaming::test
