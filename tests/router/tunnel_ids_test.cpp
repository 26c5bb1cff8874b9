// The tunnel ids the router picks (its tunnels', its hops' receive ids, its sessions' lease
// ids) are drawn at random and never one it holds: what a hop or a hostile router learns
// from one id tells it nothing of the others, and nobody can take our next id first. Builds
// run on the test network with their messages handed over in process (build_test::pump),
// at a clock the test passes in; a random source that repeats itself is injected through
// Router.tunnel_id_draw_tap.
#include "router/tunnel_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <numeric>
#include <set>
#include <string>

#include "services/client_sessions.h"
#include "tests/router/build_test_util.h"
#include "tests/router/dispatch_test_util.h"

namespace router {
namespace {

using build_test::hashes;
using build_test::pump;
using build_test::request_at;
using build_test::seal_to;
using dispatch_test::in_tunnel_gateway;
using ntcp2_net::Now;
using test_support::TestNetwork;
using P = i2np::I2npPayload;

const Now kNow{9'000'000, 1'800'000'060'000};

TestNetwork network(std::size_t n) {
  auto net = TestNetwork::create({.routers = n});
  EXPECT_TRUE(net) << (net ? "" : to_string(net.error()));
  return std::move(*net);
}

SamSession new_session(Router& r, const std::string& id) {
  auto t = generate_transient_destination();
  EXPECT_TRUE(t) << (t ? "" : to_string(t.error()));
  if (!t) return SamSession{};
  return build_client_session(r, id, *t);
}

// A random source that gives the values in order and then fails the test: draws counts
// every draw made.
struct ScriptedSource {
  std::shared_ptr<std::deque<std::uint32_t>> values = std::make_shared<std::deque<std::uint32_t>>();
  std::shared_ptr<std::size_t> draws = std::make_shared<std::size_t>(0);

