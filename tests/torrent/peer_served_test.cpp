// What a connection is served, and when it counts: a peer's requests wait and are read from
// storage as its stream takes our answers, and the bytes served count, to its place and to the
// torrent's uploaded bytes, once its stream acknowledged them, each block once. Hashes that ask
// for a block and take nothing neither hold the places of a complete torrent nor make the
// engine read for them; an honest leecher keeps its place and its pace beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/torrent/scripted_peers.h"
#include "torrent/engine.h"
#include "torrent/serving.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;
using router::PeerConnState;
using router::TorrentPeerConn;

// One frame of a block of `length`: 4 bytes of length, the id, the index and the offset.
constexpr std::uint64_t frame_of(std::uint64_t length) { return 13 + length; }

class PeerServed : public ScriptedPeers {
 protected:
  // The peer acknowledges every data packet of the stream through `seq`, as its stream would.
  void acknowledge_through(std::uint32_t seq) {
    streaming::StreamingPacket ack;
    ack.ack_through = seq;
    ASSERT_TRUE(stream->process_acks(ack, now.mono_ms));
  }
  // Everything written to the stream so far.
  void acknowledge_all() { acknowledge_through(stream->next_seq - 1); }
  // The peer takes everything queued for it, the send buffer flushed as the window opens.
  void take_everything(TorrentPeerConn& c) {
    acknowledge_all();
    while (!c.send_buf.empty() && r().bt_flush_peer_send_buf(engine(), *session, *stream, c, now)) acknowledge_all();
  }
  std::uint64_t moved(const TorrentPeerConn& c) const { return c.moved.in_window(now.mono_ms); }
  std::uint64_t queued(const TorrentPeerConn& c) const { return stream->written_bytes() + c.send_buf.size(); }
};

// An answer counts once the peer's stream acknowledged all of it; a block answered again counts
// once, however it is asked.
TEST_F(PeerServed, AnAnswerCountsOnceTakenAndEachBlockOnce) {
  ActiveTorrent& t = add_torrent(4 * kPieceLength, true);
  TorrentPeerConn c = connected(0x41);
  process(t, c, {PeerMessage{PeerMessage::Request{0, 0, 16384}}});
  ASSERT_EQ(queued(c), frame_of(16384)) << "answered at once";
  ASSERT_EQ(stream->written_bytes(), frame_of(16384)) << "all of it in the stream's window";
  EXPECT_EQ(t.uploaded, 0u) << "queued is not taken";
  EXPECT_EQ(moved(c), 0u);
  // All but the last of its 10 packets acknowledged: not taken yet.
  acknowledge_through(9);
  process(t, c, {});
  EXPECT_EQ(t.uploaded, 0u);
  acknowledge_through(10);
  process(t, c, {});
  EXPECT_EQ(t.uploaded, 16384u);
  EXPECT_EQ(moved(c), 16384u);
  EXPECT_TRUE(c.answers.empty());

  struct Case {
    const char* name;
    PeerMessage::Request request;
    std::uint64_t counts;
  };
  const Case cases[] = {
      {"the same block again", {0, 0, 16384}, 0},
      {"32 KiB over the counted block and the next", {0, 0, 32768}, 16384},
      {"both again", {0, 0, 32768}, 0},
      {"a block of another piece", {2, 16384, 16384}, 16384},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint64_t answered = queued(c);
    const std::uint64_t before = t.uploaded;
    process(t, c, {PeerMessage{k.request}});
    EXPECT_EQ(queued(c), answered + frame_of(k.request.length)) << "answered";
    take_everything(c);
    process(t, c, {});
    EXPECT_EQ(t.uploaded, before + k.counts);
    EXPECT_EQ(moved(c), t.uploaded);
  }
}

// A peer that takes nothing is read for until its send buffer holds kAnswerHighWater, and
// earns nothing, also once its stream is reset.
TEST_F(PeerServed, AnswersNeverTakenCountNothingAndStopTheReading) {
  ActiveTorrent& t = add_torrent(8 * kPieceLength, true);
  TorrentPeerConn c = connected(0x42);
  std::vector<PeerMessage> asks;
  for (std::uint32_t i = 0; i < 16; ++i) {
    asks.push_back(PeerMessage{PeerMessage::Request{i / 2, (i % 2) * 16384, 16384}});
  }
  process(t, c, asks);
  EXPECT_EQ(c.answers.size(), router::kMaxAnswerReadsPerPass) << "at most this many read a pass";
  for (int pass = 0; pass < 8; ++pass) process(t, c, {});
  EXPECT_LE(c.send_buf.size(), router::kAnswerHighWater);
  EXPECT_GT(c.send_buf.size() + frame_of(16384), router::kAnswerHighWater) << "read up to the mark";
  EXPECT_EQ(c.answers.size() + c.requests.size(), 16u);
  EXPECT_EQ(queued(c), c.answers.size() * frame_of(16384));
  EXPECT_EQ(t.uploaded, 0u);
  EXPECT_EQ(moved(c), 0u);
  stream->reset(now.mono_ms);
  process(t, c, {});
  EXPECT_EQ(t.uploaded, 0u);
  EXPECT_EQ(moved(c), 0u);
}

