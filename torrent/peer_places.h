#pragma once
// A torrent's places, and who may take whose.
//
// Peer hashes cost nothing to make, so a place is not held by being there. A torrent has
// kMaxTorrentPeers places: its connections whose handshakes are done, dialled or accepted. A
// connection is worth its place for kPlaceGraceMs after its handshake, after each block asked
// of it that came and after each of its requests that we served; past that it is idle. At a
// full torrent a newcomer (a peer whose handshake came, or our dial whose handshake
// completed) takes the place of the connection idle longest, which is closed and backed off
// for kTurnedOutBackoffMs (its connections refused, ours not made); with none idle the
// newcomer is closed. So a connection that delivers, or that downloads from us, is never the
// one turned out.
//
// A downloading torrent dials while fewer than kMaxDialledPeers of its connections brought a
// block within kPlaceGraceMs, counting each dial under way as one that will (so at most
// kMaxDialledPeers are under way), and only while each dial under way has a place to take
// once its handshake completes: a free one, or an idle connection. A dial under way holds no
// place.
//
// Each operation is linear in the torrent's connections, which kMaxTorrentPeers and
// kMaxDialledPeers bound.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "torrent/active_torrent.h"

namespace router {

// The connection brought a block asked of it within kPlaceGraceMs.
bool bt_conn_delivers(const TorrentPeerConn& c, std::uint64_t now_ms);
// A connection whose handshake is done, kPlaceGraceMs or more since it was last worth its
// place.
bool bt_conn_idle(const TorrentPeerConn& c, std::uint64_t now_ms);

// A place for `newcomer` (a connection of the torrent, left out of the count; null for one not
// in it yet): true when one is free, or when the connection idle longest was turned out for it
// (Closed: the peer steps remove it).
bool bt_take_place(ActiveTorrent& t, const TorrentPeerConn* newcomer, std::uint64_t now_ms);

// The dials the torrent may start now: none once it is complete.
std::size_t bt_dials_wanted(const ActiveTorrent& t, std::uint64_t now_ms);

// The first instant after now at which a connection of the torrent goes idle or stops
// delivering, which may let the torrent dial; none when no connection will.
std::optional<std::uint64_t> bt_next_place_change_ms(const ActiveTorrent& t, std::uint64_t now_ms);

}  // namespace router
