// The choice of the blocks a connection is asked for, and the scheduling of its requests:
// their time-outs, its window, and the requests sent.
#include <algorithm>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "router/peer_log.h"
#include "router/poll_set.h"
#include "router/router.h"
#include "torrent/block_choice.h"
#include "torrent/engine.h"
#include "torrent/exchange_common.h"
#include "torrent/peer_steps.h"
#include "torrent/piece_storage.h"
#include "torrent/unproven_peers.h"
#include "torrent/wake_deadlines.h"

namespace router {

namespace {

using bittorrent::PeerMessage;

// Records of pieces no longer active go: what is kept is bounded by the active pieces.
void forget_inactive_pieces(const ActiveTorrent& t, TorrentPeerConn& c) {
  std::erase_if(c.asked, [&](const AskedPiece& a) {
    return std::none_of(t.active_pieces.begin(), t.active_pieces.end(),
                        [&](const ActivePieceBuf& p) { return p.index == a.piece; });
  });
}

// Whether the connection rejected the block and that rejection still stands.
bool rejected_here(const TorrentPeerConn& c, const AskedPiece* a, std::size_t k, std::uint64_t now_ms) {
  return a && k < a->rejected.size() && a->rejected[k] != 0 && now_ms < c.rejections_until_ms;
}

bool timed_out_at(const TorrentPeerConn& c, std::int32_t piece, std::uint32_t begin) {
  return std::find(c.timed_out.begin(), c.timed_out.end(), BlockRef{piece, begin}) != c.timed_out.end();
}

// A block whose request to this connection timed out is left to another peer that has the
// piece, can deliver, may be asked for it (a proven one, when the piece is the own piece of a
// peer not proven), and has not let the same block time out itself; when there is none, this
// one is asked again.
bool left_to_others(ActiveTorrent& t, TorrentPeerConn& current, std::int32_t piece, std::uint32_t begin) {
  if (!timed_out_at(current, piece, begin)) return false;
  const ActivePieceBuf* p = active_piece(t, piece);
  const bool proven_only = p != nullptr && p->parole.has_value();
  bool other = false;
  for_each_conn(t, current, [&](const TorrentPeerConn& c) {
    if (c.peer != current.peer && delivers(c) && flagged(c, piece) && !timed_out_at(c, piece, begin) &&
        (!proven_only || proven(c))) {
      other = true;
    }
  });
  return other;
}

// The first instant at which a block request has gone unanswered too long: it is dropped
// (and the block asked for again) from then on, and the loop's wait ends then.
std::uint64_t request_due_ms(const Router& r, const InflightRequest& q) { return q.sent_ms + request_limit_ms(r) + 1; }

// Whether the connection's requests are scheduled (and so timed out) in its passes.
bool requests_scheduled(const ActiveTorrent& torrent, const TorrentPeerConn& conn) {
  if (!torrent.meta || torrent.completed || torrent.write_failed || conn.peer_choking) return false;
  const auto pieces = static_cast<std::size_t>(piece_count(torrent));
  return conn.peer_has_pieces || (conn.peer_has_all && conn.peer_bitfield.size() < pieces);
}

std::size_t active_bytes(const ActiveTorrent& t) {
  std::size_t sum = 0;
  for (const ActivePieceBuf& p : t.active_pieces) sum += p.data.size();
  return sum;
}

// A piece that failed often enough is fetched from its one peer while that peer delivers,
// unless that peer never brought a block of a piece that verified lately and this one did.
// Without such an owner it goes to a peer that did, while one that has it can deliver; and
// one a peer let go is not handed back to it while another peer that has it can deliver.
// Linear in the torrent's connections.
bool not_for(ActiveTorrent& torrent, TorrentPeerConn& conn, const ActivePieceBuf& p) {
  if (!single_source(p)) return false;
  const bool proven_here = proven(conn);
  bool owner_serves = false, owner_proven = false, other = false;
  for_each_conn(torrent, conn, [&](const TorrentPeerConn& c) {
    if (p.owner && c.peer == *p.owner && c.peer != conn.peer && delivers(c)) {
      owner_serves = true;
      owner_proven = owner_proven || proven(c);
    }
    if (c.peer != conn.peer && delivers(c) && flagged(c, p.index) &&
        (p.released_by == conn.peer || (!proven_here && proven(c)))) {
      other = true;
    }
  });
  if (owner_serves && (owner_proven || !proven_here)) return true;
  return other;
}

// Whether the block may be asked of the connection at all: it rejected it lately, or it let
// it time out while another peer can bring it.
bool barred_here(ActiveTorrent& torrent, TorrentPeerConn& conn, const AskedPiece* mine, std::int32_t piece,
                 std::size_t k, std::uint64_t now_ms) {
  const auto begin = static_cast<std::uint32_t>(k) * kBlockSize;
  return rejected_here(conn, mine, k, now_ms) || left_to_others(torrent, conn, piece, begin);
}

}  // namespace

ActivePieceBuf bt_new_active_piece(std::int32_t index, std::int64_t size) {
  ActivePieceBuf p;
  p.index = index;
  p.data.assign(static_cast<std::size_t>(size), 0);
  p.block_count = static_cast<std::int32_t>((size + kBlockSize - 1) / kBlockSize);
  p.received.assign(static_cast<std::size_t>(p.block_count), 0);
  p.block_sources.assign(static_cast<std::size_t>(p.block_count), common::Hash{});
  p.block_ms.assign(static_cast<std::size_t>(p.block_count), 0);
  return p;
}

AskedBlocks::AskedBlocks(ActiveTorrent& t, TorrentPeerConn& conn, std::uint64_t now_ms, std::uint64_t limit_ms)
    : t_(t) {
  const std::uint64_t unmeasured = limit_ms / kUnmeasuredBlockDivisor;
  unmeasured_ms = unmeasured;
  stale_ms = kParoleStallRequestLimits * limit_ms;
  const std::uint64_t own_ms = conn.pace.block_ms(unmeasured);
  proven_here = proven(conn);
  std::size_t blocks = 0;
  for (const ActivePieceBuf& p : t.active_pieces) blocks += p.received.size();
  pieces_.reserve(t.active_pieces.size());
  blocks_.reserve(blocks);
  for (const ActivePieceBuf& p : t.active_pieces) add_piece(p);
  bool proven_delivers = false;
  for_each_conn(t, conn, [&](const TorrentPeerConn& c) {
    const bool here = &c == &conn;
    const bool proven_there = proven(c);
    if (proven_there && delivers(c)) proven_delivers = true;
    if (!here && proven_there && delivers(c) && c.pace.block_ms(unmeasured) <= own_ms) proven_elsewhere = true;
    if (!here && proven_there && delivers(c) && own_ms > kOutrunFactor * c.pace.block_ms(unmeasured)) {
      outrun_elsewhere = true;
    }
    if (!proven_there) unproven_held += c.inflight.size();
    if (!proven_there && now_ms < c.rejections_until_ms) mark_owner_rejects(c);
    const bool slower = (proven_here && !proven_there) || c.pace.block_ms(unmeasured) > kOutrunFactor * own_ms;
    for (const InflightRequest& q : c.inflight) {
      Block* b = find(q.piece, q.begin);
      if (b == nullptr) continue;
      if (b->askers < 255) b->askers += 1;
      if (here) {
        b->here = true;
      } else if (!slower && now_ms < q.sent_ms + 2 * own_ms) {
        b->outrun = false;
      }
    }
  });
  forgive_waste(t, now_ms, proven_delivers);
}

std::optional<InflightRequest> start_piece(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                           std::uint64_t now_ms) {
  if (asked.no_new_piece) return std::nullopt;
  const bool parole = !asked.proven_here;
  const auto of_kind = static_cast<std::size_t>(std::count_if(
      torrent.active_pieces.begin(), torrent.active_pieces.end(),
      [&](const ActivePieceBuf& p) { return p.parole.has_value() == parole; }));
  // Pieces of peers not proven become the proven peers' when their peer lets them go: the
  // whole is bounded too.
  if ((!parole && of_kind >= kMaxActivePieces) ||
      torrent.active_pieces.size() >= kMaxActivePieces + kMaxParolePieces) {
    return std::nullopt;
  }
  const bittorrent::TorrentMeta& meta = *torrent.meta;
  const std::size_t held = active_bytes(torrent);
  for (std::size_t i = 0; i < torrent.have.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    if (torrent.have[i] != 0 || !flagged(conn, index)) continue;
    if (std::any_of(torrent.active_pieces.begin(), torrent.active_pieces.end(),
                    [&](const ActivePieceBuf& p) { return p.index == index; })) {
      continue;
    }
    const std::int64_t size = bt_piece_size(meta, index);
    if (size <= 0) continue;
    // Piece buffers are bounded per torrent; one piece is always allowed.
    if (!torrent.active_pieces.empty() && held + static_cast<std::size_t>(size) > kMaxActivePieceBytes) break;
    if (parole && !room_for_parole(torrent, size)) break;
    torrent.active_pieces.push_back(bt_new_active_piece(index, size));
    if (parole) {
      torrent.active_pieces.back().parole = conn.peer;
      torrent.active_pieces.back().parole_since_ms = now_ms;
      conn.parole_wait_ms = 0;
    }
    asked.piece_added();
    return InflightRequest{index, 0, block_length(meta, index, 0), now_ms};
  }
  asked.no_new_piece = true;
  return std::nullopt;
}

bool at_the_end(const ActiveTorrent& torrent, const TorrentPeerConn& conn) {
  const bittorrent::TorrentMeta& meta = *torrent.meta;
  for (std::size_t i = 0; i < torrent.have.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    if (torrent.have[i] != 0 || !flagged(conn, index) || bt_piece_size(meta, index) <= 0) continue;
    if (std::none_of(torrent.active_pieces.begin(), torrent.active_pieces.end(),
                     [&](const ActivePieceBuf& p) { return p.index == index; })) {
      return false;
    }
  }
  return true;
}

std::optional<InflightRequest> copy_in_piece(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                             std::size_t pos, bool any, std::size_t& fewest, std::uint64_t now_ms) {
  const ActivePieceBuf& p = torrent.active_pieces[pos];
  const AskedPiece* mine = asked_of(conn, p.index);
  std::optional<InflightRequest> best;
  for (std::size_t k = 0; k < p.received.size(); ++k) {
    const AskedBlocks::Block& b = asked.at(pos, k);
    if (p.received[k] != 0 || b.here || b.askers >= fewest ||
        (!b.outrun && (!any || (asked.outrun_elsewhere && std::size_t{b.askers} + 1 >= kMaxRequestersPerBlock))) ||
        barred_here(torrent, conn, mine, p.index, k, now_ms)) {
      continue;
    }
    fewest = b.askers;
    const auto begin = static_cast<std::uint32_t>(k) * kBlockSize;
    best = InflightRequest{p.index, begin, block_length(*torrent.meta, p.index, begin), now_ms};
    // A block asked of no one: none fewer is worth the look.
    if (fewest == 0) return best;
  }
  return best;
}

namespace {

// A block asked of other connections that this one, proven and able to deliver, may ask for
// too (copy_in_piece), at the end of the download (every missing piece it has is active and
// every missing block asked for) any. Of those, one with the fewest askers, below
// kMaxRequestersPerBlock, so that a block of a piece of a peer not proven that no one is asked
// for yet goes before a second copy: while such blocks wait, a copy would only double another
// seed's work. Whichever copy comes first is kept and the other askers get a Cancel, but for a
// proven connection's request when the copy is of a peer not proven.
std::optional<InflightRequest> pick_second_copy(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                                std::uint64_t now_ms) {
  if (!asked.proven_here || !delivers(conn)) return std::nullopt;
  if (!asked.endgame) asked.endgame = at_the_end(torrent, conn);
  std::optional<InflightRequest> best;
  std::size_t fewest = kMaxRequestersPerBlock;
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    const ActivePieceBuf& p = torrent.active_pieces[pos];
    if (p.index < 0 || !flagged(conn, p.index) || not_for(torrent, conn, p)) continue;
    if (auto copy = copy_in_piece(torrent, conn, asked, pos, *asked.endgame, fewest, now_ms)) {
      best = copy;
      if (fewest == 0) return best;
    }
  }
  return best;
}

}  // namespace