// Requests wait while the send buffer is at its mark: one of a block that waits (to be read or
// to be taken) is dropped, a Cancel withdraws one not read yet, and each block left is read
// once as the peer takes the answers.
TEST_F(PeerServed, WaitingRequestsAreReadOnceAndCancelWithdrawsThem) {
  ActiveTorrent& t = add_torrent(8 * kPieceLength, true);
  TorrentPeerConn c = connected(0x43);
  const auto block = [](std::uint32_t b) { return PeerMessage::Request{b / 2, (b % 2) * 16384, 16384}; };
  std::vector<PeerMessage> asks;
  for (std::uint32_t b = 0; b < 8; ++b) asks.push_back(PeerMessage{block(b)});
  asks.push_back(PeerMessage{block(5)});  // waits to be read: dropped
  process(t, c, asks);
  ASSERT_EQ(c.answers.size(), 4u);
  ASSERT_EQ(c.requests.size(), 4u);
  const auto cancel = [&](std::uint32_t b) {
    const PeerMessage::Request q = block(b);
    return PeerMessage{PeerMessage::Cancel{q.index, q.begin, q.length}};
  };
  // Block 1 waits to be taken: dropped. Block 7 waits to be read: withdrawn. Block 0 was read:
  // it goes on.
  process(t, c, {PeerMessage{block(1)}, cancel(7), cancel(0), PeerMessage{block(32)}});
  EXPECT_EQ(c.requests.size(), 2u) << "blocks 5 and 6; block 32 is not ours to serve";
  EXPECT_EQ(c.answers.size(), 5u);
  // The peer takes what comes, a pass at a time.
  for (int pass = 0; pass < 16 && !(c.requests.empty() && c.answers.empty()); ++pass) {
    take_everything(c);
    process(t, c, {});
  }
  EXPECT_TRUE(c.requests.empty());
  EXPECT_TRUE(c.answers.empty());
  EXPECT_EQ(stream->written_bytes(), 7 * frame_of(16384)) << "blocks 0 to 6, each once";
  EXPECT_EQ(t.uploaded, 7u * 16384u);
  EXPECT_EQ(moved(c), t.uploaded);
}

// --- Seeding beside hashes that ask and take nothing -------------------------------------

// 8 MiB: more than the honest leecher takes in the run, so that every block it gets is new.
constexpr std::int64_t kPiece = 256 * 1024;
constexpr std::int64_t kPieces = 32;
constexpr std::uint64_t kPassMs = 1'000;
constexpr std::uint64_t kRunMs = 1'800'000;
constexpr std::uint64_t kHonestAtMs = 10'000;
constexpr std::uint64_t kHonestRetryMs = 30'000;
constexpr std::uint64_t kHonestPerS = 4'096;
constexpr std::uint32_t kDeaf = 64;
constexpr std::uint64_t kDeafEveryMs = 100'000;
constexpr std::uint32_t kDeafAsks = 32;

struct Seeding {
  std::uint64_t honest_blocks = 0;
  double in_place = 0;  // the share of the passes from its first dial in which it held a place
  std::size_t honest_turned_out = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t taken = 0;           // block bytes all peers took
  std::uint64_t deaf_most = 0;       // the most written or waiting for one deaf hash
  std::uint64_t most_in_a_pass = 0;  // the most queued for one connection in one pass
  std::uint64_t deaf_hashes = 0;
  double longest_pass_ms = 0;  // wall time: a figure only
};

std::string seeding_figures(const Seeding& s) {
  return "the honest leecher got " + std::to_string(s.honest_blocks) + " blocks, held its place " +
         std::to_string(static_cast<int>(s.in_place * 1000) / 10.0).substr(0, 4) + "% of the time, turned out " +
         std::to_string(s.honest_turned_out) + " times; uploaded " + std::to_string(s.uploaded) + " bytes, taken " +
         std::to_string(s.taken) + "; the most queued for one deaf hash " + std::to_string(s.deaf_most) +
         " bytes (of " + std::to_string(s.deaf_hashes) + "), for one connection in one pass " +
         std::to_string(s.most_in_a_pass) + " bytes; the longest pass " + std::to_string(s.longest_pass_ms) + " ms";
}

