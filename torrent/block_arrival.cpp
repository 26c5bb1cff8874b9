// The arrival of blocks and the evidence of failures: a block matched against the requests of
// its connection and taken into its piece, the SHA-1 check of whole pieces with their writing
// and announcement, and the charging and crediting of their senders.
#include <algorithm>
#include <string>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "crypto/ct_eq.h"
#include "crypto/sha1.h"
#include "router/peer_log.h"
#include "router/router.h"
#include "services/streams.h"
#include "torrent/block_arrival.h"
#include "torrent/engine.h"
#include "torrent/exchange_common.h"
#include "torrent/peer_steps.h"
#include "torrent/piece_storage.h"

namespace router {

namespace {

using bittorrent::PeerMessage;

// A late copy of the block came from the connection: true when one was owed, and then one
// fewer is.
bool take_owed(TorrentPeerConn& c, std::int32_t piece, std::size_t k) {
  AskedPiece* a = asked_of(c, piece);
  if (a == nullptr || k >= a->owed.size() || a->owed[k] == 0) return false;
  if (a->owed[k] < 255) a->owed[k] = static_cast<std::uint8_t>(a->owed[k] - 1);
  return true;
}

}  // namespace

BlockMatch match_request(ActiveTorrent& t, TorrentPeerConn& c, const PeerMessage::Piece& piece) {
  const auto same = [&](const InflightRequest& q) {
    return q.piece >= 0 && static_cast<std::uint32_t>(q.piece) == piece.index && q.begin == piece.begin &&
           q.length == piece.block.size();
  };
  if (const auto it = std::find_if(c.inflight.begin(), c.inflight.end(), same); it != c.inflight.end()) {
    const std::uint64_t asked_ms = it->sent_ms;
    c.inflight.erase(it);
    return {BlockStanding::Asked, asked_ms};
  }
  const ActivePieceBuf* p = t.meta ? active_piece(t, piece.index) : nullptr;
  if (p == nullptr) return {BlockStanding::Inactive};
  const bool asked_length = piece.begin % kBlockSize == 0 && piece.begin / kBlockSize < p->received.size() &&
                            piece.block.size() == block_length(*t.meta, p->index, piece.begin);
  return {asked_length && take_owed(c, p->index, piece.begin / kBlockSize) ? BlockStanding::Late
                                                                           : BlockStanding::Unasked};
}

void close_misbehaving(ActiveTorrent& torrent, TorrentPeerConn& c, std::string reason, const Now& now) {
  set_peer_state(c, PeerConnState::Closed);
  c.close_reason = std::move(reason);
  bt_set_peer_backoff(torrent.backoff, c.peer, now.mono_ms + kMisbehavingPeerBackoffMs, now.mono_ms, BackoffScope::Any);
}

namespace {

// Sends on a connection of the torrent (the one being handled or another) when it is
// connected and its stream exists.
void send_on(Router& r, TorrentEngine& engine, SamSession& session, TorrentPeerConn& c, ByteView encoded,
             const Now& now) {
  if (peer_state(c) != PeerConnState::Connected || !session.streams) return;
  if (const streaming::ConnectionPtr s = find_stream_by_id(session.streams->connections, c.stream_id)) {
    r.bt_send_peer_wire(engine, session, *s, c, encoded, now);
  }
}

// The block came: the other connections asked for it are told to forget it; but when it came
// from a connection not proven, those proven keep their request, whose copy replaces it.
void cancel_elsewhere(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent,
                      TorrentPeerConn& conn, std::int32_t piece, std::uint32_t begin, const Now& now) {
  const bool proven_here = proven(conn);
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    if (&c == &conn || (!proven_here && proven(c))) return;
    const auto it = std::find_if(c.inflight.begin(), c.inflight.end(),
                                 [&](const InflightRequest& q) { return q.piece == piece && q.begin == begin; });
    if (it == c.inflight.end()) return;
    const InflightRequest q = *it;
    c.inflight.erase(it);
    // Its copy would have come later than the one that came.
    c.pace.waited(now.mono_ms - std::min(now.mono_ms, q.sent_ms));
    withdraw(torrent, c, q);
    send_on(r, engine, session, c, cancel_of(q), now);
  });
}

// The piece verified: requests of it still outstanding (proven connections asked for blocks
// that a peer not proven brought first) are cancelled.
void cancel_piece_requests(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent,
                           TorrentPeerConn& conn, std::int32_t piece, const Now& now) {
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    std::erase_if(c.inflight, [&](const InflightRequest& q) {
      if (q.piece != piece) return false;
      send_on(r, engine, session, c, cancel_of(q), now);
      return true;
    });
  });
}

