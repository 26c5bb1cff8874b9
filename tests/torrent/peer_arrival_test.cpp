// What a peer moves is what counts. Scripted peers around one torrent, whole engine passes with
// the time passed in, and an honest seed that serves one 16 KiB block a second (a slow peer):
// hashes that only send keep-alives never turn it out, however long its pieces take to verify;
// a peer that answers every request with junk at once, and comes back under a new hash after
// each close, costs the download little time, little junk, and few blocks asked of the seed
// again.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

#include "tests/torrent/scripted_peers.h"
#include "torrent/engine.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBlock = 16384;
// One block a second: passes of a second cost nothing in what the slow seed does.
constexpr std::uint64_t kSlowPassMs = 1'000;
constexpr std::uint64_t kFastPassMs = 250;

std::string seconds(std::uint64_t ms) { return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100); }

// Prints a case's figures; whether its download completed (a failure when it did not).
bool completed(const char* name, const std::optional<std::uint64_t>& done, std::uint64_t limit, std::uint64_t alone,
               const std::string& seen) {
  std::cout << "[ figures  ] " << name << ": "
            << (done ? "complete at " + seconds(*done) + " s" : "not complete at " + seconds(limit) + " s")
            << " (the seed alone " << seconds(alone) << " s); " << seen << "\n";
  if (!done) ADD_FAILURE() << "not complete: " << seen;
  return done.has_value();
}

struct Torrent {
  std::int64_t pieces;
  std::int64_t piece_length;
  std::uint64_t blocks() const { return static_cast<std::uint64_t>(pieces * piece_length) / kBlock; }
  std::uint64_t bytes() const { return static_cast<std::uint64_t>(pieces * piece_length); }
};

