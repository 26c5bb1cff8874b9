// SAM streams between two of our routers that sit idle for an hour, on the test network in
// public mode: each router builds its own 1-hop tunnels by its policy, replaces them as they
// end (every ten minutes) and publishes its destinations' LeaseSet2s to the floodfill again
// each time. A stream opened from each side sits silent while all of that turns over several
// times, its opener checking the idle peer every 5 minutes with a probe the peer acknowledges
// by its ordinary rules, and then carries 4 KiB there and back as quickly as it did before the
// silence. The routers' clocks run kRoundMs of simulated time each round, so the hour passes
// in seconds; nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

#include "router/router.h"
#include "services/streams.h"
#include "tests/services/bridge_network_util.h"
#include "tests/support/test_network.h"

namespace router {
namespace {

using bridge_test::Sock;
using ntcp2_net::Now;
using test_support::TestNetwork;

constexpr std::size_t kA = 0, kB = 1, kF = 2, kRouters = 4;
constexpr std::uint64_t kRoundMs = 50;
constexpr std::uint64_t kIdleMs = 60 * 60 * 1000;
constexpr std::size_t kEcho = 4096;
constexpr int kGuardMs = 600000;  // wall clock, a guard only

struct IdleNetwork {
  TestNetwork net;
  Now base{};
  std::uint64_t sim_ms = 0;
  Now now{};  // the time of the last round
  std::vector<std::unique_ptr<Sock>> socks;
  // What the routers turned over, watched every round: the inbound tunnels A and B had, and
  // the LeaseSet2s of each destination the floodfill held.
  std::set<std::uint32_t> inbound_seen[2];
  std::set<std::uint32_t> published_seen[2];
  common::Hash destinations[2]{};

  static IdleNetwork create() {
    IdleNetwork t;
    auto net = TestNetwork::create({.routers = kRouters, .public_mode = true, .floodfills = {kF}});
    EXPECT_TRUE(net) << (net ? "" : to_string(net.error()));
    t.net = std::move(*net);
    for (std::size_t i = 0; i < kRouters; ++i) t.net[i].tunnel_hops = 1;
    t.base = t.now = ntcp2_net::read_now();
    return t;
  }

  // Rounds of every router's pass, kRoundMs of simulated time each, the SAM clients pumped
  // before them, until the condition holds or limit_ms of simulated time pass. True when the
  // condition held.
  bool run(const std::function<bool()>& condition, std::uint64_t limit_ms) {
    const std::uint64_t until = sim_ms + limit_ms;
    bool held = false;
    net.run_until([&] { return (held = condition()) || sim_ms >= until; }, kGuardMs,
                  [&](Router& r, const Now&) {
                    if (&r == &net[0]) begin_round();
                    r.step_pass(now);
                  });
    return held;
  }

  void begin_round() {
    sim_ms += kRoundMs;
    now = base.after(sim_ms);
    for (auto& s : socks) s->pump();
    for (std::size_t side : {0u, 1u}) {
      for (const tunnel::Tunnel& x : net[side == 0 ? kA : kB].tunnels.inbound) inbound_seen[side].insert(x.tunnel_id);
      if (const auto ls = net[kF].netdb.get_lease_set2(destinations[side], now.wall_s())) {
        published_seen[side].insert(ls->published);
      }
    }
  }

  // Every remote bridge of A and B with its stream, for a failure's message.
  std::string bridges() {
    std::string out;
    for (std::size_t i : {kA, kB}) {
      Router& r = net[i];
      for (const RemoteStreamBridge& b : r.remote_bridges) {
        out += "router " + std::to_string(i) + " bridge " + std::to_string(b.stream_id) + ": pending_out " +
               std::to_string(b.pending_out.size()) + " to_local " + std::to_string(b.to_local.size());
        const SamSession* s = Router::find_session_by_id(r.sessions, b.session_id);
        const streaming::ConnectionPtr c =
            s && s->streams ? find_stream_by_id(s->streams->connections, b.stream_id) : nullptr;
        if (c) {
          out += " stream state " + std::to_string(static_cast<int>(c->state)) + " unacked " +
                 std::to_string(c->unacked.size()) + " outbox " + std::to_string(c->outbox.size()) + " unread " +
                 std::to_string(c->unread().size()) + " next_seq " + std::to_string(c->next_seq) + " next_expected " +
                 std::to_string(c->next_expected);
        }
        out += "\n";
      }
    }
    return out;
  }

