// The rules for connections not proven: their own pieces, their allowance, the line they wait
// in, the takeover of stalled pieces, and the checks of them with a block of a verified piece.
#include <algorithm>
#include <tuple>
#include <vector>

#include "router/router.h"
#include "torrent/block_choice.h"
#include "torrent/engine.h"
#include "torrent/exchange_common.h"
#include "torrent/piece_storage.h"
#include "torrent/unproven_peers.h"

namespace router {

namespace {

// The active pieces of these indexes that hold no block, no evidence of a failure, and that no
// connection is asked for go.
void drop_untouched_pieces(ActiveTorrent& torrent, TorrentPeerConn& current, const std::vector<std::int32_t>& indexes) {
  std::erase_if(torrent.active_pieces, [&](const ActivePieceBuf& p) {
    if (std::find(indexes.begin(), indexes.end(), p.index) == indexes.end() || p.failures != 0 ||
        std::any_of(p.received.begin(), p.received.end(), [](std::uint8_t f) { return f != 0; })) {
      return false;
    }
    bool asked = false;
    for_each_conn(torrent, current, [&](const TorrentPeerConn& c) {
      asked = asked || std::any_of(c.inflight.begin(), c.inflight.end(),
                                   [&](const InflightRequest& q) { return q.piece == p.index; });
    });
    return !asked;
  });
}

// The piece is no longer the connection's own: its requests of the piece are withdrawn
// (returned, to be cancelled where a stream is at hand) and it waits anew for a piece of its
// own. The blocks it brought of it stay, with its name on them: they count for it when the
// piece verifies, and against it when the piece fails.
std::vector<InflightRequest> unparole(ActiveTorrent& torrent, TorrentPeerConn& conn, ActivePieceBuf& p,
                                      std::uint64_t now_ms) {
  std::vector<InflightRequest> withdrawn;
  p.parole.reset();
  std::erase_if(conn.inflight, [&](const InflightRequest& q) {
    if (q.piece != p.index) return false;
    withdrawn.push_back(q);
    return true;
  });
  for (const InflightRequest& q : withdrawn) withdraw(torrent, conn, q);
  conn.parole_wait_ms = std::max<std::uint64_t>(now_ms, 1);
  return withdrawn;
}

// A connection not proven is closing: its piece is no longer its own (unparole). A piece left
// with no block and no request goes; one with blocks stays, the proven peers'.
std::vector<InflightRequest> release_parole(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms) {
  std::vector<InflightRequest> withdrawn;
  std::vector<std::int32_t> released;
  for (ActivePieceBuf& p : torrent.active_pieces) {
    if (p.parole != conn.peer) continue;
    released.push_back(p.index);
    for (const InflightRequest& q : unparole(torrent, conn, p, now_ms)) withdrawn.push_back(q);
  }
  if (!released.empty()) drop_untouched_pieces(torrent, conn, released);
  return withdrawn;
}

// What pieces of peers not proven may hold with the bytes of theirs wasted: a floor of two
// pieces at least, and a share of what verified.
std::uint64_t unproven_allowance(const ActiveTorrent& t) {
  const auto piece = static_cast<std::uint64_t>(std::max<std::int64_t>(t.meta ? t.meta->piece_length : 0, 0));
  return std::max(kUnprovenFloorBytes, 2 * piece) + t.downloaded / kUnprovenShare;
}

}  // namespace

void forgive_waste(ActiveTorrent& t, std::uint64_t now_ms, bool proven_delivers) {
  UnprovenSpend& u = t.unproven;
  if (!proven_delivers && u.wasted > 0 && u.forgiven_to_ms != 0 && now_ms > u.forgiven_to_ms) {
    const std::uint64_t floor = unproven_allowance(t) - t.downloaded / kUnprovenShare;
    u.wasted -= std::min(u.wasted, floor * (now_ms - u.forgiven_to_ms) / kUnprovenForgiveMs);
  }
  u.forgiven_to_ms = std::max(u.forgiven_to_ms, now_ms);
}

bool room_for_parole(const ActiveTorrent& torrent, std::int64_t size) {
  const auto count = static_cast<std::size_t>(std::count_if(
      torrent.active_pieces.begin(), torrent.active_pieces.end(), [](const ActivePieceBuf& p) { return p.parole.has_value(); }));
  return count < kMaxParolePieces &&
         torrent.unproven.wasted + static_cast<std::uint64_t>(size) <= unproven_allowance(torrent);
}

bool first_in_line(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t unmeasured_ms) {
  bool first = true, other_delivers = false, seen = false;
  for_each_conn(torrent, conn, [&](const TorrentPeerConn& c) {
    if (&c == &conn) {
      seen = true;
      return;
    }
    if (!delivers(c)) return;
    other_delivers = true;
    if (proven(c) || c.parole_wait_ms == 0 || conn.parole_wait_ms == 0) return;
    const auto key = [&](const TorrentPeerConn& x) {
      return std::tuple{x.failed_pieces != 0, x.pace.block_ms(unmeasured_ms), x.parole_wait_ms};
    };
    if (key(c) < key(conn) || (key(c) == key(conn) && !seen)) first = false;
  });
  return conn.snubbed ? !other_delivers : first;
}

bool stalled_parole(const ActivePieceBuf& p, const TorrentPeerConn& conn, const AskedBlocks& asked,
                    std::uint64_t now_ms) {
  return p.parole && *p.parole != conn.peer && p.index >= 0 && now_ms >= p.parole_since_ms + asked.stale_ms;
}

void let_go_stalled(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked, ActivePieceBuf& p,
                    std::uint64_t now_ms) {
  if (TorrentPeerConn* holder = conn_to(torrent, conn, *p.parole)) {
    for (const InflightRequest& q : unparole(torrent, *holder, p, now_ms)) asked.withdrawn(q);
  }
  p.parole.reset();
}

namespace {

// A stalled piece of another connection not proven (stalled_parole), taken over by this one
// (first in line) when no piece could be had otherwise. So a stalled hash holds a piece only
// until a peer that may bring it waits, and a slow one keeps it while it brings blocks.
std::optional<InflightRequest> take_over_parole(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                                std::uint64_t now_ms) {
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    ActivePieceBuf& p = torrent.active_pieces[pos];
    if (!stalled_parole(p, conn, asked, now_ms) || !flagged(conn, p.index)) continue;
    let_go_stalled(torrent, conn, asked, p, now_ms);
    p.parole = conn.peer;
    p.parole_since_ms = now_ms;
    conn.parole_wait_ms = 0;
    if (std::optional<InflightRequest> block = unasked_block(torrent, conn, asked, pos, now_ms)) return block;
  }
  return std::nullopt;
}

// Until a piece fails or a check finds a wrong block, a connection not proven that has no block
// of a piece of its own to bring, and no piece to start, helps with the other active pieces: a
// missing block no connection is asked for. So more peers than pieces bring blocks at their
// pace. A failed piece is then laid on its one sender not proven, or settled by the copy that
// verifies, and from then on each such peer brings only its own piece.
std::optional<InflightRequest> shared_block(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                            std::uint64_t now_ms) {
  if (torrent.unproven.junk_seen) return std::nullopt;
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    const ActivePieceBuf& p = torrent.active_pieces[pos];
    if (p.index < 0 || !flagged(conn, p.index)) continue;
    if (auto block = unasked_block(torrent, conn, asked, pos, now_ms)) return block;
  }
  return std::nullopt;
}

