// A connection's outbox on its way out of one router: one garlic message per envelope to
// the peer, the session's LeaseSet2 with the first when asked, the lease chosen in turn.
// The router has no tunnels and the peer's leases name the router itself, so every garlic
// message waits in its own send queue, where the test opens it with the peer's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ed25519.h"
#include "encoding/reader.h"
#include "i2np/message.h"
#include "ratchet/clove.h"
#include "router/random.h"
#include "services/peer_leases.h"
#include "services/streams.h"
#include "services/wake_deadlines.h"
#include "tests/streaming/network_util.h"
#include "tests/streaming/stream_test_util.h"

namespace streaming_test {
namespace {

using P = i2np::I2npPayload;

struct Sent {
  std::uint32_t tunnel_id = 0;
  std::vector<std::pair<std::uint32_t, P>> cloves;  // message id and message
};

struct OneRouter {
  test_support::TestNetwork net;
  router::SamSession* alice = nullptr;
  router::SamSession bob;  // not on the router: the test opens what is sent to it
  streaming::ConnectionPtr connection;

  // With a floodfill, a second router of the network: lookups the router starts are sent.
  explicit OneRouter(bool with_floodfill = false) {
    auto created = with_floodfill ? test_support::TestNetwork::create({.routers = 2, .floodfills = {1}})
                                  : test_support::TestNetwork::create({.routers = 1});
    EXPECT_TRUE(created);
    net = std::move(*created);
    net[0].sessions.push_back(stream_session(net[0], "alice"));
    alice = &net[0].sessions.back();
    bob = stream_session(net[0], "bob");
    connection = *alice->streams->connect(bob.dest_hash, ntcp2_net::read_now().mono_ms, 0, 0);
  }

  router::Router& r() { return net[0]; }

  // Bob's LeaseSet2 in the router's NetDB with leases at the router itself, ending
  // end_offset_s from now (now_s); the LeaseSet2 itself lives expires_s.
  void store_bob_lease_set(const std::vector<std::uint32_t>& tunnel_ids, std::int64_t end_offset_s = 600,
                           std::uint16_t expires_s = 600, std::uint32_t now_s = ntcp2_net::read_now().wall_s()) {
    common::LeaseSet2 ls;
    ls.destination = bob.destination;
    ls.published = now_s;
    ls.expires = expires_s;
    ls.encryption_keys.push_back(
        {common::CryptoPublicKeyType::X25519, Bytes(bob.x25519_public->begin(), bob.x25519_public->end())});
    for (std::uint32_t id : tunnel_ids) {
      ls.leases.push_back({r().router_hash(), id, static_cast<std::uint32_t>(now_s + end_offset_s)});
    }
    const auto signature = crypto::ed25519_sign(*bob.signing_key, *ls.signing_bytes());
    ls.signature.assign(signature.begin(), signature.end());
    ASSERT_TRUE(r().netdb.store_lease_set2(ls, now_s));
  }

  void flush(std::size_t key_size, bool force, std::uint32_t fallback_tunnel = 4242) {
    const Bytes key(bob.x25519_public->begin(), bob.x25519_public->begin() + static_cast<std::ptrdiff_t>(key_size));
    r().flush_stream_outbound(*alice, *connection, bob.dest_hash, key, r().router_hash(), fallback_tunnel, force,
                              ntcp2_net::read_now());
  }

  // Every garlic message waiting in the router's send queue, opened by bob; the queue is
  // emptied (of lookups for the floodfill too).
  std::vector<Sent> take_sent() {
    std::vector<Sent> out;
    for (const router::PendingPeerSend& e : r().pending_sends) {
      if (std::holds_alternative<P::DatabaseLookup>(e.payload.value)) continue;
      const auto& gateway = std::get<P::TunnelGateway>(e.payload.value);
      encoding::Reader reader(gateway.data);
      auto message = i2np::decode_standard_message(reader);
      EXPECT_TRUE(message);
      const auto& garlic = std::get<P::Garlic>(message->second.value);
      auto opened = bob.ratchet->decrypt_incoming(garlic.data, ntcp2_net::read_now().wall_s());
      EXPECT_TRUE(opened) << (opened ? "" : to_string(opened.error()));
      if (!opened) continue;
      Sent sent{gateway.tunnel_id, {}};
      for (const ratchet::RatchetBlock& block : opened->blocks) {
        const auto* clove = block.get_if<ratchet::RatchetBlock::GarlicClove>();
        if (clove == nullptr) continue;
        auto decoded = ratchet::decode_garlic_clove_i2np(clove->message);
        EXPECT_TRUE(decoded);
        sent.cloves.emplace_back(decoded->first.msg_id, decoded->second);
        if (std::holds_alternative<P::Data>(decoded->second.value)) {
          EXPECT_EQ(clove->delivery, ratchet::CloveDelivery{ratchet::CloveDelivery::Destination{bob.dest_hash}});
        } else {
          EXPECT_EQ(clove->delivery, ratchet::CloveDelivery{ratchet::CloveDelivery::Local{}});
        }
      }
      out.push_back(std::move(sent));
    }
    r().pending_sends.clear();
    return out;
  }
};

TEST(StreamEgress, APeerKeyOfAnotherLengthLeavesTheOutbox) {
  OneRouter t;
  t.store_bob_lease_set({7});
  t.flush(31, true);
  EXPECT_EQ(t.connection->outbox.size(), 1u);
  EXPECT_TRUE(t.r().pending_sends.empty());
}

TEST(StreamEgress, OneGarlicMessagePerEnvelopeTheLeaseSet2WithTheFirst) {
  OneRouter t;
  t.store_bob_lease_set({7});
  ASSERT_EQ(t.connection->write(Bytes(2 * 1730, 'x'), 0), 2u * 1730);  // written before the SYN-ACK: still sent
  const std::deque<Bytes> envelopes = t.connection->outbox;
  ASSERT_EQ(envelopes.size(), 3u);
  t.flush(32, true);
  EXPECT_TRUE(t.connection->outbox.empty());
  const std::vector<Sent> sent = t.take_sent();
  ASSERT_EQ(sent.size(), 3u);
  std::uint32_t last_id = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].tunnel_id, 7u);
    ASSERT_EQ(sent[i].cloves.size(), i == 0 ? 2u : 1u) << i;
    const auto& [data_id, data] = sent[i].cloves.back();
    EXPECT_EQ(std::get<P::Data>(data.value).data, envelopes[i]) << i;
    EXPECT_GT(data_id, last_id);
    last_id = data_id;
  }
  const auto& [store_id, store_message] = sent[0].cloves.front();
  EXPECT_EQ(store_id + 1, sent[0].cloves.back().first);  // taken just before the Data clove's
  const auto& store = std::get<P::DatabaseStore>(store_message.value);
  EXPECT_EQ(store.key, t.alice->dest_hash);
  EXPECT_EQ(store.store_type, common::LeaseSet2::kStoreType);
  EXPECT_EQ(store.reply_token, 0u);
  EXPECT_EQ(store.data, *t.alice->last_lease_set->to_bytes());
}

