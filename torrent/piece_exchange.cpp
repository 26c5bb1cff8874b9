// What is said on a connected peer connection: the messages after the handshakes, the
// handling of every received message, the choice of blocks to request, the assembly and
// SHA-1 check of pieces with their writing and announcement, and serving from disk as the
// peer's stream takes the answers.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "bittorrent/bencode.h"
#include "bittorrent/peer_wire.h"
#include "crypto/ct_eq.h"
#include "crypto/sha1.h"
#include "encoding/text.h"
#include "router/peer_log.h"
#include "router/poll_set.h"
#include "router/router.h"
#include "services/streams.h"
#include "torrent/engine.h"
#include "torrent/peer_steps.h"
#include "torrent/piece_exchange.h"
#include "torrent/piece_storage.h"
#include "torrent/wake_deadlines.h"

namespace router {

namespace {

using bittorrent::PeerMessage;

void debug_peer(const Router& r, const common::Hash& peer, std::string_view text) {
  if (r.debug) print_debug_line(true, "[debug] bt peer " + bt_short_b32(peer) + std::string(text));
}

std::int64_t piece_count(const ActiveTorrent& t) {
  return t.meta ? static_cast<std::int64_t>(t.meta->pieces.size()) : 0;
}

void send(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
          TorrentPeerConn& conn, const PeerMessage& m, const Now& now) {
  r.bt_send_peer_wire(engine, session, stream, conn, bittorrent::encode_peer_message(m), now);
}

std::size_t count_ones(const Bytes& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), std::uint8_t{1}));
}

// The active piece with this index, or null.
ActivePieceBuf* active_piece(ActiveTorrent& t, std::int64_t index) {
  for (ActivePieceBuf& p : t.active_pieces) {
    if (p.index >= 0 && p.index == index) return &p;
  }
  return nullptr;
}

std::uint32_t block_length(const bittorrent::TorrentMeta& meta, std::int32_t index, std::uint32_t begin) {
  return static_cast<std::uint32_t>(std::min<std::int64_t>(kBlockSize, bt_piece_size(meta, index) - begin));
}

// The connection's record of the blocks of the piece asked of it, or null.
AskedPiece* asked_of(TorrentPeerConn& c, std::int32_t piece) {
  for (AskedPiece& a : c.asked) {
    if (a.piece == piece) return &a;
  }
  return nullptr;
}

// The connection's record of the active piece, made when there is none.
AskedPiece& asked_record(TorrentPeerConn& c, const ActivePieceBuf& p) {
  if (AskedPiece* a = asked_of(c, p.index)) return *a;
  const auto blocks = static_cast<std::size_t>(p.block_count);
  c.asked.push_back(AskedPiece{p.index, Bytes(blocks, 0), Bytes(blocks, 0)});
  return c.asked.back();
}

// Records of pieces no longer active go: what is kept is bounded by the active pieces.
void forget_inactive_pieces(const ActiveTorrent& t, TorrentPeerConn& c) {
  std::erase_if(c.asked, [&](const AskedPiece& a) {
    return std::none_of(t.active_pieces.begin(), t.active_pieces.end(),
                        [&](const ActivePieceBuf& p) { return p.index == a.piece; });
  });
}

// A request taken back from the connection (timed out, cancelled, dropped by a Choke): its
// block may still come, and is then dropped without counting against the peer. Blocks of
// pieces no longer active are dropped anyway.
void withdraw(ActiveTorrent& t, TorrentPeerConn& c, const InflightRequest& q) {
  const ActivePieceBuf* p = active_piece(t, q.piece);
  if (p == nullptr) return;
  AskedPiece& a = asked_record(c, *p);
  const std::size_t k = q.begin / kBlockSize;
  if (k < a.owed.size() && a.owed[k] < 255) a.owed[k] = static_cast<std::uint8_t>(a.owed[k] + 1);
}

// A late copy of the block came from the connection: true when one was owed, and then one
// fewer is.
bool take_owed(TorrentPeerConn& c, std::int32_t piece, std::size_t k) {
  AskedPiece* a = asked_of(c, piece);
  if (a == nullptr || k >= a->owed.size() || a->owed[k] == 0) return false;
  if (a->owed[k] < 255) a->owed[k] = static_cast<std::uint8_t>(a->owed[k] - 1);
  return true;
}

// Whether the connection rejected the block and that rejection still stands.
bool rejected_here(const TorrentPeerConn& c, const AskedPiece* a, std::size_t k, std::uint64_t now_ms) {
  return a && k < a->rejected.size() && a->rejected[k] != 0 && now_ms < c.rejections_until_ms;
}

// Its rejections no longer stand: a block came from it, or their time ran out.
void forget_rejections(TorrentPeerConn& c) {
  if (c.rejections_until_ms == 0) return;
  for (AskedPiece& a : c.asked) std::fill(a.rejected.begin(), a.rejected.end(), 0);
  c.rejections_until_ms = 0;
}

// Where a received block stands against the requests of its connection.
enum class BlockStanding {
  Asked,     // outstanding at the connection with this length; the request is done
  Late,      // asked of it with this length, its request taken back since; a copy less is owed
  Inactive,  // of no active piece: nothing to take, nothing to protect
  Unasked,   // of an active piece and never asked of it with this length, or more copies than asked
};

struct BlockMatch {
  BlockStanding standing = BlockStanding::Unasked;
  std::uint64_t asked_ms = 0;  // Asked: when its request was sent
};

