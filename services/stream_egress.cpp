// Streams on their way out: every envelope of a connection's outbox becomes one garlic
// message to the peer destination, sent down an own outbound tunnel to the inbound gateway
// of one of the peer's leases. And the timed pass that resends what the peers have not
// acknowledged and flushes what waits.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "i2np/payload.h"
#include "ratchet/clove.h"
#include "router/destinations.h"
#include "router/id_counters.h"
#include "router/peer_log.h"
#include "router/random.h"
#include "router/poll_set.h"
#include "router/router.h"
#include "services/peer_leases.h"
#include "services/streams.h"
#include "services/wake_deadlines.h"

namespace router {

namespace {

constexpr std::uint32_t kCloveExpirationS = 60;
// Unacknowledged packets are first sent again after this long; public mode allows for
// the longer round trips of real tunnels.
constexpr std::uint64_t kResendPublicMs = 3500;
constexpr std::uint64_t kResendLocalMs = 1500;

}  // namespace

const common::Lease2& choose_peer_lease(const common::LeaseSet2& lease_set, std::uint32_t now_s,
                                        std::int32_t& rotation) {
  const auto current = [&](const common::Lease2& lease) { return lease.end_date > now_s; };
  const auto count = static_cast<std::size_t>(std::ranges::count_if(lease_set.leases, current));
  if (count == 0) return lease_set.leases[take_rotation(rotation, lease_set.leases.size())];
  std::size_t k = take_rotation(rotation, count);
  for (const common::Lease2& lease : lease_set.leases) {
    if (current(lease) && k-- == 0) return lease;
  }
  return lease_set.leases.front();  // not reached: k is below the count
}

namespace {

// Whether the session's last LeaseSet2 can go along as it is: none of its leases has ended,
// and it lives on for longer than a peer keeps it before we send it again (the last minute
// of its life is the peer's to look it up anew). The session builds it anew, signed, at
// every change of its inbound tunnels and before its leases end (its publication), so that
// it is the current one; a stream sending it along needs no signature of its own, nor the
// check of one by the NetDB, which would cost every stream of the session after each change.
bool still_current(const common::LeaseSet2* last, std::uint32_t now_s) {
  if (last == nullptr) return false;
  const std::uint64_t lasts_until_s = now_s + kLeaseAttachIntervalMs / 1000 + kLeaseEndingS;
  return std::uint64_t{last->published} + last->expires > lasts_until_s &&
         std::ranges::all_of(last->leases, [&](const common::Lease2& lease) { return lease.end_date > now_s; });
}

}  // namespace

Result<std::optional<ratchet::RatchetBlock>> Router::own_leaseset_clove(SamSession& session, const Now& now) {
  const std::uint32_t now_s = now.wall_s();
  std::shared_ptr<const common::LeaseSet2> own = session.last_lease_set;
  if (!still_current(own.get(), now_s)) {
    if (!build_session_leaseset2(session, now)) return std::nullopt;
    own = session.last_lease_set;
  }
  auto bytes = own->to_bytes();
  if (!bytes || bytes->empty()) return std::nullopt;
  i2np::I2npPayload::DatabaseStore store;
  store.key = session.dest_hash;
  store.store_type = common::LeaseSet2::kStoreType;
  store.data = std::move(*bytes);
  auto clove = ratchet::garlic_clove_block(ratchet::CloveDelivery::Local{}, take_id(next_msg_id),
                                           now_s + kCloveExpirationS, i2np::I2npPayload{std::move(store)});
  if (!clove) return std::unexpected(std::move(clove.error()));
  return std::optional<ratchet::RatchetBlock>(std::move(*clove));
}

streaming::ConnectionPtr find_stream_by_id(const std::vector<streaming::ConnectionPtr>& connections,
                                           std::uint32_t local_stream_id) {
  auto found = std::find_if(connections.begin(), connections.end(),
                            [&](const streaming::ConnectionPtr& c) { return c->local_stream_id == local_stream_id; });
  return found == connections.end() ? nullptr : *found;
}

void remove_stream_by_id(streaming::StreamManager& manager, std::uint32_t local_stream_id) {
  std::erase_if(manager.connections,
                [&](const streaming::ConnectionPtr& c) { return c->local_stream_id == local_stream_id; });
}

void reset_stream(streaming::StreamConnection& connection, std::uint64_t now_ms) { connection.reset(now_ms); }

std::size_t take_received(streaming::StreamConnection& connection, ByteQueue& out, std::size_t max) {
  const ByteView unread = connection.unread();
  const std::size_t n = std::min(max, unread.size());
  out.append(unread.first(n));
  connection.mark_read(n);
  return n;
}

bool Router::flush_stream_to_peer(SamSession& session, streaming::StreamConnection& connection, bool force,
                                  const Now& now) {
  return flush_to_peer_lease(*this, session, connection, force, now);
}

void Router::flush_stream_outbound(SamSession& session, streaming::StreamConnection& connection,
                                   const common::Hash& peer_hash, ByteView peer_key, const common::Hash& gateway,
                                   std::uint32_t tunnel_id, bool force, const Now& now) {
  if (peer_key.size() != 32) return;
  if (connection.outbox.empty()) return;
  std::vector<Bytes> payloads(std::make_move_iterator(connection.outbox.begin()),
                              std::make_move_iterator(connection.outbox.end()));
  connection.outbox.clear();
  if (!session.ratchet) return;
  // From here on what it sent may reach the peer: a connect given up later has a SYN to
  // answer (StreamManager::release).
  connection.handed_on = true;
  const std::uint32_t now_s = now.wall_s();

  // One lease for the whole call: a current one of the peer's LeaseSet2 in turn, else any
  // of its leases, else the caller's.
  common::Hash to_gateway = gateway;
  std::uint32_t to_tunnel = tunnel_id;
  if (const netdb::LeaseSet2Ptr lease_set = netdb.get_lease_set2(peer_hash, now_s);
      lease_set && !lease_set->leases.empty()) {
    const common::Lease2& chosen = choose_peer_lease(*lease_set, now_s, lease_rotation);
    to_gateway = chosen.gateway;
    to_tunnel = chosen.tunnel_id;
  }

  const bool bundle = force || !session.ratchet->has_active_session(peer_key, now_s);
  const ratchet::RandomSource random = [] { return next_rand_32(); };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    ratchet::RatchetBlocks blocks;
    if (i == 0 && bundle) {
      auto clove = own_leaseset_clove(session, now);
      if (!clove) continue;
      if (*clove) {
        blocks.push_back(std::move(**clove));
        connection.own_lease_sent_ms = now.mono_ms;
        connection.own_lease_sent_gen = session.lease_set_gen;
      }
    }
    auto data = ratchet::garlic_clove_block(ratchet::CloveDelivery::Destination{peer_hash}, take_id(next_msg_id),
                                            now_s + kCloveExpirationS,
                                            i2np::I2npPayload{i2np::I2npPayload::Data{std::move(payloads[i])}});
    if (!data) continue;
    blocks.push_back(std::move(*data));
    auto garlic = session.ratchet->encrypt_to_peer(peer_key, blocks, now_s, random);
    if (!garlic) continue;
    if (debug) {
      print_debug_line(debug, "[debug] send Garlic (" + std::to_string(garlic->size()) +
                                  "B, ls2=" + (bundle ? "true" : "false") + ") -> gw=" + to_gateway.to_b32_address() +
                                  " tid=" + std::to_string(to_tunnel));
    }
    send_routed_i2np(to_gateway, to_tunnel, i2np::I2npPayload{i2np::I2npPayload::Garlic{std::move(*garlic)}}, now);
  }
}

