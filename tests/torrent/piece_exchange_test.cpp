// Messages on a connected peer: what follows the handshakes, every received message, block
// choice and its limits, piece assembly with SHA-1 (the hashes are OpenSSL's), failed pieces
// and serving from disk.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/torrent/engine_fixture.h"
#include "torrent/block_arrival.h"
#include "torrent/block_choice.h"
#include "torrent/piece_storage.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;
using router::PeerConnState;
using router::TorrentPeerConn;

using PieceExchange = EngineFixture;

TEST_F(PieceExchange, AfterTheHandshakes) {
  struct Case {
    const char* name;
    bool have_first_piece;
    bool peer_ext;
    bool expect_ext, expect_bitfield, expect_interested;
  };
  const Case cases[] = {
      {"nothing yet, no extensions", false, false, false, false, true},
      {"one piece, extensions", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(3 * kPieceLength, false);
    if (c.have_first_piece) t.have[0] = 1;
    TorrentPeerConn conn = connected(0x21);
    conn.peer_supports_ext = c.peer_ext;
    r().bt_send_post_handshake(engine(), *session, *stream, t, conn, now);
    const auto msgs = sent(conn);
    EXPECT_TRUE(conn.post_handshake_sent);
    EXPECT_EQ(only<PeerMessage::Extended>(msgs).size(), c.expect_ext ? 1u : 0u);
    const auto bf = only<PeerMessage::Bitfield>(msgs);
    ASSERT_EQ(bf.size(), c.expect_bitfield ? 1u : 0u);
    if (c.expect_bitfield) {
      EXPECT_EQ(bf[0].bits, Bytes{0x80});  // 3 pieces, spare bits 0
    }
    EXPECT_TRUE(only<PeerMessage::HaveNone>(msgs).empty());
    EXPECT_TRUE(only<PeerMessage::HaveAll>(msgs).empty());
    EXPECT_EQ(only<PeerMessage::Unchoke>(msgs).size(), 1u);
    EXPECT_EQ(only<PeerMessage::Interested>(msgs).size(), c.expect_interested ? 1u : 0u);
    EXPECT_FALSE(conn.am_choking);
  }
}

TEST_F(PieceExchange, ExtensionHandshakeDictionary) {
  // Keys sorted, metadata_size only when known.
  EXPECT_EQ(router::bt_ext_handshake_payload(0),
            bt_test::B("d1:md7:i2p_dhti3e7:i2p_pexi1e11:ut_metadatai2ee4:reqqi64e1:v14:ondrel-i2p/0.1e"));
  EXPECT_EQ(router::bt_ext_handshake_payload(1234),
            bt_test::B("d1:md7:i2p_dhti3e7:i2p_pexi1e11:ut_metadatai2ee13:metadata_sizei1234e4:reqqi64e1:v14:"
                       "ondrel-i2p/0.1e"));
}

TEST_F(PieceExchange, PieceInformationFromThePeer) {
  ActiveTorrent& t = add_torrent(4 * kPieceLength, false);
  struct Case {
    const char* name;
    std::vector<PeerMessage> messages;
    Bytes flags;  // peer_bitfield afterwards
    bool closed;
  };
  const Case cases[] = {
      {"Have 10 of 4 pieces is ignored", {PeerMessage{PeerMessage::Have{10}}}, {}, false},
      {"Have of a huge index is ignored", {PeerMessage{PeerMessage::Have{0x7FFFFFFF}}}, {}, false},
      {"negative Have is ignored", {PeerMessage{PeerMessage::Have{0xFFFFFFFF}}}, {}, false},
      {"Have 2 fills to the piece count", {PeerMessage{PeerMessage::Have{2}}}, {0, 0, 1, 0}, false},
      {"bit field", {PeerMessage{PeerMessage::Bitfield{Bytes{0xA0}}}}, {1, 0, 1, 0}, false},
      {"bits past the piece count are ignored", {PeerMessage{PeerMessage::Bitfield{Bytes{0xFF}}}}, {1, 1, 1, 1}, false},
      {"a bit field one byte long too many closes", {PeerMessage{PeerMessage::Bitfield{Bytes{0xF0, 0}}}}, {}, true},
      {"an empty bit field closes", {PeerMessage{PeerMessage::Bitfield{Bytes{}}}}, {}, true},
      {"HaveAll", {PeerMessage{PeerMessage::HaveAll{}}}, {1, 1, 1, 1}, false},
      {"Bitfield after HaveAll replaces it",
       {PeerMessage{PeerMessage::HaveAll{}}, PeerMessage{PeerMessage::Bitfield{Bytes{0x40}}}},
       {0, 1, 0, 0},
       false},
      {"HaveNone", {PeerMessage{PeerMessage::HaveNone{}}}, {0, 0, 0, 0}, false},
      {"piece sets past the fourth are dropped",
       {PeerMessage{PeerMessage::HaveAll{}}, PeerMessage{PeerMessage::HaveNone{}}, PeerMessage{PeerMessage::HaveAll{}},
        PeerMessage{PeerMessage::HaveNone{}}, PeerMessage{PeerMessage::HaveAll{}},
        PeerMessage{PeerMessage::Bitfield{Bytes{0x40}}}},
       {0, 0, 0, 0},
       false},
      {"a Have still counts after them",
       {PeerMessage{PeerMessage::HaveNone{}}, PeerMessage{PeerMessage::HaveNone{}}, PeerMessage{PeerMessage::HaveNone{}},
        PeerMessage{PeerMessage::HaveNone{}}, PeerMessage{PeerMessage::HaveAll{}}, PeerMessage{PeerMessage::Have{3}}},
       {0, 0, 0, 1},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentPeerConn conn = connected(0x22);
    process(t, conn, c.messages);
    EXPECT_EQ(router::peer_state(conn) == PeerConnState::Closed, c.closed) << conn.close_reason;
    if (c.closed) {
      EXPECT_EQ(conn.close_reason, "bitfield length mismatch");
    } else {
      EXPECT_EQ(conn.peer_bitfield, c.flags);
      EXPECT_EQ(conn.peer_bitfield.count(), static_cast<std::size_t>(std::count(c.flags.begin(), c.flags.end(), 1)));
    }
  }
}

TEST_F(PieceExchange, HaveAllBeforeTheMetainfoFillsTheFlagsOnceKnown) {
  ActiveTorrent& t = add_torrent(4 * kPieceLength, false);
  const bittorrent::TorrentMeta meta = *t.meta;
  t.meta.reset();
  t.have.clear();
  TorrentPeerConn conn = connected(0x23);
  with_full_window(conn);
  proven(conn);
  process(t, conn, {PeerMessage{PeerMessage::HaveAll{}}, PeerMessage{PeerMessage::Unchoke{}}});
  EXPECT_TRUE(conn.peer_has_all);
  EXPECT_TRUE(conn.peer_bitfield.empty());
  router::bt_init_torrent_metainfo(t, meta);
  r().bt_schedule_piece_requests(engine(), *session, *stream, t, conn, now);
  EXPECT_EQ(conn.peer_bitfield, Bytes(4, 1));
  EXPECT_EQ(conn.peer_bitfield.count(), 4u);
  EXPECT_EQ(conn.inflight.size(), 8u);
}

TEST_F(PieceExchange, ServingRequests) {
  ActiveTorrent& t = add_torrent(3 * kPieceLength - 100, true);  // last piece short
  ASSERT_TRUE(t.completed);
  struct Case {
    const char* name;
    PeerMessage::Request request;
    bool served;
  };
  const Case cases[] = {
      {"a block", {1, 16384, 16384}, true},
      {"32,768 bytes", {0, 0, 32768}, true},
      {"32,769 bytes", {0, 0, 32769}, false},
      {"length 0", {0, 0, 0}, false},
      {"past the end of the last piece", {2, 32768 - 100 - 10, 20}, false},
      {"the end of the last piece", {2, 32768 - 100 - 10, 10}, true},
      {"beyond the piece count", {3, 0, 16}, false},
      {"a negative index", {0xFFFFFFFF, 0, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentPeerConn conn = connected(0x24);
    const std::uint64_t before = t.uploaded;
    process(t, conn, {PeerMessage{c.request}});
    const auto pieces = only<PeerMessage::Piece>(sent(conn));
    EXPECT_TRUE(only<PeerMessage::RejectRequest>(sent(conn)).empty());
    ASSERT_EQ(pieces.size(), c.served ? 1u : 0u);
    if (!c.served) {
      EXPECT_EQ(t.uploaded, before);
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(c.request.index) * kPieceLength + c.request.begin;
    EXPECT_EQ(pieces[0].block, Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                     content.begin() + static_cast<std::ptrdiff_t>(at + c.request.length)));
    EXPECT_EQ(t.uploaded, before) << "counted once the peer takes it (peer_served_test.cpp)";
  }
  // Nothing is served for a piece we lack.
  t.have[1] = 0;
  TorrentPeerConn conn = connected(0x24);
  process(t, conn, {PeerMessage{PeerMessage::Request{1, 0, 16384}}});
  EXPECT_TRUE(only<PeerMessage::Piece>(sent(conn)).empty());
}

TEST_F(PieceExchange, BlockChoiceTable) {
  struct Case {
    const char* name;
    std::vector<int> have;                                 // pieces we have
    std::vector<int> peer;                                 // pieces the peer has
    std::vector<int> active;                               // active pieces, no block received
    std::vector<std::pair<int, std::uint32_t>> requested;  // by another connection
    std::optional<std::pair<int, std::uint32_t>> expected;
    // The connection brought a block of a piece that verified; else it is asked only for
    // blocks of a piece of its own.
    bool proven = true;
  };
  const Case cases[] = {
      {"lowest missing piece first", {}, {0, 1, 2, 3}, {}, {}, {{0, 0}}},
      {"skips what we have", {0}, {0, 1, 2, 3}, {}, {}, {{1, 0}}},
      {"skips what the peer lacks", {}, {2, 3}, {}, {}, {{2, 0}}},
      {"active pieces first", {}, {0, 1, 2, 3}, {3}, {}, {{3, 0}}},
      {"a block asked of another connection is left", {}, {0, 1, 2, 3}, {3}, {{3, 0}}, {{3, 16384}}},
      {"an active piece the peer lacks is passed", {}, {0}, {3}, {}, {{0, 0}}},
      {"four active pieces fully asked: nothing",
       {},
       {0, 1, 2, 3},
       {0, 1, 2, 3},
       {{0, 0}, {0, 16384}, {1, 0}, {1, 16384}, {2, 0}, {2, 16384}, {3, 0}, {3, 16384}},
       std::nullopt},
      {"the peer has nothing we lack", {0, 1}, {0, 1}, {}, {}, std::nullopt},
      {"not proven: an active piece another is asked for is passed", {}, {0, 1, 2, 3}, {3}, {{3, 0}}, {{0, 0}}, false},
      {"not proven: an active piece nobody touched becomes its own", {}, {0, 1, 2, 3}, {3}, {}, {{3, 0}}, false},
      {"not proven: no second copy at the end",
       {},
       {0, 1, 2, 3},
       {0, 1, 2, 3},
       {{0, 0}, {0, 16384}, {1, 0}, {1, 16384}, {2, 0}, {2, 16384}, {3, 0}, {3, 16384}},
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(5 * kPieceLength, false);
    for (int i : c.have) t.have[static_cast<std::size_t>(i)] = 1;
    for (int i : c.active) t.active_pieces.push_back(router::bt_new_active_piece(i, kPieceLength));
    TorrentPeerConn other = connected(0x30);
    for (auto [p, b] : c.requested) other.inflight.push_back({p, b, 16384, now.mono_ms});
    t.peers.push_back(other);
    TorrentPeerConn conn = connected(0x31);
    if (c.proven) proven(conn);
    conn.peer_bitfield.assign(5, 0);
    for (int i : c.peer) conn.peer_bitfield[static_cast<std::size_t>(i)] = 1;
    const auto pick = router::bt_pick_block(t, conn, now.mono_ms);
    ASSERT_EQ(pick.has_value(), c.expected.has_value());
    if (pick) {
      EXPECT_EQ(pick->piece, c.expected->first);
      EXPECT_EQ(pick->begin, c.expected->second);
      EXPECT_EQ(pick->length, 16384u);
    }
  }
}

// A connection not proven is asked only for blocks of a piece of its own, which it gets while
// the junk of such connections, with the new piece, stays within the allowance (2 MiB here,
// and an eighth of what verified), when it waited longest of them, and, once a request of it
// timed out, only when no other connection can deliver. A piece of another such connection is
// left to it, however slow, until it brought no block of it for kParoleStallRequestLimits
// request time-outs.
TEST_F(PieceExchange, APeerNotProvenIsAskedOnlyForAPieceOfItsOwnWithinTheAllowance) {
  constexpr std::uint64_t kAllowance = 2 * 1024 * 1024;
  constexpr std::uint64_t kStall = router::kParoleStallRequestLimits * router::kRequestTimeoutLocalMs;
  struct Case {
    const char* name;
    std::uint64_t wasted;
    std::uint64_t downloaded;
    bool other;                                  // another connection, not proven, can deliver
    std::optional<std::uint64_t> other_waits_ms;  // ... and waited this long for a piece of its own
    std::optional<std::uint64_t> other_piece_ms;  // ... and has piece 0, its last block this long ago
    bool proven_other;                           // another connection, proven, can deliver
    bool snubbed;                                // a request of the asker timed out
    std::optional<std::int32_t> own_piece;       // the asker has this piece, its block 0 asked
    std::optional<std::pair<std::int32_t, std::uint32_t>> expected;
  };
  const Case cases[] = {
      {"nothing wasted: a piece of its own", 0, 0, false, {}, {}, false, false, {}, {{0, 0}}},
      {"waste leaves no room for a piece", kAllowance - kPieceLength + 1, 0, false, {}, {}, false, false, {}, {}},
      {"what verified adds an eighth", kAllowance - kPieceLength + 1, 64, false, {}, {}, false, false, {}, {{0, 0}}},
      {"another waited longer", 0, 0, true, 1'000, {}, false, false, {}, {}},
      {"another waits too, not as long", 0, 0, true, 0, {}, false, false, {}, {{0, 0}}},
      {"its request timed out, another delivers", 0, 0, false, {}, {}, true, true, {}, {}},
      {"its request timed out, no other delivers", 0, 0, false, {}, {}, false, true, {}, {{0, 0}}},
      {"its own piece: its next block", 0, 0, false, {}, {}, false, false, 3, {{3, 16384}}},
      {"its own piece, though the allowance is spent", kAllowance, 0, false, {}, {}, false, false, 3, {{3, 16384}}},
      {"another's piece is left to it", 0, 0, true, {}, 0, false, false, {}, {{1, 0}}},
      {"no room: another's piece, just under the stall limit without a block, is left", kAllowance, 0, true, {},
       kStall - 1, false, false, {}, {}},
      {"no room: another's piece, the stall limit without a block, is taken over", kAllowance, 0, true, {}, kStall,
       false, false, {}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(8 * kPieceLength, false);
    t.unproven.wasted = c.wasted;
    t.unproven.junk_seen = c.wasted != 0;
    t.downloaded = c.downloaded;
    const auto serving = [&](std::uint8_t fill) {
      TorrentPeerConn conn = connected(fill);
      conn.peer_bitfield.assign(8, 1);
      conn.peer_has_pieces = true;
      conn.peer_choking = false;
      return conn;
    };
    t.peers.reserve(2);
    if (c.other) {
      t.peers.push_back(serving(0x42));
      TorrentPeerConn& other = t.peers.back();
      if (c.other_waits_ms) other.parole_wait_ms = now.mono_ms - *c.other_waits_ms;
      if (c.other_piece_ms) {
        t.active_pieces.push_back(router::bt_new_active_piece(0, kPieceLength));
        t.active_pieces.back().parole = other.peer;
        t.active_pieces.back().parole_since_ms = now.mono_ms - *c.other_piece_ms;
      }
    }
    if (c.proven_other) {
      t.peers.push_back(serving(0x43));
      proven(t.peers.back());
    }
    TorrentPeerConn asker = serving(0x41);
    asker.parole_wait_ms = now.mono_ms - 500;
    asker.snubbed = c.snubbed;
    if (c.own_piece) {
      t.active_pieces.push_back(router::bt_new_active_piece(*c.own_piece, kPieceLength));
      t.active_pieces.back().parole = asker.peer;
      asker.inflight.push_back({*c.own_piece, 0, 16384, now.mono_ms});
    }
    const auto pick = router::bt_pick_block(t, asker, now.mono_ms);
    ASSERT_EQ(pick.has_value(), c.expected.has_value());
    if (!pick) continue;
    EXPECT_EQ(std::make_pair(pick->piece, pick->begin), *c.expected);
    const auto p = std::find_if(t.active_pieces.begin(), t.active_pieces.end(),
                                [&](const router::ActivePieceBuf& b) { return b.index == pick->piece; });
    ASSERT_NE(p, t.active_pieces.end());
    EXPECT_EQ(p->parole, asker.peer) << "the piece is its own";
  }
}

TEST_F(PieceExchange, LastShortPieceEndsWithAShortBlock) {
  ActiveTorrent& t = add_torrent(kPieceLength + 16384 + 100, false);
  TorrentPeerConn conn = connected(0x32);
  conn.peer_bitfield.assign(2, 1);
  t.have[0] = 1;
  auto first = router::bt_pick_block(t, conn, now.mono_ms);
  ASSERT_TRUE(first);
  conn.inflight.push_back(*first);
  auto second = router::bt_pick_block(t, conn, now.mono_ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->piece, 1);
  EXPECT_EQ(second->begin, 16384u);
  EXPECT_EQ(second->length, 100u);
  EXPECT_EQ(t.active_pieces.front().data.size(), 16484u);
}

TEST_F(PieceExchange, PieceBuffersStayWithin64MiB) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  // A metainfo of three 32 MiB pieces: only two buffers fit.
  t.meta->piece_length = 32 * 1024 * 1024;
  t.meta->total_length = 3 * t.meta->piece_length;
  t.meta->pieces.resize(3);
  t.have.assign(3, 0);
  TorrentPeerConn conn = connected(0x33);
  proven(conn);
  conn.peer_bitfield.assign(3, 1);
  // Each new piece's blocks are marked received at once, so every pick wants a new piece.
  int picks = 0;
  while (auto pick = router::bt_pick_block(t, conn, now.mono_ms)) {
    ASSERT_LT(++picks, 5);
    std::fill(t.active_pieces.back().received.begin(), t.active_pieces.back().received.end(), 1);
  }
  EXPECT_EQ(picks, 2);
  EXPECT_EQ(t.active_pieces.size(), 2u);
}

TEST_F(PieceExchange, RequestLimitsChokeAndTimeouts) {
  ActiveTorrent& t = add_torrent(5 * kPieceLength, false);  // 10 blocks
  TorrentPeerConn conn = connected(0x34);
  conn.peer_choking = false;
  with_full_window(conn);
  proven(conn);
  // The peer has all 5 pieces: more blocks are eligible than may be outstanding.
  process(t, conn, {PeerMessage{PeerMessage::Bitfield{Bytes{0xF8}}}});
  r().bt_schedule_piece_requests(engine(), *session, *stream, t, conn, now);
  auto requests = only<PeerMessage::Request>(sent(conn));
  EXPECT_EQ(requests.size(), 8u);
  EXPECT_EQ(conn.inflight.size(), 8u);
  EXPECT_LE(t.active_pieces.size(), 4u);

  // Choke empties inflight; nothing is requested while choked. A block the peer sends anyway
  // is dropped, and not held against it.
  process(t, conn, {PeerMessage{PeerMessage::Choke{}}});
  EXPECT_TRUE(conn.inflight.empty());
  process(t, conn, {PeerMessage{PeerMessage::Piece{requests[1].index, requests[1].begin, Bytes(requests[1].length, 1)}}});
  EXPECT_EQ(conn.unasked_blocks, 0u);
  EXPECT_EQ(t.active_pieces.front().received, (Bytes{0, 0}));
  r().bt_schedule_piece_requests(engine(), *session, *stream, t, conn, now);
  EXPECT_TRUE(only<PeerMessage::Request>(sent(conn)).empty());

  // After Unchoke the same blocks are asked again.
  process(t, conn, {PeerMessage{PeerMessage::Unchoke{}}});
  r().bt_schedule_piece_requests(engine(), *session, *stream, t, conn, now);
  auto again = only<PeerMessage::Request>(sent(conn));
  ASSERT_EQ(again.size(), 8u);
  EXPECT_EQ(again.front().index, requests.front().index);
  EXPECT_EQ(again.front().begin, requests.front().begin);

  // A request is dropped 12,000 ms after it was sent (local mode), not before.
  struct Case {
    bool public_mode;
    std::uint64_t age;
    bool dropped;
  };
  for (const Case c :
       {Case{false, 12000, false}, Case{false, 12001, true}, Case{true, 30000, false}, Case{true, 30001, true}}) {
    SCOPED_TRACE(testing::Message() << "public " << c.public_mode << " age " << c.age);
    r().public_mode = c.public_mode;
    conn.inflight.assign(1, router::InflightRequest{0, 0, 16384, now.mono_ms});
    r().bt_schedule_piece_requests(engine(), *session, *stream, t, conn, now.after(c.age));
    const bool still = std::any_of(conn.inflight.begin(), conn.inflight.end(), [&](const router::InflightRequest& q) {
      return q.piece == 0 && q.begin == 0 && q.sent_ms == now.mono_ms;
    });
    EXPECT_EQ(still, !c.dropped);
    sent(conn);
  }
  r().public_mode = false;

  // A RejectRequest frees its entry.
  conn.inflight.assign(1, router::InflightRequest{2, 16384, 16384, now.mono_ms});
  process(t, conn, {PeerMessage{PeerMessage::RejectRequest{2, 16384, 16384}}});
  EXPECT_TRUE(conn.inflight.empty());
}

Bytes block_of(const Bytes& content, std::size_t piece, std::size_t begin, std::size_t length) {
  const std::size_t at = piece * 32768 + begin;
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
               content.begin() + static_cast<std::ptrdiff_t>(at + length));
}

TEST_F(PieceExchange, VerifiedPieceIsWrittenAndAnnouncedAndTheLastCompletes) {
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  t.have[0] = 1;  // pretend: piece 0 is already here
  TorrentPeerConn conn = connected(0x35);
  t.active_pieces.push_back(router::bt_new_active_piece(1, kPieceLength));
  conn.inflight.push_back({1, 0, 16384, now.mono_ms});
  conn.inflight.push_back({1, 16384, 16384, now.mono_ms});
  // A block at an unaligned offset and one for an inactive piece change nothing.
  process(t, conn,
          {PeerMessage{PeerMessage::Piece{1, 100, Bytes(16, 1)}}, PeerMessage{PeerMessage::Piece{0, 0, Bytes(16, 1)}}});
  EXPECT_EQ(t.active_pieces.front().received, (Bytes{0, 0}));
  process(t, conn,
          {PeerMessage{PeerMessage::Piece{1, 0, block_of(content, 1, 0, 16384)}},
           PeerMessage{PeerMessage::Piece{1, 16384, block_of(content, 1, 16384, 16384)}}});
  EXPECT_TRUE(conn.inflight.empty());
  EXPECT_TRUE(t.active_pieces.empty());
  EXPECT_EQ(t.have, (Bytes{1, 1}));
  EXPECT_EQ(t.have.count(), 2u);
  EXPECT_EQ(t.downloaded, static_cast<std::uint64_t>(kPieceLength));
  EXPECT_TRUE(t.completed);
  const auto haves = only<PeerMessage::Have>(sent(conn));
  ASSERT_EQ(haves.size(), 1u);
  EXPECT_EQ(haves[0].index, 1u);
  const Bytes on_disk = bt_test::ReadFile(folder / "t.bin");
  ASSERT_EQ(on_disk.size(), 2u * kPieceLength);
  EXPECT_EQ(Bytes(on_disk.begin() + kPieceLength, on_disk.end()), block_of(content, 1, 0, kPieceLength));
  // Complete: nothing more is asked.
  conn.peer_bitfield.assign(2, 1);
  conn.peer_has_pieces = true;
  conn.peer_choking = false;
  r().bt_schedule_piece_requests(engine(), *session, *stream, t, conn, now);
  EXPECT_TRUE(conn.inflight.empty());
}

// What moves over a connection: the bytes of the blocks asked of it, as they come, and the
// bytes served to it once it took them. A request that comes earns nothing, and a piece that
// fails takes back what the blocks it drops earned (a proven peer's blocks stay when the failure
// is laid on the one other sender, not proven). A peer that dialled us is named among the known
// peers once a piece with its block verifies.
TEST_F(PieceExchange, ABlockCountsAsItComesUntilItsPieceFailsAndAServedRequestByItsBytes) {
  ActiveTorrent& t = add_torrent(3 * kPieceLength, false);
  t.peers.reserve(2);
  t.peers.push_back(connected(0x36));
  TorrentPeerConn& a = t.peers.back();
  a.dialled_in = true;
  t.peers.push_back(connected(0x37));
  TorrentPeerConn& b = t.peers.back();
  const auto moved = [&](const TorrentPeerConn& c) { return c.moved.in_window(now.mono_ms); };
  t.active_pieces.push_back(router::bt_new_active_piece(0, kPieceLength));
  t.active_pieces.push_back(router::bt_new_active_piece(1, kPieceLength));
  t.active_pieces.push_back(router::bt_new_active_piece(2, kPieceLength));

  // Piece 0, a block from each: each counts as it comes; the piece's check proves them.
  deliver(t, a, 0, 0, block_of(content, 0, 0, 16384));
  EXPECT_EQ(moved(a), 16384u);
  EXPECT_EQ(a.last_verified_ms, 0u);
  EXPECT_FALSE(t.known_peers.contains(a.peer));
  deliver(t, b, 0, 16384, block_of(content, 0, 16384, 16384));
  ASSERT_EQ(t.have[0], 1);
  EXPECT_EQ(moved(a), 16384u) << "counted once";
  EXPECT_EQ(moved(b), 16384u);
  EXPECT_EQ(a.last_verified_ms, now.mono_ms);
  EXPECT_EQ(b.last_verified_ms, now.mono_ms);
  EXPECT_TRUE(t.known_peers.contains(a.peer)) << "it dialled us and delivered";
  EXPECT_FALSE(t.known_peers.contains(b.peer)) << "ours: named by whoever named it, not here";

  // Piece 1, both blocks from a, one of them wrong: a is charged and starts over.
  deliver(t, a, 1, 0, block_of(content, 1, 0, 16384));
  EXPECT_EQ(moved(a), 2 * 16384u);
  Bytes wrong = block_of(content, 1, 16384, 16384);
  wrong[0] ^= 1;
  deliver(t, a, 1, 16384, wrong);
  EXPECT_EQ(t.have[1], 0);
  EXPECT_EQ(a.failed_pieces, 1u);
  EXPECT_EQ(moved(a), 0u);
  EXPECT_EQ(a.last_verified_ms, 0u);
  EXPECT_EQ(a.pace.window(now.mono_ms, router::kRequestTimeoutLocalMs), 1u);
  EXPECT_EQ(moved(b), 16384u);
  EXPECT_EQ(t.unproven.wasted, 0u) << "a was proven when its blocks came";

  // Piece 2, 20 s later: a good block from b, proven, and a wrong one from a, not proven. The
  // failure is laid on a at once; b's block stays in the piece and keeps counting for b, and
  // only a's is fetched again.
  const ntcp2_net::Now later = now.after(router::kMovedStepMs);
  b.inflight.push_back({2, 0, 16384, 0});
  process_at(t, b, {PeerMessage{PeerMessage::Piece{2, 0, block_of(content, 2, 0, 16384)}}}, later);
  EXPECT_EQ(b.moved.in_window(later.mono_ms), 2 * 16384u);
  a.inflight.push_back({2, 16384, 16384, 0});
  process_at(t, a, {PeerMessage{PeerMessage::Piece{2, 16384, Bytes(16384, 0xEE)}}}, later);
  EXPECT_EQ(t.have[2], 0);
  EXPECT_EQ(a.failed_pieces, 2u);
  EXPECT_EQ(b.failed_pieces, 0u);
  EXPECT_EQ(b.moved.in_window(later.mono_ms), 2 * 16384u);
  EXPECT_EQ(t.unproven.wasted, 16384u) << "a's block, sent once it was no longer proven";
  const router::ActivePieceBuf& p2 = t.active_pieces.back();
  EXPECT_TRUE(p2.failed_copy.empty());
  ASSERT_EQ(p2.received.size(), 2u);
  EXPECT_EQ(p2.received[0], 1) << "b's block stays";
  EXPECT_EQ(p2.received[1], 0) << "a's block is fetched again";
  // It comes from b: the piece verifies with b's first block in it.
  b.inflight.push_back({2, 16384, 16384, 0});
  process_at(t, b, {PeerMessage{PeerMessage::Piece{2, 16384, block_of(content, 2, 16384, 16384)}}}, later);
  EXPECT_EQ(t.have[2], 1);
  EXPECT_EQ(a.failed_pieces, 2u);
  EXPECT_EQ(b.failed_pieces, 0u);
  EXPECT_EQ(b.moved.in_window(later.mono_ms), 3 * 16384u);

  // Requests from b: one we can serve counts its bytes once b's stream took the answer; one
  // for a piece we lack, none.
  process_at(t, b,
             {PeerMessage{PeerMessage::Request{0, 0, 16384}}, PeerMessage{PeerMessage::Request{1, 0, 16384}},
              PeerMessage{PeerMessage::Request{0, 16384, 100}}},
             later);
  EXPECT_EQ(b.moved.in_window(later.mono_ms), 3 * 16384u);
  stream->unacked.clear();  // b's stream: everything acknowledged
  process_at(t, b, {}, later);
  EXPECT_EQ(b.moved.in_window(later.mono_ms), 3 * 16384u + 16384u + 100u);
}

TEST_F(PieceExchange, OnlyABlockAskedOfTheConnectionWithItsLengthIsTaken) {
  using router::InflightRequest;
  struct Case {
    const char* name;
    std::optional<InflightRequest> asked;      // outstanding at the connection
    std::optional<InflightRequest> withdrawn;  // taken back from it lately
    std::uint32_t begin;
    std::size_t length;  // the block that comes, at piece 0
    bool taken;
    std::uint32_t unasked;  // counted against the connection afterwards
  };
  const InflightRequest block_0{0, 0, 16384, 0};
  const Case cases[] = {
      {"asked", block_0, std::nullopt, 0, 16384, true, 0},
      {"never asked", std::nullopt, std::nullopt, 0, 16384, false, 1},
      {"empty", block_0, std::nullopt, 0, 0, false, 1},
      {"shorter than asked", block_0, std::nullopt, 0, 100, false, 1},
      {"longer than asked", block_0, std::nullopt, 0, 32768, false, 1},
      {"another block than asked", InflightRequest{0, 16384, 16384, 0}, std::nullopt, 0, 16384, false, 1},
      {"late: withdrawn from it", std::nullopt, block_0, 0, 16384, false, 0},
      {"late, with another length", std::nullopt, block_0, 0, 100, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
    t.active_pieces.push_back(router::bt_new_active_piece(0, kPieceLength));
    t.peers.reserve(2);
    t.peers.push_back(connected(0x40));
    TorrentPeerConn& other = t.peers.back();
    const streaming::ConnectionPtr other_stream = stream;
    other.inflight.push_back(block_0);  // the same block asked of another peer too
    t.peers.push_back(connected(0x41));
    TorrentPeerConn& conn = t.peers.back();
    conn.snubbed = true;
    if (c.asked) conn.inflight.push_back(*c.asked);
    if (c.withdrawn) {
      // Asked of it once, its request taken back since: one copy is owed.
      conn.asked.push_back(router::AskedPiece{c.withdrawn->piece, Bytes(2, 0), Bytes(2, 0)});
      conn.asked.back().owed[c.withdrawn->begin / 16384] = 1;
    }
    Bytes block(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.length));
    process(t, conn, {PeerMessage{PeerMessage::Piece{0, c.begin, block}}});
    const router::ActivePieceBuf& p = t.active_pieces.front();
    EXPECT_EQ(p.received[0], c.taken ? 1 : 0);
    EXPECT_EQ(Bytes(p.data.begin(), p.data.begin() + 16384),
              c.taken ? Bytes(content.begin(), content.begin() + 16384) : Bytes(16384, 0));
    EXPECT_EQ(conn.snubbed, !c.taken) << "only a block taken shows the peer delivers";
    EXPECT_EQ(conn.unasked_blocks, c.unasked);
    if (c.withdrawn) {
      EXPECT_EQ(conn.asked.front().owed[0], c.unasked == 0 ? 0 : 1) << "a late block is taken off the record";
    }
    // The other asker is told to forget the block only when it was taken here.
    EXPECT_EQ(other.inflight.size(), c.taken ? 0u : 1u);
    stream = other_stream;
    EXPECT_EQ(only<PeerMessage::Cancel>(sent(other)).size(), c.taken ? 1u : 0u);
    EXPECT_EQ(router::peer_state(conn), PeerConnState::Connected);
  }
}

TEST_F(PieceExchange, APeerThatKeepsSendingUnaskedBlocksIsClosed) {
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  t.active_pieces.push_back(router::bt_new_active_piece(0, kPieceLength));
  TorrentPeerConn conn = connected(0x42);
  for (std::uint32_t n = 1; n <= router::kMaxUnaskedBlocksPerPeer; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(router::peer_state(conn), PeerConnState::Connected);
    process(t, conn, {PeerMessage{PeerMessage::Piece{0, 0, Bytes{}}}});
    EXPECT_EQ(conn.unasked_blocks, n);
  }
  EXPECT_EQ(router::peer_state(conn), PeerConnState::Closed);
  EXPECT_EQ(conn.close_reason, "too many unasked blocks");
  EXPECT_TRUE(router::bt_peer_backed_off(t.backoff, conn.peer, now.mono_ms + 500'000));
  EXPECT_EQ(t.active_pieces.front().received, (Bytes{0, 0}));
}

TEST_F(PieceExchange, FailedPiecesAreFetchedAgainAndThreeFromOnePeerCloseIt) {
  ActiveTorrent& t = add_torrent(4 * kPieceLength, false);
  TorrentPeerConn liar = connected(0x36);
  liar.peer_bitfield.assign(4, 1);
  liar.peer_has_pieces = true;
  liar.peer_choking = false;
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto index = static_cast<std::int32_t>(round);
    t.active_pieces.push_back(router::bt_new_active_piece(index, kPieceLength));
    deliver(t, liar, round, 0, Bytes(16384, 0xEE));
    deliver(t, liar, round, 16384, Bytes(16384, 0xEE));
    EXPECT_EQ(t.downloaded, 0u);
    EXPECT_EQ(t.have[round], 0);
    EXPECT_EQ(t.have.count(), 0u);
    EXPECT_EQ(liar.failed_pieces, round + 1) << "a piece from one peer alone proves it wrong";
    // The piece stays, emptied, to be asked again from its first block.
    const auto p = std::find_if(t.active_pieces.begin(), t.active_pieces.end(),
                                [&](const router::ActivePieceBuf& b) { return b.index == index; });
    ASSERT_NE(p, t.active_pieces.end());
    EXPECT_EQ(p->received, (Bytes{0, 0}));
    EXPECT_EQ(p->failures, 1u);
    EXPECT_TRUE(p->failed_copy.empty()) << "nothing left to settle";
    t.active_pieces.erase(p);
  }
  EXPECT_EQ(router::peer_state(liar), PeerConnState::Closed);
  EXPECT_EQ(liar.close_reason, "too many failed pieces");
  EXPECT_TRUE(router::bt_peer_backed_off(t.backoff, liar.peer, now.mono_ms + 500'000));
}

TEST_F(PieceExchange, APieceFromSeveralPeersIsSettledByTheCopyThatVerifies) {
  ActiveTorrent& t = add_torrent(4 * kPieceLength, false);
  t.peers.reserve(2);
  for (const std::uint8_t fill : {std::uint8_t{0x37}, std::uint8_t{0x38}}) {
    TorrentPeerConn c = connected(fill);
    c.peer_bitfield.assign(4, 1);
    c.peer_has_pieces = true;
    c.peer_choking = false;
    t.peers.push_back(std::move(c));
  }
  TorrentPeerConn& a = t.peers[0];
  TorrentPeerConn& b = t.peers[1];
  // Both delivered before: neither is the one peer not proven a failure is laid on.
  proven(a);
  proven(b);
  t.active_pieces.assign(1, router::bt_new_active_piece(3, kPieceLength));
  const auto good = [&](std::uint32_t begin) { return block_of(content, 3, begin, 16384); };
  const auto bad = [](std::uint32_t) { return Bytes(16384, 0xEE); };
  const auto piece_3 = [&]() -> router::ActivePieceBuf& { return t.active_pieces.front(); };

  // First copy: A's block is wrong. Nobody can tell whose yet: neither is charged, both may
  // bring the piece again.
  deliver(t, a, 3, 0, bad(0));
  deliver(t, b, 3, 16384, good(16384));
  EXPECT_EQ(piece_3().failures, 1u);
  EXPECT_EQ(piece_3().failed_copy.size(), 2u);
  EXPECT_EQ(a.failed_pieces + b.failed_pieces, 0u);
  auto pick_a = router::bt_pick_block(t, a, now.mono_ms);
  ASSERT_TRUE(pick_a);
  EXPECT_EQ(std::make_pair(pick_a->piece, pick_a->begin), std::make_pair(3, 0u));
  a.inflight.push_back(*pick_a);
  auto pick_b = router::bt_pick_block(t, b, now.mono_ms);
  ASSERT_TRUE(pick_b);
  EXPECT_EQ(std::make_pair(pick_b->piece, pick_b->begin), std::make_pair(3, 16384u));
  a.inflight.clear();

  // Second copy: now B's block is wrong. From here on the piece comes from one peer. The
  // first copy's evidence stays beside the second's.
  deliver(t, a, 3, 0, good(0));
  deliver(t, b, 3, 16384, bad(16384));
  EXPECT_EQ(piece_3().failures, 2u);
  EXPECT_EQ(piece_3().failed_copy.size(), 4u);
  EXPECT_EQ(a.failed_pieces + b.failed_pieces, 0u);
  pick_a = router::bt_pick_block(t, a, now.mono_ms);
  ASSERT_TRUE(pick_a);
  EXPECT_EQ(pick_a->piece, 3);
  a.inflight.push_back(*pick_a);
  pick_b = router::bt_pick_block(t, b, now.mono_ms);
  ASSERT_TRUE(pick_b);
  EXPECT_NE(pick_b->piece, 3) << "the piece belongs to the peer that took it";
  t.active_pieces.resize(1);
  a.inflight.clear();

  // A brings it whole and right: the failed copies show that each sent one wrong block, and
  // each is charged once.
  deliver(t, a, 3, 0, good(0));
  deliver(t, a, 3, 16384, good(16384));
  EXPECT_EQ(t.have[3], 1);
  EXPECT_EQ(a.failed_pieces, 1u);
  EXPECT_EQ(b.failed_pieces, 1u);
  EXPECT_EQ(router::peer_state(a), PeerConnState::Connected);
  EXPECT_EQ(router::peer_state(b), PeerConnState::Connected) << "one wrong piece is not yet the limit";
}

TEST_F(PieceExchange, UndecodableFrameCloses) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  TorrentPeerConn conn = connected(0x39);
  const Bytes huge{0x00, 0x20, 0x00, 0x01, 7};  // a frame above 2 MiB
  conn.recv_buf.append(huge);
  r().bt_process_peer_messages(engine(), *session, *stream, t, conn, now);
  EXPECT_EQ(router::peer_state(conn), PeerConnState::Closed);
  EXPECT_TRUE(conn.close_reason.starts_with("wire decode error: wire error: ")) << conn.close_reason;
}

TEST_F(PieceExchange, AtMost64MessagesPerCall) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  TorrentPeerConn conn = connected(0x3A);
  for (int i = 0; i < 70; ++i) {
    const Bytes f = frame(PeerMessage{PeerMessage::KeepAlive{}});
    conn.recv_buf.append(f);
  }
  r().bt_process_peer_messages(engine(), *session, *stream, t, conn, now);
  EXPECT_EQ(conn.recv_buf.size(), 6u * 4u);
}

}  // namespace
}  // namespace torrent_test
