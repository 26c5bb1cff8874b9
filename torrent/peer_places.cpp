// Who holds a torrent's places, who may take them, and how many dials the torrent may start.
#include "torrent/peer_places.h"

#include <algorithm>
#include <tuple>

#include "torrent/engine.h"

namespace router {

namespace {

// It has pieces we lack, lets us ask for them, and was asked for nothing yet. Having more
// pieces than we do is enough to have one we lack: a peer that names only what we hold has
// nothing for us.
bool waits_for_our_request(const ActiveTorrent& t, const TorrentPeerConn& c) {
  return c.first_asked_ms == 0 && t.meta && !t.completed && !t.write_failed && !c.peer_choking &&
         c.peer_bitfield.count() > t.have.count();
}

bool past_grace(const ActiveTorrent& t, const TorrentPeerConn& c, std::uint64_t now_ms) {
  const std::optional<std::uint64_t> end = bt_grace_end_ms(t, c);
  return end && now_ms >= *end;
}

}  // namespace

bool bt_conn_delivers(const TorrentPeerConn& c, std::uint64_t now_ms) {
  return c.last_verified_ms != 0 && now_ms < c.last_verified_ms + kPlaceGraceMs;
}

std::optional<std::uint64_t> bt_grace_end_ms(const ActiveTorrent& t, const TorrentPeerConn& c) {
  if (peer_state(c) != PeerConnState::Connected || waits_for_our_request(t, c)) return std::nullopt;
  return std::max(c.placed_ms, c.first_asked_ms) + kPlaceGraceMs;
}

bool bt_conn_idle(const ActiveTorrent& t, const TorrentPeerConn& c, std::uint64_t now_ms) {
  return past_grace(t, c, now_ms) && c.moved.in_window(now_ms) == 0;
}

bool bt_take_place(ActiveTorrent& t, const TorrentPeerConn* newcomer, std::uint64_t now_ms) {
  std::size_t held = 0;
  TorrentPeerConn* least = nullptr;
  bool least_past_grace = false;
  // Its pace; then, of those as slow, one past its grace first; then the one whose bytes last
  // moved longest ago; then the one placed first.
  std::tuple<MovedRate, bool, std::uint64_t, std::uint64_t> least_key;
  for (TorrentPeerConn& c : t.peers) {
    if (&c == newcomer || peer_state(c) != PeerConnState::Connected) continue;
    ++held;
    // One we have not asked yet is neither taken nor compared: it has had no chance to move.
    const std::optional<std::uint64_t> grace_end = bt_grace_end_ms(t, c);
    if (!grace_end) continue;
    const bool past = now_ms >= *grace_end;
    // Counted from the start of its grace (within the window), over a grace at least: a
    // newcomer just past its grace compares alike with a holder of long standing, and one in
    // its grace by what it moved as if over a whole grace.
    const MovedRate pace = c.moved.rate(now_ms, *grace_end - kPlaceGraceMs, kPlaceGraceMs);
    const auto key = std::make_tuple(pace, !past, c.moved.last_ms(), c.placed_ms);
    if (least == nullptr || key < least_key) {
      least = &c;
      least_key = key;
      least_past_grace = past;
    }
  }
  if (held < kMaxTorrentPeers) return true;
  if (least == nullptr || !least_past_grace || now_ms < t.next_turnover_ms) return false;
  t.next_turnover_ms = now_ms + kTurnoverGapMs;
  set_peer_state(*least, PeerConnState::Closed);
  least->close_reason = "turned out for a newcomer: the slowest";
  bt_set_peer_backoff(t.backoff, least->peer, now_ms + kTurnedOutBackoffMs, now_ms, BackoffScope::Any);
  // Its entry may go for a peer not heard of yet.
  t.known_peers.mark_not_reached(least->peer);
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
        if (bt_conn_idle(t, c, now_ms)) ++idle;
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
    if (const std::optional<std::uint64_t> end = bt_grace_end_ms(t, c)) at(*end);
    if (c.last_verified_ms != 0) at(c.last_verified_ms + kPlaceGraceMs);
    if (const std::uint64_t quiet = c.moved.quiet_from_ms(); quiet != 0) at(quiet);
  }
  return next;
}

}  // namespace router
