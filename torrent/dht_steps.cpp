// The engine's DHT over datagrams of the torrent session: queries go out as signed
// repliable datagrams, replies as raw datagrams; incoming queries are answered, replies to
// our own queries bring nodes, peers and tokens; timers ping bootstrap nodes, refresh the
// table around our own id and sweep get_peers for each running torrent.
//
// Raw datagrams carry no sender, so a reply is tied to its query by the transaction id
// alone: ids are drawn at random and a reply counts only while its id is pending, once.
#include <algorithm>
#include <string>

#include "router/destinations.h"
#include "router/peer_log.h"
#include "router/poll_set.h"
#include "router/random.h"
#include "router/router.h"
#include "streaming/datagram.h"
#include "torrent/dht_steps.h"
#include "torrent/engine.h"
#include "torrent/peer_steps.h"
#include "torrent/wake_deadlines.h"

namespace router {

namespace {

// Caps lease-set lookups. send_dht_query starts a lookup for a node without a usable lease set
// only while the router holds 15 or fewer pending lookups, so up to 16 can stand after one is
// added.
constexpr std::size_t kMaxLookupsForQuery = 15;
// With an active ratchet session to the node, the lease set goes along with a query only within 30
// s after engine.last_publish_ms; without such a session it always goes along.
constexpr std::uint64_t kLeaseAttachWindowMs = 30'000;
// A queued bootstrap node that could not be pinged is dropped once this long has passed since it
// was queued (bootstrap_due_ms adds one more millisecond).
constexpr std::uint64_t kBootstrapLifetimeMs = 30'000;
// enqueue_dht_bootstrap drops the oldest entries so that the queue never holds more than this
// many.
constexpr std::size_t kMaxBootstrapQueue = 64;
// Table refresh period: the public value when r.public_mode is set, the local one otherwise;
// refresh_due_ms picks between them.
constexpr std::uint64_t kRefreshPublicMs = 60'000;
constexpr std::uint64_t kRefreshLocalMs = 25'000;
// A refresh is skipped while more than this many queries are pending; next_torrent_dht_wake_ms
// applies the same test so that it sets no wake for a refresh that step_dht would skip.
constexpr std::size_t kRefreshSkipPending = 15;
// Sweep periods: the idle ones apply to a torrent with no known peers that is not completed. For
// example, in local mode such a torrent is swept every 800 ms instead of every 15 s.
constexpr std::uint64_t kSweepIdlePublicMs = 5'000;
constexpr std::uint64_t kSweepIdleLocalMs = 800;
constexpr std::uint64_t kSweepPublicMs = 45'000;
constexpr std::uint64_t kSweepLocalMs = 15'000;
// A sweep, and a follow-up get_peers from a reply, are skipped while more than 23 queries are
// pending.
constexpr std::size_t kSweepSkipPending = 23;
// Within one sweep, sending stops once 24 queries are pending, which sends in the same sweep can
// bring about.
constexpr std::size_t kNoGetPeersPending = 24;
// A sweep looks at the 12 closest nodes to the info hash and sends to at most 3 of them, skipping
// nodes still in their cooldown for that hash.
constexpr int kSweepClosest = 12;
constexpr int kSweepSends = 3;
// One reply leads to at most 3 follow-up get_peers, sent only to newly accepted nodes and only for
// a torrent that knows at most 7 peers.
constexpr int kMaxFollowUps = 3;
constexpr std::size_t kFollowUpMaxKnownPeers = 7;
// Cooldowns between two get_peers, or two announces, to the same node for the same info hash,
// checked through bt_dht_cooldown_allow.
constexpr std::uint64_t kGetPeersCooldownPublicMs = 60'000;
constexpr std::uint64_t kGetPeersCooldownLocalMs = 1'500;
constexpr std::uint64_t kAnnounceCooldownPublicMs = 300'000;
constexpr std::uint64_t kAnnounceCooldownLocalMs = 5'000;
// Number of closest nodes returned for find_node, and for get_peers when there are no peer values
// to give.
constexpr int kAnswerNodes = 8;

// Port 0 stands for the default query port. Nodes and queries are recorded with the normalized
// port, so the same node is never kept under both 0 and the default.
std::uint32_t port_or_default(std::uint32_t port) { return port == 0 ? bittorrent::kDhtQueryPort : port; }

// The name saved in a pending transaction; take_response compares it with "get_peers" to decide
// whether to announce.
const char* query_name(const bittorrent::KrpcQuery& q) {
  struct Name {
    const char* operator()(const bittorrent::KrpcQuery::Ping&) const { return "ping"; }
    const char* operator()(const bittorrent::KrpcQuery::FindNode&) const { return "find_node"; }
    const char* operator()(const bittorrent::KrpcQuery::GetPeers&) const { return "get_peers"; }
    const char* operator()(const bittorrent::KrpcQuery::AnnouncePeer&) const { return "announce_peer"; }
  };
  // std::visit needs an overload for every alternative of the variant, so a query kind added
  // without a name here does not compile.
  return std::visit(Name{}, q.kind);
}

// A fresh 4-byte transaction id from the random device, distinct from every pending one.
std::optional<Bytes> fresh_tid(const bittorrent::I2pDht& dht) {
  // At most 8 draws. Returns none when the random source fails or every draw matches a pending id.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto tid = random_bytes(4);
    if (!tid) return std::nullopt;
    const bool taken = std::any_of(dht.pending.begin(), dht.pending.end(),
                                   [&](const bittorrent::DhtPendingTx& p) { return p.tid == *tid; });
    if (!taken) return std::move(*tid);
  }
  return std::nullopt;
}

// A querier that sent from port p is answered on p + 1; 65535 stays, 0 counts as 6881.
std::uint32_t reply_port_for(std::uint32_t source_port) {
  if (source_port == 0) return bittorrent::kDhtReplyPort;
  if (source_port >= 65535) return 65535;
  return source_port + 1;
}

bool has_node(const bittorrent::I2pDht& dht, const common::Hash& hash, std::uint32_t port) {
  return std::any_of(dht.nodes.begin(), dht.nodes.end(),
                     [&](const bittorrent::DhtNode& n) { return n.hash == hash && n.port == port; });
}

Bytes to_value(const common::Hash& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }

// The first instant at which each DHT timer is due: its step acts from then on, and the
// loop's wait ends then (next_torrent_dht_wake_ms). A sweep never made is due at once.
std::uint64_t bootstrap_due_ms(const DhtBootstrapEntry& e) { return e.queued_ms + kBootstrapLifetimeMs + 1; }
std::uint64_t refresh_due_ms(const Router& r, const TorrentEngine& engine) {
  return engine.last_dht_refresh_ms + (r.public_mode ? kRefreshPublicMs : kRefreshLocalMs);
}
std::uint64_t sweep_due_ms(const Router& r, const ActiveTorrent& torrent) {
  if (torrent.last_get_peers_ms == 0) return 0;
  const bool pub = r.public_mode;
  const bool idle = torrent.known_peers.empty() && !torrent.completed;
  const std::uint64_t period =
      idle ? (pub ? kSweepIdlePublicMs : kSweepIdleLocalMs) : (pub ? kSweepPublicMs : kSweepLocalMs);
  return torrent.last_get_peers_ms + period;
}

}  // namespace

