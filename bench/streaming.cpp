// One stream between destinations on two routers of the in-process test network, beside
// the same bytes sent as plain tunnel messages along the same path, in the same run.
//
// Each router has an outbound and an inbound tunnel of one hop through the other. Alice
// (router 0) streams 1 MiB to bob (router 1): data packets of 1,730 bytes, each in its own
// garlic message, out through router 0's outbound tunnel to the gateway of bob's lease and
// in through router 1's inbound tunnel; bob's acknowledgements come back the same way.
//
//   stream - 1 MiB of random bytes written into alice's connection as the window allows and read by bob,
//            until bob has it all.
//   plain  - the same 1 MiB in 1,730-byte pieces, each a Garlic message of the size the
//            stream's garlic messages have, sent by router 0 to the same lease (the same
//            tunnels and links), at most 32 in flight; router 1 counts them where garlic
//            arrives and opens none.
// BM_StreamVsPlainNearlyFullBudget runs the same with bob's receive budget held by other
// peers up to all but 256 or 64 KiB.
// Reported: MB/s of payload for both and ratio = stream speed / plain speed. And, timed in
// the same run with the routers' own functions, the work a stream cannot leave out on top of
// the plain messages, per packet: the packet encoded into its envelope and read back out of
// it, one tag-set entry derived by each side, and the garlic payload sealed and opened
// (required_us). ceiling = plain time / (plain time + that work for every packet): the
// highest ratio a stream could reach if everything else it does were free.
//
// BM_StreamOnItsFloor times the stream alone with other peers' unread bytes leaving it no
// room but its floor (kStreamFloor), beside the same stream with room in the same run (see
// there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bench/other_peers.h"
#include "bench/stream_pair.h"
#include "crypto/chacha20_poly1305.h"
#include "encoding/i2cp_gzip.h"
#include "ratchet/key_schedule.h"
#include "streaming/budget.h"
#include "streaming/packet.h"

namespace {

using bench_support::OtherPeers;
using bench_support::StreamPair;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t kBytes = 1024 * 1024;
constexpr std::size_t kPiece = 1730;
constexpr std::size_t kPlainInFlight = 32;

// Seconds of the stream's required own work for `packets` full packets of `data`, each
// carried in a garlic message of garlic_bytes (see the top of this file).
double required_stream_work_s(ByteView data, std::size_t packets, std::size_t garlic_bytes) {
  ratchet::TagSet sender{}, receiver{};
  sender.tag_chain_key.fill(1);
  sender.key_chain_key.fill(2);
  receiver = sender;
  const std::size_t sealed_size = garlic_bytes - 8;  // after the session tag
  Bytes sealed(sealed_size), opened(sealed_size - 16);
  const std::array<std::uint8_t, 12> nonce{};
  streaming::StreamingPacket packet;
  packet.send_stream_id = 1;
  packet.receive_stream_id = 2;
  packet.ack_through = 1;
  std::size_t checked = 0;
  const auto t0 = clock_type::now();
  for (std::size_t i = 0; i < packets; ++i) {
    const std::size_t at = (i * kPiece) % (data.size() - kPiece);
    packet.seq = static_cast<std::uint32_t>(i + 1);
    packet.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + kPiece));
    auto envelope = streaming::encode_i2cp_streaming(packet, 0, 0);
    auto key = sender.next_entry();
    if (!envelope || !key) return 0;
    const std::size_t n = std::min(envelope->size(), opened.size());
    std::copy_n(envelope->begin(), n, opened.begin());
    (void)crypto::aead_chacha20_poly1305_encrypt_into(key->key, nonce, {}, opened, sealed);
    auto entry = receiver.next_entry();
    if (!entry || !crypto::aead_chacha20_poly1305_decrypt_into(entry->key, nonce, {}, sealed, opened)) return 0;
    auto unwrapped = encoding::i2cp_gzip_unwrap(ByteView(opened).first(envelope->size()));
    if (!unwrapped) return 0;
    auto decoded = streaming::StreamingPacket::decode(unwrapped->payload);
    if (decoded && decoded->payload.size() == kPiece) ++checked;
  }
  const auto t1 = clock_type::now();
  return checked == packets ? std::chrono::duration<double>(t1 - t0).count() : 0;
}

