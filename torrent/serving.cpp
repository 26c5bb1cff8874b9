// Serving: the requests of others read from storage as the peer's stream takes the answers,
// and the answers it took counted as served.
#include <algorithm>
#include <utility>

#include "bittorrent/peer_wire.h"
#include "router/router.h"
#include "services/streams.h"
#include "torrent/exchange_common.h"
#include "torrent/piece_storage.h"
#include "torrent/serving.h"

namespace router {

namespace {

using bittorrent::PeerMessage;

// The bytes of the block not counted as served to the connection before, which now are: one
// flag per 16 KiB of the torrent (TorrentPeerConn.served_blocks).
std::uint64_t newly_served(const bittorrent::TorrentMeta& meta, TorrentPeerConn& c, const PeerRequest& q) {
  const auto total = static_cast<std::uint64_t>(meta.total_length);
  if (c.served_blocks.empty()) {
    c.served_blocks.assign(static_cast<std::size_t>((total + kBlockSize - 1) / kBlockSize), false);
  }
  const std::uint64_t from =
      static_cast<std::uint64_t>(q.piece) * static_cast<std::uint64_t>(meta.piece_length) + q.begin;
  const std::uint64_t to = std::min(from + q.length, total);
  std::uint64_t counted = 0;
  for (std::uint64_t k = from / kBlockSize; k * kBlockSize < to; ++k) {
    if (c.served_blocks[static_cast<std::size_t>(k)]) continue;
    c.served_blocks[static_cast<std::size_t>(k)] = true;
    counted += std::min(to, (k + 1) * kBlockSize) - std::max(from, k * kBlockSize);
  }
  return counted;
}

}  // namespace

[[gnu::noinline]] void count_taken_answers(ActiveTorrent& torrent, TorrentPeerConn& conn,
                                           const streaming::StreamConnection& stream, std::uint64_t now_ms) {
  if (conn.answers.empty()) return;  // nothing to count, nor the stream's records to look at
  const std::uint64_t taken = stream.acked_bytes();
  while (!conn.answers.empty() && conn.answers.front().stream_end <= taken) {
    const std::uint64_t bytes = torrent.meta ? newly_served(*torrent.meta, conn, conn.answers.front().block) : 0;
    conn.answers.pop_front();
    if (bytes == 0) continue;
    torrent.uploaded += bytes;
    conn.moved.add(now_ms, bytes);  // what it downloads from us earns its place
  }
}

[[gnu::noinline]] void serve_requests(Router& r, TorrentEngine& engine, SamSession& session,
                                      streaming::StreamConnection& stream, ActiveTorrent& torrent,
                                      TorrentPeerConn& conn, const Now& now) {
  for (std::size_t n = 0; n < kMaxAnswerReadsPerPass && !conn.requests.empty(); ++n) {
    if (peer_state(conn) == PeerConnState::Closed) return;
    const PeerRequest q = conn.requests.front();
    if (conn.send_buf.size() + q.length + 13 > kAnswerHighWater) return;
    conn.requests.pop_front();
    auto bytes = bt_read_span_from_files(torrent, q.piece, q.begin, q.length);
    if (!bytes) continue;
    send(r, engine, session, stream, conn,
         PeerMessage{PeerMessage::Piece{static_cast<std::uint32_t>(q.piece), q.begin, std::move(*bytes)}}, now);
    // What the stream did not take waits in the send buffer: the answer ends where both end.
    conn.answers.push_back(QueuedAnswer{q, stream.written_bytes() + conn.send_buf.size()});
  }
}

}  // namespace router