BlockMatch match_request(ActiveTorrent& t, TorrentPeerConn& c, const PeerMessage::Piece& piece) {
  const auto same = [&](const InflightRequest& q) {
    return q.piece >= 0 && static_cast<std::uint32_t>(q.piece) == piece.index && q.begin == piece.begin &&
           q.length == piece.block.size();
  };
  if (const auto it = std::find_if(c.inflight.begin(), c.inflight.end(), same); it != c.inflight.end()) {
    const std::uint64_t asked_ms = it->sent_ms;
    c.inflight.erase(it);
    return {BlockStanding::Asked, asked_ms};
  }
  const ActivePieceBuf* p = t.meta ? active_piece(t, piece.index) : nullptr;
  if (p == nullptr) return {BlockStanding::Inactive};
  const bool asked_length = piece.begin % kBlockSize == 0 && piece.begin / kBlockSize < p->received.size() &&
                            piece.block.size() == block_length(*t.meta, p->index, piece.begin);
  return {asked_length && take_owed(c, p->index, piece.begin / kBlockSize) ? BlockStanding::Late
                                                                           : BlockStanding::Unasked};
}

// A peer that broke the exchange on purpose: closed, and neither dialled nor accepted again
// for a while.
void close_misbehaving(ActiveTorrent& torrent, TorrentPeerConn& c, std::string reason, const Now& now) {
  set_peer_state(c, PeerConnState::Closed);
  c.close_reason = std::move(reason);
  bt_set_peer_backoff(torrent.backoff, c.peer, now.mono_ms + kMisbehavingPeerBackoffMs, now.mono_ms, BackoffScope::Any);
}

