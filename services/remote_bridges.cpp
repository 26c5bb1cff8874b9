// Remote stream bridges: a local socket (a SAM client's or a browser's) joined to an I2P
// streaming connection of a local session. Nothing here waits on the socket: stream data
// goes out through the bridge's bounded to_local queue as far as the socket takes it, and
// local bytes wait in pending_out until the stream's window takes them. The socket is read
// only while pending_out and the bridge's charge of the router's send budget have room: its
// peer's share, and its floor or else the router's tally, so that however busy other bridges
// keep the tally, each reads its client up to the floor. What the bridge holds either way is
// charged after each of its steps (RemoteStreamBridge).
//
// Closing keeps every byte: when the local side ends, pending_out is still written into
// the stream, the CLOSE follows only once it is all in, and the bridge goes when the
// stream has closed both ways with everything acknowledged and delivered, when the peer
// resets it, when the streaming layer gives the peer up, or when its stream leaves the
// session's list (its place taken by another peer's stream).
//
// A browser's bridge carries one request: of the browser's bytes only its request's body
// reaches the stream (what follows is read and dropped), and once the site's answer is
// written out the browser's side ends.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "ntcp2_net/glue.h"
#include "router/destinations.h"
#include "router/peer_log.h"
#include "router/poll_set.h"
#include "router/router.h"
#include "services/bridge_hand_over.h"
#include "services/http_answer_head.h"
#include "services/http_proxy_pages.h"
#include "services/http_request_body.h"
#include "services/remote_bridge.h"
#include "services/streams.h"
#include "services/wake_deadlines.h"

