// A two-hop short tunnel build in process -- the creator's records with fresh ephemeral
// keys, both hops opening their record and writing their reply, the creator reading the
// replies -- beside the six X25519 operations it contains timed raw (two public keys of
// ephemerals, two DH by the creator, one DH by each hop), with our X25519 and OpenSSL's.
// The build reports "vs_raw_x25519": its time divided by that of its six X25519 with our
// code (1.5 = the build costs half again what its curve operations cost).
//
// BM_RouterBuild/held: the same two-hop build as the router makes it, end to end: router A
// of the in-process test network builds an inbound tunnel through B and C with its own
// build code (the ids of the tunnel and its hops chosen, the records sealed, the pending
// build filed), B and C handle the message as they would from a link, and A reads the reply
// and files the tunnel; the messages are handed over in process. The tunnel is then dropped
// at A, and its hops and remembered keys at B and C, so every build finds the same state.
// held is the number of transit hops A serves (0, or 5,000, the most it accepts): ids a
// fresh tunnel id must miss. Reported: us_per_build.
// BM_FreshTunnelId/held: one fresh tunnel id for A holding those transit hops, 4 sessions'
// lease ids and 8 tunnels of two hops; reported vs_build = its time / BM_RouterBuild's of
// the same held.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/timed_loop.h"

#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "router/tunnel_ids.h"
#include "tests/support/test_network.h"

#include "crypto/sha256.h"
#include "crypto/x25519.h"
#include "noise/key_pair.h"
#include "tunnel/build_record.h"

namespace {

using bench_support::timed;
using test_support::TestNetwork;

double raw_ours_ns = 0;
double router_build_ns[2] = {0, 0};  // by held: 0, 5,000

std::array<std::uint8_t, 32> filled(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return b;
}

struct Hop {
  noise::KeyPair key;
  common::Hash hash;
};

Hop make_hop(std::uint8_t seed) {
  Hop h;
  h.key = noise::KeyPair::from_private(filled(seed)).value();
  h.hash = common::Hash{crypto::sha256(h.key.public_key)};
  return h;
}

void BM_SixX25519_Ours(benchmark::State& state) {
  const auto a = filled(1), b = filled(2);
  const auto peer = crypto::x25519_public_key(filled(3)).value();
  raw_ours_ns = timed(state, [&] {
    benchmark::DoNotOptimize(crypto::x25519_public_key(a));
    benchmark::DoNotOptimize(crypto::x25519_public_key(b));
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(crypto::x25519(a, peer));
  });
}

void BM_SixX25519_OpenSsl(benchmark::State& state) {
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  const auto a = filled(1);
  const auto peer_pub = crypto::x25519_public_key(filled(3)).value();
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()), EVP_PKEY_free);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    // Two key pairs made from private keys (the ephemerals), four derivations.
    for (int i = 0; i < 2; ++i) {
      Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), a.size()), EVP_PKEY_free);
      std::size_t len = out.size();
      EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len);
      benchmark::DoNotOptimize(out);
    }
    Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), a.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
    for (int i = 0; i < 4; ++i) {
      std::size_t len = out.size();
      EVP_PKEY_derive(ctx.get(), out.data(), &len);
      benchmark::DoNotOptimize(out);
    }
  }
}

void BM_TwoHopBuild(benchmark::State& state) {
  const Hop first = make_hop(0x10), second = make_hop(0x20);
  const common::Hash creator{crypto::sha256(filled(0x30))};
  std::array<std::uint8_t, 32> ephemeral_seed = filled(0x40);
  const std::array<std::uint8_t, 8> reply_random{1, 2, 3, 4, 5, 6, 7, 8};
  std::uint64_t builds = 0;
  const double ns = timed(state, [&] {
    // Creator: two fresh ephemerals, the records.
    std::vector<tunnel::ShortHopBuildSpec> specs(2);
    for (std::size_t i = 0; i < 2; ++i) {
      ephemeral_seed[0] = static_cast<std::uint8_t>(builds);
      ephemeral_seed[1] = static_cast<std::uint8_t>(i);
      const Hop& hop = i == 0 ? first : second;
      specs[i].slot_idx = i == 0 ? 2 : 0;
      specs[i].hop_hash = hop.hash;
      specs[i].hop_static_pub = Bytes(hop.key.public_key.begin(), hop.key.public_key.end());
      specs[i].ephemeral = noise::KeyPair::from_private(ephemeral_seed).value();
      specs[i].request.receive_tunnel_id = 100 + static_cast<std::uint32_t>(i);
      specs[i].request.next_tunnel_id = i == 0 ? 101 : 0;
      specs[i].request.next_ident = i == 0 ? second.hash : creator;
      specs[i].request.flags = i == 0 ? 0 : tunnel::kBuildFlagOutboundEndpoint;
      specs[i].request.request_time_min = 29000000;
      specs[i].request.next_msg_id = 7;
    }
    std::vector<Bytes> records(4, Bytes(tunnel::kBuildRecordSize, 0x5A));
    auto keys = tunnel::write_short_build_requests(records, specs);
    if (!keys) {
      state.SkipWithError("records failed");
      return;
    }
    // Each hop in turn.
    for (std::size_t i = 0; i < 2; ++i) {
      const Hop& hop = i == 0 ? first : second;
      const std::size_t slot = specs[i].slot_idx;
      auto opened = tunnel::open_short_build_request(hop.key, records[slot]);
      if (!opened || !tunnel::write_short_build_reply(records, slot, opened->keys, reply_random, 0)) {
        state.SkipWithError("hop failed");
        return;
      }
    }
    // The creator reads the replies.
    auto codes = tunnel::open_short_build_replies(records, *keys);
    if (!codes || (*codes)[0] != 0 || (*codes)[1] != 0) state.SkipWithError("reply failed");
    ++builds;
  });
  state.counters["builds_per_s"] = benchmark::Counter(static_cast<double>(builds), benchmark::Counter::kIsRate);
  if (raw_ours_ns > 0) state.counters["vs_raw_x25519"] = ns / raw_ours_ns;
}