std::uint32_t bt_dht_reply_port(std::uint32_t source_port) { return reply_port_for(source_port); }

std::optional<DhtOutgoingQuery> bt_dht_prepare_query(const bittorrent::I2pDht& dht, const SamSession& session,
                                                     const common::Hash& dest, std::uint32_t port,
                                                     const bittorrent::KrpcQuery& query,
                                                     const std::optional<Bytes>& info_hash, std::uint64_t now_wall_ms) {
  // A repliable datagram has to be signed, so a session without a signing key cannot query.
  // Nothing in dht changes here: the id is recorded as pending only by the caller, after the send
  // works.
  if (!session.signing_key) return std::nullopt;
  std::optional<Bytes> tid = fresh_tid(dht);
  if (!tid) return std::nullopt;
  const Bytes krpc = bittorrent::encode_krpc(bittorrent::KrpcMessage{
      bittorrent::KrpcMessage::Query{*tid, Bytes(dht.node_id.begin(), dht.node_id.end()), query}});
  const std::uint32_t to_port = port_or_default(port);
  // Ports are cut to 16 bits for the datagram header. Replies go to the port the replier derives
  // from dht.query_port (see reply_port_for).
  auto envelope = streaming::encode_i2cp_repliable_datagram(session.destination, *session.signing_key, krpc,
                                                            static_cast<std::uint16_t>(dht.query_port),
                                                            static_cast<std::uint16_t>(to_port));
  if (!envelope) return std::nullopt;
  DhtOutgoingQuery out;
  out.envelope = std::move(*envelope);
  // The pending record keeps the node's hash and port, because the raw reply names no sender;
  // take_response credits the node and follows up from this record.
  out.pending = bittorrent::DhtPendingTx{std::move(*tid), query_name(query), info_hash, dest, to_port, now_wall_ms};
  return out;
}

