// The LeaseSet2s at both ends of a stream between two routers of the test network, kept
// fresh while the stream lives: a stream whose peer's LeaseSet2 ran out looks it up through
// the floodfill and sends once it comes; a destination whose tunnels changed sends its new
// LeaseSet2 along with its next packet, so that the peer's answer takes the new tunnel.
// Alice is on router 0, bob on router 1, each router with 1-hop tunnels through the other;
// router 2 is the floodfill. The routers' clocks run kRoundMs of simulated time each round,
// so minutes pass in seconds; nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "router/router.h"
#include "tests/streaming/network_util.h"

namespace streaming_test {
namespace {

using ntcp2_net::Now;
using router::Router;
using streaming::StreamState;

constexpr std::size_t kAlice = 0, kBob = 1, kFloodfill = 2;
constexpr std::uint64_t kRoundMs = 20;
constexpr std::uint32_t kTunnelLifeS = 600;  // as a build leaves them; a test may take less
constexpr int kGuardMs = 120000;             // wall clock, a guard only
constexpr std::size_t kEcho = 4096;

struct LeaseNetwork {
  test_support::TestNetwork net;
  router::SamSession* alice = nullptr;
  router::SamSession* bob = nullptr;
  Now base{};
  std::uint64_t sim_ms = 0;
  Now now{};  // the time of the last round
  streaming::ConnectionPtr alice_side;
  streaming::ConnectionPtr bob_side;
  Bytes alice_got;
  Bytes bob_got;
  Bytes to_alice;  // what bob has still to write: what he received, echoed
  Bytes to_bob;    // what alice has still to write
  // Rounds in which router 0 had a lookup of bob's LeaseSet2 pending.
  std::size_t alice_router_looking_up_bob = 0;
  std::size_t bob_router_looking_up_alice = 0;

  std::uint32_t tunnel_life_s = kTunnelLifeS;

  static LeaseNetwork create(std::uint32_t tunnel_life_s = kTunnelLifeS) {
    LeaseNetwork t;
    t.tunnel_life_s = tunnel_life_s;
    auto net = test_support::TestNetwork::create({.routers = 3, .floodfills = {kFloodfill}});
    EXPECT_TRUE(net) << (net ? "" : to_string(net.error()));
    t.net = std::move(*net);
    t.base = t.now = ntcp2_net::read_now();
    t.net[kAlice].sessions.push_back(stream_session(t.net[kAlice], "alice"));
    t.net[kBob].sessions.push_back(stream_session(t.net[kBob], "bob"));
    t.alice = &t.net[kAlice].sessions.back();
    t.bob = &t.net[kBob].sessions.back();
    t.new_tunnels();
    return t;
  }

  Router& router_of(const router::SamSession* s) { return s == alice ? net[kAlice] : net[kBob]; }

  // A tunnel as a build at the current simulated time leaves it: installed by hand, then
  // dated now for the creator and its hop.
  std::uint32_t install(std::size_t creator, std::size_t hop, bool outbound) {
    auto id = net.install_tunnel(creator, {hop}, outbound);
    EXPECT_TRUE(id);
    auto& list = outbound ? net[creator].tunnels.outbound : net[creator].tunnels.inbound;
    tunnel::Tunnel& own = list.back();
    own.started_s = now.wall_s();
    own.expires_s = own.started_s + tunnel_life_s;
    tunnel::TransitHops& transit = net[hop].tunnels.transit;
    for (std::size_t i = 0; i < transit.size(); ++i) {
      if (transit[i].receive_tunnel_id == own.hops.front().receive_tunnel_id) transit[i].expires_s = own.expires_s;
    }
    return id.value_or(0);
  }

  // Alice's and bob's routers each build an inbound and an outbound tunnel through the
  // other, and publish their sessions' LeaseSet2s as a new inbound tunnel makes them do.
  void new_tunnels() {
    for (std::size_t owner : {kAlice, kBob}) {
      install(owner, 1 - owner, /*outbound=*/true);
      install(owner, 1 - owner, /*outbound=*/false);
      net[owner].republish_all_sessions(now);
    }
  }

