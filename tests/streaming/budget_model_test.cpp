// Random sequences of what peers and applications do to one destination's streams (SYNs with
// and without data, data in and out of order, accepts, reads in bites, bytes moved to a
// bridge alongside, releases, removals, the accept bound, the closing list's end, idle checks
// and resends that give a peer up, the 1,024 places full with streams taken from their peers'
// places and bob's own connects), with the budget's tallies and the connection slots checked
// after every step against what the holders hold, counted here from the holders themselves:
// the tallies follow them, no peer goes beyond its share, the destination goes beyond its
// limit by the floors at most, and everything returns to 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "services/streams.h"
#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

// Small, so that the sequences fill them: four peers' shares pass the limit, and a few
// streams' floors pass both.
constexpr std::size_t kLimit = 100'000;
constexpr std::size_t kShare = 30'000;

// What a bridge alongside a stream holds: bytes taken from the stream, charged alongside it.
struct Bridge {
  ConnectionPtr from;
  HeldBytes held;
  std::size_t bytes = 0;
};

std::size_t held_by(const StreamConnection& c) {
  std::size_t n = c.unread().size();
  for (const auto& [seq, bytes] : c.out_of_order) n += bytes.size();
  return n;
}

TEST(StreamBudgetModel, TalliesFollowTheirHoldersThroughRandomSequences) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const Identity bob_id = identity(0x22);
    auto router_total = std::make_shared<ByteTally>(ByteTally{kRouterReceiveBudget});
    auto bob = std::make_unique<StreamManager>(
        StreamManager::create(bob_id.destination, bob_id.key, test_support::counting_stream_ids(500), router_total));
    bob->budget = std::make_shared<SharedBudget>(router_total, kLimit, kShare);
    std::vector<Identity> peer_ids;
    std::vector<common::Hash> peer_hashes;  // theirs, in the same order
    std::vector<StreamManager> peers;
    for (std::uint8_t i = 0; i < 5; ++i) {
      peer_ids.push_back(identity(static_cast<std::uint8_t>(0x40 + i)));
      peer_hashes.push_back(peer_ids.back().hash());
      peers.push_back(StreamManager::create(peer_ids.back().destination, peer_ids.back().key,
                                            test_support::counting_stream_ids(1)));
    }
    std::vector<Bridge> bridges;
    std::uint64_t now = kT0;
    // SYNs that came with the places full: taken (another's place given up), or refused.
    std::size_t taken_at_bound = 0, refused_at_bound = 0;

    // The peer of a connection or a bridge: its index among peer_hashes.
    const auto peer_index = [&](const common::Hash& h) {
      return static_cast<std::size_t>(std::find(peer_hashes.begin(), peer_hashes.end(), h) - peer_hashes.begin());
    };
    const auto check = [&](int step) {
      // Every connection something still holds, once: open, closing, or else waiting (one
      // removed from the list still waits) or a bridge's, of which there are few.
      std::vector<const StreamConnection*> live;
      for (const ConnectionPtr& c : bob->connections) live.push_back(c.get());
      for (const ClosingConnection& h : bob->closing) live.push_back(h.connection.get());
      const auto also = [&](const StreamConnection* c) {
        if (std::find(live.begin(), live.end(), c) == live.end()) live.push_back(c);
      };
      for (const ConnectionPtr& c : bob->accept_queue) also(c.get());
      for (const Bridge& b : bridges) also(b.from.get());
      // By peer (one more for a peer not among them, which must hold nothing): bytes, slots.
      std::vector<std::size_t> by_peer(peer_ids.size() + 1), slots_by_peer(peer_ids.size() + 1);
      std::size_t total = 0, slots = 0;
      for (const StreamConnection* c : live) {
        const std::size_t at = peer_index(c->peer_hash);
        by_peer[at] += held_by(*c);
        total += held_by(*c);
        slots_by_peer[at] += c->inbound_slot.bytes();
        slots += c->inbound_slot.bytes();
      }
      const std::size_t connections = live.size();
      for (const Bridge& b : bridges) {
        by_peer[peer_index(b.from->peer_hash)] += b.bytes;
        total += b.bytes;
      }
      ASSERT_EQ(bob->budget->total().held, total) << "step " << step;
      ASSERT_EQ(router_total->held, total) << "step " << step;
      ASSERT_EQ(by_peer.back(), 0u) << "step " << step;
      for (std::size_t i = 0; i < peer_ids.size(); ++i) {
        ASSERT_EQ(bob->budget->held_from(peer_hashes[i]), by_peer[i]) << "step " << step;
        ASSERT_LE(by_peer[i], kShare) << "step " << step << ": beyond the peer's share";
      }
      ASSERT_LE(total, kLimit + connections * kStreamFloor) << "step " << step;
      // The places: every slot held by a connection that holds it, none beyond the bounds.
      ASSERT_EQ(bob->inbound_slots->total().held, slots) << "step " << step;
      for (std::size_t i = 0; i < peer_ids.size(); ++i) {
        ASSERT_EQ(bob->inbound_slots->held_from(peer_hashes[i]), slots_by_peer[i]) << "step " << step;
        ASSERT_LE(slots_by_peer[i], kMaxConnectionsPerPeer) << "step " << step;
      }
      ASSERT_LE(bob->connections.size(), kMaxConnections) << "step " << step;
    };

    for (int step = 0; step < 4000; ++step) {
      now += pick(200);
      const std::size_t p = pick(peers.size());
      switch (pick(12)) {
        case 0: {  // a SYN, sometimes with data
          auto c = peers[p].connect(bob_id.hash(), now, 0, 0);
          ASSERT_TRUE(c);
          StreamingPacket syn = take_packets(**c).at(0);
          if (pick(2) == 0) syn.payload = Bytes(pick(3000), 0x5A);
          const bool full = bob->connections.size() == kMaxConnections;
          auto made = bob->handle_incoming_i2cp(envelope(signed_by(syn, peer_ids[p])), now);
          if (full && made && *made) ++((*made)->state == StreamState::Reset ? refused_at_bound : taken_at_bound);
          break;
        }
        case 1:
        case 2:
        case 3: {  // data in order or a little ahead, of any size up to 12,000 bytes
          if (bob->connections.empty()) break;
          const ConnectionPtr& c = bob->connections[pick(bob->connections.size())];
          StreamingPacket d;
          d.send_stream_id = c->local_stream_id;
          d.receive_stream_id = c->remote_stream_id;  // the peer's own id, as its packets carry
          d.seq = c->next_expected + static_cast<std::uint32_t>(pick(4) == 0 ? pick(20) : 0);
          d.flags = kNoAck;
          d.payload = Bytes(1 + pick(12'000), static_cast<std::uint8_t>(d.seq));
          (void)bob->handle_incoming_i2cp(envelope(d), now);
          break;
        }
        case 4:  // an application takes a waiting stream
          if (!bob->accept_queue.empty()) bob->accept_queue.pop_front();
          break;
        case 5: {  // an application reads a bite, or all
          if (bob->connections.empty()) break;
          StreamConnection& c = *bob->connections[pick(bob->connections.size())];
          if (pick(3) == 0) {
            (void)c.read_available();
          } else {
            c.mark_read(pick(c.unread().size() + 1));
          }
          break;
        }
        case 6: {  // bytes move to a bridge alongside the stream, or a bridge's client takes some
          if (pick(2) == 0 && !bob->connections.empty()) {
            const ConnectionPtr& c = bob->connections[pick(bob->connections.size())];
            auto at = std::find_if(bridges.begin(), bridges.end(), [&](const Bridge& b) { return b.from == c; });
            if (at == bridges.end()) at = bridges.insert(bridges.end(), Bridge{c, c->charge().alongside(), 0});
            const std::size_t n = pick(c->unread().size() + 1);
            c->mark_read(n);
            at->bytes += n;
            at->held.set(at->bytes);
          } else if (!bridges.empty()) {
            Bridge& b = bridges[pick(bridges.size())];
            b.bytes -= pick(b.bytes + 1);
            b.held.set(b.bytes);
          }
          break;
        }
        case 7: {  // a stream let go, or removed from the list
          if (bob->connections.empty()) break;
          const std::uint32_t id = bob->connections[pick(bob->connections.size())]->local_stream_id;
          if (pick(4) == 0) {
            router::remove_stream_by_id(*bob, id);
          } else {
            ASSERT_TRUE(bob->release(id, now));
          }
          break;
        }
        case 8:  // a bridge goes
          if (!bridges.empty()) bridges.erase(bridges.begin() + static_cast<std::ptrdiff_t>(pick(bridges.size())));
          break;
        case 9:  // time passes for the accept bound and the closing list
          now += pick(3) == 0 ? kAcceptTimeoutMs : 0;
          (void)bob->expire_unaccepted(now);
          for (const ClosingConnection& h : bob->closing) h.connection->outbox.clear();  // handed on
          (void)bob->drop_finished_closes(now);
          break;
        case 10: {  // the timers: idle checks and resends; the owners let go what was given up
          if (pick(4) == 0) now += kIdleCheckMs;
          (void)bob->resend_due(now, 1500);
          std::vector<std::uint32_t> given_up;
          for (const ConnectionPtr& c : bob->connections) {
            c->outbox.clear();  // the peers answer none of it
            if (c->state == StreamState::Reset) given_up.push_back(c->local_stream_id);
          }
          for (const std::uint32_t id : given_up) ASSERT_TRUE(bob->release(id, now));
          break;
        }
        case 11:  // the places fill: streams the peers opened and the application took, or bob's own
          if (pick(3) == 0) {
            auto own = bob->connect(peer_hashes[p], now, 0, 0);
            if (own) (*own)->outbox.clear();  // never answered
          } else {
            // Of one peer, so that at times it holds its share and its SYN is refused.
            const std::size_t q = pick(peers.size());
            for (std::size_t n = pick(300); n > 0 && bob->connections.size() < kMaxConnections &&
                                            bob->inbound_slots->held_from(peer_hashes[q]) < kMaxConnectionsPerPeer;
                 --n) {
              const ConnectionPtr c = taken_by_hand(*bob, peer_hashes[q], now - pick(100'000));
              if (pick(2) == 0) {
                // In use: a byte of the peer's taken and read now.
                StreamingPacket d;
                d.send_stream_id = c->local_stream_id;
                d.receive_stream_id = c->remote_stream_id;
                d.seq = c->next_expected;
                d.flags = kNoAck;
                d.payload = Bytes(1, 0x5A);
                (void)bob->handle_incoming_i2cp(envelope(d), now);
                (void)c->read_available();
              }
            }
          }
          break;
      }
      ASSERT_NO_FATAL_FAILURE(check(step));
    }

    std::printf("[ info ] seed %u: %zu SYNs taken at the bound, %zu refused\n", seed, taken_at_bound, refused_at_bound);
    EXPECT_GT(taken_at_bound, 0u);
    EXPECT_GT(refused_at_bound, 0u);
    // Everyone goes: the tallies are back at nothing, and no peer entry is left.
    bridges.clear();
    while (!bob->connections.empty()) ASSERT_TRUE(bob->release(bob->connections.back()->local_stream_id, now));
    ASSERT_NO_FATAL_FAILURE(check(-1));
    EXPECT_EQ(bob->budget->total().held, 0u) << "released connections store nothing";
    (void)bob->drop_finished_closes(now + kCloseLingerMs);
    EXPECT_TRUE(bob->closing.empty());
    EXPECT_EQ(bob->budget->peer_entries(), 0u);
    EXPECT_EQ(bob->inbound_slots->total().held, 0u);
    bob.reset();
    EXPECT_EQ(router_total->held, 0u);
  }
}

}  // namespace
}  // namespace streaming::test
