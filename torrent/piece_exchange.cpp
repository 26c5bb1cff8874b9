// What is said on a connected peer connection: the messages after the handshakes, and the
// handling of every received message. The choice of blocks to request is in
// torrent/block_choice.h and torrent/unproven_peers.h, the blocks that come and the check of
// their pieces in torrent/block_arrival.h, and serving in torrent/serving.h.
#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "bittorrent/peer_wire.h"
#include "router/peer_log.h"
#include "router/router.h"
#include "torrent/block_arrival.h"
#include "torrent/engine.h"
#include "torrent/exchange_common.h"
#include "torrent/peer_steps.h"
#include "torrent/serving.h"

namespace router {

namespace {

using bittorrent::PeerMessage;

void debug_peer(const Router& r, const common::Hash& peer, std::string_view text) {
  if (r.debug) print_debug_line(true, "[debug] bt peer " + bt_short_b32(peer) + std::string(text));
}

std::size_t count_ones(const Bytes& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), std::uint8_t{1}));
}

}  // namespace

void Router::bt_send_post_handshake(TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                                    ActiveTorrent& torrent, TorrentPeerConn& conn, const Now& now) {
  conn.post_handshake_sent = true;
  // Extended messages only to peers that said they understand them.
  if (conn.peer_supports_ext) {
    send(*this, engine, session, stream, conn,
         PeerMessage{PeerMessage::Extended{0, bt_ext_handshake_payload(torrent.metadata_size)}}, now);
  }
  if (count_ones(torrent.have) > 0) {
    send(*this, engine, session, stream, conn, PeerMessage{PeerMessage::Bitfield{bt_encode_bitfield(torrent.have)}},
         now);
  }
  if (conn.am_choking) {
    conn.am_choking = false;
    send(*this, engine, session, stream, conn, PeerMessage{PeerMessage::Unchoke{}}, now);
  }
  if (!torrent.completed && !conn.am_interested) {
    conn.am_interested = true;
    send(*this, engine, session, stream, conn, PeerMessage{PeerMessage::Interested{}}, now);
  }
}

namespace {

// The handling of each kind of message received on one connection, chosen by std::visit. A
// handler may close the connection; the caller then stops reading its messages.
struct ReceivedMessage {
  Router& r;
  TorrentEngine& engine;
  SamSession& session;
  streaming::StreamConnection& stream;
  ActiveTorrent& torrent;
  TorrentPeerConn& conn;
  const Now& now;
  // The frames the caller's loop may take this call: a Request that leaves the peer holding
  // kExtReqq unanswered ones sets it to 0, so that the loop's own bound stops it and no
  // other message pays for a count of the queues.
  std::size_t& frame_limit;

  // Any message already counted as a sign of life; we never choke.
  void operator()(const PeerMessage::KeepAlive&) const {}
  void operator()(const PeerMessage::Interested&) const {}
  void operator()(const PeerMessage::NotInterested&) const {}

  // A request still waiting to be read is withdrawn (a look at the kExtReqq at most that
  // wait); an answer read already goes on.
  void operator()(const PeerMessage::Cancel& cancel) const {
    const PeerRequest q{static_cast<std::int32_t>(cancel.index), cancel.begin, cancel.length};
    if (const auto it = std::find(conn.requests.begin(), conn.requests.end(), q); it != conn.requests.end()) {
      conn.requests.erase(it);
    }
  }

  // Its requests are taken back; a piece it was the one source of goes to the others. A piece
  // of its own, not proven, stays its own with what it brought: peers choke as they turn their
  // uploads over, and its Unchoke resumes the piece.
  void operator()(const PeerMessage::Choke&) const {
    conn.peer_choking = true;
    for (const InflightRequest& q : conn.inflight) withdraw(torrent, conn, q);
    conn.inflight.clear();
    for (ActivePieceBuf& p : torrent.active_pieces) release_piece(p, conn.peer);
    debug_peer(r, conn.peer, " CHOKE");
  }

  void operator()(const PeerMessage::Unchoke&) const {
    conn.peer_choking = false;
    debug_peer(r, conn.peer, " UNCHOKE");
  }

  void operator()(const PeerMessage::Have& have) const {
    const auto i = static_cast<std::int64_t>(static_cast<std::int32_t>(have.index));
    const std::int64_t pieces = piece_count(torrent);
    // Beyond the piece table (or, before the metainfo, beyond any table an info
    // dictionary can hold) a Have names nothing.
    const std::int64_t bound = torrent.meta ? pieces : kMaxPiecesWithoutMeta;
    if (i >= 0 && i < bound) {
      const auto want = static_cast<std::size_t>(std::max<std::int64_t>(i + 1, pieces));
      if (conn.peer_bitfield.size() < want) conn.peer_bitfield.resize(want, 0);
      conn.peer_bitfield[static_cast<std::size_t>(i)] = 1;
      conn.peer_has_pieces = true;
      if (!conn.seen_piece_info || i % 100 == 0) debug_peer(r, conn.peer, " Have(" + std::to_string(i) + ")");
    }
    conn.seen_piece_info = true;
  }

