// Own tunnels whose far hop leaves the network, on eight routers of the test network in
// public mode with two-hop tunnels. Router A is left with one inbound and one outbound
// tunnel, as after the others ended, and the far hop of one of them (the gateway of the
// inbound one, or the endpoint of the outbound one) is killed; A's link to the near hop
// stays. A must notice that nothing comes back, drop the tunnel within the bound and build
// new ones through other routers, without backing off the healthy hops of the builds that
// were lost in the dead tunnel meanwhile; then a lookup and a SAM stream from a destination
// on A to one on router B succeed. The routers' clocks run kRoundMs ahead of the wall clock
// every round, so minutes pass in seconds; nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "router/router.h"
#include "tests/services/bridge_network_util.h"
#include "tests/support/test_network.h"

namespace router {
namespace {

using bridge_test::Sock;
using ntcp2_net::Now;
using ntcp2_net::read_now;
using test_support::TestNetwork;

constexpr std::size_t kF = 0, kA = 1, kB = 2, kRouters = 8;
constexpr std::uint64_t kRoundMs = 50;
constexpr std::uint64_t kDropBoundMs = 45000;
constexpr std::uint64_t kBuildTimeoutMs = 20000;  // of a build in public mode
constexpr std::uint32_t kLifeLeftS = 300;         // of the tunnels A keeps
constexpr int kStageLimitMs = 300000;             // wall clock, a guard only

bool has_hop(const tunnel::Tunnel& t, const common::Hash& h) {
  return std::ranges::any_of(t.hops, [&](const tunnel::TunnelHop& hop) { return hop.router == h; });
}

const tunnel::Tunnel* find_tunnel(const std::vector<tunnel::Tunnel>& list, std::uint32_t id) {
  const auto found = std::ranges::find_if(list, [&](const tunnel::Tunnel& t) { return t.tunnel_id == id; });
  return found == list.end() ? nullptr : &*found;
}

// The tunnel to break, the router to kill, and the one tunnel of the other kind A keeps.
struct Victim {
  std::uint32_t tunnel_id = 0;
  std::size_t far_hop = 0;
  std::uint32_t partner_id = 0;
};

struct LossNetwork {
  TestNetwork net;
  std::uint64_t offset_ms = 0;
  Now round_now{};  // the time the routers were last stepped at
  std::vector<Sock*> socks;
  // Watching A's builds from the kill on: those pending when the last round began, the
  // builds that timed out, and the healthy hops A backed off for them.
  bool watching = false;
  std::optional<common::Hash> gone;
  std::uint64_t watch_until_ms = UINT64_MAX;  // builds started later are not watched
  std::vector<PendingTunnelBuild> watched;
  std::size_t timed_out = 0;
  std::vector<std::string> blamed;

  static LossNetwork create() {
    LossNetwork t;
    auto net = TestNetwork::create({.routers = kRouters, .public_mode = true, .floodfills = {kF}});
    EXPECT_TRUE(net) << (net ? "" : to_string(net.error()));
    t.net = std::move(*net);
    for (std::size_t i = 0; i < kRouters; ++i) t.net[i].tunnel_hops = 2;
    return t;
  }

  // Rounds of every router's pass (no wait) until the condition holds.
  bool run(const std::function<bool()>& condition) {
    return net.run_until(condition, kStageLimitMs, [&](Router& r, const Now& wall) {
      if (&r == &net[kF]) begin_round(wall);
      r.step_pass(round_now);
    });
  }

  void begin_round(const Now& wall) {
    if (watching) check_ended_builds();
    offset_ms += kRoundMs;
    round_now = wall.after(offset_ms);
    if (watching) watched = net[kA].pending_builds;
    for (Sock* s : socks) s->pump();
  }