ByteView block_of(const ActivePieceBuf& p, std::size_t k) {
  const std::size_t begin = k * kBlockSize;
  return ByteView(p.data).subspan(begin, std::min<std::size_t>(kBlockSize, p.data.size() - begin));
}

// A piece could not be written: every connection's requests are withdrawn and the pieces
// in progress dropped, so that nothing more is downloaded to be thrown away. The torrent
// keeps its peers and serves what it has.
void stop_requests(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent, TorrentPeerConn& conn,
                   const Now& now) {
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    const std::vector<InflightRequest> withdrawn = std::move(c.inflight);
    c.inflight.clear();
    for (const InflightRequest& q : withdrawn) send_on(r, engine, session, c, cancel_of(q), now);
    // No piece stays active: their late blocks are dropped anyway.
    c.asked.clear();
  });
  for (const ActivePieceBuf& p : torrent.active_pieces) {
    for (std::size_t k = 0; k < p.received.size(); ++k) {
      if (p.received[k] != 0) torrent.discarded += block_of(p, k).size();
    }
  }
  torrent.active_pieces.clear();
}

// A failed piece proven to hold a wrong block of the peer: counted against each of its
// connections of the torrent, closed at kMaxFailedPiecesPerPeer. Until then each starts over:
// what moved over it is forgotten, it is no longer proven, it may hold one request until its
// blocks come again, and it waits for a piece of its own behind the others.
void charge_wrong_block(ActiveTorrent& torrent, TorrentPeerConn& current, const common::Hash& culprit,
                        const Now& now) {
  for_each_conn(torrent, current, [&](TorrentPeerConn& c) {
    if (c.peer != culprit || peer_state(c) == PeerConnState::Closed) return;
    c.moved.clear();
    c.last_verified_ms = 0;
    c.pace.clear();
    c.parole_wait_ms = std::max<std::uint64_t>(now.mono_ms, 1);
    c.failed_pieces += 1;
    if (c.failed_pieces >= kMaxFailedPiecesPerPeer) close_misbehaving(torrent, c, "too many failed pieces", now);
  });
}

// The distinct senders of the piece's received blocks, sorted: a piece of many blocks from as
// many hashes costs a sort, not a search per block.
std::vector<common::Hash> senders_of(const ActivePieceBuf& p) {
  std::vector<common::Hash> senders;
  for (std::size_t k = 0; k < p.block_sources.size(); ++k) {
    if (p.received[k] != 0) senders.push_back(p.block_sources[k]);
  }
  std::sort(senders.begin(), senders.end());
  senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
  return senders;
}

// The piece failed its SHA-1 and is fetched again, but for the blocks of proven senders on a
// first failure laid on its one sender not proven (keep_proven). What the blocks fetched again
// earned is taken back from their senders, and the bytes of senders not proven are wasted
// (UnprovenSpend). A copy from one peer proves that peer wrong at once, and so does one whose
// only sender not proven is that peer (the one its failure is laid on). The blocks of the
// other senders are kept as evidence, block by block (sender and SHA-1), across failures: the
// copy that verifies later shows whose blocks were wrong. From the second failure on, the
// piece comes from one peer only, so that the next copy either verifies or proves its one
// sender wrong.
void piece_failed(const Router& r, ActiveTorrent& torrent, TorrentPeerConn& conn, ActivePieceBuf& p,
                  const Now& now) {
  if (r.debug) print_debug_line(true, "[debug] bt piece #" + std::to_string(p.index) + " SHA-1 mismatch!");
  p.failures += 1;
  torrent.unproven.junk_seen = true;
  const std::vector<common::Hash> senders = senders_of(p);
  // Each sender's connection (none once it left) and whether it is proven, beside it in
  // `senders`: one pass over the blocks takes back what they earned.
  std::vector<TorrentPeerConn*> conns(senders.size());
  std::vector<common::Hash> unproven;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    conns[i] = conn_to(torrent, conn, senders[i]);
    if (conns[i] == nullptr || !proven(*conns[i])) unproven.push_back(senders[i]);
  }
  std::optional<common::Hash> culprit;
  if (senders.size() == 1) {
    culprit = senders.front();
  } else if (unproven.size() == 1) {
    culprit = unproven.front();
  }
  // The first failure of a piece whose one sender not proven is laid on it keeps the blocks
  // of the proven senders: only the culprit's are fetched again, so that a proven seed
  // finishing the piece of a stalled junk sender pays a block, not the piece. Should the
  // piece fail again, every block goes.
  const bool keep_proven = p.failures == 1 && senders.size() > 1 && unproven.size() == 1;
  if (senders.size() > 1 && !keep_proven) {
    for (std::size_t k = 0; k < p.block_sources.size(); ++k) {
      if (p.received[k] == 0 || p.block_sources[k] == culprit) continue;
      p.failed_copy.push_back(BlockEvidence{static_cast<std::uint32_t>(k), p.block_sources[k], crypto::sha1(block_of(p, k))});
    }
    // The oldest entries go first: what is kept is bounded by the piece's blocks.
    const std::size_t bound = p.received.size() * kMaxEvidencePerBlock;
    if (p.failed_copy.size() > bound) {
      p.failed_copy.erase(p.failed_copy.begin(),
                          p.failed_copy.begin() + static_cast<std::ptrdiff_t>(p.failed_copy.size() - bound));
    }
  }
  for (std::size_t k = 0; k < p.block_sources.size(); ++k) {
    if (p.received[k] == 0) continue;
    const auto i = static_cast<std::size_t>(
        std::lower_bound(senders.begin(), senders.end(), p.block_sources[k]) - senders.begin());
    TorrentPeerConn* c = conns[i];
    const bool sender_proven = c != nullptr && proven(*c);
    if (keep_proven && sender_proven) continue;
    const std::uint64_t bytes = block_of(p, k).size();
    if (c != nullptr) c->moved.take_back(p.block_ms[k], bytes);
    if (!sender_proven) torrent.unproven.wasted += bytes;
    p.received[k] = 0;
    p.block_ms[k] = 0;
  }
  if (culprit) charge_wrong_block(torrent, conn, *culprit, now);
  p.owner.reset();
  p.released_by.reset();
  p.parole.reset();
}