  // Whether a Bitfield, HaveAll or HaveNone may still set the connection's flags; counts it.
  bool take_piece_set(std::string_view what) const {
    if (conn.piece_sets >= kMaxPieceSetsPerPeer) {
      if (r.debug) debug_peer(r, conn.peer, std::string(" ").append(what) + " dropped (too many piece sets)");
      return false;
    }
    conn.piece_sets += 1;
    return true;
  }

  void operator()(const PeerMessage::Bitfield& bits) const {
    const std::int64_t pieces = piece_count(torrent);
    if (torrent.meta ? bits.bits.size() != static_cast<std::size_t>((pieces + 7) / 8)
                     : bits.bits.size() * 8 > static_cast<std::size_t>(kMaxPiecesWithoutMeta) + 7) {
      set_peer_state(conn, PeerConnState::Closed);
      conn.close_reason = "bitfield length mismatch";
      return;
    }
    if (!take_piece_set("Bitfield")) return;
    conn.peer_bitfield =
        bt_decode_bitfield(bits.bits, torrent.meta ? pieces : static_cast<std::int64_t>(bits.bits.size() * 8));
    conn.peer_has_pieces = true;
    conn.peer_has_all = false;
    conn.seen_piece_info = true;
    debug_peer(r, conn.peer,
               " Bitfield " + std::to_string(count_ones(conn.peer_bitfield)) + "/" +
                   std::to_string(conn.peer_bitfield.size()));
  }

  // A request of a block of a piece we have waits to be read from storage (serve_requests);
  // one of a block that waits already, to be read or to be taken, is dropped (a look at the
  // kExtReqq at most that wait). Nothing else gets an answer, not even a RejectRequest.
  void operator()(const PeerMessage::Request& req) const {
    const auto i = static_cast<std::int64_t>(static_cast<std::int32_t>(req.index));
    if (!torrent.meta || req.length < 1 || req.length > kMaxServedRequest || i < 0 ||
        static_cast<std::size_t>(i) >= torrent.have.size() || torrent.have[static_cast<std::size_t>(i)] != 1 ||
        std::int64_t{req.begin} + req.length > bt_piece_size(*torrent.meta, i)) {
      return;
    }
    const PeerRequest q{static_cast<std::int32_t>(i), req.begin, req.length};
    if (std::find(conn.requests.begin(), conn.requests.end(), q) != conn.requests.end() ||
        std::any_of(conn.answers.begin(), conn.answers.end(), [&](const QueuedAnswer& a) { return a.block == q; })) {
      return;
    }
    conn.requests.push_back(q);
    if (unanswered_requests(conn) >= static_cast<std::size_t>(kExtReqq)) frame_limit = 0;
  }

  // A block counts only when it was asked of this connection with this length: anything
  // else is dropped before it touches a piece, another connection's requests or `snubbed`.
  void operator()(const PeerMessage::Piece& piece) const {
    if (torrent.meta) {
      conn.blocks_recv += 1;
      if (r.debug && (conn.blocks_recv == 1 || conn.blocks_recv % 8 == 0)) {
        print_debug_line(true, "[debug] bt recv " + bt_short_b32(conn.peer) + " piece=" +
                                   std::to_string(piece.index) + " begin=" + std::to_string(piece.begin) +
                                   " len=" + std::to_string(piece.block.size()) +
                                   " (blocks=" + std::to_string(conn.blocks_recv) + ")");
      }
    }
    // A block asked of it sets its pace, late or not; only its piece's check makes it count
    // as delivering.
    const BlockMatch match = match_request(torrent, conn, piece);
    switch (match.standing) {
      case BlockStanding::Asked:
        conn.pace.came(now.mono_ms, match.asked_ms);
        if (verified(piece.index)) {
          check_probe(torrent, conn, session, piece, now);
        } else {
          take_block(r, engine, session, torrent, conn, piece, now);
        }
        return;
      case BlockStanding::Late: conn.pace.came(now.mono_ms, std::nullopt); return;
      case BlockStanding::Inactive: return;
      case BlockStanding::Unasked:
        conn.unasked_blocks += 1;
        if (conn.unasked_blocks >= kMaxUnaskedBlocksPerPeer) {
          close_misbehaving(torrent, conn, "too many unasked blocks", now);
        }
        return;
    }
  }

