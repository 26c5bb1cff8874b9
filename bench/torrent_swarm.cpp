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
//
//   BM_SeedBesideDeafHashes/<case> - the same router seeds the complete torrent for 10
//     simulated minutes, a pass every second, to an honest leecher that takes 4 KB/s and keeps
//     two requests outstanding. Case 0: alone, the reference; 1: beside 64 hashes that dial at
//     the start, each ask 32 times for one 32 KiB block, take and acknowledge nothing, and
//     come back under a new hash every 100 s. Reported: "longest_pass_ms" and "mean_pass_ms",
//     the wall time of the passes (the engine's, and the scripted peers reading what it sent,
//     a small part beside it), and "honest_blocks", the blocks the leecher got.
//
//   BM_HonestPace/<row> - the same router downloads from honest seeds answering valid blocks at
//     a given pace (rows 0-3, 7-9: 1 x 8, 1 x 3.2, 2 x 5, 4 x 8, 8 x 12, 8 x 12 and 4 x 16 KiB/s
//     over 4 x 1, 4 x 1, 4 x 1, 16 x 1, 4 x 4, 16 x 1 and 4 x 4 MiB), seeds choking part of every
//     minute (4: three at 16 KiB/s choking 30 s, 5: the same choking 10 s, 16 x 1 MiB; 6: one at
//     64 KiB/s choking 15 s, 4 x 4 MiB), and a 16 KiB/s seed with a fast seed arriving at 100 s
//     after 1 (row 10) or 4 (row 11) junk hashes at 70 s, 16 x 1 MiB. Reported: "sim_s", the
//     simulated seconds until complete (an hour when it does not), and "reference_s", the same
//     peers without the fault: the pace alone (bytes over the seeds' rates) for the rows without
//     one, the seeds never choking, or no junk hashes.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// A torrent of `content` in `folder`: downloading while nothing is on disk, complete once the
// content is there.
router::ActiveTorrent fresh_torrent(const Bytes& content, const fs::path& folder, std::int64_t piece = kPiece) {
  bittorrent::TorrentMeta meta;
  meta.name = "t.bin";
  meta.piece_length = piece;
  meta.total_length = static_cast<std::int64_t>(content.size());
  meta.files = {bittorrent::TorrentFile{{"t.bin"}, meta.total_length}};
  for (std::int64_t off = 0; off < meta.total_length; off += piece) {
    bittorrent::PieceHash h{};
    SHA1(content.data() + off, static_cast<std::size_t>(std::min(piece, meta.total_length - off)), h.data());
    meta.pieces.push_back(h);
  }
  meta.info_hash.fill(0x5C);
  router::ActiveTorrent t;
  t.info_hash.assign(meta.info_hash.begin(), meta.info_hash.end());
  t.info_hash_hex = encoding::hex_encode(t.info_hash);
  t.download_dir = folder.string();
  // Without the content on disk no piece verifies, and the result says so.
  (void)router::bt_init_torrent_metainfo(t, meta);
  return t;
}

// One router of the in-process test network with its torrent engine, whose one torrent is
// `content` in a fresh `folder`: complete once the content is written there first (`on_disk`),
// else downloading.
struct SwarmRouter {
  std::optional<test_support::TestNetwork> net;
  ntcp2_net::Now start;
  router::Router& r() { return (*net)[0]; }
  const router::ActiveTorrent& torrent() { return r().torrent_engine->torrents.back(); }
};

// Makes it in `out`; the reason when it could not, else null.
const char* make_swarm_router(SwarmRouter& out, const Bytes& content, const fs::path& folder, bool on_disk,
                              std::int64_t piece = kPiece) {
  auto net = test_support::TestNetwork::create({.routers = 1});
  if (!net) return "no network";
  out.net.emplace(std::move(*net));
  out.start = ntcp2_net::read_now();
  fs::remove_all(folder);
  if (on_disk) {
    fs::create_directories(folder);
    std::FILE* file = std::fopen((folder / "t.bin").c_str(), "wb");
    if (file == nullptr) return "the content was not written";
    const bool wrote = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (std::fclose(file) != 0 || !wrote) return "the content was not written";
  }
  if (!out.r().enable_torrent_engine(folder.string(), out.start)) return "no engine";
  out.r().torrent_engine->torrents.push_back(fresh_torrent(content, folder, piece));
  if (on_disk && !out.torrent().completed) return "the torrent is not complete on disk";
  return nullptr;
}