  // The builds of A that the last round ended by their time-out.
  void check_ended_builds() {
    Router& a = net[kA];
    for (const PendingTunnelBuild& b : watched) {
      if (b.started_ms > watch_until_ms) continue;
      const bool pending = std::ranges::any_of(a.pending_builds,
                                               [&](const PendingTunnelBuild& p) { return p.tunnel_id == b.tunnel_id; });
      if (pending || find_tunnel(a.tunnels.inbound, b.tunnel_id) || find_tunnel(a.tunnels.outbound, b.tunnel_id)) {
        continue;
      }
      if (b.started_ms + kBuildTimeoutMs >= round_now.mono_ms) continue;  // ended otherwise
      // A build through the killed router says nothing about the others.
      if (std::ranges::any_of(b.hops, [&](const tunnel::TunnelHop& h) { return h.router == *gone; })) continue;
      ++timed_out;
      for (const tunnel::TunnelHop& h : b.hops) {
        const bool backed_off = std::ranges::any_of(
            a.peer_backoff, [&](const PeerBackoff& p) { return p.peer == h.router && p.until_ms > round_now.mono_ms; });
        if (backed_off) blamed.push_back("build " + std::to_string(b.tunnel_id) + " hop " + h.router.to_b32_address());
      }
    }
  }

  std::size_t index_of(const common::Hash& h) const {
    for (std::size_t i = 0; i < net.size(); ++i) {
      if (net.hash(i) == h) return i;
    }
    return net.size();
  }

  // In A's tunnels of the kind: a two-hop one whose far hop is none of F, A and B, and a
  // tunnel of the other kind that does not pass that hop; both far from their end, so that
  // neither ends of age while the test runs.
  std::optional<Victim> find_victim(bool inbound) {
    Router& a = net[kA];
    const auto& list = inbound ? a.tunnels.inbound : a.tunnels.outbound;
    const auto& others = inbound ? a.tunnels.outbound : a.tunnels.inbound;
    const auto lasts = [&](const tunnel::Tunnel& t) { return t.expires_s > round_now.wall_s() + kLifeLeftS; };
    for (const tunnel::Tunnel& t : list) {
      if (t.hops.size() != 2 || !lasts(t)) continue;
      const common::Hash& far = inbound ? t.hops.front().router : t.hops.back().router;
      const std::size_t far_index = index_of(far);
      if (far_index == kF || far_index == kA || far_index == kB || far_index >= net.size()) continue;
      for (const tunnel::Tunnel& p : others) {
        if (!p.hops.empty() && !has_hop(p, far) && lasts(p)) return Victim{t.tunnel_id, far_index, p.tunnel_id};
      }
    }
    return std::nullopt;
  }

  // A's tunnels by hop count, with a mark for those through the killed router.
  std::string shape() {
    std::ostringstream out;
    Router& a = net[kA];
    for (const auto* list : {&a.tunnels.inbound, &a.tunnels.outbound}) {
      out << (list == &a.tunnels.inbound ? "in:" : " out:");
      for (const tunnel::Tunnel& t : *list) {
        out << ' ' << t.tunnel_id << '(' << t.hops.size() << (gone && has_hop(t, *gone) ? " dead" : "") << ')';
      }
    }
    out << " pending " << a.pending_builds.size() << " timed out " << timed_out;
    return out.str();
  }