  bool verified(std::uint32_t index) const { return index < torrent.have.size() && torrent.have[index] == 1; }

  void operator()(const PeerMessage::SuggestPiece& suggest) const {
    debug_peer(r, conn.peer, " SuggestPiece(" + std::to_string(suggest.index) + ")");
  }

  void operator()(const PeerMessage::HaveAll&) const {
    if (!take_piece_set("HaveAll")) return;
    conn.peer_has_pieces = true;
    conn.peer_has_all = true;
    conn.seen_piece_info = true;
    if (torrent.meta) conn.peer_bitfield.assign(static_cast<std::size_t>(piece_count(torrent)), 1);
    debug_peer(r, conn.peer, " HaveAll (" + std::to_string(conn.peer_bitfield.size()) + " pcs)");
  }

  void operator()(const PeerMessage::HaveNone&) const {
    if (!take_piece_set("HaveNone")) return;
    conn.peer_has_pieces = true;
    conn.peer_has_all = false;
    conn.seen_piece_info = true;
    if (torrent.meta) {
      conn.peer_bitfield.assign(static_cast<std::size_t>(piece_count(torrent)), 0);
    } else {
      conn.peer_bitfield.clear();
    }
    debug_peer(r, conn.peer, " HaveNone");
  }

  // The request is done. Its block is not asked of this peer again while the rejection
  // stands, and a piece it was the one source of goes to the others. A piece of its own stays
  // its own with what it brought, until it stalls (stalled_parole).
  void operator()(const PeerMessage::RejectRequest& reject) const {
    debug_peer(r, conn.peer,
               " REJECT piece=" + std::to_string(reject.index) + " begin=" + std::to_string(reject.begin));
    const auto it = std::find_if(conn.inflight.begin(), conn.inflight.end(), [&](const InflightRequest& q) {
      return static_cast<std::uint32_t>(q.piece) == reject.index && q.begin == reject.begin;
    });
    if (it == conn.inflight.end()) return;
    const InflightRequest q = *it;
    conn.inflight.erase(it);
    ActivePieceBuf* p = active_piece(torrent, q.piece);
    if (p == nullptr) return;
    AskedPiece& asked = asked_record(conn, *p);
    if (const std::size_t k = q.begin / kBlockSize; k < asked.rejected.size()) asked.rejected[k] = 1;
    conn.rejections_until_ms = now.mono_ms + request_limit_ms(r);
    release_piece(*p, conn.peer);
  }

  void operator()(const PeerMessage::AllowedFast& fast) const {
    debug_peer(r, conn.peer, " AllowedFast(" + std::to_string(fast.index) + ")");
  }

  void operator()(const PeerMessage::Extended& ext) const {
    r.bt_handle_ext_message(engine, session, stream, torrent, conn, ext.id, ext.payload, now);
  }
};

}  // namespace

void Router::bt_process_peer_messages(TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                                      ActiveTorrent& torrent, TorrentPeerConn& conn, const Now& now) {
  count_taken_answers(torrent, conn, stream, now.mono_ms);
  // Requests wait in the receive buffer while the peer holds as many unanswered ones as it
  // may: no frame is taken then, and the Request that makes them as many ends the loop (answers
  // are read and taken outside it, and a Cancel only lowers the count).
  std::size_t frame_limit =
      unanswered_requests(conn) >= static_cast<std::size_t>(kExtReqq) ? 0 : kMaxMessagesPerCall;
  const ReceivedMessage handle{*this, engine, session, stream, torrent, conn, now, frame_limit};
  const auto take_frames = [&] {
    for (std::size_t n = 0; n < frame_limit; ++n) {
      if (peer_state(conn) == PeerConnState::Closed) return;
      // They wait too while other answers (metadata) fill the send buffer.
      if (conn.send_buf.size() + kMaxServedRequest + 13 > kPeerSendBufMax) return;
      // Taken from the front of the queue: a buffer of many small frames costs time linear in
      // its bytes, where erasing each frame from the front of a vector moved the rest of it.
      auto decoded =
          bittorrent::take_peer_frame(conn.recv_buf.front(), [&](std::size_t size) { conn.recv_buf.consume(size); });
      if (!decoded) {
        set_peer_state(conn, PeerConnState::Closed);
        conn.close_reason = "wire decode error: " + bt_err_msg(decoded.error());
        return;
      }
      if (!*decoded) return;
      conn.last_recv_ms = now.mono_ms;
      std::visit(handle, (*decoded)->kind);
    }
  };
  take_frames();
  serve_requests(*this, engine, session, stream, torrent, conn, now);
  // What was handled leaves the buffer's charge.
  bt_recv_buf_changed(conn);
}

}  // namespace router