bool flagged(const TorrentPeerConn& c, std::int64_t index) {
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
bool delivers(const TorrentPeerConn& c) {
  return peer_state(c) == PeerConnState::Connected && !c.peer_choking && !c.snubbed;
}

// The connection brought a block of a piece that verified, and was charged with no wrong
// block since. However long its pieces take, it stays so.
bool proven(const TorrentPeerConn& c) { return c.last_verified_ms != 0; }

bool timed_out_at(const TorrentPeerConn& c, std::int32_t piece, std::uint32_t begin) {
  return std::find(c.timed_out.begin(), c.timed_out.end(), BlockRef{piece, begin}) != c.timed_out.end();
}

// The time a request is given before it is taken back, and before a rejection lapses.
std::uint64_t request_limit_ms(const Router& r) {
  return r.public_mode ? kRequestTimeoutPublicMs : kRequestTimeoutLocalMs;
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

namespace {

bool single_source(const ActivePieceBuf& p) { return p.failures >= kFailuresBeforeSingleSource; }

// The piece's one source let a request of it go unanswered (a Reject, a time-out, a Choke):
// the piece goes to the other peers that have it.
void release_piece(ActivePieceBuf& p, const common::Hash& peer) {
  if (!single_source(p) || p.owner != peer) return;
  p.owner.reset();
  p.released_by = peer;
}

// The active pieces of these indexes that hold no block, no evidence of a failure, and that no
// connection is asked for go.
void drop_untouched_pieces(ActiveTorrent& torrent, TorrentPeerConn& current, const std::vector<std::int32_t>& indexes) {
  std::erase_if(torrent.active_pieces, [&](const ActivePieceBuf& p) {
    if (std::find(indexes.begin(), indexes.end(), p.index) == indexes.end() || p.failures != 0 ||
        std::any_of(p.received.begin(), p.received.end(), [](std::uint8_t f) { return f != 0; })) {
      return false;
    }
    bool asked = false;
    for_each_conn(torrent, current, [&](const TorrentPeerConn& c) {
      asked = asked || std::any_of(c.inflight.begin(), c.inflight.end(),
                                   [&](const InflightRequest& q) { return q.piece == p.index; });
    });
    return !asked;
  });
}

// The piece is no longer the connection's own: its requests of the piece are withdrawn
// (returned, to be cancelled where a stream is at hand) and it waits anew for a piece of its
// own. The blocks it brought of it stay, with its name on them: they count for it when the
// piece verifies, and against it when the piece fails.
std::vector<InflightRequest> unparole(ActiveTorrent& torrent, TorrentPeerConn& conn, ActivePieceBuf& p,
                                      std::uint64_t now_ms) {
  std::vector<InflightRequest> withdrawn;
  p.parole.reset();
  std::erase_if(conn.inflight, [&](const InflightRequest& q) {
    if (q.piece != p.index) return false;
    withdrawn.push_back(q);
    return true;
  });
  for (const InflightRequest& q : withdrawn) withdraw(torrent, conn, q);
  conn.parole_wait_ms = std::max<std::uint64_t>(now_ms, 1);
  return withdrawn;
}

// A connection not proven is closing: its piece is no longer its own (unparole). A piece left
// with no block and no request goes; one with blocks stays, the proven peers'.
std::vector<InflightRequest> release_parole(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms) {
  std::vector<InflightRequest> withdrawn;
  std::vector<std::int32_t> released;
  for (ActivePieceBuf& p : torrent.active_pieces) {
    if (p.parole != conn.peer) continue;
    released.push_back(p.index);
    for (const InflightRequest& q : unparole(torrent, conn, p, now_ms)) withdrawn.push_back(q);
  }
  if (!released.empty()) drop_untouched_pieces(torrent, conn, released);
  return withdrawn;
}

// The connection of the torrent to this peer that is not closed, or null.
TorrentPeerConn* conn_to(ActiveTorrent& t, TorrentPeerConn& current, const common::Hash& peer) {
  TorrentPeerConn* found = nullptr;
  for_each_conn(t, current, [&](TorrentPeerConn& c) {
    if (found == nullptr && c.peer == peer && peer_state(c) != PeerConnState::Closed) found = &c;
  });
  return found;
}

// What pieces of peers not proven may hold with the bytes of theirs wasted: a floor of two
// pieces at least, and a share of what verified.
std::uint64_t unproven_allowance(const ActiveTorrent& t) {
  const auto piece = static_cast<std::uint64_t>(std::max<std::int64_t>(t.meta ? t.meta->piece_length : 0, 0));
  return std::max(kUnprovenFloorBytes, 2 * piece) + t.downloaded / kUnprovenShare;
}

// While no proven connection can deliver, the floor's worth of waste is forgiven per
// kUnprovenForgiveMs: a download with no source keeps trying new peers, at that pace.
void forgive_waste(ActiveTorrent& t, std::uint64_t now_ms, bool proven_delivers) {
  UnprovenSpend& u = t.unproven;
  if (!proven_delivers && u.wasted > 0 && u.forgiven_to_ms != 0 && now_ms > u.forgiven_to_ms) {
    const std::uint64_t floor = unproven_allowance(t) - t.downloaded / kUnprovenShare;
    u.wasted -= std::min(u.wasted, floor * (now_ms - u.forgiven_to_ms) / kUnprovenForgiveMs);
  }
  u.forgiven_to_ms = std::max(u.forgiven_to_ms, now_ms);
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

// The connections each block of the active pieces is asked of, as the connection being
// scheduled sees them. Built once per scheduling of the connection, in time linear in the
// torrent's requests and the active pieces' blocks, and kept up to date with its own picks, so
// that no pick looks at every connection's requests for every block.
class AskedBlocks {
 public:
  struct Block {
    std::uint8_t askers = 0;  // connections it is asked of, this one included
    bool here = false;        // this connection is one of them
    // This connection would bring it sooner than every other connection it is asked of, or
    // surer: each of them brought no block of a piece that verified while this one did,
    // or its blocks take more than kOutrunFactor times as long as this one's, or its request
    // has waited more than twice this one's usual time.
    bool outrun = true;
  };

  AskedBlocks(ActiveTorrent& t, TorrentPeerConn& conn, std::uint64_t now_ms, std::uint64_t limit_ms) : t_(t) {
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

  Block& at(std::size_t piece_pos, std::size_t k) { return blocks_[pieces_[piece_pos].first + k]; }
  std::span<const Block> blocks_of(std::size_t piece_pos) const {
    return std::span<const Block>(blocks_).subspan(pieces_[piece_pos].first, pieces_[piece_pos].count);
  }

  // The connection was asked for the block.
  void asked(const InflightRequest& q) {
    if (!proven_here) unproven_held += 1;
    if (Block* b = find(q.piece, q.begin)) {
      if (b->askers < 255) b->askers += 1;
      b->here = true;
    }
  }
  // A request of another connection was withdrawn.
  void withdrawn(const InflightRequest& q) {
    if (Block* b = find(q.piece, q.begin); b != nullptr && b->askers > 0) b->askers -= 1;
  }
  // The piece at `pos` is the own piece of a peer not proven that rejected a block of it, and
  // that rejection stands.
  bool owner_rejects(std::size_t pos) const { return pieces_[pos].owner_rejects; }
  // A piece joined the end of the active pieces.
  void piece_added() {
    add_piece(t_.active_pieces.back());
    endgame.reset();
  }

  // This connection brought a block of a piece that verified; another one that can deliver
  // did, and its blocks come at least as soon as this one's.
  bool proven_here = false;
  bool proven_elsewhere = false;
  // Another such connection that can deliver brings its blocks in less than a kOutrunFactor-th
  // of this one's time.
  bool outrun_elsewhere = false;
  // Requests held by connections (this one included) that brought no block of a piece that
  // verified.
  std::size_t unproven_held = 0;
  // Whether the connection may be asked for a block: not while it is one of those, they hold
  // kMaxUnprovenRequests, another connection that did, and is as fast, can deliver, and such
  // connections cost junk already.
  bool may_ask() const {
    return proven_here || !proven_elsewhere || t_.unproven.wasted == 0 || unproven_held < kMaxUnprovenRequests;
  }
  // How long a piece of a connection not proven may go without a block from it before another
  // connection may take it over (take_over_parole, stalled_parole).
  std::uint64_t stale_ms = 0;
  // The usual time of a block of a connection none of whose blocks came yet.
  std::uint64_t unmeasured_ms = 0;
  // Whether every missing piece the connection has is active; found once per scheduling.
  std::optional<bool> endgame;
  // No piece can be made active for the connection: found once per scheduling.
  bool no_new_piece = false;

 private:
  // An active piece, by its position in active_pieces: its index and where its blocks lie.
  struct Piece {
    std::int32_t index = 0;
    std::size_t first = 0;
    std::size_t count = 0;
    bool owner_rejects = false;  // see owner_rejects()
  };

  void add_piece(const ActivePieceBuf& p) {
    pieces_.push_back(Piece{p.index, blocks_.size(), p.received.size()});
    blocks_.resize(blocks_.size() + p.received.size());
  }

  // The connection, not proven, rejected a block of its own piece and that stands: linear in
  // the active pieces and its records of them.
  void mark_owner_rejects(const TorrentPeerConn& c) {
    for (std::size_t pos = 0; pos < pieces_.size(); ++pos) {
      if (t_.active_pieces[pos].parole != c.peer) continue;
      for (const AskedPiece& a : c.asked) {
        if (a.piece == pieces_[pos].index && std::find(a.rejected.begin(), a.rejected.end(), 1) != a.rejected.end()) {
          pieces_[pos].owner_rejects = true;
        }
      }
    }
  }

  // The active pieces are few (kMaxActivePieces and kMaxParolePieces at most): a request's
  // piece is looked for among them in turn, in a list of their own rather than in their
  // buffers, so that a look touches little memory.
  Block* find(std::int32_t piece, std::uint32_t begin) {
    if (begin % kBlockSize != 0) return nullptr;
    for (const Piece& p : pieces_) {
      if (p.index != piece) continue;
      const std::size_t k = begin / kBlockSize;
      return k < p.count ? &blocks_[p.first + k] : nullptr;
    }
    return nullptr;
  }

  ActiveTorrent& t_;
  std::vector<Piece> pieces_;  // by position in active_pieces
  std::vector<Block> blocks_;  // the blocks of every piece, in that order
};

// Whether the block may be asked of the connection at all: it rejected it lately, or it let
// it time out while another peer can bring it.
bool barred_here(ActiveTorrent& torrent, TorrentPeerConn& conn, const AskedPiece* mine, std::int32_t piece,
                 std::size_t k, std::uint64_t now_ms) {
  const auto begin = static_cast<std::uint32_t>(k) * kBlockSize;
  return rejected_here(conn, mine, k, now_ms) || left_to_others(torrent, conn, piece, begin);
}

// Whether a piece of `size` bytes may be a connection's own, not proven: within
// kMaxParolePieces, and while the junk such connections cost, with this piece were it junk
// too, stays within the allowance (bt_unproven_allowance). What their pieces hold while they
// bring valid blocks is no cost. Linear in the active pieces.
bool room_for_parole(const ActiveTorrent& torrent, std::int64_t size) {
  const auto count = static_cast<std::size_t>(std::count_if(
      torrent.active_pieces.begin(), torrent.active_pieces.end(), [](const ActivePieceBuf& p) { return p.parole.has_value(); }));
  return count < kMaxParolePieces &&
         torrent.unproven.wasted + static_cast<std::uint64_t>(size) <= unproven_allowance(torrent);
}

// Whether, of the connections not proven that can deliver and wait for a piece of their own,
// this one comes first (one whose request timed out: only when none of the others can
// deliver): one charged with a wrong block behind every one that was not, then the one whose
// blocks come soonest (`unmeasured_ms` for one none of whose blocks came yet), then the one
// that waited longest. So a newcomer that brought blocks fast is not held behind many slow
// ones for as long as they take to bring a piece each. Linear in the torrent's connections.
bool first_in_line(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t unmeasured_ms) {
  bool first = true, other_delivers = false, seen = false;
  for_each_conn(torrent, conn, [&](const TorrentPeerConn& c) {
    if (&c == &conn) {
      seen = true;
      return;
    }
    if (!delivers(c)) return;
    other_delivers = true;
    if (proven(c) || c.parole_wait_ms == 0 || conn.parole_wait_ms == 0) return;
    const auto key = [&](const TorrentPeerConn& x) {
      return std::tuple{x.failed_pieces != 0, x.pace.block_ms(unmeasured_ms), x.parole_wait_ms};
    };
    if (key(c) < key(conn) || (key(c) == key(conn) && !seen)) first = false;
  });
  return conn.snubbed ? !other_delivers : first;
}

// Block 0 of the lowest missing piece the peer has that is not active, made active when the
// limits allow: a piece of the proven peers for a proven connection, else one of its own.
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

// Every missing piece the peer has is active.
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

// Of the blocks of the active piece at `pos` asked of other connections, one this one may ask
// for too, with fewer askers than `fewest` (lowered to its askers): one it would bring sooner or
// surer than all of them (see AskedBlocks::Block::outrun) or, with `any` (the end of the
// download), any; but the last of the kMaxRequestersPerBlock places goes to a connection much
// slower than another proven one that can deliver (AskedBlocks::outrun_elsewhere) only when it
// would outrun the askers, so that slow peers asking for the last blocks never shut a fast one
// out of them.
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

// A missing block of the active piece at `pos` that no connection is asked for, and this one
// may be.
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

// Whether the piece is the own piece of another connection not proven, whose peer brought
// nothing of it for AskedBlocks::stale_ms (kParoleStallRequestLimits request time-outs): it is
// then let go (let_go_stalled) to a peer that waits for work.
bool stalled_parole(const ActivePieceBuf& p, const TorrentPeerConn& conn, const AskedBlocks& asked,
                    std::uint64_t now_ms) {
  return p.parole && *p.parole != conn.peer && p.index >= 0 && now_ms >= p.parole_since_ms + asked.stale_ms;
}

// The stalled piece is no longer its peer's own: its requests of it are withdrawn (their
// blocks, should they come, are dropped without counting against it), what it brought stays
// as evidence, and it waits anew.
void let_go_stalled(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked, ActivePieceBuf& p,
                    std::uint64_t now_ms) {
  if (TorrentPeerConn* holder = conn_to(torrent, conn, *p.parole)) {
    for (const InflightRequest& q : unparole(torrent, *holder, p, now_ms)) asked.withdrawn(q);
  }
  p.parole.reset();
}

// A stalled piece of another connection not proven (stalled_parole), taken over by this one
// (first in line) when no piece could be had otherwise. So a stalled hash holds a piece only
// until a peer that may bring it waits, and a slow one keeps it while it brings blocks.
std::optional<InflightRequest> take_over_parole(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                                std::uint64_t now_ms) {
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    ActivePieceBuf& p = torrent.active_pieces[pos];
    if (!stalled_parole(p, conn, asked, now_ms) || !flagged(conn, p.index)) continue;
    let_go_stalled(torrent, conn, asked, p, now_ms);
    p.parole = conn.peer;
    p.parole_since_ms = now_ms;
    conn.parole_wait_ms = 0;
    if (std::optional<InflightRequest> block = unasked_block(torrent, conn, asked, pos, now_ms)) return block;
  }
  return std::nullopt;
}

// Until a piece fails or a check finds a wrong block, a connection not proven that has no block
// of a piece of its own to bring, and no piece to start, helps with the other active pieces: a
// missing block no connection is asked for. So more peers than pieces bring blocks at their
// pace. A failed piece is then laid on its one sender not proven, or settled by the copy that
// verifies, and from then on each such peer brings only its own piece.
std::optional<InflightRequest> shared_block(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                            std::uint64_t now_ms) {
  if (torrent.unproven.junk_seen) return std::nullopt;
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    const ActivePieceBuf& p = torrent.active_pieces[pos];
    if (p.index < 0 || !flagged(conn, p.index)) continue;
    if (auto block = unasked_block(torrent, conn, asked, pos, now_ms)) return block;
  }
  return std::nullopt;
}

// A block of a verified piece, asked of a connection not proven that has nothing else to
// bring, to check it at the cost of a block: one that brings it right is proven, one that
// brings it wrong is closed. Each connection is checked once, and the torrent checks one
// connection per kProbeGapMs, so that hashes made anew cost a block each at that pace.
std::optional<InflightRequest> probe_block(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms) {
  if (conn.probed_ms != 0 || !conn.inflight.empty() || now_ms < torrent.unproven.next_probe_ms) return std::nullopt;
  const bittorrent::TorrentMeta& meta = *torrent.meta;
  for (std::size_t i = 0; i < torrent.have.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    if (torrent.have[i] == 0 || !flagged(conn, index)) continue;
    const std::int64_t size = bt_piece_size(meta, index);
    const auto blocks = static_cast<std::uint64_t>((size + kBlockSize - 1) / kBlockSize);
    if (blocks == 0) continue;
    // Which block changes with the time, so that a peer cannot tell a check by its place.
    const auto begin = static_cast<std::uint32_t>(now_ms % blocks) * kBlockSize;
    conn.probed_ms = std::max<std::uint64_t>(now_ms, 1);
    torrent.unproven.next_probe_ms = now_ms + kProbeGapMs;
    return InflightRequest{index, begin, block_length(meta, index, begin), now_ms};
  }
  return std::nullopt;
}

// The next block to ask of a connection not proven: one of its own piece (one asked of another
// too when it would bring it sooner or surer, copy_in_piece); else, when it has
// none and is first in line for one (first_in_line) with room for it (room_for_parole), block 0 of a piece of the proven peers that holds
// nothing and is asked of no one, or of a piece made active, which become its own.
std::optional<InflightRequest> pick_on_parole(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                              std::uint64_t now_ms) {
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    if (torrent.active_pieces[pos].parole != conn.peer) continue;
    if (auto block = unasked_block(torrent, conn, asked, pos, now_ms)) return block;
    // A block of its own piece asked of another (a helper, or a peer whose request timed out):
    // it may ask for it too when it would bring it sooner or surer, whichever copy comes first
    // kept, so that slower ones never shut it out of its own piece.
    if (!delivers(conn)) return std::nullopt;
    std::size_t fewest = kMaxRequestersPerBlock;
    return copy_in_piece(torrent, conn, asked, pos, false, fewest, now_ms);
  }
  if (conn.parole_wait_ms == 0) conn.parole_wait_ms = std::max<std::uint64_t>(now_ms, 1);
  if (!first_in_line(torrent, conn, asked.unmeasured_ms)) {
    // No piece is left to start for whoever is first: every waiting one may help.
    return at_the_end(torrent, conn) ? shared_block(torrent, conn, asked, now_ms) : std::nullopt;
  }
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    ActivePieceBuf& p = torrent.active_pieces[pos];
    if (p.parole || p.index < 0 || !flagged(conn, p.index) ||
        std::any_of(p.received.begin(), p.received.end(), [](std::uint8_t f) { return f != 0; })) {
      continue;
    }
    bool untouched = true;
    for (std::size_t k = 0; k < p.received.size() && untouched; ++k) untouched = asked.at(pos, k).askers == 0;
    if (!untouched) continue;
    std::optional<InflightRequest> first = unasked_block(torrent, conn, asked, pos, now_ms);
    if (!first || !room_for_parole(torrent, static_cast<std::int64_t>(p.data.size()))) continue;
    p.parole = conn.peer;
    p.parole_since_ms = now_ms;
    conn.parole_wait_ms = 0;
    return first;
  }
  if (auto fresh = start_piece(torrent, conn, asked, now_ms)) return fresh;
  if (auto taken = take_over_parole(torrent, conn, asked, now_ms)) return taken;
  if (auto shared = shared_block(torrent, conn, asked, now_ms)) return shared;
  return probe_block(torrent, conn, now_ms);
}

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

void bt_conn_leaves(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms) {
  (void)release_parole(torrent, conn, now_ms);  // its stream closes: nothing to cancel
}

std::uint64_t bt_unproven_allowance(const ActiveTorrent& torrent) { return unproven_allowance(torrent); }

std::optional<InflightRequest> bt_pick_block(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms,
                                             std::uint64_t request_limit_ms) {
  if (!torrent.meta) return std::nullopt;
  AskedBlocks asked(torrent, conn, now_ms, request_limit_ms);
  return pick_block(torrent, conn, asked, now_ms);
}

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

// Sends on a connection of the torrent (the one being handled or another) when it is
// connected and its stream exists.
void send_on(Router& r, TorrentEngine& engine, SamSession& session, TorrentPeerConn& c, ByteView encoded,
             const Now& now) {
  if (peer_state(c) != PeerConnState::Connected || !session.streams) return;
  if (const streaming::ConnectionPtr s = find_stream_by_id(session.streams->connections, c.stream_id)) {
    r.bt_send_peer_wire(engine, session, *s, c, encoded, now);
  }
}

Bytes cancel_of(const InflightRequest& q) {
  return bittorrent::encode_peer_message(
      PeerMessage{PeerMessage::Cancel{static_cast<std::uint32_t>(q.piece), q.begin, q.length}});
}

// The block came: the other connections asked for it are told to forget it; but when it came
// from a connection not proven, those proven keep their request, whose copy replaces it.
void cancel_elsewhere(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent,
                      TorrentPeerConn& conn, std::int32_t piece, std::uint32_t begin, const Now& now) {
  const bool proven_here = proven(conn);
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    if (&c == &conn || (!proven_here && proven(c))) return;
    const auto it = std::find_if(c.inflight.begin(), c.inflight.end(),
                                 [&](const InflightRequest& q) { return q.piece == piece && q.begin == begin; });
    if (it == c.inflight.end()) return;
    const InflightRequest q = *it;
    c.inflight.erase(it);
    // Its copy would have come later than the one that came.
    c.pace.waited(now.mono_ms - std::min(now.mono_ms, q.sent_ms));
    withdraw(torrent, c, q);
    send_on(r, engine, session, c, cancel_of(q), now);
  });
}

