// Places and requests go to the peers worth them. Scripted peers around one torrent, whole
// engine passes with the time passed in: slow hashes that claim every piece and answer a
// request a minute (with junk, or with valid data) neither stall a download nor turn its
// honest seed out; slow honest seeds do not hold a download to their pace; junk neither keeps
// a place nor holds back the dials, and hashes that dialled in and left are not dialled back;
// leechers that take a block a minute give way to an honest leecher of a complete torrent,
// and leechers that download steadily but slower than it never turn it out.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "tests/torrent/scripted_peers.h"
#include "torrent/engine.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;
using router::PeerConnState;
using router::TorrentPeerConn;

constexpr std::int64_t kBigPiece = 256 * 1024;  // 16 blocks: 4 pieces in progress are 64 blocks
// 8 MiB: half the pieces of the torrent the faults were found with, pieces of the same size
// (the four in progress are as many blocks as there are slow hashes), so that the tests stay
// affordable under the sanitizers.
constexpr std::int64_t kPieces = 32;
constexpr std::uint64_t kPassMs = 250;
constexpr std::uint64_t kHonestRetryMs = 30'000;

std::string seconds(std::uint64_t ms) { return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100); }
std::string percent(std::uint64_t part, std::uint64_t whole) {
  const std::uint64_t permille = part * 1000 / whole;
  return std::to_string(permille / 10) + "." + std::to_string(permille % 10) + "%";
}