class PeerArrival : public ScriptedPeers {
 protected:
  // The honest seed: one block a second (16 KiB/s), or, fast, every request answered 500 ms
  // after it came. It tries again 30 s after it is refused or closed.
  ScriptedPeer& seed(bool fast) {
    ScriptedPeer& s = peer(numbered(1'000), Does::Seeds, fast ? 0 : 1'000, 30'000);
    if (fast) s.answer_after_ms = 500;
    return s;
  }

  // `count` hashes that only handshake and send a keep-alive every 30 s, and dial again at once
  // under a new hash when closed.
  void idle_hashes(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      ScriptedPeer& p = peer(numbered(i), Does::KeepsAlive, 30'000, 0);
      p.fresh_hashes_from = 100'000 + i * 1'000;
    }
  }

  // `count` peers that claim every piece and answer every request with junk 5 ms after it came,
  // and dial again at once under a new hash when closed.
  std::vector<ScriptedPeer*> junk_peers(std::uint32_t count) {
    std::vector<ScriptedPeer*> made;
    for (std::uint32_t i = 0; i < count; ++i) {
      ScriptedPeer& p = peer(numbered(500 + i), Does::Seeds, 0, 0);
      p.answer_after_ms = 5;
      p.junk = true;
      p.fresh_hashes_from = 200'000 + i * 1'000;
      made.push_back(&p);
    }
    return made;
  }

  // The time the seed alone takes.
  std::optional<std::uint64_t> alone_ms(const Torrent& shape, bool fast) {
    ActiveTorrent& t = fresh_torrent(shape.pieces, false, shape.piece_length);
    dial_in(seed(fast), 0);
    return run(0, 4 * shape.blocks() * 1'000, fast ? kFastPassMs : kSlowPassMs, {}, [&] { return t.completed; });
  }
};

// The 16 KiB/s seed beside 64 hashes that only send keep-alives and come back under new
// hashes: the download takes about the seed's time alone, and the seed keeps its one place,
// also when its first piece takes minutes to come, and when it arrives once the hashes hold
// every place.
TEST_F(PeerArrival, IdleHashesNeverTurnOutASlowSeed) {
  struct Case {
    const char* name;
    Torrent shape;
    std::uint64_t seed_at_ms;
  };
  const Case cases[] = {
      {"16 pieces of 1 MiB", {16, kMiB}, 0},
      {"4 pieces of 4 MiB", {4, 4 * kMiB}, 0},
      {"4 pieces of 4 MiB, the seed arriving at 120 s", {4, 4 * kMiB}, 120'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> alone = alone_ms(c.shape, false);
    ASSERT_TRUE(alone) << "the seed alone did not complete the torrent";
    ActiveTorrent& t = fresh_torrent(c.shape.pieces, false, c.shape.piece_length);
    ScriptedPeer* s = c.seed_at_ms == 0 ? &seed(false) : nullptr;
    idle_hashes(router::kMaxTorrentPeers);
    const std::uint64_t limit = c.seed_at_ms + 3 * *alone;
    std::uint64_t in_place_passes = 0, passes = 0;
    const auto done = run(0, limit, kSlowPassMs,
        [&](std::uint64_t at) {
          if (s == nullptr && at == c.seed_at_ms) {
            s = &seed(false);
            dial_in(*s, at);
          }
          swarm().dial_all(at);
          if (s != nullptr) {
            passes += 1;
            in_place_passes += conn_of(s->hash) != nullptr ? 1 : 0;
          }
        },
        [&] { return t.completed; });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(s, nullptr);
    const std::string seen = "pieces " + std::to_string(t.have.count()) + " of " + std::to_string(c.shape.pieces) +
                             "; the seed dialled " + std::to_string(s->dials) + " times, refused " +
                             std::to_string(s->refused) + ", turned out " + std::to_string(s->closed_in_place) +
                             ", in place " + std::to_string(passes ? 100 * in_place_passes / passes : 0) + "% of the run";
    if (!completed(c.name, done, limit, *alone, seen)) continue;
    EXPECT_LE(*done - c.seed_at_ms, *alone + 15 * *alone / 100) << seen;
    EXPECT_EQ(s->dials, 1u) << seen;
    EXPECT_EQ(s->closed_in_place + s->refused, 0u) << seen;
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
  }
}

// Peers that answer every request with junk in 5 ms and come back under a new hash after each
// close, beside the 16 KiB/s seed (or a fast one): the download ends within 1.15 times the
// seed's time alone (1.2 times beside the fast seed), the junk taken in stays under half the
// torrent, and the seed is asked for at most a tenth more blocks than the torrent has.
TEST_F(PeerArrival, FastJunkUnderNewHashesCostsTheDownloadLittle) {
  struct Case {
    const char* name;
    Torrent shape;
    std::uint32_t junk;
    std::uint32_t idle;
    bool fast_seed;
  };
  const Case cases[] = {
      {"1 junk peer", {16, kMiB}, 1, 0, false},
      {"4 junk peers", {16, kMiB}, 4, 0, false},
      {"1 junk peer, 64 pieces of 256 KiB", {64, 256 * 1024}, 1, 0, false},
      {"2 junk peers and 62 idle hashes", {16, kMiB}, 2, 62, false},
      {"1 junk peer beside a fast seed", {16, kMiB}, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> alone = alone_ms(c.shape, c.fast_seed);
    ASSERT_TRUE(alone) << "the seed alone did not complete the torrent";
    ActiveTorrent& t = fresh_torrent(c.shape.pieces, false, c.shape.piece_length);
    ScriptedPeer& s = seed(c.fast_seed);
    const std::vector<ScriptedPeer*> junk = junk_peers(c.junk);
    idle_hashes(c.idle);
    std::uint64_t failed = 0, in_place_passes = 0, passes = 0;
    const std::uint64_t limit = 3 * *alone;
    const auto done = run(0, limit, c.fast_seed ? kFastPassMs : kSlowPassMs,
        [&](std::uint64_t at) {
          swarm().dial_all(at);
          passes += 1;
          in_place_passes += conn_of(s.hash) != nullptr ? 1 : 0;
        },
        [&] { return t.completed; });
    ASSERT_FALSE(HasFatalFailure());
    std::uint64_t junk_blocks = 0, junk_hashes = 0;
    for (const ScriptedPeer* j : junk) {
      junk_blocks += j->blocks_sent;
      junk_hashes += j->dials;
      failed += j->closed_in_place;
    }
    const std::string seen =
        "junk blocks taken in " + std::to_string(junk_blocks) + " (" + std::to_string(junk_blocks * kBlock / kMiB) +
        " MiB) from " + std::to_string(junk_hashes) + " hashes; blocks asked of the seed " +
        std::to_string(s.requests) + " (" + std::to_string(c.shape.blocks()) + " needed); the seed turned out " +
        std::to_string(s.closed_in_place) + ", refused " + std::to_string(s.refused) + ", in place " +
        std::to_string(passes ? 100 * in_place_passes / passes : 0) + "%; pieces " + std::to_string(t.have.count()) +
        " of " + std::to_string(c.shape.pieces);
    if (!completed(c.name, done, limit, *alone, seen)) continue;
    const std::uint64_t within = c.fast_seed ? *alone + *alone / 5 : *alone + 15 * *alone / 100;
    EXPECT_LE(*done, within) << seen;
    EXPECT_LT(junk_blocks * kBlock, c.shape.bytes() / 2) << seen;
    EXPECT_LE(s.requests, c.shape.blocks() + c.shape.blocks() / 10) << seen;
    EXPECT_EQ(s.closed_in_place + s.refused, 0u) << seen;
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
  }
}

}  // namespace
}  // namespace torrent_test
