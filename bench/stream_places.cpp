// What a destination's connection places cost to keep: the idle checks of 1,024 idle
// connections (StreamManager::resend_due, the timers the router's stream pass runs), and the
// displacement that makes a place at the bound for a SYN.
//
// BM_IdleChecks: one manager holding 1,024 established connections with nothing unacknowledged
// (a manager's bound), which have measured no round trip. Timed in the same run, the pass
// (StreamManager::resend_due):
//   "idle_pass_us"    - while no idle check is due (the common pass: each connection's timers
//                       read and passed by);
//   "due_pass_us"     - at the instant every check falls due, which makes and queues 1,024
//                       probes (their envelopes compressed with the manager's compressor, as
//                       every packet is), once per kIdleCheckMs at most;
//   "waiting_pass_us" - with every probe out and none due for a resend (benign: the probes
//                       of a live peer wait a round trip for their acknowledgements);
//   "resend_pass_us"  - at the instant every probe falls due for a resend (the worst while
//                       probes go unanswered, on a lossy path or to a vanished peer: each
//                       probe's 20 resends fall on 20 such passes at most);
//   "ref_pass_us"     - over no connections.
// "idle_per_conn_ns", "probe_us" and "resend_us" are what one connection adds to the idle, due
// and resend passes.
//
// BM_Displacement: one SYN handed to the manager (StreamManager::handle_incoming_i2cp: the
// envelope opened, the packet decoded and its signature verified, the place found, the SYN-ACK
// signed), the manager holding 1,024 connections made by its peers' SYNs:
//   arg 0 (benign) - of 4 peers, 256 each, idle since different instants;
//   arg 1 (worst)  - of 1,024 peers whose hashes share their first 30 bytes, all idle since the
//                    same instant: the walk reads a count of its own for each connection (1,024
//                    entries of the slot tally, apart in memory) and every comparison goes down
//                    to the order the connections were made in;
//   arg 2 (in use) - the same peers, every connection in use but the last made, the one idle:
//                    the walk passes by 1,023;
// the SYN's peer holding none, so that a connection gives up its place. Beside it in the same
// run, "ref_syn_us" the same SYN with a place free (the same connections but one), and
// "displacement_us" what the displacement adds: the walk that finds the place, and the reset
// (a signed RESET) and letting go of the connection that gives it up; "pick_us", the walk alone
// (streaming::place_to_take over the 1,024). Each is the median of its samples, one a SYN (the
// walk's, of 64 walks), so that a moment the machine gives to others does not count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/ed25519.h"
#include "router/destinations.h"
#include "router/random.h"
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
  return StreamManager::create(made->destination, *key, router::random_stream_ids());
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
  for (std::uint32_t i = 0; i < streaming::kMaxConnections; ++i) {
    held.push_back(idle_connection(m, peer_hash(1), i + 1));
  }
  const std::uint64_t probe_at = kNowMs + streaming::kIdleCheckMs;
  double idle_s = 0, due_s = 0, waiting_s = 0, resend_s = 0, ref_s = 0;
  std::size_t probes = 0, resent = 0;
  for (auto _ : state) {
    m.connections = held;
    idle_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(kNowMs + 1000, kResendMs)); });
    due_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(probe_at, kResendMs)); });
    waiting_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(probe_at + kResendMs - 1, kResendMs)); });
    state.PauseTiming();
    for (const ConnectionPtr& c : held) c->outbox.clear();
    state.ResumeTiming();
    resend_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(probe_at + kResendMs, kResendMs)); });
    state.PauseTiming();
    for (const ConnectionPtr& c : held) {
      probes += c->unacked.size();
      resent += c->outbox.size();
      c->unacked.clear();
      c->outbox.clear();
      c->next_seq = 1;
      c->round_trip = streaming::RoundTrip{};
    }
    m.connections.clear();
    state.ResumeTiming();
    ref_s += seconds_of([&] { benchmark::DoNotOptimize(m.resend_due(kNowMs + 1000, kResendMs)); });
  }
  const double n = static_cast<double>(state.iterations());
  if (probes != held.size() * state.iterations() || resent != probes) {
    state.SkipWithError("not every connection probed once a pass and resent its probe once");
    return;
  }
  const double per_conn = static_cast<double>(held.size());
  state.counters["idle_pass_us"] = idle_s / n * 1e6;
  state.counters["due_pass_us"] = due_s / n * 1e6;
  state.counters["waiting_pass_us"] = waiting_s / n * 1e6;
  state.counters["resend_pass_us"] = resend_s / n * 1e6;
  state.counters["ref_pass_us"] = ref_s / n * 1e6;
  state.counters["idle_per_conn_ns"] = (idle_s - ref_s) / n / per_conn * 1e9;
  state.counters["probe_us"] = (due_s - ref_s) / n / per_conn * 1e6;
  state.counters["resend_us"] = (resend_s - ref_s) / n / per_conn * 1e6;
}
BENCHMARK(BM_IdleChecks)->Unit(benchmark::kMillisecond);

