// What checking its own tunnels costs a router, and what the check adds where client garlic
// arrives, each beside a reference timed in the same run. Times are of the thread's CPU
// clock.
//
//   BM_TestRound  - one round of tunnel tests of router A with 2 outbound and 4 inbound
//                   two-hop tunnels: 8 tests. Counted is A's own work only: sealing each
//                   test, cutting it into its cell and adding the outbound layers, and, when
//                   it comes back, removing the inbound tunnel's layers, reading the cell,
//                   finding the test by its tag and opening it. The hops run in the same
//                   process, uncounted. Reported: us_per_round, and ms_per_minute for the
//                   rounds a minute holds (one every 10.5 s, on the maintenance's tick).
//   BM_PlainRound - the same 8 round trips, each carrying a bare DeliveryStatus instead of
//                   the sealed one: the tunnel work alone. BM_TestRound reports
//                   vs_plain = its time / this time.
//   BM_TagCheck   - take_tunnel_test_reply on garlic that is no test, which every client
//                   garlic passes on its way to the sessions: with no test waiting (all but
//                   the moments after a round) and with the most that can wait (16). Beside
//                   it BM_OpenKiB, opening 1 KiB of ChaCha20-Poly1305, which a session then
//                   does to such garlic; BM_TagCheck reports vs_open = its time / that time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "crypto/chacha20_poly1305.h"
#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "router/tunnel_checks.h"
#include "tests/support/test_network.h"

namespace {

using test_support::TestNetwork;

constexpr std::size_t A = 0;
constexpr std::size_t kTestsPerRound = 8;
constexpr double kRoundsPerMinute = 60000.0 / static_cast<double>(router::kTunnelTestRoundMs);

double plain_round_ns = 0;
double open_kib_ns = 0;

// The thread's CPU clock: the machine may be busy with other work, which must not count.
double cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double elapsed_ns(double since) { return cpu_ns() - since; }

// Router A of five with outbound tunnels [1, 2] and [3, 4] and inbound tunnels [2, 1],
// [4, 3], [1, 3] and [3, 2]; none when the network cannot be made.
std::optional<TestNetwork> checked_network() {
  auto created = TestNetwork::create({.routers = 5});
  if (!created) return std::nullopt;
  const std::vector<std::pair<std::vector<std::size_t>, bool>> tunnels = {
      {{1, 2}, true}, {{3, 4}, true}, {{2, 1}, false}, {{4, 3}, false}, {{1, 3}, false}, {{3, 2}, false}};
  for (const auto& [hops, outbound] : tunnels) {
    if (!created->install_tunnel(A, hops, outbound)) return std::nullopt;
  }
  return std::move(*created);
}

// What reached A while the messages were handed on, and A's time spent on it.
struct ToA {
  std::size_t messages = 0;
  double ns = 0;
};

// Hands every queued message to the router it is for, as links would, until none is left.
ToA pump(TestNetwork& net, const ntcp2_net::Now& now) {
  ToA to_a;
  for (int round = 0; round < 64; ++round) {
    bool moved = false;
    for (std::size_t i = 0; i < net.size(); ++i) {
      const router::PendingSends sends = std::exchange(net[i].pending_sends, router::PendingSends{});
      for (const router::PendingPeerSend& s : sends) {
        for (std::size_t j = 0; j < net.size(); ++j) {
          if (net.hash(j) != s.peer) continue;
          moved = true;
          const double start = cpu_ns();
          net[j].handle_i2np_message(net.hash(i), {s.payload.msg_type(), s.msg_id, s.expiration_s}, s.payload, now);
          if (j != A) continue;
          to_a.ns += elapsed_ns(start);
          ++to_a.messages;
        }
      }
    }
    if (!moved) break;
  }
  return to_a;
}

// One round of 8 round trips per iteration, each 10 s after the last on the monotonic
// clock: A sends (timed), the messages are handed on (A's part timed), and each round must
// bring one message back to A per round trip and pass done(A). A's nanoseconds per round.
template <typename Send, typename Done>
double timed_rounds(benchmark::State& state, Send&& send, Done&& done) {
  auto net = checked_network();
  if (!net) {
    state.SkipWithError("test network failed");
    return 0;
  }
  router::Router& a = (*net)[A];
  const ntcp2_net::Now base = ntcp2_net::read_now();
  double a_ns = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    const ntcp2_net::Now now{base.mono_ms + ++round * router::kTunnelTestIntervalMs, base.wall_ms};
    const double start = cpu_ns();
    send(a, now);
    a_ns += elapsed_ns(start);
    const ToA back = pump(*net, now);
    a_ns += back.ns;
    if (back.messages != kTestsPerRound || !done(a)) {
      state.SkipWithError("a round did not come back whole");
      return 0;
    }
  }
  return state.iterations() ? a_ns / static_cast<double>(state.iterations()) : 0.0;
}