class PeerWorth : public ScriptedPeers {
 protected:
  // A seed that answers every request 500 ms after it came, and tries again 30 s after it is
  // refused or closed.
  ScriptedPeer& honest_seed() {
    ScriptedPeer& s = peer(numbered(1'000), Does::Seeds, 0, kHonestRetryMs);
    s.answer_after_ms = 500;
    return s;
  }

  // `count` hashes that claim every piece and answer one request every 50-59 s, the first
  // 0-49 s after they dialled; each dials again at once when it is closed.
  void slow_hashes(std::uint32_t count, bool junk) {
    for (std::uint32_t i = 0; i < count; ++i) {
      ScriptedPeer& p = peer(numbered(i), Does::Seeds, 50'000 + (i % 10) * 1'000, 0);
      p.first_ms = (i * 7'000) % 50'000;
      p.junk = junk;
    }
  }

  // The time the honest seed alone takes for a fresh torrent of kPieces pieces of kBigPiece.
  std::optional<std::uint64_t> alone_ms() {
    ActiveTorrent& t = fresh_torrent(kPieces, false, kBigPiece);
    dial_in(honest_seed(), 0);
    return run(0, 600'000, kPassMs, {}, [&] { return t.completed; });
  }
};

// An honest seed beside slow hashes that claim every piece: the download runs at the seed's
// pace, within a few times its time alone, and the seed keeps its one connection.
TEST_F(PeerWorth, SlowHashesNeitherStallADownloadNorTurnOutItsHonestSeed) {
  const std::optional<std::uint64_t> alone = alone_ms();
  ASSERT_TRUE(alone) << "the seed alone did not complete the torrent in 10 min";
  struct Case {
    const char* name;
    std::uint32_t hashes;
    bool junk;
    std::uint64_t seed_at_ms;  // 0: the seed dials first; else then, after the hashes
  };
  const Case cases[] = {
      {"64 hashes, junk", 64, true, 0},
      {"64 hashes, valid data", 64, false, 0},
      {"16 hashes, valid data", 16, false, 0},
      {"64 hashes, junk; the seed comes at 120 s", 64, true, 120'000},
      {"64 hashes, valid data; the seed comes at 120 s", 64, false, 120'000},
  };
  constexpr std::uint64_t kTimes = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(kPieces, false, kBigPiece);
    ScriptedPeer* seed = nullptr;
    if (c.seed_at_ms == 0) seed = &honest_seed();
    slow_hashes(c.hashes, c.junk);
    const std::uint64_t limit = c.seed_at_ms + std::max<std::uint64_t>(kTimes * *alone, 600'000);
    const auto done = run(0, limit, kPassMs,
        [&](std::uint64_t at) {
          if (at == c.seed_at_ms && seed == nullptr) {
            seed = &honest_seed();
            dial_in(*seed, at);
          }
          swarm().dial_all(at);
        },
        [&] { return t.completed && (c.seed_at_ms == 0 || seed != nullptr); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(seed, nullptr);
    const std::string seen = "pieces " + std::to_string(t.have.count()) + " of " + std::to_string(kPieces) +
                             "; the seed dialled " + std::to_string(seed->dials) + " times, refused " +
                             std::to_string(seed->refused) + ", closed " + std::to_string(seed->closed_in_place) +
                             ", asked for " + std::to_string(seed->requests) + " blocks";
    if (!done) {
      ADD_FAILURE() << "not complete at " << limit / 1000 << " s: " << seen;
      continue;
    }
    EXPECT_LE(*done, c.seed_at_ms + kTimes * *alone) << "complete at " << *done << " ms; alone: " << *alone << " ms";
    EXPECT_EQ(seed->dials, 1u) << seen;
    EXPECT_EQ(seed->closed_in_place + seed->refused, 0u) << seen;
    EXPECT_FALSE(router::bt_peer_backed_off(t.backoff, seed->hash, now.mono_ms + *done)) << seen;
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
    std::cout << "[ figures  ] " << c.name << ": complete at " << seconds(*done) << " s (the seed alone "
              << seconds(*alone) << " s); " << seen << "\n";
  }
}

// A fast seed beside 8 honest seeds that upload at 4 KB/s (a block every 4.1 s) and honour
// Cancel: the download takes about the fast seed's time alone, not the slow seeds'.
TEST_F(PeerWorth, SlowHonestSeedsDoNotHoldADownloadToTheirPace) {
  const std::optional<std::uint64_t> alone = alone_ms();
  ASSERT_TRUE(alone);
  ActiveTorrent& t = fresh_torrent(kPieces, false, kBigPiece);
  for (std::uint32_t i = 0; i < 8; ++i) peer(numbered(i), Does::Seeds, 4'096, 0);
  ScriptedPeer& fast = honest_seed();
  swarm().dial_all(0);
  const std::uint64_t limit = 1'200'000;
  const auto done = run(0, limit, kPassMs, {}, [&] { return t.completed; });
  ASSERT_FALSE(HasFatalFailure());
  std::size_t slow_blocks = 0;
  for (const ScriptedPeer& p : peers()) slow_blocks += &p != &fast ? p.blocks_sent : 0;
  ASSERT_TRUE(done) << "not complete at " << limit / 1000 << " s: pieces " << t.have.count() << " of " << kPieces;
  // A quarter more than alone: what the slow seeds' blocks cost the fast one's window.
  EXPECT_LE(*done, *alone + *alone / 4) << "complete at " << *done << " ms; the fast seed alone: " << *alone
                                        << " ms; blocks from the fast seed " << fast.blocks_sent << ", from the slow "
                                        << slow_blocks;
  EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
  std::cout << "[ figures  ] complete at " << seconds(*done) << " s (the fast seed alone " << seconds(*alone)
            << " s); blocks from the fast seed " << fast.blocks_sent << ", from the slow seeds " << slow_blocks << "\n";
}

// 64 hashes dial in, claim every piece, answer a request a minute with junk, and leave after
// 5 min. A peer learnt at 10 s (its LeaseSet2 is known, the test plays its side of the
// stream) is dialled within minutes and takes a place; none of the 64 is dialled, then or
// after it left.
TEST_F(PeerWorth, JunkNeitherHoldsBackDialsNorIsDialledBackOnceGone) {
  constexpr std::uint64_t kLearnAtMs = 10'000;
  constexpr std::uint64_t kLeaveAtMs = 300'000;
  constexpr std::uint64_t kEndMs = 1'800'000;
  ActiveTorrent& t = fresh_torrent(kPieces, false, kBigPiece);
  slow_hashes(64, true);
  for (ScriptedPeer& p : peers()) {
    p.redial_ms.reset();
    p.leave_ms = kLeaveAtMs;
  }
  for (ScriptedPeer& p : peers()) dial_in(p, 0);
  const common::Hash honest = peer_with_lease_set();
  std::optional<std::uint64_t> dialled_ms, connected_ms;
  // Our dials of the 64: each is a connection made in LookingUp at its own instant.
  std::set<std::pair<common::Hash, std::uint64_t>> hash_dials;
  (void)run(0, kEndMs, 1'000, [&](std::uint64_t at) {
    if (at == kLearnAtMs) (void)router::bt_add_known_peer(t, honest, session->dest_hash, numbered(9'999));
    for (TorrentPeerConn& c : t.peers) {
      if (router::peer_state(c) == PeerConnState::LookingUp && c.peer != honest) {
        hash_dials.emplace(c.peer, c.state_since_ms);
      }
      if (c.peer != honest) continue;
      if (!dialled_ms) dialled_ms = at;
      if (router::peer_state(c) == PeerConnState::Connected && !connected_ms) connected_ms = at;
      answer_our_dial(t, c);
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  std::cout << "[ figures  ] the peer learnt at " << kLearnAtMs / 1000 << " s was dialled at "
            << (dialled_ms ? std::to_string(*dialled_ms / 1000) + " s" : "never") << ", connected at "
            << (connected_ms ? std::to_string(*connected_ms / 1000) + " s" : "never") << "; dials of the 64: "
            << hash_dials.size() << "\n";
  ASSERT_TRUE(dialled_ms) << "never dialled; dials of the 64: " << hash_dials.size();
  EXPECT_LE(*dialled_ms, kLearnAtMs + 180'000);
  ASSERT_TRUE(connected_ms);
  EXPECT_LE(*connected_ms, kLearnAtMs + 180'000);
  EXPECT_EQ(hash_dials.size(), 0u) << "dials of the 64";
  EXPECT_FALSE(std::any_of(peers().begin(), peers().end(), [&](const ScriptedPeer& p) { return t.known_peers.contains(p.hash); }))
      << "a hash that delivered nothing is known";
}

// A complete torrent: 64 hashes each ask for one block every 50-60 s and dial again at once
// when closed. An honest leecher that keeps two requests outstanding, and tries every 30 s,
// gets a place within minutes and keeps it while it downloads.
TEST_F(PeerWorth, LeechersThatTakeABlockAMinuteGiveWayToAnHonestLeecher) {
  constexpr std::uint64_t kSlowPassMs = 1'000;
  constexpr std::uint64_t kWithinMs = 180'000;
  constexpr std::uint64_t kEndMs = 900'000;
  // 32 MiB, 2,048 blocks: a block served counts once per connection, so the leecher asks for
  // none twice (it takes at most two a pass, 1,800 in the run).
  ActiveTorrent& t = fresh_torrent(32, true, 1024 * 1024);
  ASSERT_TRUE(t.completed);
  for (std::uint32_t i = 0; i < router::kMaxTorrentPeers; ++i) {
    peer(numbered(i), Does::Leeches, 50'000 + (i % 10) * 1'000, 0);
  }
  ScriptedPeer& honest = peer(numbered(1'000), Does::Leeches, 0, kHonestRetryMs);
  honest.pipeline = 2;
  std::uint64_t got_at_placing = 0;
  (void)run(0, kEndMs, kSlowPassMs, [&](std::uint64_t at) {
    swarm().dial_all(at);
    if (honest.placed_ms && got_at_placing == 0) got_at_placing = std::max<std::uint64_t>(honest.bytes_got, 1);
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::string seen = "the leecher dialled " + std::to_string(honest.dials) + " times, refused " +
                           std::to_string(honest.refused) + ", closed in its place " +
                           std::to_string(honest.closed_in_place) + ", got " + std::to_string(honest.bytes_got) +
                           " bytes";
  std::cout << "[ figures  ] placed at "
            << (honest.placed_ms ? std::to_string(*honest.placed_ms / 1000) + " s" : "never") << "; " << seen << "\n";
  ASSERT_TRUE(honest.placed_ms) << seen;
  EXPECT_LE(*honest.placed_ms, kWithinMs) << seen;
  EXPECT_NE(conn_of(honest.hash), nullptr) << "it kept its place; " << seen;
  EXPECT_EQ(honest.closed_in_place, 0u) << seen;
  // Two blocks a pass from its first pass in: it downloaded all the while.
  EXPECT_GE(honest.bytes_got, (kEndMs - *honest.placed_ms) / kSlowPassMs * 16384) << seen;
  EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
}

// A complete torrent: 64 hashes take every place, download steadily, each a block every few
// seconds, and come back under a new hash whenever closed; an honest leecher comes at 10 s,
// takes a block every 4 s (4.1 KB/s) and tries every 30 s while refused. Each is judged by its
// pace over the time it was counted: beside hashes at 57-80% of its pace the honest leecher
// gets a place within minutes and keeps it to the end; beside hashes four times as fast it is
// the slowest, and gives way.
TEST_F(PeerWorth, AnHonestLeecherKeepsItsPlaceBesideSlowerDownloaders) {
  constexpr std::uint64_t kSlowPassMs = 1'000;
  constexpr std::uint64_t kHonestAtMs = 10'000;
  constexpr std::uint64_t kHonestEveryMs = 4'000;
  constexpr std::uint64_t kWithinMs = 180'000;
  constexpr std::uint64_t kEndMs = 600'000;
  struct Case {
    const char* name;
    std::uint64_t every_ms;  // of the hashes' blocks, 16 KiB each
    bool keeps;              // the honest leecher keeps its place
  };
  const Case cases[] = {
      {"hashes at 3.3 KB/s (80%)", 5'000, true},
      {"hashes at 2.7 KB/s (67%)", 6'000, true},
      {"hashes at 2.3 KB/s (57%)", 7'000, true},
      {"hashes at 16.4 KB/s (four times): the honest leecher is the slowest", 1'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 16 MiB, 1,024 blocks: a block served counts once per connection, so no peer asks for one
    // twice (the fastest take 600 in the run).
    ActiveTorrent& t = fresh_torrent(16, true, 1024 * 1024);
    ASSERT_TRUE(t.completed);
    for (std::uint32_t i = 0; i < router::kMaxTorrentPeers; ++i) {
      ScriptedPeer& p = peer(numbered(i), Does::Leeches, c.every_ms, 0);
      p.fresh_hashes_from = 0xF00000 + i * 0x1000;
    }
    ScriptedPeer* comer = nullptr;
    std::uint64_t in_place_ms = 0;
    (void)run(0, kEndMs, kSlowPassMs, [&](std::uint64_t at) {
      if (at == 0) swarm().dial_all(at);
      if (at == kHonestAtMs) {
        comer = &peer(numbered(1'000), Does::Leeches, kHonestEveryMs, kHonestRetryMs);
        dial_in(*comer, at);
      }
      if (comer != nullptr && conn_of(comer->hash) != nullptr) in_place_ms += kSlowPassMs;
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(comer, nullptr);
    const ScriptedPeer& honest = *comer;
    const std::uint64_t blocks = honest.bytes_got / 16384;
    const std::string seen = "placed at " + (honest.placed_ms ? seconds(*honest.placed_ms) + " s" : "never") +
                             ", in its place " + percent(in_place_ms, kEndMs + kSlowPassMs) + " of the run; dialled " +
                             std::to_string(honest.dials) + " times, refused " + std::to_string(honest.refused) +
                             ", turned out " + std::to_string(honest.closed_in_place) + " times; got " +
                             std::to_string(blocks) + " blocks";
    std::cout << "[ figures  ] " << c.name << ": " << seen << "\n";
    EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
    if (!c.keeps) {
      EXPECT_GE(honest.closed_in_place, 1u) << seen;
      continue;
    }
    ASSERT_TRUE(honest.placed_ms) << seen;
    EXPECT_LE(*honest.placed_ms, kWithinMs) << seen;
    EXPECT_EQ(honest.closed_in_place, 0u) << seen;
    // In its place at every pass from the one that placed it (counted before the pass) on.
    EXPECT_EQ(in_place_ms, kEndMs - *honest.placed_ms) << seen;
    // A block every 4 s from its first request, 4 s after its dial, to the end, less one.
    EXPECT_GE(blocks, (kEndMs - *honest.placed_ms) / kHonestEveryMs - 1) << seen;
  }
}

}  // namespace
}  // namespace torrent_test