// A block of a verified piece, asked of a connection not proven that has nothing else to
// bring, to check it at the cost of a block: one that brings it right is proven, one that
// brings it wrong is closed. Each connection is checked once, and the torrent checks one
// connection per kProbeGapMs, so that hashes made anew cost a block each at that pace.
std::optional<InflightRequest> probe_block(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms) {
  if (conn.probed_ms != 0 || !conn.inflight.empty() || now_ms < torrent.unproven.next_probe_ms) return std::nullopt;
  const bittorrent::TorrentMeta& meta = *torrent.meta;
  for (std::size_t i = 0; i < torrent.have.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    if (torrent.have[i] == 0 || !flagged(conn, index)) continue;
    const std::int64_t size = bt_piece_size(meta, index);
    const auto blocks = static_cast<std::uint64_t>((size + kBlockSize - 1) / kBlockSize);
    if (blocks == 0) continue;
    // Which block changes with the time, so that a peer cannot tell a check by its place.
    const auto begin = static_cast<std::uint32_t>(now_ms % blocks) * kBlockSize;
    conn.probed_ms = std::max<std::uint64_t>(now_ms, 1);
    torrent.unproven.next_probe_ms = now_ms + kProbeGapMs;
    return InflightRequest{index, begin, block_length(meta, index, begin), now_ms};
  }
  return std::nullopt;
}

}  // namespace

