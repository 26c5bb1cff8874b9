// A download beside slow peers, against the same download alone.
//
//   BM_DownloadBesideSlowPeers/<case> - one router of the in-process test network with its
//     torrent engine downloads a 16 MiB torrent (64 pieces of 256 KiB; metainfo built here
//     over seeded bytes, piece hashes by OpenSSL) from a scripted seed that answers every
//     request 500 ms after it came, with whole engine passes every 250 ms of simulated time
//     (the swarm of tests/torrent/scripted_swarm.h). Cases: 0 the seed alone; 1 beside 64
//     hashes that claim every piece and answer one request every 50-59 s with junk; 2 the same
//     with valid data; 3 beside 8 honest seeds that upload at 4 KB/s (a block every 4.1 s).
//     Reported: "sim_s", the simulated seconds until the torrent completed (the download as
//     its user sees it; the same in every run), "pieces" verified by then, and the time the
//     passes took. A download that does not complete in 20 simulated minutes reports that
//     limit and the pieces it had.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "bench/scratch.h"
#include "bittorrent/metainfo.h"
#include "encoding/text.h"
#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "tests/support/test_network.h"
#include "tests/torrent/scripted_swarm.h"
#include "torrent/engine.h"

namespace {

namespace fs = std::filesystem;
using torrent_test::Does;
using torrent_test::numbered;
using torrent_test::ScriptedPeer;
using torrent_test::ScriptedSwarm;

constexpr std::int64_t kPiece = 256 * 1024;
constexpr std::int64_t kPieces = 64;
constexpr std::uint64_t kPassMs = 250;
constexpr std::uint64_t kLimitMs = 1'200'000;

Bytes seeded_bytes(std::size_t n) {
  std::mt19937 gen(4321);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// A downloading torrent of `content` in `folder` (nothing on disk yet).
router::ActiveTorrent fresh_torrent(const Bytes& content, const fs::path& folder) {
  bittorrent::TorrentMeta meta;
  meta.name = "t.bin";
  meta.piece_length = kPiece;
  meta.total_length = static_cast<std::int64_t>(content.size());
  meta.files = {bittorrent::TorrentFile{{"t.bin"}, meta.total_length}};
  for (std::int64_t off = 0; off < meta.total_length; off += kPiece) {
    bittorrent::PieceHash h{};
    SHA1(content.data() + off, static_cast<std::size_t>(std::min(kPiece, meta.total_length - off)), h.data());
    meta.pieces.push_back(h);
  }
  meta.info_hash.fill(0x5C);
  router::ActiveTorrent t;
  t.info_hash.assign(meta.info_hash.begin(), meta.info_hash.end());
  t.info_hash_hex = encoding::hex_encode(t.info_hash);
  t.download_dir = folder.string();
  // Nothing is on disk yet, so no piece verifies and the result says so.
  (void)router::bt_init_torrent_metainfo(t, meta);
  return t;
}

void BM_DownloadBesideSlowPeers(benchmark::State& state) {
  bench_support::Scratch scratch("torrent_swarm");
  const Bytes content = seeded_bytes(static_cast<std::size_t>(kPiece * kPieces));
  std::uint64_t sim_ms = 0;
  std::size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto net = test_support::TestNetwork::create({.routers = 1});
    if (!net) return state.SkipWithError("no network");
    const ntcp2_net::Now start = ntcp2_net::read_now();
    router::Router& r = (*net)[0];
    const fs::path folder = scratch.path / "dl";
    fs::remove_all(folder);
    if (!r.enable_torrent_engine(folder.string(), start)) return state.SkipWithError("no engine");
    r.torrent_engine->torrents.push_back(fresh_torrent(content, folder));
    const router::ActiveTorrent& t = r.torrent_engine->torrents.back();
    ScriptedSwarm swarm(r, start, t, content);
    // The seed dials first, the others right after it.
    ScriptedPeer& seed = swarm.peer(numbered(1'000), Does::Seeds, 0, 30'000);
    seed.answer_after_ms = 500;
    for (std::uint32_t i = 0; i < 64 && (state.range(0) == 1 || state.range(0) == 2); ++i) {
      ScriptedPeer& p = swarm.peer(numbered(i), Does::Seeds, 50'000 + (i % 10) * 1'000, 0);
      p.junk = state.range(0) == 1;
    }
    for (std::uint32_t i = 0; i < 8 && state.range(0) == 3; ++i) swarm.peer(numbered(i), Does::Seeds, 4'096, 0);
    swarm.dial_all(0);
    state.ResumeTiming();
    const std::optional<std::uint64_t> done = swarm.run(0, kLimitMs, kPassMs, {}, [&] { return t.completed; });
    state.PauseTiming();
    if (swarm.broken()) return state.SkipWithError("the engine sent a frame that does not decode");
    sim_ms = done.value_or(kLimitMs);
    pieces = t.have.count();
    state.ResumeTiming();
  }
  state.counters["sim_s"] = static_cast<double>(sim_ms) / 1000.0;
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_DownloadBesideSlowPeers)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
