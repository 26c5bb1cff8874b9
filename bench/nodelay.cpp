// Small I2NP messages between two routers of the in-process test network over loopback,
// beside the same bytes over a plain loopback TCP pair with the same socket settings.
//
// BM_SmallMessageRoundTrip: the round trip with Nagle's algorithm on (TCP_NODELAY off) and
// off (TCP_NODELAY on) at both ends.
//   burst 1: one message there, one back (a request and its answer);
//   burst 2: two messages there, then one back (a message followed by another before the
//            peer answers, as a stream's data and its acknowledgement request are).
// "rtt_us" is the mean time of one exchange; "floor_rtt_us" the raw pair's. The raw pair's
// reader never asks for an immediate acknowledgement, so with Nagle on and burst 2 it waits
// for the delayed one, where the link, whose reads ask (BM_SmallMessageStream), does not.
//
// BM_SmallMessageStream: router 0 writes its link without TCP_NODELAY, as a peer of another
// implementation may, and sends windows of small messages one way, each in a write of its
// own (a streaming sender's data packets); router 1 answers each whole window with one
// small message (the stream's acknowledgement). Nagle's algorithm holds the second message
// of a window until the first is acknowledged, and router 1's kernel delays that
// acknowledgement (the link carries data both ways) unless the read asks for it at once.
//   quickack 1: router 1's link as the router makes it (TcpSocket::quick_ack on);
//   quickack 0: the same link with quick_ack cleared, the comparison this switch is for.
// The raw pair's writer has Nagle on and its reader asks for the acknowledgement after
// each read that took bytes (quickack 1) or never (0).
// "us_per_msg" is the mean time per message, from a window's first write to its answer's
// arrival; "stalls" the number of windows in the run that took 20 ms or more, of
// "windows"; "floor_us_per_msg" and "floor_stalls" the raw pair's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ntcp2_net/glue.h"
#include "bench/loopback_pair.h"
#include "router/router.h"
#include "tests/support/test_network.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bench_support::loopback_pair;
using bench_support::raw_exchange;
using test_support::TestNetwork;

// The bytes a small message's frame takes on the wire (Data with 32 bytes).
constexpr std::size_t kWire = 2 + 16 + 3 + 9 + 4 + 32;
// A window that took this long waited for a delayed acknowledgement.
constexpr double kStallS = 0.020;

// Two routers with a link from 0 to 1, or none (the state carries the reason).
std::optional<TestNetwork> linked_routers(benchmark::State& state) {
  auto created = TestNetwork::create({.routers = 2});
  if (!created) {
    state.SkipWithError("test network failed to start");
    return std::nullopt;
  }
  TestNetwork net = std::move(*created);
  net[0].ensure_peer_dial(net.hash(1), ntcp2_net::read_now());
  if (!net.run_until([&] { return !net[0].peer_sessions.empty() && !net[1].peer_sessions.empty(); }, 5000,
                     TestNetwork::peers_step)) {
    state.SkipWithError("link did not come up");
    return std::nullopt;
  }
  return net;
}

// Steps both routers, `first` before the other, until `received` reaches `want` frames.
void step_until(TestNetwork& net, int first, const std::uint64_t& received, std::uint64_t want) {
  while (received < want) {
    const ntcp2_net::Now now = ntcp2_net::read_now();
    net[static_cast<std::size_t>(first)].step_ntcp2_peers(now);
    net[static_cast<std::size_t>(1 - first)].step_ntcp2_peers(now);
  }
}

// A small message: Data with 32 bytes.
i2np::I2npPayload small_message() { return i2np::I2npPayload{i2np::I2npPayload::Data{Bytes(32, 0x42)}}; }

