// Who holds a torrent's places, who may take them, and how many dials the torrent may start.
#include "torrent/peer_places.h"

#include <algorithm>

#include "torrent/engine.h"

namespace router {

bool bt_conn_delivers(const TorrentPeerConn& c, std::uint64_t now_ms) {
  return c.last_block_ms != 0 && now_ms < c.last_block_ms + kPlaceGraceMs;
}

bool bt_conn_idle(const TorrentPeerConn& c, std::uint64_t now_ms) {
  return peer_state(c) == PeerConnState::Connected && now_ms >= c.useful_ms + kPlaceGraceMs;
}

bool bt_take_place(ActiveTorrent& t, const TorrentPeerConn* newcomer, std::uint64_t now_ms) {
  std::size_t held = 0;
  TorrentPeerConn* idlest = nullptr;
  for (TorrentPeerConn& c : t.peers) {
    if (&c == newcomer || peer_state(c) != PeerConnState::Connected) continue;
    ++held;
    if (bt_conn_idle(c, now_ms) && (idlest == nullptr || c.useful_ms < idlest->useful_ms)) idlest = &c;
  }
  if (held < kMaxTorrentPeers) return true;
  if (idlest == nullptr) return false;
  set_peer_state(*idlest, PeerConnState::Closed);
  idlest->close_reason = "turned out idle for a newcomer";
  bt_set_peer_backoff(t.backoff, idlest->peer, now_ms + kTurnedOutBackoffMs, now_ms, BackoffScope::Any);
  // Idle, whatever it was: its entry may go for a peer not heard of yet.
  t.known_peers.mark_not_reached(idlest->peer);
  return true;
}

std::size_t bt_dials_wanted(const ActiveTorrent& t, std::uint64_t now_ms) {
  if (t.completed) return 0;
  std::size_t held = 0, idle = 0, delivering = 0, dialling = 0;
  for (const TorrentPeerConn& c : t.peers) {
    switch (peer_state(c)) {
      case PeerConnState::LookingUp:
      case PeerConnState::Connecting:
      case PeerConnState::HandshakeSent: ++dialling; break;
      case PeerConnState::Connected:
        ++held;
        if (bt_conn_idle(c, now_ms)) ++idle;
        if (bt_conn_delivers(c, now_ms)) ++delivering;
        break;
      case PeerConnState::Closed: break;
    }
  }
  if (delivering + dialling >= kMaxDialledPeers) return 0;
  const std::size_t room = (held < kMaxTorrentPeers ? kMaxTorrentPeers - held : 0) + idle;
  if (dialling >= room) return 0;
  return std::min(kMaxDialledPeers - delivering - dialling, room - dialling);
}

std::optional<std::uint64_t> bt_next_place_change_ms(const ActiveTorrent& t, std::uint64_t now_ms) {
  std::optional<std::uint64_t> next;
  const auto at = [&](std::uint64_t ms) {
    if (ms > now_ms && (!next || ms < *next)) next = ms;
  };
  for (const TorrentPeerConn& c : t.peers) {
    if (peer_state(c) != PeerConnState::Connected) continue;
    at(c.useful_ms + kPlaceGraceMs);
    if (c.last_block_ms != 0) at(c.last_block_ms + kPlaceGraceMs);
  }
  return next;
}

}  // namespace router