// The piece verified: requests of it still outstanding (proven connections asked for blocks
// that a peer not proven brought first) are cancelled.
void cancel_piece_requests(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent,
                           TorrentPeerConn& conn, std::int32_t piece, const Now& now) {
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    std::erase_if(c.inflight, [&](const InflightRequest& q) {
      if (q.piece != piece) return false;
      send_on(r, engine, session, c, cancel_of(q), now);
      return true;
    });
  });
}

ByteView block_of(const ActivePieceBuf& p, std::size_t k) {
  const std::size_t begin = k * kBlockSize;
  return ByteView(p.data).subspan(begin, std::min<std::size_t>(kBlockSize, p.data.size() - begin));
}

// A piece could not be written: every connection's requests are withdrawn and the pieces
// in progress dropped, so that nothing more is downloaded to be thrown away. The torrent
// keeps its peers and serves what it has.
void stop_requests(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent, TorrentPeerConn& conn,
                   const Now& now) {
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    const std::vector<InflightRequest> withdrawn = std::move(c.inflight);
    c.inflight.clear();
    for (const InflightRequest& q : withdrawn) send_on(r, engine, session, c, cancel_of(q), now);
    // No piece stays active: their late blocks are dropped anyway.
    c.asked.clear();
  });
  for (const ActivePieceBuf& p : torrent.active_pieces) {
    for (std::size_t k = 0; k < p.received.size(); ++k) {
      if (p.received[k] != 0) torrent.discarded += block_of(p, k).size();
    }
  }
  torrent.active_pieces.clear();
}

