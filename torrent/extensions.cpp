// Extended messages of peer connections: the extension handshake, ut_metadata (fetching
// and serving the info dictionary in 16 KiB pieces), i2p_pex (known peers) and i2p_dht
// (DHT ports). Malformed messages are ignored without a reply.
//
// A metadata piece counts only when it answers an open request of ours to the peer that
// sends it; a late answer is dropped, and data nobody asked of the peer counts as an unasked
// block. A set that fails its check is laid only on the peers whose pieces are in it: a set
// of one peer's pieces backs that peer off and has it ignored for metadata; a set of several
// peers' pieces blames none of them, and from then on each set is asked of one peer alone.
// The size (from a handshake, or from the answers asked of a peer) is dropped with the
// pieces and taken again from another peer.
#include "torrent/extensions.h"

#include <algorithm>
#include <string>

#include "bittorrent/bencode.h"
#include "bittorrent/metainfo.h"
#include "bittorrent/peer_wire.h"
#include "crypto/ct_eq.h"
#include "crypto/sha1.h"
#include "encoding/text.h"
#include "router/peer_log.h"
#include "router/poll_set.h"
#include "router/router.h"
#include "services/streams.h"
#include "torrent/block_arrival.h"
#include "torrent/engine.h"
#include "torrent/peer_steps.h"
#include "torrent/piece_storage.h"
#include "torrent/wake_deadlines.h"

