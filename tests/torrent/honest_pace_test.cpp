// Honest peers download at their pace, whatever their pace. Scripted seeds that answer valid
// blocks at a given number of bytes a second, alone and in groups, some choking us part of
// every minute, some arriving late beside hashes that sent junk; whole engine passes with the
// time passed in. Each case is held against the same peers without the fault (the pace of its
// seeds alone, or the same seeds never choking, or no junk), and no valid block an honest seed
// brought is dropped before its piece is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/torrent/scripted_peers.h"
#include "torrent/block_arrival.h"
#include "torrent/engine.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kBlock = 16384;
constexpr std::uint64_t kPassMs = 250;

std::string seconds(std::uint64_t ms) { return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100); }

struct Torrent {
  std::int64_t pieces;
  std::int64_t piece_length;
  std::uint64_t bytes() const { return static_cast<std::uint64_t>(pieces * piece_length); }
  std::uint64_t blocks() const { return bytes() / kBlock; }
};

// Seeds alike: how many, their pace in bytes a second, and how long of every minute each
// chokes us (their minutes staggered evenly).
struct Seeds {
  std::uint32_t count;
  std::uint64_t bytes_per_s;
  std::uint64_t chokes_ms = 0;
};

// What a download came to.
struct Outcome {
  std::optional<std::uint64_t> done;
  std::uint64_t discarded = 0;   // bytes the engine dropped from pieces before checking them
  std::uint64_t sent = 0;        // blocks the seeds sent
  std::uint64_t chokes = 0;      // Chokes they sent
  std::uint64_t pieces = 0;      // verified

  std::string seen(const Torrent& shape) const {
    return "pieces " + std::to_string(pieces) + " of " + std::to_string(shape.pieces) + ", blocks sent " +
           std::to_string(sent) + " (" + std::to_string(shape.blocks()) + " needed), bytes dropped unchecked " +
           std::to_string(discarded) + ", chokes " + std::to_string(chokes);
  }
};

class HonestPace : public ScriptedPeers {
 protected:
  // Downloads the torrent from the seeds, all dialling at 0; gives up at `limit_ms`.
  Outcome download(const Torrent& shape, const Seeds& seeds, std::uint64_t limit_ms) {
    ActiveTorrent& t = fresh_torrent(shape.pieces, false, shape.piece_length);
    std::vector<ScriptedPeer*> made;
    for (std::uint32_t i = 0; i < seeds.count; ++i) {
      ScriptedPeer& s = peer(numbered(3'000 + i), Does::Seeds, 0, 30'000);
      s.bytes_per_s = seeds.bytes_per_s;
      s.chokes_ms = seeds.chokes_ms;
      s.choke_from_ms = 60'000 * i / seeds.count + (60'000 - seeds.chokes_ms) / 2;
      made.push_back(&s);
    }
    Outcome o;
    o.done = run(0, limit_ms, kPassMs, [&](std::uint64_t at) { swarm().dial_all(at); }, [&] { return t.completed; });
    o.discarded = t.discarded;
    o.pieces = t.have.count();
    for (const ScriptedPeer* s : made) {
      o.sent += s->blocks_sent;
      o.chokes += s->chokes;
    }
    if (o.done) {
      EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    }
    return o;
  }
};

// Prints a case's figures beside its reference.
void print(const char* name, const Outcome& o, std::uint64_t limit, const std::string& reference,
           const Torrent& shape) {
  std::cout << "[ figures  ] " << name << ": "
            << (o.done ? "complete at " + seconds(*o.done) + " s" : "not complete at " + seconds(limit) + " s") << " ("
            << reference << "); " << o.seen(shape) << "\n";
}

// The time the seeds' pace alone takes for the torrent.
std::uint64_t pace_ms(const Torrent& shape, const Seeds& seeds) {
  return shape.bytes() * 1000 / (seeds.count * seeds.bytes_per_s);
}