namespace router {

namespace {

using streaming::StreamState;

// Bytes read from the local socket per bridge and pass, at most: enough to fill a stream
// window several times over, so that a pass never leaves the window idle for want of
// local bytes (pending_out's own bound still stops the reads while the stream lags).
constexpr std::size_t kLocalReadPerPass = 64 * 1024;
// A connect must be answered within this long (public mode allows for real tunnels).
constexpr std::uint64_t kConnectTimeoutPublicMs = 30000;
constexpr std::uint64_t kConnectTimeoutLocalMs = 12000;
// A SYN unanswered this long asks for a fresh ratchet session with the peer, at most once
// per peer in the reset window, when the peer has not been heard from for the quiet time.
constexpr std::uint64_t kSynStallMs = 7000;
constexpr std::uint64_t kRatchetResetWindowMs = 12000;
constexpr std::uint32_t kSynStallQuietS = 8;
// A failed connect forgets the peer's LeaseSet2 and ratchet state unless it was heard
// from this recently.
constexpr std::uint32_t kFailedConnectQuietS = 15;
// After a failed connect's answer is out, the client has this long to hang up before its
// socket is closed.
constexpr std::uint64_t kFinishLingerMs = 2000;

// The first instant at which each limit of a bridge has passed: its step acts from then on,
// and the loop's wait ends then (next_remote_bridges_wake_ms).
std::uint64_t syn_stall_due_ms(const RemoteStreamBridge& b) { return b.started_ms + kSynStallMs + 1; }
std::uint64_t connect_due_ms(const Router& r, const RemoteStreamBridge& b) {
  return b.started_ms + (r.public_mode ? kConnectTimeoutPublicMs : kConnectTimeoutLocalMs) + 1;
}
std::uint64_t finish_due_ms(const RemoteStreamBridge& b) { return b.finishing_ms + kFinishLingerMs + 1; }

// Bytes of the router's own for the client (a reply, a status line, a failed connect's
// answer): while no byte of the stream is queued yet they count among own_ahead.
void queue_own(RemoteStreamBridge& b, ByteView bytes) {
  const bool all_own = b.own_ahead == b.to_local.size();
  b.to_local.append(bytes);
  if (all_own) b.own_ahead = b.to_local.size();
}

void queue_line(RemoteStreamBridge& b, std::string_view line) {
  queue_own(b, as_bytes(line));
  queue_own(b, as_bytes("\n"));
}

bool writable_state(StreamState s) { return s == StreamState::SynSent || s == StreamState::Established; }

// Sends what the socket takes of to_local; a failed send ends the way to the local side
// (what was queued for it is dropped). True when something moved or failed.
[[nodiscard]] bool flush_local(RemoteStreamBridge& b) {
  if (b.local_failed || b.to_local.empty()) return false;
  auto sent = send_queued(b.socket, b.to_local);
  if (!sent) {
    b.local_failed = true;
    b.local_done = true;  // a socket that cannot be written is not read either
    b.to_local.clear();
    b.own_ahead = 0;
    return true;
  }
  b.own_ahead -= std::min(b.own_ahead, *sent);
  return *sent > 0;
}

// Offers pending_out to the stream; bytes it does not take stay. In a state that can no
// longer carry data (the peer reset, or the stream closed) they are dropped.
[[nodiscard]] bool offer_pending(RemoteStreamBridge& b, streaming::StreamConnection& c, std::uint64_t now_ms) {
  if (b.pending_out.empty()) return false;
  if (!writable_state(c.state)) {
    b.pending_out.clear();
    return true;
  }
  auto taken = c.write(b.pending_out.front(), now_ms);
  if (!taken || *taken == 0) return false;
  b.pending_out.consume(*taken);
  return true;
}

// What the bridge holds of the peer's bytes for its local client, charged as the stream they
// came from charges them (the first call binds the charge alongside the connection's, under
// its floor): moved from the stream, they are neither lost to the budget nor counted twice,
// and they fitted when the connection took them.
//
// The router's own bytes ahead of them are not the peer's and are not charged (own_ahead):
// the replies the client had not taken when its socket came to the bridge (at most
// kLocalQueueCapacity, the bound its reply queue held them within, uncharged there too), the
// destination or status line, a failed connect's answer (a status line or the 504 page).
// They cannot wait for room, and charged they would let a client that leaves its replies
// unread take the peer's share and the tallies' room, beyond any floor.
//
// A site's answer head is charged, without a check, as the site's bytes it is made of,
// rewritten. The rewrite adds at most half a head's bytes and the close line
// (kMaxAnswerHeadOutput), so at most a third of what to_local holds (which answer_read_room
// keeps within kLocalQueueCapacity) and the close line go unchecked, and one 502 page that
// takes the place of a refused head. It is the site's doing and charged to the site's share;
// checked, a head would wait in its stream while the tallies are full, where the body after
// it passes (bytes moved out of a stream need no room).
void charge_for_local(RemoteStreamBridge& b, const streaming::StreamConnection* c) {
  if (!b.held_for_local.bound() && c != nullptr) b.held_for_local = c->charge().alongside();
  b.held_for_local.set(b.to_local.size() - std::min(b.own_ahead, b.to_local.size()) + b.answer.pending.size());
}

// What the bridge's client wrote that the network has not taken: in pending_out, and in the
// stream until the peer acknowledges it; charged to the router's send budget under the peer,
// with a stream's floor (the first call binds the charge).
void charge_for_network(Router& r, RemoteStreamBridge& b, const streaming::StreamConnection* c) {
  if (!b.held_for_network.bound()) {
    b.held_for_network = streaming::HeldBytes(r.stream_send_budget, b.peer_hash, streaming::kStreamFloor);
  }
  b.held_for_network.set(b.pending_out.size() + (c != nullptr ? c->unsent_bytes() : 0));
}

void begin_closing(RemoteStreamBridge& b, streaming::StreamConnection& c, std::uint64_t now_ms) {
  if (b.closing) return;
  b.closing = true;
  if (b.close_started_ms == 0) b.close_started_ms = now_ms;
  // A CLOSE that cannot be signed leaves the stream to its close limit, as a peer that never
  // answers would.
  (void)c.close(now_ms);
}

}  // namespace

bool Router::has_active_bridge_to(const common::Hash& peer) const {
  return std::any_of(remote_bridges.begin(), remote_bridges.end(), [&](const RemoteStreamBridge& b) {
    return !b.removed && !b.finishing && b.peer_hash == peer && b.state == RemoteBridgeState::Established && !b.closing;
  });
}

void Router::initiate_remote_stream(std::int32_t client_id, const SamSession& given, const common::Destination& peer,
                                    const common::LeaseSet2& lease_set, bool silent, std::uint32_t from_port,
                                    std::uint32_t to_port, const Now& now) {
  SamClientConn* client = find_sam_client(client_id);
  if (client == nullptr || client->closed) return;
  SamSession* session = find_session_by_id(sessions, given.id);
  auto fail = [&](std::string_view line) {
    if (!silent) send_sam_line(*client, line);
    close_sam_client(*client);
  };
  if (session == nullptr || !session->streams) {
    fail("STREAM STATUS RESULT=I2P_ERROR");
    return;
  }
  const std::optional<std::array<std::uint8_t, 32>> key = extract_x25519_key(lease_set);
  if (!key || lease_set.leases.empty()) {
    fail("STREAM STATUS RESULT=CANT_REACH_PEER");
    return;
  }
  const common::Hash peer_hash = peer.keys_and_cert.hash();
  const common::Lease2& first = lease_set.leases.front();
  if (debug) {
    print_debug_line(debug, "[debug] initiating remote stream to " + peer_hash.to_b32_address() +
                                " leases=" + std::to_string(lease_set.leases.size()) +
                                " keys=" + std::to_string(lease_set.encryption_keys.size()) + " first_gw=" +
                                first.gateway.to_b32_address() + " tid=" + std::to_string(first.tunnel_id));
  }
  auto opened = session->streams->connect(peer_hash, now.mono_ms, static_cast<std::uint16_t>(from_port),
                                          static_cast<std::uint16_t>(to_port));
  if (!opened) {
    fail("STREAM STATUS RESULT=I2P_ERROR");
    return;
  }
  const streaming::ConnectionPtr connection = *opened;

  RemoteStreamBridge b = connecting_remote_bridge(std::move(client->socket), {.session_id = session->id,
                                                                              .peer_hash = peer_hash,
                                                                              .peer_x25519 = *key,
                                                                              .lease = first,
                                                                              .stream_id = connection->local_stream_id,
                                                                              .now_ms = now.mono_ms,
                                                                              .silent = silent});
  // Replies the client has not read yet go first; bytes it sent behind its command line
  // reach the peer first.
  b.to_local = std::move(client->out);
  b.own_ahead = b.to_local.size();
  b.pending_out.append(untaken_input(*client));
  b.owned_sessions = std::move(client->created_sessions);
  client->created_sessions.clear();
  client->inbuf.clear();
  client->line = {};
  client->out.clear();
  client->state = SamClientState::Bridged;
  remote_bridges.push_back(std::move(b));
  flush_to_peer_lease(*this, *session, *connection, true, now);
}

namespace {

// Pass 1: each SAM client waiting in STREAM ACCEPT on a session takes the oldest inbound
// connection of its accept queue.
bool hand_over_inbound(Router& r, const Now& now) {
  bool did_work = false;
  for (std::size_t si = 0; si < r.sessions.size(); ++si) {
    SamSession& session = r.sessions[si];
    if (!session.streams) continue;
    for (SamClientConn& client : r.sam_clients) {
      if (client.closed || client.state != SamClientState::Accepting || client.accept_id != session.id) continue;
      if (session.streams->accept_queue.empty()) break;
      const streaming::ConnectionPtr connection = session.streams->accept_queue.front();
      session.streams->accept_queue.pop_front();
      // One its peer reset while it waited is over: the client waits for the next.
      if (!connection->peer_destination || connection->state == StreamState::Reset) {
        session.streams->release(connection->local_stream_id, now.mono_ms);
        did_work = true;
        continue;
      }
      const common::Destination& peer = *connection->peer_destination;

      // The destination's own key counts when it is an X25519 key (the only 32-byte kind).
      Bytes key0 = peer.keys_and_cert.crypto_public_key();
      if (key0.size() != 32) key0.clear();
      common::Hash gateway = r.router_hash();
      std::uint32_t tunnel_id = 0;
      Bytes key = key0;
      if (const netdb::LeaseSet2Ptr ls = r.netdb.get_lease_set2(connection->peer_hash, now.wall_s());
          ls && !ls->leases.empty()) {
        gateway = ls->leases.front().gateway;
        tunnel_id = ls->leases.front().tunnel_id;
        if (auto k = extract_x25519_key(*ls)) key.assign(k->begin(), k->end());
      }

      BridgedClient taken = take_for_bridge(client);
      RemoteStreamBridge b;
      b.to_local = std::move(taken.unsent);
      b.own_ahead = b.to_local.size();
      if (!client.silent) queue_line(b, peer.to_base64());
      b.session_id = session.id;
      b.peer_hash = connection->peer_hash;
      b.peer_x25519 = key;
      b.gateway = gateway;
      b.tunnel_id = tunnel_id;
      b.stream_id = connection->local_stream_id;
      b.state = RemoteBridgeState::Established;
      b.silent = client.silent;
      b.started_ms = now.mono_ms;
      b.pending_out.append(taken.read_ahead);
      b.socket = std::move(taken.socket);
      b.owned_sessions = std::move(taken.created_sessions);
      // The hand-over is work of the pass whatever the first send moves.
      (void)flush_local(b);
      r.remote_bridges.push_back(std::move(b));
      flush_to_peer_lease(r, session, *connection, true, now);
      did_work = true;
    }
  }
  return did_work;
}

// Pass 2: a SYN that has gone unanswered for a while may be stuck behind a ratchet session
// the peer lost; the next garlic then starts a new one.
void check_stalled_syns(Router& r, const Now& now) {
  const std::uint32_t now_s = now.wall_s();
  for (std::size_t i = 0; i < r.remote_bridges.size(); ++i) {
    RemoteStreamBridge& b = r.remote_bridges[i];
    if (b.finishing || b.state != RemoteBridgeState::Connecting || b.syn_stall_checked) continue;
    if (now.mono_ms < syn_stall_due_ms(b)) continue;
    b.syn_stall_checked = true;
    if (r.has_active_bridge_to(b.peer_hash)) continue;
    SamSession* session = Router::find_session_by_id(r.sessions, b.session_id);
    if (session == nullptr || !session->ratchet) continue;
    const std::uint32_t last = session->ratchet->last_recv_sec(b.peer_x25519);
    if (!session->ratchet->has_active_session(b.peer_x25519, now_s)) continue;
    if (last != 0 && last + kSynStallQuietS >= now_s) continue;
    if (!r.try_acquire_ratchet_reset(b.peer_hash, now.mono_ms, kRatchetResetWindowMs)) continue;
    session->ratchet->mark_send_stale(b.peer_x25519);
    print_debug_line(r.debug,
                     "[debug] marking ECIES ratchet send-stale for stalled SYN to " + b.peer_hash.to_b32_address());
  }
}

// A connect that failed or timed out: the client gets its answer, the stream is let go, and
// the peer's ratchet state and LeaseSet2 are forgotten unless it was heard from lately. A
// SYN-ACK that comes late still reaches the stream, and is answered with its CLOSE; a
// connect whose SYN never left sends nothing.
void fail_connect(Router& r, RemoteStreamBridge& b, SamSession& session, const Now& now) {
  print_debug_line(r.debug, "[debug] Streaming failed/timed out to " + b.peer_hash.to_b32_address());
  const std::uint32_t now_s = now.wall_s();
  if (!r.has_active_bridge_to(b.peer_hash) && session.ratchet) {
    const std::uint32_t last = session.ratchet->last_recv_sec(b.peer_x25519);
    if (last == 0 || last + kFailedConnectQuietS < now_s) {
      session.ratchet->mark_send_stale(b.peer_x25519);
      r.netdb.remove_lease_set2(b.peer_hash);
    }
  }
  if (b.is_http) {
    const HttpProxyErrorPage page = http_proxy_error_page(
        504, "Gateway Timeout",
        "Timed out establishing an I2P Streaming connection to " + b.host + " (" + b.peer_hash.to_b32_address() + ").",
        0);
    queue_own(b, as_bytes(page.head));
    queue_own(b, as_bytes(page.body));
  } else if (!b.silent) {
    queue_line(b, "STREAM STATUS RESULT=CANT_REACH_PEER");
  }
  if (session.streams) session.streams->release(b.stream_id, now.mono_ms);
  b.pending_out.clear();
  b.finishing = true;
  b.finishing_ms = now.mono_ms;
}

// A failed connect's last pass: its answer goes out, then the write side is shut and what
// the client still sends is dropped until it hangs up. True once the socket can go.
bool step_finishing(RemoteStreamBridge& b, const Now& now, bool& did_work) {
  if (flush_local(b)) did_work = true;
  if (!b.local_failed && !b.to_local.empty() && now.mono_ms < finish_due_ms(b)) return false;
  if (!b.finish_shut) {
    b.finish_shut = true;
    // A shutdown that fails leaves the close at the linger's end to tell the client.
    if (b.socket.fd >= 0) (void)ondrel_i2p_net_tcp_shutdown_write(b.socket.fd);
    did_work = true;
  }
  if (now.mono_ms >= finish_due_ms(b)) return true;
  ByteQueue dropped;
  for (;;) {
    auto got = receive_into(b.socket, dropped, 64 * 1024);
    if (!got) return true;
    if (*got == 0) return false;
    did_work = true;
    dropped.clear();
  }
}

// Stream to socket, through the bounded to_local queue; what does not fit stays in the
// connection. A site's answer goes through its relay while its head is read, and straight
// on after; either way the stream is read only while answer_read_room gives room.
void relay_answer(const Router& r, RemoteStreamBridge& b, streaming::StreamConnection& c, bool& did_work) {
  if (flush_local(b)) did_work = true;
  const std::size_t room = b.local_failed ? 0 : answer_read_room(b.answer, b.to_local.size());
  if (room > 0 && holds_untaken(c)) {
    const bool head = b.answer.phase == HttpAnswerPhase::Head;
    const std::size_t n = take_received(c, head ? b.answer.pending : b.to_local, room);
    if (head) pass_answer_head(b.answer, b.to_local);
    charge_for_local(b, &c);
    if (r.debug) {
      print_debug_line(r.debug, "[debug] stream " + std::to_string(b.stream_id) + " recv " + std::to_string(n) + "B");
    }
    did_work = true;
    if (flush_local(b)) did_work = true;
  }
  if ((b.local_failed || b.answer.phase == HttpAnswerPhase::Refused) && holds_untaken(c)) {
    c.mark_read(c.unread().size());  // nobody to give it to
  }
  if (c.peer_closed && !holds_untaken(c) && b.answer.phase == HttpAnswerPhase::Head && !b.answer.pending.empty()) {
    end_answer(b.answer, b.to_local);
    did_work = true;
    if (flush_local(b)) did_work = true;
  }
}

// The peer's close reaches the socket once everything before it has; a refused answer ends
// with its page. A browser's connection ends there: the site has answered.
void deliver_answer_end(const Router& r, RemoteStreamBridge& b, const streaming::StreamConnection& c, bool& did_work) {
  const bool answer_over = c.peer_closed || b.answer.phase == HttpAnswerPhase::Refused;
  if (!answer_over || holds_untaken(c) || !b.to_local.empty() || b.eof_delivered) return;
  print_debug_line(r.debug, "[debug] stream " + std::to_string(b.stream_id) + " EOF");
  // A shutdown that fails leaves the socket's close, which ends every bridge, to tell the
  // client.
  if (!b.local_failed && b.socket.fd >= 0) (void)ondrel_i2p_net_tcp_shutdown_write(b.socket.fd);
  b.eof_delivered = true;
  if (b.is_http) {
    b.local_done = true;
    b.pending_out.clear();
  }
  did_work = true;
}

// Socket to stream: pending_out first, then new bytes while it and the bridge's charge of the
// send budget have room. Of a browser's bytes only its request's body is kept; what follows
// it is read and dropped. A bridge that may not read does no work.
void forward_local(Router& r, RemoteStreamBridge& b, streaming::StreamConnection& c, std::uint64_t now_ms,
                   bool& did_work) {
  if (offer_pending(b, c, now_ms)) did_work = true;
  charge_for_network(r, b, &c);  // the room below is that of what the bridge holds now
  const std::size_t room = std::min(kLocalReadPerPass, local_read_room(b, r.stream_send_budget));
  if (b.local_done || room == 0) return;
  const std::size_t before = b.pending_out.size();
  auto got = receive_into(b.socket, b.pending_out, room);
  keep_request_body(b.request_body, b.pending_out, before);
  if (!got) {
    b.local_done = true;
    did_work = true;
  } else if (*got > 0) {
    did_work = true;
    if (offer_pending(b, c, now_ms)) did_work = true;
  }
  // At once, so that the bridges after it in the pass read within what is left.
  charge_for_network(r, b, &c);
}

// Whether an established bridge is done: both sides closed, the peer acknowledged
// everything (the CLOSE included), and what the peer sent was delivered, or cannot be.
bool closed_both_ways(Router& r, RemoteStreamBridge& b, SamSession& session, streaming::StreamConnection& c,
                      const Now& now) {
  if (!b.closing || !c.unacked.empty()) return false;
  const bool delivered = b.local_failed || b.eof_delivered;
  if (c.state == StreamState::Closed && delivered) return true;
  // A client that can no longer be written to will not take what the peer still sends:
  // once everything it sent is acknowledged, the peer is told with a RESET. Without the
  // peer's key it waits in the stream, and the release that ends the bridge holds the stream
  // until the stream pass has handed it on.
  if (b.local_failed && !c.peer_closed) {
    reset_stream(c, now.mono_ms);
    flush_to_peer_lease(r, session, c, false, now);
    return true;
  }
  return false;
}

// Pass 4 for one established bridge; true when the bridge is finished.
bool pump_established(Router& r, RemoteStreamBridge& b, SamSession& session, streaming::StreamConnection& c,
                      const Now& now, bool& did_work) {
  relay_answer(r, b, c, did_work);
  deliver_answer_end(r, b, c, did_work);
  if (c.state == StreamState::Reset) {
    if (flush_local(b)) did_work = true;
    return true;
  }
  forward_local(r, b, c, now.mono_ms, did_work);
  // The CLOSE follows the last local byte.
  if (b.local_done && b.pending_out.empty() && !b.closing) {
    begin_closing(b, c, now.mono_ms);
    did_work = true;
  }
  flush_to_peer_lease(r, session, c, false, now);
  return closed_both_ways(r, b, session, c, now);
}

// The sessions the bridges name and their connections by local stream id, for one pass:
// a session's connections are indexed the first time one of its bridges asks, so that a
// pass over many bridges of a session with many streams (an inbound peer can open a
// thousand) costs time in proportion to their sum, not their product.
class PassStreams {
 public:
  explicit PassStreams(Router& r) : r_(r) {}