// The piece verified after copies from several peers failed: each peer whose block of such a
// copy differs from the verified one is charged, once.
void settle_failed_copy(ActiveTorrent& torrent, TorrentPeerConn& conn, const ActivePieceBuf& p, const Now& now) {
  if (p.failed_copy.empty()) return;
  std::vector<crypto::Sha1Digest> verified(p.received.size());
  for (std::size_t k = 0; k < verified.size(); ++k) verified[k] = crypto::sha1(block_of(p, k));
  std::vector<common::Hash> wrong;
  for (const BlockEvidence& e : p.failed_copy) {
    if (e.block < verified.size() && e.digest != verified[e.block]) wrong.push_back(e.source);
  }
  // Once each, however many of its blocks were wrong: sorted, not searched per entry.
  std::sort(wrong.begin(), wrong.end());
  wrong.erase(std::unique(wrong.begin(), wrong.end()), wrong.end());
  for (const common::Hash& culprit : wrong) charge_wrong_block(torrent, conn, culprit, now);
}

// The connection brought a block that matches a verified piece: it delivers, and is proven. A
// peer that dialled us is named among the known peers from then on.
void prove(ActiveTorrent& torrent, TorrentPeerConn& c, const common::Hash& own, const Now& now) {
  c.last_verified_ms = now.mono_ms;
  c.parole_wait_ms = 0;
  if (c.dialled_in && !c.named_known) {
    c.named_known = true;
    // Known already, or a full list of peers reached: it stays a connection either way.
    (void)bt_add_known_peer(torrent, c.peer, own);
  }
}

// The piece verified: each connection whose peer brought blocks of it delivers, and is proven
// (the bytes of its blocks counted as moved when they came). A peer that dialled us is named
// among the known peers from its first such block on. Linear in the piece's blocks for each
// connection of the torrent.
void credit_verified(ActiveTorrent& torrent, TorrentPeerConn& conn, const ActivePieceBuf& p, const common::Hash& own,
                     const Now& now) {
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) {
    if (peer_state(c) == PeerConnState::Closed ||
        std::find(p.block_sources.begin(), p.block_sources.end(), c.peer) == p.block_sources.end()) {
      return;
    }
    prove(torrent, c, own, now);
  });
}

}  // namespace