  // Rounds of every router's pass, kRoundMs of simulated time each, the applications'
  // writes and reads before their router's pass, until the condition holds or limit_ms of
  // simulated time pass. True when the condition held.
  bool run(const std::function<bool()>& condition, std::uint64_t limit_ms) {
    const std::uint64_t until = sim_ms + limit_ms;
    bool held = false;
    net.run_until([&] { return (held = condition()) || sim_ms >= until; }, kGuardMs,
                  [&](Router& r, const Now&) {
                    if (&r == &net[kAlice]) {
                      sim_ms += kRoundMs;
                      now = base.after(sim_ms);
                      if (r.has_pending_lookup(bob->dest_hash, router::LookupKind::LeaseSet))
                        ++alice_router_looking_up_bob;
                    }
                    if (&r == &net[kBob] && r.has_pending_lookup(alice->dest_hash, router::LookupKind::LeaseSet)) {
                      ++bob_router_looking_up_alice;
                    }
                    if (&r == &net[kAlice]) pump(alice_side, to_bob, alice_got, false);
                    if (&r == &net[kBob]) pump(bob_side, to_alice, bob_got, true);
                    r.step_pass(now);
                  });
    return held;
  }

  // Writes what the stream takes of `out`, reads what arrived into `got`; an echoing side
  // writes back what it read.
  void pump(const streaming::ConnectionPtr& c, Bytes& out, Bytes& got, bool echo) {
    if (!c) return;
    const Bytes in = c->read_available();
    got.insert(got.end(), in.begin(), in.end());
    if (echo) out.insert(out.end(), in.begin(), in.end());
    if (c->state != StreamState::Established || out.empty()) return;
    auto n = c->write(out, now.mono_ms);
    if (n) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  }

  // Alice looks bob up, connects, and 4 KiB go to bob and come back.
  void open_stream() {
    ASSERT_TRUE(
        run([&] { return net[kFloodfill].netdb.get_lease_set2(bob->dest_hash, now.wall_s()) != nullptr; }, 10000));
    ASSERT_TRUE(net[kAlice].ensure_lease_set_lookup(bob->dest_hash, now));
    ASSERT_TRUE(run([&] { return net[kAlice].netdb.get_lease_set2(bob->dest_hash, now.wall_s()) != nullptr; }, 10000));
    auto opened = alice->streams->connect(bob->dest_hash, now.mono_ms, 0, 0);
    ASSERT_TRUE(opened) << to_string(opened.error());
    alice_side = *opened;
    ASSERT_TRUE(run(
        [&] {
          if (!bob_side && !bob->streams->accept_queue.empty()) {
            bob_side = bob->streams->accept_queue.front();
            bob->streams->accept_queue.pop_front();
          }
          return bob_side != nullptr && alice_side->state == StreamState::Established;
        },
        10000));
    ASSERT_TRUE(echo_within(10000));
  }

  // 4 KiB from alice, echoed by bob, back at alice within limit_ms of simulated time, and
  // nothing left unacknowledged on either side.
  ::testing::AssertionResult echo_within(std::uint64_t limit_ms) {
    const Bytes sent = random_of(kEcho);
    const std::size_t before = alice_got.size();
    to_bob.insert(to_bob.end(), sent.begin(), sent.end());
    const std::uint64_t started = sim_ms;
    const bool back = run(
        [&] { return alice_got.size() == before + kEcho && alice_side->unacked.empty() && bob_side->unacked.empty(); },
        limit_ms);
    if (!back || !std::equal(sent.begin(), sent.end(), alice_got.begin() + static_cast<std::ptrdiff_t>(before))) {
      return ::testing::AssertionFailure()
             << "after " << sim_ms - started << " ms: bob got " << bob_got.size() - before << " of " << kEcho
             << ", alice got back " << alice_got.size() - before << "; states " << static_cast<int>(alice_side->state)
             << "/" << static_cast<int>(bob_side->state);
    }
    last_echo_ms = sim_ms - started;
    return ::testing::AssertionSuccess();
  }
  std::uint64_t last_echo_ms = 0;