bool Router::send_dht_query(TorrentEngine& engine, SamSession& session, const common::Hash& dest, std::uint32_t port,
                            const bittorrent::KrpcQuery& query, const Now& now, const std::optional<Bytes>& info_hash) {
  // Never queries our own destination.
  if (dest == session.dest_hash) return false;
  if (!session.signing_key) return false;
  const std::uint32_t now_s = now.wall_s();
  const netdb::LeaseSet2Ptr ls = netdb.get_lease_set2(dest, now_s);
  // With no lease set, or one with no leases, no query is sent and false is returned. A caller
  // such as the bootstrap loop keeps the node, so the next attempt also asks for the lookup again.
  if (!ls || ls->leases.empty()) {
    if (pending_lookups.size() <= kMaxLookupsForQuery) {
      // A lookup that cannot start now is asked for again by the next query to the node.
      (void)ensure_lease_set_lookup(dest, now);
    }
    return false;
  }
  bittorrent::I2pDht& dht = engine.dht;
  std::optional<DhtOutgoingQuery> out = bt_dht_prepare_query(dht, session, dest, port, query, info_hash, now.wall_ms);
  if (!out) return false;
  // For example, with last_publish_ms at 100000 and an active ratchet session, a query at mono
  // 125000 attaches the lease set and one at 131000 does not.
  bool attach = true;
  if (session.ratchet) {
    if (const auto key = extract_x25519_key(*ls); key && session.ratchet->has_active_session(*key, now_s)) {
      attach = now.mono_ms < engine.last_publish_ms + kLeaseAttachWindowMs;
    }
  }
  // The transaction becomes pending only after a send that worked, so a failed send leaves no id
  // waiting to expire.
  if (!send_i2cp_envelope(session, dest, out->envelope, attach, now)) return false;
  // Name and port are copied before out->pending is moved into the table, for the debug line
  // below.
  const std::string name = out->pending.query;
  const std::uint32_t to_port = out->pending.port;
  dht.add_pending_tx(std::move(out->pending));
  dht.queries_sent += 1;
  if (debug) {
    print_debug_line(true, "[debug] bt dht TX " + name + " -> " + bt_short_b32(dest) + ":" + std::to_string(to_port));
  }
  return true;
}

void Router::send_dht_reply(TorrentEngine& engine, SamSession& session, const common::Hash& dest,
                            std::uint32_t reply_port, ByteView tid, ByteView nodes, const std::vector<Bytes>& values,
                            const std::optional<Bytes>& token, const Now& now) {
  const bittorrent::I2pDht& dht = engine.dht;
  bittorrent::KrpcMessage::Response response;
  response.transaction_id = Bytes(tid.begin(), tid.end());
  response.sender_id = Bytes(dht.node_id.begin(), dht.node_id.end());
  response.nodes = Bytes(nodes.begin(), nodes.end());
  response.values = values;
  response.token = token;
  const Bytes krpc = bittorrent::encode_krpc(bittorrent::KrpcMessage{std::move(response)});
  // Replies are raw datagrams sent from our query port to the querier's reply port, unsigned and
  // with no lease set attached.
  const Bytes wrapped = streaming::encode_i2cp_raw_datagram(krpc, static_cast<std::uint16_t>(dht.query_port),
                                                            static_cast<std::uint16_t>(reply_port));
  // A reply that cannot leave is not kept: the querier's own time-out asks again.
  (void)send_i2cp_envelope(session, dest, wrapped, false, now);
}

