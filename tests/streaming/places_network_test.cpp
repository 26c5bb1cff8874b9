// A destination's 1,024 connection places on the in-process test network, time passed in (50
// ms a round; the wall clock as it is, so that the LeaseSets and tunnels in use stay current).
// Router 0 holds the server, a destination whose application takes every stream, reads what
// comes and keeps the stream until the peer ends it; router 2 holds hostile destinations, which
// open streams to the server (four of them 256 each, the most one peer's SYNs may hold, or more
// of them fewer each) and then send nothing; router 1 holds an honest destination. Every
// router's tunnels go through another: 0 and 1 through each other, 2 through 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "services/streams.h"
#include "tests/streaming/network_util.h"

namespace streaming_test {
namespace {

using streaming::ConnectionPtr;
using streaming::StreamState;

constexpr std::uint64_t kRoundMs = 50;
// Streams each hostile destination opens in a round, so that the server's accept queue (64)
// takes them all.
constexpr std::size_t kOpenedPerRound = 8;
struct FullServer {
  test_support::TestNetwork net;
  std::uint64_t clock_ms = ntcp2_net::read_now().mono_ms;
  router::SamSession* server = nullptr;      // router 0
  router::SamSession* honest = nullptr;      // router 1
  std::vector<router::SamSession*> hostile;  // router 2
  std::vector<std::vector<ConnectionPtr>> hostile_streams;
  // The streams each hostile destination keeps open, and how many of theirs were reset.
  std::size_t hostile_target = streaming::kMaxConnectionsPerPeer;
  std::size_t hostile_reset = 0;
  // The honest destination's streams to the server, and how often its application writes a
  // little on each (0: never).
  std::vector<ConnectionPtr> honest_streams;
  std::uint64_t honest_write_every_ms = 0;
  std::uint64_t honest_wrote_ms = 0;
  // The server's application: every stream it took and holds; the honest one's.
  std::vector<ConnectionPtr> served;
  std::vector<ConnectionPtr> honest_took;
  bool hostile_opening = true;

  static FullServer create(std::size_t hostile_peers = 4) {
    FullServer f;
    auto net = test_support::TestNetwork::create({.routers = 3});
    EXPECT_TRUE(net) << (net ? "" : to_string(net.error()));
    f.net = std::move(*net);
    for (const auto& [owner, through] : {std::pair{0u, 1u}, std::pair{1u, 0u}, std::pair{2u, 1u}}) {
      EXPECT_TRUE(f.net.install_tunnel(owner, {through}, /*outbound=*/true));
      EXPECT_TRUE(f.net.install_tunnel(owner, {through}, /*outbound=*/false));
    }
    f.net[0].sessions.push_back(stream_session(f.net[0], "server"));
    f.net[1].sessions.push_back(stream_session(f.net[1], "honest"));
    for (std::size_t i = 0; i < hostile_peers; ++i) {
      f.net[2].sessions.push_back(stream_session(f.net[2], "hostile" + std::to_string(i)));
    }
    f.server = &f.net[0].sessions.back();
    f.honest = &f.net[1].sessions.back();
    for (router::SamSession& s : f.net[2].sessions) f.hostile.push_back(&s);
    f.hostile_streams.resize(hostile_peers);
    // The others hold the server's LeaseSet2, as a lookup leaves it; the server learns theirs
    // from their SYNs.
    auto server_ls = f.net[0].build_session_leaseset2(*f.server, f.now());
    EXPECT_TRUE(server_ls);
    for (std::size_t r : {1u, 2u}) EXPECT_TRUE(f.net[r].netdb.store_lease_set2(*server_ls, f.now().wall_s()));
    return f;
  }

  ntcp2_net::Now now() const { return ntcp2_net::Now{clock_ms, ntcp2_net::read_now().wall_ms}; }

  // The server's application takes every waiting stream, reads what came, and lets go a
  // stream its peer ended, as a SAM bridge does.
  void serve(std::uint64_t now_ms) {
    streaming::StreamManager& m = *server->streams;
    while (!m.accept_queue.empty()) {
      served.push_back(m.accept_queue.front());
      m.accept_queue.pop_front();
    }
    std::erase_if(served, [&](const ConnectionPtr& c) {
      (void)c->read_available();
      if (c->state != StreamState::Reset) return false;
      (void)m.release(c->local_stream_id, now_ms);
      return true;
    });
  }