  void install(Router& r, std::vector<std::uint32_t> script) const {
    values->assign(script.begin(), script.end());
    r.tunnel_id_draw_tap = [values = values, draws = draws]() -> Result<std::uint32_t> {
      ++*draws;
      if (values->empty()) {
        ADD_FAILURE() << "the scripted source ran out";
        return 1;
      }
      const std::uint32_t v = values->front();
      values->pop_front();
      return v;
    };
  }
};

// Whether two ids lie within 64 of each other (around 2^32): a hop that sees such ids knows
// they came from one counter. For two independent uniform 32-bit ids this holds with
// probability 129 / 2^32 (about 3e-8).
bool near(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d <= 64 || d >= 0xFFFFFFFFu - 63;
}

// A tunnel, built through the network by router 0 and filed: the hops' routers in order.
const tunnel::Tunnel& build(TestNetwork& net, const std::vector<std::size_t>& hops, bool outbound, const Now& now) {
  Router& a = net[0];
  auto id = a.build_tunnel(hashes(net, hops), outbound, std::nullopt, std::nullopt, now);
  EXPECT_TRUE(id) << (id ? "" : to_string(id.error()));
  pump(net, now);
  const auto& list = outbound ? a.tunnels.outbound : a.tunnels.inbound;
  EXPECT_FALSE(list.empty());
  EXPECT_EQ(list.back().tunnel_id, id.value_or(0));
  return list.back();
}

tunnel::Tunnel tunnel_of(std::uint32_t id, bool outbound, std::vector<tunnel::TunnelHop> hops = {}) {
  tunnel::Tunnel t;
  t.tunnel_id = id;
  t.outbound = outbound;
  t.hops = std::move(hops);
  return t;
}

// Each way the router holds id 0x1111, and the draw that must pass it by. The source gives
// 0, 0x1111, 0x2222 (taken by the same build), 0x3333: a fresh id is 0x3333 while 0x1111
// is held, and 0x1111 in the benign twin where nothing holds it.
TEST(TunnelIds, AFreshIdIsNeverZeroNorOneHeldWhenTheSourceRepeats) {
  const auto hop_on = [](std::uint32_t id) {
    tunnel::TunnelHop h;
    h.receive_tunnel_id = id;
    return h;
  };
  const std::vector<std::pair<std::string, std::function<void(Router&)>>> holders = {
      {"a transit hop",
       [](Router& r) {
         r.tunnels.transit.push_back(tunnel::TransitHop{0x1111, 1, {}, {}, {}, false, 0xFFFFFFFF});
       }},
      {"an own inbound tunnel", [](Router& r) { r.tunnels.inbound.push_back(tunnel_of(0x1111, false)); }},
      {"a retired inbound tunnel", [](Router& r) { r.tunnels.retired_inbound.push_back(tunnel_of(0x1111, false)); }},
      {"an own outbound tunnel", [](Router& r) { r.tunnels.outbound.push_back(tunnel_of(0x1111, true)); }},
      {"a hop of an own inbound tunnel",
       [&](Router& r) { r.tunnels.inbound.push_back(tunnel_of(5, false, {hop_on(0x1111)})); }},
      {"a hop of an own outbound tunnel",
       [&](Router& r) { r.tunnels.outbound.push_back(tunnel_of(5, true, {hop_on(0x1111)})); }},
      {"a hop of a retired inbound tunnel",
       [&](Router& r) { r.tunnels.retired_inbound.push_back(tunnel_of(5, false, {hop_on(0x1111)})); }},
      {"an outbound build",
       [](Router& r) {
         PendingTunnelBuild b;
         b.tunnel_id = 0x1111;
         b.outbound = true;
         r.pending_builds.push_back(std::move(b));
       }},
      {"a hop of a build",
       [&](Router& r) {
         PendingTunnelBuild b;
         b.tunnel_id = 5;
         b.hops = {hop_on(6), hop_on(0x1111)};
         r.pending_builds.push_back(std::move(b));
       }},
      {"a session's lease",
       [](Router& r) {
         SamSession s;
         s.id = "s";
         s.tunnel_id = 0x1111;
         r.sessions.push_back(std::move(s));
       }},
  };
  TestNetwork net = network(1);
  Router& r = net[0];
  const std::vector<std::uint32_t> taken_by_the_build = {0x2222};
  for (const auto& [name, hold] : holders) {
    for (const bool held : {true, false}) {
      SCOPED_TRACE(name + (held ? "" : " (benign twin)"));
      r.tunnels = tunnel::TunnelManager{};
      r.pending_builds.clear();
      r.sessions.clear();
      if (held) hold(r);
      EXPECT_EQ(tunnel_id_held(r, 0x1111), held);
      ScriptedSource source;
      source.install(r, {0, 0x1111, 0x2222, 0x3333});
      auto id = fresh_tunnel_id(r, taken_by_the_build);
      ASSERT_TRUE(id) << to_string(id.error());
      EXPECT_EQ(*id, held ? 0x3333u : 0x1111u);
    }
  }
}

TEST(TunnelIds, ASourceThatOnlyRepeatsHeldIdsIsAnError) {
  TestNetwork net = network(1);
  Router& r = net[0];
  r.tunnels.transit.push_back(tunnel::TransitHop{77, 1, {}, {}, {}, false, 0xFFFFFFFF});
  ScriptedSource source;
  source.install(r, std::vector<std::uint32_t>(kTunnelIdDraws, 77));
  auto id = fresh_tunnel_id(r);
  ASSERT_FALSE(id);
  EXPECT_EQ(to_string(id.error()), "RouterError::Message: no free tunnel id in 64 random draws");
  EXPECT_EQ(*source.draws, kTunnelIdDraws);
  // A failing source fails the draw at once.
  r.tunnel_id_draw_tap = []() -> Result<std::uint32_t> { return fail(RouterError::Net, "no randomness"); };
  EXPECT_FALSE(fresh_tunnel_id(r));
}

// Builds and sessions, one after another, from a source that gives every value twice
// (0, 0, 1, 1, ..., 12, 12) and then starts again: each takes an id that is none of those
// it holds, and once all 12 are held the source has nothing more to give.
TEST(TunnelIds, BuildsAndSessionsNeverTakeAnIdTwiceWhileItIsHeld) {
  TestNetwork net = network(3);
  Router& a = net[0];
  auto next = std::make_shared<std::uint32_t>(0);
  a.tunnel_id_draw_tap = [next]() -> Result<std::uint32_t> { return (*next)++ % 26 / 2; };

  std::vector<std::uint32_t> given;
  const auto note_build = [&](const PendingTunnelBuild& b) {
    given.push_back(b.tunnel_id);
    for (const tunnel::TunnelHop& h : b.hops) given.push_back(h.receive_tunnel_id);
  };
  ASSERT_TRUE(a.build_tunnel(hashes(net, {1, 2}), false, std::nullopt, std::nullopt, kNow));
  note_build(a.pending_builds.back());
  ASSERT_TRUE(a.build_tunnel(hashes(net, {2}), true, std::nullopt, std::nullopt, kNow));
  note_build(a.pending_builds.back());
  a.sessions.push_back(new_session(a, "one"));
  given.push_back(a.sessions.back().tunnel_id);
  pump(net, kNow);  // the builds become tunnels: their ids stay held
  ASSERT_EQ(a.tunnels.inbound.size(), 1u);
  ASSERT_EQ(a.tunnels.outbound.size(), 1u);
  ASSERT_TRUE(a.build_tunnel(hashes(net, {2, 1}), false, std::nullopt, std::nullopt, kNow));
  note_build(a.pending_builds.back());
  a.sessions.push_back(new_session(a, "two"));
  given.push_back(a.sessions.back().tunnel_id);
  ASSERT_TRUE(a.build_tunnel(hashes(net, {1}), true, std::nullopt, std::nullopt, kNow));
  note_build(a.pending_builds.back());

  // Each repeat passed by: the first id after 0 twice, then one id every two draws.
  EXPECT_EQ(given, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(*next, 25u);
  // Round again, every value is 0 or held.
  EXPECT_FALSE(fresh_tunnel_id(a));
  EXPECT_EQ(*next, 25u + kTunnelIdDraws);
  // Sessions made without a usable source come back without keys, and are refused.
  a.tunnel_id_draw_tap = []() -> Result<std::uint32_t> { return fail(RouterError::Net, "no randomness"); };
  const SamSession broken = new_session(a, "three");
  EXPECT_FALSE(broken.signing_key);
  EXPECT_EQ(broken.tunnel_id, 0u);
}

// 700 ids made one after another by builds and sessions with the system's source. The
// counter they replace gave ids 1 apart; here a pair of neighbours lies within 64 with
// probability 129 / 2^32, so three or more such pairs among 699 (what fails the test)
// come with probability below 1e-13.
TEST(TunnelIds, IdsMadeOneAfterAnotherAreNotNearEachOther) {
  TestNetwork net = network(3);
  Router& a = net[0];
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a.build_tunnel(hashes(net, {1, 2}), i % 2 == 0, std::nullopt, std::nullopt, kNow));
    const PendingTunnelBuild& b = a.pending_builds.back();
    ids.push_back(b.tunnel_id);
    for (const tunnel::TunnelHop& h : b.hops) ids.push_back(h.receive_tunnel_id);
    if (i % 3 == 0) {
      a.sessions.push_back(new_session(a, "s" + std::to_string(i)));
      ids.push_back(a.sessions.back().tunnel_id);
    }
  }
  ASSERT_EQ(ids.size(), 334u);
  for (int i = 0; i < 366; ++i) {
    auto id = fresh_tunnel_id(a);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  const auto near_neighbours = [](const std::vector<std::uint32_t>& v) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < v.size(); ++i) n += near(v[i - 1], v[i]) ? 1 : 0;
    return n;
  };
  EXPECT_LE(near_neighbours(ids), 2u);
  EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::ranges::count(ids, 0u), 0);

  // The benign twin of the check: the counter's ids are all caught.
  std::vector<std::uint32_t> counted(ids.size());
  std::iota(counted.begin(), counted.end(), 10000u);
  EXPECT_EQ(near_neighbours(counted), counted.size() - 1);
}