namespace {

// Answers one query from the sender, whose datagram came from source_port.
void answer_query(Router& r, TorrentEngine& engine, SamSession& session, const common::Hash& sender,
                  std::uint32_t source_port, const bittorrent::KrpcMessage::Query& q, const Now& now) {
  bittorrent::I2pDht& dht = engine.dht;
  // The node is recorded at its normalized source port, while the answer goes to
  // reply_port_for(source_port). For example, source 0 is recorded at kDhtQueryPort and answered
  // on kDhtReplyPort.
  const std::uint32_t s_port = port_or_default(source_port);
  const std::uint32_t reply_port = reply_port_for(source_port);
  dht.queries_recv += 1;
  if (r.debug) {
    print_debug_line(true, "[debug] bt dht RX query from " + bt_short_b32(sender) + ":" + std::to_string(s_port));
  }
  // Only a sender id of exactly kDhtNodeIdLen bytes is offered to the table.
  if (q.sender_id.size() == bittorrent::kDhtNodeIdLen) {
    // A querier the table refuses (our own hash, or an id against the rule) is still answered.
    (void)dht.upsert_node(q.sender_id, sender, s_port, now.wall_ms);
  }

  // An empty nodes field, for replies that carry no nodes.
  const Bytes none;
  if (std::holds_alternative<bittorrent::KrpcQuery::Ping>(q.query.kind)) {
    r.send_dht_reply(engine, session, sender, reply_port, q.transaction_id, none, {}, std::nullopt, now);
  } else if (const auto* find = std::get_if<bittorrent::KrpcQuery::FindNode>(&q.query.kind)) {
    const Bytes nodes = bittorrent::encode_compact_nodes(dht.closest_nodes(find->target, kAnswerNodes));
    r.send_dht_reply(engine, session, sender, reply_port, q.transaction_id, nodes, {}, std::nullopt, now);
  } else if (const auto* get = std::get_if<bittorrent::KrpcQuery::GetPeers>(&q.query.kind)) {
    // The token is made for this sender; an announce_peer from it is stored only when
    // dht.token_matches(sender, token) accepts it.
    const bittorrent::DhtToken token = dht.make_token(sender);
    std::vector<Bytes> values;
    for (const common::Hash& peer : dht.live_peers(get->info_hash, now.wall_ms)) values.push_back(to_value(peer));
    // When we run this torrent and it is not paused, our own destination is added to the values,
    // at most once.
    if (const ActiveTorrent* t = bt_find_torrent_by_ih(engine.torrents, get->info_hash); t && !t->paused) {
      Bytes own = to_value(session.dest_hash);
      if (std::find(values.begin(), values.end(), own) == values.end()) values.push_back(std::move(own));
    }
    // Closest nodes are sent only when no peer values were found; otherwise the nodes field stays
    // empty.
    const Bytes nodes =
        values.empty() ? bittorrent::encode_compact_nodes(dht.closest_nodes(get->info_hash, kAnswerNodes)) : Bytes{};
    r.send_dht_reply(engine, session, sender, reply_port, q.transaction_id, nodes, values,
                     Bytes(token.begin(), token.end()), now);
  } else if (const auto* ann = std::get_if<bittorrent::KrpcQuery::AnnouncePeer>(&q.query.kind)) {
    // The peer is stored only for a 20-byte info hash with a matching token, but the announce is
    // acknowledged either way.
    if (ann->info_hash.size() == 20 && dht.token_matches(sender, ann->token)) {
      dht.store_peer(ann->info_hash, sender, now.wall_ms);
    }
    r.send_dht_reply(engine, session, sender, reply_port, q.transaction_id, none, {}, std::nullopt, now);
  }
}

// Digests the reply to one of our queries.
void take_response(Router& r, TorrentEngine& engine, SamSession& session, const bittorrent::KrpcMessage::Response& resp,
                   const Now& now) {
  bittorrent::I2pDht& dht = engine.dht;
  // The pending record is taken out of the table, so a second reply with the same id finds nothing
  // and is ignored.
  const std::optional<bittorrent::DhtPendingTx> pending = dht.take_pending_tx(resp.transaction_id);
  if (!pending) return;
  if (r.debug) {
    print_debug_line(true, "[debug] bt dht RX " + pending->query + " reply from " + bt_short_b32(pending->dest) +
                               " nodes=" + std::to_string(resp.nodes.size() / bittorrent::compact_node_size) +
                               " values=" + std::to_string(resp.values.size()));
  }
  const std::uint64_t wall = now.wall_ms;
  // The responder is recorded under the destination and port we queried, not any address from the
  // datagram.
  if (resp.sender_id.size() == bittorrent::kDhtNodeIdLen) {
    // A node the table refuses (full of fresher nodes, or a bad id) still gave its answer.
    (void)dht.upsert_node(resp.sender_id, pending->dest, pending->port, wall);
  }
  const bool pub = r.public_mode;
  const std::uint64_t get_peers_cooldown = pub ? kGetPeersCooldownPublicMs : kGetPeersCooldownLocalMs;

  if (!resp.nodes.empty()) {
    auto nodes = bittorrent::decode_compact_nodes(resp.nodes, wall);
    int follow_ups = 0;
    // Contact data that fails to decode yields no nodes; the loop then does nothing.
    for (const bittorrent::DhtNode& node : nodes ? *nodes : std::vector<bittorrent::DhtNode>{}) {
      // is_new is read before the upsert, which would otherwise make every accepted node look
      // known.
      const bool is_new = !has_node(dht, node.hash, node.port);
      const bool accepted = dht.upsert_node(node.id, node.hash, node.port, wall);
      // Every decoded node is still offered to the table; these conditions only stop it from
      // getting a follow-up query.
      if (!is_new || !accepted || follow_ups >= kMaxFollowUps || !pending->info_hash) continue;
      const ActiveTorrent* t = bt_find_torrent_by_ih(engine.torrents, *pending->info_hash);
      if (!t || t->paused || t->known_peers.size() > kFollowUpMaxKnownPeers) continue;
      if (dht.pending.size() > kSweepSkipPending) continue;
      if (!bt_dht_cooldown_allow(engine.get_peers_cooldown, node.hash, *pending->info_hash, wall, get_peers_cooldown)) {
        continue;
      }
      if (r.send_dht_query(engine, session, node.hash, node.port,
                           bittorrent::KrpcQuery{bittorrent::KrpcQuery::GetPeers{*pending->info_hash}}, now,
                           pending->info_hash)) {
        // Only sends that worked count toward kMaxFollowUps, so a node with no lease set does not
        // use up a follow-up.
        follow_ups += 1;
      }
    }
  }

  if (pending->info_hash) {
    if (ActiveTorrent* t = bt_find_torrent_by_ih(engine.torrents, *pending->info_hash)) {
      for (const Bytes& value : resp.values) {
        // A value must be 32 bytes and parse as a hash; other values are skipped.
        if (value.size() != 32) continue;
        auto peer = common::Hash::from_bytes(value);
        if (!peer) continue;
        // Peers are kept in the DHT store only under a 20-byte info hash, but they are added to
        // the torrent's known peers whatever the hash length.
        if (pending->info_hash->size() == 20) dht.store_peer(*pending->info_hash, *peer, wall);
        // The node that answered is the peers' source, with its own dial turn.
        if (bt_add_known_peer(*t, *peer, session.dest_hash, pending->dest)) dht.peers_discovered += 1;
      }
    }
  }

  // A get_peers reply that carries a token leads to an announce to the same node, subject to the
  // announce cooldown for that node and hash.
  if (pending->query == "get_peers" && pending->info_hash && resp.token) {
    const ActiveTorrent* t = bt_find_torrent_by_ih(engine.torrents, *pending->info_hash);
    if (t && !t->paused &&
        bt_dht_cooldown_allow(engine.announce_cooldown, pending->dest, *pending->info_hash, wall,
                              pub ? kAnnounceCooldownPublicMs : kAnnounceCooldownLocalMs)) {
      bittorrent::KrpcQuery::AnnouncePeer announce;
      announce.info_hash = *pending->info_hash;
      // We announce our query port and set implied_port false, so the stored peer is our
      // destination at that port.
      announce.port = dht.query_port;
      announce.token = *resp.token;
      announce.implied_port = false;
      // An announce that cannot leave waits for the next get_peers round to this node.
      (void)r.send_dht_query(engine, session, pending->dest, pending->port, bittorrent::KrpcQuery{std::move(announce)},
                             now, pending->info_hash);
    }
  }
}

}  // namespace

