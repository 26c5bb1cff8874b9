// A destination's 1,024 connection places, with the connections the peers' SYNs made put in
// by hand as a SYN leaves them: at the bound a new connection (a SYN's, or our own connect's)
// whose peer's SYNs hold fewer connections than the largest holder's takes the place of that
// holder's connection idle the longest, which is reset and let go; a SYN that finds no place is
// refused with a RESET at once, within the destination's rate of refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

std::string text_of(const Result<ConnectionPtr>& r) { return r ? "taken" : error_text(r.error()); }

// A peer that sends no SYN here: only its hash.
common::Hash holder(std::uint8_t n) {
  common::Hash h{};
  h.bytes.fill(0x80);
  h.bytes[0] = n;
  return h;
}

// The peer's SYNs hold n of bob's connections, heard from a second apart but for the one in
// the middle, heard from the longest ago (at kT0); the connections, in order.
std::vector<ConnectionPtr> hold(StreamManager& m, const common::Hash& peer, std::size_t n) {
  std::vector<ConnectionPtr> held;
  for (std::size_t i = 0; i < n; ++i) {
    held.push_back(taken_by_hand(m, peer, i == n / 2 ? kT0 : kT0 + 1000 * (i + 1), 100));
  }
  return held;
}

// The packets of the connection's outbox, decoded; the outbox is left as it is.
std::vector<StreamingPacket> outbox_packets(const StreamConnection& c) {
  StreamConnection copy;
  copy.outbox = c.outbox;
  return take_packets(copy);
}

// A signed RESET with FROM, as bob sends it, to the peer's stream of the connection.
void expect_reset_to(const StreamConnection& c, const Identity& bob, const char* name) {
  EXPECT_EQ(c.state, StreamState::Reset) << name;
  const std::vector<StreamingPacket> sent = outbox_packets(c);
  ASSERT_EQ(sent.size(), 1u) << name;
  EXPECT_EQ(sent[0].send_stream_id, c.remote_stream_id) << name;
  EXPECT_EQ(sent[0].flags, kReset | kSignatureIncluded | kFromIncluded) << name;
  EXPECT_EQ(sent[0].from, bob.destination) << name;
  EXPECT_TRUE(sent[0].verify_signature(bob.destination)) << name;
}

const ConnectionPtr* find(const std::vector<ConnectionPtr>& list, const ConnectionPtr& c) {
  const auto at = std::find(list.begin(), list.end(), c);
  return at == list.end() ? nullptr : &*at;
}

