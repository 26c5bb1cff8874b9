#pragma once
// Serving: the answers to the requests of others.
//
// A peer's request of a block of a piece we have waits to be read from storage; while the peer
// holds kExtReqq unanswered requests, its further messages wait in the receive buffer. Requests
// are answered as the peer's stream takes our answers: one is read only while the send buffer
// holds no more than kAnswerHighWater with it, at most kMaxAnswerReadsPerPass a pass. The
// answers the peer acknowledged count as served, once per block, to its connection's place and
// to the torrent's uploaded bytes.
#include <cstddef>
#include <cstdint>

#include "router/router.h"
#include "torrent/engine_records.h"

namespace router {

// A peer's requests are answered as its stream takes our answers: one is read from storage
// only while the connection's send buffer holds no more than this with it (a stream sends at
// most 16 packets of 1,730 bytes, about 27 KiB, ahead of the peer's acknowledgements), and at
// most kMaxAnswerReadsPerPass of its answers a pass. So a peer that takes nothing costs one
// send buffer's worth of reads, and no peer's requests hold the loop.
inline constexpr std::size_t kAnswerHighWater = 64 * 1024;
inline constexpr std::size_t kMaxAnswerReadsPerPass = 4;

// The requests the peer holds unanswered as it sees them: waiting to be read or to be taken.
inline std::size_t unanswered_requests(const TorrentPeerConn& c) { return c.requests.size() + c.answers.size(); }

// The answers the peer's stream has taken count as served, to the connection's place and to
// the torrent's uploaded bytes: once the peer acknowledged them, and once per block. (Kept out
// of line, as serve_requests is: each runs once a call of Router::bt_process_peer_messages, and
// inlined into it they would take registers from its frame loop.)
void count_taken_answers(ActiveTorrent& torrent, TorrentPeerConn& conn, const streaming::StreamConnection& stream,
                         std::uint64_t now_ms);

// The peer's waiting requests are read from storage, oldest first, while the send buffer has
// room for the answer below kAnswerHighWater, at most kMaxAnswerReadsPerPass of them. A
// request that cannot be read gets no answer.
void serve_requests(Router& r, TorrentEngine& engine, SamSession& session, streaming::StreamConnection& stream,
                    ActiveTorrent& torrent, TorrentPeerConn& conn, const Now& now);

}  // namespace router
