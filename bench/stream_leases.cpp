// What the lease rules cost the stream egress when streams wait for their peers'
// LeaseSet2s: one session of a router holds 1,024 connections (a destination's bound) to
// 1,024 peers whose LeaseSet2s the NetDB does not hold, each with a packet in its outbox, as
// after a silence that outlived them all. Every flush of such a stream finds no current lease
// and leaves its outbox waiting; once per 20 s each stream's lookup falls due, and the
// streams together start at most 64 lookups (the rest are refused by the router-wide list).
//
// BM_WaitingStreams, per run, timed in the same run:
//   "waiting_pass_us" - a flush of every connection while their lookups are not due (the
//                       common pass while they wait);
//   "due_pass_us"     - the flush pass in which every lookup falls due: 64 lookups started
//                       (a DatabaseLookup each, to the floodfill), the others refused;
//   "ref_pass_us"     - the same flushes of the same connections with empty outboxes (what
//                       every pass costs them anyway: a look at the outbox);
//   "waiting_per_conn_ns" - what a waiting connection adds to a pass.
// The router has one other router, a floodfill, in its NetDB; lookups wait in its send queue
// (emptied, untimed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "router/random.h"
#include "router/router.h"
#include "services/client_sessions.h"
#include "services/peer_leases.h"
#include "services/streams.h"
#include "streaming/manager.h"
#include "tests/support/test_network.h"

namespace {

using clock_type = std::chrono::steady_clock;
using ntcp2_net::Now;
using streaming::ConnectionPtr;

double seconds_of(const std::function<void()>& f) {
  const auto start = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_WaitingStreams(benchmark::State& state) {
  auto created = test_support::TestNetwork::create({.routers = 2, .floodfills = {1}});
  if (!created) {
    state.SkipWithError("no network");
    return;
  }
  test_support::TestNetwork net = std::move(*created);
  router::Router& r = net[0];
  auto made = router::generate_transient_destination();
  if (!made) {
    state.SkipWithError("no destination");
    return;
  }
  r.sessions.push_back(router::build_client_session(r, "alice", *made));
  router::SamSession& alice = r.sessions.back();
  std::vector<ConnectionPtr> held;
  for (std::size_t i = 0; i < streaming::kMaxConnections; ++i) {
    auto peer = router::next_rand_32();
    if (!peer) {
      state.SkipWithError("no random bytes");
      return;
    }
    auto c = alice.streams->connect(common::Hash{*peer}, 0, 0, 0);
    if (!c) {
      state.SkipWithError("no connection");
      return;
    }
    held.push_back(*c);
  }
  const auto pass = [&](const Now& at) {
    for (const ConnectionPtr& c : held) benchmark::DoNotOptimize(router::flush_to_peer_lease(r, alice, *c, false, at));
  };
  Now now = ntcp2_net::read_now();
  double waiting_s = 0, due_s = 0, ref_s = 0;
  std::size_t started = 0;
  for (auto _ : state) {
    now = now.after(router::kLeaseRefreshLookupMs + 1);
    due_s += seconds_of([&] { pass(now); });
    waiting_s += seconds_of([&] { pass(now.after(1)); });
    state.PauseTiming();
    started += r.pending_lookups.size();
    r.pending_lookups.clear();
    r.pending_sends.clear();
    std::vector<std::deque<Bytes>> outboxes;
    for (const ConnectionPtr& c : held) outboxes.push_back(std::move(c->outbox));
    for (const ConnectionPtr& c : held) c->outbox.clear();
    state.ResumeTiming();
    ref_s += seconds_of([&] { pass(now.after(2)); });
    state.PauseTiming();
    for (std::size_t i = 0; i < held.size(); ++i) held[i]->outbox = std::move(outboxes[i]);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  if (started != router::kMaxStreamLeaseLookups * state.iterations()) {
    state.SkipWithError("not 64 lookups a window");
    return;
  }
  state.counters["waiting_pass_us"] = waiting_s / n * 1e6;
  state.counters["due_pass_us"] = due_s / n * 1e6;
  state.counters["ref_pass_us"] = ref_s / n * 1e6;
  state.counters["waiting_per_conn_ns"] = (waiting_s - ref_s) / n / static_cast<double>(held.size()) * 1e9;
}
BENCHMARK(BM_WaitingStreams)->Unit(benchmark::kMillisecond);

}  // namespace
