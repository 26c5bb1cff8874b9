// Peer connections: the accept queue, inbound handshakes, dialling, the per-connection
// state machine with its time-outs and back-offs, the send buffer and the marking of a
// silent peer's ratchet sessions.
#include "torrent/peer_steps.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "router/destinations.h"
#include "router/peer_log.h"
#include "router/poll_set.h"
#include "router/router.h"
#include "services/peer_leases.h"
#include "services/streams.h"
#include "torrent/engine.h"
#include "torrent/extensions.h"
#include "torrent/peer_places.h"
#include "torrent/block_choice.h"
#include "torrent/wake_deadlines.h"

namespace router {

namespace {

using streaming::StreamState;

constexpr std::uint64_t kBackoffLookupMs = 10'000;
constexpr std::uint64_t kBackoffConnectPublicMs = 20'000;
constexpr std::uint64_t kBackoffConnectLocalMs = 5'000;
constexpr std::uint64_t kBackoffMismatchMs = 15'000;
constexpr std::uint64_t kBackoffHandshakePublicMs = 25'000;
constexpr std::uint64_t kBackoffHandshakeLocalMs = 10'000;
constexpr std::uint64_t kBackoffEofMs = 10'000;
constexpr std::uint64_t kBackoffIdleMs = 15'000;

// The first instant at which each limit of a connection has passed (or, for the keep-alive
// and the LeaseSet2 lookup, at which each is due): its step acts from then on, and the
// loop's wait ends then (next_torrent_peers_wake_ms).
std::uint64_t lookup_limit_due_ms(const TorrentPeerConn& c) { return c.state_since_ms + kLookupTimeoutMs + 1; }
std::uint64_t connect_limit_due_ms(const TorrentPeerConn& c) { return c.state_since_ms + kConnectTimeoutMs + 1; }
std::uint64_t stalled_syn_due_ms(const TorrentPeerConn& c) { return c.state_since_ms + kStalledSynMs + 1; }
std::uint64_t handshake_limit_ms(const Router& r) {
  return r.public_mode ? kHandshakeTimeoutPublicMs : kHandshakeTimeoutLocalMs;
}
std::uint64_t handshake_limit_due_ms(const Router& r, const TorrentPeerConn& c) {
  return c.last_recv_ms + handshake_limit_ms(r) + 1;
}
// Silence counts from the peer's last bytes, or from when it began to hold requests of ours if
// that is later: until then it had nothing of ours to answer.
std::uint64_t idle_limit_due_ms(const TorrentPeerConn& c) {
  return std::max(c.last_recv_ms, c.holds_requests_since_ms) + kIdleTimeoutMs + 1;
}
// Silence ends a connection that holds requests of ours while the torrent asks for blocks: it
// must not hold them for ever. One we asked nothing (a seed we had no use for yet, which may
// send a keep-alive only every two minutes) is not judged by its silence; its place is
// (torrent/peer_places.h). A complete torrent, or one stopped by a write error, asks nothing
// and keeps its quiet peers. None keeps one that leaves bytes waiting in our receive buffer
// (an unfinished frame, or requests while it does not read our answers): those are held in
// the destination's budget for it.
bool idle_limit_applies(const ActiveTorrent& t, const TorrentPeerConn& c) {
  return (!t.completed && !t.write_failed && !c.inflight.empty()) || !c.recv_buf.empty();
}
std::uint64_t keepalive_due_ms(const TorrentPeerConn& c) { return c.last_send_ms + kKeepAliveMs; }
// A waiting stream's bound: its first byte within kInboundSilenceMs, its whole handshake within
// kInboundHandshakeMs.
std::uint64_t inbound_limit_due_ms(const TorrentInboundConn& in) {
  return in.accepted_ms + (in.recv_buf.empty() ? kInboundSilenceMs : kInboundHandshakeMs) + 1;
}

// The next lookup of the peer's LeaseSet2: kLeaseRefreshLookupMs after the last one and,
// while a LeaseSet2 with leases is held (ls), not before the last minute of its life.
std::uint64_t lease_lookup_due_ms(const TorrentPeerConn& c, const netdb::LeaseSet2Ptr& ls, const Now& now) {
  return router::lease_lookup_due_ms(c.last_lookup_ms, ls && !ls->leases.empty() ? ls.get() : nullptr, now);
}

void close_conn(TorrentPeerConn& c, std::string reason) {
  set_peer_state(c, PeerConnState::Closed);
  c.close_reason = std::move(reason);
}

void debug_peer(const Router& r, const common::Hash& peer, std::string_view text) {
  if (r.debug) print_debug_line(true, "[debug] bt peer " + bt_short_b32(peer) + std::string(text));
}

bool same_info_hash(const bittorrent::Handshake& hs, const ActiveTorrent& t) {
  return t.info_hash.size() == hs.info_hash.size() &&
         std::equal(hs.info_hash.begin(), hs.info_hash.end(), t.info_hash.begin());
}

bool supports_extensions(const bittorrent::Handshake& hs) { return (hs.reserved[5] & 0x10) != 0; }

void send_own_handshake(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& s,
                        const ActiveTorrent& torrent, TorrentPeerConn& c, const Now& now) {
  auto hs = bittorrent::encode_handshake(torrent.info_hash, engine.peer_id);
  if (hs) r.bt_send_peer_wire(engine, session, s, c, *hs, now);
}

// What a silence says about the peer's ratchet session. A connect or an established
// connection that hears nothing for long may mean our garlic no longer reaches the peer: its
// LeaseSet2 goes too, so the next dial looks it up afresh. A stalled SYN is only a hint: asked
// through the router-wide reset window. A handshake that never comes: the session alone.
constexpr RatchetMarking kMarkLongSilence{.quiet_s = 15, .remove_lease_set = true, .throttle = false};
constexpr RatchetMarking kMarkStalledSyn{.quiet_s = 10, .remove_lease_set = false, .throttle = true};
constexpr RatchetMarking kMarkHandshakeSilence{.quiet_s = 20, .remove_lease_set = false, .throttle = false};

// How a failure ends a connection besides closing it.
struct PeerFailure {
  std::uint64_t backoff_ms = 0;  // before the peer is dialled again; 0: no back-off
  std::optional<RatchetMarking> marking;
  std::string_view marking_reason;  // the marking's debug reason; empty: the close reason

