// What a downloaded block costs the engine: the choice of the block to ask, and its intake
// (the block matched against the requests, copied into its piece, counted as moved for its
// sender, and cancelled at the other askers), with 1, 8 and 64 connections, beside a plain
// copy of the block's bytes in the same run.
//
//   BM_BlockIntake/<peers> - one router of the in-process test network with its torrent
//     engine; a torrent of 64 pieces of 1 MiB (piece hashes zero: no piece completes here) and
//     <peers> connections that have every piece and brought blocks of a verified piece before.
//     Each iteration asks 48 blocks of the connections in turn (bt_pick_block, as a pass of
//     the peer steps asks them) and takes each block in from its connection
//     (bt_process_peer_messages on its Piece message, framed beforehand and untimed).
//     Counters, per block: "pick_ns", "intake_ns", and "copy_ns", the reference: one copy of
//     the block's 16 KiB into a piece buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "bench/scratch.h"
#include "bittorrent/peer_wire.h"
#include "encoding/text.h"
#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "services/streams.h"
#include "tests/support/test_network.h"
#include "torrent/engine.h"
#include "torrent/peer_steps.h"
#include "torrent/block_choice.h"

namespace {

using bittorrent::PeerMessage;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPiece = 1024 * 1024;
constexpr std::int32_t kPieces = 64;
constexpr std::size_t kBlocks = 48;  // of the first piece: none completes

common::Hash peer_hash(std::uint32_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(0x3C);
  b[0] = static_cast<std::uint8_t>(n >> 8);
  b[1] = static_cast<std::uint8_t>(n);
  return common::Hash::from_bytes(b).value();
}

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_BlockIntake(benchmark::State& state) {
  bench_support::Scratch scratch("block_intake");
  auto net = test_support::TestNetwork::create({.routers = 1});
  if (!net) return state.SkipWithError("no network");
  router::Router& r = (*net)[0];
  const ntcp2_net::Now now = ntcp2_net::read_now();
  if (!r.enable_torrent_engine((scratch.path / "dl").string(), now)) return state.SkipWithError("no engine");
  router::SamSession* session = router::bt_find_session(r.sessions, "__torrent__");
  router::TorrentEngine& engine = *r.torrent_engine;

  router::ActiveTorrent t;
  t.info_hash.assign(20, 0x3C);
  t.info_hash_hex = encoding::hex_encode(t.info_hash);
  t.download_dir = (scratch.path / "dl").string();
  bittorrent::TorrentMeta meta;
  meta.name = "intake";
  meta.piece_length = kPiece;
  meta.total_length = kPieces * kPiece;
  meta.files = {bittorrent::TorrentFile{{"intake"}, meta.total_length}};
  meta.pieces.resize(kPieces);
  // Nothing is on disk, so no piece verifies and the result says so.
  (void)router::bt_init_torrent_metainfo(t, meta);
  const auto peers = static_cast<std::uint32_t>(state.range(0));
  std::vector<streaming::ConnectionPtr> streams;
  for (std::uint32_t i = 0; i < peers; ++i) {
    auto s = session->streams->connect(peer_hash(i), now.mono_ms, 0, 0);
    if (!s) return state.SkipWithError("no stream");
    router::TorrentPeerConn c;
    c.peer = peer_hash(i);
    router::set_peer_state(c, router::PeerConnState::Connected);
    c.stream_id = (*s)->local_stream_id;
    c.peer_bitfield.assign(kPieces, 1);
    c.peer_has_pieces = true;
    c.peer_choking = false;
    c.last_verified_ms = now.mono_ms;
    c.pace.came(now.mono_ms, now.mono_ms - 100);
    t.peers.push_back(std::move(c));
    streams.push_back(*s);
  }
  const router::ActiveTorrent fresh = t;
  const Bytes block(router::kBlockSize, 0x5A);
  Bytes piece_buf(static_cast<std::size_t>(kPiece), 0);
  struct Answer {
    std::size_t conn;
    router::InflightRequest asked;
    Bytes frame;  // its Piece message
  };
  std::vector<Answer> answers;
  double pick_ns = 0, intake_ns = 0, copy_ns = 0;
  std::size_t taken = 0;
  for (auto _ : state) {
    t = fresh;
    answers.clear();
    auto start = Clock::now();
    for (std::size_t n = 0; n < kBlocks; ++n) {
      router::TorrentPeerConn& c = t.peers[n % t.peers.size()];
      const std::optional<router::InflightRequest> pick = router::bt_pick_block(t, c, now.mono_ms);
      if (!pick) break;
      c.inflight.push_back(*pick);
      answers.push_back(Answer{n % t.peers.size(), *pick, {}});
    }
    pick_ns += ns_since(start);
    // The peers' answers, framed untimed.
    for (Answer& a : answers) {
      a.frame = bittorrent::encode_peer_message(
          PeerMessage{PeerMessage::Piece{static_cast<std::uint32_t>(a.asked.piece), a.asked.begin, block}});
      t.peers[a.conn].recv_buf.append(a.frame);
    }
    start = Clock::now();
    for (std::size_t i = 0; i < t.peers.size(); ++i) {
      r.bt_process_peer_messages(engine, *session, *streams[i], t, t.peers[i], now);
    }
    intake_ns += ns_since(start);
    for (const router::ActivePieceBuf& p : t.active_pieces) {
      taken += static_cast<std::size_t>(std::count(p.received.begin(), p.received.end(), 1));
    }
    for (router::TorrentPeerConn& c : t.peers) {
      c.send_buf.consume(c.send_buf.size());
    }
    start = Clock::now();
    for (std::size_t n = 0; n < kBlocks; ++n) {
      std::memcpy(piece_buf.data() + n * router::kBlockSize, block.data(), block.size());
      benchmark::ClobberMemory();
    }
    copy_ns += ns_since(start);
  }
  const double blocks = static_cast<double>(state.iterations()) * kBlocks;
  if (taken != static_cast<std::size_t>(blocks)) return state.SkipWithError("not every block was asked and taken");
  state.counters["pick_ns"] = pick_ns / blocks;
  state.counters["intake_ns"] = intake_ns / blocks;
  state.counters["copy_ns"] = copy_ns / blocks;
}
BENCHMARK(BM_BlockIntake)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