// A hop of our tunnels sees two ids (where it receives, where it sends on) and the leases
// of our LeaseSet2. Two 2-hop inbound tunnels through B (gateway) and C (last hop) and one
// 1-hop tunnel through B: no id C or B is given lies near another it is given or, at C,
// near a lease. 17 pairs are compared; with random ids any of them is near with
// probability below 17 * 129 / 2^32 (about 5e-7).
TEST(TunnelIds, AHopCannotTellTheNextRouterNorMatchOurLeasesFromTheIds) {
  constexpr std::size_t B = 1, C = 2;
  TestNetwork net = network(3);
  Router& a = net[0];
  const tunnel::Tunnel first = build(net, {B, C}, false, kNow);
  const tunnel::Tunnel second = build(net, {B, C}, false, kNow);
  const tunnel::Tunnel one_hop = build(net, {B}, false, kNow);
  a.sessions.push_back(new_session(a, "site"));
  const auto ls = a.build_session_leaseset2(a.sessions.back(), kNow);
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->leases.size(), 3u);

  // What each hop was told: (receive id, next id) of its transit hop.
  const auto told = [&](std::size_t router, const tunnel::TunnelHop& hop) {
    const tunnel::TransitHop* served = net[router].tunnels.transit.find(hop.receive_tunnel_id);
    EXPECT_NE(served, nullptr);
    return served ? std::pair{served->receive_tunnel_id, served->next_tunnel_id} : std::pair{0u, 0u};
  };
  std::size_t near_pairs = 0;
  for (const tunnel::Tunnel* t : {&first, &second}) {
    const auto [receive, next] = told(C, t->hops[1]);
    EXPECT_EQ(next, t->tunnel_id);  // C sends on to us
    near_pairs += near(receive, next);
    for (const common::Lease2& lease : ls->leases) {
      near_pairs += near(lease.tunnel_id, receive) + near(lease.tunnel_id, next);
    }
    const auto [gateway_receive, gateway_next] = told(B, t->hops[0]);
    near_pairs += near(gateway_receive, gateway_next);
  }
  const auto [receive, next] = told(B, one_hop.hops[0]);
  near_pairs += near(receive, next);
  EXPECT_EQ(near_pairs, 0u);

  // The benign twin of the check: the counter's ids as a hop saw them (sends to its own id
  // minus 2, the leases one above that) are caught.
  EXPECT_TRUE(near(10005, 10003));
  EXPECT_TRUE(near(10004, 10003));
  EXPECT_TRUE(near(0, 0xFFFFFFFE));
  EXPECT_FALSE(near(10005, 10005 + 65));
}

