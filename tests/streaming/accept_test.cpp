// Inbound streams and their accept: a stream nobody takes waits within its floor and is reset
// once the accept bound passes, a destination that takes no streams refuses a SYN with a
// RESET its peer can verify, and one peer's SYNs hold at most its share of the connection
// slots.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

constexpr std::size_t kPacket = kDefaultMaxPayload;

// Alice's SYN reaches bob; the connection bob made, its SYN-ACK still in its outbox.
ConnectionPtr syn_to_bob(Pair& p, std::uint64_t now = kT0) {
  p.ac = *p.a.connect(p.bob.hash(), now, 0, 0);
  auto made = Pair::deliver(*p.ac, p.b, now);
  EXPECT_TRUE(made && *made);
  return made && *made ? *made : nullptr;
}

// Alice's data packet with seq, addressed to bob's connection c.
Bytes data_envelope(const Pair& p, const StreamConnection& c, std::uint32_t seq, std::size_t size) {
  StreamingPacket d;
  d.send_stream_id = c.local_stream_id;
  d.receive_stream_id = p.ac->local_stream_id;
  d.seq = seq;
  d.ack_through = 0;
  d.flags = kNoAck;
  d.payload = Bytes(size, static_cast<std::uint8_t>(seq));
  return envelope(d);
}

std::size_t held_by(const StreamConnection& c) {
  std::size_t n = c.unread().size();
  for (const auto& [seq, bytes] : c.out_of_order) n += bytes.size();
  return n;
}

bool is_closing(const StreamManager& m, const ConnectionPtr& c) {
  return std::any_of(m.closing.begin(), m.closing.end(), [&](const ClosingConnection& h) { return h.connection == c; });
}

// Alice sends 40 packets in order to a stream bob has not taken yet: bob holds its floor at
// most and acknowledges only what it holds. Taken by a consumer, the stream takes the rest
// when it comes again; left untaken, it is reset at the accept bound, what it held is given
// back, and its RESET (signed, with FROM) ends alice's connection whether or not the SYN-ACK
// reached her.
TEST(StreamAccept, AStreamNobodyTakesHoldsItsFloorAndIsResetAtTheAcceptBound) {
  struct Case {
    const char* name;
    bool taken;            // bob's application takes the stream before the bound
    bool syn_ack_reached;  // alice had bob's SYN-ACK
  };
  const Case cases[] = {
      {"taken in time", true, true},
      {"never taken, SYN-ACK had", false, true},
      {"never taken, SYN-ACK lost", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p;
    const ConnectionPtr bc = syn_to_bob(p);
    ASSERT_TRUE(bc);
    ASSERT_EQ(bc->accept_by_ms, kT0 + kAcceptTimeoutMs);
    if (k.syn_ack_reached) {
      ASSERT_TRUE(Pair::deliver(*bc, p.a));
    }
    bc->outbox.clear();

    std::uint32_t stored_through = 0;
    for (std::uint32_t seq = 1; seq <= 40; ++seq) {
      ASSERT_TRUE(p.b.handle_incoming_i2cp(data_envelope(p, *bc, seq, kPacket), kT0 + 10));
      if (bc->in_order_through == seq) stored_through = seq;
    }
    EXPECT_EQ(stored_through, kStreamFloor / kPacket) << "packets held while waiting for the accept";
    EXPECT_LE(held_by(*bc), kStreamFloor);
    EXPECT_EQ(bc->wire_ack_and_nacks().first, stored_through) << "acknowledges what it does not hold";
    EXPECT_EQ(p.b.budget->total().held, held_by(*bc));

    if (k.taken) {
      ASSERT_EQ(p.b.accept_queue.front(), bc);
      p.b.accept_queue.pop_front();
      EXPECT_FALSE(bc->accept_by_ms);
      for (std::uint32_t seq = stored_through + 1; seq <= 40; ++seq) {
        ASSERT_TRUE(p.b.handle_incoming_i2cp(data_envelope(p, *bc, seq, kPacket), kT0 + 20));
      }
      EXPECT_EQ(bc->in_order_through, 40u) << "the resent data is taken once the stream is accepted";
      EXPECT_FALSE(p.b.expire_unaccepted(kT0 + kAcceptTimeoutMs));
      EXPECT_EQ(bc->state, StreamState::Established);
      continue;
    }

    EXPECT_FALSE(p.b.expire_unaccepted(kT0 + kAcceptTimeoutMs - 1));
    ASSERT_EQ(p.b.next_accept_deadline_ms(), kT0 + kAcceptTimeoutMs);
    EXPECT_TRUE(p.b.expire_unaccepted(kT0 + kAcceptTimeoutMs));
    EXPECT_EQ(bc->state, StreamState::Reset);
    EXPECT_TRUE(p.b.connections.empty());
    EXPECT_TRUE(p.b.accept_queue.empty());
    EXPECT_FALSE(p.b.next_accept_deadline_ms());
    EXPECT_EQ(p.b.budget->total().held, 0u);
    EXPECT_EQ(p.b.budget->router_total().held, 0u);
    ASSERT_TRUE(is_closing(p.b, bc)) << "held until its RESET is handed on";
    const std::vector<StreamingPacket> sent = [&] {
      StreamConnection copy;
      copy.outbox = bc->outbox;
      return take_packets(copy);
    }();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].has(kReset) && sent[0].has(kSignatureIncluded) && sent[0].has(kFromIncluded));
    EXPECT_TRUE(sent[0].verify_signature(p.bob.destination));

    ASSERT_TRUE(Pair::deliver(*bc, p.a, kT0 + kAcceptTimeoutMs));
    EXPECT_EQ(p.ac->state, StreamState::Reset) << "alice's connection learns of the reset";
    EXPECT_TRUE(p.b.drop_finished_closes(kT0 + kAcceptTimeoutMs));
    EXPECT_TRUE(p.b.closing.empty());
  }
}

