// What the lease rules cost the stream egress when streams wait for their peers'
// LeaseSet2s: one session of a router holds 1,024 connections (a destination's bound) to
// 1,024 peers whose LeaseSet2s the NetDB does not hold, each with a packet in its outbox, as
// after a silence that outlived them all. Every flush of such a stream finds no current lease
// and leaves its outbox waiting; once per 20 s each stream's lookup falls due, and the
// streams together start at most 64 lookups (the rest wait their turn in the session's
// queue). Each window the benchmarks set every stream's count of unanswered lookups back to
// none, as if each lookup had been answered and the LeaseSet2 had ended since, so that every
// stream's lookup falls due every window.
//
// BM_WaitingStreams, per run, timed in the same run:
//   "waiting_pass_us" - a flush of every connection while their lookups are not due (the
//                       common pass while they wait);
//   "due_pass_us"     - the flush pass in which every lookup falls due: 64 lookups started
//                       (a DatabaseLookup each, to the floodfill), the other streams waiting;
//   "ref_pass_us"     - the same flushes of the same connections with empty outboxes (what
//                       every pass costs them anyway: a look at the outbox);
//   "waiting_per_conn_ns" - what a waiting connection adds to a pass.
//
// BM_LookupTurns/0..2: the pass in which the window has room again (the turns served, then
// every connection flushed), each starting 64 lookups:
//   0 "benign" - only 64 connections have something to send: they start their lookups
//                themselves, nobody waits;
//   1 "queue"  - all 1,024 do: 64 of the 960 waiting streams get their turn, and the 64
//                whose lookups just left the window join the end of the queue;
//   2 "stale"  - as 1, with the queue as long as it grows before it is swept (2,050 entries,
//                twice the connections and two): 1,090 entries of streams let go before the
//                960 waiting ones, all taken off in the pass;
//   3 "answered" - as 1, with every other connection's peer having answered on its stream:
//                the session's turns take 32 streams of each of its two queues in turn.
// "pass_us" is the pass; "queued" the entries left in the queue after it.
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

// A router with a floodfill and one session, alice, holding 1,024 connections to peers of
// which no LeaseSet2 is known, each with its SYN in its outbox.
struct WaitingSession {
  test_support::TestNetwork net;
  std::vector<ConnectionPtr> held;

  router::Router& r() { return net[0]; }
  router::SamSession& alice() { return net[0].sessions.back(); }

  static std::optional<WaitingSession> create(benchmark::State& state) {
    auto created = test_support::TestNetwork::create({.routers = 2, .floodfills = {1}});
    if (!created) {
      state.SkipWithError("no network");
      return std::nullopt;
    }
    WaitingSession w{std::move(*created), {}};
    auto made = router::generate_transient_destination();
    if (!made) {
      state.SkipWithError("no destination");
      return std::nullopt;
    }
    w.r().sessions.push_back(router::build_client_session(w.r(), "alice", *made));
    for (std::size_t i = 0; i < streaming::kMaxConnections; ++i) {
      auto peer = router::next_rand_32();
      if (!peer) {
        state.SkipWithError("no random bytes");
        return std::nullopt;
      }
      auto c = w.alice().streams->connect(common::Hash{*peer}, 0, 0, 0);
      if (!c) {
        state.SkipWithError("no connection");
        return std::nullopt;
      }
      w.held.push_back(*c);
    }
    return w;
  }

  // The lookups ended, untimed: every stream's next is due a window after its last.
  void lookups_ended() {
    r().pending_lookups.clear();
    r().pending_sends.clear();
    for (const ConnectionPtr& c : held) c->peer_lease_lookups_unanswered = 0;
  }
};

// Whether the timed passes started the window's 64 lookups each; if not, the run is wrong
// and skipped.
bool started_64_a_window(benchmark::State& state, std::size_t started) {
  if (started == router::kMaxStreamLeaseLookups * state.iterations()) return true;
  state.SkipWithError("not 64 lookups a window");
  return false;
}

void BM_WaitingStreams(benchmark::State& state) {
  std::optional<WaitingSession> w = WaitingSession::create(state);
  if (!w) return;
  router::Router& r = w->r();
  router::SamSession& alice = w->alice();
  const std::vector<ConnectionPtr>& held = w->held;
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
    w->lookups_ended();
    std::vector<std::deque<Bytes>> outboxes;
    for (const ConnectionPtr& c : held) outboxes.push_back(std::move(c->outbox));
    for (const ConnectionPtr& c : held) c->outbox.clear();
    state.ResumeTiming();
    ref_s += seconds_of([&] { pass(now.after(2)); });
    state.PauseTiming();
    for (std::size_t i = 0; i < held.size(); ++i) held[i]->outbox = std::move(outboxes[i]);
    state.ResumeTiming();
  }
  if (!started_64_a_window(state, started)) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["waiting_pass_us"] = waiting_s / n * 1e6;
  state.counters["due_pass_us"] = due_s / n * 1e6;
  state.counters["ref_pass_us"] = ref_s / n * 1e6;
  state.counters["waiting_per_conn_ns"] = (waiting_s - ref_s) / n / static_cast<double>(held.size()) * 1e9;
}
BENCHMARK(BM_WaitingStreams)->Unit(benchmark::kMillisecond);

void BM_LookupTurns(benchmark::State& state) {
  enum Case : std::int64_t { kBenign = 0, kQueue = 1, kStale = 2, kAnswered = 3 };
  const auto which = static_cast<Case>(state.range(0));
  std::optional<WaitingSession> w = WaitingSession::create(state);
  if (!w) return;
  router::Router& r = w->r();
  router::SamSession& alice = w->alice();
  if (which == kBenign) {
    for (std::size_t i = router::kMaxStreamLeaseLookups; i < w->held.size(); ++i) w->held[i]->outbox.clear();
  }
  if (which == kAnswered) {
    for (std::size_t i = 0; i < w->held.size(); i += 2) w->held[i]->peer_answered = true;
  }
  // Streams let go, not yet swept from the queue: alive, read by nobody.
  std::vector<ConnectionPtr> let_go;
  if (which == kStale) {
    const std::size_t waiting = streaming::kMaxConnections - router::kMaxStreamLeaseLookups;
    for (std::size_t i = 0; i < 2 * streaming::kMaxConnections + 2 - waiting; ++i) {
      let_go.push_back(std::make_shared<streaming::StreamConnection>());
      let_go.back()->stop_receiving();
    }
  }
  // What the stream pass does for the lookups: the turns, then every connection's flush.
  const auto pass = [&](const Now& at) {
    router::serve_peer_lease_turns(r, at);
    for (const ConnectionPtr& c : alice.streams->connections) {
      if (!c->outbox.empty()) benchmark::DoNotOptimize(router::flush_to_peer_lease(r, alice, *c, false, at));
    }
  };
  Now now = ntcp2_net::read_now();
  pass(now);  // the first window: 64 start, the others (if any) wait
  double pass_s = 0;
  std::size_t started = 0, queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w->lookups_ended();
    for (const ConnectionPtr& c : let_go) alice.lease_lookup_turns.others.push_front(c);
    now = now.after(router::kLeaseRefreshLookupMs);
    state.ResumeTiming();
    pass_s += seconds_of([&] { pass(now); });
    state.PauseTiming();
    started += r.pending_lookups.size();
    queued += alice.lease_lookup_turns.size();
    state.ResumeTiming();
  }
  if (!started_64_a_window(state, started)) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_us"] = pass_s / n * 1e6;
  state.counters["queued"] = static_cast<double>(queued) / n;
}
BENCHMARK(BM_LookupTurns)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