// A failed piece proven to hold a wrong block of the peer: counted against each of its
// connections of the torrent, closed at kMaxFailedPiecesPerPeer. Until then each starts over:
// what moved over it is forgotten, it is no longer proven, it may hold one request until its
// blocks come again, and it waits for a piece of its own behind the others.
void charge_wrong_block(ActiveTorrent& torrent, TorrentPeerConn& current, const common::Hash& culprit,
                        const Now& now) {
  for_each_conn(torrent, current, [&](TorrentPeerConn& c) {
    if (c.peer != culprit || peer_state(c) == PeerConnState::Closed) return;
    c.moved.clear();
    c.last_verified_ms = 0;
    c.pace.clear();
    c.parole_wait_ms = std::max<std::uint64_t>(now.mono_ms, 1);
    c.failed_pieces += 1;
    if (c.failed_pieces >= kMaxFailedPiecesPerPeer) close_misbehaving(torrent, c, "too many failed pieces", now);
  });
}

// The distinct senders of the piece's received blocks, sorted: a piece of many blocks from as
// many hashes costs a sort, not a search per block.
std::vector<common::Hash> senders_of(const ActivePieceBuf& p) {
  std::vector<common::Hash> senders;
  for (std::size_t k = 0; k < p.block_sources.size(); ++k) {
    if (p.received[k] != 0) senders.push_back(p.block_sources[k]);
  }
  std::sort(senders.begin(), senders.end());
  senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
  return senders;
}

