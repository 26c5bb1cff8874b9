#pragma once
// Which block a connection is asked for next, and when a request of it is taken back.
//
// A connection holds as many requests as its pace allows (torrent/peer_pace.h), and
// kMaxInflightSnubbed while a request of it timed out since its last block. A request
// unanswered for the request time-out is taken back with a Cancel; its block is left to another
// peer that has the piece, can deliver and did not let it time out too, when there is one, and
// the connection keeps the last kMaxTimedOutPerPeer such blocks in mind. A block it rejected is
// not asked of it again until a block comes from it or the request time-out has passed since
// its last Reject.
//
// A proven connection (one that brought a block of a piece that verified, and was charged with
// no wrong block since) is asked for the blocks of the proven peers' pieces: a missing block no
// connection is asked for (of the own piece of a peer not proven too, while its rejection of a
// block of it stands), else block 0 of a piece made active (at most kMaxActivePieces of them
// and kMaxActivePieceBytes of buffers), else, when it can deliver, a block of a piece of a peer
// not proven that no one is asked for, else one asked of others too, at most
// kMaxRequestersPerBlock askers in all: near the end any, before that one it would bring sooner
// or surer (kOutrunFactor). A piece that failed kFailuresBeforeSingleSource times comes from
// one peer only. A connection not proven is asked as torrent/unproven_peers.h says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "torrent/engine_records.h"
#include "torrent/unproven_peers.h"

namespace router {

// Requests of a peer whose last request timed out, until a block comes from it.
inline constexpr std::size_t kMaxInflightSnubbed = 1;
inline constexpr std::size_t kMaxTimedOutPerPeer = 16;

// A block may be asked of this many connections at once (the first asker and two more): near
// the end, when every missing block a peer has is asked for already, and before that when a
// connection would bring it sooner than those it is asked of (kOutrunFactor).
inline constexpr std::size_t kMaxRequestersPerBlock = 3;
// A block asked of one connection may be asked of another too when the first one's blocks
// take more than this many times as long to come as the other's, or when its request has
// waited more than twice the other's usual time: whichever copy comes first is kept.
inline constexpr std::uint64_t kOutrunFactor = 4;
// The usual time of a connection none of whose blocks came yet: the request time-out divided
// by this.
inline constexpr std::uint64_t kUnmeasuredBlockDivisor = 4;

// Pieces in progress of the proven peers (those that brought a block of a piece that verified).
inline constexpr std::size_t kMaxActivePieces = 4;

inline constexpr std::size_t kMaxActivePieceBytes = 64u * 1024 * 1024;  // per torrent

// A piece that failed its SHA-1 this many times is fetched from one peer only.
inline constexpr std::uint32_t kFailuresBeforeSingleSource = 2;

// A zeroed piece buffer of the given size.
ActivePieceBuf bt_new_active_piece(std::int32_t index, std::int64_t size);

// The next block to ask this connection for. A connection that brought a block of a piece
// that verified (and was charged with no wrong block since) is proven: it is asked for a
// missing block that no connection has asked for of an active piece of the proven peers, or of
// the own piece of a peer not proven whose rejection of a block of it stands (a piece that
// failed twice only from its one peer; a block whose request to this peer timed out only when
// no other peer that has the piece can deliver it), else block 0 of the lowest missing piece
// the peer has, made active when fewer than kMaxActivePieces such pieces and
// kMaxActivePieceBytes of buffers are active. Else, when it can deliver, a block the fewest
// others are asked for (none, of a piece of a peer not proven, before any copy; at most
// kMaxRequestersPerBlock): one it would bring sooner or surer than all of them (they are not
// proven, or their blocks take more than kOutrunFactor times as long as its own, or their
// request has waited more than twice its usual time) or, at the end, when every missing piece
// the peer has is active, any; but the last of those places goes to a connection whose blocks
// take more than kOutrunFactor times as long as those of another proven one that can deliver
// only when it would outrun the askers.
//
// A connection not proven is asked only for blocks of a piece of its own (ActivePieceBuf.
// parole), and for a block of it asked of another only when it would bring it sooner or surer
// (as above): it gets one (a piece of the proven peers that holds nothing and is asked of no
// one, or a piece made active, while the junk such connections cost, with that piece, stays
// within bt_unproven_allowance and kMaxParolePieces; else one another such connection stalled,
// kParoleStallRequestLimits): a charged one last, else the one whose blocks come soonest, else
// the one that waited longest, first. Until a piece fails or a check finds a wrong block, one
// with no piece to start helps with the other pieces; with nothing else to bring it may be
// checked once with a block of a verified piece (kProbeGapMs). While a proven connection at
// least as fast can deliver and such connections cost junk already, they hold at most
// kMaxUnprovenRequests requests together (torrent/unproven_peers.h).
//
// None when nothing fits. `request_limit_ms` is the request time-out, of which the usual time
// of a connection none of whose blocks came yet is a share (kUnmeasuredBlockDivisor).
std::optional<InflightRequest> bt_pick_block(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms,
                                             std::uint64_t request_limit_ms = kRequestTimeoutLocalMs);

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

  AskedBlocks(ActiveTorrent& t, TorrentPeerConn& conn, std::uint64_t now_ms, std::uint64_t limit_ms);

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
  // the active pieces and its records of them. Rare, so kept out of line: inlined, it would
  // grow the loop over the connections that every pick runs.
  [[gnu::cold, gnu::noinline]] void mark_owner_rejects(const TorrentPeerConn& c) {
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

// Block 0 of the lowest missing piece the peer has that is not active, made active when the
// limits allow: a piece of the proven peers for a proven connection, else one of its own.
std::optional<InflightRequest> start_piece(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                           std::uint64_t now_ms);

// Every missing piece the peer has is active.
bool at_the_end(const ActiveTorrent& torrent, const TorrentPeerConn& conn);

// Of the blocks of the active piece at `pos` asked of other connections, one this one may ask
// for too, with fewer askers than `fewest` (lowered to its askers): one it would bring sooner or
// surer than all of them (see AskedBlocks::Block::outrun) or, with `any` (the end of the
// download), any; but the last of the kMaxRequestersPerBlock places goes to a connection much
// slower than another proven one that can deliver (AskedBlocks::outrun_elsewhere) only when it
// would outrun the askers, so that slow peers asking for the last blocks never shut a fast one
// out of them.
std::optional<InflightRequest> copy_in_piece(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                             std::size_t pos, bool any, std::size_t& fewest, std::uint64_t now_ms);

// A missing block of the active piece at `pos` that no connection is asked for, and this one
// may be.
std::optional<InflightRequest> unasked_block(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                             std::size_t pos, std::uint64_t now_ms);

}  // namespace router