// A hostile router H knows the gateway id G of one of our leases at the honest hop B and
// takes G+1..G+8 at B with builds of its own. Our next builds through B still build; and
// even one that drew an id H holds there (forced here) is answered with a refusal at once,
// not left to time out.
TEST(TunnelIds, AHostileRouterThatKnowsALeaseCannotMakeOurBuildsGoUnanswered) {
  constexpr std::size_t B = 1, C = 2, H = 3;
  for (const bool hostile : {true, false}) {
    SCOPED_TRACE(hostile ? "H takes G+1..G+8 at B" : "benign twin: H builds nothing");
    TestNetwork net = network(4);
    Router& a = net[0];
    const std::uint32_t g = build(net, {B}, false, kNow).hops[0].receive_tunnel_id;
    if (hostile) {
      std::vector<std::uint32_t> script;
      for (std::uint32_t k = 1; k <= 8; ++k) script.insert(script.end(), {0xABC00000u + k, g + k});
      ScriptedSource source;
      source.install(net[H], script);
      for (int k = 0; k < 8; ++k) {
        ASSERT_TRUE(net[H].build_tunnel({net.hash(B)}, false, std::nullopt, std::nullopt, kNow));
      }
      pump(net, kNow);
      ASSERT_EQ(net[H].tunnels.inbound.size(), 8u);
      for (std::uint32_t k = 1; k <= 8; ++k) ASSERT_NE(net[B].tunnels.transit.find(g + k), nullptr) << k;
    }
    for (const std::vector<std::size_t>& hops : {std::vector<std::size_t>{B}, {B, C}, {C, B}}) {
      const std::size_t before = a.tunnels.inbound.size();
      build(net, hops, false, kNow);
      EXPECT_EQ(a.tunnels.inbound.size(), before + 1);
      EXPECT_TRUE(a.pending_builds.empty());
    }
    // Our build draws G+1 for its hop at B (the source forced to): B answers with a refusal.
    ScriptedSource forced;
    forced.install(a, {0xDEF00001u, g + 1});
    const std::size_t before = a.tunnels.inbound.size();
    ASSERT_TRUE(a.build_tunnel({net.hash(B)}, false, std::nullopt, std::nullopt, kNow));
    pump(net, kNow);
    EXPECT_TRUE(a.pending_builds.empty());  // answered, without any time passing
    EXPECT_EQ(a.tunnels.inbound.size(), before + (hostile ? 0 : 1));
  }
}