// The m-th of the peers whose hashes share their first 30 bytes, or of peers apart.
common::Hash holder_hash(std::uint32_t m, bool alike) {
  common::Hash h{};
  if (alike) h.bytes.fill(0xA5);
  h.bytes[alike ? 30 : 0] = static_cast<std::uint8_t>(m >> 8);
  h.bytes[31] = static_cast<std::uint8_t>(m);
  return h;
}

enum class Places { Benign, Worst, InUse };

// The manager holding n connections its peers' SYNs made, as accept_syn leaves them once taken
// from the queue, as `places` says (see above).
void fill_places(StreamManager& m, std::size_t n, Places places) {
  const bool benign = places == Places::Benign;
  const std::uint32_t peers = benign ? 4 : streaming::kMaxConnections;
  for (std::size_t i = 0; i < n; ++i) {
    const common::Hash peer = holder_hash(static_cast<std::uint32_t>(i % peers), !benign);
    ConnectionPtr c = idle_connection(m, peer, m.take_stream_id());
    c->inbound = true;
    // Idle: its data came kInUseMs ago or more, by spans of their own in the benign case.
    c->note_data(kNowMs - streaming::kInUseMs - (benign ? (i * 7919) % 100'000 : 0));
    if (places == Places::InUse && i + 1 < n) c->note_data(kNowMs - 1000);
    c->charge_to(m.budget);
    c->inbound_slot = streaming::HeldBytes(m.inbound_slots, peer);
    c->inbound_slot.set(1);
    m.connections.push_back(std::move(c));
  }
}

void BM_Displacement(benchmark::State& state) {
  const auto places = static_cast<Places>(state.range(0));
  auto own = router::generate_transient_destination();
  std::optional<StreamManager> peer = fresh_manager();
  if (!own || !peer) {
    state.SkipWithError("no destination");
    return;
  }
  auto own_key = crypto::ed25519_signing_key(own->signing_key);
  if (!own_key) {
    state.SkipWithError("no key");
    return;
  }
  auto opened = peer->connect(own->destination.keys_and_cert.hash(), kNowMs, 0, 0);
  if (!opened) {
    state.SkipWithError("no SYN");
    return;
  }
  const Bytes syn = (*opened)->outbox.back();
  constexpr int kWalks = 64;
  std::vector<double> full_us, room_us, pick_us;
  std::size_t displaced = 0;
  const auto idle = [](const ConnectionPtr& c) { return c && c->last_data_ms + streaming::kInUseMs <= kNowMs; };
  // One source for the managers of every sample, as a destination keeps its own for its life.
  const streaming::StreamIdSource ids = router::random_stream_ids();
  for (auto _ : state) {
    for (const bool full : {true, false}) {
      state.PauseTiming();
      StreamManager m = StreamManager::create(own->destination, *own_key, ids);
      fill_places(m, full ? streaming::kMaxConnections : streaming::kMaxConnections - 1, places);
      state.ResumeTiming();
      (full ? full_us : room_us)
          .push_back(seconds_of([&] { benchmark::DoNotOptimize(m.handle_incoming_i2cp(syn, kNowMs)); }) * 1e6);
      state.PauseTiming();
      if (full) displaced += m.closing.size();
      for (const streaming::ClosingConnection& h : m.closing) {
        if (!idle(h.connection)) state.SkipWithError("a place in use was taken");
      }
      if (m.accept_queue.size() != 1) state.SkipWithError("the SYN was not taken");
      if (full) {
        // The walk alone, over the places as the SYN found them, timed apart from the
        // benchmark's own time, which stays that of the two SYNs.
        StreamManager w = StreamManager::create(own->destination, *own_key, ids);
        fill_places(w, streaming::kMaxConnections, places);
        ConnectionPtr picked;
        pick_us.push_back(seconds_of([&] {
                            for (int i = 0; i < kWalks; ++i) {
                              picked = streaming::place_to_take(w.connections, kNowMs);
                              benchmark::DoNotOptimize(picked);
                            }
                          }) *
                          1e6 / kWalks);
        if (!idle(picked)) state.SkipWithError("the walk took a place in use");
      }
      state.ResumeTiming();
    }
  }
  if (displaced != static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("not one displacement a SYN");
    return;
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["syn_us"] = median(full_us);
  state.counters["ref_syn_us"] = median(room_us);
  state.counters["displacement_us"] = median(full_us) - median(room_us);
  state.counters["pick_us"] = median(pick_us);
}
BENCHMARK(BM_Displacement)->ArgName("places")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