// Slow seeds, alone and in groups: the download takes about their pace alone (within a
// twentieth and 10 s for the first requests and the last blocks; eight seeds on four pieces
// too, the four without a piece of their own helping with the others' at once), none of their
// blocks is dropped, and few are sent twice (a fiftieth of the blocks and 4 more: copies of the
// last blocks only).
TEST_F(HonestPace, SlowSeedsDownloadAtTheirPace) {
  struct Case {
    const char* name;
    Torrent shape;
    Seeds seeds;
  };
  const Case cases[] = {
      {"one seed at 8 KiB/s, 4 x 1 MiB", {4, kMiB}, {1, 8 * kKiB}},
      {"one seed at 3.2 KiB/s, 4 x 1 MiB", {4, kMiB}, {1, 32 * kKiB / 10}},
      {"two seeds at 5 KiB/s, 4 x 1 MiB", {4, kMiB}, {2, 5 * kKiB}},
      {"four seeds at 8 KiB/s, 16 x 1 MiB", {16, kMiB}, {4, 8 * kKiB}},
      {"one seed at 16 KiB/s, 4 x 1 MiB", {4, kMiB}, {1, 16 * kKiB}},
      {"eight seeds at 12 KiB/s, 4 x 4 MiB", {4, 4 * kMiB}, {8, 12 * kKiB}},
      {"eight seeds at 12 KiB/s, 16 x 1 MiB", {16, kMiB}, {8, 12 * kKiB}},
      {"four seeds at 16 KiB/s, 4 x 4 MiB", {4, 4 * kMiB}, {4, 16 * kKiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t alone = pace_ms(c.shape, c.seeds);
    const std::uint64_t limit = 3 * alone;
    const Outcome o = download(c.shape, c.seeds, limit);
    ASSERT_FALSE(HasFatalFailure());
    print(c.name, o, limit, "their pace alone " + seconds(alone) + " s", c.shape);
    if (!o.done) {
      ADD_FAILURE() << "not complete: " << o.seen(c.shape);
      continue;
    }
    EXPECT_LE(*o.done, alone + alone / 20 + 10'000) << o.seen(c.shape);
    EXPECT_EQ(o.discarded, 0u) << o.seen(c.shape);
    EXPECT_LE(o.sent, c.shape.blocks() + c.shape.blocks() / 50 + 4) << o.seen(c.shape);
  }
}

// Seeds that choke us part of every minute, as peers do as they rotate their uploads: the
// download takes at most what the same seeds take never choking, stretched by the share of
// the minute they serve, and a tenth more; none of their blocks is dropped.
TEST_F(HonestPace, ChokingSeedsKeepTheirBlocks) {
  struct Case {
    const char* name;
    Torrent shape;
    Seeds seeds;
  };
  const Case cases[] = {
      {"three seeds at 16 KiB/s, each choking 30 s of every minute", {16, kMiB}, {3, 16 * kKiB, 30'000}},
      {"three seeds at 16 KiB/s, each choking 10 s of every minute", {16, kMiB}, {3, 16 * kKiB, 10'000}},
      {"one seed at 64 KiB/s, 4 x 4 MiB, choking 15 s of every minute", {4, 4 * kMiB}, {1, 64 * kKiB, 15'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seeds steady{c.seeds.count, c.seeds.bytes_per_s, 0};
    const Outcome unchoked = download(c.shape, steady, 3 * pace_ms(c.shape, steady));
    ASSERT_TRUE(unchoked.done) << "the seeds never choking did not complete the torrent";
    const std::uint64_t stretched = *unchoked.done * 60'000 / (60'000 - c.seeds.chokes_ms);
    const std::uint64_t limit = 3 * stretched;
    const Outcome o = download(c.shape, c.seeds, limit);
    ASSERT_FALSE(HasFatalFailure());
    print(c.name, o, limit,
          "never choking " + seconds(*unchoked.done) + " s, stretched by their serving share " + seconds(stretched) +
              " s",
          c.shape);
    if (!o.done) {
      ADD_FAILURE() << "not complete: " << o.seen(c.shape);
      continue;
    }
    EXPECT_GT(o.chokes, 0u);
    EXPECT_LE(*o.done, stretched + stretched / 10) << o.seen(c.shape);
    EXPECT_EQ(o.discarded, 0u) << o.seen(c.shape);
  }
}

// A 16 KiB/s seed from the start (it proves itself), junk hashes arriving at 70 s that answer
// every request with junk at once, and a fast seed arriving at 100 s: the fast seed is asked
// for blocks within a minute per junk hash, and the download takes at most that much longer
// than without the junk.
TEST_F(HonestPace, JunkNeverShutsOutALateFastSeed) {
  const Torrent shape{16, kMiB};
  constexpr std::uint64_t kJunkAtMs = 70'000, kFastAtMs = 100'000;
  // The time the download takes and when the fast seed was first asked for a block.
  const auto attempt = [&](std::uint32_t junk, Outcome& o) -> std::optional<std::uint64_t> {
    ActiveTorrent& t = fresh_torrent(shape.pieces, false, shape.piece_length);
    ScriptedPeer& slow = peer(numbered(4'000), Does::Seeds, 1'000, 30'000);
    dial_in(slow, 0);
    ScriptedPeer* fast = nullptr;
    std::optional<std::uint64_t> asked_fast;
    o.done = run(0, 1'200'000, kPassMs,
                 [&](std::uint64_t at) {
                   if (at == kJunkAtMs) {
                     for (std::uint32_t i = 0; i < junk; ++i) {
                       ScriptedPeer& j = peer(numbered(4'100 + i), Does::Seeds, 0, std::nullopt);
                       j.answer_after_ms = 5;
                       j.junk = true;
                       dial_in(j, at);
                     }
                   }
                   if (at == kFastAtMs) {
                     fast = &peer(numbered(4'200), Does::Seeds, 0, 30'000);
                     fast->answer_after_ms = 500;
                     dial_in(*fast, at);
                   }
                   if (fast != nullptr && !asked_fast && fast->requests > 0) asked_fast = at;
                 },
                 [&] { return t.completed; });
    o.discarded = t.discarded;
    o.pieces = t.have.count();
    o.sent = slow.blocks_sent + (fast ? fast->blocks_sent : 0);
    return asked_fast;
  };
  Outcome clean;
  attempt(0, clean);
  ASSERT_TRUE(clean.done) << "the download without junk did not complete";
  for (const std::uint32_t junk : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(junk) + " junk hashes");
    Outcome o;
    const std::optional<std::uint64_t> asked_fast = attempt(junk, o);
    ASSERT_FALSE(HasFatalFailure());
    const std::string name = std::to_string(junk) + " junk hash(es) at 70 s, a fast seed at 100 s";
    print(name.c_str(), o, 1'200'000,
          "without junk " + seconds(*clean.done) + " s; the fast seed first asked at " +
              (asked_fast ? seconds(*asked_fast) + " s" : std::string("never")),
          shape);
    if (!o.done || !asked_fast) {
      ADD_FAILURE() << "not complete, or the fast seed never asked: " << o.seen(shape);
      continue;
    }
    EXPECT_LE(*asked_fast - kFastAtMs, junk * 60'000) << o.seen(shape);
    EXPECT_LE(*o.done, *clean.done + junk * 60'000) << o.seen(shape);
    EXPECT_EQ(o.discarded, 0u) << o.seen(shape);
  }
}

// A peer that answers a request of the first block of a piece with junk and every other request
// with a RejectRequest, beside a fast seed: its Rejects do not drop its junk, so each piece its
// junk is in fails once the proven seed brings the rest, and it is charged for each, whatever it
// answered after. Its charges reach the limit and close it before the download ends: every junk
// block it sent cost it a charge, it is asked far fewer blocks than the torrent has, and the
// download completes.
TEST_F(HonestPace, LiarThatRejectsIsCaught) {
  const Torrent shape{10, kMiB};
  ActiveTorrent& t = fresh_torrent(shape.pieces, false, shape.piece_length);
  ScriptedPeer& seed = peer(numbered(5'000), Does::Seeds, 0, 30'000);
  seed.answer_after_ms = 500;
  ScriptedPeer& liar = peer(numbered(5'001), Does::Seeds, 0, std::nullopt);
  liar.answer_after_ms = 5;
  liar.lies = true;
  dial_in(liar, 0);
  std::uint32_t charged = 0;
  std::string closed_for;
  std::optional<std::uint64_t> closed_at;
  std::uint64_t at = 0;
  const auto done = run(0, 1'200'000, kPassMs,
                        [&](std::uint64_t now_ms) {
                          at = now_ms;
                          swarm().dial_all(now_ms);
                        },
                        [&] {
                          for (const router::TorrentPeerConn& c : t.peers) {
                            if (c.peer != liar.hash) continue;
                            charged = std::max(charged, c.failed_pieces);
                            if (router::peer_state(c) == router::PeerConnState::Closed && !closed_at) {
                              closed_for = c.close_reason;
                              closed_at = at;
                            }
                          }
                          return t.completed;
                        });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(t.discarded, 0u);
  std::cout << "[ figures  ] a liar beside a fast seed: "
            << (done ? "complete at " + seconds(*done) + " s" : std::string("not complete")) << "; the liar asked "
            << liar.requests << " times, sent " << liar.blocks_sent << " junk blocks and " << liar.rejected
            << " rejections, charged " << charged << " times, closed "
            << (closed_at ? "at " + seconds(*closed_at) + " s (" + closed_for + ")" : std::string("never")) << "\n";
  ASSERT_TRUE(done);
  EXPECT_EQ(charged, router::kMaxFailedPiecesPerPeer);
  EXPECT_EQ(closed_for, "too many failed pieces");
  EXPECT_EQ(liar.closed_in_place, 1u);
  EXPECT_LE(liar.blocks_sent, charged) << "a junk block that cost no charge";
  EXPECT_LT(liar.requests, shape.blocks() / 4);
  EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
}

}  // namespace
}  // namespace torrent_test
