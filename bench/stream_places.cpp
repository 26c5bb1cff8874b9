// What a destination's connection places cost to keep: the idle checks of 1,024 idle
// connections (StreamManager::resend_due, the timers the router's stream pass runs).
//
// BM_IdleChecks: one manager holding 1,024 established connections with nothing unacknowledged
// (a manager's bound). Timed in the same run: "idle_pass_us", the pass while no idle check is
// due (the common pass: each connection's check read and passed by); "due_pass_us", the pass
// at the instant every one of them falls due, which makes and queues 1,024 probes (their
// envelopes compressed with the manager's compressor, as every packet is), once per
// kIdleCheckMs at most; "ref_pass_us", the pass over no connections; "idle_per_conn_ns" and
// "probe_us", what one connection adds to the two passes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/ed25519.h"
#include "router/destinations.h"
#include "streaming/manager.h"

namespace {

using clock_type = std::chrono::steady_clock;
using streaming::ConnectionPtr;
using streaming::StreamManager;

constexpr std::uint64_t kNowMs = 10'000'000;
constexpr std::uint64_t kResendMs = 1'500;

double seconds_of(const std::function<void()>& f) {
  const auto start = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// An established connection of the manager's to the peer, heard from at kNowMs, nothing
// unacknowledged.
ConnectionPtr idle_connection(const StreamManager& m, const common::Hash& peer, std::uint32_t id) {
  auto c = std::make_shared<streaming::StreamConnection>();
  c->deflater = m.deflater;
  c->own_destination = m.own_destination;
  c->signing_key = m.signing_key;
  c->peer_hash = peer;
  c->local_stream_id = id;
  c->remote_stream_id = id + 1'000'000;
  c->state = streaming::StreamState::Established;
  c->peer_known = true;
  c->next_expected = 1;
  c->last_heard_ms = kNowMs;
  return c;
}

// A manager of a fresh destination's; none when no key could be made.
std::optional<StreamManager> fresh_manager() {
  auto made = router::generate_transient_destination();
  if (!made) return std::nullopt;
  auto key = crypto::ed25519_signing_key(made->signing_key);
  if (!key) return std::nullopt;
  return StreamManager::create(made->destination, *key, 1);
}

// A peer's hash: its first byte the number given, the rest zeros.
common::Hash peer_hash(std::uint32_t n) {
  common::Hash h{};
  h.bytes[0] = static_cast<std::uint8_t>(n);
  h.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return h;
}

void BM_IdleChecks(benchmark::State& state) {
  std::optional<StreamManager> made = fresh_manager();
  if (!made) {
    state.SkipWithError("no destination");
    return;
  }
  StreamManager& m = *made;
  std::vector<ConnectionPtr> held;
  for (std::uint32_t i = 0; i < streaming::kMaxConnections; ++i) held.push_back(idle_connection(m, peer_hash(1), i + 1));
  double idle_s = 0, due_s = 0, ref_s = 0;
  std::size_t probes = 0;
  for (auto _ : state) {
    m.connections = held;
    idle_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(kNowMs + 1000, kResendMs)); });
    due_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(kNowMs + streaming::kIdleCheckMs, kResendMs)); });
    state.PauseTiming();
    for (const ConnectionPtr& c : held) {
      probes += c->unacked.size();
      c->unacked.clear();
      c->outbox.clear();
      c->next_seq = 1;
    }
    m.connections.clear();
    state.ResumeTiming();
    ref_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(kNowMs + 1000, kResendMs)); });
  }
  const double n = static_cast<double>(state.iterations());
  if (probes != held.size() * state.iterations()) {
    state.SkipWithError("not every connection probed once a pass");
    return;
  }
  state.counters["idle_pass_us"] = idle_s / n * 1e6;
  state.counters["due_pass_us"] = due_s / n * 1e6;
  state.counters["ref_pass_us"] = ref_s / n * 1e6;
  state.counters["idle_per_conn_ns"] = (idle_s - ref_s) / n / static_cast<double>(held.size()) * 1e9;
  state.counters["probe_us"] = (due_s - ref_s) / n / static_cast<double>(held.size()) * 1e6;
}
BENCHMARK(BM_IdleChecks)->Unit(benchmark::kMillisecond);

}  // namespace
