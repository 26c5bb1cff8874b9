// What opening and accepting a stream cost, each id drawn from the system's random source and
// checked against the ids the destination holds, as a client session's manager does.
//
// BM_OpenStream: StreamManager::connect (the id drawn and checked, the connection made, its SYN
// signed and put in its envelope) by a manager that holds `held` connections already (0, or
// 1,000 of a bound of 1,024: the check walks them all); the new connection is let go after
// each, so every connect finds the same manager.
// BM_AcceptStream: StreamManager::handle_incoming_i2cp of a SYN (the envelope opened, the packet
// decoded and its signature verified, the id drawn and checked, the SYN-ACK signed), the
// manager holding `held` connections made by 4 peers' SYNs; the connection made is taken from
// the accept queue and let go after each. The SYNs are of 1,024 streams of a fifth peer, made
// beforehand, so that none is a SYN sent again.
// "draw_ns" beside them, in the same run: one id drawn and checked alone
// (StreamManager::take_stream_id) by the same manager.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/ed25519.h"
#include "router/destinations.h"
#include "router/random.h"
#include "services/streams.h"
#include "streaming/manager.h"

namespace {

using streaming::StreamManager;

constexpr std::uint64_t kNowMs = 1'000'000;
constexpr std::size_t kSyns = 1'024;

struct Destination {
  common::Destination destination;
  crypto::Ed25519SigningKey key;
};

std::optional<Destination> fresh_destination() {
  auto made = router::generate_transient_destination();
  if (!made) return std::nullopt;
  auto key = crypto::ed25519_signing_key(made->signing_key);
  if (!key) return std::nullopt;
  return Destination{made->destination, *key};
}

// A manager of the destination's, drawing its ids as a client session's does.
StreamManager manager_of(const Destination& d) {
  return StreamManager::create(d.destination, d.key, router::random_stream_ids());
}

double draw_ns(StreamManager& m) {
  constexpr int kDraws = 4'096;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sum = 0;
  for (int i = 0; i < kDraws; ++i) sum += m.take_stream_id();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kDraws;
}

void BM_OpenStream(benchmark::State& state) {
  const auto own = fresh_destination(), site = fresh_destination();
  if (!own || !site) return state.SkipWithError("no destination");
  StreamManager m = manager_of(*own);
  const common::Hash to = site->destination.keys_and_cert.hash();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (!m.connect(to, kNowMs, 0, 0)) return state.SkipWithError("connect failed");
  }
  for (auto _ : state) {
    auto c = m.connect(to, kNowMs, 0, 0);
    if (!c) return state.SkipWithError("connect failed");
    router::remove_stream_by_id(m, (*c)->local_stream_id);
  }
  state.counters["draw_ns"] = draw_ns(m);
}
BENCHMARK(BM_OpenStream)->ArgName("held")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_AcceptStream(benchmark::State& state) {
  const auto own = fresh_destination();
  if (!own) return state.SkipWithError("no destination");
  StreamManager m = manager_of(*own);
  const common::Hash own_hash = own->destination.keys_and_cert.hash();
  // The connections held, a quarter of them by each of 4 peers.
  for (int p = 0; p < 4; ++p) {
    const auto peer = fresh_destination();
    if (!peer) return state.SkipWithError("no destination");
    StreamManager from = manager_of(*peer);
    for (std::int64_t i = 0; i < state.range(0) / 4; ++i) {
      auto c = from.connect(own_hash, kNowMs, 0, 0);
      if (!c || !m.handle_incoming_i2cp((*c)->outbox.back(), kNowMs)) return state.SkipWithError("SYN refused");
      m.accept_queue.pop_front();
    }
  }
  const auto peer = fresh_destination();
  if (!peer) return state.SkipWithError("no destination");
  StreamManager from = manager_of(*peer);
  std::vector<Bytes> syns;
  for (std::size_t i = 0; i < kSyns; ++i) {
    auto c = from.connect(own_hash, kNowMs, 0, 0);
    if (!c) return state.SkipWithError("connect failed");
    syns.push_back((*c)->outbox.back());
    router::remove_stream_by_id(from, (*c)->local_stream_id);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto c = m.handle_incoming_i2cp(syns[next++ % kSyns], kNowMs);
    if (!c || !*c) return state.SkipWithError("SYN refused");
    m.accept_queue.pop_front();
    router::remove_stream_by_id(m, (*c)->local_stream_id);
  }
  state.counters["draw_ns"] = draw_ns(m);
}
BENCHMARK(BM_AcceptStream)->ArgName("held")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