// One exchange on the link: `there` small messages from router 0 to router 1, each sent on
// its own (a write of its own), then one back; its seconds.
double link_exchange(TestNetwork& net, int there, const i2np::I2npPayload& small) {
  const auto t0 = clock_type::now();
  const auto& at1 = net[1].peer_sessions[0].conn.session.recv_cipher.n;
  const auto& at0 = net[0].peer_sessions[0].conn.session.recv_cipher.n;
  const std::uint64_t want1 = at1 + static_cast<std::uint64_t>(there), want0 = at0 + 1;
  for (int i = 0; i < there; ++i) net[0].send_i2np_to_peer(net.hash(1), small, ntcp2_net::read_now());
  step_until(net, 0, at1, want1);
  net[1].send_i2np_to_peer(net.hash(0), small, ntcp2_net::read_now());
  step_until(net, 1, at0, want0);
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The same exchange over the raw pair, with as many bytes as the link's frames carry; its
// seconds.
double pair_exchange(int writer, int reader, int there, bool quick_ack) {
  const std::string raw(kWire, 'r');
  const std::vector<std::string> pieces(static_cast<std::size_t>(there), raw);
  const auto t0 = clock_type::now();
  raw_exchange(writer, reader, pieces, raw, quick_ack);
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void BM_SmallMessageRoundTrip(benchmark::State& state) {
  const bool nodelay = state.range(0) != 0;
  const int burst = static_cast<int>(state.range(1));
  auto linked = linked_routers(state);
  if (!linked) return;
  TestNetwork& net = *linked;
  for (int i = 0; i < 2; ++i) {
    (void)ondrel_i2p_net_tcp_set_nodelay(net[i].peer_sessions[0].conn.socket.fd, nodelay ? 1 : 0);
  }
  const auto [client, server] = loopback_pair();
  if (client < 0) {
    state.SkipWithError("loopback pair failed");
    return;
  }
  for (int fd : {client, server}) (void)ondrel_i2p_net_tcp_set_nodelay(fd, nodelay ? 1 : 0);

  const i2np::I2npPayload small = small_message();
  double ours_s = 0, floor_s = 0;
  for (auto _ : state) {
    ours_s += link_exchange(net, burst, small);
    floor_s += pair_exchange(client, server, burst, false);
  }
  ::close(client);
  ::close(server);
  const double n = static_cast<double>(state.iterations());
  state.counters["rtt_us"] = ours_s / n * 1e6;
  state.counters["floor_rtt_us"] = floor_s / n * 1e6;
}
BENCHMARK(BM_SmallMessageRoundTrip)
    ->ArgNames({"nodelay", "burst"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_SmallMessageStream(benchmark::State& state) {
  const bool quick_ack = state.range(0) != 0;
  const int window = static_cast<int>(state.range(1));
  auto linked = linked_routers(state);
  if (!linked) return;
  TestNetwork& net = *linked;
  (void)ondrel_i2p_net_tcp_set_nodelay(net[0].peer_sessions[0].conn.socket.fd, 0);
  net[1].peer_sessions[0].conn.socket.quick_ack = quick_ack;
  // writer: Nagle on, as router 0's link; reader: TCP_NODELAY on, as router 1's.
  const auto [writer, reader] = loopback_pair();
  if (writer < 0) {
    state.SkipWithError("loopback pair failed");
    return;
  }
  (void)ondrel_i2p_net_tcp_set_nodelay(reader, 1);

  const i2np::I2npPayload small = small_message();
  double ours_s = 0, floor_s = 0, stalls = 0, floor_stalls = 0;
  for (auto _ : state) {
    const double ours = link_exchange(net, window, small);
    const double floor = pair_exchange(writer, reader, window, quick_ack);
    ours_s += ours;
    floor_s += floor;
    stalls += ours >= kStallS ? 1 : 0;
    floor_stalls += floor >= kStallS ? 1 : 0;
  }
  ::close(writer);
  ::close(reader);
  const double windows = static_cast<double>(state.iterations());
  const double messages = windows * window;
  state.counters["us_per_msg"] = ours_s / messages * 1e6;
  state.counters["floor_us_per_msg"] = floor_s / messages * 1e6;
  state.counters["stalls"] = stalls;
  state.counters["floor_stalls"] = floor_stalls;
  state.counters["windows"] = windows;
}
BENCHMARK(BM_SmallMessageStream)
    ->ArgNames({"quickack", "window"})
    ->Args({1, 4})
    ->Args({0, 4})
    ->Args({1, 16})
    ->Args({0, 16})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