namespace router {

namespace {

using bittorrent::BVal;
using bittorrent::PeerMessage;

void send_ext(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
              TorrentPeerConn& conn, std::int32_t peer_id, Bytes payload, const Now& now) {
  r.bt_send_peer_wire(engine, session, stream, conn,
                      bittorrent::encode_peer_message(
                          PeerMessage{PeerMessage::Extended{static_cast<std::uint8_t>(peer_id), std::move(payload)}}),
                      now);
}

Bytes dict_bytes(std::vector<std::pair<std::string, std::int64_t>> entries) {
  BVal::Dict d;
  for (auto& [k, v] : entries) d.push_back({std::move(k), BVal::integer(v)});
  return bittorrent::bencode_encode(BVal::dict(std::move(d)));
}

std::size_t metadata_piece_count(std::int64_t size) {
  return static_cast<std::size_t>((size + static_cast<std::int64_t>(kMetadataPieceSize) - 1) /
                                  static_cast<std::int64_t>(kMetadataPieceSize));
}

bool metadata_blocked(const ActiveTorrent& torrent, const common::Hash& peer, std::uint64_t now_ms) {
  return bt_peer_backed_off(torrent.backoff, peer, now_ms);
}

// The pieces held, by index: the first held piece of each index below n, null where none is.
// One pass over the pieces, where a search of them for each index would cost n times more.
std::vector<const MetadataPiece*> metadata_pieces_by_index(const ActiveTorrent& torrent, std::size_t n) {
  std::vector<const MetadataPiece*> by_index(n, nullptr);
  for (const MetadataPiece& p : torrent.metadata_pieces) {
    if (p.index >= 0 && static_cast<std::size_t>(p.index) < n &&
        by_index[static_cast<std::size_t>(p.index)] == nullptr) {
      by_index[static_cast<std::size_t>(p.index)] = &p;
    }
  }
  return by_index;
}

// The lowest metadata piece not yet received, while the metainfo is unknown and its size
// is. The loop asks this before every wait.
std::optional<std::size_t> missing_metadata_piece(const ActiveTorrent& torrent) {
  if (torrent.meta || torrent.metadata_size <= 0) return std::nullopt;
  const std::vector<const MetadataPiece*> held =
      metadata_pieces_by_index(torrent, metadata_piece_count(torrent.metadata_size));
  const auto missing = std::find(held.begin(), held.end(), nullptr);
  if (missing == held.end()) return std::nullopt;
  return static_cast<std::size_t>(missing - held.begin());
}

// The first instant of the torrent's next metadata request and of its next peer exchange;
// one never made is due at once. The loop's wait ends then (next_torrent_extensions_wake_ms).
std::uint64_t metadata_request_due_ms(const ActiveTorrent& torrent) {
  return torrent.last_metadata_request_ms == 0 ? 0 : torrent.last_metadata_request_ms + kMetadataRequestIntervalMs;
}
std::uint64_t pex_due_ms(const ActiveTorrent& torrent) {
  return torrent.last_pex_ms == 0 ? 0 : torrent.last_pex_ms + kPexIntervalMs;
}

// May this peer be asked for a metadata piece now? Once sets are asked of one peer alone, only
// the owner may, or anyone but a released owner while none is.
bool may_ask(const MetadataFetch& f, const common::Hash& peer, std::uint64_t now_ms) {
  if (!f.single_source) return true;
  if (f.owner) return *f.owner == peer;
  return !(f.released && *f.released == peer && now_ms < f.released_until_ms);
}

bool ask_open(const MetadataAsk& a, std::uint64_t now_ms) {
  return !a.withdrawn && now_ms < a.sent_ms + kMetadataRequestTimeoutMs;
}

// The instant the owner is released unless it answers a request before; none without an owner.
std::optional<std::uint64_t> owner_lapse_ms(const MetadataFetch& f) {
  if (!f.owner) return std::nullopt;
  return f.owner_heard_ms + kMetadataRequestTimeoutMs;
}

void withdraw_asks(MetadataFetch& f, const std::optional<common::Hash>& of) {
  for (MetadataAsk& a : f.asks) {
    if (!of || a.peer == *of) a.withdrawn = true;
  }
}

// An owner that answered nothing for a request time-out gives up the set: its pieces are
// dropped and another peer is made the owner.
void release_lapsed_owner(ActiveTorrent& torrent, std::uint64_t now_ms) {
  MetadataFetch& f = torrent.metadata_fetch;
  const std::optional<std::uint64_t> lapse = owner_lapse_ms(f);
  if (!lapse || now_ms < *lapse) return;
  withdraw_asks(f, f.owner);
  f.released = f.owner;
  f.released_until_ms = now_ms + kMetadataRequestTimeoutMs;
  f.owner.reset();
  torrent.metadata_pieces.clear();
}

enum class AskStanding : std::uint8_t { Open, Lapsed, Unasked };

// Takes the request of piece k of this peer that an answer meets: an open one first, else a
// lapsed or withdrawn one. Linear in the requests remembered.
AskStanding take_ask(MetadataFetch& f, const common::Hash& peer, std::int64_t k, std::uint64_t now_ms) {
  auto match = f.asks.end();
  for (auto it = f.asks.begin(); it != f.asks.end(); ++it) {
    if (it->peer != peer || it->index != k) continue;
    if (ask_open(*it, now_ms)) {
      match = it;
      break;
    }
    if (match == f.asks.end()) match = it;
  }
  if (match == f.asks.end()) return AskStanding::Unasked;
  const AskStanding standing = ask_open(*match, now_ms) ? AskStanding::Open : AskStanding::Lapsed;
  f.asks.erase(match);
  return standing;
}

// Data nobody asked of the peer counts with its unasked blocks: at kMaxUnaskedBlocksPerPeer
// of them it is closed, and neither dialled nor accepted for a while.
void count_unasked(ActiveTorrent& torrent, TorrentPeerConn& conn, const Now& now) {
  conn.unasked_blocks += 1;
  if (conn.unasked_blocks < kMaxUnaskedBlocksPerPeer) return;
  set_peer_state(conn, PeerConnState::Closed);
  conn.close_reason = "too many unasked blocks";
  bt_set_peer_backoff(torrent.backoff, conn.peer, now.mono_ms + kMisbehavingPeerBackoffMs, now.mono_ms,
                      BackoffScope::Any);
}

void handle_handshake(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                      ActiveTorrent& torrent, TorrentPeerConn& conn, ByteView payload, const Now& now) {
  auto decoded = bittorrent::bencode_decode(payload);
  if (!decoded || !decoded->as_dict()) return;
  PeerExtHandshake ext;
  auto small_id = [](const BVal* v, std::int32_t& out) {
    if (!v || !v->as_int()) return;
    const std::int64_t i = *v->as_int();
    if (i >= 1 && i <= 255) out = static_cast<std::int32_t>(i);
  };
  if (const BVal* m = bittorrent::bdict_get(*decoded, "m"); m && m->as_dict()) {
    small_id(bittorrent::bdict_get(*m, "ut_metadata"), ext.ut_metadata);
    small_id(bittorrent::bdict_get(*m, "i2p_pex"), ext.i2p_pex);
    small_id(bittorrent::bdict_get(*m, "i2p_dht"), ext.i2p_dht);
  }
  if (const auto size = bittorrent::bdict_get_int(*decoded, "metadata_size"); size && *size >= 1 && *size <= 16777215) {
    ext.metadata_size = static_cast<std::int32_t>(*size);
  }
  if (const BVal::Bytes* v = bittorrent::bdict_get_bytes(*decoded, "v")) {
    if (auto text = encoding::utf8_bytes_to_string(bittorrent::bytes_view(*v))) ext.client = *text;
  }
  if (!ext.client.empty()) conn.client = ext.client;
  if (r.debug) {
    print_debug_line(true, "[debug] bt peer " + bt_short_b32(conn.peer) + " ext_hs client=\"" + ext.client +
                               "\" meta_size=" + (ext.metadata_size ? std::to_string(*ext.metadata_size) : "none"));
  }
  if (ext.metadata_size && torrent.metadata_size == 0 && !torrent.meta &&
      !metadata_blocked(torrent, conn.peer, now.mono_ms)) {
    torrent.metadata_size = *ext.metadata_size;
  }
  const std::int32_t dht_id = ext.i2p_dht;
  conn.ext = std::move(ext);
  if (dht_id > 0) {
    send_ext(r, engine, session, stream, conn, dht_id,
             dict_bytes({{"port", engine.dht.query_port}, {"rport", engine.dht.reply_port}}), now);
  }
}

// The set did not check: it is laid on its sender when one peer sent it all; when several
// did, none of them is blamed and each later set is asked of one peer alone. The pieces and
// the size are dropped, the size taken again from another connected peer that gave one.
void reject_metadata(Router& r, ActiveTorrent& torrent, const Now& now) {
  const std::uint64_t t = now.mono_ms;
  MetadataFetch& f = torrent.metadata_fetch;
  const common::Hash first = f.set_from;
  const bool one_source = !f.set_mixed;
  if (one_source) {
    bt_set_peer_backoff(torrent.backoff, first, t + kLyingMetadataBackoffMs, t);
  } else {
    f.single_source = true;
  }
  if (r.debug) {
    print_debug_line(true, "[debug] bt metadata of " + std::to_string(torrent.metadata_size) + "B from " +
                               (one_source ? bt_short_b32(first) : std::string("several peers")) +
                               " failed its check");
  }
  withdraw_asks(f, std::nullopt);
  f.owner.reset();
  torrent.metadata_pieces.clear();
  torrent.metadata_size = 0;
  for (const TorrentPeerConn& c : torrent.peers) {
    if (peer_state(c) != PeerConnState::Connected || !c.ext || !c.ext->metadata_size) continue;
    if (metadata_blocked(torrent, c.peer, t)) continue;
    torrent.metadata_size = *c.ext->metadata_size;
    break;
  }
}

void handle_metadata(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                     ActiveTorrent& torrent, TorrentPeerConn& conn, ByteView payload, const Now& now) {
  auto head = bittorrent::decode_bval_at(payload, 0, 0);
  if (!head || !head->value.as_dict()) return;
  const auto msg_type = bittorrent::bdict_get_int(head->value, "msg_type");
  const auto piece = bittorrent::bdict_get_int(head->value, "piece");
  if (!msg_type || !piece || *piece < 0) return;
  const std::int64_t k = *piece;

  if (*msg_type == 0) {
    if (conn.ext && conn.ext->ut_metadata > 0) {
      const std::int32_t to = conn.ext->ut_metadata;
      if (!torrent.info_bytes.empty() && k <= INT32_MAX) {
        const auto start = static_cast<std::uint64_t>(k) * kMetadataPieceSize;
        if (start >= torrent.info_bytes.size()) return;
        const std::size_t end =
            std::min<std::size_t>(static_cast<std::size_t>(start) + kMetadataPieceSize, torrent.info_bytes.size());
        Bytes out = dict_bytes(
            {{"msg_type", 1}, {"piece", k}, {"total_size", static_cast<std::int64_t>(torrent.info_bytes.size())}});
        out.insert(out.end(), torrent.info_bytes.begin() + static_cast<std::ptrdiff_t>(start),
                   torrent.info_bytes.begin() + static_cast<std::ptrdiff_t>(end));
        send_ext(r, engine, session, stream, conn, to, std::move(out), now);
      } else {
        send_ext(r, engine, session, stream, conn, to, dict_bytes({{"msg_type", 2}, {"piece", k}}), now);
      }
    }
    return;
  }
  if (*msg_type != 1) return;

  if (torrent.meta || metadata_blocked(torrent, conn.peer, now.mono_ms)) return;
  // Checked before the message touches anything: only the answer to an open request of ours
  // to this peer goes on.
  switch (take_ask(torrent.metadata_fetch, conn.peer, k, now.mono_ms)) {
    case AskStanding::Open:
      if (torrent.metadata_fetch.owner == conn.peer) torrent.metadata_fetch.owner_heard_ms = now.mono_ms;
      break;
    case AskStanding::Lapsed: return;  // asked, but too late or no longer wanted
    case AskStanding::Unasked: count_unasked(torrent, conn, now); return;
  }
  const auto total = bittorrent::bdict_get_int(head->value, "total_size");
  if (!total || *total <= 0 || *total > kMaxMetadataSize) return;
  // Pieces of another size cannot belong to the same dictionary: the sender's size
  // replaces the kept one and the pieces gathered for that are dropped.
  if (*total != torrent.metadata_size) {
    torrent.metadata_pieces.clear();
    torrent.metadata_size = static_cast<std::int32_t>(*total);
  }
  const std::size_t n = metadata_piece_count(*total);
  if (static_cast<std::uint64_t>(k) >= n) return;
  const ByteView bytes = payload.subspan(head->end);
  const std::size_t want = k + 1 == static_cast<std::int64_t>(n)
                               ? static_cast<std::size_t>(*total) - static_cast<std::size_t>(k) * kMetadataPieceSize
                               : kMetadataPieceSize;
  if (bytes.size() != want) return;
  // A piece held already changes nothing: the whole set was taken in, or is still incomplete,
  // when that piece came first. (Taking in a set that failed to parse again for each repeat
  // would cost a peer's tiny message the copy, hash and parse of up to 8 MiB.)
  const bool have = std::any_of(torrent.metadata_pieces.begin(), torrent.metadata_pieces.end(),
                                [&](const MetadataPiece& p) { return p.index == k; });
  if (have) return;
  MetadataFetch& f = torrent.metadata_fetch;
  if (torrent.metadata_pieces.empty()) {
    f.set_from = conn.peer;
    f.set_mixed = false;
  } else if (conn.peer != f.set_from) {
    f.set_mixed = true;
  }
  torrent.metadata_pieces.push_back(MetadataPiece{static_cast<std::int32_t>(k), Bytes(bytes.begin(), bytes.end())});
  if (torrent.metadata_pieces.size() < n) return;

  Bytes info;
  info.reserve(static_cast<std::size_t>(*total));
  for (const MetadataPiece* part : metadata_pieces_by_index(torrent, n)) {
    if (part == nullptr) return;
    info.insert(info.end(), part->data.begin(), part->data.end());
  }
  if (info.size() != static_cast<std::size_t>(*total) || !crypto::ct_eq(crypto::sha1(info), torrent.info_hash)) {
    reject_metadata(r, torrent, now);
    return;
  }
  auto meta = bittorrent::parse_info_dict(info, {});
  if (meta) {
    if (auto paths = bt_check_file_paths(meta->files); !paths) meta = std::unexpected(std::move(paths.error()));
  }
  if (!meta) {
    torrent.error = "metadata parse failed: " + bt_err_msg(meta.error());
    return;
  }
  torrent.metadata_pieces.clear();
  torrent.metadata_fetch = MetadataFetch{};
  if (torrent.name == torrent.info_hash_hex) torrent.name = meta->name;
  // Its result, every piece already on disk, is kept in `completed` as well.
  (void)bt_init_torrent_metainfo(torrent, *meta);
  if (r.debug) {
    print_debug_line(true, "[debug] bt metadata complete for " + torrent.info_hash_hex.substr(0, 12) + " (" +
                               std::to_string(info.size()) + "B)");
  }
}

// The peers named are the sender's: however many it names, they take one dial turn of each
// round beside the peers of every other source.
void handle_pex(TorrentEngine& engine, const SamSession& session, ActiveTorrent& torrent, const TorrentPeerConn& conn,
                ByteView payload) {
  const auto peers = bittorrent::decode_i2p_pex(payload);
  if (!peers) return;
  for (const common::Hash& p : *peers) {
    if (bt_add_known_peer(torrent, p, session.dest_hash, conn.peer)) engine.dht.peers_discovered += 1;
  }
}

void handle_dht(Router& r, TorrentEngine& engine, SamSession& session, TorrentPeerConn& conn, ByteView payload,
                const Now& now) {
  auto decoded = bittorrent::bencode_decode(payload);
  if (!decoded || !decoded->as_dict()) return;
  const auto port = bittorrent::bdict_get_int(*decoded, "port");
  if (!port || *port < 1 || *port > 65535) return;
  if (conn.ext) conn.ext->dht_port = static_cast<std::uint32_t>(*port);
  if (conn.dht_pinged) return;
  conn.dht_pinged = true;
  // One ping per connection: a node that cannot be reached now is not asked again.
  (void)r.send_dht_query(engine, session, conn.peer, static_cast<std::uint32_t>(*port),
                         bittorrent::KrpcQuery{bittorrent::KrpcQuery::Ping{}}, now);
}

}  // namespace

void Router::bt_handle_ext_message(TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                                   ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint8_t id, ByteView payload,
                                   const Now& now) {
  switch (id) {
    case 0: handle_handshake(*this, engine, session, stream, torrent, conn, payload, now); return;
    case kExtIdUtMetadata: handle_metadata(*this, engine, session, stream, torrent, conn, payload, now); return;
    case kExtIdI2pPex: handle_pex(engine, session, torrent, conn, payload); return;
    case kExtIdI2pDht: handle_dht(*this, engine, session, conn, payload, now); return;
    default: return;
  }
}

// Each running torrent's next metadata request, while a connected peer that speaks
// ut_metadata and is not backed off can take it (a back-off's end is a timer of the peer
// steps), and its next peer exchange.
std::uint64_t next_torrent_extensions_wake_ms(const Router& r, const Now& now) {
  if (bt_stepped_engine(r) == nullptr) return kNoWakeDeadline;
  std::uint64_t wake = kNoWakeDeadline;
  const auto due = [&](std::uint64_t at) { wake = std::min(wake, std::max(at, now.mono_ms)); };
  for (const ActiveTorrent& torrent : r.torrent_engine->torrents) {
    if (torrent.paused) continue;
    // Peers that speak ut_metadata and are not backed off, and whether one of them may be asked
    // now; else the instant one may: when the owner is released, or a released owner's turn
    // ends.
    const MetadataFetch& f = torrent.metadata_fetch;
    bool candidate = false;
    bool asker = false;
    for (const TorrentPeerConn& c : torrent.peers) {
      if (peer_state(c) != PeerConnState::Connected || !c.ext || c.ext->ut_metadata <= 0 ||
          metadata_blocked(torrent, c.peer, now.mono_ms)) {
        continue;
      }
      candidate = true;
      if (may_ask(f, c.peer, now.mono_ms)) asker = true;
    }
    if (candidate && missing_metadata_piece(torrent)) {
      std::uint64_t at = metadata_request_due_ms(torrent);
      if (!asker) {
        const std::optional<std::uint64_t> lapse = owner_lapse_ms(f);
        at = std::max(at, lapse ? *lapse : f.released_until_ms);
      }
      due(at);
    }
    if (!torrent.peers.empty() && !torrent.known_peers.empty()) due(pex_due_ms(torrent));
  }
  return wake;
}

bool bt_request_metadata(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                         ActiveTorrent& torrent, TorrentPeerConn& conn, const Now& now) {
  const std::uint64_t t = now.mono_ms;
  if (torrent.meta || torrent.metadata_size <= 0) return false;
  if (t < metadata_request_due_ms(torrent)) return false;
  if (!conn.ext || conn.ext->ut_metadata <= 0 || metadata_blocked(torrent, conn.peer, t)) return false;
  release_lapsed_owner(torrent, t);
  MetadataFetch& f = torrent.metadata_fetch;
  if (!may_ask(f, conn.peer, t)) return false;
  const std::optional<std::size_t> k = missing_metadata_piece(torrent);
  if (!k) return false;
  if (f.single_source && !f.owner) {
    f.owner = conn.peer;
    f.owner_heard_ms = t;
  }
  torrent.last_metadata_request_ms = t;
  bt_note_metadata_request(torrent, conn.peer, static_cast<std::int32_t>(*k), t);
  send_ext(r, engine, session, stream, conn, conn.ext->ut_metadata,
           dict_bytes({{"msg_type", 0}, {"piece", static_cast<std::int64_t>(*k)}}), now);
  return true;
}

void bt_note_metadata_request(ActiveTorrent& torrent, const common::Hash& peer, std::int32_t index,
                              std::uint64_t now_ms) {
  std::vector<MetadataAsk>& asks = torrent.metadata_fetch.asks;
  if (asks.size() >= kMaxMetadataAsks) asks.erase(asks.begin());
  asks.push_back(MetadataAsk{index, peer, now_ms, false});
}

bool bt_send_pex(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent, const Now& now) {
  const std::uint64_t t = now.mono_ms;
  if (torrent.peers.empty() || torrent.known_peers.empty() || !session.streams) return false;
  if (t < pex_due_ms(torrent)) return false;
  torrent.last_pex_ms = t;
  bool sent = false;
  for (TorrentPeerConn& c : torrent.peers) {
    if (peer_state(c) != PeerConnState::Connected || !c.ext || c.ext->i2p_pex <= 0) continue;
    const streaming::ConnectionPtr s = find_stream_by_id(session.streams->connections, c.stream_id);
    if (!s) continue;
    // A message carries the first max_pex_peers of them; the rest are not gathered.
    std::vector<common::Hash> others;
    for (const common::Hash& p : torrent.known_peers) {
      if (others.size() == bittorrent::max_pex_peers) break;
      if (p != c.peer) others.push_back(p);
    }
    if (others.empty()) continue;
    send_ext(r, engine, session, *s, c, c.ext->i2p_pex, bittorrent::encode_i2p_pex(others), now);
    sent = true;
  }
  return sent;
}

}  // namespace router