  Sock& client(std::size_t router) {
    socks.push_back(std::make_unique<Sock>(net[router].sam_listener.port));
    socks.back()->hello();
    socks.back()->ack_at_once();
    return *socks.back();
  }
  std::optional<std::string> line(Sock& s) {
    std::optional<std::string> got;
    run([&] { return (got = s.take_line()).has_value() || s.eof; }, 60000);
    return got;
  }
};

// A stream between the two SAM sessions: the connector's and the acceptor's sockets.
struct SamStream {
  Sock* connector = nullptr;
  Sock* acceptor = nullptr;
};

// 4 KiB from the connector, echoed by the acceptor as it arrives; the simulated time it took
// to come back whole, or none within limit_ms.
std::optional<std::uint64_t> echo(IdleNetwork& t, SamStream& s, std::uint64_t limit_ms) {
  const std::string sent = bridge_test::random_text(kEcho);
  s.connector->received.clear();
  s.acceptor->received.clear();
  s.connector->queue(sent);
  const std::uint64_t started = t.sim_ms;
  std::size_t echoed = 0;
  const bool back = t.run(
      [&] {
        if (s.acceptor->received.size() > echoed) {
          s.acceptor->queue(std::string_view(s.acceptor->received).substr(echoed));
          echoed = s.acceptor->received.size();
        }
        return s.connector->received.size() >= sent.size();
      },
      limit_ms);
  EXPECT_EQ(s.acceptor->received, sent.substr(0, s.acceptor->received.size()));
  if (!back) {
    ADD_FAILURE() << "after " << t.sim_ms - started << " ms the acceptor had " << s.acceptor->received.size()
                  << " bytes of " << kEcho << " and the connector " << s.connector->received.size() << " back\n"
                  << t.bridges();
    return std::nullopt;
  }
  EXPECT_EQ(s.connector->received, sent);
  return t.sim_ms - started;
}

TEST(IdleStreamNetwork, StreamsIdleForAnHourWhileTunnelsAndLeaseSetsTurnOverCarryDataAtOnceBothWays) {
  IdleNetwork t = IdleNetwork::create();
  Router& a = t.net[kA];
  Router& b = t.net[kB];
  ASSERT_TRUE(t.run(
      [&] {
        return !a.tunnels.inbound.empty() && !a.tunnels.outbound.empty() && !b.tunnels.inbound.empty() &&
               !b.tunnels.outbound.empty();
      },
      120000));

  Sock& ctl_a = t.client(kA);
  Sock& ctl_b = t.client(kB);
  ctl_a.queue("SESSION CREATE ID=alice DESTINATION=TRANSIENT\n");
  ctl_b.queue("SESSION CREATE ID=bob DESTINATION=TRANSIENT\n");
  ASSERT_TRUE(t.line(ctl_a).value_or("").starts_with("SESSION STATUS RESULT=OK"));
  ASSERT_TRUE(t.line(ctl_b).value_or("").starts_with("SESSION STATUS RESULT=OK"));
  const SamSession* alice = Router::find_session_by_id(a.sessions, "alice");
  const SamSession* bob = Router::find_session_by_id(b.sessions, "bob");
  ASSERT_TRUE(alice && bob);
  t.destinations[0] = alice->dest_hash;
  t.destinations[1] = bob->dest_hash;
  const std::string alice_b32 = alice->b32_address;
  const std::string bob_b32 = bob->b32_address;
  ASSERT_TRUE(t.run(
      [&] {
        return t.net[kF].netdb.get_lease_set2(t.destinations[0], t.now.wall_s()) &&
               t.net[kF].netdb.get_lease_set2(t.destinations[1], t.now.wall_s());
      },
      60000));

  // One stream opened by each side, each looked up through the floodfill.
  const auto open = [&](std::size_t from, const std::string& id, std::size_t to, const std::string& peer_id,
                        const std::string& peer_b32) {
    SamStream s;
    s.acceptor = &t.client(to);
    s.acceptor->queue("STREAM ACCEPT ID=" + peer_id + "\n");
    EXPECT_EQ(t.line(*s.acceptor), "STREAM STATUS RESULT=OK");
    s.connector = &t.client(from);
    s.connector->queue("STREAM CONNECT ID=" + id + " DESTINATION=" + peer_b32 + "\n");
    EXPECT_EQ(t.line(*s.connector), "STREAM STATUS RESULT=OK");
    EXPECT_TRUE(t.line(*s.acceptor).has_value());  // the connector's destination
    return s;
  };
  SamStream from_alice = open(kA, "alice", kB, "bob", bob_b32);
  SamStream from_bob = open(kB, "bob", kA, "alice", alice_b32);
  ASSERT_FALSE(HasFailure());
  const std::optional<std::uint64_t> first_from_alice = echo(t, from_alice, 30000);
  const std::optional<std::uint64_t> first_from_bob = echo(t, from_bob, 30000);
  ASSERT_TRUE(first_from_alice && first_from_bob);
  const std::size_t bridges_a = a.remote_bridges.size(), bridges_b = b.remote_bridges.size();

  // The four ends: of each stream, the one that opened it and the one that accepted it.
  struct End {
    streaming::ConnectionPtr c;
    std::uint32_t next_seq_before = 0;
    std::uint32_t most_resends = 0;  // of any packet of its, while idle
  };
  const auto end_of = [](Router& r, const std::string& id, bool opened) {
    End e;
    const SamSession* session = Router::find_session_by_id(r.sessions, id);
    for (const streaming::ConnectionPtr& c : session->streams->connections) {
      if (c->inbound != opened) e.c = c;
    }
    e.next_seq_before = e.c ? e.c->next_seq : 0;
    return e;
  };
  // [0]: alice's stream, [1]: bob's.
  End openers[2] = {end_of(a, "alice", true), end_of(b, "bob", true)};
  End accepters[2] = {end_of(b, "bob", false), end_of(a, "alice", false)};
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(openers[i].c && accepters[i].c);
    ASSERT_EQ(openers[i].c->remote_stream_id, accepters[i].c->local_stream_id);
  }