class SeedingBesideDeafHashes : public ScriptedPeers {
 protected:
  // A complete torrent seeded for kRunMs to an honest leecher that takes 4 KB/s and keeps two
  // requests outstanding, dialling at 10 s and again 30 s after it is refused or closed; with
  // `deaf`, beside 64 hashes that dial at the start, each ask 32 times for one 32 KiB block,
  // take and acknowledge nothing, and come back under a new hash every 100 s.
  Seeding seed(bool deaf) {
    ActiveTorrent& t = fresh_torrent(kPieces, true, kPiece);
    ScriptedPeer& honest = peer(numbered(100'000), Does::Leeches, 0, kHonestRetryMs);
    honest.pipeline = 2;
    honest.takes_per_s = kHonestPerS;
    honest.next_ms = kHonestAtMs;  // its first dial
    std::vector<ScriptedPeer*> slots(deaf ? kDeaf : 0, nullptr);
    std::vector<std::uint64_t> next_ms(slots.size(), 0);
    std::vector<ScriptedPeer*> deaf_peers;
    const auto arrive = [&](std::size_t slot, std::uint64_t at) {
      if (slots[slot] != nullptr) slots[slot]->leave_ms = at;
      ScriptedPeer& p = peer(numbered(static_cast<std::uint32_t>(deaf_peers.size())), Does::Silent, 0, std::nullopt);
      p.takes_per_s = 0;
      dial_in(p, at);
      for (std::uint32_t k = 0; k < kDeafAsks; ++k) {
        say(p, PeerMessage{PeerMessage::Request{static_cast<std::uint32_t>(slot % kPieces), 0, 32768}});
      }
      // The first hashes all come at the start; their successors every 100 s, spread out.
      next_ms[slot] = slots[slot] == nullptr ? kDeafEveryMs + slot * kDeafEveryMs / kDeaf : at + kDeafEveryMs;
      slots[slot] = &p;
      deaf_peers.push_back(&p);
    };
    Seeding s;
    std::size_t passes = 0, placed = 0;
    std::map<const ScriptedPeer*, std::uint64_t> last_queued;
    auto pass_began = std::chrono::steady_clock::now();
    (void)run(0, kRunMs, kPassMs, [&](std::uint64_t at) {
      const auto began = std::chrono::steady_clock::now();
      if (at > 0) {
        s.longest_pass_ms =
            std::max(s.longest_pass_ms, std::chrono::duration<double, std::milli>(began - pass_began).count());
      }
      pass_began = began;
      // What the last pass queued for each connection: written to its stream, or waiting.
      for (ScriptedPeer& p : peers()) {
        const TorrentPeerConn* c = conn_of(p.hash);
        const std::uint64_t q = p.written_to + (c != nullptr ? c->send_buf.size() : 0);
        std::uint64_t& last = last_queued[&p];
        if (q > last) s.most_in_a_pass = std::max(s.most_in_a_pass, q - last);
        last = q;
        if (p.takes_per_s == 0) s.deaf_most = std::max(s.deaf_most, q);
      }
      if (at >= kHonestAtMs && honest.dials > 0) {
        passes += 1;
        if (conn_of(honest.hash) != nullptr) placed += 1;
      }
      for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        if (at >= next_ms[slot]) arrive(slot, at);
      }
    });
    // The answers taken in the last pass count in the engine's next one.
    r().step_torrent_engine(now.after(kRunMs + kPassMs));
    s.honest_blocks = honest.bytes_got / 16384;
    s.in_place = passes == 0 ? 0 : static_cast<double>(placed) / static_cast<double>(passes);
    s.honest_turned_out = honest.closed_in_place;
    s.uploaded = t.uploaded;
    for (const ScriptedPeer& p : peers()) s.taken += p.bytes_got;
    s.deaf_hashes = deaf_peers.size();
    EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
    return s;
  }
};

TEST_F(SeedingBesideDeafHashes, AnHonestLeecherKeepsItsPlaceAndPaceAndOnlyTakenBytesCount) {
  const Seeding alone = seed(false);
  ASSERT_FALSE(HasFatalFailure());
  std::cout << "[ figures  ] alone: " << seeding_figures(alone) << "\n";
  const Seeding beside = seed(true);
  ASSERT_FALSE(HasFatalFailure());
  std::cout << "[ figures  ] beside 64 deaf hashes: " << seeding_figures(beside) << "\n";
  ASSERT_GT(alone.honest_blocks, 300u) << "it downloads at its pace alone";
  EXPECT_GE(beside.honest_blocks * 10, alone.honest_blocks * 9) << seeding_figures(beside);
  EXPECT_GE(beside.in_place, 0.9 * alone.in_place) << seeding_figures(beside);
  EXPECT_EQ(beside.honest_turned_out, 0u) << seeding_figures(beside);
  for (const Seeding* s : {&alone, &beside}) {
    EXPECT_EQ(s->uploaded, s->taken) << "uploaded is what peers took";
    // A pass reads at most kMaxAnswerReadsPerPass answers for a connection, and its first
    // messages besides (handshake, extension handshake, bit field, unchoke).
    EXPECT_LE(s->most_in_a_pass, router::kMaxAnswerReadsPerPass * frame_of(router::kMaxServedRequest) + 1'024);
  }
  EXPECT_GT(beside.deaf_hashes, 1'000u);
  // A deaf hash is read for until the stream's window and the send buffer's mark are full.
  EXPECT_LE(beside.deaf_most, router::kAnswerHighWater + 16 * streaming::kDefaultMaxPayload + 1'024);
}

}  // namespace
}  // namespace torrent_test