bool flush_to_peer_lease(Router& r, SamSession& session, streaming::StreamConnection& connection, bool force,
                         const Now& now) {
  if (connection.outbox.empty()) return false;
  const netdb::LeaseSet2Ptr lease_set = usable_lease_set2(r.netdb, connection.peer_hash, now.wall_s());
  const common::LeaseSet2* usable = lease_set.get();
  look_up_peer_lease(r, session, connection, usable, now);
  if (usable == nullptr) return false;
  const std::optional<std::array<std::uint8_t, 32>> key = extract_x25519_key(*usable);
  if (!key) return false;
  const bool changed = connection.own_lease_sent_gen != session.lease_set_gen;
  const bool attach = force || own_lease_set_due(changed, connection.own_lease_sent_ms, now.mono_ms);
  // The lease itself is chosen among the current ones by the flush.
  r.flush_stream_outbound(session, connection, connection.peer_hash, *key, usable->leases.front().gateway,
                          usable->leases.front().tunnel_id, attach, now);
  return true;
}

bool Router::step_stream_connections(const Now& now) {
  // A window's packets, and the acknowledgements of all streams, leave in one write per link.
  return holding_link_sends(now, [&] {
    bool did_work = false;
    const std::uint64_t base = public_mode ? kResendPublicMs : kResendLocalMs;
    // Streams that wait for a lookup of their peer's LeaseSet2 take the room the last pass
    // left them. What it sends leaves on links and counts as no work, as other lookups do.
    serve_peer_lease_turns(*this, now);
    for (SamSession& session : sessions) {
      if (!session.streams) continue;
      streaming::StreamManager& streams = *session.streams;
      // Connections nobody took in time leave first: their RESET goes with this flush.
      if (streams.expire_unaccepted(now.mono_ms)) did_work = true;
      if (streams.resend_due(now.mono_ms, base)) did_work = true;
      if (streams.send_due_acks(now.mono_ms)) did_work = true;
      // A flush may change the session's lists only by what it sends, never the lists
      // themselves; the connection is held while it is flushed. The SYN and its resends
      // carry the session's LeaseSet2: the peer needs it to answer. Most passes find every
      // outbox empty: such a stream costs them a look, not a call.
      for (std::size_t i = 0; i < streams.connections.size(); ++i) {
        if (streams.connections[i]->outbox.empty()) continue;
        const streaming::ConnectionPtr c = streams.connections[i];
        if (flush_to_peer_lease(*this, session, *c, c->state == streaming::StreamState::SynSent, now)) did_work = true;
      }
      for (std::size_t i = 0; i < streams.closing.size(); ++i) {
        if (streams.closing[i].connection->outbox.empty()) continue;
        const streaming::ConnectionPtr c = streams.closing[i].connection;
        if (flush_to_peer_lease(*this, session, *c, false, now)) did_work = true;
      }
      // After the flush, so that the acknowledgement of the peer's CLOSE has left.
      if (!streams.closing.empty()) streams.drop_finished_closes(now.mono_ms);
    }
    return did_work;
  });
}