bool Router::poll_dht_datagrams(TorrentEngine& engine, SamSession& session, streaming::StreamManager& streams,
                                const Now& now) {
  bool took = false;
  bittorrent::I2pDht& dht = engine.dht;
  // Queries: repliable datagrams, which the stream manager queues only once their
  // signature verified.
  while (!streams.repliable_datagrams.empty()) {
    // took becomes true for every datagram taken from a queue, even one then dropped, so the
    // caller learns that the queues were drained.
    auto [header, datagram] = std::move(streams.repliable_datagrams.front());
    streams.repliable_datagrams.pop_front();
    took = true;
    // Queries are taken only on dht.query_port, or on port 0.
    if (header.dst_port != 0 && header.dst_port != dht.query_port) continue;
    // The sender is the hash of the destination inside the signed datagram, the address our reply
    // goes to.
    const common::Hash sender = datagram.from.keys_and_cert.hash();
    auto message = bittorrent::decode_krpc(datagram.payload);
    if (!message) continue;
    const auto* query = std::get_if<bittorrent::KrpcMessage::Query>(&message->kind);
    // Only queries are handled on this path; other KRPC messages arriving as repliable datagrams
    // are dropped.
    if (!query) continue;
    answer_query(*this, engine, session, sender, header.src_port, *query, now);
  }
  // Replies: raw datagrams.
  while (!streams.raw_datagrams.empty()) {
    auto [header, payload] = std::move(streams.raw_datagrams.front());
    streams.raw_datagrams.pop_front();
    took = true;
    // Replies are accepted on either our reply port or our query port, or on 0.
    if (header.dst_port != 0 && header.dst_port != dht.reply_port && header.dst_port != dht.query_port) continue;
    auto message = bittorrent::decode_krpc(payload);
    if (!message) continue;
    if (const auto* error = std::get_if<bittorrent::KrpcMessage::Error>(&message->kind)) {
      // The error only ends its query: which query it was is not needed.
      (void)dht.take_pending_tx(error->transaction_id);
      if (debug) {
        print_debug_line(true,
                         "[debug] bt dht RX error code=" + std::to_string(error->code) + " msg=" + error->message);
      }
    } else if (const auto* response = std::get_if<bittorrent::KrpcMessage::Response>(&message->kind)) {
      take_response(*this, engine, session, *response, now);
    }
  }
  return took;
}