void BM_PlainRound(benchmark::State& state) {
  plain_round_ns = timed_rounds(
      state,
      [](router::Router& a, const ntcp2_net::Now& now) {
        for (const tunnel::Tunnel& out : a.tunnels.outbound) {
          for (const tunnel::Tunnel& in : a.tunnels.inbound) {
            const tunnel::TunnelHop& gateway = in.hops.front();
            const i2np::I2npPayload status{i2np::I2npPayload::DeliveryStatus{7, now.wall_ms}};
            // A send that fails leaves the round short, which ends the benchmark.
            (void)a.send_through_tunnel(out.tunnel_id,
                                        {tunnel::TunnelDelivery::Tunnel{gateway.receive_tunnel_id, gateway.router}},
                                        status, std::nullopt, now);
          }
        }
      },
      [](router::Router&) { return true; });
  state.counters["us_per_round"] = plain_round_ns / 1000.0;
}

void BM_TestRound(benchmark::State& state) {
  const double ns = timed_rounds(
      state, [](router::Router& a, const ntcp2_net::Now& now) { router::step_tunnel_tests(a, now); },
      [](router::Router& a) {
        // Every test came back and answered for its tunnels.
        if (!a.tunnel_tests.empty()) return false;
        for (const auto* list : {&a.tunnels.outbound, &a.tunnels.inbound}) {
          for (const tunnel::Tunnel& t : *list) {
            if (t.waiting_since_ms) return false;
          }
        }
        return true;
      });
  state.counters["us_per_round"] = ns / 1000.0;
  state.counters["ms_per_minute"] = ns * kRoundsPerMinute / 1e6;
  if (plain_round_ns > 0) state.counters["vs_plain"] = ns / plain_round_ns;
}

void BM_OpenKiB(benchmark::State& state) {
  const Bytes key(32, 0x11), nonce(12, 0), plain(1024, 0x22);
  auto sealed = crypto::aead_chacha20_poly1305_encrypt(key, nonce, {}, plain);
  if (!sealed) {
    state.SkipWithError("seal failed");
    return;
  }
  const double start = cpu_ns();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aead_chacha20_poly1305_decrypt(key, nonce, {}, *sealed));
  open_kib_ns = state.iterations() ? elapsed_ns(start) / static_cast<double>(state.iterations()) : 0.0;
}

// Argument: the tests waiting.
void BM_TagCheck(benchmark::State& state) {
  auto net = checked_network();
  if (!net) {
    state.SkipWithError("test network failed");
    return;
  }
  router::Router& a = (*net)[A];
  a.tunnel_tests.clear();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    router::PendingTunnelTest t;
    t.seal.tag.fill(static_cast<std::uint8_t>(i + 1));
    a.tunnel_tests.push_back(t);
  }
  const Bytes garlic(1100, 0xEE);  // a client garlic's size; its tag is no test's
  const router::Arrival arrival{std::nullopt, router::MessageOrigin::OwnInbound, 1};
  const ntcp2_net::Now now = ntcp2_net::read_now();
  const double start = cpu_ns();
  for (auto _ : state) benchmark::DoNotOptimize(router::take_tunnel_test_reply(a, arrival, garlic, now));
  const double ns = state.iterations() ? elapsed_ns(start) / static_cast<double>(state.iterations()) : 0.0;
  state.counters["ns"] = ns;
  if (open_kib_ns > 0) state.counters["vs_open"] = ns / open_kib_ns;
}

}  // namespace

BENCHMARK(BM_PlainRound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestRound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenKiB);
BENCHMARK(BM_TagCheck)->Arg(0)->Arg(static_cast<std::int64_t>(router::kMaxTunnelTests));
