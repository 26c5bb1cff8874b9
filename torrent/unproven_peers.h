#pragma once
// The rules for connections not proven: those that brought no block of a piece that verified,
// or were charged with a wrong block since.
//
// Peer hashes cost nothing to make, so such a connection is asked only for blocks of a piece of
// its own (ActivePieceBuf.parole), so that a failure proves that one peer wrong at once, and for
// a block of it asked of another only when it would bring it sooner or surer. Of those that can
// deliver and wait for a piece of their own, one is first in line: one charged with a wrong
// block last, then the one whose blocks come soonest, then the one that waited longest. It gets
// a piece of the proven peers that holds nothing and is asked of no one, or one made active,
// while there are fewer than kMaxParolePieces such pieces and the junk these connections cost,
// with that piece counted as junk too, stays within their allowance (kUnprovenFloorBytes,
// kUnprovenShare; the floor's worth forgiven per kUnprovenForgiveMs while no proven connection
// can deliver); else a piece another such connection stalled (kParoleStallRequestLimits). Until
// a piece fails or a check finds a wrong block, one with no piece to start helps with a missing
// block of the other pieces no connection is asked for; with nothing else to bring it may be
// checked once with a block of a verified piece (kProbeGapMs). While a proven connection at
// least as fast can deliver and such connections cost junk already, they hold at most
// kMaxUnprovenRequests requests together. A piece stays its connection's own, with what it
// brought, across its Rejects, time-outs and Chokes, until it stalls or fails or the connection
// closes; while a Reject of a block of it stands, proven connections may bring its blocks no one
// is asked for, so that Rejects never hold back the piece nor the check of a junk block in it.
// A piece that fails on its first copy with one sender not proven beside proven ones is laid on
// that sender, and only its blocks are fetched again.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "torrent/engine_records.h"

namespace router {

// While a connection that brought a block of a piece that verified can deliver, and the
// connections that did not cost junk already, those hold at most this many requests together:
// enough to try a peer not known yet, and few blocks for hashes that answer a request now and
// then with junk. With no junk, they hold what their pace allows.
inline constexpr std::size_t kMaxUnprovenRequests = 4;

// Pieces in progress of peers not proven, one each: a peer not proven is asked only for blocks
// of its own piece, so that a failure proves that one peer wrong at once.
inline constexpr std::size_t kMaxParolePieces = 16;
// The junk peers not proven may cost (bytes of theirs taken into pieces that failed, or
// checked wrong), a new piece of such a peer counted as if it were junk too: kUnprovenFloorBytes
// or two pieces, whichever is more, and one byte in kUnprovenShare of the bytes that verified.
// What their pieces hold while they bring valid blocks is no cost. While no proven connection can deliver,
// the floor's worth of waste is forgiven per kUnprovenForgiveMs, so new peers are still tried.
inline constexpr std::uint64_t kUnprovenFloorBytes = 2u * 1024 * 1024;
inline constexpr std::uint64_t kUnprovenShare = 8;
inline constexpr std::uint64_t kUnprovenForgiveMs = 120'000;
// A piece of a peer not proven stays its own, with every block it brought, while it brings
// blocks of it however slowly, and across its Rejects, time-outs and Chokes; once it brought
// none for this many request time-outs, the piece is let go to a peer that waits for work, its
// blocks kept as evidence.
inline constexpr std::uint64_t kParoleStallRequestLimits = 3;
// A peer not proven that has nothing else to bring may be asked for one block of a verified
// piece, to check it; the torrent asks such a check at most once per this long.
inline constexpr std::uint64_t kProbeGapMs = 15'000;

class AskedBlocks;

// The junk connections not proven may cost (UnprovenSpend), a new piece of theirs counted as
// junk: two pieces or kUnprovenFloorBytes, whichever is more, and one byte in kUnprovenShare
// of the bytes that verified.
std::uint64_t bt_unproven_allowance(const ActiveTorrent& torrent);

// The connection is closing: a piece of its own is no longer its own (the blocks it brought
// stay in it, as evidence).
void bt_conn_leaves(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms);

// While no proven connection can deliver, the floor's worth of waste is forgiven per
// kUnprovenForgiveMs: a download with no source keeps trying new peers, at that pace.
void forgive_waste(ActiveTorrent& t, std::uint64_t now_ms, bool proven_delivers);

// Whether a piece of `size` bytes may be a connection's own, not proven: within
// kMaxParolePieces, and while the junk such connections cost, with this piece were it junk
// too, stays within the allowance (bt_unproven_allowance). What their pieces hold while they
// bring valid blocks is no cost. Linear in the active pieces.
bool room_for_parole(const ActiveTorrent& torrent, std::int64_t size);

// Whether, of the connections not proven that can deliver and wait for a piece of their own,
// this one comes first (one whose request timed out: only when none of the others can
// deliver): one charged with a wrong block behind every one that was not, then the one whose
// blocks come soonest (`unmeasured_ms` for one none of whose blocks came yet), then the one
// that waited longest. So a newcomer that brought blocks fast is not held behind many slow
// ones for as long as they take to bring a piece each. Linear in the torrent's connections.
bool first_in_line(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t unmeasured_ms);

// Whether the piece is the own piece of another connection not proven, whose peer brought
// nothing of it for AskedBlocks::stale_ms (kParoleStallRequestLimits request time-outs): it is
// then let go (let_go_stalled) to a peer that waits for work.
bool stalled_parole(const ActivePieceBuf& p, const TorrentPeerConn& conn, const AskedBlocks& asked,
                    std::uint64_t now_ms);

// The stalled piece is no longer its peer's own: its requests of it are withdrawn (their
// blocks, should they come, are dropped without counting against it), what it brought stays
// as evidence, and it waits anew.
void let_go_stalled(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked, ActivePieceBuf& p,
                    std::uint64_t now_ms);

// The next block to ask of a connection not proven: one of its own piece (one asked of another
// too when it would bring it sooner or surer, copy_in_piece); else, when it has
// none and is first in line for one (first_in_line) with room for it (room_for_parole), block 0 of a piece of the
// proven peers that holds nothing and is asked of no one, or of a piece made active, which become its own.
std::optional<InflightRequest> pick_on_parole(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                              std::uint64_t now_ms);

}  // namespace router