// The earliest timed resend or delayed acknowledgement of any stream, closing ones
// included (a packet is sent again once its interval, doubled per resend so far, has passed
// since its last send; one waiting for the peer's id is not resent), the earliest idle check
// of an open stream, the earliest deadline of a closing stream, the earliest accept
// deadline, and the turn of a stream waiting for room to look its peer's LeaseSet2 up.
std::uint64_t next_streams_wake_ms(const Router& r, const Now& now) {
  std::uint64_t wake = kNoWakeDeadline;
  const auto due = [&](std::uint64_t at) { wake = std::min(wake, std::max(at, now.mono_ms)); };
  due(peer_lease_turns_wake_ms(r, now));
  const std::uint64_t base = r.public_mode ? kResendPublicMs : kResendLocalMs;
  const auto connection_due = [&](const streaming::StreamConnection& c) {
    if (c.state == streaming::StreamState::Reset) return;
    if (const std::optional<std::uint64_t> ack = c.ack_due_ms()) due(*ack);
    for (const streaming::UnackedPacket& u : c.unacked) {
      if (!c.waits_for_peer_id(u)) due(u.last_send_ms + streaming::resend_interval_ms(base, u.resends));
    }
  };
  for (const SamSession& session : r.sessions) {
    if (!session.streams) continue;
    for (const streaming::ConnectionPtr& c : session.streams->connections) {
      connection_due(*c);
      if (const std::optional<std::uint64_t> idle = c->idle_check_due_ms()) due(*idle);
    }
    for (const streaming::ClosingConnection& h : session.streams->closing) connection_due(*h.connection);
    // Released in order, with one linger: the oldest goes first. Likewise the accept queue.
    if (!session.streams->closing.empty()) due(session.streams->closing.front().deadline_ms);
    if (const std::optional<std::uint64_t> accept_by = session.streams->next_accept_deadline_ms()) due(*accept_by);
  }
  return wake;
}

}  // namespace router