  // Simulated time passes with nothing sent: the routers are stepped as idle routers are.
  void idle_for(std::uint64_t ms) {
    const std::uint64_t until = sim_ms + ms;
    run([&] { return sim_ms >= until; }, ms + kRoundMs);
  }
};

// Tunnels that live three minutes here, and so do the LeaseSet2s that lease them. Four
// minutes of silence (less than an idle stream waits before it checks its peer): bob's
// LeaseSet2 at alice's router has run out and every tunnel has ended. New tunnels are built
// and both LeaseSet2s published again; alice's next bytes wait for the lookup of bob's, then
// go, and bob's echo comes back.
TEST(StreamLeases, AStreamWhosePeersLeaseSet2RanOutLooksItUpAndSendsOnceItComes) {
  LeaseNetwork t = LeaseNetwork::create(/*tunnel_life_s=*/180);
  t.open_stream();
  ASSERT_FALSE(HasFatalFailure());
  const std::uint64_t first_echo_ms = t.last_echo_ms;

  t.idle_for(4 * 60 * 1000);
  ASSERT_LT(4 * 60 * 1000, streaming::kIdleCheckMs);
  ASSERT_EQ(t.alice_side->next_seq, t.bob_side->next_expected);  // nothing was sent meanwhile
  ASSERT_EQ(t.net[kAlice].netdb.get_lease_set2(t.bob->dest_hash, t.now.wall_s()), nullptr);
  ASSERT_TRUE(t.net[kAlice].tunnels.inbound.empty() && t.net[kBob].tunnels.inbound.empty());
  t.new_tunnels();
  ASSERT_TRUE(t.run(
      [&] {
        const auto at_floodfill = t.net[kFloodfill].netdb.get_lease_set2(t.bob->dest_hash, t.now.wall_s());
        return at_floodfill && *at_floodfill == *t.bob->last_lease_set;
      },
      5000));
  const std::size_t lookups_before = t.alice_router_looking_up_bob;

  ASSERT_TRUE(t.echo_within(10000));
  EXPECT_GT(t.alice_router_looking_up_bob, lookups_before);
  const auto held = t.net[kAlice].netdb.get_lease_set2(t.bob->dest_hash, t.now.wall_s());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, *t.bob->last_lease_set);
  EXPECT_EQ(t.alice_side->state, StreamState::Established);
  EXPECT_EQ(t.bob_side->state, StreamState::Established);
  RecordProperty("first_echo_ms", std::to_string(first_echo_ms));
  RecordProperty("echo_after_lookup_ms", std::to_string(t.last_echo_ms));
}

// A minute into the stream alice's router replaces its inbound tunnel: the old one's hop
// forgets it, so nothing sent through the old lease reaches alice. Bob's router still holds
// her old LeaseSet2, live for minutes yet, and has no reason to look it up; the new one
// reaches bob's router with alice's next packet, and bob's echo takes the new tunnel.
TEST(StreamLeases, TheOwnLeaseSet2GoesAlongAfterItChangedAndThePeersAnswerTakesTheNewTunnel) {
  LeaseNetwork t = LeaseNetwork::create();
  t.open_stream();
  ASSERT_FALSE(HasFatalFailure());
  t.idle_for(60 * 1000);

  Router& a = t.net[kAlice];
  const tunnel::Tunnel old_inbound = a.tunnels.inbound.front();
  const std::uint32_t old_gen = t.alice->lease_set_gen;
  t.install(kAlice, kBob, /*outbound=*/false);
  std::erase_if(a.tunnels.inbound, [&](const tunnel::Tunnel& x) { return x.tunnel_id == old_inbound.tunnel_id; });
  ASSERT_TRUE(t.net.break_tunnel_at(kBob, old_inbound.hops.front().receive_tunnel_id));
  a.republish_all_sessions(t.now);
  EXPECT_EQ(t.alice->lease_set_gen, old_gen + 1);
  const auto bob_holds = [&] { return t.net[kBob].netdb.get_lease_set2(t.alice->dest_hash, t.now.wall_s()); };
  ASSERT_NE(bob_holds(), nullptr);
  ASSERT_NE(*bob_holds(), *t.alice->last_lease_set);  // the old one, leading nowhere now
  const std::size_t lookups_before = t.bob_router_looking_up_alice;

  ASSERT_TRUE(t.echo_within(5000));
  EXPECT_EQ(*bob_holds(), *t.alice->last_lease_set);
  EXPECT_EQ(t.bob_router_looking_up_alice, lookups_before);  // it came with alice's packets
}

// Both send a little every 20 s: the garlic sessions stay alive both ways. 100 s after the
// stream opened, bob's router loses alice's LeaseSet2, which the floodfill does not hold
// either: bob's router looks it up in vain, and his echoes wait. Alice's tunnels have not
// changed, but 180 s after her LeaseSet2 last went along with her packets it goes again, and
// the echoes come.
TEST(StreamLeases, APeerThatLostTheOwnLeaseSet2AndCannotFindItGetsItAgainWithin180Seconds) {
  LeaseNetwork t = LeaseNetwork::create();
  t.open_stream();
  ASSERT_FALSE(HasFatalFailure());
  Router& b = t.net[kBob];
  t.net[kFloodfill].netdb.remove_lease_set2(t.alice->dest_hash);
  const std::uint64_t opened_ms = t.sim_ms;
  const std::uint32_t gen = t.alice->lease_set_gen;
  const auto bob_holds = [&] { return b.netdb.get_lease_set2(t.alice->dest_hash, t.now.wall_s()); };
  std::size_t sent = 0;
  bool lost = false;
  std::optional<std::uint64_t> stalled_ms, recovered_ms;  // after the stream opened
  while (t.sim_ms < opened_ms + 220 * 1000) {
    if (!lost && t.sim_ms >= opened_ms + 100 * 1000) {
      b.netdb.remove_lease_set2(t.alice->dest_hash);
      lost = true;
    }
    const Bytes little = random_of(100);
    t.to_bob.insert(t.to_bob.end(), little.begin(), little.end());
    sent += little.size();
    const std::uint64_t until = t.sim_ms + 20 * 1000 - t.sim_ms % (20 * 1000);
    t.run(
        [&] {
          const bool all_back = t.alice_got.size() == kEcho + sent;
          if (lost && !all_back && !stalled_ms) stalled_ms = t.sim_ms - opened_ms;
          if (stalled_ms && all_back && !recovered_ms) recovered_ms = t.sim_ms - opened_ms;
          return t.sim_ms >= until;
        },
        until - t.sim_ms);
  }
  ASSERT_TRUE(t.alice->ratchet->has_active_session(b.sessions.back().x25519_public.value(), t.now.wall_s()));
  EXPECT_EQ(t.alice->lease_set_gen, gen);  // the same tunnels all along
  EXPECT_GT(t.bob_router_looking_up_alice, 0u);
  ASSERT_TRUE(stalled_ms && recovered_ms)
      << "echoes stalled: " << stalled_ms.has_value() << ", came again after " << recovered_ms.value_or(0) << " ms";
  EXPECT_GE(*recovered_ms, 170'000u);  // not before the LeaseSet2 was due to go again
  EXPECT_LE(*recovered_ms, 205'000u);
  EXPECT_EQ(t.alice_got.size(), kEcho + sent);
  ASSERT_NE(bob_holds(), nullptr);
  EXPECT_EQ(*bob_holds(), *t.alice->last_lease_set);
  RecordProperty("stalled_at_ms", std::to_string(*stalled_ms));
  RecordProperty("recovered_at_ms", std::to_string(*recovered_ms));
}

}  // namespace
}  // namespace streaming_test