  // Each hostile destination keeps hostile_target streams open to the server, opening a few a
  // round and a new one for each that ends.
  void open_hostile(std::uint64_t now_ms) {
    if (!hostile_opening) return;
    for (std::size_t i = 0; i < hostile.size(); ++i) {
      streaming::StreamManager& m = *hostile[i]->streams;
      std::vector<ConnectionPtr>& mine = hostile_streams[i];
      std::erase_if(mine, [&](const ConnectionPtr& c) {
        if (c->state != StreamState::Reset) return false;
        (void)m.release(c->local_stream_id, now_ms);
        ++hostile_reset;
        return true;
      });
      for (std::size_t n = 0; n < kOpenedPerRound && mine.size() < hostile_target; ++n) {
        auto opened = m.connect(server->dest_hash, now_ms, 0, 0);
        ASSERT_TRUE(opened);
        mine.push_back(*opened);
      }
    }
  }

  // Rounds of round_ms until the condition holds or limit_ms pass.
  bool run(const std::function<bool()>& condition, std::uint64_t limit_ms, std::uint64_t round_ms = kRoundMs) {
    return net.run_clocked(clock_ms, round_ms, condition, limit_ms, [&](router::Router& r, const ntcp2_net::Now& n) {
      if (&r == &net[0]) serve(n.mono_ms);
      if (&r == &net[1]) {  // the honest destination's application takes its streams, and writes
        streaming::StreamManager& m = *honest->streams;
        for (; !m.accept_queue.empty(); m.accept_queue.pop_front()) honest_took.push_back(m.accept_queue.front());
        write_honest(n.mono_ms);
      }
      if (&r == &net[2]) open_hostile(n.mono_ms);
      r.step_ntcp2_peers(n);
      r.step_stream_connections(n);
    });
  }

  std::size_t hostile_established() const {
    std::size_t n = 0;
    for (const auto& mine : hostile_streams) {
      n += static_cast<std::size_t>(std::count_if(mine.begin(), mine.end(), [](const ConnectionPtr& c) {
        return c->state == StreamState::Established && c->unacked.empty();
      }));
    }
    return n;
  }

  void write_honest(std::uint64_t now_ms) {
    if (honest_write_every_ms == 0 || now_ms < honest_wrote_ms + honest_write_every_ms) return;
    honest_wrote_ms = now_ms;
    for (const ConnectionPtr& c : honest_streams) {
      if (c->state == StreamState::Established) (void)c->write(Bytes(100, 'q'), now_ms);
    }
  }

