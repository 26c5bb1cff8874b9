// Whether own tunnels still carry anything: the test messages through every pair of an own
// outbound and an own inbound tunnel, delivered in process (pump) at clocks the test passes
// in; what ends a tunnel's wait and what does not, a test that a hostile outbound endpoint
// hands to another gateway included; the sealed form of a test as the inbound gateway gets
// it, opened by python3's 'cryptography'; and the choice of tunnels for builds and lookups
// once one of them is silent.
#include <gtest/gtest.h>

#include <utility>

#include <algorithm>
#include <functional>

#include "i2np/message.h"
#include "ratchet/lookup_reply.h"
#include "router/poll_set.h"
#include "router/tunnel_checks.h"
#include "tests/router/build_test_util.h"
#include "tests/router/lookups_test_util.h"

namespace router {
namespace {

using build_test::pump;
using lookups_test::network;
using lookups_test::python_aead_open;
using ntcp2_net::Now;
using ntcp2_net::read_now;
using test_support::TestNetwork;
using P = i2np::I2npPayload;

// The id of the tunnel the router installed last in the list.
std::uint32_t install(TestNetwork& net, std::size_t owner, const std::vector<std::size_t>& hops, bool outbound) {
  auto id = net.install_tunnel(owner, hops, outbound);
  EXPECT_TRUE(id);
  return id.value_or(0);
}

const tunnel::Tunnel& own(Router& r, std::uint32_t id) {
  for (const auto* list : {&r.tunnels.inbound, &r.tunnels.outbound}) {
    for (const tunnel::Tunnel& t : *list) {
      if (t.tunnel_id == id) return t;
    }
  }
  ADD_FAILURE() << "no own tunnel " << id;
  static const tunnel::Tunnel none;
  return none;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> tested_pairs(const Router& r) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const PendingTunnelTest& t : r.tunnel_tests)
    out.emplace_back(t.seal.outbound_tunnel_id, t.seal.inbound_tunnel_id);
  std::ranges::sort(out);
  return out;
}

TEST(TunnelTests, EveryPairIsTestedAndAnAnswerEndsTheWaitOfBothTunnels) {
  TestNetwork net = network(5);
  Router& a = net[0];
  const Now t0 = read_now();
  const std::uint32_t out1 = install(net, 0, {1, 2}, true);
  const std::uint32_t out2 = install(net, 0, {3}, true);
  ASSERT_TRUE(net.install_tunnel(0, {}, true));  // no hops: nothing to test
  const std::uint32_t in1 = install(net, 0, {2, 1}, false);
  const std::uint32_t in2 = install(net, 0, {4, 3}, false);
  // The gateway of the second inbound tunnel went away.
  ASSERT_TRUE(net.break_tunnel_at(4, own(a, in2).hops[0].receive_tunnel_id));

  step_tunnel_tests(a, t0);
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Tunnel ids are random: the pairs in the order tested_pairs gives them.
  const auto sorted = [](Pairs p) {
    std::ranges::sort(p);
    return p;
  };
  EXPECT_EQ(tested_pairs(a), sorted(Pairs{{out1, in1}, {out1, in2}, {out2, in1}, {out2, in2}}));
  for (std::uint32_t id : {out1, out2, in1, in2}) EXPECT_EQ(own(a, id).waiting_since_ms, t0.mono_ms) << id;

  // Every test through the working inbound tunnel comes back; the others do not.
  pump(net, t0.after(200));
  EXPECT_EQ(tested_pairs(a), sorted(Pairs{{out1, in2}, {out2, in2}}));
  for (std::uint32_t id : {out1, out2, in1}) {
    EXPECT_EQ(own(a, id).waiting_since_ms, std::nullopt) << id;
    EXPECT_EQ(own(a, id).replied_ms, t0.after(200).mono_ms) << id;
  }
  EXPECT_EQ(own(a, in2).waiting_since_ms, t0.mono_ms);

  // The next round comes 10 s after the last; the tests it finds unanswered are given up,
  // and the silent tunnel keeps the wait it began with.
  step_tunnel_tests(a, t0.after(9'999));
  EXPECT_EQ(a.tunnel_tests.size(), 2u);
  step_tunnel_tests(a, t0.after(10'000));
  EXPECT_EQ(tested_pairs(a), sorted(Pairs{{out1, in1}, {out1, in2}, {out2, in1}, {out2, in2}}));
  pump(net, t0.after(10'200));
  EXPECT_EQ(own(a, in1).replied_ms, t0.after(10'200).mono_ms);
  EXPECT_EQ(own(a, in2).waiting_since_ms, t0.mono_ms);

  const tunnel::Tunnel& silent = own(a, in2);
  EXPECT_FALSE(is_silent(silent, t0.after(kTunnelSilentMs)));
  EXPECT_TRUE(is_silent(silent, t0.after(kTunnelSilentMs + 1)));
  EXPECT_FALSE(is_dead(silent, t0.after(kTunnelDeadMs)));
  EXPECT_TRUE(is_dead(silent, t0.after(kTunnelDeadMs + 1)));
  EXPECT_FALSE(is_silent(own(a, in1), t0.after(kTunnelDeadMs + 1)));
}

// The drop of a tunnel whose far hop left, timed on the maintenance's own tick: router A in
// public mode runs its maintenance at each moment its loop wakes for (next_maintenance_wake_ms)
// and every message reaches its router at that same moment, answers included. A keeps two
// outbound tunnels ({3}, {4}) and two inbound ones ({1, 2}, {4}), so it builds nothing, with
// links to their neighbouring hops, and explores nothing (a lookup's wait would start the
// wait of its tunnels sooner). The gateway of {1, 2} leaves right after one of the ticks
// between the first round and the second; the time from then to the drop is longest when
// it leaves right after the first round's answers: kTunnelDropBoundMs.
TEST(TunnelTests, ATunnelWhoseFarHopLeftIsDroppedWithinTheBoundOnTheMaintenanceTick) {
  std::vector<std::uint64_t> drop_after_ms;  // by the tick the hop left after
  for (std::uint64_t left_tick = 0; left_tick * kMaintenanceIntervalMs < kTunnelTestRoundMs; ++left_tick) {
    SCOPED_TRACE(left_tick);
    TestNetwork net = network(5);
    Router& a = net[0];
    a.public_mode = true;
    const Now t0 = read_now();
    a.last_exploration_ms = t0.mono_ms + 3600'000;
    const std::vector<std::uint32_t> others = {install(net, 0, {3}, true), install(net, 0, {4}, true),
                                               install(net, 0, {4}, false)};
    const std::uint32_t victim = install(net, 0, {1, 2}, false);
    for (std::size_t near : {2, 3, 4}) a.peer_sessions.push_back(PeerSession{net.hash(near), {}, t0.mono_ms, false, 0});
    const std::uint32_t gateway_receive_id = own(a, victim).hops[0].receive_tunnel_id;
    const auto has = [&](std::uint32_t id) {
      return std::ranges::any_of(a.tunnels.inbound, [&](const tunnel::Tunnel& t) { return t.tunnel_id == id; }) ||
             std::ranges::any_of(a.tunnels.outbound, [&](const tunnel::Tunnel& t) { return t.tunnel_id == id; });
    };

    Now now = t0;
    std::optional<std::uint64_t> left_ms;
    for (int tick = 0; tick < 40 && has(victim); ++tick) {
      if (tick > 0) now = t0.after(next_maintenance_wake_ms(a, now) - t0.mono_ms);
      a.step_public_bootstrap(now);
      pump(net, now);
      if (static_cast<std::uint64_t>(tick) == left_tick) {
        ASSERT_TRUE(a.tunnel_tests.empty()) << "every test of the round answered";
        ASSERT_TRUE(net.break_tunnel_at(1, gateway_receive_id));
        left_ms = now.mono_ms;
      }
    }
    ASSERT_FALSE(has(victim));
    ASSERT_TRUE(left_ms) << "dropped before its hop left";
    drop_after_ms.push_back(now.mono_ms - *left_ms);
    // The other tunnels answered throughout.
    for (std::uint32_t id : others) EXPECT_TRUE(has(id)) << id;
  }
  // 42 s, 40.5 s, ... 33 s: the wait began with the second round, whatever tick the hop
  // left after.
  ASSERT_EQ(drop_after_ms.size(), kTunnelTestRoundMs / kMaintenanceIntervalMs);
  for (std::size_t k = 0; k < drop_after_ms.size(); ++k) {
    EXPECT_EQ(drop_after_ms[k], kTunnelDropBoundMs - k * kMaintenanceIntervalMs) << k;
  }
  EXPECT_EQ(std::ranges::max(drop_after_ms), kTunnelDropBoundMs);
}

TEST(TunnelTests, ARoundSendsAtMostSixteenTests) {
  TestNetwork net = network(3);
  Router& a = net[0];
  for (int i = 0; i < 5; ++i) {
    install(net, 0, {1}, true);
    install(net, 0, {2}, false);
  }
  step_tunnel_tests(a, read_now());
  EXPECT_EQ(a.tunnel_tests.size(), kMaxTunnelTests);
}

// The test as the gateway of the inbound tunnel receives it from the outbound endpoint:
// garlic whose first 8 bytes are the test's tag, then ChaCha20-Poly1305 under its key with
// a zero nonce and the tag as associated data, holding one Local clove with a DeliveryStatus.
TEST(TunnelTests, TheTestIsGarlicSealedUnderItsOneTimeKey) {
  TestNetwork net = network(3);
  Router& a = net[0];
  install(net, 0, {1}, true);
  const std::uint32_t in = install(net, 0, {2}, false);
  const Now t0 = read_now();
  step_tunnel_tests(a, t0);
  ASSERT_EQ(a.tunnel_tests.size(), 1u);
  const ReplySeal seal = a.tunnel_tests[0].seal;

  // One step of delivery: the cells reach the endpoint, router 1, which sends the message on.
  const PendingSends cells = std::exchange(a.pending_sends, PendingSends{});
  for (const PendingPeerSend& s : cells) {
    ASSERT_EQ(s.peer, net.hash(1));
    net[1].handle_i2np_message(net.hash(0), {s.payload.msg_type(), s.msg_id, s.expiration_s}, s.payload, t0);
  }
  const auto into_gateway = lookups_test::queued_of<P::TunnelGateway>(net[1], net.hash(2));
  ASSERT_EQ(into_gateway.size(), 1u);
  EXPECT_EQ(into_gateway[0].tunnel_id, own(a, in).hops[0].receive_tunnel_id);
  encoding::Reader reader(into_gateway[0].data);
  auto message = i2np::decode_standard_message(reader);
  ASSERT_TRUE(message);
  const auto* garlic = std::get_if<P::Garlic>(&message->second.value);
  ASSERT_NE(garlic, nullptr);
  ASSERT_GT(garlic->data.size(), 8u + 16u);
  EXPECT_TRUE(std::equal(seal.tag.begin(), seal.tag.end(), garlic->data.begin()));

  const auto plain = python_aead_open(seal.key, Bytes(12, 0), seal.tag, ByteView(garlic->data).subspan(8));
  ASSERT_TRUE(plain) << "python3 could not open the test";
  // Block 11 (GarlicClove) of 22 bytes: Local delivery (0x00), the short header of a
  // DeliveryStatus (type 10), its 12-byte body.
  ASSERT_EQ(plain->size(), 25u);
  EXPECT_EQ((*plain)[0], 11);
  EXPECT_EQ(((*plain)[1] << 8) | (*plain)[2], 22);
  EXPECT_EQ((*plain)[3], 0x00);
  EXPECT_EQ((*plain)[4], 10);

  // Delivered the rest of the way, it answers for both tunnels.
  pump(net, t0.after(100));
  EXPECT_TRUE(a.tunnel_tests.empty());
  EXPECT_EQ(own(a, in).replied_ms, t0.after(100).mono_ms);
}

// An answer under a seal that named a pair of tunnels (a tunnel test, a lookup's query, a
// lookup's query after the lookup ended) is taken however it arrives, but ends the waits of
// the pair only when it came out of the pair's inbound tunnel: not out of another own inbound
// tunnel, not over a link. Garlic under another key is not the answer.
TEST(TunnelTests, AnAnswerCountsOnlyOutOfTheInboundTunnelItWasAskedFor) {
  enum class Request { TunnelTest, Lookup, FinishedLookup };
  enum class Way { AskedTunnel, OtherTunnel, Link };
  struct Case {
    const char* name;
    Request request;
    Way way;
    bool right_key;
    bool taken;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"test, out of the tunnel it was sent into", Request::TunnelTest, Way::AskedTunnel, true, true, true},
      {"test, out of another own inbound tunnel", Request::TunnelTest, Way::OtherTunnel, true, true, false},
      {"test, over a link", Request::TunnelTest, Way::Link, true, true, false},
      {"test, under another key", Request::TunnelTest, Way::AskedTunnel, false, false, false},
      {"lookup, out of the tunnel asked for", Request::Lookup, Way::AskedTunnel, true, true, true},
      {"lookup, out of another own inbound tunnel", Request::Lookup, Way::OtherTunnel, true, true, false},
      {"lookup, over a link", Request::Lookup, Way::Link, true, true, false},
      {"ended lookup, out of the tunnel asked for", Request::FinishedLookup, Way::AskedTunnel, true, true, true},
      {"ended lookup, out of another own inbound tunnel", Request::FinishedLookup, Way::OtherTunnel, true, true, false},
      {"ended lookup, over a link", Request::FinishedLookup, Way::Link, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net = network(3);
    Router& a = net[0];
    const std::uint32_t out = install(net, 0, {1}, true);
    const std::uint32_t in = install(net, 0, {2}, false);
    const std::uint32_t other_in = install(net, 0, {1}, false);
    const Now t0 = read_now();
    auto drawn = draw_reply_seal();
    ASSERT_TRUE(drawn);
    ReplySeal seal = *drawn;
    seal.outbound_tunnel_id = out;
    seal.inbound_tunnel_id = in;
    const auto still_waiting = [&]() -> bool {
      switch (c.request) {
        case Request::TunnelTest: return !a.tunnel_tests.empty();
        case Request::Lookup: return !a.pending_lookups.at(0).replies.empty();
        case Request::FinishedLookup: return a.finished_seals.find(seal.tag, t0.mono_ms) != nullptr;
      }
      return false;
    };
    switch (c.request) {
      case Request::TunnelTest: a.tunnel_tests.push_back(PendingTunnelTest{seal, t0.mono_ms}); break;
      case Request::Lookup: {
        PendingNetDbLookup lookup;
        lookup.key = lookups_test::random_hash();
        lookup.replies = {seal};
        a.pending_lookups.push_back(std::move(lookup));
        break;
      }
      case Request::FinishedLookup:
        a.finished_seals.keep({seal.key, seal.tag, SealedRequest::Lookup, out, in}, t0.mono_ms);
        break;
    }
    ASSERT_TRUE(still_waiting());
    for (std::uint32_t id : {out, in}) await_reply(a.tunnels, id, t0);

    ReplySeal sealed_under = seal;
    if (!c.right_key) sealed_under.key[0] ^= 0x01;
    auto garlic = ratchet::encrypt_ecies_lookup_reply(
        sealed_under.key, sealed_under.tag, {ratchet::RatchetBlock{ratchet::RatchetBlock::DateTime{t0.wall_s()}}});
    ASSERT_TRUE(garlic);
    const Arrival arrival = c.way == Way::Link ? Arrival{net.hash(1), MessageOrigin::Direct, 0}
                                               : Arrival{std::nullopt, MessageOrigin::OwnInbound, 1,
                                                         c.way == Way::AskedTunnel ? in : other_in};
    a.handle_garlic(arrival, *garlic, t0.after(100));
    EXPECT_EQ(!still_waiting(), c.taken);
    for (std::uint32_t id : {out, in}) {
      EXPECT_EQ(own(a, id).waiting_since_ms.has_value(), !c.answered) << id;
      EXPECT_EQ(own(a, id).replied_ms, c.answered ? t0.after(100).mono_ms : 0u) << id;
    }
    EXPECT_EQ(own(a, other_in).replied_ms, 0u);
  }
}

// Hands over the queued messages as TestNetwork::hand_over does, but for the hostile outbound
// endpoint: what router `endpoint` sends to the inbound gateway `from` (router, receive id) it
// hands to `to` instead, when one is given. Returns how many it handed elsewhere.
struct Gateway {
  std::size_t router = 0;
  std::uint32_t receive_id = 0;
};
std::size_t hand_over_rerouting(TestNetwork& net, const Now& now, std::size_t endpoint, const Gateway& from,
                                const std::optional<Gateway>& to) {
  std::size_t rerouted = 0;
  for (int round = 0; round < 32; ++round) {
    bool moved = false;
    for (std::size_t i = 0; i < net.size(); ++i) {
      const PendingSends sends = std::exchange(net[i].pending_sends, PendingSends{});
      for (PendingPeerSend s : sends) {
        auto* gateway = std::get_if<P::TunnelGateway>(&s.payload.value);
        if (to && i == endpoint && s.peer == net.hash(from.router) && gateway != nullptr &&
            gateway->tunnel_id == from.receive_id) {
          s.peer = net.hash(to->router);
          gateway->tunnel_id = to->receive_id;
          ++rerouted;
        }
        for (std::size_t j = 0; j < net.size(); ++j) {
          if (net.hash(j) != s.peer) continue;
          moved = true;
          net[j].handle_i2np_message(net.hash(i), {s.payload.msg_type(), s.msg_id, s.expiration_s}, s.payload, now);
        }
      }
    }
    if (!moved) return rerouted;
  }
  ADD_FAILURE() << "messages still moving after 32 rounds";
  return rerouted;
}

// Colluding hops: router 1, the endpoint of both outbound tunnels of A, sees which gateway
// each test goes to. The inbound tunnel through gateway 3 drops everything; router 1 hands
// its tests to the gateway of the live inbound tunnel (2), or straight to A over a link.
// A runs its maintenance on its own ticks in public mode, as in the drop test above. In the
// twin nothing is handed elsewhere. Every way, the tests handed elsewhere are taken but
// answer for nothing: the dead tunnel is silent, then dropped and leased no more, at the
// same moments as in the twin, while the other tunnels answer throughout.
TEST(TunnelTests, ATestHandedToAnotherGatewayCreditsNothingAndTheDeadTunnelGoesAsWithout) {
  constexpr std::size_t kEndpoint = 1, kLiveGateway = 2, kDeadGateway = 3;
  enum class Reroute { None, LiveGateway, Link };
  struct Run {
    std::size_t rounds = 0;  // that tested the dead tunnel
    std::size_t rerouted = 0;
    std::optional<std::uint64_t> silent_after_ms;
    std::optional<std::uint64_t> dropped_after_ms;
  };
  const auto run = [&](Reroute reroute) {
    Run result;
    TestNetwork net = network(5);
    Router& a = net[0];
    a.public_mode = true;
    const Now t0 = read_now();
    a.last_exploration_ms = t0.mono_ms + 3600'000;
    const std::vector<std::uint32_t> outs = {install(net, 0, {kEndpoint}, true), install(net, 0, {4, kEndpoint}, true)};
    const std::uint32_t live = install(net, 0, {kLiveGateway}, false);
    const std::uint32_t dead = install(net, 0, {kDeadGateway}, false);
    for (std::size_t near : {kEndpoint, kLiveGateway, kDeadGateway, std::size_t{4}}) {
      a.peer_sessions.push_back(PeerSession{net.hash(near), {}, t0.mono_ms, false, 0});
    }
    a.sessions.push_back(lookups_test::new_session(a, "site"));
    const Gateway dead_gateway{kDeadGateway, own(a, dead).hops[0].receive_tunnel_id};
    const Gateway live_gateway{kLiveGateway, own(a, live).hops[0].receive_tunnel_id};
    // Whether the session's LeaseSet2 leases the tunnel through this gateway.
    const auto leased = [&](const Gateway& g, const Now& now) {
      const auto ls = a.build_session_leaseset2(a.sessions.back(), now);
      EXPECT_TRUE(ls);
      return ls && std::ranges::any_of(ls->leases, [&](const common::Lease2& lease) {
               return lease.gateway == net.hash(g.router) && lease.tunnel_id == g.receive_id;
             });
    };
    EXPECT_TRUE(leased(dead_gateway, t0));
    EXPECT_TRUE(leased(live_gateway, t0));
    // The dead tunnel's gateway takes what it gets for itself.
    EXPECT_TRUE(net.break_tunnel_at(kDeadGateway, dead_gateway.receive_id));
    std::optional<Gateway> to;
    if (reroute == Reroute::LiveGateway) to = live_gateway;
    // A TunnelGateway message for no hop of A's is delivered to A as sent over the link.
    if (reroute == Reroute::Link) to = Gateway{0, dead_gateway.receive_id};
    const auto has = [&](std::uint32_t id) {
      return std::ranges::any_of(a.tunnels.inbound, [&](const tunnel::Tunnel& t) { return t.tunnel_id == id; }) ||
             std::ranges::any_of(a.tunnels.outbound, [&](const tunnel::Tunnel& t) { return t.tunnel_id == id; });
    };

    Now now = t0;
    for (int tick = 0; tick < 40 && has(dead); ++tick) {
      if (tick > 0) now = t0.after(next_maintenance_wake_ms(a, now) - t0.mono_ms);
      if (!result.silent_after_ms && has(dead) && is_silent(own(a, dead), now)) {
        result.silent_after_ms = now.mono_ms - t0.mono_ms;
      }
      a.step_public_bootstrap(now);
      if (a.last_tunnel_test_ms == now.mono_ms && has(dead)) ++result.rounds;
      result.rerouted += hand_over_rerouting(net, now, kEndpoint, dead_gateway, to);
      // Every test handed elsewhere was taken, whichever way it came back.
      if (reroute != Reroute::None) {
        EXPECT_EQ(a.tunnel_tests.size(), 0u) << tick;
      }
    }
    if (!has(dead)) result.dropped_after_ms = now.mono_ms - t0.mono_ms;
    for (std::uint32_t id : {outs[0], outs[1], live}) {
      EXPECT_TRUE(has(id)) << id;
      if (has(id)) {
        EXPECT_FALSE(is_silent(own(a, id), now)) << id;
      }
    }
    EXPECT_FALSE(leased(dead_gateway, now));
    EXPECT_TRUE(leased(live_gateway, now));
    return result;
  };

  const Run twin = run(Reroute::None);
  ASSERT_TRUE(twin.dropped_after_ms);
  ASSERT_TRUE(twin.silent_after_ms);
  EXPECT_LT(*twin.silent_after_ms, *twin.dropped_after_ms);
  EXPECT_EQ(twin.rerouted, 0u);
  for (Reroute reroute : {Reroute::LiveGateway, Reroute::Link}) {
    SCOPED_TRACE(reroute == Reroute::LiveGateway ? "into the live tunnel" : "over a link");
    const Run hostile = run(reroute);
    EXPECT_EQ(hostile.silent_after_ms, twin.silent_after_ms);
    EXPECT_EQ(hostile.dropped_after_ms, twin.dropped_after_ms);
    // Every round's tests for the dead tunnel, one from each outbound tunnel, were handed
    // elsewhere.
    EXPECT_GT(hostile.rounds, 1u);
    EXPECT_EQ(hostile.rerouted, 2 * hostile.rounds);
  }
}

TEST(TunnelChoice, TheTunnelsThatAnswerInTurnElseTheOneThatAnsweredLast) {
  const Now now{1'000'000, 1'800'000'000'000};
  const auto tunnel = [&](std::uint32_t id, bool hops, std::optional<std::uint64_t> waited_ms,
                          std::uint64_t replied_ms) {
    tunnel::Tunnel t;
    t.tunnel_id = id;
    if (hops) t.hops.resize(1);
    if (waited_ms) t.waiting_since_ms = now.mono_ms - *waited_ms;
    t.replied_ms = replied_ms;
    return t;
  };
  const std::uint64_t silent = kTunnelSilentMs + 1;
  struct Case {
    const char* name;
    std::vector<tunnel::Tunnel> list;
    bool needs_hops;
    std::vector<std::uint32_t> by_turn;  // the ids picked for turns 0, 1, 2, ...; 0: none
  };
  const std::vector<Case> cases = {
      {"all answer: each in turn",
       {tunnel(1, true, {}, 0), tunnel(2, true, 500, 0), tunnel(3, true, kTunnelSilentMs, 0)},
       true,
       {1, 2, 3, 1}},
      {"a silent one is passed over",
       {tunnel(1, true, silent, 900), tunnel(2, true, {}, 0), tunnel(3, true, {}, 0)},
       true,
       {2, 3, 2}},
      {"all silent: the one that answered last",
       {tunnel(1, true, silent, 700), tunnel(2, true, silent, 900), tunnel(3, true, silent, 800)},
       true,
       {2, 2}},
      {"without hops only when hops are not needed", {tunnel(1, false, {}, 0), tunnel(2, true, {}, 0)}, true, {2, 2}},
      {"without hops, not needed", {tunnel(1, false, {}, 0), tunnel(2, true, {}, 0)}, false, {1, 2}},
      {"nothing to pick", {tunnel(1, false, {}, 0)}, true, {0}},
      {"an empty list", {}, false, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t turn = 0; turn < c.by_turn.size(); ++turn) {
      const tunnel::Tunnel* picked = pick_tunnel(c.list, turn, now, c.needs_hops);
      EXPECT_EQ(picked ? picked->tunnel_id : 0u, c.by_turn[turn]) << turn;
    }
  }
}

// With the first inbound tunnel silent, every lookup query asks for its answer through the
// other while the two outbound tunnels take turns, and the outbound build's reply comes
// back through the working inbound tunnel too.
TEST(TunnelChoice, LookupsAndBuildsPassOverASilentTunnel) {
  TestNetwork net = network(7, {4, 5, 6}, /*public_mode=*/true);
  Router& a = net[0];
  const Now t0 = read_now();
  const std::uint32_t out1 = install(net, 0, {1}, true);
  const std::uint32_t out2 = install(net, 0, {2}, true);
  const std::uint32_t silent_in = install(net, 0, {3, 1}, false);
  const std::uint32_t working_in = install(net, 0, {2}, false);
  a.tunnels.inbound[0].waiting_since_ms = t0.mono_ms - kTunnelSilentMs - 1;
  ASSERT_EQ(a.tunnels.inbound[0].tunnel_id, silent_in);

  // Two floodfills asked at the start, the third later.
  ASSERT_TRUE(a.start_polled_lease_set_lookup(lookups_test::random_hash(), t0));
  PendingNetDbLookup& lookup = a.pending_lookups.at(0);
  ASSERT_EQ(lookup.queried.size(), 2u);
  ASSERT_EQ(lookup.candidates.size(), 1u);
  ASSERT_TRUE(a.send_lookup_query(lookup, lookup.candidates[0], t0));
  std::vector<std::uint32_t> outbound_used;
  for (const ReplySeal& seal : lookup.replies) {
    EXPECT_EQ(seal.inbound_tunnel_id, working_in);
    outbound_used.push_back(seal.outbound_tunnel_id);
  }
  EXPECT_EQ(outbound_used, (std::vector<std::uint32_t>{out2, out1, out2}));

  // One more outbound tunnel is wanted.
  a.tunnels.outbound.pop_back();
  a.run_build_policy(t0);
  const auto outbound_build =
      std::ranges::find_if(a.pending_builds, [](const PendingTunnelBuild& b) { return b.outbound; });
  ASSERT_NE(outbound_build, a.pending_builds.end());
  EXPECT_EQ(outbound_build->reply_tunnel_id, working_in);
}

}  // namespace
}  // namespace router