// Router 0 of three, serving as many transit hops as the benchmark's argument says, on ids
// spread over the whole range; none (the benchmark skipped) when the network cannot be made.
std::optional<TestNetwork> held_network(benchmark::State& state) {
  const std::size_t held = static_cast<std::size_t>(state.range(0));
  auto created = TestNetwork::create({.routers = 3});
  if (!created) {
    state.SkipWithError("network failed");
    return std::nullopt;
  }
  std::uint32_t id = 0x9E3779B9u;
  for (std::size_t i = 0; i < held; ++i) {
    id = id * 1664525u + 1013904223u;
    tunnel::TransitHop hop;
    hop.receive_tunnel_id = id | 1u;
    hop.next_tunnel_id = 1;
    hop.expires_s = 0xFFFFFFFFu;
    (*created)[0].tunnels.transit.push_back(hop);
  }
  return std::move(*created);
}

std::size_t held_slot(const benchmark::State& state) { return state.range(0) == 0 ? 0 : 1; }

void BM_RouterBuild(benchmark::State& state) {
  auto net = held_network(state);
  if (!net) return;
  router::Router& a = (*net)[0];
  const std::vector<common::Hash> hops = {net->hash(1), net->hash(2)};
  const ntcp2_net::Now now = ntcp2_net::read_now();
  const double ns = timed(state, [&] {
    auto id = a.build_tunnel(hops, false, std::nullopt, std::nullopt, now);
    if (!id || !net->hand_over(now, 16) || a.tunnels.inbound.size() != 1) {
      state.SkipWithError("build failed");
      return;
    }
    a.tunnels.inbound.clear();
    for (std::size_t r = 1; r < 3; ++r) {
      (*net)[r].tunnels.transit = tunnel::TransitHops{};
      (*net)[r].accepted_build_keys = router::AcceptedBuildKeys{};
    }
  });
  router_build_ns[held_slot(state)] = ns;
  state.counters["us_per_build"] = ns / 1000.0;
}

void BM_FreshTunnelId(benchmark::State& state) {
  auto net = held_network(state);
  if (!net) return;
  router::Router& a = (*net)[0];
  for (int i = 0; i < 4; ++i) {
    router::SamSession s;
    s.id = std::to_string(i);
    s.tunnel_id = router::fresh_tunnel_id(a).value();
    a.sessions.push_back(std::move(s));
  }
  for (int i = 0; i < 8; ++i) {
    tunnel::Tunnel t;
    t.tunnel_id = router::fresh_tunnel_id(a).value();
    t.outbound = i % 2 == 0;
    t.hops.resize(2);
    for (tunnel::TunnelHop& h : t.hops) h.receive_tunnel_id = router::fresh_tunnel_id(a).value();
    (t.outbound ? a.tunnels.outbound : a.tunnels.inbound).push_back(std::move(t));
  }
  const double ns = timed(state, [&] { benchmark::DoNotOptimize(router::fresh_tunnel_id(a)); });
  const double build_ns = router_build_ns[held_slot(state)];
  if (build_ns > 0) state.counters["vs_build"] = ns / build_ns;
}

}  // namespace

BENCHMARK(BM_SixX25519_OpenSsl);
BENCHMARK(BM_SixX25519_Ours);
BENCHMARK(BM_TwoHopBuild);
BENCHMARK(BM_RouterBuild)->Arg(0)->Arg(5000);
BENCHMARK(BM_FreshTunnelId)->Arg(0)->Arg(5000);