// H builds 1-hop tunnels through our router on L+1..L+4, L the lease id of our session S1.
// A later session never gets one of those ids, even from a source that offers them first,
// and a message to its lease stays with us; one to L+1 goes on to H, as it should.
TEST(TunnelIds, AHostileRouterCannotTakeALaterSessionsLeaseId) {
  constexpr std::size_t A = 0, H = 1;
  TestNetwork net = network(2);
  Router& a = net[A];
  a.sessions.push_back(new_session(a, "first"));
  const std::uint32_t l = a.sessions.back().tunnel_id;
  for (std::uint32_t k = 1; k <= 4; ++k) {
    tunnel::ShortBuildRequestRecord request = request_at(kNow);
    request.receive_tunnel_id = l + k;
    request.next_ident = net.hash(H);
    a.handle_short_tunnel_build(99, seal_to(a, request).records, kNow);
  }
  ASSERT_EQ(a.tunnels.transit.size(), 4u);
  // And the first session's own id, asked for last, is refused.
  tunnel::ShortBuildRequestRecord on_lease = request_at(kNow);
  on_lease.receive_tunnel_id = l;
  on_lease.next_ident = net.hash(H);
  a.handle_short_tunnel_build(99, seal_to(a, on_lease).records, kNow);
  EXPECT_EQ(a.tunnels.transit.size(), 4u);
  a.pending_sends.clear();

  // With the system's source, and with one that offers H's ids and the first lease first.
  a.sessions.push_back(new_session(a, "second"));
  ScriptedSource source;
  source.install(a, {l + 1, l + 2, l + 3, l + 4, l, 0x5EC0D000u});
  a.sessions.push_back(new_session(a, "third"));
  EXPECT_EQ(a.sessions.back().tunnel_id, 0x5EC0D000u);
  EXPECT_EQ(*source.draws, 6u);

  const auto goes_to_h = [&](std::uint32_t id) {
    a.pending_sends.clear();
    const P message = in_tunnel_gateway(dispatch_test::garlic_probe(40), id);
    a.handle_i2np_message(net.hash(H), dispatch_test::header_of(message), message, kNow);
    return std::ranges::any_of(a.pending_sends, [&](const PendingPeerSend& s) { return s.peer == net.hash(H); });
  };
  for (const SamSession& s : a.sessions) {
    EXPECT_EQ(a.tunnels.transit.find(s.tunnel_id), nullptr) << s.id;
    EXPECT_FALSE(goes_to_h(s.tunnel_id)) << s.id;
  }
  EXPECT_TRUE(goes_to_h(l + 1));  // the benign twin: H's own tunnel reaches H
}

}  // namespace
}  // namespace router