// The piece failed its SHA-1 and is fetched again, but for the blocks of proven senders on a
// first failure laid on its one sender not proven (keep_proven). What the blocks fetched again
// earned is taken back from their senders, and the bytes of senders not proven are wasted
// (UnprovenSpend). A copy from one peer proves that peer wrong at once, and so does one whose
// only sender not proven is that peer (the one its failure is laid on). The blocks of the
// other senders are kept as evidence, block by block (sender and SHA-1), across failures: the
// copy that verifies later shows whose blocks were wrong. From the second failure on, the
// piece comes from one peer only, so that the next copy either verifies or proves its one
// sender wrong.
void piece_failed(const Router& r, ActiveTorrent& torrent, TorrentPeerConn& conn, ActivePieceBuf& p,
                  const Now& now) {
  if (r.debug) print_debug_line(true, "[debug] bt piece #" + std::to_string(p.index) + " SHA-1 mismatch!");
  p.failures += 1;
  torrent.unproven.junk_seen = true;
  const std::vector<common::Hash> senders = senders_of(p);
  // Each sender's connection (none once it left) and whether it is proven, beside it in
  // `senders`: one pass over the blocks takes back what they earned.
  std::vector<TorrentPeerConn*> conns(senders.size());
  std::vector<common::Hash> unproven;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    conns[i] = conn_to(torrent, conn, senders[i]);
    if (conns[i] == nullptr || !proven(*conns[i])) unproven.push_back(senders[i]);
  }
  std::optional<common::Hash> culprit;
  if (senders.size() == 1) {
    culprit = senders.front();
  } else if (unproven.size() == 1) {
    culprit = unproven.front();
  }
  // The first failure of a piece whose one sender not proven is laid on it keeps the blocks
  // of the proven senders: only the culprit's are fetched again, so that a proven seed
  // finishing the piece of a stalled junk sender pays a block, not the piece. Should the
  // piece fail again, every block goes.
  const bool keep_proven = p.failures == 1 && senders.size() > 1 && unproven.size() == 1;
  if (senders.size() > 1 && !keep_proven) {
    for (std::size_t k = 0; k < p.block_sources.size(); ++k) {
      if (p.received[k] == 0 || p.block_sources[k] == culprit) continue;
      p.failed_copy.push_back(BlockEvidence{static_cast<std::uint32_t>(k), p.block_sources[k], crypto::sha1(block_of(p, k))});
    }
    // The oldest entries go first: what is kept is bounded by the piece's blocks.
    const std::size_t bound = p.received.size() * kMaxEvidencePerBlock;
    if (p.failed_copy.size() > bound) {
      p.failed_copy.erase(p.failed_copy.begin(),
                          p.failed_copy.begin() + static_cast<std::ptrdiff_t>(p.failed_copy.size() - bound));
    }
  }
  for (std::size_t k = 0; k < p.block_sources.size(); ++k) {
    if (p.received[k] == 0) continue;
    const auto i = static_cast<std::size_t>(
        std::lower_bound(senders.begin(), senders.end(), p.block_sources[k]) - senders.begin());
    TorrentPeerConn* c = conns[i];
    const bool sender_proven = c != nullptr && proven(*c);
    if (keep_proven && sender_proven) continue;
    const std::uint64_t bytes = block_of(p, k).size();
    if (c != nullptr) c->moved.take_back(p.block_ms[k], bytes);
    if (!sender_proven) torrent.unproven.wasted += bytes;
    p.received[k] = 0;
    p.block_ms[k] = 0;
  }
  if (culprit) charge_wrong_block(torrent, conn, *culprit, now);
  p.owner.reset();
  p.released_by.reset();
  p.parole.reset();
}

