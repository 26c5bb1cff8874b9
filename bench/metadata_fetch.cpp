// The fetch of a magnet's metadata from honest peers, in CPU time.
//
//   BM_MetadataFetch - one router of the in-process test network with its torrent engine; a
//     torrent added without metainfo and two connected peers that speak ut_metadata and give
//     the size of a 2-piece info dictionary (20,078 bytes) in their extension handshakes. Each
//     iteration starts from that torrent and runs the engine's metadata rounds, time passed in
//     2,500 ms apart: each connection in turn may be asked for a piece (bt_request_metadata),
//     then each peer answers every request read back from its send buffer with the piece of
//     the real dictionary, until the metainfo is installed. Reported: the time of one whole
//     fetch (requests, answers, the check and the install) and rounds = rounds it took.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/scratch.h"
#include "crypto/sha1.h"
#include "encoding/text.h"
#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "services/streams.h"
#include "tests/support/test_network.h"
#include "torrent/engine.h"
#include "torrent/extensions.h"
#include "torrent/peer_steps.h"

namespace {

using test_support::TestNetwork;

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An info dictionary of two metadata pieces: 1,000 pieces of 16 KiB, keys in bytewise order.
Bytes two_piece_info() {
  std::string pieces;
  for (int i = 0; i < 20000; ++i) pieces.push_back(static_cast<char>('a' + i % 23));
  return as_bytes("d6:lengthi16384000e4:name8:two.data12:piece lengthi16384e6:pieces20000:" + pieces + "e");
}

common::Hash peer_hash(std::uint8_t fill) {
  common::Hash h;
  h.bytes.fill(fill);
  return h;
}

// The metadata pieces asked in the Extended messages of a send buffer, which it empties.
std::vector<std::size_t> asked_pieces(router::TorrentPeerConn& c) {
  const ByteView buf = c.send_buf.front();
  const std::string head = "d8:msg_typei0e5:piecei";
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i + 4 <= buf.size()) {
    const std::size_t len =
        (std::size_t{buf[i]} << 24) | (std::size_t{buf[i + 1]} << 16) | (std::size_t{buf[i + 2]} << 8) | buf[i + 3];
    if (i + 4 + len > buf.size()) break;
    if (len >= 2 && buf[i + 4] == 20) {
      const std::string payload(buf.begin() + static_cast<std::ptrdiff_t>(i + 6),
                                buf.begin() + static_cast<std::ptrdiff_t>(i + 4 + len));
      if (payload.starts_with(head) && payload.size() > head.size() + 2) {
        out.push_back(std::stoul(payload.substr(head.size(), payload.size() - head.size() - 2)));
      }
    }
    i += 4 + len;
  }
  c.send_buf.clear();
  return out;
}

void BM_MetadataFetch(benchmark::State& state) {
  bench_support::Scratch scratch("metadata_fetch");
  auto net = TestNetwork::create({.routers = 1});
  if (!net) return state.SkipWithError("no test network");
  router::Router& r = (*net)[0];
  const ntcp2_net::Now start = ntcp2_net::read_now();
  if (!r.enable_torrent_engine((scratch.path / "dl").string(), start)) return state.SkipWithError("no engine");
  router::SamSession* session = router::bt_find_session(r.sessions, "__torrent__");
  if (session == nullptr) return state.SkipWithError("no session");
  router::TorrentEngine& engine = *r.torrent_engine;

  const Bytes info = two_piece_info();
  const std::string handshake =
      "d1:md11:ut_metadatai2ee13:metadata_sizei" + std::to_string(info.size()) + "e1:v4:teste";
  router::ActiveTorrent fresh;
  const crypto::Sha1Digest digest = crypto::sha1(info);
  fresh.info_hash.assign(digest.begin(), digest.end());
  fresh.info_hash_hex = encoding::hex_encode(fresh.info_hash);
  fresh.name = fresh.info_hash_hex;
  fresh.download_dir = (scratch.path / "dl").string();
  std::vector<streaming::ConnectionPtr> streams;
  for (const std::uint8_t fill : {std::uint8_t{0x61}, std::uint8_t{0x62}}) {
    auto s = session->streams->connect(peer_hash(fill), start.mono_ms, 0, 0);
    if (!s) return state.SkipWithError("no stream");
    (*s)->state = streaming::StreamState::Reset;  // what we send stays in the send buffer
    streams.push_back(*s);
    router::TorrentPeerConn c;
    c.peer = peer_hash(fill);
    c.stream_id = (*s)->local_stream_id;
    router::set_peer_state(c, router::PeerConnState::Connected);
    fresh.peers.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < fresh.peers.size(); ++i) {
    r.bt_handle_ext_message(engine, *session, *streams[i], fresh, fresh.peers[i], 0, as_bytes(handshake), start);
  }
  if (fresh.metadata_size != static_cast<std::int32_t>(info.size())) return state.SkipWithError("size not taken");

  std::uint64_t rounds = 0;
  std::uint64_t fetches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    router::ActiveTorrent t = fresh;
    ntcp2_net::Now now = start;
    state.ResumeTiming();
    for (int round = 0; round < 16 && !t.meta; ++round) {
      now.mono_ms += router::kMetadataRequestIntervalMs;
      rounds += 1;
      for (std::size_t i = 0; i < t.peers.size(); ++i) {
        router::bt_request_metadata(r, engine, *session, *streams[i], t, t.peers[i], now);
      }
      for (std::size_t i = 0; i < t.peers.size(); ++i) {
        for (const std::size_t k : asked_pieces(t.peers[i])) {
          const std::size_t from = k * router::kMetadataPieceSize;
          if (from >= info.size()) continue;
          Bytes answer = as_bytes("d8:msg_typei1e5:piecei" + std::to_string(k) + "e10:total_sizei" +
                                  std::to_string(info.size()) + "ee");
          answer.insert(answer.end(), info.begin() + static_cast<std::ptrdiff_t>(from),
                        info.begin() + static_cast<std::ptrdiff_t>(std::min(from + router::kMetadataPieceSize,
                                                                             info.size())));
          r.bt_handle_ext_message(engine, *session, *streams[i], t, t.peers[i], router::kExtIdUtMetadata, answer,
                                  now);
        }
      }
    }
    if (!t.meta) return state.SkipWithError("the metadata did not complete");
    fetches += 1;
    state.PauseTiming();
    t = router::ActiveTorrent{};  // its teardown is not the fetch's
    state.ResumeTiming();
  }
  state.counters["rounds"] = static_cast<double>(rounds) / static_cast<double>(std::max<std::uint64_t>(fetches, 1));
}
BENCHMARK(BM_MetadataFetch)->Unit(benchmark::kMicrosecond);

}  // namespace