std::optional<InflightRequest> unasked_block(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                             std::size_t pos, std::uint64_t now_ms) {
  const ActivePieceBuf& p = torrent.active_pieces[pos];
  const std::span<const AskedBlocks::Block> blocks = asked.blocks_of(pos);
  const AskedPiece* mine = nullptr;
  for (std::size_t k = 0; k < p.received.size(); ++k) {
    if (p.received[k] != 0 || blocks[k].askers != 0) continue;
    if (mine == nullptr) mine = asked_of(conn, p.index);
    if (barred_here(torrent, conn, mine, p.index, k, now_ms)) continue;
    const auto begin = static_cast<std::uint32_t>(k) * kBlockSize;
    return InflightRequest{p.index, begin, block_length(*torrent.meta, p.index, begin), now_ms};
  }
  return std::nullopt;
}

namespace {

// The next block to ask of the connection. A proven one: a missing block of an active piece
// of the proven peers (or of one of a peer not proven that rejects blocks of it) that no
// connection is asked for, else block 0 of a piece made active, else a second copy of a block
// asked of others. One not proven: see pick_on_parole. None
// while it is one of the connections not proven and they hold their few requests
// (AskedBlocks::may_ask).
std::optional<InflightRequest> pick_block(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                          std::uint64_t now_ms) {
  if (!asked.may_ask()) return std::nullopt;
  if (!asked.proven_here) return pick_on_parole(torrent, conn, asked, now_ms);
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    ActivePieceBuf& p = torrent.active_pieces[pos];
    // A piece of a peer not proven is left to it while it brings blocks: its blocks come here
    // only as second copies, or while a rejection of a block of it by its peer stands (its
    // Rejects never hold the piece back, nor the check of what it sent). Once it stalls, the
    // piece is the proven peers'.
    if (stalled_parole(p, conn, asked, now_ms) && flagged(conn, p.index)) let_go_stalled(torrent, conn, asked, p, now_ms);
    if (p.parole && *p.parole != conn.peer && p.index >= 0 && asked.owner_rejects(pos) && flagged(conn, p.index)) {
      if (auto block = unasked_block(torrent, conn, asked, pos, now_ms)) return block;
    }
    if (p.index < 0 || (p.parole && *p.parole != conn.peer) || !flagged(conn, p.index) ||
        not_for(torrent, conn, p)) {
      continue;
    }
    if (std::optional<InflightRequest> block = unasked_block(torrent, conn, asked, pos, now_ms)) {
      if (single_source(p)) p.owner = conn.peer;
      return block;
    }
  }
  if (auto fresh = start_piece(torrent, conn, asked, now_ms)) return fresh;
  return pick_second_copy(torrent, conn, asked, now_ms);
}

}  // namespace

