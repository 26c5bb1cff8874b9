#pragma once
// What the parts of the piece exchange share (torrent/block_choice.h, torrent/unproven_peers.h,
// torrent/block_arrival.h, torrent/serving.h and the message handling of piece_exchange.cpp):
// the look-ups of a torrent's pieces and connections, the connection's records of what was
// asked of it, and sending on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bittorrent/peer_wire.h"
#include "common/hash.h"
#include "router/router.h"
#include "torrent/block_choice.h"
#include "torrent/engine_records.h"
#include "torrent/piece_storage.h"

namespace router {

inline std::int64_t piece_count(const ActiveTorrent& t) {
  return t.meta ? static_cast<std::int64_t>(t.meta->pieces.size()) : 0;
}

inline void send(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                 TorrentPeerConn& conn, const bittorrent::PeerMessage& m, const Now& now) {
  r.bt_send_peer_wire(engine, session, stream, conn, bittorrent::encode_peer_message(m), now);
}

// The active piece with this index, or null.
inline ActivePieceBuf* active_piece(ActiveTorrent& t, std::int64_t index) {
  for (ActivePieceBuf& p : t.active_pieces) {
    if (p.index >= 0 && p.index == index) return &p;
  }
  return nullptr;
}

inline std::uint32_t block_length(const bittorrent::TorrentMeta& meta, std::int32_t index, std::uint32_t begin) {
  return static_cast<std::uint32_t>(std::min<std::int64_t>(kBlockSize, bt_piece_size(meta, index) - begin));
}

// The connection's record of the blocks of the piece asked of it, or null.
inline AskedPiece* asked_of(TorrentPeerConn& c, std::int32_t piece) {
  for (AskedPiece& a : c.asked) {
    if (a.piece == piece) return &a;
  }
  return nullptr;
}

// The connection's record of the active piece, made when there is none.
inline AskedPiece& asked_record(TorrentPeerConn& c, const ActivePieceBuf& p) {
  if (AskedPiece* a = asked_of(c, p.index)) return *a;
  const auto blocks = static_cast<std::size_t>(p.block_count);
  c.asked.push_back(AskedPiece{p.index, Bytes(blocks, 0), Bytes(blocks, 0)});
  return c.asked.back();
}

// A request taken back from the connection (timed out, cancelled, dropped by a Choke): its
// block may still come, and is then dropped without counting against the peer. Blocks of
// pieces no longer active are dropped anyway.
inline void withdraw(ActiveTorrent& t, TorrentPeerConn& c, const InflightRequest& q) {
  const ActivePieceBuf* p = active_piece(t, q.piece);
  if (p == nullptr) return;
  AskedPiece& a = asked_record(c, *p);
  const std::size_t k = q.begin / kBlockSize;
  if (k < a.owed.size() && a.owed[k] < 255) a.owed[k] = static_cast<std::uint8_t>(a.owed[k] + 1);
}

// Its rejections no longer stand: a block came from it, or their time ran out.
inline void forget_rejections(TorrentPeerConn& c) {
  if (c.rejections_until_ms == 0) return;
  for (AskedPiece& a : c.asked) std::fill(a.rejected.begin(), a.rejected.end(), 0);
  c.rejections_until_ms = 0;
}

inline bool flagged(const TorrentPeerConn& c, std::int64_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < c.peer_bitfield.size() &&
         c.peer_bitfield[static_cast<std::size_t>(index)] == 1;
}

// Every connection of the torrent, and the one being handled when it is not in the list
// yet (an inbound peer during its first messages).
template <typename F>
void for_each_conn(ActiveTorrent& t, TorrentPeerConn& current, F&& f) {
  bool seen = false;
  for (TorrentPeerConn& c : t.peers) {
    if (&c == &current) seen = true;
    f(c);
  }
  if (!seen) f(current);
}

// A connection that can deliver: connected, not choking us, and no request of it timed out
// since its last block.
inline bool delivers(const TorrentPeerConn& c) {
  return peer_state(c) == PeerConnState::Connected && !c.peer_choking && !c.snubbed;
}

// The connection brought a block of a piece that verified, and was charged with no wrong
// block since. However long its pieces take, it stays so.
inline bool proven(const TorrentPeerConn& c) { return c.last_verified_ms != 0; }

// The time a request is given before it is taken back, and before a rejection lapses.
inline std::uint64_t request_limit_ms(const Router& r) {
  return r.public_mode ? kRequestTimeoutPublicMs : kRequestTimeoutLocalMs;
}

inline bool single_source(const ActivePieceBuf& p) { return p.failures >= kFailuresBeforeSingleSource; }

// The piece's one source let a request of it go unanswered (a Reject, a time-out, a Choke):
// the piece goes to the other peers that have it.
inline void release_piece(ActivePieceBuf& p, const common::Hash& peer) {
  if (!single_source(p) || p.owner != peer) return;
  p.owner.reset();
  p.released_by = peer;
}

// The connection of the torrent to this peer that is not closed, or null.
inline TorrentPeerConn* conn_to(ActiveTorrent& t, TorrentPeerConn& current, const common::Hash& peer) {
  TorrentPeerConn* found = nullptr;
  for_each_conn(t, current, [&](TorrentPeerConn& c) {
    if (found == nullptr && c.peer == peer && peer_state(c) != PeerConnState::Closed) found = &c;
  });
  return found;
}

inline Bytes cancel_of(const InflightRequest& q) {
  return bittorrent::encode_peer_message(
      bittorrent::PeerMessage{bittorrent::PeerMessage::Cancel{static_cast<std::uint32_t>(q.piece), q.begin, q.length}});
}

}  // namespace router