  static PeerFailure backoff(std::uint64_t ms) {
    PeerFailure f;
    f.backoff_ms = ms;
    return f;
  }
  PeerFailure and_mark(const RatchetMarking& m, std::string_view reason = {}) const {
    PeerFailure f = *this;
    f.marking = m;
    f.marking_reason = reason;
    return f;
  }
};

// One visit of a connection, with what its state's step works on.
struct PeerVisit {
  Router& r;
  TorrentEngine& engine;
  SamSession& session;
  ActiveTorrent& torrent;
  TorrentPeerConn& c;
  const Now& now;
};

// Closes the connection for `reason`, backs the peer off and marks its ratchet session as
// the failure says. The connection is removed at the end of its visit.
void fail_peer(PeerVisit& v, std::string reason, const PeerFailure& failure = PeerFailure()) {
  const std::uint64_t t = v.now.mono_ms;
  // A dial that failed: the peer is no longer one we reached, and its entry may go.
  if (peer_state(v.c) != PeerConnState::Connected) v.torrent.known_peers.mark_not_reached(v.c.peer);
  close_conn(v.c, std::move(reason));
  // A failure of the connection may be the network's or ours: the peer is not dialled for a
  // while, but its own connections are welcome.
  if (failure.backoff_ms != 0) {
    bt_set_peer_backoff(v.torrent.backoff, v.c.peer, t + failure.backoff_ms, t, BackoffScope::Dial);
  }
  if (failure.marking) {
    const std::string_view why = failure.marking_reason.empty() ? v.c.close_reason : failure.marking_reason;
    v.r.bt_mark_peer_ratchet_stale(v.engine, v.session, v.c, *failure.marking, why, v.now);
  }
}

// Appends what the stream received to the connection's buffer, the charge moving with the
// bytes; true when bytes came.
bool take_received(streaming::StreamConnection& s, TorrentPeerConn& c) {
  Bytes got = s.read_available();
  if (got.empty()) return false;
  c.recv_buf.append(got);
  bt_recv_buf_changed(c);
  return true;
}

// LookingUp: once the peer's LeaseSet2 with a lease and a key is known, the stream opens
// and its SYN leaves at once; the lookup has its time limit.
bool step_looking_up(PeerVisit& v) {
  TorrentPeerConn& c = v.c;
  const std::uint64_t t = v.now.mono_ms;
  const netdb::LeaseSet2Ptr ls = v.r.netdb.get_lease_set2(c.peer, v.now.wall_s());
  const auto key = ls && !ls->leases.empty() ? extract_x25519_key(*ls) : std::nullopt;
  if (!key) {
    if (t >= lookup_limit_due_ms(c)) fail_peer(v, "ls2 lookup timeout (30s)", PeerFailure::backoff(kBackoffLookupMs));
    return false;
  }
  auto opened = v.session.streams->connect(c.peer, t, 0, 0);
  if (!opened) {
    fail_peer(v, "stream connect error");
    return true;
  }
  c.stream_id = (*opened)->local_stream_id;
  c.recv_charge = BufferCharge((*opened)->charge().alongside());
  c.remote_x25519.assign(key->begin(), key->end());
  c.lease_gateway = ls->leases.front().gateway;
  c.lease_tunnel_id = ls->leases.front().tunnel_id;
  set_peer_state(c, PeerConnState::Connecting);
  c.state_since_ms = t;
  c.last_flush_ms = t;
  c.publish_gen = v.engine.publish_gen;
  debug_peer(v.r, c.peer, " connecting I2P stream sid=" + std::to_string(c.stream_id));
  v.r.flush_stream_outbound(v.session, **opened, c.peer, c.remote_x25519, *c.lease_gateway, c.lease_tunnel_id, true,
                            v.now);
  return true;
}

// Connecting: an established stream carries our handshake; a reset or the connect limit
// ends the connection, and a SYN long unanswered hints once at a stale ratchet session.
bool step_connecting(PeerVisit& v, streaming::StreamConnection& s) {
  TorrentPeerConn& c = v.c;
  const std::uint64_t t = v.now.mono_ms;
  const std::uint64_t backoff = v.r.public_mode ? kBackoffConnectPublicMs : kBackoffConnectLocalMs;
  if (s.state == StreamState::Established) {
    set_peer_state(c, PeerConnState::HandshakeSent);
    c.last_recv_ms = t;
    debug_peer(v.r, c.peer, " stream connected, sending BT handshake");
    if (!c.handshake_sent) {
      c.handshake_sent = true;
      send_own_handshake(v.r, v.engine, v.session, s, v.torrent, c, v.now);
    }
    return true;
  }
  if (s.state == StreamState::Reset) {
    fail_peer(v, "stream connect reset", PeerFailure::backoff(backoff));
  } else if (t >= connect_limit_due_ms(c)) {
    fail_peer(v, "stream connect timeout (30s)",
              PeerFailure::backoff(backoff).and_mark(kMarkLongSilence, "stream connect timeout"));
  } else if (s.state == StreamState::SynSent && !c.stalled_syn_noted && t >= stalled_syn_due_ms(c)) {
    c.stalled_syn_noted = true;
    v.r.bt_mark_peer_ratchet_stale(v.engine, v.session, c, kMarkStalledSyn, "stalled SYN", v.now);
  }
  return false;
}

// Our dial just connected while the peer's dial to us, taken beside it, is connected too:
// the two crossed. Both sides keep the one dialled by the destination whose hash is lower,
// so that they agree without a word; the other is closed, and nobody is backed off. False
// when ours is the one that goes. Linear in the torrent's connections.
bool settle_crossed_dials(PeerVisit& v) {
  for (TorrentPeerConn& other : v.torrent.peers) {
    if (&other == &v.c || other.peer != v.c.peer || peer_state(other) != PeerConnState::Connected) continue;
    if (v.session.dest_hash < v.c.peer) {
      close_conn(other, "our dial crossed the peer's, and stays");
      return true;
    }
    close_conn(v.c, "our dial crossed the peer's, and gives way");
    return false;
  }
  return true;
}

// HandshakeSent: waits for the peer's 68-byte handshake on our torrent, then the connection
// is Connected and its first messages are handled at once.
bool step_handshake_sent(PeerVisit& v, streaming::StreamConnection& s) {
  TorrentPeerConn& c = v.c;
  const std::uint64_t t = v.now.mono_ms;
  bool did_work = v.r.bt_flush_peer_send_buf(v.engine, v.session, s, c, v.now);
  if (take_received(s, c)) did_work = true;
  if (c.recv_buf.size() >= bittorrent::handshake_size) {
    auto hs = bittorrent::decode_handshake(c.recv_buf.front());
    if (!hs || !same_info_hash(*hs, v.torrent)) {
      fail_peer(v, "bt handshake mismatch", PeerFailure::backoff(kBackoffMismatchMs));
      return did_work;
    }
    bt_pop_front_bytes(c.recv_buf, static_cast<std::int64_t>(bittorrent::handshake_size));
    c.peer_supports_ext = supports_extensions(*hs);
    set_peer_state(c, PeerConnState::Connected);
    c.last_recv_ms = t;
    c.placed_ms = t;
    debug_peer(v.r, c.peer, " handshake OK");
    if (!settle_crossed_dials(v)) return true;
    if (!bt_take_place(v.torrent, &c, t)) {
      // Tried again once the connections that hold the places had time to show their worth.
      close_conn(c, "no place: every connection is in its grace, or one was turned out just now");
      bt_set_peer_backoff(v.torrent.backoff, c.peer, t + kPlaceGraceMs, t, BackoffScope::Dial);
      return true;
    }
    // Reached: kept in the known peers (named again if it was let go meanwhile).
    (void)bt_add_known_peer(v.torrent, c.peer, v.session.dest_hash);
    v.torrent.known_peers.mark_reached(c.peer);
    if (!c.post_handshake_sent) v.r.bt_send_post_handshake(v.engine, v.session, s, v.torrent, c, v.now);
    v.r.bt_process_peer_messages(v.engine, v.session, s, v.torrent, c, v.now);
    return true;
  }
  const std::uint64_t backoff = v.r.public_mode ? kBackoffHandshakePublicMs : kBackoffHandshakeLocalMs;
  if (s.state == StreamState::Reset) {
    fail_peer(v, "stream reset before bt handshake", PeerFailure::backoff(backoff));
  } else if (s.peer_closed && s.recv_buf.empty()) {
    fail_peer(v, "stream eof before bt handshake", PeerFailure::backoff(backoff).and_mark(kMarkHandshakeSilence));
  } else if (t >= handshake_limit_due_ms(v.r, c)) {
    fail_peer(v, "bt handshake timeout (" + std::to_string(handshake_limit_ms(v.r) / 1000) + "s)",
              PeerFailure::backoff(backoff).and_mark(kMarkHandshakeSilence));
  }
  return did_work;
}

// Connected: sends what waits, reads while the receive buffer has room (a full one holds the
// peer back through the stream), handles messages, asks for metadata and blocks, keeps the
// connection alive, and ends it on a reset, the peer's end of stream or a long silence.
bool step_connected(PeerVisit& v, streaming::StreamConnection& s) {
  TorrentPeerConn& c = v.c;
  const std::uint64_t t = v.now.mono_ms;
  bool did_work = v.r.bt_flush_peer_send_buf(v.engine, v.session, s, c, v.now);
  // A full buffer is read no further, but for the rest of an unfinished frame at its front: a
  // frame of the largest length (its 4-byte length beyond kPeerRecvBufMax) must complete.
  const bool room = c.recv_buf.size() < kPeerRecvBufMax || !bt_has_complete_frame(c.recv_buf.front());
  if (room && take_received(s, c)) {
    c.last_recv_ms = t;
    did_work = true;
  }
  // Messages handled, or answers queued: a peer whose waiting requests are read a few a pass
  // has the next pass at once while its send buffer has room.
  const std::size_t before = c.recv_buf.size();
  const std::size_t requests_before = c.requests.size();
  const std::uint64_t queued_before = s.written_bytes() + c.send_buf.size();
  v.r.bt_process_peer_messages(v.engine, v.session, s, v.torrent, c, v.now);
  if (c.recv_buf.size() != before || c.requests.size() != requests_before ||
      s.written_bytes() + c.send_buf.size() != queued_before) {
    did_work = true;
  }
  if (peer_state(c) != PeerConnState::Connected) return did_work;
  if (bt_request_metadata(v.r, v.engine, v.session, s, v.torrent, c, v.now)) did_work = true;
  v.r.bt_schedule_piece_requests(v.engine, v.session, s, v.torrent, c, v.now);
  if (peer_state(c) != PeerConnState::Connected) return did_work;
  if (c.send_buf.empty() && t >= keepalive_due_ms(c)) {
    v.r.bt_send_peer_wire(v.engine, v.session, s, c,
                          bittorrent::encode_peer_message({bittorrent::PeerMessage::KeepAlive{}}), v.now);
  }
  if (s.state == StreamState::Reset) {
    fail_peer(v, "stream reset", PeerFailure::backoff(kBackoffEofMs));
  } else if (s.peer_closed && s.recv_buf.empty() && !bt_has_complete_frame(c.recv_buf.front())) {
    fail_peer(v, "stream eof", PeerFailure::backoff(kBackoffEofMs));
  } else if (idle_limit_applies(v.torrent, c) && t >= idle_limit_due_ms(c)) {
    fail_peer(v, "idle 90s timeout", PeerFailure::backoff(kBackoffIdleMs).and_mark(kMarkLongSilence));
  }
  return did_work;
}

// One visit of a connection; it may end Closed. True when it did something.
bool step_peer(PeerVisit& v) {
  switch (peer_state(v.c)) {
    case PeerConnState::LookingUp: return step_looking_up(v);
    case PeerConnState::Closed: return false;
    case PeerConnState::Connecting:
    case PeerConnState::HandshakeSent:
    case PeerConnState::Connected: break;
  }
  // Every later state has its stream; a connection whose stream went away ends.
  const streaming::ConnectionPtr s = find_stream_by_id(v.session.streams->connections, v.c.stream_id);
  if (!s) {
    fail_peer(v, "missing stream");
    return false;
  }
  switch (peer_state(v.c)) {
    case PeerConnState::Connecting: return step_connecting(v, *s);
    case PeerConnState::HandshakeSent: return step_handshake_sent(v, *s);
    case PeerConnState::Connected: return step_connected(v, *s);
    case PeerConnState::LookingUp:
    case PeerConnState::Closed: break;
  }
  return false;
}

}  // namespace

void bt_close_stream(Router& r, SamSession& session, std::uint32_t stream_id, const Now& now) {
  if (!session.streams || stream_id == 0) return;
  // The CLOSE leaves now (a connect's once a SYN-ACK gives the peer's id); the stream pass
  // resends it until the peer acknowledges it.
  if (const streaming::ConnectionPtr s = session.streams->release(stream_id, now.mono_ms)) {
    flush_to_peer_lease(r, session, *s, false, now);  // without a LeaseSet2, the stream pass sends it later
  }
}

void bt_start_lease_lookup(Router& r, const common::Hash& peer, const Now& now) {
  if (r.has_pending_lookup(peer, LookupKind::LeaseSet)) return;
  // A lookup that cannot start now is started again at the connection's next lookup time
  // or, while dialling, the lookup limit closes the connection and backs the peer off.
  (void)r.start_polled_lease_set_lookup(peer, now);
}

void bt_recv_buf_changed(TorrentPeerConn& c) {
  c.recv_buf.shed_spare();
  c.recv_charge.set(c.recv_buf.size());
}

bool bt_has_complete_frame(ByteView buffer) {
  if (buffer.size() < 4) return false;
  const std::uint64_t length = (std::uint64_t{buffer[0]} << 24) | (std::uint64_t{buffer[1]} << 16) |
                               (std::uint64_t{buffer[2]} << 8) | std::uint64_t{buffer[3]};
  return buffer.size() >= 4 + length;
}

namespace {

// Moves what the stream received of the handshake into the waiting entry: the handshake alone
// is read, what follows waits in the stream for the connection. True when bytes came.
bool read_handshake_bytes(TorrentInboundConn& in, streaming::StreamConnection& s) {
  const ByteView unread = s.unread();
  const std::size_t n = std::min(unread.size(), bittorrent::handshake_size - in.recv_buf.size());
  if (n == 0) return false;
  in.recv_buf.insert(in.recv_buf.end(), unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(n));
  s.mark_read(n);
  in.recv_charge.set(in.recv_buf.size());
  return true;
}

// A stream whose peer reset it, or closed it with nothing left to read, before its handshake
// came: it never completes one.
bool ended_before_handshake(const streaming::StreamConnection& s) {
  return s.state == StreamState::Reset || (s.peer_closed && s.recv_buf.empty());
}

// What a stream of the newcomer's peer finds in a full waiting list (see kMaxInboundWaiting):
// the place of the oldest silent stream of the peer that holds the most places among the
// peers with a silent stream (of peers with as many, the one whose silent stream is oldest),
// when the newcomer's peer holds fewer. Without such a place, the newcomer waits first in the
// accept queue while its peer holds fewer places than some other peer (those are streams that
// have sent bytes: their bounds free places); else it is closed. The list is oldest first;
// sorting it by peer costs n log n of its bounded length.
struct WaitingPlace {
  std::optional<std::size_t> place;
  bool wait = false;
};
WaitingPlace place_to_give(const std::vector<TorrentInboundConn>& waiting, const common::Hash& newcomer) {
  std::vector<std::size_t> by_peer(waiting.size());
  for (std::size_t i = 0; i < by_peer.size(); ++i) by_peer[i] = i;
  std::sort(by_peer.begin(), by_peer.end(), [&](std::size_t x, std::size_t y) {
    const auto order = waiting[x].peer <=> waiting[y].peer;
    return order != 0 ? order < 0 : x < y;
  });
  std::size_t own = 0;
  std::size_t most = 0;      // places of the peer whose silent stream would give its place
  std::size_t most_any = 0;  // places of the peer that holds the most
  std::optional<std::size_t> place;
  for (std::size_t run = 0; run < by_peer.size();) {
    const common::Hash& peer = waiting[by_peer[run]].peer;
    std::size_t end = run;
    std::optional<std::size_t> oldest_silent;  // positions ascend within a peer's run
    for (; end < by_peer.size() && waiting[by_peer[end]].peer == peer; ++end) {
      if (!oldest_silent && waiting[by_peer[end]].recv_buf.empty()) oldest_silent = by_peer[end];
    }
    const std::size_t held = end - run;
    if (peer == newcomer) own = held;
    most_any = std::max(most_any, held);
    if (oldest_silent && (held > most || (held == most && *oldest_silent < *place))) {
      most = held;
      place = oldest_silent;
    }
    run = end;
  }
  if (place && own < most) return {.place = place, .wait = false};
  return {.place = std::nullopt, .wait = own < most_any};
}

// A stream taken from the accept queue joins the waiting list, what it received read at once;
// its SYN reply leaves at once when the peer's LeaseSet2 is known.
void add_waiting(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& s,
                 const Now& now) {
  TorrentInboundConn in;
  in.stream_id = s.local_stream_id;
  in.peer = s.peer_hash;
  in.recv_charge = BufferCharge(s.charge().alongside());
  (void)read_handshake_bytes(in, s);  // the handshake step looks at what came
  in.lease_gateway = r.router_hash();
  in.lease_tunnel_id = session.tunnel_id;
  in.accepted_ms = now.mono_ms;
  if (const netdb::LeaseSet2Ptr ls = r.netdb.get_lease_set2(s.peer_hash, now.wall_s()); ls && !ls->leases.empty()) {
    in.lease_gateway = ls->leases.front().gateway;
    in.lease_tunnel_id = ls->leases.front().tunnel_id;
    if (const auto key = extract_x25519_key(*ls)) in.remote_x25519.assign(key->begin(), key->end());
  }
  if (in.remote_x25519.size() == 32) {
    r.flush_stream_outbound(session, s, in.peer, in.remote_x25519, in.lease_gateway, in.lease_tunnel_id, true, now);
  }
  engine.inbound.push_back(std::move(in));
}

// Takes at most kMaxInboundPerPass streams from the accept queue to wait for their handshake.
// A full list gives a silent stream's place, leaves the newcomer first in the accept queue, or
// closes it (see place_to_give). A stream whose whole handshake came needs no place (the
// handshake step after this one handles it): while the first waits, such streams behind it are
// taken past it. New entries are appended; first_new is kept the position of the first. True
// when one was taken.
bool take_inbound_streams(Router& r, TorrentEngine& engine, SamSession& session, const Now& now,
                          std::size_t& first_new) {
  streaming::StreamManager& streams = *session.streams;
  bool did_work = false;
  for (std::size_t taken = 0; taken < kMaxInboundPerPass && !streams.accept_queue.empty(); ++taken) {
    const streaming::ConnectionPtr s = streams.accept_queue.front();
    const bool needs_place =
        engine.inbound.size() >= kMaxInboundWaiting && s->unread().size() < bittorrent::handshake_size;
    WaitingPlace found;
    if (needs_place && !ended_before_handshake(*s)) found = place_to_give(engine.inbound, s->peer_hash);
    if (found.wait) {
      // It waits in the accept queue, within its floor and the queue's bound, for a place or
      // for its handshake. Taken past it, a stream waits no more, as one taken from the front.
      std::vector<streaming::ConnectionPtr> whole;
      for (const streaming::ConnectionPtr& c : streams.accept_queue) {
        if (taken + whole.size() < kMaxInboundPerPass && c->unread().size() >= bittorrent::handshake_size) {
          whole.push_back(c);
        }
      }
      for (const streaming::ConnectionPtr& c : whole) {
        streams.accept_queue.erase(c);
        c->accept_by_ms.reset();
        add_waiting(r, engine, session, *c, now);
        did_work = true;
      }
      break;
    }
    streams.accept_queue.pop_front();
    did_work = true;
    if (needs_place && !found.place) {
      bt_close_stream(r, session, s->local_stream_id, now);
      continue;
    }
    if (found.place) {
      bt_close_stream(r, session, engine.inbound[*found.place].stream_id, now);
      engine.inbound.erase(engine.inbound.begin() + static_cast<std::ptrdiff_t>(*found.place));
      if (*found.place < first_new) --first_new;
    }
    add_waiting(r, engine, session, *s, now);
  }
  return did_work;
}

// Whether an inbound handshake of the peer makes a connection of the torrent, and the
// connection of the peer it takes the place of (none: it stands beside the others).
struct InboundPlace {
  bool taken = false;
  TorrentPeerConn* replaces = nullptr;
};

// One connection per peer and torrent once connected, and a place for it by the torrent's
// rule (torrent/peer_places.h): a peer connected already is refused, and so is a new one at a
// full torrent where no connection is past its grace (or within the turnover gap). Our dial
// of the peer still looking up its LeaseSet2 has no stream, and the peer's connection takes
// its place. A dial of ours under way may never be answered (or may be crossing the peer's dial to us): the peer's connection
// stands beside it, and once both are connected one goes (see settle_crossed_dials). Linear
// in the torrent's connections, which its places and dials bound.
InboundPlace place_inbound(ActiveTorrent& torrent, const common::Hash& peer, std::uint64_t now_ms) {
  TorrentPeerConn* same = nullptr;
  for (TorrentPeerConn& c : torrent.peers) {
    if (peer_state(c) != PeerConnState::Closed && c.peer == peer) same = &c;
  }
  if (same != nullptr && peer_state(*same) == PeerConnState::Connected) return {};
  if (!bt_take_place(torrent, nullptr, now_ms)) return {};
  const bool looking_up = same != nullptr && peer_state(*same) == PeerConnState::LookingUp;
  return {.taken = true, .replaces = looking_up ? same : nullptr};
}

// The connection of an inbound peer whose handshake named the torrent: Connected, answered
// with our handshake and the post-handshake messages, its further bytes read and handled at
// once. The handshake's charge moves to it.
TorrentPeerConn accept_inbound_peer(Router& r, TorrentEngine& engine, SamSession& session,
                                    streaming::StreamConnection& s, ActiveTorrent& torrent, TorrentInboundConn& in,
                                    const bittorrent::Handshake& hs, const Now& now) {
  // Named among the known peers only once it brings a block of a piece that verifies: a hash
  // that dialled us and left with nothing to show is not dialled back.
  TorrentPeerConn c;
  c.peer = in.peer;
  c.dialled_in = true;
  set_peer_state(c, PeerConnState::Connected);
  c.state_since_ms = c.last_recv_ms = c.last_send_ms = c.last_flush_ms = c.placed_ms = now.mono_ms;
  c.last_lookup_ms = 0;
  c.publish_gen = engine.publish_gen;
  c.stream_id = in.stream_id;
  c.remote_x25519 = in.remote_x25519;
  c.lease_gateway = in.lease_gateway;
  c.lease_tunnel_id = in.lease_tunnel_id;
  c.recv_charge = std::move(in.recv_charge);
  bt_recv_buf_changed(c);  // the handshake is handled
  // What followed the handshake joins the buffer; the messages below are handled from the
  // buffer whether or not any came, so whether bytes came does not matter here.
  (void)take_received(s, c);
  c.handshake_sent = true;
  c.peer_supports_ext = supports_extensions(hs);
  if (r.debug) print_debug_line(true, "[debug] bt inbound peer " + bt_short_b32(c.peer) + " handshake OK");
  send_own_handshake(r, engine, session, s, torrent, c, now);
  if (!c.post_handshake_sent) r.bt_send_post_handshake(engine, session, s, torrent, c, now);
  r.bt_process_peer_messages(engine, session, s, torrent, c, now);
  return c;
}

// Reads the handshakes of the waiting streams from position first on: one that names a
// running torrent becomes its connection; one that fails, names none, or does not come in time
// is closed.
bool step_inbound_handshakes(Router& r, TorrentEngine& engine, SamSession& session, const Now& now, std::size_t first) {
  bool did_work = false;
  for (std::size_t i = first; i < engine.inbound.size();) {
    TorrentInboundConn& in = engine.inbound[i];
    const auto drop = [&] { engine.inbound.erase(engine.inbound.begin() + static_cast<std::ptrdiff_t>(i)); };
    const streaming::ConnectionPtr s = find_stream_by_id(session.streams->connections, in.stream_id);
    if (!s) {
      drop();
      did_work = true;
      continue;
    }
    if (read_handshake_bytes(in, *s)) did_work = true;
    if (in.recv_buf.size() < bittorrent::handshake_size) {
      if (ended_before_handshake(*s) || now.mono_ms >= inbound_limit_due_ms(in)) {
        bt_close_stream(r, session, in.stream_id, now);
        drop();
        did_work = true;
        continue;
      }
      ++i;
      continue;
    }
    did_work = true;
    auto hs = bittorrent::decode_handshake(in.recv_buf);
    ActiveTorrent* torrent = hs ? bt_find_torrent_by_ih(engine.torrents, hs->info_hash) : nullptr;
    // A peer that broke the exchange on purpose does not come back through our door either.
    const bool refused = torrent && bt_peer_refused(torrent->backoff, in.peer, now.mono_ms);
    if (refused && r.debug) {
      print_debug_line(true, "[debug] bt inbound peer " + bt_short_b32(in.peer) + " refused (backed off)");
    }
    InboundPlace place;
    if (torrent && !torrent->paused && !refused) {
      place = place_inbound(*torrent, in.peer, now.mono_ms);
      if (!place.taken && r.debug) {
        print_debug_line(true, "[debug] bt inbound peer " + bt_short_b32(in.peer) +
                                   " refused (connected already, or no place: none past its grace)");
      }
    }
    if (!place.taken) {
      bt_close_stream(r, session, in.stream_id, now);
      drop();
      continue;
    }
    if (place.replaces != nullptr) close_conn(*place.replaces, "the peer's own connection replaces it");
    torrent->peers.push_back(accept_inbound_peer(r, engine, session, *s, *torrent, in, *hs, now));
    drop();
  }
  return did_work;
}

}  // namespace

bool bt_step_inbound(Router& r, TorrentEngine& engine, SamSession& session, const Now& now) {
  // The waiting streams are read before new ones come: a place is given up only by a stream
  // that has sent nothing. The new ones are read as they are taken, and handled at once.
  const bool stepped = step_inbound_handshakes(r, engine, session, now, 0);
  std::size_t first_new = engine.inbound.size();
  const bool taken = take_inbound_streams(r, engine, session, now, first_new);
  const bool handled = step_inbound_handshakes(r, engine, session, now, first_new);
  return stepped || taken || handled;
}

bool bt_step_torrent_peers(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent,
                           const Now& now) {
  bool did_work = false;
  const std::uint64_t t = now.mono_ms;
  bt_drop_expired_backoffs(torrent.backoff, t);

  if (const std::size_t want = bt_dials_wanted(torrent, t); want > 0) {
    // The peers with a connection, sorted: a known peer is looked up in them and in the
    // back-offs, not searched for, so the turns cost n log n in the lists a party can grow.
    std::vector<common::Hash> connected;
    connected.reserve(torrent.peers.size());
    for (const TorrentPeerConn& c : torrent.peers) connected.push_back(c.peer);
    std::sort(connected.begin(), connected.end());
    const auto dialable = [&](const common::Hash& peer) {
      return peer != session.dest_hash && !bt_peer_backed_off(torrent.backoff, peer, t) &&
             !std::binary_search(connected.begin(), connected.end(), peer);
    };
    for (const common::Hash& peer : torrent.known_peers.take_dial_turns(want, dialable)) {
      bt_start_lease_lookup(r, peer, now);
      debug_peer(r, peer, " queuing LS2 lookup");
      TorrentPeerConn c;
      c.peer = peer;
      set_peer_state(c, PeerConnState::LookingUp);
      c.state_since_ms = c.last_recv_ms = c.last_send_ms = c.last_lookup_ms = t;
      torrent.peers.push_back(std::move(c));
      did_work = true;
    }
  }

  for (std::size_t i = 0; i < torrent.peers.size();) {
    TorrentPeerConn& c = torrent.peers[i];
    PeerVisit visit{r, engine, session, torrent, c, now};
    if (step_peer(visit)) did_work = true;
    if (peer_state(c) != PeerConnState::Closed) {
      ++i;
      continue;
    }
    debug_peer(r, c.peer, " closed (" + c.close_reason + ")");
    bt_conn_leaves(torrent, c, now.mono_ms);
    bt_close_stream(r, session, c.stream_id, now);
    torrent.peers.erase(torrent.peers.begin() + static_cast<std::ptrdiff_t>(i));
    did_work = true;
  }
  return did_work;
}

// The inbound handshake limit, the back-offs of running torrents (a peer may be dialled or
// asked again once its back-off ends), and each connection's limits by its state: the
// LeaseSet2 wait (at once when it came), the connect limit and the stalled-SYN check, the
// handshake limit, the idle limit and keep-alive, and the LeaseSet2 lookups of connections
// that send.
std::uint64_t next_torrent_peers_wake_ms(const Router& r, const Now& now) {
  if (bt_stepped_engine(r) == nullptr) return kNoWakeDeadline;
  const TorrentEngine& engine = *r.torrent_engine;
  const SamSession& session = *Router::find_session_by_id(r.sessions, engine.session_id);
  const streaming::StreamManager& streams = *session.streams;
  const std::uint32_t now_s = now.wall_s();
  std::uint64_t wake = kNoWakeDeadline;
  const auto due = [&](std::uint64_t at) { wake = std::min(wake, std::max(at, now.mono_ms)); };
  for (const TorrentInboundConn& in : engine.inbound) {
    if (in.recv_buf.size() < bittorrent::handshake_size) due(inbound_limit_due_ms(in));
  }
  for (const ActiveTorrent& torrent : engine.torrents) {
    if (torrent.paused) continue;
    if (const std::optional<std::uint64_t> end = bt_next_backoff_end_ms(torrent.backoff)) due(*end);
    // A connection whose grace ends, that stops delivering, or over which nothing moved in the
    // window may let a downloading torrent dial.
    if (!torrent.completed && !torrent.known_peers.empty()) {
      if (const std::optional<std::uint64_t> at = bt_next_place_change_ms(torrent, now.mono_ms)) due(*at);
    }
    for (const TorrentPeerConn& c : torrent.peers) {
      switch (peer_state(c)) {
        case PeerConnState::LookingUp: {
          const netdb::LeaseSet2Ptr ls = r.netdb.get_lease_set2(c.peer, now_s);
          due(ls && !ls->leases.empty() && extract_x25519_key(*ls) ? now.mono_ms : lookup_limit_due_ms(c));
          break;
        }
        case PeerConnState::Connecting: {
          due(connect_limit_due_ms(c));
          const streaming::ConnectionPtr s = find_stream_by_id(streams.connections, c.stream_id);
          if (s && s->state == StreamState::SynSent && !c.stalled_syn_noted) due(stalled_syn_due_ms(c));
          break;
        }
        case PeerConnState::HandshakeSent:
          due(lease_lookup_due_ms(c, r.netdb.get_lease_set2(c.peer, now_s), now));
          due(handshake_limit_due_ms(r, c));
          break;
        case PeerConnState::Connected:
          due(lease_lookup_due_ms(c, r.netdb.get_lease_set2(c.peer, now_s), now));
          if (c.send_buf.empty()) due(keepalive_due_ms(c));
          if (idle_limit_applies(torrent, c)) due(idle_limit_due_ms(c));
          break;
        case PeerConnState::Closed: break;
      }
    }
  }
  return wake;
}

void Router::bt_mark_peer_ratchet_stale(TorrentEngine& engine, SamSession& session, const TorrentPeerConn& conn,
                                        const RatchetMarking& marking, std::string_view reason, const Now& now) {
  for (const ActiveTorrent& t : engine.torrents) {
    for (const TorrentPeerConn& other : t.peers) {
      if (&other != &conn && other.peer == conn.peer && peer_state(other) == PeerConnState::Connected) return;
    }
  }
  const std::uint32_t now_s = now.wall_s();
  if (conn.remote_x25519.size() == 32 && session.ratchet &&
      session.ratchet->has_active_session(conn.remote_x25519, now_s)) {
    const std::uint32_t last = session.ratchet->last_recv_sec(conn.remote_x25519);
    bool stale = last == 0 || std::uint64_t{last} + marking.quiet_s < now_s;
    if (marking.throttle) {
      const bool granted = try_acquire_ratchet_reset(conn.peer, now.mono_ms, kRatchetResetWindowMs);
      stale = stale && granted;
    }
    if (stale) {
      session.ratchet->mark_send_stale(conn.remote_x25519);
      if (debug) {
        print_debug_line(true, "[debug] bt peer " + bt_short_b32(conn.peer) + " marking ECIES ratchet send-stale (" +
                                   std::string(reason) + ")");
      }
    }
  }
  if (marking.remove_lease_set) netdb.remove_lease_set2(conn.peer);
}

bool Router::bt_flush_peer_send_buf(TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                                    TorrentPeerConn& conn, const Now& now) {
  const std::uint32_t now_s = now.wall_s();
  const std::uint64_t t = now.mono_ms;
  const netdb::LeaseSet2Ptr ls = netdb.get_lease_set2(conn.peer, now_s);
  if (t >= lease_lookup_due_ms(conn, ls, now)) {
    conn.last_lookup_ms = t;
    bt_start_lease_lookup(*this, conn.peer, now);
  }
  if (ls && !ls->leases.empty()) {
    conn.lease_gateway = ls->leases.front().gateway;
    conn.lease_tunnel_id = ls->leases.front().tunnel_id;
    if (const auto key = extract_x25519_key(*ls)) conn.remote_x25519.assign(key->begin(), key->end());
  }
  if (conn.send_buf.empty()) return false;
  auto accepted = stream.write(conn.send_buf.front(), t);
  if (!accepted || *accepted == 0) return false;
  bt_pop_front_bytes(conn.send_buf, static_cast<std::int64_t>(*accepted));
  conn.last_send_ms = t;
  const bool attach = own_lease_set_due(engine.publish_gen != conn.publish_gen, conn.last_flush_ms, t);
  if (conn.remote_x25519.size() == 32 && conn.lease_gateway) {
    flush_stream_outbound(session, stream, conn.peer, conn.remote_x25519, *conn.lease_gateway, conn.lease_tunnel_id,
                          attach, now);
    if (attach) {
      conn.last_flush_ms = t;
      conn.publish_gen = engine.publish_gen;
    }
  }
  return true;
}

void Router::bt_send_peer_wire(TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                               TorrentPeerConn& conn, ByteView encoded, const Now& now) {
  // Serving stops well before this; only a peer that reads nothing at all gets here.
  if (conn.send_buf.size() + encoded.size() > kPeerSendBufMax + kMaxServedRequest + 64) {
    close_conn(conn, "send buffer full");
    return;
  }
  conn.send_buf.append(encoded);
  // Whether the stream took bytes now does not matter here: what it did not take waits in
  // the send buffer for the next flush.
  (void)bt_flush_peer_send_buf(engine, session, stream, conn, now);
}

}  // namespace router