std::optional<InflightRequest> bt_pick_block(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms,
                                             std::uint64_t request_limit_ms) {
  if (!torrent.meta) return std::nullopt;
  AskedBlocks asked(torrent, conn, now_ms, request_limit_ms);
  return pick_block(torrent, conn, asked, now_ms);
}

// The limits of the block requests of every connected peer whose requests are scheduled.
std::uint64_t next_torrent_requests_wake_ms(const Router& r, const Now& now) {
  if (bt_stepped_engine(r) == nullptr) return kNoWakeDeadline;
  std::uint64_t wake = kNoWakeDeadline;
  for (const ActiveTorrent& torrent : r.torrent_engine->torrents) {
    if (torrent.paused) continue;
    for (const TorrentPeerConn& c : torrent.peers) {
      if (peer_state(c) != PeerConnState::Connected || !requests_scheduled(torrent, c)) continue;
      for (const InflightRequest& q : c.inflight) wake = std::min(wake, std::max(request_due_ms(r, q), now.mono_ms));
      // Once its rejections lapse, what it rejected may be asked of it again.
      if (c.rejections_until_ms > now.mono_ms) wake = std::min(wake, c.rejections_until_ms);
    }
  }
  return wake;
}

void Router::bt_schedule_piece_requests(TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                                        ActiveTorrent& torrent, TorrentPeerConn& conn, const Now& now) {
  if (!torrent.meta) return;
  const auto pieces = static_cast<std::size_t>(piece_count(torrent));
  if (conn.peer_has_all && conn.peer_bitfield.size() < pieces) {
    conn.peer_bitfield.assign(pieces, 1);
    conn.peer_has_pieces = true;
  }
  forget_inactive_pieces(torrent, conn);
  if (conn.rejections_until_ms != 0 && now.mono_ms >= conn.rejections_until_ms) forget_rejections(conn);
  if (torrent.completed || torrent.write_failed || conn.peer_choking || !conn.peer_has_pieces) return;
  // Requests unanswered for too long are withdrawn; the peer is asked for one block at a
  // time until one comes, and the withdrawn blocks go to another peer when one can bring them.
  // Requests withdrawn and asked again in one pass leave it holding requests all along.
  const bool held_none = conn.inflight.empty();
  std::vector<InflightRequest> expired;
  std::erase_if(conn.inflight, [&](const InflightRequest& q) {
    if (now.mono_ms < request_due_ms(*this, q)) return false;
    expired.push_back(q);
    return true;
  });
  for (const InflightRequest& q : expired) {
    conn.snubbed = true;
    conn.pace.waited(now.mono_ms - std::min(now.mono_ms, q.sent_ms));
    withdraw(torrent, conn, q);
    if (ActivePieceBuf* p = active_piece(torrent, q.piece)) release_piece(*p, conn.peer);
    std::erase(conn.timed_out, BlockRef{q.piece, q.begin});
    if (conn.timed_out.size() >= kMaxTimedOutPerPeer) conn.timed_out.erase(conn.timed_out.begin());
    conn.timed_out.push_back(BlockRef{q.piece, q.begin});
    bt_send_peer_wire(engine, session, stream, conn, cancel_of(q), now);
  }
  // What it may hold follows what it brought lately.
  const std::size_t window =
      conn.snubbed ? kMaxInflightSnubbed : conn.pace.window(now.mono_ms, request_limit_ms(*this));
  if (conn.inflight.size() >= window) return;
  // One not proven that has no piece of its own, and is not first in line for one, is asked
  // for nothing once such connections cost junk: the pass spares it the look at every request.
  if (!proven(conn) && conn.parole_wait_ms != 0 && torrent.unproven.wasted != 0 &&
      std::none_of(torrent.active_pieces.begin(), torrent.active_pieces.end(),
                   [&](const ActivePieceBuf& p) { return p.parole == conn.peer; }) &&
      !first_in_line(torrent, conn, request_limit_ms(*this) / kUnmeasuredBlockDivisor)) {
    return;
  }
  AskedBlocks asked(torrent, conn, now.mono_ms, request_limit_ms(*this));
  while (conn.inflight.size() < window && peer_state(conn) == PeerConnState::Connected) {
    const std::optional<InflightRequest> pick = pick_block(torrent, conn, asked, now.mono_ms);
    if (!pick) return;
    conn.inflight.push_back(*pick);
    asked.asked(*pick);
    if (conn.first_asked_ms == 0) conn.first_asked_ms = now.mono_ms;
    if (held_none) conn.holds_requests_since_ms = now.mono_ms;
    send(*this, engine, session, stream, conn,
         PeerMessage{PeerMessage::Request{static_cast<std::uint32_t>(pick->piece), pick->begin, pick->length}}, now);
    if (debug && (pick->begin == 0 || conn.blocks_recv == 0)) {
      print_debug_line(true, "[debug] bt req " + bt_short_b32(conn.peer) + " piece=" + std::to_string(pick->piece) +
                                 " begin=" + std::to_string(pick->begin) + " len=" + std::to_string(pick->length));
    }
  }
}

}  // namespace router
