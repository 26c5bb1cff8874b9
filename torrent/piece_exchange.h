#pragma once
// The block choice of the piece exchange, apart for its tables of cases.
#include <cstdint>
#include <optional>

#include "torrent/engine_records.h"

namespace router {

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
// request has waited more than twice its usual time) or, at the end, when every missing piece the peer has is active, any; but the
// last of those places goes to a connection whose blocks take more than kOutrunFactor times as
// long as those of another proven one that can deliver only when it would outrun the askers.
//
// A connection not proven is asked only for blocks of a piece of its own (ActivePieceBuf.
// parole), and for a block of it asked of another only when it would bring it sooner or surer
// (as above): it gets one (a piece of the proven peers that holds nothing and is asked of no
// one, a piece made active, or one another such connection stalled, kParoleStallRequestLimits)
// while the junk such connections cost, with that piece, stays within bt_unproven_allowance
// and kMaxParolePieces: a charged one last, else the one whose blocks come soonest, else the
// one that waited longest, first. Until a piece fails, one with no piece to start helps with the other
// pieces; with nothing else to bring it may be checked once with a block of a verified piece
// (kProbeGapMs). While a proven connection at least as fast can deliver and such connections
// cost junk already, they hold at most kMaxUnprovenRequests requests together.
//
// None when nothing fits. `request_limit_ms` is the request time-out, of which the usual time
// of a connection none of whose blocks came yet is a share (kUnmeasuredBlockDivisor).
std::optional<InflightRequest> bt_pick_block(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms,
                                             std::uint64_t request_limit_ms = kRequestTimeoutLocalMs);

// The junk connections not proven may cost (UnprovenSpend), a new piece of theirs counted as
// junk: two pieces or kUnprovenFloorBytes, whichever is more, and one byte in kUnprovenShare
// of the bytes that verified.
std::uint64_t bt_unproven_allowance(const ActiveTorrent& torrent);

// The connection is closing: a piece of its own is no longer its own (the blocks it brought
// stay in it, as evidence).
void bt_conn_leaves(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms);

}  // namespace router