TEST(StreamEgress, LeasesInTurnEndedOnesOnlyWhenNoneIsCurrentAndTheCallersWithout) {
  OneRouter t;
  t.r().lease_rotation = 4;
  t.store_bob_lease_set({1, 2, 3});
  t.connection->outbox.clear();
  std::vector<std::uint32_t> used;
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(t.connection->send_ack());
    t.flush(32, false);
    const std::vector<Sent> sent = t.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    used.push_back(sent[0].tunnel_id);
  }
  EXPECT_EQ(used, (std::vector<std::uint32_t>{2, 3, 1}));  // 4 mod 3, 5 mod 3, 6 mod 3
  EXPECT_EQ(t.r().lease_rotation, 7);

  // Leases that all ended are still used.
  t.r().netdb.remove_lease_set2(t.bob.dest_hash);
  t.store_bob_lease_set({8, 9}, -10);
  ASSERT_TRUE(t.connection->send_ack());
  t.flush(32, false);
  EXPECT_EQ(t.take_sent().at(0).tunnel_id, 9u);  // 7 mod 2

  // Without a LeaseSet2 the caller's gateway and tunnel, and the counter stays.
  t.r().netdb.remove_lease_set2(t.bob.dest_hash);
  ASSERT_TRUE(t.connection->send_ack());
  t.flush(32, false, 4242);
  EXPECT_EQ(t.take_sent().at(0).tunnel_id, 4242u);
  EXPECT_EQ(t.r().lease_rotation, 8);
}

TEST(StreamEgress, ASessionWithoutRatchetLosesWhatWasMoved) {
  OneRouter t;
  t.store_bob_lease_set({7});
  t.alice->ratchet.reset();
  t.flush(32, true);
  EXPECT_TRUE(t.connection->outbox.empty());
  EXPECT_TRUE(t.r().pending_sends.empty());
  EXPECT_EQ(t.connection->unacked.size(), 1u);  // the SYN comes again with the resend
}

// What a stream with something to send does with the peer's LeaseSet2 as the NetDB holds
// it: packets go through current leases only, and a LeaseSet2 that is missing, has no
// current lease or ends within a minute is looked up.
struct HeldLeaseSet {
  const char* name;
  bool held;
  std::int64_t lease_end_s;  // from now
  std::uint16_t expires_s;
  bool sent;
  bool looked_up;
};

void PrintTo(const HeldLeaseSet& c, std::ostream* os) { *os << c.name; }

class StreamEgressLeases : public ::testing::TestWithParam<HeldLeaseSet> {};

TEST_P(StreamEgressLeases, PacketsGoThroughCurrentLeasesAndTheLeaseSet2IsLookedUpWhenItIsNoneOrEnding) {
  const HeldLeaseSet c = GetParam();
  OneRouter t(/*with_floodfill=*/true);
  if (c.held) t.store_bob_lease_set({7}, c.lease_end_s, c.expires_s);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  EXPECT_EQ(router::flush_to_peer_lease(t.r(), *t.alice, *t.connection, true, now), c.sent);
  EXPECT_EQ(t.connection->outbox.empty(), c.sent);  // what is not sent waits
  const std::vector<Sent> sent = t.take_sent();
  EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
  if (!sent.empty()) {
    EXPECT_EQ(sent[0].tunnel_id, 7u);
  }
  EXPECT_EQ(t.r().has_pending_lookup(t.bob.dest_hash, router::LookupKind::LeaseSet), c.looked_up);
}

INSTANTIATE_TEST_SUITE_P(Held, StreamEgressLeases,
                         ::testing::Values(HeldLeaseSet{"CurrentAndFarFromItsEnd", true, 600, 600, true, false},
                                           HeldLeaseSet{"EndingWithinAMinute", true, 50, 50, true, true},
                                           HeldLeaseSet{"EveryLeaseEndedTheLeaseSet2StillLive", true, -10, 600, false,
                                                        true},
                                           HeldLeaseSet{"None", false, 0, 0, false, true}),
                         [](const ::testing::TestParamInfo<HeldLeaseSet>& p) { return std::string(p.param.name); });

