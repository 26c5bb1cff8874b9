#pragma once
// A torrent's places, and who may take whose.
//
// Peer hashes cost nothing to make, so a place is not held by being there, nor by asking: it
// is earned by the bytes that move over it. A torrent has kMaxTorrentPeers places: its
// connections whose handshakes are done, dialled or accepted. Each counts the bytes of the
// blocks it brought that were asked of it, as they come, and of blocks served to it in the
// last kMovedWindowMs (torrent/peer_pace.h); a request that comes earns nothing, and a piece
// that fails its check takes back what its blocks earned. So a seed working on its first piece
// has moved more than a connection over which nothing moves, however long its pieces take. A connection has kPlaceGraceMs of grace after its handshake; one that has pieces
// we lack and lets us ask for them has its grace from our first request of it instead, so a
// peer we had no use for yet is not judged for not delivering.
//
// Connections are compared by their pace: the bytes in the window over the time they were
// counted in, from the start of the grace or of the window's oldest step (kMovedStepMs),
// whichever is later, and over kPlaceGraceMs at least (MovedBytes::rate). A newcomer just past
// its grace and a holder placed long ago compare alike, each over its own span; one in its
// grace is counted over a whole grace, so a burst in its first seconds does not make it look
// fast.
//
// At a full torrent a newcomer (a peer whose handshake came, or our dial whose handshake
// completed) takes the place of the slowest connection, when that one is past its grace: of
// those as slow, one past its grace first, then the one whose bytes last moved longest ago,
// then the one placed first. It is closed and backed off for kTurnedOutBackoffMs (its
// connections refused, ours not made). A connection we have not asked yet is neither taken nor
// compared. When the slowest is in its grace the newcomer is closed, and so it is within
// kTurnoverGapMs of the torrent's last turnover: a connection in use gives way only when it is
// the slowest, each place turns over at most once per grace, and the torrent at most once per
// kTurnoverGapMs. A newcomer faster than the slowest holder keeps the place it takes: at the
// end of its grace the slowest is another.
//
// A downloading torrent dials while fewer than kMaxDialledPeers of its connections delivered
// (brought a block of a piece that verified) within kPlaceGraceMs, counting each dial under
// way as one that will (so at most kMaxDialledPeers are under way), and only while each dial
// under way has a place to take once its handshake completes: a free one, or one of a
// connection past its grace over which nothing moved in the window. A dial under way holds no
// place.
//
// Each operation is linear in the torrent's connections, which kMaxTorrentPeers and
// kMaxDialledPeers bound.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "torrent/active_torrent.h"

namespace router {

// The connection brought a block of a piece that verified within kPlaceGraceMs.
bool bt_conn_delivers(const TorrentPeerConn& c, std::uint64_t now_ms);
// The end of the connection's grace; none while it has pieces we lack, lets us ask for them
// and was asked for nothing yet (or its handshake is not done).
std::optional<std::uint64_t> bt_grace_end_ms(const ActiveTorrent& t, const TorrentPeerConn& c);
// A connection whose handshake is done, past its grace, over which nothing moved in the
// window: a dial may count on its place.
bool bt_conn_idle(const ActiveTorrent& t, const TorrentPeerConn& c, std::uint64_t now_ms);

// A place for `newcomer` (a connection of the torrent, left out of the count; null for one not
// in it yet): true when one is free, or when the slowest connection, past its grace, was
// turned out for it (Closed: the peer steps remove it).
bool bt_take_place(ActiveTorrent& t, const TorrentPeerConn* newcomer, std::uint64_t now_ms);

// The dials the torrent may start now: none once it is complete.
std::size_t bt_dials_wanted(const ActiveTorrent& t, std::uint64_t now_ms);

// The first instant after now at which a connection of the torrent ends its grace, stops
// delivering or has nothing moved in its window, which may let the torrent dial; none when no
// connection will.
std::optional<std::uint64_t> bt_next_place_change_ms(const ActiveTorrent& t, std::uint64_t now_ms);

}  // namespace router