  // The hostile destinations hold `places` of the server's places, every stream established
  // and idle.
  void fill(std::size_t places = streaming::kMaxConnections) {
    ASSERT_TRUE(run(
        [&] { return server->streams->connections.size() == places && hostile_established() == places; }, 120'000))
        << server->streams->connections.size() << " connections, " << hostile_established()
        << " hostile streams established";
    hostile_opening = false;
  }

  // The honest destination's stream to the server, once established within limit_ms.
  ConnectionPtr honest_connect(std::uint64_t limit_ms) {
    auto opened = honest->streams->connect(server->dest_hash, clock_ms, 0, 0);
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    const ConnectionPtr c = *opened;
    if (!run([&] { return c->state != StreamState::SynSent; }, limit_ms) || c->state != StreamState::Established) {
      ADD_FAILURE() << "the honest stream is not established within " << limit_ms << " ms: state "
                    << static_cast<int>(c->state);
      return nullptr;
    }
    return c;
  }
};

// While the four hold every place, an honest stream takes the place of one of theirs, which is
// reset, within seconds, and the server's own stream out takes another; the four, opening a
// new stream for each one reset, take each other's places, never the honest ones. Then the
// four vanish, their router gone at once without a word: within kIdlePeerGoneWithinMs of
// their last packets their probes have gone unanswered, their connections end, the server's
// application lets them go and every place and byte they held is back, while the idle honest
// streams, whose probes are answered, stay; and another honest stream gets in.
TEST(StreamPlacesNetwork, FourPeersHoldingEveryPlaceLeaveRoomForHonestStreamsAndLetGoWhenTheyVanish) {
  FullServer f = FullServer::create();
  ASSERT_NO_FATAL_FAILURE(f.fill());
  const std::uint64_t asked = f.clock_ms;
  const ConnectionPtr in = f.honest_connect(5'000);
  ASSERT_TRUE(in);
  std::printf("[ info ] the honest stream was established %llu ms after it was opened\n",
              static_cast<unsigned long long>(f.clock_ms - asked));
  // The server learnt the honest destination's LeaseSet2 from its SYN.
  auto out = f.server->streams->connect(f.honest->dest_hash, f.clock_ms, 0, 0);
  ASSERT_TRUE(out) << streaming::error_text(out.error());
  const ConnectionPtr to_honest = *out;
  EXPECT_TRUE(f.run([&] { return to_honest->state != StreamState::SynSent; }, 5'000));
  ASSERT_EQ(to_honest->state, StreamState::Established);
  // Two hostile streams gave up their places and were told so.
  EXPECT_TRUE(f.run([&] { return f.hostile_established() == streaming::kMaxConnections - 2; }, 5'000))
      << f.hostile_established() << " hostile streams established";
  EXPECT_EQ(f.server->streams->connections.size(), streaming::kMaxConnections);
  EXPECT_EQ(f.server->streams->inbound_slots->total().held, streaming::kMaxConnections - 1);

  f.hostile_opening = true;
  (void)f.run([] { return false; }, 10'000);
  f.hostile_opening = false;
  const ConnectionPtr servers_end = router::find_stream_by_id(f.server->streams->connections, in->remote_stream_id);
  ASSERT_NE(servers_end, nullptr);
  for (const ConnectionPtr& c : {in, servers_end, to_honest}) EXPECT_EQ(c->state, StreamState::Established);
  EXPECT_EQ(f.server->streams->inbound_slots->held_from(f.honest->dest_hash), 1u);

  const std::uint64_t left_at = f.clock_ms;
  f.net.leave(2);
  const std::uint64_t limit = streaming::kIdlePeerGoneWithinMs + 60'000;
  // Rounds of 250 ms: the probes and their resends are seconds apart.
  const bool gone = f.run([&] { return f.server->streams->connections.size() == 2; }, limit, 250);
  EXPECT_TRUE(gone) << f.server->streams->connections.size() << " connections held " << (f.clock_ms - left_at) / 1000
                    << " s after the peers vanished";
  std::printf("[ info ] the vanished peers' places were free %llu s after they left\n",
              static_cast<unsigned long long>((f.clock_ms - left_at) / 1000));
  for (const ConnectionPtr& c : {in, servers_end, to_honest}) EXPECT_EQ(c->state, StreamState::Established);
  EXPECT_EQ(f.server->streams->inbound_slots->total().held, 1u);
  EXPECT_EQ(f.server->streams->budget->total().held, 0u);
  EXPECT_EQ(f.served.size(), 1u);
  EXPECT_TRUE(f.honest_connect(5'000));
}

// Eight hostile destinations hold 103 of the server's places each, their streams idle; the
// honest destination holds the other 200, and its application writes a little on each every
// 10 s, which the server's application reads. Three and a half minutes on, the hostile
// destinations open 32 more streams each: their 256 SYNs take the places of their own idle
// streams, and every honest stream, in use, keeps its place.
TEST(StreamPlacesNetwork, StreamsThatCarryDataKeepTheirPlacesWhileOtherPeersOpenMore) {
  constexpr std::size_t kHostile = 8;
  constexpr std::size_t kHonest = 200;
  FullServer f = FullServer::create(kHostile);
  f.hostile_target = (streaming::kMaxConnections - kHonest) / kHostile;
  ASSERT_NO_FATAL_FAILURE(f.fill(kHostile * f.hostile_target));
  for (std::size_t i = 0; i < kHonest; ++i) {
    auto opened = f.honest->streams->connect(f.server->dest_hash, f.clock_ms, 0, 0);
    ASSERT_TRUE(opened);
    f.honest_streams.push_back(*opened);
  }
  const auto honest_established = [&] {
    return static_cast<std::size_t>(std::count_if(f.honest_streams.begin(), f.honest_streams.end(), [](const ConnectionPtr& c) {
      return c->state == StreamState::Established;
    }));
  };
  ASSERT_TRUE(f.run([&] { return honest_established() == kHonest; }, 30'000)) << honest_established();
  ASSERT_EQ(f.server->streams->connections.size(), streaming::kMaxConnections);
  // Rounds of a second: the honest writes are 10 s apart, and nothing else moves.
  f.honest_write_every_ms = 10'000;
  (void)f.run([] { return false; }, streaming::kInUseMs + 30'000, 1'000);

  f.hostile_target += 32;
  f.hostile_opening = true;
  (void)f.run([] { return false; }, 10'000);
  const std::size_t kept = honest_established();
  std::printf("[ info ] %zu of %zu honest streams kept their places; %zu hostile streams gave way\n", kept, kHonest,
              f.hostile_reset);
  EXPECT_EQ(kept, kHonest);
  EXPECT_EQ(f.server->streams->inbound_slots->held_from(f.honest->dest_hash), kHonest);
  EXPECT_GE(f.hostile_reset, kHostile * 32) << "the hostile SYNs took no places";
  // The tallies follow what the connections hold.
  EXPECT_EQ(f.server->streams->connections.size(), streaming::kMaxConnections);
  std::size_t slots = 0;
  for (const ConnectionPtr& c : f.server->streams->connections) slots += c->inbound_slot.bytes();
  EXPECT_EQ(f.server->streams->inbound_slots->total().held, slots);
}

}  // namespace
}  // namespace streaming_test
