// Scripted peers around one torrent, whole engine passes with the time passed in: a peer
// that goes silent, one that only keeps its connection alive and one that is slow must not
// hold the last blocks while a healthy peer could bring them; near the end blocks are asked
// of more than one peer, within a bound; blocks nobody asked for change nothing and close
// their sender; a peer that sends wrong blocks of pieces it shares with an honest one is
// found and closed; the one source of a piece that failed twice lets it go when it rejects,
// chokes or goes silent; a block a peer rejected goes to others and is not asked of it again
// soon; an honest slow peer whose requests are withdrawn is not closed for the blocks it was
// asked for; and a download folder that refuses writes stops the requests until the torrent
// is resumed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "tests/torrent/engine_fixture.h"
#include "torrent/api_documents.h"
#include "torrent/api_endpoints.h"
#include "torrent/block_arrival.h"
#include "torrent/block_choice.h"

namespace torrent_test {
namespace {

namespace fs = std::filesystem;
using router::ActiveTorrent;
using router::PeerConnState;
using router::TorrentPeerConn;

constexpr std::uint64_t kPassMs = 100;
constexpr std::uint64_t kRequestTimeoutMs = 12'000;  // local mode

// What a scripted peer does with the requests it receives once `quiet` holds.
enum class Quiet {
  Answers,     // answers every request by the next pass, whatever `quiet` says
  Frozen,      // its stream stays open, nothing more comes
  KeepsAlive,  // only a keep-alive every 5 s
  Slow,        // one block every 8 s (2 kB/s)
  SlowDeaf,    // the same, and it does not honour Cancel: every block asked of it comes, late
};

// A request as the scripted peer read it: (pass time, request).
using Asked = std::pair<std::uint64_t, PeerMessage::Request>;

struct ScriptedPeer {
  std::uint8_t fill = 0;
  Quiet when_quiet = Quiet::Answers;
  std::function<bool()> quiet = [] { return true; };
  streaming::ConnectionPtr stream;
  Bytes wire;               // sent by the engine, not yet a whole frame
  std::deque<Asked> asked;  // waiting for an answer, oldest first
  std::vector<Asked> requests;
  std::vector<PeerMessage::Cancel> cancels;
  std::vector<PeerMessage::Piece> pieces;  // what the engine served
  std::uint64_t last_sent_ms = 0;          // this peer's last block or keep-alive
  std::size_t blocks_sent_quiet = 0;       // answers to requests once quiet
  std::optional<std::uint64_t> went_quiet_ms;
  std::size_t passes_snubbed = 0;  // passes that ended with its requests timed out
  std::size_t most_inflight_while_snubbed = 0;
  // What it says on its own each pass, after reading what it was sent; none: nothing.
  std::function<void(ScriptedPeer&)> own_words;
  // Whether its answer to a request is wrong (every byte flipped); none: never.
  std::function<bool(const PeerMessage::Request&)> lies_on;
  // While this holds for a request, the request waits unanswered; none: never.
  std::function<bool(const PeerMessage::Request&)> holds;
  // Whether it answers a request with RejectRequest; none: never.
  std::function<bool(const PeerMessage::Request&)> rejects_on;
  // Whether it answers a request with Choke and Unchoke at once, dropping what it was asked;
  // none: never.
  std::function<bool(const PeerMessage::Request&)> chokes_on;
  // An answer leaves this long after its request was read, and a Cancel read meanwhile comes
  // too late to stop it: a peer this much slower than the others.
  std::uint64_t lag_ms = 0;
  std::vector<Asked> rejects;            // (pass time, the request it rejected)
  std::vector<std::uint64_t> blocks_at;  // the pass times at which it sent blocks
  std::size_t chokes = 0;
};

class SwarmFaults : public EngineFixture {
 protected:
  static constexpr std::int64_t kPieces = 40;

  // The only torrent of the engine, of `pieces` pieces, with no peer and nothing on disk.
  ActiveTorrent& fresh_torrent(std::int64_t pieces, std::int64_t piece_length = kPieceLength) {
    engine().torrents.clear();
    peers_.clear();
    fs::remove_all(folder);
    return add_torrent(pieces * piece_length, false, piece_length);
  }

  // fresh_torrent with room for four connections made in place (their references stay good).
  ActiveTorrent& torrent_for_four(std::int64_t pieces) {
    ActiveTorrent& t = fresh_torrent(pieces);
    t.peers.reserve(4);
    return t;
  }

  // A scripted peer connected to the torrent, announcing every piece and unchoking us unless
  // it keeps its pieces to itself (then it is never asked for a block).
  // `delivered`: it brought a block of a piece that verified before (it is proven).
  ScriptedPeer& add_peer(ActiveTorrent& t, std::uint8_t fill, Quiet when_quiet, bool serves = true,
                         bool delivered = false) {
    peers_.push_back(ScriptedPeer{});
    ScriptedPeer& p = peers_.back();
    p.fill = fill;
    p.when_quiet = when_quiet;
    TorrentPeerConn c = connected(fill);
    p.stream = stream;
    c.post_handshake_sent = true;
    c.am_choking = false;
    c.am_interested = true;
    if (delivered) proven(c);
    t.peers.push_back(std::move(c));
    if (serves) {
      say(p, PeerMessage{PeerMessage::HaveAll{}});
      say(p, PeerMessage{PeerMessage::Unchoke{}});
    }
    return p;
  }

  // Bytes from the peer arrive on the engine's side of its stream, read by the next pass.
  static void say(ScriptedPeer& p, const PeerMessage& m) {
    const Bytes f = frame(m);
    p.stream->recv_buf.insert(p.stream->recv_buf.end(), f.begin(), f.end());
  }

  TorrentPeerConn* conn_of(ActiveTorrent& t, const ScriptedPeer& p) {
    for (TorrentPeerConn& c : t.peers) {
      if (c.peer == hash_of(p.fill)) return &c;
    }
    return nullptr;
  }

