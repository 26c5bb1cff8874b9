// Garlic between two destinations that many streams keep busy, delayed and reordered on
// the way as a busy machine delays it: every message the peer sent opens, none is lost as
// "unhandled incoming Garlic". Alice opens all streams at once, so that her first messages
// leave as NewSessions side by side and Bob answers several of them; runs of garlic arrive
// after many later messages: at Bob's router, and at Alice's, where Bob's replies that make
// the sessions come after the messages Bob sent on them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/router/dispatch_test_util.h"
#include "tests/streaming/network_util.h"

namespace router {
namespace {

using ntcp2_net::Now;
using streaming_test::Pump;
using streaming_test::TwoDestinations;

constexpr std::size_t kKiB = 1024;

std::size_t count_lines(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

TEST(GarlicLossNetwork, ManyStreamsThroughDelayedAndReorderedGarlicLoseNoMessage) {
  struct Case {
    const char* name;
    test_support::GarlicFaults at_bob;
    test_support::GarlicFaults at_alice = {};
    bool replies_overtaken = false;  // messages of Bob's came before the reply making their session
    std::size_t streams = 10;
  };
  const std::vector<Case> cases = {
      {"runs of 16 behind 80 later ones", {.delay_every = 100, .delay_run = 16, .delay_behind = 80}},
      {"runs of 40 behind 150, and every third held",
       {.hold_every = 3, .delay_every = 97, .delay_run = 40, .delay_behind = 150}},
      {"every second of 200 behind 150 later ones", {.slow_every = 2, .slow_count = 100, .slow_behind = 150}},
      {"at Alice's router, every second of 80 behind 20 later ones",
       {},
       {.slow_every = 2, .slow_count = 40, .slow_behind = 20},
       true},
      {"32 streams at once, every third held at both routers", {.hold_every = 3}, {.hold_every = 3}, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDestinations t = TwoDestinations::create(/*debug=*/true);
    const auto faults = t.net.set_garlic_faults(1, c.at_bob);
    const auto alice_faults = t.net.set_garlic_faults(0, c.at_alice);
    const std::size_t kStreams = c.streams;
    std::vector<Pump> alice(kStreams);
    std::vector<Pump> bob;
    bob.reserve(kStreams);
    for (Pump& p : alice) {
      auto opened = t.alice->streams->connect(t.bob->dest_hash, ntcp2_net::read_now().mono_ms, 0, 0);
      ASSERT_TRUE(opened) << to_string(opened.error());
      p.connection = *opened;
      p.to_send = streaming_test::random_of(64 * kKiB);
    }
    std::vector<std::string> logs(2);
    const auto done = [&] {
      if (bob.size() < kStreams) return false;
      for (const Pump& p : bob) {
        if (p.received.size() < 64 * kKiB) return false;
      }
      for (const Pump& p : alice) {
        if (p.received.size() < 16 * kKiB) return false;
      }
      return true;
    };
    const bool delivered = t.net.run_until(done, 60000, [&](Router& r, const Now& now) {
      const std::size_t i = &r == &t.net[0] ? 0 : 1;
      if (i == 1) {
        auto& queue = t.bob->streams->accept_queue;
        for (; !queue.empty(); queue.pop_front()) {
          bob.emplace_back();
          bob.back().connection = queue.front();
          bob.back().to_send = streaming_test::random_of(16 * kKiB);
        }
      }
      for (Pump& p : i == 0 ? alice : bob) p.step(now.mono_ms);
      testing::internal::CaptureStdout();
      r.step_ntcp2_peers(now);
      r.step_stream_connections(now);
      logs[i] += testing::internal::GetCapturedStdout();
    });
    std::string got;
    for (const Pump& p : bob) got += " " + std::to_string(p.received.size());
    ASSERT_TRUE(delivered) << bob.size() << " streams accepted, received" << got << "; at Bob " << faults->arrived
                           << " arrived, " << faults->delayed << " delayed";
    for (std::size_t i = 0; i < kStreams; ++i) EXPECT_EQ(bob[i].received.size(), 64 * kKiB) << i;
    EXPECT_GE(faults->delayed + alice_faults->delayed, c.at_bob.delay_run + c.at_alice.delay_run);
    if (c.replies_overtaken) {
      EXPECT_GT(count_lines(logs[0], "once the reply came"), 0u);
    }
    for (std::size_t i : {0u, 1u}) {
      EXPECT_EQ(count_lines(logs[i], "unhandled incoming Garlic") + t.net[i].early_garlic.size(), 0u)
          << "router " << i << " of " << (i == 0 ? alice_faults : faults)->arrived;
    }
  }
}

// In public mode a router takes an inbound tunnel out of use 30 s before it ends, while the
// peers' copies of the LeaseSet2 that leased it still name it until its end date. Alice's
// copy of bob's LeaseSet2 leases only such a tunnel: what she sends through it after bob's
// router took it out of use must still reach bob.
TEST(GarlicLossNetwork, AnInboundTunnelTakenOutOfUseStillCarriesWhatPeersSendThroughItsLease) {
  auto created = test_support::TestNetwork::create({.routers = 2, .public_mode = true, .debug = true});
  ASSERT_TRUE(created);
  test_support::TestNetwork& net = *created;
  Router& at_alice = net[0];
  Router& at_bob = net[1];
  ASSERT_TRUE(net.install_tunnel(0, {1}, /*outbound=*/true));
  ASSERT_TRUE(net.install_tunnel(0, {1}, /*outbound=*/false));
  ASSERT_TRUE(net.install_tunnel(1, {0}, /*outbound=*/true));
  auto leased = net.install_tunnel(1, {0}, /*outbound=*/false);
  ASSERT_TRUE(leased);
  // Bob's inbound tunnel ends in 20 s, at his router and at its hop alike.
  const Now start = ntcp2_net::read_now();
  const std::uint32_t ends_s = static_cast<std::uint32_t>(start.wall_s()) + 20;
  at_bob.tunnels.inbound.front().expires_s = ends_s;
  auto gateway = net.break_tunnel_at(0, at_bob.tunnels.inbound.front().hops.front().receive_tunnel_id);
  ASSERT_TRUE(gateway);
  gateway->expires_s = ends_s;
  net.mend_tunnel_at(0, *gateway);

  at_alice.sessions.push_back(streaming_test::stream_session(at_alice, "alice"));
  at_bob.sessions.push_back(streaming_test::stream_session(at_bob, "bob"));
  SamSession& alice = at_alice.sessions.back();
  SamSession& bob = at_bob.sessions.back();
  auto bob_ls = at_bob.build_session_leaseset2(bob, start);
  ASSERT_TRUE(bob_ls);
  ASSERT_EQ(bob_ls->leases.size(), 1u);
  ASSERT_TRUE(at_alice.netdb.store_lease_set2(*bob_ls, start.wall_s()));

  std::vector<std::string> logs(2);
  std::vector<Pump> alice_side(2), bob_side;
  const auto step = [&](Router& r, const Now& now) {
    const std::size_t i = &r == &at_alice ? 0 : 1;
    if (i == 1) {
      for (auto& queue = bob.streams->accept_queue; !queue.empty(); queue.pop_front()) {
        bob_side.emplace_back();
        bob_side.back().connection = queue.front();
      }
    }
    for (Pump& p : i == 0 ? alice_side : bob_side) p.step(now.mono_ms);
    testing::internal::CaptureStdout();
    r.step_ntcp2_peers(now);
    r.step_stream_connections(now);
    logs[i] += testing::internal::GetCapturedStdout();
  };
  const auto send = [&](Pump& p) {
    auto opened = alice.streams->connect(bob.dest_hash, ntcp2_net::read_now().mono_ms, 0, 0);
    ASSERT_TRUE(opened) << to_string(opened.error());
    p.connection = *opened;
    p.to_send = streaming_test::random_of(4 * kKiB);
  };
  const auto received = [&](std::size_t k) { return bob_side.size() > k && bob_side[k].received.size() == 4 * kKiB; };

  // A first stream links the routers and opens the sessions.
  send(alice_side[0]);
  ASSERT_TRUE(net.run_until([&] { return received(0); }, 10000, step)) << logs[1];

  // Bob's router's maintenance takes the tunnel out of use: it ends within 30 s.
  testing::internal::CaptureStdout();
  at_bob.step_public_bootstrap(ntcp2_net::read_now());
  logs[1] += testing::internal::GetCapturedStdout();
  ASSERT_TRUE(
      std::ranges::none_of(at_bob.tunnels.inbound, [&](const tunnel::Tunnel& t) { return t.tunnel_id == *leased; }));

  // A second stream, through the lease alice still holds, well before the tunnel ends.
  send(alice_side[1]);
  EXPECT_TRUE(net.run_until([&] { return received(1); }, 10000, step)) << bob_side.size() << " streams accepted\n"
                                                                       << logs[1];
  EXPECT_LT(ntcp2_net::read_now().wall_s(), ends_s);
  EXPECT_EQ(count_lines(logs[1], "for unknown tunnel"), 0u) << logs[1];
}

}  // namespace
}  // namespace router