// A destination that takes no streams refuses every SYN at once with a RESET that alice,
// who never had a SYN-ACK, verifies against the FROM it carries; it keeps no connection, and
// a peer's refusals waiting to be handed on stay within its share of the closing list.
TEST(StreamAccept, ADestinationThatTakesNoStreamsRefusesASynWithAReset) {
  Pair p;
  p.b.accepting = false;
  p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  auto refused = Pair::deliver(*p.ac, p.b);
  ASSERT_TRUE(refused && *refused);
  const ConnectionPtr r = *refused;
  EXPECT_EQ(r->state, StreamState::Reset);
  EXPECT_TRUE(p.b.connections.empty());
  EXPECT_TRUE(p.b.accept_queue.empty());
  EXPECT_EQ(p.b.budget->total().held, 0u);
  ASSERT_TRUE(is_closing(p.b, r));
  ASSERT_TRUE(Pair::deliver(*r, p.a));
  EXPECT_EQ(p.ac->state, StreamState::Reset);
  EXPECT_TRUE(p.b.drop_finished_closes(kT0));
  EXPECT_TRUE(p.b.closing.empty());

  // A SYN with data is refused too, and its data held nowhere; many SYNs of one peer keep at
  // most its share of the closing list.
  for (int i = 0; i < 100; ++i) {
    auto c = *p.a.connect(p.bob.hash(), kT0, 0, 0);
    StreamingPacket syn = take_packets(*c).at(0);
    syn.payload = Bytes(1000, 7);
    ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(signed_by(syn, p.alice)), kT0 + 1));
  }
  EXPECT_TRUE(p.b.connections.empty());
  EXPECT_EQ(p.b.closing.size(), kMaxClosingPerPeer);
  EXPECT_EQ(p.b.budget->total().held, 0u);
}

// One peer's SYNs take at most its share of the connection slots (beyond, they are refused);
// another peer's SYN is still taken, and a slot given back (a stream let go, or reset for its wait) takes the peer
// in again.
TEST(StreamAccept, OnePeersSynsTakeAtMostItsShareOfTheSlots) {
  const Identity bob_id = identity(0x22);
  StreamManager bob = StreamManager::create(bob_id.destination, bob_id.key, test_support::counting_stream_ids(500));
  const Identity mallory_id = identity(0x66), alice_id = identity(0x11);
  StreamManager mallory =
      StreamManager::create(mallory_id.destination, mallory_id.key, test_support::counting_stream_ids(1));
  StreamManager alice = StreamManager::create(alice_id.destination, alice_id.key, test_support::counting_stream_ids(1));
  const auto syn = [&](StreamManager& from, std::uint64_t now) {
    auto c = from.connect(bob_id.hash(), now, 0, 0);
    EXPECT_TRUE(c);
    return Pair::deliver(**c, bob, now);
  };
  std::vector<ConnectionPtr> taken;
  for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
    auto made = syn(mallory, kT0);
    ASSERT_TRUE(made && *made) << i;
    taken.push_back(bob.accept_queue.front());
    bob.accept_queue.pop_front();
  }
  // Beyond the share a SYN is refused: its connection is reset at once, and takes no slot.
  const auto refused = [](const Result<ConnectionPtr>& r) { return r && *r && (*r)->state == StreamState::Reset; };
  EXPECT_TRUE(refused(syn(mallory, kT0)));
  EXPECT_EQ(bob.connections.size(), kMaxConnectionsPerPeer);
  auto other = syn(alice, kT0);
  EXPECT_TRUE(other && *other) << "another peer's SYN is taken";

  ASSERT_TRUE(bob.release(taken.front()->local_stream_id, kT0 + 1));
  auto again = syn(mallory, kT0 + 2);
  ASSERT_TRUE(again && *again) << "a slot let go takes the peer in again";
  EXPECT_TRUE(refused(syn(mallory, kT0 + 2)));
  // The one left waiting is reset for its wait, and its slot is the peer's again.
  EXPECT_TRUE(bob.expire_unaccepted(kT0 + 2 + kAcceptTimeoutMs));
  auto after_expiry = syn(mallory, kT0 + 3 + kAcceptTimeoutMs);
  EXPECT_TRUE(after_expiry && *after_expiry);
}

}  // namespace
}  // namespace streaming::test