  // The hour of silence. The tunnels of both routers end and are replaced several times,
  // and so are the LeaseSet2s the floodfill holds. Meanwhile the opener of each stream
  // checks its idle peer every 5 minutes with an empty data packet that takes the next
  // sequence number, which the peer's router acknowledges as it acknowledges data.
  for (auto& seen : t.inbound_seen) seen.clear();
  for (auto& seen : t.published_seen) seen.clear();
  const std::uint64_t idle_from = t.sim_ms;
  t.run(
      [&] {
        for (End* e : {&openers[0], &openers[1], &accepters[0], &accepters[1]}) {
          for (const streaming::UnackedPacket& u : e->c->unacked)
            e->most_resends = std::max(e->most_resends, u.resends);
        }
        return false;
      },
      kIdleMs);
  ASSERT_GE(t.sim_ms - idle_from, kIdleMs);
  const std::uint32_t checks = static_cast<std::uint32_t>(kIdleMs / streaming::kIdleCheckMs);
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(i == 0 ? "alice's stream" : "bob's stream");
    const End& opener = openers[i];
    const End& accepter = accepters[i];
    const std::uint32_t probes = opener.c->next_seq - opener.next_seq_before;
    EXPECT_GE(probes, checks - 1);
    EXPECT_LE(probes, checks);
    EXPECT_EQ(accepter.c->next_seq, accepter.next_seq_before);  // the opener's probes kept it quiet
    // Each probe was taken in order and acknowledged; neither end was reset.
    EXPECT_EQ(accepter.c->in_order_through, opener.c->next_seq - 1);
    EXPECT_TRUE(opener.c->unacked.empty());
    EXPECT_EQ(opener.c->state, streaming::StreamState::Established);
    EXPECT_EQ(accepter.c->state, streaming::StreamState::Established);
    std::cout << "[ measured ] " << (i == 0 ? "alice's" : "bob's") << " stream: " << probes
              << " probes by its opener (most resends of one: " << opener.most_resends
              << ", unacknowledged at the end: " << opener.c->unacked.size() << "), "
              << accepter.c->next_seq - accepter.next_seq_before << " by the other end\n";
  }
  for (std::size_t side : {0u, 1u}) {
    EXPECT_GE(t.inbound_seen[side].size(), 6u) << side;
    EXPECT_GE(t.published_seen[side].size(), 6u) << side;
  }
  std::cout << "[ measured ] in the hour: inbound tunnels " << t.inbound_seen[0].size() << " (A), "
            << t.inbound_seen[1].size() << " (B); LeaseSet2s at the floodfill " << t.published_seen[0].size()
            << " (alice), " << t.published_seen[1].size() << " (bob)\n";
  for (Sock* s : {from_alice.connector, from_alice.acceptor, from_bob.connector, from_bob.acceptor}) {
    EXPECT_FALSE(s->eof);
  }
  EXPECT_EQ(a.remote_bridges.size(), bridges_a);
  EXPECT_EQ(b.remote_bridges.size(), bridges_b);

  // Then both streams carry data there and back at once.
  const std::optional<std::uint64_t> later_from_alice = echo(t, from_alice, 30000);
  const std::optional<std::uint64_t> later_from_bob = echo(t, from_bob, 30000);
  ASSERT_TRUE(later_from_alice && later_from_bob);
  std::cout << "[ measured ] 4 KiB echo before the hour: " << *first_from_alice << " ms (from alice), "
            << *first_from_bob << " ms (from bob); after it: " << *later_from_alice << " ms, " << *later_from_bob
            << " ms\n";
  // A round trip or two: the lookup of the peer's LeaseSet2, which ran out long ago, and the
  // echo itself (the first echo found the LeaseSet2s and the garlic sessions in place).
  EXPECT_LE(*later_from_alice, 3 * *first_from_alice);
  EXPECT_LE(*later_from_bob, 3 * *first_from_bob);
}

}  // namespace
}  // namespace router