// A verified or failed piece: a failure is fetched again and counts against the peers whose
// blocks were wrong; a verified piece is written and announced.
static void bt_piece_complete(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent,
                              TorrentPeerConn& conn, std::size_t slot, const Now& now) {
  ActivePieceBuf& p = torrent.active_pieces[slot];
  const std::int32_t i = p.index;
  const bittorrent::TorrentMeta& meta = *torrent.meta;
  const bool good = static_cast<std::size_t>(i) < meta.pieces.size() &&
                    crypto::ct_eq(crypto::sha1(p.data), meta.pieces[static_cast<std::size_t>(i)]);
  if (!good) {
    piece_failed(r, torrent, conn, p, now);
    return;
  }
  settle_failed_copy(torrent, conn, p, now);
  credit_verified(torrent, conn, p, session.dest_hash, now);
  const ActivePieceBuf piece = std::move(p);
  torrent.active_pieces.erase(torrent.active_pieces.begin() + static_cast<std::ptrdiff_t>(slot));
  cancel_piece_requests(r, engine, session, torrent, conn, i, now);
  // Its late blocks are dropped from now on, asked or not.
  for_each_conn(torrent, conn,
                [&](TorrentPeerConn& c) { std::erase_if(c.asked, [&](const AskedPiece& a) { return a.piece == i; }); });
  const PieceWriteOutcome written = bt_write_piece_to_files(torrent, i, piece.data);
  if (!written.ok) {
    // Until a resume: the folder rarely heals by itself, and each retry would download a
    // piece only to throw it away.
    torrent.error = "disk write failed: " + written.message;
    torrent.write_failed = true;
    if (r.debug) print_debug_line(true, "[debug] bt write error: " + written.message);
    stop_requests(r, engine, session, torrent, conn, now);
    return;
  }
  torrent.error.clear();
  torrent.have[static_cast<std::size_t>(i)] = 1;
  torrent.downloaded += piece.data.size();
  if (r.debug) {
    print_debug_line(true, "[debug] bt piece #" + std::to_string(i) + " verified & written (" +
                               std::to_string(piece.data.size()) + "B, total=" + std::to_string(torrent.downloaded) +
                               ")");
  }
  const Bytes have = bittorrent::encode_peer_message(PeerMessage{PeerMessage::Have{static_cast<std::uint32_t>(i)}});
  for_each_conn(torrent, conn, [&](TorrentPeerConn& c) { send_on(r, engine, session, c, have, now); });
  if (std::all_of(torrent.have.begin(), torrent.have.end(), [](std::uint8_t f) { return f == 1; })) {
    torrent.completed = true;
    if (r.debug) print_debug_line(true, "[debug] bt COMPLETED '" + torrent.name + "'!");
  }
}

void check_probe(ActiveTorrent& torrent, TorrentPeerConn& conn, const SamSession& session,
                 const PeerMessage::Piece& piece, const Now& now) {
  const auto held = bt_read_span_from_files(torrent, piece.index, piece.begin,
                                            static_cast<std::int64_t>(piece.block.size()));
  if (!held) return;  // nothing to judge by
  if (crypto::ct_eq(*held, piece.block)) {
    prove(torrent, conn, session.dest_hash, now);
    return;
  }
  torrent.unproven.wasted += piece.block.size();
  torrent.unproven.junk_seen = true;
  close_misbehaving(torrent, conn, "wrong block of a verified piece", now);
}

void take_block(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent, TorrentPeerConn& conn,
                const PeerMessage::Piece& piece, const Now& now) {
  auto slot = std::find_if(torrent.active_pieces.begin(), torrent.active_pieces.end(), [&](const ActivePieceBuf& p) {
    return p.index >= 0 && static_cast<std::uint32_t>(p.index) == piece.index;
  });
  if (slot == torrent.active_pieces.end() || piece.begin % kBlockSize != 0) return;
  const std::size_t k = piece.begin / kBlockSize;
  if (k >= slot->received.size() || k >= slot->block_sources.size() || k >= slot->block_ms.size() ||
      std::uint64_t{piece.begin} + piece.block.size() > slot->data.size()) {
    return;
  }
  if (slot->received[k] != 0) {
    // Every other asker of the block was told to forget it when the first copy came, but for
    // proven connections when that copy was of a peer not proven: a proven copy replaces it.
    if (!proven(conn)) return;
    TorrentPeerConn* first = conn_to(torrent, conn, slot->block_sources[k]);
    if (first != nullptr && proven(*first)) return;
    if (first != nullptr) first->moved.take_back(slot->block_ms[k], piece.block.size());
  }
  std::copy(piece.block.begin(), piece.block.end(), slot->data.begin() + piece.begin);
  const bool replaced = slot->received[k] != 0;
  slot->received[k] = 1;
  slot->block_sources[k] = conn.peer;
  slot->block_ms[k] = now.mono_ms;
  if (slot->parole == conn.peer) slot->parole_since_ms = now.mono_ms;
  conn.moved.add(now.mono_ms, piece.block.size());
  conn.snubbed = false;
  forget_rejections(conn);
  if (replaced) return;
  cancel_elsewhere(r, engine, session, torrent, conn, slot->index, piece.begin, now);
  if (std::all_of(slot->received.begin(), slot->received.end(), [](std::uint8_t f) { return f == 1; })) {
    bt_piece_complete(r, engine, session, torrent, conn,
                      static_cast<std::size_t>(slot - torrent.active_pieces.begin()), now);
  }
}

}  // namespace router