// The piece verified after copies from several peers failed: each peer whose block of such a
// copy differs from the verified one is charged, once.
void settle_failed_copy(ActiveTorrent& torrent, TorrentPeerConn& conn, const ActivePieceBuf& p, const Now& now) {
  if (p.failed_copy.empty()) return;
  std::vector<crypto::Sha1Digest> verified(p.received.size());
  for (std::size_t k = 0; k < verified.size(); ++k) verified[k] = crypto::sha1(block_of(p, k));
  std::vector<common::Hash> wrong;
  for (const BlockEvidence& e : p.failed_copy) {
    if (e.block < verified.size() && e.digest != verified[e.block]) wrong.push_back(e.source);
  }
  // Once each, however many of its blocks were wrong: sorted, not searched per entry.
  std::sort(wrong.begin(), wrong.end());
  wrong.erase(std::unique(wrong.begin(), wrong.end()), wrong.end());
  for (const common::Hash& culprit : wrong) charge_wrong_block(torrent, conn, culprit, now);
}

// The connection brought a block that matches a verified piece: it delivers, and is proven. A
// peer that dialled us is named among the known peers from then on.
void prove(ActiveTorrent& torrent, TorrentPeerConn& c, const common::Hash& own, const Now& now) {
  c.last_verified_ms = now.mono_ms;
  c.parole_wait_ms = 0;
  if (c.dialled_in && !c.named_known) {
    c.named_known = true;
    // Known already, or a full list of peers reached: it stays a connection either way.
    (void)bt_add_known_peer(torrent, c.peer, own);
  }
}

// The piece verified: each connection whose peer brought blocks of it delivers, and is proven
// (the bytes of its blocks counted as moved when they came). A peer that dialled us is named
// among the known peers from its first such block on. Linear in the piece's blocks for each
// connection of the torrent.
void credit_verified(ActiveTorrent& torrent, TorrentPeerConn& conn, const ActivePieceBuf& p, const common::Hash& own,
                     const Now& now) {
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    if (peer_state(c) == PeerConnState::Closed ||
        std::find(p.block_sources.begin(), p.block_sources.end(), c.peer) == p.block_sources.end()) {
      return;
    }
    prove(torrent, c, own, now);
  });
}

}  // namespace

// A verified or failed piece: a failure is fetched again and counts against the peers whose
// blocks were wrong; a verified piece is written and announced.
static void bt_piece_complete(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent,
                              TorrentPeerConn& conn, std::size_t slot, const Now& now) {
  ActivePieceBuf& p = torrent.active_pieces[slot];
  const std::int32_t i = p.index;
  const bittorrent::TorrentMeta& meta = *torrent.meta;
  const bool good = static_cast<std::size_t>(i) < meta.pieces.size() &&
                    crypto::ct_eq(crypto::sha1(p.data), meta.pieces[static_cast<std::size_t>(i)]);
  if (!good) {
    piece_failed(r, torrent, conn, p, now);
    return;
  }
  settle_failed_copy(torrent, conn, p, now);
  credit_verified(torrent, conn, p, session.dest_hash, now);
  const ActivePieceBuf piece = std::move(p);
  torrent.active_pieces.erase(torrent.active_pieces.begin() + static_cast<std::ptrdiff_t>(slot));
  cancel_piece_requests(r, engine, session, torrent, conn, i, now);
  // Its late blocks are dropped from now on, asked or not.
  for_each_conn(torrent, conn,
                [&](TorrentPeerConn& c) { std::erase_if(c.asked, [&](const AskedPiece& a) { return a.piece == i; }); });
  const PieceWriteOutcome written = bt_write_piece_to_files(torrent, i, piece.data);
  if (!written.ok) {
    // Until a resume: the folder rarely heals by itself, and each retry would download a
    // piece only to throw it away.
    torrent.error = "disk write failed: " + written.message;
    torrent.write_failed = true;
    if (r.debug) print_debug_line(true, "[debug] bt write error: " + written.message);
    stop_requests(r, engine, session, torrent, conn, now);
    return;
  }
  torrent.error.clear();
  torrent.have[static_cast<std::size_t>(i)] = 1;
  torrent.downloaded += piece.data.size();
  if (r.debug) {
    print_debug_line(true, "[debug] bt piece #" + std::to_string(i) + " verified & written (" +
                               std::to_string(piece.data.size()) + "B, total=" + std::to_string(torrent.downloaded) +
                               ")");
  }
  const Bytes have = bittorrent::encode_peer_message(PeerMessage{PeerMessage::Have{static_cast<std::uint32_t>(i)}});
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) { send_on(r, engine, session, c, have, now); });
  if (std::all_of(torrent.have.begin(), torrent.have.end(), [](std::uint8_t f) { return f == 1; })) {
    torrent.completed = true;
    if (r.debug) print_debug_line(true, "[debug] bt COMPLETED '" + torrent.name + "'!");
  }
}

