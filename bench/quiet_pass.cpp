// What one pass of the router's loop costs when nothing is due, with streams held: one router
// and one session holding streams that each wait for their peer (one packet sent and not yet
// acknowledged, its resend not due, no acknowledgement due, nothing to send). The streams are
// open, or let go and closing (their CLOSE sent); or open and idle, with nothing sent and
// not yet acknowledged, their peer heard from at the pass's instant, so that what the pass
// does for them is the idle check that is not due yet. A pass here is Router::step_pass and the
// client services' part of the wake instant of the loop's wait (Router::next_services_wake_ms,
// where the streams' timers are read), 16 of them timed together, all at one instant.
//
// Counters: "pass_us" one pass with the streams held; beside it in the same run, with the
// same router and session, "ref_pass_us" one pass with none held (the streams set aside
// between the two), and "per_stream_ns" what each held stream adds to a pass. As a second
// reference, "ref_scan_per_stream_ns" is a plain loop over the held streams that reads each
// one's delayed acknowledgement and the resend instant of each unacknowledged packet, and
// nothing more: what a walk that only looks at them costs per stream.
//
//   BM_PassNothingDue, arg closing - 0: 1,024 open streams (a manager's bound); 1: 256
//                                    closing (their bound).
//   BM_PassIdleStreams - 1,024 open idle streams.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ntcp2_net/clock.h"
#include "router/destinations.h"
#include "router/router.h"
#include "services/client_sessions.h"
#include "streaming/manager.h"

namespace {

using clock_type = std::chrono::steady_clock;
using ntcp2_net::Now;

constexpr int kPassesTimed = 16;
constexpr std::uint64_t kResendMs = 1'500;  // the first resend interval of a router not in public mode

// A stream waiting for its peer: one packet out, sent at now.
streaming::ConnectionPtr waiting_stream(std::uint32_t id, streaming::StreamState state, const Now& now) {
  auto c = std::make_shared<streaming::StreamConnection>();
  c->local_stream_id = id;
  c->remote_stream_id = id + 1'000'000;
  c->state = state;
  c->peer_known = true;
  streaming::UnackedPacket sent;
  sent.seq = 1;
  sent.last_send_ms = now.mono_ms;
  c->unacked.push_back(std::move(sent));
  return c;
}

// Seconds of kPassesTimed passes; `quiet` turns false when one did work or had a timer due.
double passes(router::Router& r, const Now& now, bool& quiet) {
  std::uint64_t earliest = UINT64_MAX;
  const auto start = clock_type::now();
  for (int i = 0; i < kPassesTimed; ++i) {
    if (r.step_pass(now)) quiet = false;
    earliest = std::min(earliest, r.next_services_wake_ms(now));
  }
  const double s = std::chrono::duration<double>(clock_type::now() - start).count();
  if (earliest <= now.mono_ms) quiet = false;
  return s;
}

// The reference scan: each stream's earliest instant, as a walk that only reads them finds it.
std::uint64_t scan(const std::vector<streaming::ConnectionPtr>& held, std::uint64_t base_ms) {
  std::uint64_t earliest = UINT64_MAX;
  for (const streaming::ConnectionPtr& c : held) {
    if (const std::optional<std::uint64_t> ack = c->ack_due_ms()) earliest = std::min(earliest, *ack);
    for (const streaming::UnackedPacket& u : c->unacked) {
      earliest = std::min(earliest, u.last_send_ms + streaming::resend_interval_ms(base_ms, u.resends));
    }
  }
  return earliest;
}

// An idle stream: nothing to resend or acknowledge, its peer heard from at now.
streaming::ConnectionPtr idle_stream(std::uint32_t id, const Now& now) {
  auto c = waiting_stream(id, streaming::StreamState::Established, now);
  c->unacked.clear();
  c->last_heard_ms = now.mono_ms;
  return c;
}

enum class Held { Open, Closing, Idle };

void pass_nothing_due(benchmark::State& state, Held kind) {
  const bool closing = kind == Held::Closing;
  const bool idle = kind == Held::Idle;
  const std::size_t count = closing ? streaming::kMaxClosing : streaming::kMaxConnections;
  router::StartOptions options;
  options.sam_port = 0;
  auto r = router::Router::start(options);
  auto transient = router::generate_transient_destination();
  if (!r || !transient) {
    state.SkipWithError("no router or destination");
    return;
  }
  r->sessions.push_back(router::build_client_session(*r, "quiet", *transient));
  if (!r->sessions.back().streams) {
    state.SkipWithError("no streams");
    return;
  }
  streaming::StreamManager& streams = *r->sessions.back().streams;
  const Now now = ntcp2_net::read_now();
  std::vector<streaming::ConnectionPtr> held;
  std::vector<streaming::ConnectionPtr> open_aside;
  std::deque<streaming::ClosingConnection> closing_aside;
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    held.push_back(
        idle ? idle_stream(id, now)
             : waiting_stream(id, closing ? streaming::StreamState::CloseSent : streaming::StreamState::Established,
                              now));
    if (closing) {
      closing_aside.push_back({held.back(), now.mono_ms + streaming::kCloseLingerMs});
    } else {
      open_aside.push_back(held.back());
    }
  }
  double held_s = 0, none_s = 0, scan_s = 0;
  bool quiet = true;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    streams.connections.swap(open_aside);
    streams.closing.swap(closing_aside);
    held_s += passes(*r, now, quiet);
    streams.connections.swap(open_aside);
    streams.closing.swap(closing_aside);
    none_s += passes(*r, now, quiet);
    const auto start = clock_type::now();
    for (int i = 0; i < kPassesTimed; ++i) sink += scan(held, kResendMs);
    scan_s += std::chrono::duration<double>(clock_type::now() - start).count();
  }
  benchmark::DoNotOptimize(sink);
  if (!quiet) {
    state.SkipWithError("a pass did work or had a timer due");
    return;
  }
  const double n = static_cast<double>(state.iterations()) * kPassesTimed;
  state.counters["pass_us"] = held_s / n * 1e6;
  state.counters["ref_pass_us"] = none_s / n * 1e6;
  state.counters["per_stream_ns"] = (held_s - none_s) / n / static_cast<double>(count) * 1e9;
  state.counters["ref_scan_per_stream_ns"] = scan_s / n / static_cast<double>(count) * 1e9;
}
void BM_PassNothingDue(benchmark::State& state) {
  pass_nothing_due(state, state.range(0) == 1 ? Held::Closing : Held::Open);
}
BENCHMARK(BM_PassNothingDue)->ArgName("closing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PassIdleStreams(benchmark::State& state) { pass_nothing_due(state, Held::Idle); }
BENCHMARK(BM_PassIdleStreams)->Unit(benchmark::kMicrosecond);

}  // namespace
