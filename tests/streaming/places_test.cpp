// A destination's 1,024 connection places, with the connections the peers' SYNs made put in
// by hand as a SYN leaves them: at the bound a new connection (a SYN's, or our own connect's)
// takes the place of an idle connection a peer's SYN made, one that carried no data for
// kInUseMs, of the peer whose SYNs hold the most, the one idle the longest; with none idle, of
// the new one made the earliest. That connection is reset and let go. A connection in use, or
// one we opened, never gives up its place; a SYN that finds none is refused with a RESET at
// once, within the destination's rate of refusals, and resets nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// The peer's SYNs hold n of bob's connections, each with `unread` bytes of the peer's taken when
// it was made (none: it carried none), made 100 ms apart from base_ms + 100 ms on but for the
// one in the middle, made at base_ms: the idlest. The connections, in order.
std::vector<ConnectionPtr> hold(StreamManager& m, const common::Hash& peer, std::size_t n, std::uint64_t base_ms = kT0,
                                std::size_t unread = 100) {
  std::vector<ConnectionPtr> held;
  for (std::size_t i = 0; i < n; ++i) {
    held.push_back(taken_by_hand(m, peer, i == n / 2 ? base_ms : base_ms + 100 * (i + 1), unread));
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

// A hash as hashes are, spread over the whole range, from its number (splitmix64); with
// `last`, one whose first byte is 0xF0 or more, so that it sorts after 15 hashes of 16.
common::Hash spread_hash(std::uint64_t n, bool last) {
  common::Hash h{};
  std::uint64_t x = n * 4 + 1;
  for (std::size_t i = 0; i < h.bytes.size(); i += 8) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(h.bytes.data() + i, &z, sizeof z);
  }
  if (last) h.bytes[0] |= 0xF0;
  return h;
}

// The connection's peer sends it 64 bytes of data, which its manager takes at `at` and its
// application reads.
void data_from_peer(StreamManager& m, StreamConnection& c, std::uint64_t at) {
  StreamingPacket d;
  d.send_stream_id = c.local_stream_id;
  d.receive_stream_id = c.remote_stream_id;
  d.seq = c.next_expected;
  d.flags = kNoAck;
  d.payload = Bytes(64, 'd');
  const std::uint32_t expected = c.next_expected;
  ASSERT_TRUE(m.handle_incoming_i2cp(envelope(d), at));
  ASSERT_EQ(c.next_expected, expected + 1) << "the data was not taken";
  (void)c.read_available();
}

// Whether the connection still holds its place, open.
bool holds_place(const StreamManager& m, const ConnectionPtr& c) {
  return c->state == StreamState::Established && find(m.connections, c) != nullptr;
}

// The slots the connections hold, as the slot tally must count them.
std::size_t slots_held(const StreamManager& m) {
  std::size_t n = 0;
  for (const ConnectionPtr& c : m.connections) n += c->inbound_slot.bytes();
  return n;
}

// Bob's 1,024 places full as each case holds them: connections idle (their data taken minutes
// ago), in use (their data taken a second ago) or new (made within the minute, no data yet);
// then alice's SYN, or bob's own connect. Which connection, if any, gives up its place, and what
// the newcomer gets.
TEST(StreamPlaces, AtTheBoundANewcomerTakesTheLargestHoldersConnectionIdleTheLongest) {
  enum class Newcomer { AlicesSyn, BobsConnect };
  enum class Use { Idle, InUse, New };
  // Long after every idle connection's data.
  constexpr std::uint64_t kNow = kT0 + 100'000 + kInUseMs;
  struct Holder {
    common::Hash peer;
    std::size_t n;
    std::uint64_t idlest_ms = kT0;  // when its idlest connection carried data, or was made
    Use use = Use::Idle;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;  // made by SYNs, in order
    std::size_t bobs_own;         // bob's own connects besides
    Newcomer newcomer;
    std::optional<std::size_t> displaced;  // the holder whose connection goes; none: nobody's
    std::string answer;
  };
  Pair proto;
  const common::Hash alice = proto.alice.hash();
  // Holder 4, third in the list, is the idlest by the time given.
  const auto four = [](Use use, std::optional<std::uint64_t> idlest_of_4_by = std::nullopt) {
    const std::uint64_t base = use == Use::New ? kNow - 60'000 : kT0;
    std::vector<Holder> h = {{holder(3), 256, base, use}, {holder(1), 256, base, use}, {holder(4), 256, base, use},
                             {holder(2), 256, base, use}};
    if (idlest_of_4_by) h[2].idlest_ms = base - *idlest_of_4_by;
    return h;
  };
  const auto one_each = [](std::vector<Holder> h, std::size_t n, std::uint64_t idlest_ms) {
    for (std::size_t i = 0; i < n; ++i) h.push_back({spread_hash(i, false), 1, idlest_ms});
    return h;
  };
  const Case cases[] = {
      {"four peers hold 256 each: alice's SYN takes the idlest, whatever its peer's hash", four(Use::Idle, 5000), 0,
       Newcomer::AlicesSyn, 2, "taken"},
      {"four peers hold 256 each, idle alike: alice's SYN takes the first made", four(Use::Idle), 0,
       Newcomer::AlicesSyn, 0, "taken"},
      {"one peer holds 256, 768 hold one each, idler: the largest holder's goes",
       one_each({{holder(1), 256}}, 768, kT0 - 100'000), 0, Newcomer::AlicesSyn, 0, "taken"},
      {"the largest holder's 256 in use: the next largest's goes, not the idler one's of fewer",
       {{holder(1), 256, kT0, Use::InUse}, {holder(2), 256}, {holder(3), 255, kT0 - 100'000}}, 257,
       Newcomer::AlicesSyn, 1, "taken"},
      {"the largest holder's 256 new, another's 255 idle: the idle one goes",
       {{holder(1), 256, kNow - 60'000, Use::New}, {holder(2), 255}}, 513, Newcomer::AlicesSyn, 1, "taken"},
      {"four peers' 1,024 new, none idle: alice's SYN takes the one made the earliest", four(Use::New, 5000), 0,
       Newcomer::AlicesSyn, 2, "taken"},
      {"alice holds 255, another 255 idler, bob's own 514: alice's SYN takes the other's",
       {{alice, 255}, {holder(5), 255, kT0 - 5000}}, 514, Newcomer::AlicesSyn, 1, "taken"},
      {"alice holds 255, idler than another 255, bob's own 514: alice's SYN takes her own",
       {{alice, 255, kT0 - 5000}, {holder(5), 255}}, 514, Newcomer::AlicesSyn, 0, "taken"},
      {"alice holds her 256: her SYN refused",
       {{alice, 256}, {holder(1), 256}, {holder(2), 256}, {holder(3), 256}}, 0, Newcomer::AlicesSyn, std::nullopt,
       "refused"},
      {"four peers' 1,024 in use: alice's SYN refused", four(Use::InUse), 0, Newcomer::AlicesSyn, std::nullopt,
       "refused"},
      {"bob's own 1,024: alice's SYN refused", {}, 1024, Newcomer::AlicesSyn, std::nullopt, "refused"},
      {"four peers hold 256 each: bob connects to alice", four(Use::Idle, 5000), 0, Newcomer::BobsConnect, 2,
       "taken"},
      {"four peers' 1,024 in use: bob connects to alice", four(Use::InUse), 0, Newcomer::BobsConnect, std::nullopt,
       "protocol error: too many connections"},
      {"bob's own 1,024: bob connects", {}, 1024, Newcomer::BobsConnect, std::nullopt,
       "protocol error: too many connections"},
  };
  for (const Case& k : cases) {
    Pair p;
    std::vector<std::vector<ConnectionPtr>> held;
    for (const Holder& h : k.holders) {
      held.push_back(hold(p.b, h.peer, h.n, h.idlest_ms, h.use == Use::New ? 0 : 100));
      if (h.use != Use::InUse) continue;
      for (const ConnectionPtr& c : held.back()) ASSERT_NO_FATAL_FAILURE(data_from_peer(p.b, *c, kNow - 1000));
    }
    for (std::size_t i = 0; i < k.bobs_own; ++i) ASSERT_TRUE(p.b.connect(holder(9), kT0, 0, 0)) << k.name;
    ASSERT_EQ(p.b.connections.size(), kMaxConnections) << k.name;
    const std::size_t budget_before = p.b.budget->total().held;
    const std::size_t slots_before = p.b.inbound_slots->total().held;
    const std::size_t gone_held = k.displaced ? held[*k.displaced][held[*k.displaced].size() / 2]->unread().size() : 0;

    Result<ConnectionPtr> made = nullptr;
    ConnectionPtr alices;
    if (k.newcomer == Newcomer::AlicesSyn) {
      alices = *p.a.connect(p.bob.hash(), kNow, 0, 0);
      made = p.b.handle_incoming_i2cp(alices->outbox.back(), kNow);
    } else {
      made = p.b.connect(alice, kNow, 0, 0);
    }
    const bool refused = made && *made && (*made)->state == StreamState::Reset;
    EXPECT_EQ(refused ? "refused" : text_of(made), k.answer) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, slots_held(p.b)) << k.name;

    if (k.displaced) {
      // The holder's connection idle the longest gave up its place: reset, its RESET sent, its
      // slot and bytes given back, held until the RESET is handed on.
      const std::vector<ConnectionPtr>& theirs = held[*k.displaced];
      const ConnectionPtr gone = theirs[theirs.size() / 2];
      expect_reset_to(*gone, p.bob, k.name);
      EXPECT_EQ(find(p.b.connections, gone), nullptr) << k.name;
      EXPECT_EQ(p.b.closing.size(), 1u) << k.name;
      EXPECT_EQ(p.b.inbound_slots->held_from(gone->peer_hash),
                theirs.size() - 1 + (k.newcomer == Newcomer::AlicesSyn && gone->peer_hash == alice ? 1 : 0))
          << k.name;
      EXPECT_EQ(p.b.budget->total().held, budget_before - gone_held) << k.name;
      for (const auto& others : held) {
        for (const ConnectionPtr& c : others) {
          if (c != gone) {
            EXPECT_EQ(c->state, StreamState::Established) << k.name;
          }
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
  // Holder 1's 256th, idle the longest of all, still waiting to be accepted, as accept_syn
  // leaves it.
  const ConnectionPtr waiting = taken_by_hand(p.b, holder(1), kT0 - 1, 100);
  waiting->accept_by_ms = kT0 + kInUseMs + 300'000 + kAcceptTimeoutMs;
  p.b.accept_queue.push_back(waiting);
  ASSERT_EQ(p.b.connections.size(), kMaxConnections);
  const ConnectionPtr alices = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  auto made = p.b.handle_incoming_i2cp(alices->outbox.back(), kT0 + kInUseMs + 300'000);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->state, StreamState::Established);
  expect_reset_to(*waiting, p.bob, "the waiting connection");
  ASSERT_EQ(p.b.accept_queue.size(), 1u);
  EXPECT_EQ(p.b.accept_queue.front(), *made);
}

// The connection's peer sends it what an idle peer sends, an empty packet with the next
// sequence number (a probe) and a plain acknowledgement, which its manager takes at `at`.
void probe_from_peer(StreamManager& m, StreamConnection& c, std::uint64_t at) {
  StreamingPacket probe;
  probe.send_stream_id = c.local_stream_id;
  probe.receive_stream_id = c.remote_stream_id;
  probe.seq = c.next_expected;
  StreamingPacket ack = probe;
  ack.seq = 0;
  const std::uint32_t expected = c.next_expected;
  ASSERT_TRUE(m.handle_incoming_i2cp(envelope(probe), at));
  ASSERT_TRUE(m.handle_incoming_i2cp(envelope(ack), at));
  ASSERT_EQ(c.next_expected, expected + 1) << "the probe was not taken";
  ASSERT_EQ(c.last_heard_ms, at);
}

// Bob's 1,024 places hold streams in use, which carried data a second before (their peers'
// data, taken and read, or bob's own written), and streams idle for 10 minutes, one per hash
// (none carried data). Then a flood of SYNs from hashes never seen, each stream taken by bob's
// application: each takes the place of an idle stream, and every stream in use keeps its place.
// Streams whose peers sent only a probe and an acknowledgement a second before are idle too: they
// carried nothing, and go first, the idlest.
TEST(StreamPlaces, SynsOfFreshHashesNeverTakeThePlaceOfAStreamInUse) {
  enum class Traffic { PeersData, BobsWrites, PeersProbes };
  struct Case {
    const char* name;
    std::size_t peers;  // honest peers
    std::size_t each;   // their streams, each
    Traffic traffic;    // what their streams carried a second before the SYNs
    std::size_t syns;
    bool ground;  // the idle streams' and the SYNs' hashes sort last
  };
  const Case cases[] = {
      {"100 peers' streams in use, 924 idle of a hash each, 200 fresh hashes", 100, 1, Traffic::PeersData, 200, false},
      {"the same, the idle and the fresh hashes ground to sort last", 100, 1, Traffic::PeersData, 200, true},
      {"one peer's 200 streams in use, 824 idle of a hash each, 250 fresh hashes", 1, 200, Traffic::PeersData, 250,
       false},
      {"100 streams in use by bob's writes, 924 idle of a hash each, 200 fresh hashes", 100, 1, Traffic::BobsWrites,
       200, false},
      {"100 streams whose peers only probed, 924 idle of a hash each, 200 fresh hashes", 100, 1, Traffic::PeersProbes,
       200, false},
  };
  constexpr std::uint64_t kNow = kT0 + 10 * 60'000;
  for (const Case& k : cases) {
    Pair p;
    std::vector<ConnectionPtr> honest;
    for (std::size_t peer = 0; peer < k.peers; ++peer) {
      for (std::size_t i = 0; i < k.each; ++i) honest.push_back(taken_by_hand(p.b, spread_hash(peer, false), kT0));
    }
    const std::size_t idle = kMaxConnections - honest.size();
    for (std::size_t i = 0; i < idle; ++i) taken_by_hand(p.b, spread_hash(10'000 + i, k.ground), kT0 + 60'000);
    for (const ConnectionPtr& c : honest) {
      switch (k.traffic) {
        case Traffic::PeersData: ASSERT_NO_FATAL_FAILURE(data_from_peer(p.b, *c, kNow - 1000)); break;
        case Traffic::BobsWrites: ASSERT_EQ(c->write(Bytes(64, 'w'), kNow - 1000).value_or(0), 64u); break;
        case Traffic::PeersProbes: ASSERT_NO_FATAL_FAILURE(probe_from_peer(p.b, *c, kNow - 1000)); break;
      }
    }

    std::size_t taken = 0;
    for (std::size_t s = 0; s < k.syns; ++s) {
      const Identity fresh = fresh_identity(static_cast<std::uint32_t>(s), k.ground);
      const Result<ConnectionPtr> made = p.b.handle_incoming_i2cp(syn_of(fresh, p.bob.hash()), kNow + s);
      if (made && *made && (*made)->state == StreamState::Established) ++taken;
      p.b.accept_queue.clear();  // the application takes every stream
    }
    const auto left =
        std::count_if(honest.begin(), honest.end(), [&](const ConnectionPtr& c) { return holds_place(p.b, c); });
    std::printf("[ info ] %s: %zd of %zu honest streams left, %zu of %zu SYNs taken\n", k.name, left, honest.size(),
                taken, k.syns);
    EXPECT_EQ(static_cast<std::size_t>(left), k.traffic == Traffic::PeersProbes ? 0 : honest.size()) << k.name;
    EXPECT_EQ(taken, k.syns) << k.name << ": idle streams were there to give their places";
    EXPECT_EQ(p.b.connections.size(), kMaxConnections) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, slots_held(p.b)) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, kMaxConnections) << k.name;
  }
}

// Bob's 1,024 places hold streams whose data was taken 5 minutes ago and that carried nothing
// since. A browser opens 6 streams at once to bob: each SYN takes the place of one of them, so
// the browser's peer gets 6, however many streams the others hold each.
TEST(StreamPlaces, ABrowsersParallelStreamsGetTheirPlacesBesideStreamsIdleForMinutes) {
  struct Case {
    const char* name;
    std::size_t peers;  // the idle streams' peers, 1,024 / peers streams each
  };
  const Case cases[] = {{"1,024 hashes with an idle stream each", 1024}, {"4 hashes with 256 idle streams each", 4}};
  constexpr std::size_t kParallel = 6;
  constexpr std::uint64_t kNow = kT0 + 5 * 60'000;
  for (const Case& k : cases) {
    Pair p;
    std::vector<ConnectionPtr> idle;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      idle.push_back(taken_by_hand(p.b, spread_hash(i % k.peers, false), kT0 - 1000));
      ASSERT_NO_FATAL_FAILURE(data_from_peer(p.b, *idle.back(), kT0));
    }
    std::vector<ConnectionPtr> browser;
    for (std::size_t i = 0; i < kParallel; ++i) browser.push_back(*p.a.connect(p.bob.hash(), kNow, 0, 0));
    for (const ConnectionPtr& c : browser) {
      // Bob's answer, a SYN-ACK or a RESET, goes back at once.
      const Result<ConnectionPtr> answer = Pair::deliver(*c, p.b, kNow);
      ASSERT_TRUE(answer && *answer) << k.name;
      EXPECT_TRUE(Pair::deliver(**answer, p.a, kNow)) << k.name;
    }
    const auto got = std::count_if(browser.begin(), browser.end(),
                                   [](const ConnectionPtr& c) { return c->state == StreamState::Established; });
    const auto gave_way = std::count_if(idle.begin(), idle.end(), [&](const ConnectionPtr& c) { return !holds_place(p.b, c); });
    std::printf("[ info ] %s: the browser got %zd of %zu streams, %zd idle streams gave way\n", k.name, got, kParallel,
                gave_way);
    EXPECT_EQ(static_cast<std::size_t>(got), kParallel) << k.name;
    EXPECT_EQ(static_cast<std::size_t>(gave_way), kParallel) << k.name;
    EXPECT_EQ(p.b.inbound_slots->held_from(p.alice.hash()), kParallel) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, slots_held(p.b)) << k.name;
  }
}

// A SYN that finds no place resets nothing: not a stream in use, not one waiting in the accept
// queue. It is refused with a RESET, or, at a full accept queue whose peers wait with as many as
// its own, dropped.
TEST(StreamPlaces, ASynThatFindsNoPlaceResetsNothing) {
  struct Case {
    const char* name;
    std::size_t waiting;      // of the 1,024 in use, waiting in the accept queue
    bool own_peer_waits;      // one of the waiting is the SYN's own peer's
    std::string answer;       // "refused", or the error of a SYN dropped
  };
  const Case cases[] = {
      {"1,024 streams in use, a hash each", 0, false, "refused"},
      {"1,024 in use, 24 of them waiting to be accepted", 24, false, "refused"},
      {"1,024 in use, 64 waiting to be accepted, one of them the SYN's peer's", kMaxAcceptQueue, true,
       "protocol error: too many inbound connections, SYN dropped"},
  };
  constexpr std::uint64_t kNow = kT0 + 10 * 60'000;
  for (const Case& k : cases) {
    Pair p;
    const Identity fresh = fresh_identity(7, false);
    std::vector<ConnectionPtr> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      const bool own = k.own_peer_waits && i == 0;
      held.push_back(taken_by_hand(p.b, own ? fresh.hash() : spread_hash(i, false), kT0));
      if (i < k.waiting) {
        held.back()->accept_by_ms = kNow + kAcceptTimeoutMs;
        p.b.accept_queue.push_back(held.back());
      }
      ASSERT_NO_FATAL_FAILURE(data_from_peer(p.b, *held.back(), kNow - 1000));
    }
    const std::size_t budget_before = p.b.budget->total().held;
    const Result<ConnectionPtr> made = p.b.handle_incoming_i2cp(syn_of(fresh, p.bob.hash()), kNow);
    const bool refused = made && *made && (*made)->state == StreamState::Reset;
    EXPECT_EQ(refused ? "refused" : text_of(made), k.answer) << k.name;
    const auto kept = std::count_if(held.begin(), held.end(), [&](const ConnectionPtr& c) { return holds_place(p.b, c); });
    std::printf("[ info ] %s: %zd of %zu streams kept their places\n", k.name, kept, held.size());
    EXPECT_EQ(static_cast<std::size_t>(kept), held.size()) << k.name;
    // The accept queue as it was: the same streams, in the same order.
    EXPECT_TRUE(std::equal(p.b.accept_queue.begin(), p.b.accept_queue.end(), held.begin(),
                           held.begin() + static_cast<std::ptrdiff_t>(k.waiting)) &&
                p.b.accept_queue.size() == k.waiting)
        << k.name;
    // Only the refusal is held closing.
    EXPECT_EQ(p.b.closing.size(), refused ? 1u : 0u) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, kMaxConnections) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, slots_held(p.b)) << k.name;
    EXPECT_EQ(p.b.budget->total().held, budget_before) << k.name;
  }
}

// Bob's 1,024 places hold streams of hashes never seen before, each made by a SYN that carried
// 100 bytes, a millisecond apart, and taken by bob's application. A SYN's own data needs no way back
// to its sender, so it earns no place: a minute on, with nothing since, alice's SYN takes the
// place of the one made the earliest. Streams whose peers sent data after their SYNs as well
// are in use, and alice's SYN is refused.
TEST(StreamPlaces, DataWithASynAloneEarnsNoPlace) {
  struct Case {
    const char* name;
    bool data_after;     // each peer sent 64 bytes more, after its SYN
    std::string answer;  // "taken" (the first made gives way) or "refused"
  };
  const Case cases[] = {
      {"1,024 fresh hashes' SYNs with data, nothing since", false, "taken"},
      {"1,024 fresh hashes' SYNs with data, and data after", true, "refused"},
  };
  constexpr std::uint64_t kNow = kT0 + 60'000;
  for (const Case& k : cases) {
    Pair p;
    const common::Hash bob = p.bob.hash();
    std::vector<ConnectionPtr> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      const std::uint64_t at = kT0 + i;
      const Result<ConnectionPtr> made =
          p.b.handle_incoming_i2cp(syn_of(fresh_identity(static_cast<std::uint32_t>(1000 + i), false), bob, 100), at);
      ASSERT_TRUE(made && *made && (*made)->state == StreamState::Established) << k.name << ", SYN " << i;
      p.b.accept_queue.clear();  // the application takes every stream
      (void)(*made)->read_available();
      held.push_back(*made);
    }
    if (k.data_after) {
      for (const ConnectionPtr& c : held) ASSERT_NO_FATAL_FAILURE(data_from_peer(p.b, *c, kT0 + 2000));
    }
    const Result<ConnectionPtr> made = p.b.handle_incoming_i2cp(syn_of(p.alice, p.bob.hash()), kNow);
    const bool refused = made && *made && (*made)->state == StreamState::Reset;
    EXPECT_EQ(refused ? "refused" : text_of(made), k.answer) << k.name;
    const auto kept = std::count_if(held.begin(), held.end(), [&](const ConnectionPtr& c) { return holds_place(p.b, c); });
    std::printf("[ info ] %s: alice's SYN %s, %zd of %zu streams kept their places\n", k.name,
                refused ? "refused" : text_of(made).c_str(), kept, held.size());
    if (k.answer == "taken") {
      EXPECT_FALSE(holds_place(p.b, held.front())) << k.name << ": the first made gave no way";
      EXPECT_EQ(static_cast<std::size_t>(kept), held.size() - 1) << k.name;
    } else {
      EXPECT_EQ(static_cast<std::size_t>(kept), held.size()) << k.name;
    }
    EXPECT_EQ(p.b.inbound_slots->total().held, kMaxConnections) << k.name;
    EXPECT_EQ(p.b.inbound_slots->total().held, slots_held(p.b)) << k.name;
  }
}

}  // namespace
}  // namespace streaming::test