void BM_DownloadBesideSlowPeers(benchmark::State& state) {
  bench_support::Scratch scratch("torrent_swarm");
  const Bytes content = seeded_bytes(static_cast<std::size_t>(kPiece * kPieces));
  std::uint64_t sim_ms = 0;
  std::size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SwarmRouter one;
    if (const char* error = make_swarm_router(one, content, scratch.path / "dl", false)) {
      return state.SkipWithError(error);
    }
    const router::ActiveTorrent& t = one.torrent();
    ScriptedSwarm swarm(one.r(), one.start, t, content);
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

void BM_SeedBesideDeafHashes(benchmark::State& state) {
  constexpr std::uint64_t kSeedMs = 600'000;
  constexpr std::uint64_t kSeedPassMs = 1'000;
  constexpr std::uint32_t kDeaf = 64;
  constexpr std::uint64_t kDeafEveryMs = 100'000;
  bench_support::Scratch scratch("torrent_seed");
  const Bytes content = seeded_bytes(static_cast<std::size_t>(kPiece * kPieces));
  double longest_ms = 0, total_ms = 0;
  std::size_t passes = 0;
  std::uint64_t honest_blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SwarmRouter one;
    if (const char* error = make_swarm_router(one, content, scratch.path / "seed", true)) {
      return state.SkipWithError(error);
    }
    ScriptedSwarm swarm(one.r(), one.start, one.torrent(), content);
    ScriptedPeer& honest = swarm.peer(numbered(100'000), Does::Leeches, 0, 30'000);
    honest.pipeline = 2;
    honest.takes_per_s = 4'096;
    std::vector<ScriptedPeer*> slots(state.range(0) == 1 ? kDeaf : 0, nullptr);
    std::vector<std::uint64_t> next_ms(slots.size(), 0);
    std::uint32_t hashes = 0;
    const auto arrive = [&](std::size_t slot, std::uint64_t at) {
      if (slots[slot] != nullptr) slots[slot]->leave_ms = at;
      ScriptedPeer& p = swarm.peer(numbered(hashes++), Does::Silent, 0, std::nullopt);
      p.takes_per_s = 0;
      swarm.dial_in(p, at);
      const bittorrent::PeerMessage ask{
          bittorrent::PeerMessage::Request{static_cast<std::uint32_t>(slot % kPieces), 0, 32768}};
      for (int k = 0; k < 32; ++k) ScriptedSwarm::say(p, ask);
      next_ms[slot] = slots[slot] == nullptr ? kDeafEveryMs + slot * kDeafEveryMs / kDeaf : at + kDeafEveryMs;
      slots[slot] = &p;
    };
    swarm.dial_in(honest, 0);
    state.ResumeTiming();
    for (std::uint64_t at = 0; at <= kSeedMs; at += kSeedPassMs) {
      state.PauseTiming();
      for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        if (at >= next_ms[slot]) arrive(slot, at);
      }
      state.ResumeTiming();
      const auto began = std::chrono::steady_clock::now();
      swarm.pass(at);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      longest_ms = std::max(longest_ms, ms);
      total_ms += ms;
      passes += 1;
      if (swarm.broken()) return state.SkipWithError("the engine sent a frame that does not decode");
    }
    honest_blocks = honest.bytes_got / 16384;
  }
  state.counters["longest_pass_ms"] = longest_ms;
  state.counters["mean_pass_ms"] = passes == 0 ? 0 : total_ms / static_cast<double>(passes);
  state.counters["honest_blocks"] = static_cast<double>(honest_blocks);
}
BENCHMARK(BM_SeedBesideDeafHashes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Honest seeds at a given pace, some choking part of every minute, and a fast seed arriving
// after junk hashes.
struct PaceRow {
  std::int64_t pieces;
  std::int64_t piece;
  std::uint32_t seeds;
  std::uint64_t bytes_per_s;
  std::uint64_t chokes_ms;  // of every minute, their minutes staggered evenly
  std::uint32_t junk;       // junk hashes at 70 s beside a 16 KiB/s seed, a fast seed at 100 s
};
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr PaceRow kPaceRows[] = {
    {4, kMiB, 1, 8 * 1024, 0, 0},           {4, kMiB, 1, 32 * 1024 / 10, 0, 0},
    {4, kMiB, 2, 5 * 1024, 0, 0},           {16, kMiB, 4, 8 * 1024, 0, 0},
    {16, kMiB, 3, 16 * 1024, 30'000, 0},    {16, kMiB, 3, 16 * 1024, 10'000, 0},
    {4, 4 * kMiB, 1, 64 * 1024, 15'000, 0}, {4, 4 * kMiB, 8, 12 * 1024, 0, 0},
    {16, kMiB, 8, 12 * 1024, 0, 0},         {4, 4 * kMiB, 4, 16 * 1024, 0, 0},
    {16, kMiB, 0, 0, 0, 1},                 {16, kMiB, 0, 0, 0, 4},
};

// The simulated milliseconds the row's download takes, `faulty` or without its fault (never
// choking, no junk); the limit when it does not complete.
std::uint64_t pace_download(const PaceRow& row, bool faulty, const Bytes& content, const fs::path& folder,
                            const char*& error) {
  constexpr std::uint64_t kPaceLimitMs = 3'600'000;
  SwarmRouter one;
  if ((error = make_swarm_router(one, content, folder, false, row.piece)) != nullptr) return 0;
  const router::ActiveTorrent& t = one.torrent();
  ScriptedSwarm swarm(one.r(), one.start, t, content);
  for (std::uint32_t i = 0; i < row.seeds; ++i) {
    ScriptedPeer& s = swarm.peer(numbered(3'000 + i), Does::Seeds, 0, 30'000);
    s.bytes_per_s = row.bytes_per_s;
    s.chokes_ms = faulty ? row.chokes_ms : 0;
    s.choke_from_ms = 60'000 * i / row.seeds + (60'000 - row.chokes_ms) / 2;
  }
  const bool junk_row = row.junk > 0;
  if (junk_row) swarm.peer(numbered(4'000), Does::Seeds, 1'000, 30'000);
  swarm.dial_all(0);
  const auto each = [&](std::uint64_t at) {
    if (!junk_row) return;
    if (at == 70'000 && faulty) {
      for (std::uint32_t i = 0; i < row.junk; ++i) {
        ScriptedPeer& j = swarm.peer(numbered(4'100 + i), Does::Seeds, 0, std::nullopt);
        j.answer_after_ms = 5;
        j.junk = true;
        swarm.dial_in(j, at);
      }
    }
    if (at == 100'000) {
      ScriptedPeer& fast = swarm.peer(numbered(4'200), Does::Seeds, 0, 30'000);
      fast.answer_after_ms = 500;
      swarm.dial_in(fast, at);
    }
  };
  const auto done = swarm.run(0, kPaceLimitMs, kPassMs, each, [&] { return t.completed; });
  if (swarm.broken()) error = "the engine sent a frame that does not decode";
  return done.value_or(kPaceLimitMs);
}

void BM_HonestPace(benchmark::State& state) {
  const PaceRow& row = kPaceRows[state.range(0)];
  bench_support::Scratch scratch("torrent_pace");
  const Bytes content = seeded_bytes(static_cast<std::size_t>(row.pieces * row.piece));
  std::uint64_t sim_ms = 0, reference_ms = 0;
  for (auto _ : state) {
    const char* error = nullptr;
    sim_ms = pace_download(row, true, content, scratch.path / "pace", error);
    if (error != nullptr) return state.SkipWithError(error);
    const bool faulty_row = row.chokes_ms != 0 || row.junk != 0;
    reference_ms = faulty_row ? pace_download(row, false, content, scratch.path / "pace", error)
                              : content.size() * 1000 / (row.seeds * row.bytes_per_s);
    if (error != nullptr) return state.SkipWithError(error);
  }
  state.counters["sim_s"] = static_cast<double>(sim_ms) / 1000.0;
  state.counters["reference_s"] = static_cast<double>(reference_ms) / 1000.0;
}
BENCHMARK(BM_HonestPace)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