// Bob's 1,024 places full as each case holds them; then alice's SYN, or bob's own connect.
// Which connection, if any, gives up its place, and what the newcomer gets.
TEST(StreamPlaces, AtTheBoundANewcomerTakesTheLargestHoldersConnectionIdleTheLongest) {
  enum class Newcomer { AlicesSyn, BobsConnect };
  struct Case {
    const char* name;
    std::vector<std::pair<common::Hash, std::size_t>> holders;  // made by SYNs, in order
    std::size_t bobs_own;                                       // bob's own connects besides
    Newcomer newcomer;
    std::optional<std::size_t> displaced;  // the holder whose connection goes; none: nobody's
    std::string answer;
  };
  Pair proto;
  const common::Hash alice = proto.alice.hash();
  const Case cases[] = {
      {"four peers hold 256 each: alice's SYN",
       {{holder(3), 256}, {holder(1), 256}, {holder(4), 256}, {holder(2), 256}},
       0,
       Newcomer::AlicesSyn,
       1,  // of the four that hold as many, the first by hash
       "taken"},
      {"one peer holds 256, 768 one each: alice's SYN",
       [] {
         std::vector<std::pair<common::Hash, std::size_t>> h = {{holder(1), 256}};
         for (std::size_t i = 0; i < 768; ++i) {
           common::Hash one{};
           one.bytes[0] = static_cast<std::uint8_t>(i);
           one.bytes[1] = static_cast<std::uint8_t>(i >> 8);
           h.push_back({one, 1});
         }
         return h;
       }(),
       0,
       Newcomer::AlicesSyn,
       0,
       "taken"},
      {"alice holds 100, another 255, bob's own 669: alice's SYN",
       {{alice, 100}, {holder(5), 255}},
       669,
       Newcomer::AlicesSyn,
       1,
       "taken"},
      {"alice holds 255, another 255, bob's own 514: alice's SYN refused",
       {{alice, 255}, {holder(5), 255}},
       514,
       Newcomer::AlicesSyn,
       std::nullopt,
       "refused"},
      {"alice holds her 256: her SYN refused",
       {{alice, 256}, {holder(1), 256}, {holder(2), 256}, {holder(3), 256}},
       0,
       Newcomer::AlicesSyn,
       std::nullopt,
       "refused"},
      {"bob's own 1,024: alice's SYN refused", {}, 1024, Newcomer::AlicesSyn, std::nullopt, "refused"},
      {"four peers hold 256 each: bob connects to alice",
       {{holder(3), 256}, {holder(1), 256}, {holder(4), 256}, {holder(2), 256}},
       0,
       Newcomer::BobsConnect,
       1,
       "taken"},
      {"alice and three others hold 256 each: bob connects to alice",
       {{alice, 256}, {holder(1), 256}, {holder(2), 256}, {holder(3), 256}},
       0,
       Newcomer::BobsConnect,
       std::nullopt,
       "protocol error: too many connections"},
      {"bob's own 1,024: bob connects", {}, 1024, Newcomer::BobsConnect, std::nullopt,
       "protocol error: too many connections"},
  };
  for (const Case& k : cases) {
    Pair p;
    std::vector<std::vector<ConnectionPtr>> held;
    for (const auto& [peer, n] : k.holders) held.push_back(hold(p.b, peer, n));
    for (std::size_t i = 0; i < k.bobs_own; ++i) ASSERT_TRUE(p.b.connect(holder(9), kT0, 0, 0)) << k.name;
    ASSERT_EQ(p.b.connections.size(), kMaxConnections) << k.name;
    const std::size_t budget_before = p.b.budget->total().held;
    const std::size_t slots_before = p.b.inbound_slots->total().held;

    Result<ConnectionPtr> made = nullptr;
    ConnectionPtr alices;
    if (k.newcomer == Newcomer::AlicesSyn) {
      alices = *p.a.connect(p.bob.hash(), kT0, 0, 0);
      made = p.b.handle_incoming_i2cp(alices->outbox.back(), kT0 + 2000);
    } else {
      made = p.b.connect(alice, kT0 + 2000, 0, 0);
    }
    const bool refused = made && *made && (*made)->state == StreamState::Reset;
    EXPECT_EQ(refused ? "refused" : text_of(made), k.answer) << k.name;

    if (k.displaced) {
      // The holder's connection heard from the longest ago gave up its place: reset, its RESET
      // sent, its slot and bytes given back, held until the RESET is handed on.
      const std::vector<ConnectionPtr>& theirs = held[*k.displaced];
      const ConnectionPtr gone = theirs[theirs.size() / 2];
      expect_reset_to(*gone, p.bob, k.name);
      EXPECT_EQ(find(p.b.connections, gone), nullptr) << k.name;
      EXPECT_EQ(p.b.closing.size(), 1u) << k.name;
      EXPECT_EQ(p.b.inbound_slots->held_from(gone->peer_hash), theirs.size() - 1) << k.name;
      EXPECT_EQ(p.b.budget->total().held, budget_before - 100) << k.name;
      for (const ConnectionPtr& c : theirs) {
        if (c != gone) {
          EXPECT_EQ(c->state, StreamState::Established) << k.name;
        }
      }
      ASSERT_TRUE(made && *made) << k.name;
      EXPECT_NE(find(p.b.connections, *made), nullptr) << k.name;
      EXPECT_EQ(p.b.connections.size(), kMaxConnections) << k.name;
      if (k.newcomer == Newcomer::AlicesSyn) {
        EXPECT_EQ(p.b.inbound_slots->total().held, slots_before) << k.name;
        EXPECT_EQ(p.b.accept_queue.size(), 1u) << k.name;
      }
      continue;
    }
    // Nobody gave up a place.
    EXPECT_EQ(p.b.connections.size(), kMaxConnections) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, slots_before) << k.name;
    EXPECT_EQ(p.b.budget->total().held, budget_before) << k.name;
    for (const auto& theirs : held) {
      for (const ConnectionPtr& c : theirs) EXPECT_EQ(c->state, StreamState::Established) << k.name;
    }
    if (refused) {
      // Alice learns at once: the RESET to her SYN's stream, held until handed on, resets it.
      ASSERT_EQ(p.b.closing.size(), 1u) << k.name;
      expect_reset_to(**made, p.bob, k.name);
      EXPECT_EQ((*made)->remote_stream_id, alices->local_stream_id) << k.name;
      EXPECT_TRUE(Pair::deliver(**made, p.a)) << k.name;
      EXPECT_EQ(alices->state, StreamState::Reset) << k.name;
    }
  }
}