void step_both(StreamPair& p) {
  const ntcp2_net::Now now = ntcp2_net::read_now();
  for (std::size_t i = 0; i < p.net.size(); ++i) {
    p.net[i].step_ntcp2_peers(now);
    p.net[i].step_stream_connections(now);
  }
}

// Alice's stream sends the data to bob, written as the window allows and read by bob as it
// arrives; its seconds, or none when it stalled (the benchmark is skipped).
std::optional<double> stream_seconds(benchmark::State& state, StreamPair& p, ByteView data) {
  const auto t0 = clock_type::now();
  std::size_t written = 0, received = 0;
  const auto stream_deadline = t0 + std::chrono::seconds(60);
  while (received < data.size()) {
    if (clock_type::now() > stream_deadline) {
      state.SkipWithError("the stream stalled");
      return std::nullopt;
    }
    if (written < data.size()) {
      auto n = p.out->write(data.subspan(written), ntcp2_net::read_now().mono_ms);
      if (n) written += *n;
    }
    step_both(p);
    received += p.in->read_available().size();
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The benchmark's run; with budget_left, bob's destination holds other peers' bytes up to all
// but that much of its receive budget while alice's stream runs.
void stream_vs_plain(benchmark::State& state, std::optional<std::size_t> budget_left) {
  std::optional<StreamPair> pair = bench_support::open_stream_pair(state, step_both);
  if (!pair) return;
  StreamPair& p = *pair;
  streaming::HeldBytes others;
  if (budget_left) {
    const std::shared_ptr<streaming::SharedBudget>& budget = p.bob->streams->budget;
    others = streaming::HeldBytes(budget, common::Hash{});
    others.set(budget->total().room() - *budget_left);
  }
  router::Router& alice_router = p.net[0];

  // Random bytes: the envelope's compression gains nothing, as with most real traffic.
  auto random = ntcp2_net::random_bytes(kBytes);
  if (!random) {
    state.SkipWithError("random bytes failed");
    return;
  }
  const Bytes data = std::move(*random);
  double stream_s = 0, plain_s = 0, required_s = 0;
  for (auto _ : state) {
    const std::optional<double> stream = stream_seconds(state, p, data);
    if (!stream) return;
    const auto t1 = clock_type::now();

    // The same bytes as plain tunnel messages on the same path.
    const i2np::I2npPayload message = p.plain_message(kPiece);
    const std::size_t pieces = (kBytes + kPiece - 1) / kPiece;
    const std::size_t start = p.at_bob->plain;
    std::size_t sent = 0;
    const auto plain_deadline = clock_type::now() + std::chrono::seconds(60);
    while (p.at_bob->plain - start < pieces) {
      if (clock_type::now() > plain_deadline) {
        state.SkipWithError("plain tunnel messages were lost");
        return;
      }
      // Held and written together, as the stream's packets of one pass are.
      const ntcp2_net::Now now = ntcp2_net::read_now();
      alice_router.holding_link_sends(now, [&] {
        while (sent < pieces && sent - (p.at_bob->plain - start) < kPlainInFlight) {
          alice_router.send_routed_i2np(p.bob_lease.gateway, p.bob_lease.tunnel_id, message, now);
          ++sent;
        }
      });
      step_both(p);
    }
    const auto t2 = clock_type::now();
    stream_s += *stream;
    plain_s += std::chrono::duration<double>(t2 - t1).count();
    const double required = required_stream_work_s(data, pieces, p.at_bob->typical_stream_garlic());
    if (required == 0) {
      state.SkipWithError("the required work failed");
      return;
    }
    required_s += required;
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBytes);
  state.counters["stream_MBps"] = bytes / stream_s / 1e6;
  state.counters["plain_MBps"] = bytes / plain_s / 1e6;
  state.counters["ratio"] = plain_s / stream_s;
  state.counters["ceiling"] = plain_s / (plain_s + required_s);
  state.counters["required_us"] = required_s * 1e6 / (static_cast<double>(state.iterations()) *
                                                      static_cast<double>((kBytes + kPiece - 1) / kPiece));
  state.counters["garlic_bytes"] = static_cast<double>(p.at_bob->typical_stream_garlic());
}

void BM_StreamVsPlainTunnelMessages(benchmark::State& state) { stream_vs_plain(state, std::nullopt); }
BENCHMARK(BM_StreamVsPlainTunnelMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same with bob's receive budget nearly full (argument: KiB left, some windows' worth or
// one): a stream read as it arrives needs no more room than its window.
void BM_StreamVsPlainNearlyFullBudget(benchmark::State& state) {
  stream_vs_plain(state, static_cast<std::size_t>(state.range(0)) * 1024);
}
BENCHMARK(BM_StreamVsPlainNearlyFullBudget)
    ->ArgName("left_KiB")
    ->Arg(256)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Others' unread data that leaves bob's stream no room but its floor (kStreamFloor).
enum class Filler {
  // Bob's destination's budget filled to its limit by 64 other peer hashes, each holding
  // 512 KiB (within its share, kPeerReceiveShare): one party with many hashes.
  ManyPeerHashes,
  // Router 1's router-wide receive tally filled to its limit through the budgets of 4 other
  // destinations on it (each filled to its own limit by 16 peer hashes of 2 MiB); bob's own
  // budget holds nothing else.
  OtherDestinations,
};

OtherPeers other_peers(StreamPair& p, Filler filler) {
  if (filler == Filler::ManyPeerHashes) return bench_support::other_peers_filling({p.bob->streams->budget}, 64);
  // As each destination's stream manager makes its budget: on the router's receive tally.
  std::vector<std::shared_ptr<streaming::SharedBudget>> others;
  for (std::size_t i = 0; i < streaming::kRouterReceiveBudget / streaming::kDestinationReceiveBudget; ++i) {
    others.push_back(std::make_shared<streaming::SharedBudget>(p.net[1].stream_receive_total));
  }
  return bench_support::other_peers_filling(std::move(others), 16);
}

// Bob's stream on its floor, beside the same stream with room, in the same run: each
// iteration sends 1 MiB over alice's stream with the other peers' bytes held (floor) and 1 MiB
// with them let go (room), the one first that went second the time before. Before each, the
// room bob's end has for more data is checked: at most kStreamFloor while others hold, more
// without. Reported: floor_MBps, room_MBps and ratio = floor speed / room speed.
void BM_StreamOnItsFloor(benchmark::State& state, Filler filler) {
  std::optional<StreamPair> pair = bench_support::open_stream_pair(state, step_both);
  if (!pair) return;
  StreamPair& p = *pair;
  OtherPeers others = other_peers(p, filler);
  auto random = ntcp2_net::random_bytes(kBytes);
  if (!random) {
    state.SkipWithError("random bytes failed");
    return;
  }
  const Bytes data = std::move(*random);
  double floor_s = 0, room_s = 0;
  bool floor_first = true;
  for (auto _ : state) {
    for (const bool on_floor : {floor_first, !floor_first}) {
      others.hold(on_floor);
      if ((p.in->charge().room() <= streaming::kStreamFloor) != on_floor) {
        state.SkipWithError(on_floor ? "others left the stream more than its floor" : "the stream had no room");
        return;
      }
      const std::optional<double> seconds = stream_seconds(state, p, data);
      if (!seconds) return;
      (on_floor ? floor_s : room_s) += *seconds;
    }
    floor_first = !floor_first;
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBytes);
  state.counters["floor_MBps"] = bytes / floor_s / 1e6;
  state.counters["room_MBps"] = bytes / room_s / 1e6;
  state.counters["ratio"] = room_s / floor_s;
}
BENCHMARK_CAPTURE(BM_StreamOnItsFloor, many_peer_hashes, Filler::ManyPeerHashes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_StreamOnItsFloor, other_destinations, Filler::OtherDestinations)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