  struct Found {
    SamSession* session = nullptr;
    streaming::ConnectionPtr connection;
  };

  Found find(const std::string& session_id, std::uint32_t stream_id) {
    auto [at, added] = sessions_.try_emplace(session_id);
    Indexed& indexed = at->second;
    if (added) {
      indexed.session = Router::find_session_by_id(r_.sessions, session_id);
      if (indexed.session != nullptr && indexed.session->streams) {
        for (const streaming::ConnectionPtr& c : indexed.session->streams->connections) {
          indexed.by_id.try_emplace(c->local_stream_id, c);  // the first of an id, as find_stream_by_id
        }
      }
    }
    const auto found = indexed.by_id.find(stream_id);
    return {indexed.session, found == indexed.by_id.end() ? nullptr : found->second};
  }

 private:
  struct Indexed {
    SamSession* session = nullptr;
    std::unordered_map<std::uint32_t, streaming::ConnectionPtr> by_id;
  };
  Router& r_;
  std::unordered_map<std::string, Indexed> sessions_;
};

}  // namespace

// The SYN stall check and the connect limit of connecting bridges, and the linger of failed
// connects.
std::uint64_t next_remote_bridges_wake_ms(const Router& r, const Now& now) {
  std::uint64_t wake = kNoWakeDeadline;
  const auto due = [&](std::uint64_t at) { wake = std::min(wake, std::max(at, now.mono_ms)); };
  for (const RemoteStreamBridge& b : r.remote_bridges) {
    if (b.removed) continue;
    if (b.finishing) {
      due(finish_due_ms(b));
    } else if (b.state == RemoteBridgeState::Connecting) {
      if (!b.syn_stall_checked) due(syn_stall_due_ms(b));
      due(connect_due_ms(r, b));
    }
  }
  return wake;
}

bool Router::step_remote_bridges(const Now& now) {
  bool did_work = hand_over_inbound(*this, now);
  check_stalled_syns(*this, now);
  if (step_stream_connections(now)) did_work = true;

  std::vector<std::string> ending;
  // Sessions are neither added nor removed in the loop; a stream removed in it is the
  // stream of the bridge that removes it, which no other bridge names.
  PassStreams streams(*this);
  for (std::size_t i = 0; i < remote_bridges.size();) {
    RemoteStreamBridge& b = remote_bridges[i];
    bool finished = false;
    bool drop_stream = true;
    const auto [session, connection] = streams.find(b.session_id, b.stream_id);
    // A bridge that stays has its charges set to what it holds after its step, and its
    // queues give back the memory they no longer need.
    const auto stays = [&] {
      charge_for_local(b, connection.get());
      charge_for_network(*this, b, connection.get());
      b.to_local.shed_spare();
      b.pending_out.shed_spare();
      ++i;
    };
    if (b.finishing) {
      finished = step_finishing(b, now, did_work);
      drop_stream = false;
    } else if (!connection) {
      // Its stream was let go under it (another peer's stream took its place, reset): the
      // client gets what was queued for it and its socket's end, as after a peer's RESET.
      if (flush_local(b)) did_work = true;
      finished = true;
      drop_stream = false;
    } else {
      if (b.state == RemoteBridgeState::Connecting) {
        if (flush_local(b)) did_work = true;  // replies the client had not read yet
        const StreamState s = connection->state;
        if (s == StreamState::Established || s == StreamState::CloseSent || s == StreamState::Closed) {
          b.state = RemoteBridgeState::Established;
          print_debug_line(debug, "[debug] Streaming established to " + b.peer_hash.to_b32_address() +
                                      " (local_sid=" + std::to_string(b.stream_id) + ")");
          if (!b.silent) queue_line(b, "STREAM STATUS RESULT=OK");
          did_work = true;
        } else if (s == StreamState::Reset || now.mono_ms >= connect_due_ms(*this, b)) {
          fail_connect(*this, b, *session, now);
          did_work = true;
          stays();
          continue;
        }
      }
      if (b.state == RemoteBridgeState::Established) {
        finished = pump_established(*this, b, *session, *connection, now, did_work);
      }
    }
    if (!finished) {
      stays();
      continue;
    }
    // What the stream still has to say (the acknowledgement of the peer's CLOSE, a RESET)
    // leaves with the stream pass: the released stream is held closing until it has.
    if (drop_stream && session != nullptr && session->streams) session->streams->release(b.stream_id, now.mono_ms);
    b.socket.close();
    b.removed = true;
    for (std::string& s : b.owned_sessions) ending.push_back(std::move(s));
    remote_bridges.erase(remote_bridges.begin() + static_cast<std::ptrdiff_t>(i));
    did_work = true;
  }
  for (const std::string& id : ending) end_session(id, now);
  return did_work;
}

}  // namespace router