namespace {

// The requests the peer holds unanswered as it sees them: waiting to be read or to be taken.
std::size_t unanswered_requests(const TorrentPeerConn& c) { return c.requests.size() + c.answers.size(); }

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
      if (r.debug) debug_peer(r, conn.peer, " " + std::string(what) + " dropped (too many piece sets)");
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
          check_probe(piece);
        } else {
          take_block(piece);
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

  // A block of a verified piece was asked of it to check it (probe_block): what we hold shows
  // whether it is right. One that is proves the peer; one that is not closes it.
  void check_probe(const PeerMessage::Piece& piece) const {
    const auto held = bt_read_span_from_files(torrent, piece.index, piece.begin,
                                              static_cast<std::int64_t>(piece.block.size()));
    if (!held) return;  // nothing to judge by
    if (crypto::ct_eq(*held, piece.block)) {
      prove(torrent, conn, session.dest_hash, now);
      return;
    }
    torrent.unproven.wasted += piece.block.size();
    torrent.unproven.junk_seen = true;
    close_misbehaving(torrent, conn, "wrong block of a verified piece", now);
  }

  // An asked block fills its place in the active piece, which is checked once it is whole. Its
  // bytes count as moved for the connection from now, until its piece fails.
  void take_block(const PeerMessage::Piece& piece) const {
    auto slot = std::find_if(torrent.active_pieces.begin(), torrent.active_pieces.end(), [&](const ActivePieceBuf& p) {
      return p.index >= 0 && static_cast<std::uint32_t>(p.index) == piece.index;
    });
    if (slot == torrent.active_pieces.end() || piece.begin % kBlockSize != 0) return;
    const std::size_t k = piece.begin / kBlockSize;
    if (k >= slot->received.size() || k >= slot->block_sources.size() || k >= slot->block_ms.size() ||
        std::uint64_t{piece.begin} + piece.block.size() > slot->data.size()) {
      return;
    }
    if (slot->received[k] != 0) {
      // Every other asker of the block was told to forget it when the first copy came, but for
      // proven connections when that copy was of a peer not proven: a proven copy replaces it.
      if (!proven(conn)) return;
      TorrentPeerConn* first = conn_to(torrent, conn, slot->block_sources[k]);
      if (first != nullptr && proven(*first)) return;
      if (first != nullptr) first->moved.take_back(slot->block_ms[k], piece.block.size());
    }
    std::copy(piece.block.begin(), piece.block.end(), slot->data.begin() + piece.begin);
    const bool replaced = slot->received[k] != 0;
    slot->received[k] = 1;
    slot->block_sources[k] = conn.peer;
    slot->block_ms[k] = now.mono_ms;
    if (slot->parole == conn.peer) slot->parole_since_ms = now.mono_ms;
    conn.moved.add(now.mono_ms, piece.block.size());
    conn.snubbed = false;
    forget_rejections(conn);
    if (replaced) return;
    cancel_elsewhere(r, engine, session, torrent, conn, slot->index, piece.begin, now);
    if (std::all_of(slot->received.begin(), slot->received.end(), [](std::uint8_t f) { return f == 1; })) {
      bt_piece_complete(r, engine, session, torrent, conn,
                        static_cast<std::size_t>(slot - torrent.active_pieces.begin()), now);
    }
  }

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

// The bytes of the block not counted as served to the connection before, which now are: one
// flag per 16 KiB of the torrent (TorrentPeerConn.served_blocks).
std::uint64_t newly_served(const bittorrent::TorrentMeta& meta, TorrentPeerConn& c, const PeerRequest& q) {
  const auto total = static_cast<std::uint64_t>(meta.total_length);
  if (c.served_blocks.empty()) {
    c.served_blocks.assign(static_cast<std::size_t>((total + kBlockSize - 1) / kBlockSize), false);
  }
  const std::uint64_t from =
      static_cast<std::uint64_t>(q.piece) * static_cast<std::uint64_t>(meta.piece_length) + q.begin;
  const std::uint64_t to = std::min(from + q.length, total);
  std::uint64_t counted = 0;
  for (std::uint64_t k = from / kBlockSize; k * kBlockSize < to; ++k) {
    if (c.served_blocks[static_cast<std::size_t>(k)]) continue;
    c.served_blocks[static_cast<std::size_t>(k)] = true;
    counted += std::min(to, (k + 1) * kBlockSize) - std::max(from, k * kBlockSize);
  }
  return counted;
}

// The answers the peer's stream has taken count as served, to the connection's place and to
// the torrent's uploaded bytes: once the peer acknowledged them, and once per block. (Kept out
// of line, as serve_requests is: each runs once a call, and inlined into it they would take
// registers from its frame loop.)
[[gnu::noinline]] void count_taken_answers(ActiveTorrent& torrent, TorrentPeerConn& conn,
                                           const streaming::StreamConnection& stream, std::uint64_t now_ms) {
  if (conn.answers.empty()) return;  // nothing to count, nor the stream's records to look at
  const std::uint64_t taken = stream.acked_bytes();
  while (!conn.answers.empty() && conn.answers.front().stream_end <= taken) {
    const std::uint64_t bytes = torrent.meta ? newly_served(*torrent.meta, conn, conn.answers.front().block) : 0;
    conn.answers.pop_front();
    if (bytes == 0) continue;
    torrent.uploaded += bytes;
    conn.moved.add(now_ms, bytes);  // what it downloads from us earns its place
  }
}

// The peer's waiting requests are read from storage, oldest first, while the send buffer has
// room for the answer below kAnswerHighWater, at most kMaxAnswerReadsPerPass of them. A
// request that cannot be read gets no answer.
[[gnu::noinline]] void serve_requests(Router& r, TorrentEngine& engine, SamSession& session,
                                      streaming::StreamConnection& stream, ActiveTorrent& torrent,
                                      TorrentPeerConn& conn, const Now& now) {
  for (std::size_t n = 0; n < kMaxAnswerReadsPerPass && !conn.requests.empty(); ++n) {
    if (peer_state(conn) == PeerConnState::Closed) return;
    const PeerRequest q = conn.requests.front();
    if (conn.send_buf.size() + q.length + 13 > kAnswerHighWater) return;
    conn.requests.pop_front();
    auto bytes = bt_read_span_from_files(torrent, q.piece, q.begin, q.length);
    if (!bytes) continue;
    send(r, engine, session, stream, conn,
         PeerMessage{PeerMessage::Piece{static_cast<std::uint32_t>(q.piece), q.begin, std::move(*bytes)}}, now);
    // What the stream did not take waits in the send buffer: the answer ends where both end.
    conn.answers.push_back(QueuedAnswer{q, stream.written_bytes() + conn.send_buf.size()});
  }
}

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