// SYNs that find no place are refused at kRefusalBurst at once and kRefusalsPerSecond after;
// beyond, they are dropped unanswered and come again with their sender's resends. A SYN sent
// again after its refusal is refused again.
TEST(StreamPlaces, SynsThatFindNoPlaceAreRefusedWithinTheRate) {
  Pair p;
  hold(p.b, p.alice.hash(), kMaxConnectionsPerPeer);
  const ConnectionPtr alices = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  const Bytes syn = alices->outbox.back();
  const auto refusals_at = [&](std::uint64_t at, std::size_t tries) {
    std::size_t refused = 0;
    for (std::size_t i = 0; i < tries; ++i) {
      Result<ConnectionPtr> r = p.b.handle_incoming_i2cp(syn, at);
      if (r && *r && (*r)->state == StreamState::Reset) {
        ++refused;
      } else {
        EXPECT_EQ(text_of(r), "protocol error: too many inbound connections from the peer, SYN dropped");
      }
      for (const ClosingConnection& h : p.b.closing) h.connection->outbox.clear();  // handed on
      (void)p.b.drop_finished_closes(at);
    }
    return refused;
  };
  struct Step {
    std::uint64_t after_ms;  // since the last step
    std::size_t tries;
    std::size_t refused;
  };
  const Step steps[] = {
      {0, 100, kRefusalBurst},             // the burst, then none
      {1000, 100, kRefusalsPerSecond},     // a second's worth
      {250, 10, kRefusalsPerSecond / 4},   // a quarter second's
      {60'000, 100, kRefusalBurst},        // a minute refills the burst, no more
  };
  std::uint64_t at = kT0;
  for (const Step& s : steps) {
    at += s.after_ms;
    EXPECT_EQ(refusals_at(at, s.tries), s.refused) << "after " << s.after_ms << " ms";
  }
  EXPECT_EQ(p.b.connections.size(), kMaxConnectionsPerPeer) << "a refused SYN took a place";
  EXPECT_TRUE(p.b.closing.empty()) << "refusals handed on stay held";
}

// A connection waiting in the accept queue gives up its place like any other: at the bound it
// leaves the queue too, reset.
TEST(StreamPlaces, AWaitingConnectionGivesUpItsPlaceAndLeavesTheQueue) {
  Pair p;
  hold(p.b, holder(1), 255);
  for (std::uint8_t n = 2; n <= 4; ++n) hold(p.b, holder(n), 256);
  // Holder 1's 256th, heard from the longest ago of its connections, still waiting to be
  // accepted, as accept_syn leaves it.
  const ConnectionPtr waiting = taken_by_hand(p.b, holder(1), kT0 - 1, 100);
  waiting->accept_by_ms = kT0 + kAcceptTimeoutMs;
  p.b.accept_queue.push_back(waiting);
  ASSERT_EQ(p.b.connections.size(), kMaxConnections);
  const ConnectionPtr alices = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  auto made = p.b.handle_incoming_i2cp(alices->outbox.back(), kT0 + 1000);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->state, StreamState::Established);
  expect_reset_to(*waiting, p.bob, "the waiting connection");
  ASSERT_EQ(p.b.accept_queue.size(), 1u);
  EXPECT_EQ(p.b.accept_queue.front(), *made);
}

}  // namespace
}  // namespace streaming::test