// However many streams wait for a peer's LeaseSet2, it is looked up once per 20 s.
TEST(StreamEgress, APeersLeaseSet2IsLookedUpOncePer20SecondsWhateverTheNumberOfItsStreams) {
  OneRouter t(/*with_floodfill=*/true);
  std::vector<streaming::ConnectionPtr> streams{t.connection};
  for (int i = 0; i < 3; ++i) streams.push_back(*t.alice->streams->connect(t.bob.dest_hash, 0, 0, 0));
  ntcp2_net::Now now = ntcp2_net::read_now();
  const auto lookups_started = [&](const ntcp2_net::Now& at) {
    std::size_t started = 0;
    for (const streaming::ConnectionPtr& c : streams) {
      EXPECT_FALSE(router::flush_to_peer_lease(t.r(), *t.alice, *c, true, at));
      // Each lookup is taken as over at once, so that only the throttle holds the next.
      if (!t.r().pending_lookups.empty()) ++started;
      t.r().pending_lookups.clear();
    }
    return started;
  };
  EXPECT_EQ(lookups_started(now), 1u);
  EXPECT_EQ(lookups_started(now.after(19'999)), 0u);
  EXPECT_EQ(lookups_started(now.after(20'001)), 1u);
  EXPECT_EQ(lookups_started(now.after(30'000)), 0u);
  for (const streaming::ConnectionPtr& c : streams) EXPECT_FALSE(c->outbox.empty());
}

// However many peers they wait for, the streams start at most 64 lookups per 20 s: the
// router's other users of lookups keep their room.
TEST(StreamEgress, TheStreamsStartAtMost64LookupsPer20Seconds) {
  OneRouter t(/*with_floodfill=*/true);
  std::vector<streaming::ConnectionPtr> streams;
  for (int i = 0; i < 100; ++i) {
    auto peer = router::next_rand_32();
    ASSERT_TRUE(peer);
    streams.push_back(*t.alice->streams->connect(common::Hash{*peer}, 0, 0, 0));
  }
  const auto pass = [&](const ntcp2_net::Now& at) {
    for (const streaming::ConnectionPtr& c : streams) {
      EXPECT_FALSE(router::flush_to_peer_lease(t.r(), *t.alice, *c, true, at));
    }
    return t.r().pending_lookups.size();
  };
  const ntcp2_net::Now now = ntcp2_net::read_now();
  EXPECT_EQ(pass(now), router::kMaxStreamLeaseLookups);
  EXPECT_EQ(pass(now.after(10'000)), router::kMaxStreamLeaseLookups);
  t.r().pending_lookups.clear();  // as if they had all ended
  EXPECT_EQ(pass(now.after(20'001)), router::kMaxStreamLeaseLookups);
}

TEST(StreamEgress, TheStreamPassResendsAndFlushesOnceThePeersLeaseSet2IsKnown) {
  OneRouter t;
  ntcp2_net::Now now = ntcp2_net::read_now();
  EXPECT_FALSE(t.r().step_stream_connections(now));  // no LeaseSet2 of bob yet
  EXPECT_EQ(t.connection->outbox.size(), 1u);
  t.store_bob_lease_set({7});
  EXPECT_TRUE(t.r().step_stream_connections(now));
  const std::vector<Sent> first = t.take_sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].cloves.size(), 2u);  // the SYN carries alice's LeaseSet2
  now.mono_ms += 1500;                    // the SYN went out just before now
  EXPECT_TRUE(t.r().step_stream_connections(now));
  const std::vector<Sent> again = t.take_sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].cloves.size(), 2u);
  EXPECT_EQ(std::get<P::Data>(again[0].cloves.back().second.value).data,
            std::get<P::Data>(first[0].cloves.back().second.value).data);
}

// --- The streams' turns at the router's lookups ------------------------------------------

// A hash of which no LeaseSet2 is known.
common::Hash unknown_peer() {
  auto bytes = router::next_rand_32();
  EXPECT_TRUE(bytes);
  return common::Hash{bytes.value_or(std::array<std::uint8_t, 32>{})};
}

bool lookup_pending(const router::Router& r, const common::Hash& peer) {
  return r.has_pending_lookup(peer, router::LookupKind::LeaseSet);
}

// 64 peers whose LeaseSet2s never come hold a stream of alice's each, and each times when its
// stream asks for a lookup: its packet lands, and gives the stream something to send, at the
// first instant of a grid of precision_ms at or after the lookup it last caused has surely
// left the router's window (20,001 ms after it started), and at no other time (the test
// takes back what the stream had to send after each pass: the strongest timing a peer could
// have). The router passes whenever a
// packet lands, the landed stream's flush first as the garlic dispatch makes it, then the
// stream pass's flushes in the order of alice's connections, and every 100 ms besides; a
// lookup unanswered ends after 8 s. From 5 s on, when the 64 hold the whole window, an honest
// stream, first or last of alice's, has something to send at every pass: its lookup starts
// within two windows of then.
struct TimedPeers {
  const char* name;
  std::uint64_t precision_ms;
  bool honest_first;
};

void PrintTo(const TimedPeers& c, std::ostream* os) { *os << c.name; }

class StreamLookupTurnsTimed : public ::testing::TestWithParam<TimedPeers> {};

TEST_P(StreamLookupTurnsTimed, AnHonestStreamsLookupStartsWithinTwoWindowsHoweverOtherPeersTimeTheirs) {
  const TimedPeers c = GetParam();
  constexpr std::uint64_t kWindowMs = router::kLeaseRefreshLookupMs;
  constexpr std::uint64_t kJoinMs = 5'000, kPassEveryMs = 100, kRunMs = 20 * 60 * 1000;
  OneRouter t(/*with_floodfill=*/true);
  router::Router& r = t.r();
  streaming::StreamManager& streams = *t.alice->streams;
  const ntcp2_net::Now start = ntcp2_net::read_now();
  // The fixture's stream to bob is the honest one when it comes first; otherwise it is let go
  // and another to bob comes after the 64.
  if (!c.honest_first) {
    ASSERT_TRUE(streams.release(t.connection->local_stream_id, start.mono_ms));
  }
  struct Timed {
    streaming::ConnectionPtr stream;
    Bytes packet;
    std::uint64_t lands_ms;
  };
  std::vector<Timed> timed;
  for (std::uint64_t i = 0; i < router::kMaxStreamLeaseLookups; ++i) {
    auto opened = streams.connect(unknown_peer(), start.mono_ms, 0, 0);
    ASSERT_TRUE(opened);
    timed.push_back(Timed{*opened, (*opened)->outbox.front(), 10 * i});
    (*opened)->outbox.clear();
  }
  streaming::ConnectionPtr honest = t.connection;
  if (!c.honest_first) {
    auto opened = streams.connect(t.bob.dest_hash, start.mono_ms, 0, 0);
    ASSERT_TRUE(opened);
    honest = *opened;
  }
  ASSERT_EQ(c.honest_first ? streams.connections.front() : streams.connections.back(), honest);
  const std::deque<Bytes> honest_outbox = std::move(honest->outbox);
  honest->outbox.clear();

  bool joined = false;
  std::size_t held_at_join = 0;
  std::optional<std::uint64_t> started_ms;
  std::uint64_t next_pass_ms = 0;
  std::uint64_t at = 0;
  while (!started_ms && at <= kRunMs) {
    at = next_pass_ms;
    for (const Timed& p : timed) at = std::min(at, p.lands_ms);
    if (at == next_pass_ms) next_pass_ms += kPassEveryMs;
    const ntcp2_net::Now now = start.after(at);
    if (!joined && at >= kJoinMs) {
      joined = true;
      held_at_join = static_cast<std::size_t>(std::ranges::count_if(
          r.stream_lease_lookups,
          [&](const router::DestinationAttempt& e) { return now.mono_ms < e.time_ms + kWindowMs; }));
      honest->outbox = honest_outbox;
    }
    for (Timed& p : timed) {
      if (p.lands_ms != at) continue;
      p.stream->outbox.push_back(p.packet);
      (void)router::flush_to_peer_lease(r, *t.alice, *p.stream, false, now);
      p.lands_ms = (at + kWindowMs + 1 + c.precision_ms - 1) / c.precision_ms * c.precision_ms;
    }
    for (std::size_t i = 0; i < streams.connections.size(); ++i) {
      const streaming::ConnectionPtr s = streams.connections[i];
      if (!s->outbox.empty()) (void)router::flush_to_peer_lease(r, *t.alice, *s, false, now);
    }
    if (joined && lookup_pending(r, t.bob.dest_hash)) started_ms = at;
    r.step_pending_lookups(now);
    r.pending_sends.clear();
    for (Timed& p : timed) p.stream->outbox.clear();
  }
  EXPECT_EQ(held_at_join, router::kMaxStreamLeaseLookups);
  ASSERT_TRUE(started_ms) << "no lookup of the honest peer in " << (kRunMs - kJoinMs) / 1000 << " s";
  EXPECT_LE(*started_ms, kJoinMs + 2 * kWindowMs);
  RecordProperty("honest_lookup_after_ms", std::to_string(*started_ms - kJoinMs));
}

INSTANTIATE_TEST_SUITE_P(Timed, StreamLookupTurnsTimed,
                         ::testing::Values(TimedPeers{"To1msHonestFirst", 1, true},
                                           TimedPeers{"To1msHonestLast", 1, false},
                                           TimedPeers{"To10msHonestFirst", 10, true},
                                           TimedPeers{"To10msHonestLast", 10, false}),
                         [](const ::testing::TestParamInfo<TimedPeers>& p) { return std::string(p.param.name); });

// A peer whose LeaseSet2 never comes: the lookups its stream starts, each unanswered, are
// spaced ever further apart, the wait doubling from 20 s to 640 s. Once the LeaseSet2 comes
// and the stream sends, the count starts again: lost anew, it is looked up at once and 20 s
// later.
TEST(StreamLookupTurns, APeerWhoseLookupsFailIsLookedUpEverLessOftenUntilItsLeaseSet2Comes) {
  OneRouter t(/*with_floodfill=*/true);
  router::Router& r = t.r();
  const ntcp2_net::Now start = ntcp2_net::read_now();
  std::vector<std::uint64_t> starts;  // ms after start
  bool pending = false;
  // A pass a second: the stream's flush, then the lookups' time-outs.
  const auto run = [&](std::uint64_t from_ms, std::uint64_t to_ms) {
    for (std::uint64_t at = from_ms; at < to_ms; at += 1000) {
      const ntcp2_net::Now now = start.after(at);
      (void)router::flush_to_peer_lease(r, *t.alice, *t.connection, false, now);
      const bool now_pending = lookup_pending(r, t.bob.dest_hash);
      if (now_pending && !pending) starts.push_back(at);
      pending = now_pending;
      r.step_pending_lookups(now);
      r.pending_sends.clear();
    }
  };
  constexpr std::uint64_t kFailingMs = 40 * 60 * 1000;
  run(0, kFailingMs);
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  EXPECT_EQ(gaps, (std::vector<std::uint64_t>{20'000, 40'000, 80'000, 160'000, 320'000, 640'000, 640'000}));

  const ntcp2_net::Now came = start.after(kFailingMs);
  t.store_bob_lease_set({7}, 600, 600, came.wall_s());
  EXPECT_TRUE(router::flush_to_peer_lease(r, *t.alice, *t.connection, false, came));
  r.pending_sends.clear();
  r.netdb.remove_lease_set2(t.bob.dest_hash);
  ASSERT_EQ(t.connection->write(Bytes(100, 'x'), came.mono_ms), 100u);
  starts.clear();
  run(kFailingMs + 1000, kFailingMs + 61'000);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{kFailingMs + 1000, kFailingMs + 21'000}));
}

// Alice's 100 streams to peers whose LeaseSet2s never come ask first, then carol's one: 64
// lookups start and the others wait. When the window frees, the sessions take turns, so that
// carol's stream is among the first two to start one, however many of alice's asked before.
TEST(StreamLookupTurns, SessionsTakeTurnsSoThatOneSessionsCrowdDoesNotHoldAnothersStreamBack) {
  OneRouter t(/*with_floodfill=*/true);
  router::Router& r = t.r();
  const ntcp2_net::Now start = ntcp2_net::read_now();
  ASSERT_TRUE(t.alice->streams->release(t.connection->local_stream_id, start.mono_ms));
  r.sessions.push_back(stream_session(r, "carol"));
  t.alice = &r.sessions.front();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.alice->streams->connect(unknown_peer(), start.mono_ms, 0, 0));
  const common::Hash carols_peer = unknown_peer();
  ASSERT_TRUE(r.sessions.back().streams->connect(carols_peer, start.mono_ms, 0, 0));

  r.step_stream_connections(start);
  EXPECT_EQ(r.pending_lookups.size(), router::kMaxStreamLeaseLookups);
  EXPECT_FALSE(lookup_pending(r, carols_peer));
  r.pending_lookups.clear();  // as if they had all ended unanswered

  r.step_stream_connections(start.after(router::kLeaseRefreshLookupMs + 1));
  EXPECT_EQ(r.pending_lookups.size(), router::kMaxStreamLeaseLookups);
  const auto carols = std::ranges::find_if(r.pending_lookups, [&](const auto& l) { return l.key == carols_peer; });
  ASSERT_NE(carols, r.pending_lookups.end()) << "carol's stream still waits";
  EXPECT_LE(carols - r.pending_lookups.begin(), 1);
}

// Behind a full window a stream waits for its turn: the router's wait ends the instant the
// oldest lookup leaves the window, and the stream pass then starts the waiting stream's
// lookup, ahead of those of the streams whose lookups just left (not a millisecond before).
TEST(StreamLookupTurns, AWaitingStreamsLookupStartsTheInstantTheWindowHasRoom) {
  OneRouter t(/*with_floodfill=*/true);
  router::Router& r = t.r();
  const ntcp2_net::Now start = ntcp2_net::read_now();
  for (std::size_t i = 0; i < router::kMaxStreamLeaseLookups; ++i) {
    ASSERT_TRUE(t.alice->streams->connect(unknown_peer(), start.mono_ms, 0, 0));
  }
  // Bob's stream, first of alice's, has nothing to send until the 64 hold the window.
  const std::deque<Bytes> aside = std::move(t.connection->outbox);
  t.connection->outbox.clear();
  r.step_stream_connections(start);
  ASSERT_EQ(r.pending_lookups.size(), router::kMaxStreamLeaseLookups);
  t.connection->outbox = aside;
  const ntcp2_net::Now asks = start.after(1000);
  r.step_stream_connections(asks);
  EXPECT_FALSE(lookup_pending(r, t.bob.dest_hash));
  EXPECT_EQ(router::peer_lease_turns_wake_ms(r, asks), start.mono_ms + router::kLeaseRefreshLookupMs);
  EXPECT_LE(router::next_streams_wake_ms(r, asks), start.mono_ms + router::kLeaseRefreshLookupMs);
  r.pending_lookups.clear();

  r.step_stream_connections(start.after(router::kLeaseRefreshLookupMs - 1));
  EXPECT_FALSE(lookup_pending(r, t.bob.dest_hash));
  r.step_stream_connections(start.after(router::kLeaseRefreshLookupMs));
  ASSERT_FALSE(r.pending_lookups.empty());
  EXPECT_EQ(r.pending_lookups.front().key, t.bob.dest_hash);
}

// Thousands of streams ask behind a full window and are then let go, reset or dropped: the
// session's queue never holds more than twice the session's connections and two, and when
// room comes none of them starts a lookup; a waiting stream behind them does. A session that
// ends takes its waiting streams with it, and the others keep their turns.
TEST(StreamLookupTurns, TheQueueKeepsWithinItsBoundAndLosesStreamsThatNoLongerWait) {
  OneRouter t(/*with_floodfill=*/true);
  router::Router& r = t.r();
  const ntcp2_net::Now start = ntcp2_net::read_now();
  streaming::StreamManager& streams = *t.alice->streams;
  ASSERT_TRUE(streams.release(t.connection->local_stream_id, start.mono_ms));
  std::vector<streaming::ConnectionPtr> holding;
  for (std::size_t i = 0; i < router::kMaxStreamLeaseLookups; ++i) {
    holding.push_back(*streams.connect(unknown_peer(), start.mono_ms, 0, 0));
    EXPECT_FALSE(router::flush_to_peer_lease(r, *t.alice, *holding.back(), false, start));
  }
  ASSERT_EQ(r.pending_lookups.size(), router::kMaxStreamLeaseLookups);

  std::size_t most = 0, sweeps = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::size_t before = t.alice->lease_lookup_turns.size();
    const streaming::ConnectionPtr c = *streams.connect(unknown_peer(), start.mono_ms, 0, 0);
    EXPECT_FALSE(router::flush_to_peer_lease(r, *t.alice, *c, false, start));
    ASSERT_TRUE(c->peer_lease_turn_waits);
    most = std::max(most, t.alice->lease_lookup_turns.size());
    if (t.alice->lease_lookup_turns.size() <= before) ++sweeps;
    ASSERT_LE(t.alice->lease_lookup_turns.size(), 2 * streams.connections.size() + 2);
    if (i % 3 == 0) {
      ASSERT_TRUE(streams.release(c->local_stream_id, start.mono_ms));
    } else if (i % 3 == 1) {
      c->reset(start.mono_ms);  // held by the application still, reset
    } else {
      router::remove_stream_by_id(streams, c->local_stream_id);  // gone once c goes
    }
  }
  EXPECT_GT(sweeps, 0u);
  const common::Hash waiting_peer = unknown_peer();
  const streaming::ConnectionPtr waiting = *streams.connect(waiting_peer, start.mono_ms, 0, 0);
  EXPECT_FALSE(router::flush_to_peer_lease(r, *t.alice, *waiting, false, start));

  // Carol's stream waits too, and carol ends.
  r.sessions.push_back(stream_session(r, "carol"));
  t.alice = &r.sessions.front();
  const common::Hash carols_peer = unknown_peer();
  const streaming::ConnectionPtr carols = *r.sessions.back().streams->connect(carols_peer, start.mono_ms, 0, 0);
  EXPECT_FALSE(router::flush_to_peer_lease(r, r.sessions.back(), *carols, false, start));
  EXPECT_EQ(r.sessions.back().lease_lookup_turns.size(), 1u);
  r.end_session("carol", start);
  ASSERT_EQ(r.sessions.size(), 1u);

  r.pending_lookups.clear();
  const ntcp2_net::Now room = start.after(router::kLeaseRefreshLookupMs + 1);
  router::serve_peer_lease_turns(r, room);
  ASSERT_EQ(r.pending_lookups.size(), 1u);
  EXPECT_EQ(r.pending_lookups.front().key, waiting_peer);
  EXPECT_TRUE(t.alice->lease_lookup_turns.empty());
  EXPECT_FALSE(waiting->peer_lease_turn_waits);
  RecordProperty("most_in_queue", std::to_string(most));
  RecordProperty("sweeps", std::to_string(sweeps));
}

// Behind a full window, alice's streams ask in this order: 100 whose peers never answered on
// them, 50 whose peers answered, and 50 whose peers answered but whose last two lookups went
// unanswered (they wait with the first 100). As room comes, alice's turns go to the answered
// and to the others in turn, each queue in the order its streams asked, and to the others
// alone once no answered stream waits: of the first 64 lookups, 32 of each, the answered
// first; of the next 64, the last 18 answered and 46 others, never one of the failing before
// the 100 it asked after.
TEST(StreamLookupTurns, StreamsWhosePeersAnsweredTakeEveryOtherTurnAheadOfTheOthers) {
  OneRouter t(/*with_floodfill=*/true);
  router::Router& r = t.r();
  const ntcp2_net::Now start = ntcp2_net::read_now();
  streaming::StreamManager& streams = *t.alice->streams;
  ASSERT_TRUE(streams.release(t.connection->local_stream_id, start.mono_ms));
  for (std::size_t i = 0; i < router::kMaxStreamLeaseLookups; ++i) {
    const streaming::ConnectionPtr holding = *streams.connect(unknown_peer(), start.mono_ms, 0, 0);
    EXPECT_FALSE(router::flush_to_peer_lease(r, *t.alice, *holding, false, start));
  }
  ASSERT_EQ(r.pending_lookups.size(), router::kMaxStreamLeaseLookups);
  enum Kind : int { kNever, kAnswered, kFailing };
  struct Asking {
    Kind kind;
    std::size_t order;  // among those of its kind
  };
  std::map<common::Hash, Asking> asked;
  const auto ask = [&](Kind kind, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const common::Hash peer = unknown_peer();
      const streaming::ConnectionPtr c = *streams.connect(peer, start.mono_ms, 0, 0);
      // What the peer's answer on the stream leaves (StreamConnection::receive), and what two
      // lookups left unanswered since its last usable LeaseSet2 leave.
      c->peer_answered = kind != kNever;
      if (kind == kFailing) c->peer_lease_lookups_unanswered = router::kAnsweredLookupTries;
      EXPECT_FALSE(router::flush_to_peer_lease(r, *t.alice, *c, false, start.after(1000)));
      ASSERT_TRUE(c->peer_lease_turn_waits);
      asked.emplace(peer, Asking{kind, i});
    }
  };
  ask(kNever, 100);
  ask(kAnswered, 50);
  ask(kFailing, 50);
  EXPECT_EQ(t.alice->lease_lookup_turns.answered.size(), 50u);
  EXPECT_EQ(t.alice->lease_lookup_turns.others.size(), 150u);

  // The kinds of the lookups a window's room starts, in the order they started; each kind's
  // streams in the order they asked.
  std::array<std::size_t, 3> next{};
  const auto window = [&](std::uint64_t at_ms) {
    r.pending_lookups.clear();  // as if they had all ended unanswered
    router::serve_peer_lease_turns(r, start.after(at_ms));
    std::string kinds;
    for (const router::PendingNetDbLookup& l : r.pending_lookups) {
      const auto found = asked.find(l.key);
      if (found == asked.end()) {
        ADD_FAILURE() << "a lookup of a peer that did not ask";
        continue;
      }
      const auto [kind, order] = found->second;
      EXPECT_EQ(order, next[kind]) << "kind " << kind;
      next[kind] = order + 1;
      kinds += "naf"[kind];
    }
    return kinds;
  };
  std::string alternating;
  for (int i = 0; i < 32; ++i) alternating += "an";
  EXPECT_EQ(window(router::kLeaseRefreshLookupMs + 1), alternating);
  std::string then;
  for (int i = 0; i < 18; ++i) then += "an";
  then += std::string(64 - 36, 'n');
  EXPECT_EQ(window(2 * router::kLeaseRefreshLookupMs + 2), then);
  EXPECT_EQ(window(3 * router::kLeaseRefreshLookupMs + 3), std::string(100 - 32 - 46, 'n') + std::string(42, 'f'));
  EXPECT_EQ(next, (std::array<std::size_t, 3>{100, 50, 42}));
}

}  // namespace
}  // namespace streaming_test

namespace streaming_test {
namespace {

// Garlic from bob to alice (a session of the router) holding one Data clove.
i2np::I2npPayload garlic_to_alice(OneRouter& t, Bytes body) {
  auto clove = ratchet::garlic_clove_block(ratchet::CloveDelivery::Destination{t.alice->dest_hash}, 1,
                                           ntcp2_net::read_now().wall_s() + 60, P{P::Data{std::move(body)}});
  auto garlic = t.bob.ratchet->encrypt_to_peer(*t.alice->x25519_public, {*clove}, ntcp2_net::read_now().wall_s(),
                                               [] { return router::next_rand_32(); });
  EXPECT_TRUE(garlic);
  return P{P::Garlic{garlic.value_or(Bytes{})}};
}

TEST(StreamDelivery, DataCloveErrorsAreShownInDebugMode) {
  OneRouter t;
  t.r().debug = true;
  const P bad = garlic_to_alice(t, Bytes(40, 0x33));
  testing::internal::CaptureStdout();
  t.r().handle_i2np_message(std::nullopt, {bad.msg_type(), 5, 0}, bad, ntcp2_net::read_now());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[debug] incoming I2CP error on alice: encoding error\n"), std::string::npos) << out;
}

// Bob's stream manager sends alice a SYN in garlic, which the router takes; bob's LeaseSet2
// is known to the router. Bob's connection.
streaming::ConnectionPtr syn_from_bob(OneRouter& t, const ntcp2_net::Now& now) {
  t.store_bob_lease_set({7});
  auto bob_connection = t.bob.streams->connect(t.alice->dest_hash, 0, 0, 0);
  EXPECT_TRUE(bob_connection);
  if (!bob_connection) return nullptr;
  const P syn = garlic_to_alice(t, (*bob_connection)->outbox.front());
  t.r().handle_i2np_message(std::nullopt, {syn.msg_type(), 6, 0}, syn, now);
  EXPECT_EQ(t.alice->streams->accept_queue.size(), 1u);
  return *bob_connection;
}

TEST(StreamDelivery, ASynInADataCloveOpensAConnectionAndItsSynAckLeavesAtOnce) {
  OneRouter t;
  const streaming::ConnectionPtr bob_connection = syn_from_bob(t, ntcp2_net::read_now());
  ASSERT_TRUE(bob_connection && t.alice->streams->accept_queue.size() == 1);
  const std::vector<Sent> sent = t.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].cloves.size(), 2u);  // a new connection: alice's LeaseSet2 goes along
  const Bytes& syn_ack = std::get<P::Data>(sent[0].cloves.back().second.value).data;
  ASSERT_TRUE(t.bob.streams->handle_incoming_i2cp(syn_ack, 0));
  EXPECT_EQ(bob_connection->state, streaming::StreamState::Established);
}

// Alice lets go of bob's stream: the stream pass sends its CLOSE again while bob does not
// acknowledge it, then alice's session ends and bob is told with a RESET at once.
TEST(StreamDelivery, AClosingStreamIsResentByTheStreamPassAndResetWhenItsSessionEnds) {
  OneRouter t;
  ntcp2_net::Now now = ntcp2_net::read_now();
  const streaming::ConnectionPtr bob_connection = syn_from_bob(t, now);
  ASSERT_TRUE(bob_connection && t.alice->streams->accept_queue.size() == 1);
  const std::uint32_t id = t.alice->streams->accept_queue.front()->local_stream_id;
  (void)t.take_sent();  // the SYN-ACK
  // What reached bob from the stream alice let go (the fixture's own connection sends its
  // SYN meanwhile).
  const auto packets = [&] {
    std::vector<streaming::StreamingPacket> out;
    for (const Sent& sent : t.take_sent()) {
      auto opened = encoding::i2cp_gzip_unwrap(std::get<P::Data>(sent.cloves.back().second.value).data);
      EXPECT_TRUE(opened);
      auto packet = streaming::StreamingPacket::decode(opened->payload);
      EXPECT_TRUE(packet);
      if (packet && packet->receive_stream_id == id) out.push_back(*packet);
    }
    return out;
  };
  const auto closes = [](const std::vector<streaming::StreamingPacket>& sent) {
    return std::count_if(sent.begin(), sent.end(), [](const auto& p) { return p.has(streaming::kClose); });
  };

  ASSERT_TRUE(t.alice->streams->release(id, now.mono_ms));
  EXPECT_TRUE(t.alice->streams->accept_queue.empty());
  EXPECT_TRUE(t.r().step_stream_connections(now));
  EXPECT_EQ(closes(packets()), 1);
  now = now.after(1500);
  EXPECT_TRUE(t.r().step_stream_connections(now));
  EXPECT_EQ(closes(packets()), 1);  // with the SYN-ACK, unacknowledged too
  EXPECT_EQ(t.alice->streams->closing.size(), 1u);

  t.r().end_session("alice", now);
  const std::vector<streaming::StreamingPacket> sent = packets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has(streaming::kReset));
  EXPECT_EQ(sent[0].send_stream_id, bob_connection->local_stream_id);
}

// A connection no application holds looks nothing up: neither one still in the accept
// queue (hashes cost nothing to make, and an honest peer's SYN brings its LeaseSet2 along)
// nor one let go; once taken, it does.
TEST(StreamDelivery, AConnectionNoApplicationHoldsLooksNothingUpOnceTakenItDoes) {
  OneRouter t(/*with_floodfill=*/true);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  ASSERT_TRUE(syn_from_bob(t, now));
  ASSERT_EQ(t.alice->streams->accept_queue.size(), 1u);
  (void)t.take_sent();
  const streaming::ConnectionPtr c = t.alice->streams->accept_queue.front();
  t.r().netdb.remove_lease_set2(t.bob.dest_hash);
  ASSERT_TRUE(c->send_ack());
  const auto looked_up = [&] { return t.r().has_pending_lookup(t.bob.dest_hash, router::LookupKind::LeaseSet); };
  EXPECT_FALSE(router::flush_to_peer_lease(t.r(), *t.alice, *c, false, now));
  EXPECT_FALSE(looked_up());
  // Taken, then let go at once: its CLOSE waits, and still nothing is looked up.
  t.alice->streams->accept_queue.pop_front();
  ASSERT_TRUE(t.alice->streams->release(c->local_stream_id, now.mono_ms));
  ASSERT_FALSE(c->outbox.empty());
  EXPECT_FALSE(router::flush_to_peer_lease(t.r(), *t.alice, *c, false, now));
  EXPECT_FALSE(looked_up());
  // Another of bob's, taken and kept.
  ASSERT_TRUE(syn_from_bob(t, now));
  (void)t.take_sent();
  const streaming::ConnectionPtr kept = t.alice->streams->accept_queue.front();
  t.alice->streams->accept_queue.pop_front();
  t.r().netdb.remove_lease_set2(t.bob.dest_hash);
  ASSERT_TRUE(kept->send_ack());
  EXPECT_FALSE(router::flush_to_peer_lease(t.r(), *t.alice, *kept, false, now));
  EXPECT_TRUE(looked_up());
  EXPECT_EQ(kept->outbox.size(), 1u);  // the ACK waits for the LeaseSet2
}

// --- A destination's own flood ------------------------------------------------------------

// 1,000 streams reach alice from hashes nobody has seen, whose LeaseSet2s never come: SYNs
// without a LeaseSet2, each taken by alice's application at once, so that each SYN-ACK waits
// for a lookup of its peer's. With `replacing`, the hashes open 64 streams more every 20 s,
// which take the places of their oldest at the destination's bound. Bob's stream came before
// them, with his LeaseSet2: alice's SYN-ACK reached him and he answered with his request. At
// 60 s bob's LeaseSet2 is gone, and alice writes the answer. The router passes at every
// deadline it names, and at least once a second; a lookup unanswered ends after 8 s.
// Bob's lookup starts within two windows of the write, and the queues hold each stream once at
// most, and never more than twice the connections and two.
struct FloodCase {
  const char* name;
  bool replacing;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class StreamLookupTurnsFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(StreamLookupTurnsFlood, AStreamWhosePeerAnsweredLooksUpWithinTwoWindowsBesideAThousandThatNeverResolve) {
  const FloodCase c = GetParam();
  constexpr std::uint64_t kWindowMs = router::kLeaseRefreshLookupMs;
  constexpr std::uint64_t kWritesMs = 60'000, kRunMs = 400'000, kMostBetweenPassesMs = 1000;
  constexpr std::uint32_t kFlood = 1000, kReplaced = 64;
  OneRouter t(/*with_floodfill=*/true);
  router::Router& r = t.r();
  streaming::StreamManager& streams = *t.alice->streams;
  const ntcp2_net::Now start = ntcp2_net::read_now();
  ASSERT_TRUE(streams.release(t.connection->local_stream_id, start.mono_ms));

  // Bob's stream: his SYN, alice's SYN-ACK through his lease, his request.
  const streaming::ConnectionPtr bobs = syn_from_bob(t, start);
  ASSERT_TRUE(bobs && streams.accept_queue.size() == 1);
  const streaming::ConnectionPtr honest = streams.accept_queue.front();
  streams.accept_queue.pop_front();
  EXPECT_FALSE(honest->peer_answered);
  for (const Sent& sent : t.take_sent()) {
    (void)t.bob.streams->handle_incoming_i2cp(std::get<P::Data>(sent.cloves.back().second.value).data, 0);
  }
  ASSERT_EQ(bobs->state, streaming::StreamState::Established);
  ASSERT_EQ(bobs->write(Bytes(200, 'q'), 0), 200u);
  for (const Bytes& envelope : std::exchange(bobs->outbox, {})) {
    ASSERT_TRUE(streams.handle_incoming_i2cp(envelope, start.mono_ms));
  }
  EXPECT_TRUE(honest->peer_answered);
  EXPECT_EQ(honest->read_available().size(), 200u);

  // The flood's SYNs, handed to alice's streams as the garlic dispatch hands them on.
  std::uint32_t fresh = 0;
  const auto flood = [&](std::uint32_t n, const ntcp2_net::Now& now) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const streaming::test::Identity from = streaming::test::fresh_identity(fresh++, false);
      const Result<streaming::ConnectionPtr> made =
          streams.handle_incoming_i2cp(streaming::test::syn_of(from, t.alice->dest_hash), now.mono_ms);
      ASSERT_TRUE(made && *made && (*made)->state == streaming::StreamState::Established) << "SYN " << fresh;
      EXPECT_FALSE((*made)->peer_answered);
      streams.accept_queue.pop_front();
    }
  };
  ASSERT_NO_FATAL_FAILURE(flood(kFlood, start));
  ASSERT_EQ(streams.connections.size(), kFlood + 1);

  std::optional<std::uint64_t> started_ms;
  std::size_t most_queued = 0;
  std::uint64_t at = 0, next_flood_ms = kWindowMs;
  bool wrote = false;
  while (!started_ms && at <= kRunMs && honest->state != streaming::StreamState::Reset) {
    const ntcp2_net::Now now = start.after(at);
    if (c.replacing && at >= next_flood_ms) {
      ASSERT_NO_FATAL_FAILURE(flood(kReplaced, now));
      next_flood_ms += kWindowMs;
    }
    if (!wrote && at >= kWritesMs) {
      r.netdb.remove_lease_set2(t.bob.dest_hash);
      ASSERT_EQ(honest->write(Bytes(300, 'a'), now.mono_ms), 300u);
      wrote = true;
    }
    r.step_stream_connections(now);
    if (wrote && lookup_pending(r, t.bob.dest_hash)) started_ms = at;
    const std::size_t queued = t.alice->lease_lookup_turns.size();
    most_queued = std::max(most_queued, queued);
    ASSERT_LE(queued, 2 * streams.connections.size() + 2);
    if (!c.replacing) {
      ASSERT_LE(queued, kFlood + 1);
    }
    r.step_pending_lookups(now);
    r.pending_sends.clear();
    std::uint64_t next = at + kMostBetweenPassesMs;
    next = std::min(next, router::next_streams_wake_ms(r, now) - start.mono_ms);
    if (!wrote) next = std::min(next, kWritesMs);
    if (c.replacing) next = std::min(next, next_flood_ms);
    at = std::max(next, at + 1);
  }
  RecordProperty("most_in_queues", std::to_string(most_queued));
  ASSERT_TRUE(started_ms) << "no lookup of bob's; at " << static_cast<double>(at) / 1000.0 << " s the stream is "
                          << (honest->state == streaming::StreamState::Reset ? "reset" : "open");
  RecordProperty("honest_lookup_after_ms", std::to_string(*started_ms - kWritesMs));
  std::printf("[ info ] %s: bob's lookup started %.1f s after the write; at most %zu in the queues\n", c.name,
              static_cast<double>(*started_ms - kWritesMs) / 1000.0, most_queued);
  EXPECT_LE(*started_ms, kWritesMs + 2 * kWindowMs);
}

INSTANTIATE_TEST_SUITE_P(Flood, StreamLookupTurnsFlood,
                         ::testing::Values(FloodCase{"AThousandStreams", false},
                                           FloodCase{"AThousandStreams64ReplacedEvery20s", true}),
                         [](const ::testing::TestParamInfo<FloodCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace streaming_test

namespace router {
namespace {

TEST(StreamLists, FindAndRemoveByLocalStreamId) {
  streaming_test::OneRouter t;
  streaming::StreamManager& m = *t.alice->streams;
  auto second = m.connect(t.bob.dest_hash, 0, 0, 0);
  ASSERT_TRUE(second);
  m.accept_queue.push_back(*second);
  EXPECT_EQ(find_stream_by_id(m.connections, (*second)->local_stream_id), *second);
  EXPECT_EQ(find_stream_by_id(m.connections, 0), nullptr);
  remove_stream_by_id(m, (*second)->local_stream_id);
  EXPECT_EQ(m.connections.size(), 1u);
  EXPECT_EQ(m.connections[0], t.connection);
  EXPECT_EQ(m.accept_queue.size(), 1u);  // the queue is the consumer's
  remove_stream_by_id(m, 999999);
  EXPECT_EQ(m.connections.size(), 1u);
}

}  // namespace
}  // namespace router