  // One engine pass at `at` ms after the start, then every peer reads what it was sent and
  // acts on it.
  void pass(ActiveTorrent& t, std::uint64_t at) {
    r().step_torrent_engine(now.after(at));
    for (ScriptedPeer& p : peers_) {
      for (const auto& u : p.stream->unacked)
        p.wire.insert(p.wire.end(), u.packet.payload.begin(), u.packet.payload.end());
      p.stream->unacked.clear();
      p.stream->outbox.clear();
      while (true) {
        auto m = bittorrent::decode_peer_frame(p.wire);
        ASSERT_TRUE(m);
        if (!*m) break;
        if (const auto* q = std::get_if<PeerMessage::Request>(&(*m)->kind)) {
          p.requests.emplace_back(at, *q);
          p.asked.emplace_back(at, *q);
        } else if (const auto* x = std::get_if<PeerMessage::Cancel>(&(*m)->kind)) {
          p.cancels.push_back(*x);
          if (p.when_quiet == Quiet::SlowDeaf || p.lag_ms > 0) continue;
          std::erase_if(p.asked,
                        [&](const Asked& a) { return a.second.index == x->index && a.second.begin == x->begin; });
        } else if (const auto* piece = std::get_if<PeerMessage::Piece>(&(*m)->kind)) {
          p.pieces.push_back(*piece);
        }
      }
      if (const TorrentPeerConn* c = conn_of(t, p); c && c->snubbed) {
        p.passes_snubbed += 1;
        p.most_inflight_while_snubbed = std::max(p.most_inflight_while_snubbed, c->inflight.size());
      }
      const bool quiet = p.when_quiet != Quiet::Answers && p.quiet();
      if (quiet && !p.went_quiet_ms) {
        p.went_quiet_ms = at;
        p.last_sent_ms = at;
      }
      std::size_t answers = quiet ? 0 : p.asked.size();
      const bool slow = p.when_quiet == Quiet::Slow || p.when_quiet == Quiet::SlowDeaf;
      if (quiet && slow && at >= p.last_sent_ms + 8'000 && !p.asked.empty()) answers = 1;
      if (quiet && p.when_quiet == Quiet::KeepsAlive && at >= p.last_sent_ms + 5'000) {
        say(p, PeerMessage{PeerMessage::KeepAlive{}});
        p.last_sent_ms = at;
      }
      std::deque<Asked> held;
      for (; answers > 0 && !p.asked.empty(); --answers) {
        const auto [asked_at, q] = p.asked.front();
        // Answers leave in the order of their requests.
        if (at < asked_at + p.lag_ms) break;
        p.asked.pop_front();
        if (p.holds && p.holds(q)) {
          held.emplace_back(asked_at, q);
          continue;
        }
        if (p.rejects_on && p.rejects_on(q)) {
          say(p, PeerMessage{PeerMessage::RejectRequest{q.index, q.begin, q.length}});
          p.rejects.emplace_back(at, q);
          continue;
        }
        if (p.chokes_on && p.chokes_on(q)) {
          say(p, PeerMessage{PeerMessage::Choke{}});
          say(p, PeerMessage{PeerMessage::Unchoke{}});
          p.chokes += 1;
          // A choking peer drops what it was asked.
          p.asked.clear();
          held.clear();
          break;
        }
        const auto at_byte = static_cast<std::size_t>(q.index * t.meta->piece_length + q.begin);
        Bytes block(content.begin() + static_cast<std::ptrdiff_t>(at_byte),
                    content.begin() + static_cast<std::ptrdiff_t>(at_byte + q.length));
        if (p.lies_on && p.lies_on(q)) {
          for (auto& b : block) b = static_cast<std::uint8_t>(~b);
        }
        say(p, PeerMessage{PeerMessage::Piece{q.index, q.begin, std::move(block)}});
        p.blocks_at.push_back(at);
        p.last_sent_ms = at;
        if (quiet) p.blocks_sent_quiet += 1;
      }
      p.asked.insert(p.asked.begin(), held.begin(), held.end());
      if (p.own_words) p.own_words(p);
    }
  }

  // Passes every kPassMs from `from` until the condition holds; the time it first held.
  std::optional<std::uint64_t> run_until(ActiveTorrent& t, std::uint64_t from, std::uint64_t limit,
                                         const std::function<bool()>& condition) {
    for (std::uint64_t at = from; at <= limit; at += kPassMs) {
      pass(t, at);
      if (::testing::Test::HasFatalFailure()) return std::nullopt;
      if (condition()) return at;
    }
    return std::nullopt;
  }

  std::size_t requests_since(std::uint64_t at) const {
    std::size_t n = 0;
    for (const ScriptedPeer& p : peers_) {
      n += static_cast<std::size_t>(
          std::count_if(p.requests.begin(), p.requests.end(), [&](const auto& q) { return q.first >= at; }));
    }
    return n;
  }

  std::deque<ScriptedPeer> peers_;  // a deque: peers keep their places as more are added
};

TEST_F(SwarmFaults, APeerThatStopsDeliveringDoesNotHoldTheLastBlocks) {
  struct Case {
    const char* name;
    Quiet when_quiet;
    double quiet_from;        // share of the pieces verified when the peer goes quiet
    std::uint64_t within_ms;  // from then until the torrent is complete
  };
  // The healthy peer brings blocks at once: what the quiet one is asked for, it is asked for
  // too once that request waited twice its own time, and need not wait for a time-out.
  const Case cases[] = {
      {"frozen from the start", Quiet::Frozen, 0.0, 3'000},
      {"frozen at 30%", Quiet::Frozen, 0.3, 3'000},
      {"frozen at 90%", Quiet::Frozen, 0.9, 3'000},
      {"keep-alives only", Quiet::KeepsAlive, 0.0, 3'000},
      {"slow, 2 kB/s", Quiet::Slow, 0.0, 3'000},
      // Its blocks come after their requests were cancelled: dropped, and the peer is not held
      // to account for them.
      {"slow at 90%, ignores Cancel", Quiet::SlowDeaf, 0.9, 3'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(kPieces);
    // The quiet peer comes first, so that each pass asks it before the healthy one.
    ScriptedPeer& quiet = add_peer(t, 0x41, c.when_quiet);
    quiet.quiet = [&t, share = c.quiet_from] {
      return static_cast<double>(t.have.count()) >= share * static_cast<double>(kPieces);
    };
    ScriptedPeer& healthy = add_peer(t, 0x42, Quiet::Answers);
    const auto done = run_until(t, 0, 200'000, [&] { return t.completed; });
    ASSERT_TRUE(done) << "not complete after 200 s; have " << t.have.count() << "/" << kPieces;
    ASSERT_TRUE(quiet.went_quiet_ms);
    EXPECT_LE(*done, *quiet.went_quiet_ms + c.within_ms)
        << "went quiet at " << *quiet.went_quiet_ms << " ms, complete at " << *done << " ms";
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    EXPECT_TRUE(t.error.empty()) << t.error;
    EXPECT_FALSE(healthy.requests.empty());
    // The quiet peer was told to forget blocks it was asked for, and whenever its requests
    // timed out it was asked for one block at a time until it brought one.
    EXPECT_FALSE(quiet.cancels.empty());
    for (const PeerMessage::Cancel& x : quiet.cancels) {
      EXPECT_TRUE(std::any_of(quiet.requests.begin(), quiet.requests.end(),
                              [&](const auto& q) {
                                return q.second.index == x.index && q.second.begin == x.begin &&
                                       q.second.length == x.length;
                              }))
          << "Cancel of a block never asked: piece " << x.index << " begin " << x.begin;
    }
    EXPECT_LE(quiet.most_inflight_while_snubbed, 1u);
    if (c.when_quiet == Quiet::SlowDeaf) {
      // Its blocks keep coming after the end, each after its request was cancelled (the
      // healthy peer takes every block it can: the quiet one holds what it held when it went
      // quiet). None counts against it; that as many as the bound of unasked blocks do not
      // close a peer is AnHonestSlowPeerWhoseRequestsAreWithdrawnIsNotClosed.
      EXPECT_TRUE(run_until(t, *done + kPassMs, *done + 120'000, [&] { return quiet.asked.empty(); }));
      EXPECT_GT(quiet.blocks_sent_quiet, 0u);
    }
    // Still connected: the healthy peer finished the torrent before any idle limit, and no
    // block of the quiet one counts against it.
    const TorrentPeerConn* q = conn_of(t, quiet);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(router::peer_state(*q), PeerConnState::Connected);
    EXPECT_EQ(q->unasked_blocks, 0u);
  }
}

TEST_F(SwarmFaults, BlocksNobodyAskedForAreDroppedAndTheirSenderClosed) {
  // Each pass the hostile peer, which is never asked for anything, sends one block for every
  // piece being downloaded, ahead of the honest peer's answers.
  struct Case {
    const char* name;
    bool random_place;  // at a random block of the piece, else at block 0
    std::function<Bytes(std::mt19937&)> block;
  };
  const Case cases[] = {
      {"empty", false, [](std::mt19937&) { return Bytes{}; }},
      {"short", false, [](std::mt19937&) { return Bytes(100, 0x55); }},
      {"long: the whole piece", false, [](std::mt19937&) { return Bytes(kPieceLength, 0x55); }},
      {"random place, length and bytes", true,
       [](std::mt19937& gen) {
         Bytes b(gen() % (16384 + 1));
         for (auto& v : b) v = static_cast<std::uint8_t>(gen());
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(kPieces);
    ScriptedPeer& hostile = add_peer(t, 0x91, Quiet::Frozen, false);
    std::mt19937 gen(7);
    hostile.own_words = [&](ScriptedPeer& p) {
      for (const router::ActivePieceBuf& piece : t.active_pieces) {
        const std::uint32_t k = c.random_place ? static_cast<std::uint32_t>(gen() % 2) : 0;
        say(p, PeerMessage{PeerMessage::Piece{static_cast<std::uint32_t>(piece.index), k * 16384, c.block(gen)}});
      }
    };
    ScriptedPeer& honest = add_peer(t, 0x92, Quiet::Answers);
    const auto done = run_until(t, 0, 60'000, [&] { return t.completed; });
    ASSERT_TRUE(done) << "not complete after 60 s; have " << t.have.count() << "/" << kPieces;
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    EXPECT_EQ(conn_of(t, hostile), nullptr) << "the hostile peer is closed";
    EXPECT_TRUE(router::bt_peer_backed_off(t.backoff, hash_of(hostile.fill), now.mono_ms + *done + 500'000))
        << "and not dialled again for long";
    EXPECT_TRUE(honest.cancels.empty()) << honest.cancels.size() << " Cancels to the honest peer";
    const TorrentPeerConn* h = conn_of(t, honest);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(router::peer_state(*h), PeerConnState::Connected);
    EXPECT_EQ(h->failed_pieces, 0u);
  }
}

TEST_F(SwarmFaults, ALiarAmongPeersOfTheSamePiecesIsFoundAndClosed) {
  // Pieces of 16 blocks: each peer's window of 8 requests holds half a piece, so both peers
  // bring blocks of the same pieces. The liar sends every odd block wrong, but only of a piece
  // the honest peer is asked for at the same time; a piece it brings alone is right.
  constexpr std::int64_t kBigPiece = 16 * 16384;
  constexpr std::int64_t kBigPieces = 16;
  for (const bool liar_first : {true, false}) {
    SCOPED_TRACE(liar_first ? "the liar is asked first" : "the honest peer is asked first");
    ActiveTorrent& t = fresh_torrent(kBigPieces, kBigPiece);
    ScriptedPeer* first = &add_peer(t, 0xA1, Quiet::Answers);
    ScriptedPeer* second = &add_peer(t, 0xA2, Quiet::Answers);
    ScriptedPeer& liar = liar_first ? *first : *second;
    ScriptedPeer& honest = liar_first ? *second : *first;
    std::size_t lies = 0;
    liar.lies_on = [&](const PeerMessage::Request& q) {
      const TorrentPeerConn* h = conn_of(t, honest);
      const bool shared = h != nullptr && std::any_of(h->inflight.begin(), h->inflight.end(), [&](const auto& asked) {
                            return static_cast<std::uint32_t>(asked.piece) == q.index;
                          });
      const bool lie = shared && (q.begin / 16384) % 2 == 1;
      lies += lie ? 1 : 0;
      return lie;
    };
    const auto done = run_until(t, 0, 120'000, [&] { return t.completed; });
    ASSERT_TRUE(done) << "not complete after 120 s; have " << t.have.count() << "/" << kBigPieces;
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    EXPECT_GT(lies, 0u) << "the pieces were shared";
    EXPECT_EQ(conn_of(t, liar), nullptr) << "the liar is closed";
    EXPECT_TRUE(router::bt_peer_backed_off(t.backoff, hash_of(liar.fill), now.mono_ms + *done + 500'000));
    const TorrentPeerConn* h = conn_of(t, honest);
    ASSERT_NE(h, nullptr) << "the honest peer stays";
    EXPECT_EQ(router::peer_state(*h), PeerConnState::Connected);
    EXPECT_EQ(h->failed_pieces, 0u);
  }
}

// A Connected, unchoked connection to a made-up peer that has every piece of t.
TorrentPeerConn& serving_conn(ActiveTorrent& t, TorrentPeerConn c) {
  c.peer_bitfield.assign(t.have.size(), 1);
  c.peer_has_pieces = true;
  c.peer_choking = false;
  t.peers.push_back(std::move(c));
  return t.peers.back();
}

TEST_F(SwarmFaults, ATimedOutBlockGoesToAnotherPeerThatHasIt) {
  struct Case {
    const char* name;
    bool other_peer;                                      // a second connection that has the piece
    bool other_choking;                                   // ... but chokes us
    bool other_timed_out;                                 // ... or let block 0 of piece 0 time out itself before
    std::pair<std::uint32_t, std::uint32_t> asked_again;  // the one block then asked of it
  };
  // The first eight blocks (pieces 0 to 3) are asked of the silent peer and time out; the
  // other peer has piece 0 only.
  const Case cases[] = {
      {"another peer has piece 0: the silent one is asked for piece 1", true, false, false, {1, 0}},
      {"the other peer chokes us: the silent one is asked for piece 0 again", true, true, false, {0, 0}},
      {"the other peer failed the block too: the silent one is asked for it again", true, false, true, {0, 0}},
      {"no other peer: the silent one is asked for piece 0 again", false, false, false, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(8 * kPieceLength, false);
    t.peers.reserve(4);
    TorrentPeerConn& silent = serving_conn(t, connected(0x51));
    with_full_window(silent);
    proven(silent);
    const streaming::ConnectionPtr silent_stream = stream;
    if (c.other_peer) {
      TorrentPeerConn& other = serving_conn(t, connected(0x52));
      proven(other);
      other.peer_choking = c.other_choking;
      if (c.other_timed_out) other.timed_out.push_back(router::BlockRef{0, 0});
      other.peer_bitfield.assign(t.have.size(), 0);
      other.peer_bitfield[0] = 1;
    }
    stream = silent_stream;
    r().bt_schedule_piece_requests(engine(), *session, *stream, t, silent, now);
    ASSERT_EQ(silent.inflight.size(), 8u);
    sent(silent);
    // Nothing arrives; the requests' time runs out.
    r().bt_schedule_piece_requests(engine(), *session, *stream, t, silent, now.after(kRequestTimeoutMs + 1));
    const auto msgs = sent(silent);
    const auto cancels = only<PeerMessage::Cancel>(msgs);
    EXPECT_EQ(cancels.size(), 8u) << "each timed-out request is cancelled";
    ASSERT_FALSE(cancels.empty());
    EXPECT_EQ(cancels.front().index, 0u);
    EXPECT_EQ(cancels.front().begin, 0u);
    EXPECT_EQ(cancels.front().length, 16384u);
    // Until it delivers again, one request at a time.
    const auto again = only<PeerMessage::Request>(msgs);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(silent.inflight.size(), 1u);
    EXPECT_EQ(std::make_pair(again.front().index, again.front().begin), c.asked_again);
    // The block of a timed-out request comes after all: dropped, not held against the peer,
    // and no sign that it delivers.
    const ntcp2_net::Now later = now.after(kRequestTimeoutMs + 1);
    process_at(t, silent, {PeerMessage{PeerMessage::Piece{0, 16384, Bytes(16384, 7)}}}, later);
    EXPECT_EQ(silent.unasked_blocks, 0u);
    EXPECT_TRUE(silent.snubbed);
    EXPECT_EQ(t.active_pieces.front().received[1], 0);
    // A block asked of it lifts the snub: it may hold one request more than the blocks that
    // came lately (the late one too).
    process_at(
        t, silent,
        {PeerMessage{PeerMessage::Piece{again.front().index, again.front().begin, Bytes(again.front().length, 7)}}},
        later);
    r().bt_schedule_piece_requests(engine(), *session, *stream, t, silent, now.after(kRequestTimeoutMs + 2));
    EXPECT_EQ(silent.inflight.size(), 3u);
  }
}

TEST_F(SwarmFaults, NearTheEndBlocksAreAskedOfAtMostThreePeers) {
  struct Case {
    const char* name;
    std::int64_t pieces;                // all active and fully asked of the first connection, but ...
    bool late_snubbed;                  // the later connections' requests timed out before
    std::vector<std::size_t> expected;  // blocks each later connection asks for
  };
  const Case cases[] = {
      {"two more peers each ask for both blocks, a third for none", 1, false, {2, 2, 0}},
      {"a missing piece not yet active: no duplicates", 5, false, {0, 0, 0}},
      {"peers whose requests timed out ask for no duplicates", 1, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(c.pieces * kPieceLength, false);
    t.peers.reserve(4);
    TorrentPeerConn& first = serving_conn(t, connected(0x60));
    proven(first);
    while (auto pick = router::bt_pick_block(t, first, now.mono_ms)) first.inflight.push_back(*pick);
    ASSERT_EQ(first.inflight.size(), static_cast<std::size_t>(std::min<std::int64_t>(c.pieces, 4)) * 2);
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      TorrentPeerConn& later = serving_conn(t, connected(static_cast<std::uint8_t>(0x61 + k)));
      proven(later);
      later.snubbed = c.late_snubbed;
      std::size_t picked = 0;
      while (auto pick = router::bt_pick_block(t, later, now.mono_ms)) {
        ASSERT_LT(++picked, 10u);
        EXPECT_FALSE(std::any_of(later.inflight.begin(), later.inflight.end(), [&](const router::InflightRequest& q) {
          return q.piece == pick->piece && q.begin == pick->begin;
        })) << "asked twice of one connection";
        later.inflight.push_back(*pick);
      }
      EXPECT_EQ(picked, c.expected[k]) << "connection " << k;
    }
    // No block is in flight at more than three connections.
    std::map<std::pair<std::int32_t, std::uint32_t>, int> requesters;
    for (const TorrentPeerConn& conn : t.peers) {
      for (const router::InflightRequest& q : conn.inflight) requesters[{q.piece, q.begin}] += 1;
    }
    for (const auto& [block, n] : requesters) EXPECT_LE(n, 3) << "piece " << block.first << " begin " << block.second;
  }
}

// What the connection showed by `at`: its blocks take `block_ms` (none: none came yet), and
// it brought a block of a piece that verified a second ago when `proven` (else none).
void shown(TorrentPeerConn& c, std::uint64_t at, std::optional<std::uint64_t> block_ms, bool proven) {
  if (block_ms) c.pace.came(at - 50'000, at - 50'000 - *block_ms);
  c.last_verified_ms = proven ? at - 1'000 : 0;
}

// Before the end: every block of the four active pieces is asked of one connection, and a
// fifth piece waits. Another connection that has every piece may ask for one of those blocks
// too only when it would bring it sooner or surer.
TEST_F(SwarmFaults, ABlockIsAskedOfASecondConnectionWhenItWouldComeSoonerOrSurer) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> holder_ms;  // the holder's usual block time; none: not measured yet
    std::optional<std::uint64_t> asker_ms;   // the asker's
    std::uint64_t waited_ms;                 // how long the holder's requests have waited
    bool holder_proven, asker_proven;        // brought a block of a piece that verified
    std::size_t more_askers;                 // other connections asked for the same blocks
    bool asker_snubbed;
    bool asked;
  };
  const Case cases[] = {
      {"as fast, asked just now", 1'000, 1'000, 0, true, true, 0, false, false},
      {"as fast, waited just under twice the asker's time", 1'000, 1'000, 1'999, true, true, 0, false, false},
      {"as fast, waited twice the asker's time", 1'000, 1'000, 2'000, true, true, 0, false, true},
      {"four times as slow", 4'000, 1'000, 0, true, true, 0, false, false},
      {"more than four times as slow", 4'001, 1'000, 0, true, true, 0, false, true},
      {"the asker delivered, the holder not", 1'000, 1'000, 0, false, true, 0, false, true},
      {"the holder delivered, the asker not", 1'000, 1'000, 0, true, false, 0, false, false},
      // A connection not proven asks for no block of a piece not its own asked of another,
      // however slow that one.
      {"neither delivered, more than four times as slow", 4'001, 1'000, 0, false, false, 0, false, false},
      {"the holder delivered, the asker not: more than four times as slow", 4'001, 1'000, 0, true, false, 0, false,
       false},
      // A quarter of the local request time-out: 3 s.
      {"the asker not measured, waited just under 6 s", 1'000, std::nullopt, 5'999, true, true, 0, false, false},
      {"the asker not measured, waited 6 s", 1'000, std::nullopt, 6'000, true, true, 0, false, true},
      {"the holder not measured: 3 s, against 700 ms", std::nullopt, 700, 0, true, true, 0, false, true},
      {"the asker's request timed out lately", 5'000, 1'000, 0, true, true, 0, true, false},
      {"two more askers: three already", 5'000, 1'000, 0, true, true, 2, false, false},
      {"one more asker, as slow", 5'000, 1'000, 0, true, true, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(5);
    t.peers.reserve(4);
    const std::uint64_t at = now.mono_ms + 100'000;
    TorrentPeerConn& holder = serving_conn(t, connected(0x70));
    proven(holder);  // it is asked for blocks of every piece; what it showed is set below
    while (auto pick = router::bt_pick_block(t, holder, at)) holder.inflight.push_back(*pick);
    ASSERT_EQ(holder.inflight.size(), 8u);
    ASSERT_EQ(t.active_pieces.size(), 4u);
    for (router::InflightRequest& q : holder.inflight) q.sent_ms = at - c.waited_ms;
    shown(holder, at, c.holder_ms, c.holder_proven);
    for (std::size_t k = 0; k < c.more_askers; ++k) {
      TorrentPeerConn& more = serving_conn(t, connected(static_cast<std::uint8_t>(0x72 + k)));
      more.inflight = holder.inflight;
      shown(more, at, c.holder_ms, c.holder_proven);
    }
    TorrentPeerConn& asker = serving_conn(t, connected(0x71));
    shown(asker, at, c.asker_ms, c.asker_proven);
    asker.snubbed = c.asker_snubbed;
    const auto pick = router::bt_pick_block(t, asker, at);
    // A block asked of the holder; else, for an asker not proven, block 0 of the fifth piece,
    // its own.
    const bool second = pick && pick->piece < 4;
    EXPECT_EQ(second, c.asked);
    if (second) {
      EXPECT_EQ(pick->piece, 0);
      EXPECT_EQ(pick->begin, 0u);
    } else if (pick) {
      EXPECT_FALSE(c.asker_proven);
      EXPECT_EQ(std::make_pair(pick->piece, pick->begin), std::make_pair(4, 0u));
      EXPECT_EQ(t.active_pieces.back().parole, asker.peer);
    }
  }
}

// At the end of the download slow peers never shut a fast one out of the last blocks: the last
// of the three places per block goes to a connection much slower than a proven one that can
// deliver only when it would outrun the askers.
TEST_F(SwarmFaults, AtTheEndSlowPeersLeaveTheLastPlaceToAFastOne) {
  struct Case {
    const char* name;
    bool fast;          // a proven connection whose blocks take 500 ms, with nothing asked yet
    bool fast_chokes;   // ... which chokes us
    std::size_t third;  // blocks the third slow connection then asks for
    std::size_t fast_asks;
  };
  const Case cases[] = {
      {"a fast peer can deliver: the third slow one asks for nothing", true, false, 0, 2},
      {"no fast peer: the third slow one asks for both blocks", false, false, 2, 0},
      {"the fast peer chokes us: the third slow one asks for both blocks", true, true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = torrent_for_four(1);
    const std::uint64_t at = now.mono_ms + 100'000;
    TorrentPeerConn* fast = nullptr;
    if (c.fast) {
      fast = &serving_conn(t, connected(0x90));
      shown(*fast, at, 500, true);
      fast->peer_choking = c.fast_chokes;
    }
    std::vector<std::size_t> picked;
    for (std::uint8_t k = 0; k < 3; ++k) {
      TorrentPeerConn& slow = serving_conn(t, connected(static_cast<std::uint8_t>(0x91 + k)));
      shown(slow, at, 50'000, true);
      while (auto pick = router::bt_pick_block(t, slow, at)) slow.inflight.push_back(*pick);
      picked.push_back(slow.inflight.size());
    }
    EXPECT_EQ(picked, (std::vector<std::size_t>{2, 2, c.third}));
    if (fast != nullptr) {
      std::size_t asked = 0;
      while (auto pick = router::bt_pick_block(t, *fast, at)) {
        ASSERT_LT(++asked, 10u);
        fast->inflight.push_back(*pick);
      }
      EXPECT_EQ(fast->inflight.size(), c.fast_asks);
    }
  }
}

// A connection not proven may ask for a block of its own piece that another connection was
// asked for (a helper, or one whose request timed out) when it would bring it sooner; the
// piece stays its own.
TEST_F(SwarmFaults, APeerNotProvenAsksForABlockOfItsOwnPieceThatASlowerOneHolds) {
  struct Case {
    const char* name;
    std::uint64_t holder_ms;  // the other connection's usual block time
    std::uint64_t waited_ms;  // how long its request of the block has waited
    bool owner_snubbed;
    bool asked;
  };
  const Case cases[] = {
      {"as fast, asked just now", 1'000, 0, false, false},
      {"as fast, waited twice the owner's time", 1'000, 2'000, false, true},
      {"more than four times as slow", 4'001, 0, false, true},
      {"the owner's request timed out lately", 4'001, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = torrent_for_four(5);
    const std::uint64_t at = now.mono_ms + 100'000;
    TorrentPeerConn& owner = serving_conn(t, connected(0x80));
    shown(owner, at, 1'000, false);
    const auto first = router::bt_pick_block(t, owner, at);
    ASSERT_TRUE(first);
    ASSERT_EQ(t.active_pieces.size(), 1u);
    ASSERT_EQ(t.active_pieces.front().parole, owner.peer);
    owner.inflight.push_back(*first);
    // Its other block is asked of a connection not proven either.
    TorrentPeerConn& holder = serving_conn(t, connected(0x81));
    shown(holder, at, c.holder_ms, false);
    holder.inflight.push_back(router::InflightRequest{first->piece, 16384, 16384, at - c.waited_ms});
    owner.snubbed = c.owner_snubbed;
    const auto pick = router::bt_pick_block(t, owner, at);
    EXPECT_EQ(pick.has_value(), c.asked);
    if (pick) {
      EXPECT_EQ(std::make_pair(pick->piece, pick->begin), std::make_pair(first->piece, 16384u));
    }
    EXPECT_EQ(t.active_pieces.front().parole, owner.peer);
  }
}

// Of the connections not proven that wait for a piece of their own, one charged with a wrong
// block comes last, then the one whose blocks come soonest (3 s while none came), then the one
// that waited longest.
TEST_F(SwarmFaults, AWaitingNewcomerThatBroughtBlocksFastGoesFirst) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> early_ms, late_ms;  // usual block times; none: not measured
    bool early_charged;
    bool late_first;
  };
  const Case cases[] = {
      {"neither measured: the one that waited longer", std::nullopt, std::nullopt, false, false},
      {"the later one fast: it goes first", std::nullopt, 1'000, false, true},
      {"the earlier one slow: the later one first", 50'000, std::nullopt, false, true},
      {"as fast: the one that waited longer", 1'000, 1'000, false, false},
      {"the earlier one faster but charged: the later one first", 500, 1'000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = torrent_for_four(5);
    const std::uint64_t at = now.mono_ms + 100'000;
    TorrentPeerConn& early = serving_conn(t, connected(0x84));
    TorrentPeerConn& late = serving_conn(t, connected(0x85));
    shown(early, at, c.early_ms, false);
    shown(late, at, c.late_ms, false);
    early.parole_wait_ms = at - 10'000;
    late.parole_wait_ms = at - 1'000;
    if (c.early_charged) early.failed_pieces = 1;
    TorrentPeerConn& first = c.late_first ? late : early;
    TorrentPeerConn& second = c.late_first ? early : late;
    EXPECT_FALSE(router::bt_pick_block(t, second, at)) << "not first in line";
    const auto pick = router::bt_pick_block(t, first, at);
    ASSERT_TRUE(pick);
    ASSERT_EQ(t.active_pieces.size(), 1u);
    EXPECT_EQ(t.active_pieces.front().parole, first.peer);
  }
}

// While a connection that delivered lately can deliver, its blocks come as soon, and peers not
// proven cost junk already, those that did not share kMaxUnprovenRequests requests: the asker,
// which did not, is asked for a block only while they hold fewer. With no junk, each holds
// what its pace allows.
TEST_F(SwarmFaults, ConnectionsThatDeliveredNothingLatelyShareAFewRequests) {
  struct Case {
    const char* name;
    std::size_t held;                       // requests held by other connections that did not deliver
    std::optional<std::uint64_t> proven_ms;  // the usual time of the one that did; none: there is none
    bool proven_chokes;
    std::optional<std::uint64_t> asker_ms;  // the asker's usual time; none: not measured (3 s)
    bool asker_proven;
    bool asked;
    std::uint64_t wasted = 1;  // junk of peers not proven so far
  };
  const Case cases[] = {
      {"four held, no junk yet", 4, 500, false, std::nullopt, false, true, 0},
      {"three held", 3, 500, false, std::nullopt, false, true},
      {"four held", 4, 500, false, std::nullopt, false, false},
      {"four held, the asker measured as fast", 4, 500, false, 500, false, false},
      {"four held, the one that delivered is slower than the asker", 4, 5'000, false, 1'000, false, true},
      {"four held, the one that delivered chokes us", 4, 500, true, std::nullopt, false, true},
      {"four held, the asker delivered lately too", 4, 500, false, std::nullopt, true, true},
      {"four held, none delivered lately", 4, std::nullopt, false, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(40);
    t.unproven.wasted = c.wasted;
    t.peers.reserve(8);
    const std::uint64_t at = now.mono_ms + 100'000;
    if (c.proven_ms) {
      TorrentPeerConn& proven = serving_conn(t, connected(0x90));
      shown(proven, at, c.proven_ms, true);
      proven.peer_choking = c.proven_chokes;
    }
    for (std::size_t k = 0; k < c.held; ++k) {
      TorrentPeerConn& other = serving_conn(t, connected(static_cast<std::uint8_t>(0x91 + k)));
      other.inflight.push_back(router::bt_pick_block(t, other, at).value());
    }
    TorrentPeerConn& asker = serving_conn(t, connected(0x9F));
    shown(asker, at, c.asker_ms, c.asker_proven);
    EXPECT_EQ(router::bt_pick_block(t, asker, at).has_value(), c.asked);
  }
}

TEST_F(SwarmFaults, ABlockThatArrivesIsCancelledElsewhereAndLateCopiesAreIgnored) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  t.peers.reserve(2);
  TorrentPeerConn& a = serving_conn(t, connected(0x70));
  proven(a);
  const streaming::ConnectionPtr a_stream = stream;
  TorrentPeerConn& b = serving_conn(t, connected(0x71));
  proven(b);
  const streaming::ConnectionPtr b_stream = stream;
  while (auto pick = router::bt_pick_block(t, a, now.mono_ms)) a.inflight.push_back(*pick);
  while (auto pick = router::bt_pick_block(t, b, now.mono_ms)) b.inflight.push_back(*pick);
  ASSERT_EQ(a.inflight.size(), 2u);
  ASSERT_EQ(b.inflight.size(), 2u) << "the end: both blocks are asked of both";

  const auto block = [&](std::uint32_t begin) {
    return Bytes(content.begin() + begin, content.begin() + begin + 16384);
  };
  stream = a_stream;
  process(t, a, {PeerMessage{PeerMessage::Piece{0, 0, block(0)}}});
  stream = b_stream;
  const auto cancels = only<PeerMessage::Cancel>(sent(b));
  ASSERT_EQ(cancels.size(), 1u) << "the other asker is told";
  EXPECT_EQ(cancels[0].index, 0u);
  EXPECT_EQ(cancels[0].begin, 0u);
  EXPECT_EQ(cancels[0].length, 16384u);
  ASSERT_EQ(b.inflight.size(), 1u);
  EXPECT_EQ(b.inflight[0].begin, 16384u);

  // B's copy comes anyway, and wrong: it is ignored, B is not blamed and stays.
  process(t, b, {PeerMessage{PeerMessage::Piece{0, 0, Bytes(16384, 0xEE)}}});
  EXPECT_EQ(router::peer_state(b), PeerConnState::Connected) << b.close_reason;
  EXPECT_EQ(b.unasked_blocks, 0u) << "a late block is not an unasked one";
  stream = a_stream;
  process(t, a, {PeerMessage{PeerMessage::Piece{0, 16384, block(16384)}}});
  EXPECT_EQ(t.have[0], 1) << "the piece verified from the blocks that came first";
  EXPECT_TRUE(t.completed);
  EXPECT_EQ(a.failed_pieces + b.failed_pieces, 0u);
  EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
  // The block B still had is withdrawn from it too.
  stream = b_stream;
  EXPECT_EQ(only<PeerMessage::Cancel>(sent(b)).size(), 1u);
  EXPECT_TRUE(b.inflight.empty());
}

// Whether the two requests name the same block.
bool same_block(const PeerMessage::Request& a, const PeerMessage::Request& b) {
  return a.index == b.index && a.begin == b.begin;
}

TEST_F(SwarmFaults, ASingleSourceThatDoesNotDeliverReleasesThePiece) {
  // Piece 0 failed twice (a copy mixed from both peers, then another) and is fetched from one
  // peer only. That peer is asked first and answers its requests of piece 0 in one of these
  // ways; the other peer has the piece and answers everything.
  enum class Fails { Rejects, Chokes, Freezes };
  struct Case {
    const char* name;
    Fails how;
    std::uint64_t within_ms;  // from the start until the torrent is complete
  };
  const Case cases[] = {
      {"rejects", Fails::Rejects, 3'000},
      {"chokes and unchokes at once", Fails::Chokes, 3'000},
      {"never answers", Fails::Freezes, kRequestTimeoutMs + 3'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(8);
    t.active_pieces.push_back(router::bt_new_active_piece(0, kPieceLength));
    t.active_pieces.back().failures = router::kFailuresBeforeSingleSource;
    ScriptedPeer& source = add_peer(t, 0xB1, Quiet::Answers, true, true);
    const auto of_piece_0 = [](const PeerMessage::Request& q) { return q.index == 0; };
    switch (c.how) {
      case Fails::Rejects: source.rejects_on = of_piece_0; break;
      case Fails::Chokes: source.chokes_on = of_piece_0; break;
      case Fails::Freezes: source.holds = of_piece_0; break;
    }
    ScriptedPeer& other = add_peer(t, 0xB2, Quiet::Answers, true, true);
    const auto asked_of_other = [&] {
      return std::count_if(other.requests.begin(), other.requests.end(),
                           [](const Asked& a) { return a.second.index == 0; });
    };
    const auto done = run_until(t, 0, 120'000, [&] { return t.completed; });
    if (!done) {
      ADD_FAILURE() << "not complete after 120 s; have " << t.have.count() << "/8, " << source.rejects.size()
                    << " Rejects and " << source.chokes << " Chokes from the source, " << asked_of_other()
                    << " requests of piece 0 to the other peer";
      continue;
    }
    EXPECT_LE(*done, c.within_ms);
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    EXPECT_GT(asked_of_other(), 0) << "the other peer brought piece 0";
    // Each block of piece 0 was refused at most once: the piece was not handed back to the
    // peer that let it go while the other could bring it.
    EXPECT_LE(source.rejects.size(), 2u);
    EXPECT_LE(source.chokes, 2u);
    // Not delivering is not a wrong block: the source is not charged.
    const TorrentPeerConn* s = conn_of(t, source);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->failed_pieces, 0u);
  }
}

TEST_F(SwarmFaults, ABlockAPeerRejectedIsAskedOfOthersAndNotOfItAgainSoon) {
  struct Case {
    const char* name;
    bool seed;          // a second peer that has every piece and answers everything
    bool rejects_once;  // the rejecting peer rejects the first request of a block only, else every one
    bool odd_only;      // ... of the odd blocks only, else of every block
    std::uint64_t within_ms;
  };
  const Case cases[] = {
      {"rejects everything, a seed has every block", true, false, false, 10'000},
      // It delivers even blocks: a block it delivers lets it be asked again for what it
      // rejected.
      {"rejects each odd block once, no other peer", false, true, true, 10'000},
      // Nothing else to deliver: what it rejected is asked again a request time-out later.
      {"rejects each block once, no other peer", false, true, false, 3 * kRequestTimeoutMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(8);
    ScriptedPeer& rejecter = add_peer(t, 0xC1, Quiet::Answers, true, true);
    rejecter.rejects_on = [&rejecter, c](const PeerMessage::Request& q) {
      if (c.odd_only && (q.begin / 16384) % 2 == 0) return false;
      return !c.rejects_once || std::none_of(rejecter.rejects.begin(), rejecter.rejects.end(),
                                             [&](const Asked& r) { return same_block(r.second, q); });
    };
    if (c.seed) add_peer(t, 0xC2, Quiet::Answers, true, true);
    const auto done = run_until(t, 0, 120'000, [&] { return t.completed; });
    if (!done) {
      ADD_FAILURE() << "not complete after 120 s; have " << t.have.count() << "/8, " << rejecter.requests.size()
                    << " requests to the rejecting peer, " << rejecter.rejects.size() << " Rejects";
      continue;
    }
    EXPECT_LE(*done, c.within_ms);
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
    // A block it rejected is asked of it again only once it sent a block after the Reject,
    // or a request time-out after the Reject.
    std::size_t too_soon = 0;
    std::string first;
    for (const auto& [at, q] : rejecter.requests) {
      for (const auto& [rejected_at, r] : rejecter.rejects) {
        if (rejected_at >= at || !same_block(q, r)) continue;
        const bool delivered = std::any_of(rejecter.blocks_at.begin(), rejecter.blocks_at.end(),
                                           [&](std::uint64_t s) { return s >= rejected_at && s < at; });
        if (delivered || at >= rejected_at + kRequestTimeoutMs) continue;
        if (too_soon++ == 0) {
          first = "piece " + std::to_string(q.index) + " begin " + std::to_string(q.begin) + " rejected at " +
                  std::to_string(rejected_at) + " ms, asked again at " + std::to_string(at) + " ms";
        }
      }
    }
    EXPECT_EQ(too_soon, 0u) << "first: " << first << "; " << rejecter.requests.size() << " requests, "
                            << rejecter.rejects.size() << " Rejects";
    if (c.seed) {
      EXPECT_LE(rejecter.rejects.size(), 16u) << "each block at most once";
    }
    const TorrentPeerConn* r = conn_of(t, rejecter);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(router::peer_state(*r), PeerConnState::Connected);
    EXPECT_EQ(r->unasked_blocks, 0u);
  }
}

TEST_F(SwarmFaults, AnHonestSlowPeerWhoseRequestsAreWithdrawnIsNotClosed) {
  // Eight fast peers are asked for the blocks a peer 3 s slower was asked for (and, near the
  // end, answer exactly those and hold the others): its requests are withdrawn far faster
  // than its blocks come. Every block it sends was asked of it.
  constexpr std::int64_t kBigPiece = 64 * 16384;
  constexpr std::int64_t kBigPieces = 4;
  ActiveTorrent& t = fresh_torrent(kBigPieces, kBigPiece);
  ScriptedPeer& slow = add_peer(t, 0xD0, Quiet::Answers, true, true);
  slow.lag_ms = 3'000;
  // Its last blocks came at once: it holds as many requests as a connection may.
  with_full_window(t.peers.back());
  const auto asked_of_slow = [&slow](const PeerMessage::Request& q) {
    return std::any_of(slow.requests.begin(), slow.requests.end(),
                       [&](const Asked& a) { return same_block(a.second, q); });
  };
  for (std::uint8_t k = 1; k <= 8; ++k) {
    ScriptedPeer& fast = add_peer(t, static_cast<std::uint8_t>(0xD0 + k), Quiet::Answers, true, true);
    // Near the end: what is missing fits in the fast peers' windows.
    fast.holds = [&t, asked_of_slow](const PeerMessage::Request& q) {
      std::size_t missing = (kBigPieces - t.have.count()) * 64;
      for (const router::ActivePieceBuf& p : t.active_pieces) {
        missing -= static_cast<std::size_t>(std::count(p.received.begin(), p.received.end(), 1));
      }
      return missing <= 8 * router::kMaxInflightPerPeer && !asked_of_slow(q);
    };
  }
  const auto done = run_until(t, 0, 60'000, [&] { return t.completed || conn_of(t, slow) == nullptr; });
  ASSERT_TRUE(done) << "not complete after 60 s; have " << t.have.count() << "/" << kBigPieces;
  ASSERT_NE(conn_of(t, slow), nullptr) << "the slow peer was closed at " << *done << " ms after " << slow.cancels.size()
                                       << " Cancels, and backed off until "
                                       << (router::bt_peer_backed_off(t.backoff, hash_of(slow.fill),
                                                                      now.mono_ms + *done + 500'000)
                                               ? "more than 500 s later"
                                               : "less than 500 s later");
  ASSERT_TRUE(t.completed);
  EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
  // Its last blocks come after the end.
  EXPECT_TRUE(run_until(t, *done + kPassMs, *done + 10'000, [&] { return slow.asked.empty(); }));
  // As many as would close it, were its late blocks counted as unasked.
  EXPECT_GE(slow.cancels.size(), router::kMaxUnaskedBlocksPerPeer) << "its requests were withdrawn";
  EXPECT_EQ(slow.blocks_at.size(), slow.requests.size()) << "and every block asked of it came";
  const TorrentPeerConn* s = conn_of(t, slow);
  ASSERT_NE(s, nullptr) << "the slow peer was closed";
  EXPECT_EQ(router::peer_state(*s), PeerConnState::Connected) << s->close_reason;
  EXPECT_EQ(s->unasked_blocks, 0u);
  EXPECT_FALSE(router::bt_peer_backed_off(t.backoff, hash_of(slow.fill), now.mono_ms + *done));
}

// Restores the modes of a file and its folder when the test ends, so that they can be
// removed however it ends.
struct ModesBack {
  std::vector<std::pair<fs::path, fs::perms>> saved;
  void make_read_only(const fs::path& p) {
    saved.emplace_back(p, fs::status(p).permissions());
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  void restore() {
    for (const auto& [p, perms] : saved) fs::permissions(p, perms);
    saved.clear();
  }
  ~ModesBack() { restore(); }
};

class WriteFailures : public SwarmFaults {
 protected:
  // Downloads until `have_before` pieces are verified, breaks the folder, checks that the
  // torrent stops asking for blocks while it keeps its peers, and that a resume with the
  // folder still broken returns it to the error and one after `heal` completes it.
  //
  // The reason is "disk write failed: " + `head` + the file offset + `tail`.
  void stops_until_resumed(std::size_t have_before, const std::function<void()>& do_break,
                           const std::function<void()>& heal, const std::string& head, const std::string& tail) {
    const auto expected_reason = [&](const std::string& error) {
      const std::string lead = "disk write failed: " + head;
      if (!error.starts_with(lead) || !error.ends_with(tail) || error.size() <= lead.size() + tail.size()) return false;
      const std::string offset = error.substr(lead.size(), error.size() - lead.size() - tail.size());
      return std::all_of(offset.begin(), offset.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
             std::stoll(offset) % kPieceLength == 0;
    };
    ActiveTorrent& t = add_torrent(kPieces * kPieceLength, false);
    ScriptedPeer& one = add_peer(t, 0x81, Quiet::Answers);
    add_peer(t, 0x82, Quiet::Answers);
    r().debug = true;
    testing::internal::CaptureStdout();
    std::uint64_t at = 0;
    if (have_before > 0) {
      const auto part = run_until(t, at, 60'000, [&] { return t.have.count() >= have_before; });
      ASSERT_TRUE(part);
      at = *part + kPassMs;
    }
    do_break();
    const auto failed = run_until(t, at, 60'000, [&] { return !t.error.empty(); });
    const std::string lines = testing::internal::GetCapturedStdout();
    r().debug = false;
    ASSERT_TRUE(failed);
    EXPECT_TRUE(expected_reason(t.error)) << t.error;
    const std::string path = (folder / "t.bin").string();
    EXPECT_EQ(t.error.find(path), t.error.rfind(path)) << "the path is named once: " << t.error;
    std::size_t write_errors = 0;
    for (std::size_t i = lines.find("bt write error"); i != std::string::npos;
         i = lines.find("bt write error", i + 1)) {
      ++write_errors;
    }
    EXPECT_EQ(write_errors, 1u);
    const std::size_t have = t.have.count();
    EXPECT_GE(have, have_before);

    // Past the idle limit of a downloading torrent: nothing was asked, nothing is in flight,
    // nothing is held in memory, the silent peers are still there, and the error is shown.
    const std::uint64_t stopped = *failed + kPassMs;
    constexpr std::uint64_t kQuietMs = 100'000;
    EXPECT_FALSE(run_until(t, stopped, stopped + kQuietMs, [] { return false; }));
    EXPECT_EQ(requests_since(stopped), 0u);
    EXPECT_TRUE(t.active_pieces.empty());
    ASSERT_EQ(t.peers.size(), 2u);
    for (const TorrentPeerConn& c : t.peers) {
      EXPECT_EQ(router::peer_state(c), PeerConnState::Connected) << c.close_reason;
      EXPECT_TRUE(c.inflight.empty());
    }
    EXPECT_EQ(t.have.count(), have);
    EXPECT_NE(router::api_torrents_document(r().torrent_engine, 0).find("\"state\":\"error\""), std::string::npos);
    // What it has is still served.
    if (have > 0) {
      const auto first = static_cast<std::uint32_t>(std::find(t.have.begin(), t.have.end(), 1) - t.have.begin());
      say(one, PeerMessage{PeerMessage::Request{first, 0, 16384}});
      pass(t, stopped + kQuietMs + 100);
      ASSERT_FALSE(one.pieces.empty());
      EXPECT_EQ(one.pieces.back().index, first);
    }

    const std::string resume = "{\"info_hash\":\"" + t.info_hash_hex + "\"}";
    const auto resume_at = [&](std::uint64_t at_ms) {
      const router::ApiAnswer a = router::api_post_resume(
          r(), router::ApiPost{"application/json", bt_test::B(resume), resume}, now.after(at_ms));
      EXPECT_EQ(a.status, 200) << a.body;
    };
    // Resumed while the folder is still broken: it tries once more and is back in error.
    std::uint64_t again = stopped + kQuietMs + 200;
    resume_at(again);
    EXPECT_TRUE(t.error.empty());
    const auto failed_again = run_until(t, again, again + 60'000, [&] { return !t.error.empty(); });
    ASSERT_TRUE(failed_again);
    EXPECT_TRUE(expected_reason(t.error)) << t.error;
    again = *failed_again + kPassMs;
    EXPECT_FALSE(run_until(t, again, again + 30'000, [] { return false; }));
    EXPECT_EQ(requests_since(again), 0u);

    heal();
    again += 30'100;
    resume_at(again);
    const auto done = run_until(t, again, again + 60'000, [&] { return t.completed; });
    ASSERT_TRUE(done);
    EXPECT_TRUE(t.error.empty()) << t.error;
    EXPECT_EQ(bt_test::ReadFile(folder / "t.bin"), content);
  }
};

TEST_F(WriteFailures, AReadOnlyFolderStopsRequestsUntilResumed) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; FolderInTheFilesPlace fails for root too";
  ModesBack modes;
  stops_until_resumed(
      3,
      [&] {
        modes.make_read_only(folder / "t.bin");
        modes.make_read_only(folder);
      },
      [&] { modes.restore(); }, "write_file_at(" + (folder / "t.bin").string() + " @ ",
      std::string(") failed: ") + std::strerror(EACCES));
}

TEST_F(WriteFailures, AFolderInTheFilesPlaceStopsRequestsUntilResumed) {
  stops_until_resumed(
      0, [&] { fs::create_directories(folder / "t.bin"); }, [&] { fs::remove(folder / "t.bin"); },
      "write_file_at(" + (folder / "t.bin").string() + " @ ", std::string(") failed: ") + std::strerror(EISDIR));
}

}  // namespace
}  // namespace torrent_test
