#pragma once
// The block choice of the piece exchange, apart for its tables of cases.
#include <cstdint>
#include <optional>

#include "torrent/engine_records.h"

namespace router {

// A zeroed piece buffer of the given size.
ActivePieceBuf bt_new_active_piece(std::int32_t index, std::int64_t size);

// The next block to ask this connection for: a missing block of an active piece the peer
// has and no connection of the torrent has asked for (a piece that failed twice only from
// its one peer; a block whose request to this peer timed out only when no other peer that
// has the piece can deliver it), else block 0 of the lowest missing piece the peer has,
// made active when fewer than 4 pieces and 64 MiB of buffers are active. Else, to a peer that
// delivers, a block others are asked for too, the one with the fewest askers (at most
// kMaxRequestersPerBlock): one it would bring sooner than all of them (their blocks take more
// than kOutrunFactor times as long as its own, or their request has waited more than twice
// its usual time) or, at the end, when every missing piece the peer has is active, any. None
// when nothing fits, and none for a connection that brought no block of a piece that verified
// lately while another, at least as fast, did and can deliver, when those like it hold
// kMaxUnprovenRequests requests. `request_limit_ms` is the request time-out, of which the usual time of a
// connection none of whose blocks came yet is a share (kUnmeasuredBlockDivisor).
std::optional<InflightRequest> bt_pick_block(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms,
                                             std::uint64_t request_limit_ms = kRequestTimeoutLocalMs);

}  // namespace router