  // A SAM client of the router that has said HELLO and is pumped every round.
  std::unique_ptr<Sock> client(std::size_t router) {
    auto s = std::make_unique<Sock>(net[router].sam_listener.port);
    s->hello();
    socks.push_back(s.get());
    return s;
  }
  std::optional<std::string> line(Sock& s) {
    std::optional<std::string> got;
    run([&] { return (got = s.take_line()).has_value() || s.eof; });
    return got;
  }
};

TEST(TunnelLossNetwork, ATunnelWhoseFarHopLeftIsDroppedAndReplacedAndClientsGetThroughAgain) {
  for (const bool inbound : {true, false}) {
    SCOPED_TRACE(inbound ? "the gateway of an inbound tunnel leaves" : "the endpoint of an outbound tunnel leaves");
    LossNetwork t = LossNetwork::create();
    Router& a = t.net[kA];
    Router& b = t.net[kB];
    std::optional<Victim> victim;
    ASSERT_TRUE(t.run([&] {
      victim = t.find_victim(inbound);
      return victim && !b.tunnels.inbound.empty() && !b.tunnels.outbound.empty();
    })) << t.shape();

    // A keeps the victim and its partner, nothing else; the far hop is killed.
    auto& list = inbound ? a.tunnels.inbound : a.tunnels.outbound;
    auto& others = inbound ? a.tunnels.outbound : a.tunnels.inbound;
    std::erase_if(list, [&](const tunnel::Tunnel& x) { return x.tunnel_id != victim->tunnel_id; });
    std::erase_if(others, [&](const tunnel::Tunnel& x) { return x.tunnel_id != victim->partner_id; });
    a.pending_builds.clear();
    const tunnel::Tunnel dead = list.front();
    const common::Hash near = inbound ? dead.hops.back().router : dead.hops.front().router;
    t.gone = t.net.hash(victim->far_hop);
    t.net.leave(victim->far_hop);

    t.watching = true;
    const Now killed = t.round_now;

    // Dropped within the bound, while the link to its near hop stays.
    ASSERT_TRUE(t.run([&] { return find_tunnel(list, dead.tunnel_id) == nullptr; })) << t.shape();
    const std::uint64_t dropped_after_ms = t.round_now.mono_ms - killed.mono_ms;
    EXPECT_LE(dropped_after_ms, kDropBoundMs) << t.shape();
    EXPECT_TRUE(a.has_connected_peer(near));
    t.watch_until_ms = t.round_now.mono_ms;

    // A new pair, built after the kill through other routers.
    const auto new_and_clear = [&](const std::vector<tunnel::Tunnel>& l) {
      return std::ranges::any_of(l, [&](const tunnel::Tunnel& x) {
        return x.started_s >= killed.wall_s() && !x.hops.empty() && !has_hop(x, *t.gone);
      });
    };
    ASSERT_TRUE(t.run([&] { return new_and_clear(a.tunnels.inbound) && new_and_clear(a.tunnels.outbound); }))
        << t.shape();
    // The builds lost in the dead tunnel meanwhile did not back off their healthy hops.
    EXPECT_GE(t.timed_out, 1u) << t.shape();
    EXPECT_TRUE(t.blamed.empty()) << ::testing::PrintToString(t.blamed);

    // Destinations on A and B; bob's LeaseSet2 reaches the floodfill.
    auto ctl_b = t.client(kB);
    auto ctl_a = t.client(kA);
    ctl_b->queue("SESSION CREATE ID=bob DESTINATION=TRANSIENT\n");
    ctl_a->queue("SESSION CREATE ID=alice DESTINATION=TRANSIENT\n");
    ASSERT_TRUE(t.line(*ctl_b).value_or("").starts_with("SESSION STATUS RESULT=OK"));
    ASSERT_TRUE(t.line(*ctl_a).value_or("").starts_with("SESSION STATUS RESULT=OK"));
    const SamSession* bob = Router::find_session_by_id(b.sessions, "bob");
    ASSERT_NE(bob, nullptr);
    const common::Hash bob_hash = bob->dest_hash;
    const std::string bob_b32 = bob->b32_address;
    ASSERT_TRUE(t.run([&] { return t.net[kF].netdb.get_lease_set2(bob_hash, t.round_now.wall_s()) != nullptr; }));

    // A stream from alice to bob: A looks bob up first, then the bytes cross both ways.
    auto acceptor = t.client(kB);
    acceptor->queue("STREAM ACCEPT ID=bob\n");
    ASSERT_EQ(t.line(*acceptor), "STREAM STATUS RESULT=OK");
    ASSERT_EQ(a.netdb.get_lease_set2(bob_hash, t.round_now.wall_s()), nullptr);
    auto connector = t.client(kA);
    connector->queue("STREAM CONNECT ID=alice DESTINATION=" + bob_b32 + "\n");
    ASSERT_EQ(t.line(*connector), "STREAM STATUS RESULT=OK") << t.shape();
    EXPECT_NE(a.netdb.get_lease_set2(bob_hash, t.round_now.wall_s()), nullptr);
    ASSERT_TRUE(t.line(*acceptor).has_value());  // alice's destination
    connector->queue("ping");
    acceptor->queue("pong");
    EXPECT_TRUE(t.run([&] { return connector->received == "pong" && acceptor->received == "ping"; }))
        << "connector got " << connector->received.size() << ", acceptor got " << acceptor->received.size();
  }
}

}  // namespace
}  // namespace router
