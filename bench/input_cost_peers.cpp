// What a torrent's dial walk and its back-off list cost on the worst input a party can build by
// making many destinations, beside a benign input (bench/input_cost.h). The party's
// destinations fill the known peers (up to 2000) and the back-off list (up to 2000); the size
// itself is the attack, so the benign case is the same input at a sixteenth of the size (125
// and 125), its time multiplied by 16.
//
//   BM_DialWalkAllBackedOff - one pass of bt_step_torrent_peers over a torrent with n known
//     peers: 15 of them have a connection (waiting for their LeaseSet2, which never comes
//     here) and every other one is backed off; the n back-off entries are 15 strangers' and
//     those of the known peers, in the reverse order of the known peers. The walk visits
//     every known peer and dials none.
//   BM_BackoffsOfManyPeers - n back-offs of new peers set in a list that already holds n
//     entries, none expired: at 2000 the list is full and each one drops the earliest.
//
// Both are linear in n up to a logarithm: the ratio stays under 3.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "bench/input_cost.h"
#include "bench/scratch.h"
#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "tests/support/test_network.h"
#include "torrent/engine.h"
#include "torrent/peer_steps.h"

namespace {

using test_support::TestNetwork;

constexpr std::size_t kWorst = 2000;  // kMaxKnownPeers and kMaxBackoffEntries
constexpr std::size_t kBenign = kWorst / 16;
constexpr std::size_t kConnected = 15;  // one fewer than the dial limit: the walk goes on
constexpr std::uint64_t kBackoffMs = 600'000;

// A destination hash of the party's, told apart by its number and a tag.
common::Hash party_hash(std::size_t i, std::uint8_t tag) {
  std::array<std::uint8_t, 32> b{};
  b[0] = static_cast<std::uint8_t>(i);
  b[1] = static_cast<std::uint8_t>(i >> 8);
  b[2] = tag;
  b[31] = 0xA5;
  return common::Hash::from_bytes(b).value();
}

// One router of the test network with its torrent engine.
struct Engine {
  bench_support::Scratch folder{"input_cost_peers"};
  std::unique_ptr<TestNetwork> net;
  router::SamSession* session = nullptr;
  ntcp2_net::Now now = ntcp2_net::read_now();

  bool start() {
    auto made = TestNetwork::create({.routers = 1});
    if (!made || folder.path.empty()) return false;
    net = std::make_unique<TestNetwork>(std::move(*made));
    if (!r().enable_torrent_engine(folder.path.string(), now)) return false;
    session = router::bt_find_session(r().sessions, "__torrent__");
    return session != nullptr;
  }
  router::Router& r() { return (*net)[0]; }
};

// Adds a torrent whose n known peers are all connected or backed off, as described above.
void walk_input(Engine& e, std::size_t n, std::uint8_t tag) {
  e.r().torrent_engine->torrents.emplace_back();
  router::ActiveTorrent& t = e.r().torrent_engine->torrents.back();
  t.info_hash.assign(20, tag);
  for (std::size_t i = 0; i < n; ++i) {
    // Each peer is new: added, whatever the result says.
    (void)router::bt_add_known_peer(t, party_hash(i, tag), e.session->dest_hash);
  }
  for (std::size_t i = 0; i < kConnected; ++i) {
    router::TorrentPeerConn c;
    c.peer = party_hash(i, tag);
    c.state_since_ms = c.last_recv_ms = c.last_send_ms = c.last_lookup_ms = e.now.mono_ms;
    t.peers.push_back(std::move(c));
  }
  const std::uint64_t until = e.now.mono_ms + kBackoffMs;
  for (std::size_t i = 0; i < kConnected; ++i) {
    router::bt_set_peer_backoff(t.backoff, party_hash(i, static_cast<std::uint8_t>(tag + 1)), until, e.now.mono_ms);
  }
  for (std::size_t i = n; i-- > kConnected;) {
    router::bt_set_peer_backoff(t.backoff, party_hash(i, tag), until, e.now.mono_ms);
  }
}

void BM_DialWalkAllBackedOff(benchmark::State& state) {
  Engine e;
  if (!e.start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  walk_input(e, kWorst, 0x10);
  walk_input(e, kBenign, 0x20);
  // The torrents list does not grow from here on: both references stay valid.
  router::ActiveTorrent& worst = e.r().torrent_engine->torrents[0];
  router::ActiveTorrent& benign = e.r().torrent_engine->torrents[1];
  const auto pass = [&](router::ActiveTorrent& t) {
    return bench_support::seconds_of([] {},
                                     [&] {
                                       // Nothing is dialled whatever it says; the count below checks it.
                                       (void)router::bt_step_torrent_peers(e.r(), *e.r().torrent_engine, *e.session, t,
                                                                           e.now);
                                     });
  };
  bench_support::worst_beside_benign(
      state, [&] { return pass(worst); }, [&] { return pass(benign); }, 16.0);
  if (worst.peers.size() != kConnected || benign.peers.size() != kConnected) state.SkipWithError("a peer was dialled");
}

void BM_BackoffsOfManyPeers(benchmark::State& state) {
  const std::uint64_t now = 1'000'000;
  const auto filled = [&](std::size_t n) {
    router::ActiveTorrent t;
    for (std::size_t i = 0; i < n; ++i) {
      router::bt_set_peer_backoff(t.backoff, party_hash(i, 0x30), now + kBackoffMs + i, now);
    }
    return t.backoff;
  };
  const auto worst_input = filled(kWorst);
  const auto benign_input = filled(kBenign);
  auto list = worst_input;
  const auto sets = [&](const auto& input, std::size_t n) {
    return bench_support::seconds_of([&] { list = input; },
                                     [&] {
                                       for (std::size_t i = 0; i < n; ++i) {
                                         router::bt_set_peer_backoff(list, party_hash(i, 0x40), now + 2 * kBackoffMs,
                                                                     now);
                                       }
                                     });
  };
  bench_support::worst_beside_benign(
      state, [&] { return sets(worst_input, kWorst); }, [&] { return sets(benign_input, kBenign); }, 16.0);
  benchmark::DoNotOptimize(list);
}

BENCHMARK(BM_DialWalkAllBackedOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackoffsOfManyPeers)->Unit(benchmark::kMicrosecond);

}  // namespace