std::optional<InflightRequest> pick_on_parole(ActiveTorrent& torrent, TorrentPeerConn& conn, AskedBlocks& asked,
                                              std::uint64_t now_ms) {
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    if (torrent.active_pieces[pos].parole != conn.peer) continue;
    if (auto block = unasked_block(torrent, conn, asked, pos, now_ms)) return block;
    // A block of its own piece asked of another (a helper, or a peer whose request timed out):
    // it may ask for it too when it would bring it sooner or surer, whichever copy comes first
    // kept, so that slower ones never shut it out of its own piece.
    if (!delivers(conn)) return std::nullopt;
    std::size_t fewest = kMaxRequestersPerBlock;
    return copy_in_piece(torrent, conn, asked, pos, false, fewest, now_ms);
  }
  if (conn.parole_wait_ms == 0) conn.parole_wait_ms = std::max<std::uint64_t>(now_ms, 1);
  if (!first_in_line(torrent, conn, asked.unmeasured_ms)) {
    // No piece is left to start for whoever is first: every waiting one may help.
    return at_the_end(torrent, conn) ? shared_block(torrent, conn, asked, now_ms) : std::nullopt;
  }
  for (std::size_t pos = 0; pos < torrent.active_pieces.size(); ++pos) {
    ActivePieceBuf& p = torrent.active_pieces[pos];
    if (p.parole || p.index < 0 || !flagged(conn, p.index) ||
        std::any_of(p.received.begin(), p.received.end(), [](std::uint8_t f) { return f != 0; })) {
      continue;
    }
    bool untouched = true;
    for (std::size_t k = 0; k < p.received.size() && untouched; ++k) untouched = asked.at(pos, k).askers == 0;
    if (!untouched) continue;
    std::optional<InflightRequest> first = unasked_block(torrent, conn, asked, pos, now_ms);
    if (!first || !room_for_parole(torrent, static_cast<std::int64_t>(p.data.size()))) continue;
    p.parole = conn.peer;
    p.parole_since_ms = now_ms;
    conn.parole_wait_ms = 0;
    return first;
  }
  if (auto fresh = start_piece(torrent, conn, asked, now_ms)) return fresh;
  if (auto taken = take_over_parole(torrent, conn, asked, now_ms)) return taken;
  if (auto shared = shared_block(torrent, conn, asked, now_ms)) return shared;
  return probe_block(torrent, conn, now_ms);
}

void bt_conn_leaves(ActiveTorrent& torrent, TorrentPeerConn& conn, std::uint64_t now_ms) {
  (void)release_parole(torrent, conn, now_ms);  // its stream closes: nothing to cancel
}

std::uint64_t bt_unproven_allowance(const ActiveTorrent& torrent) { return unproven_allowance(torrent); }

}  // namespace router