bool Router::step_dht(TorrentEngine& engine, SamSession& session, const Now& now) {
  bittorrent::I2pDht& dht = engine.dht;
  const std::uint64_t wall = now.wall_ms;
  const std::uint64_t ms = now.mono_ms;
  bool sent = false;
  // Expired transactions are dropped first, so the pending counts tested below count only live
  // queries.
  dht.expire_pending_tx(wall);

  for (std::size_t i = 0; i < engine.dht_bootstrap.size();) {
    // The entry is copied because it may be erased while still in use.
    const DhtBootstrapEntry entry = engine.dht_bootstrap[i];
    // i moves forward only when the entry stays, since an erase moves the next entry into slot i.
    // A kept entry is tried again on the next step, until it is due.
    if (send_dht_query(engine, session, entry.dest, entry.port, bittorrent::KrpcQuery{bittorrent::KrpcQuery::Ping{}},
                       now)) {
      sent = true;
      engine.dht_bootstrap.erase(engine.dht_bootstrap.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (ms >= bootstrap_due_ms(entry)) {
      engine.dht_bootstrap.erase(engine.dht_bootstrap.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }

  // With an empty table there is no one to refresh from or sweep. Bootstrap pings fill the table
  // through the nodes their replies carry.
  if (dht.nodes.empty()) return sent;
  const bool pub = public_mode;
  if (dht.pending.size() <= kRefreshSkipPending && ms >= refresh_due_ms(*this, engine)) {
    // The refresh time is set before sending, so a refresh whose sends all fail still waits a full
    // period.
    engine.last_dht_refresh_ms = ms;
    const Bytes own_id(dht.node_id.begin(), dht.node_id.end());
    // The query asks for nodes near our own id: 2 nodes are asked in public mode and 3 in local
    // mode.
    for (const bittorrent::DhtNode& node : dht.closest_nodes(own_id, pub ? 2 : 3)) {
      if (send_dht_query(engine, session, node.hash, node.port,
                         bittorrent::KrpcQuery{bittorrent::KrpcQuery::FindNode{own_id}}, now)) {
        sent = true;
      }
    }
  }

  const std::uint64_t cooldown = pub ? kGetPeersCooldownPublicMs : kGetPeersCooldownLocalMs;
  for (ActiveTorrent& torrent : engine.torrents) {
    if (torrent.paused) continue;
    // Each step stores our own destination, at the current wall time, as a peer of every running
    // torrent with a 20-byte hash.
    if (torrent.info_hash.size() == 20) dht.store_peer(torrent.info_hash, session.dest_hash, wall);
    if (ms < sweep_due_ms(*this, torrent)) continue;
    if (dht.pending.size() > kSweepSkipPending) continue;
    // Set before sending: a sweep that sends nothing still waits its full period.
    torrent.last_get_peers_ms = ms;
    int sends = 0;
    for (const bittorrent::DhtNode& node : dht.closest_nodes(torrent.info_hash, kSweepClosest)) {
      // Both limits are checked before each node, because sends made in this sweep add to
      // dht.pending.
      if (dht.pending.size() >= kNoGetPeersPending || sends >= kSweepSends) break;
      if (!bt_dht_cooldown_allow(engine.get_peers_cooldown, node.hash, torrent.info_hash, wall, cooldown)) continue;
      if (send_dht_query(engine, session, node.hash, node.port,
                         bittorrent::KrpcQuery{bittorrent::KrpcQuery::GetPeers{torrent.info_hash}}, now,
                         torrent.info_hash)) {
        sends += 1;
        sent = true;
      }
    }
  }
  return sent;
}

// The expiry of pending queries (unix ms, turned into monotonic instants), the life of queued
// bootstrap nodes, the table refresh and each running torrent's get_peers sweep; the last
// two only while the pending queries leave room for them (the expiries come first).
std::uint64_t next_torrent_dht_wake_ms(const Router& r, const Now& now) {
  // No engine being stepped means no DHT deadline.
  if (bt_stepped_engine(r) == nullptr) return kNoWakeDeadline;
  const TorrentEngine& engine = *r.torrent_engine;
  const bittorrent::I2pDht& dht = engine.dht;
  std::uint64_t wake = kNoWakeDeadline;
  // Each deadline is raised to now, so an overdue timer wakes the loop at once; the earliest of
  // them wins.
  const auto due = [&](std::uint64_t at) { wake = std::min(wake, std::max(at, now.mono_ms)); };
  for (const bittorrent::DhtPendingTx& tx : dht.pending) {
    // Pending expiry is measured in wall-clock ms; mono_at_wall_ms turns it into the monotonic
    // instant the loop waits on.
    due(mono_at_wall_ms(now, bittorrent::dht_pending_expiry_ms(tx)));
  }
  for (const DhtBootstrapEntry& e : engine.dht_bootstrap) due(bootstrap_due_ms(e));
  // These tests copy those in step_dht, so the loop does not wake for a refresh or sweep that the
  // step would skip.
  if (dht.nodes.empty()) return wake;
  if (dht.pending.size() <= kRefreshSkipPending) due(refresh_due_ms(r, engine));
  if (dht.pending.size() <= kSweepSkipPending) {
    for (const ActiveTorrent& torrent : engine.torrents) {
      if (!torrent.paused) due(sweep_due_ms(r, torrent));
    }
  }
  return wake;
}

bool Router::enqueue_dht_bootstrap(TorrentEngine& engine, const common::Hash& dest, std::uint32_t port,
                                   const Now& now) {
  const SamSession* session = find_session_by_id(sessions, engine.session_id);
  if (!session) return false;
  if (dest == session->dest_hash) return false;
  const std::uint32_t p = port_or_default(port);
  // A node already queued at the same normalized port counts as queued; its queue time is not
  // renewed.
  for (const DhtBootstrapEntry& e : engine.dht_bootstrap) {
    if (e.dest == dest && e.port == p) return true;
  }
  // A lookup that cannot start now is asked for again by each ping of the queued node
  // (step_dht) until the entry's lifetime ends.
  (void)ensure_lease_set_lookup(dest, now);
  // The queue is bounded: a flood of bootstrap nodes from links or the API pushes out the
  // oldest.
  while (engine.dht_bootstrap.size() >= kMaxBootstrapQueue) engine.dht_bootstrap.erase(engine.dht_bootstrap.begin());
  // The entry is stored with the normalized port and the monotonic time, which bootstrap_due_ms
  // measures its lifetime from.
  engine.dht_bootstrap.push_back(DhtBootstrapEntry{dest, p, now.mono_ms});
  return true;
}

}  // namespace router
