// A closing storm: 1,000 open streams of one session closed in one pass, as a paused
// torrent with many peers, or a peer churning through streams, closes them. Each stream is
// let go (StreamManager::release) and its CLOSE sent at once, then the router's stream pass
// runs; then the router passes 31 s of its time in stream passes 100 ms apart. Beside it,
// in the same run and on streams made the same way, the reference: the same closes as the
// router made them before it kept closing streams (the CLOSE queued and sent once, the
// stream removed at once), which holds nothing afterwards and so bounds what a pass costs
// without closing streams.
//
// All 1,000 streams are bob's, so the manager holds at most one peer's share of them
// (kMaxClosingPerPeer): each release beyond lets bob's oldest go at once. (Alice's manager
// lets bob's SYNs take all its connection slots, beyond the share one peer takes otherwise.)
//
// One router; the peer (bob) is a session that is not on it: his LeaseSet2 names the router
// itself, so every garlic message to him waits in the router's send queue (emptied after
// each pass, untimed). Both sides' ratchet sessions stand before the storm: the CLOSEs go as
// existing-session garlic, as on a connection that carried data.
//
//   arg 1 (acked) - bob takes every CLOSE right after the storm's pass, acknowledges it and
//                   closes his end, as a peer does once it learns of the close; his packets
//                   are handed to the session's manager (timed, "acks_us") as garlic
//                   delivery hands them, and its acknowledgements of his CLOSEs leave with
//                   the next stream pass.
//   arg 0 (none)  - bob never answers: the streams held are sent again until their bound.
//
// Counters, per run of 1,000 closes: "storm_us" the pass that closes them (every release,
// its first send, and the stream pass after), "ref_storm_us" the reference's, "storm_ratio"
// the two's ratio; "later_ms" the 310 stream passes of the 31 s after, "ref_later_ms" the
// reference's, "slowest_pass_us" the slowest of those passes; "held_0s", "held_2s",
// "held_10s", "held_29s" and "held_31s" the closing streams the manager holds after the
// storm's pass, and 2, 10, 29.9 and 31 s after it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "encoding/reader.h"
#include "i2np/message.h"
#include "ratchet/clove.h"
#include "router/destinations.h"
#include "router/random.h"
#include "router/router.h"
#include "services/client_sessions.h"
#include "services/streams.h"
#include "streaming/manager.h"
#include "tests/support/test_network.h"

namespace {

using clock_type = std::chrono::steady_clock;
using P = i2np::I2npPayload;
using ntcp2_net::Now;
using streaming::ConnectionPtr;

constexpr std::size_t kStreams = 1000;
constexpr std::uint64_t kPassMs = 100;
constexpr std::uint64_t kWatchMs = 31'000;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::optional<router::SamSession> session_of(router::Router& r, const std::string& id) {
  auto t = router::generate_transient_destination();
  if (!t) return std::nullopt;
  return router::build_client_session(r, id, *t);
}

// What one run measured.
struct Run {
  double storm_s = 0;
  double acks_s = 0;
  double later_s = 0;
  double slowest_pass_s = 0;
  std::size_t held_0s = 0, held_2s = 0, held_10s = 0, held_29s = 0, held_31s = 0;
};

class Storm {
 public:
  explicit Storm(router::Router& r) : r_(r) {}

  // A fresh session with kStreams established streams from bob, both ratchet sessions
  // standing and nothing in flight. An error text when it could not be made.
  std::optional<std::string> set_up(const Now& now) {
    r_.sessions.clear();
    auto made_alice = session_of(r_, "alice");
    auto made_bob = session_of(r_, "bob");
    if (!made_alice || !made_bob) return "no session";
    r_.sessions.push_back(std::move(*made_alice));
    bob_ = std::move(*made_bob);
    if (!store_bob_lease_set(now)) return "bob's LeaseSet2 not stored";
    streaming::StreamManager& ours = streams();
    // One peer's SYNs take at most kMaxConnectionsPerPeer of a manager's connection slots;
    // the storm's 1,000 streams are all bob's, so alice's manager lets one peer take every
    // slot here. Each inbound stream still takes its slot and gives it back as ever.
    ours.inbound_slots = std::make_shared<streaming::SharedBudget>(
        std::make_shared<streaming::ByteTally>(streaming::ByteTally{streaming::kMaxConnections}),
        streaming::kMaxConnections, streaming::kMaxConnections);
    pairs_.clear();
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto theirs = bob_->streams->connect(alice_hash(), now.mono_ms, 0, 0);
      if (!theirs) return "bob's connect failed";
      deliver(**theirs, ours, now);
      if (ours.accept_queue.empty()) return "no SYN taken";
      const ConnectionPtr mine = ours.accept_queue.front();
      ours.accept_queue.pop_front();
      deliver(*mine, *bob_->streams, now);
      deliver(**theirs, ours, now);
      if (!mine->unacked.empty() || (*theirs)->state != streaming::StreamState::Established) return "not established";
      pairs_.emplace_back(mine, *theirs);
    }
    // Alice's first garlic to bob is a NewSession; his answer makes the next ones existing-session
    // messages.
    if (!pairs_.front().first->send_ack() ||
        !router::flush_to_peer_lease(r_, alice(), *pairs_.front().first, false, now)) {
      return "no garlic to bob";
    }
    for (const router::PendingPeerSend& sent : r_.pending_sends) {
      const auto& gateway = std::get<P::TunnelGateway>(sent.payload.value);
      encoding::Reader reader(gateway.data);
      auto message = i2np::decode_standard_message(reader);
      if (!message) return "undecodable send";
      if (!bob_->ratchet->decrypt_incoming(std::get<P::Garlic>(message->second.value).data, now.wall_s())) {
        return "bob cannot open alice's garlic";
      }
    }
    r_.pending_sends.clear();
    (void)pairs_.front().second->send_ack();
    auto clove = ratchet::garlic_clove_block(ratchet::CloveDelivery::Destination{alice_hash()}, 1, now.wall_s() + 60,
                                             P{P::Data{pairs_.front().second->outbox.back()}});
    pairs_.front().second->outbox.clear();
    if (!clove) return "no clove";
    auto reply = bob_->ratchet->encrypt_to_peer(*alice().x25519_public, {*clove}, now.wall_s(),
                                                [] { return router::next_rand_32(); });
    if (!reply) return "no reply";
    const P garlic{P::Garlic{std::move(*reply)}};
    r_.handle_i2np_message(std::nullopt, {garlic.msg_type(), 7, 0}, garlic, now);
    r_.pending_sends.clear();
    if (!alice().ratchet->has_active_session(bob_key(), now.wall_s())) return "no ratchet session with bob";
    return std::nullopt;
  }

  // The storm and the 31 s after it; reference: the closes as they were made before.
  Run run(const Now& now, bool acked, bool reference) {
    Run out;
    streaming::StreamManager& ours = streams();
    std::vector<Bytes> closes;
    closes.reserve(kStreams);
    const auto start = clock_type::now();
    for (const auto& [mine, theirs] : pairs_) {
      if (reference) {
        (void)mine->close(now.mono_ms);
      } else {
        ours.release(mine->local_stream_id, now.mono_ms);
      }
      closes.push_back(mine->outbox.back());  // for bob; costs both alike
      router::flush_to_peer_lease(r_, alice(), *mine, false, now);
      if (reference) router::remove_stream_by_id(ours, mine->local_stream_id);
    }
    r_.step_stream_connections(now);
    out.storm_s = seconds_since(start);
    r_.pending_sends.clear();
    out.held_0s = ours.closing.size();

    if (acked) {
      std::vector<Bytes> acks;
      for (std::size_t i = 0; i < kStreams; ++i) {
        (void)bob_->streams->handle_incoming_i2cp(closes[i], now.mono_ms);
        (void)pairs_[i].second->close(now.mono_ms);
        for (Bytes& e : pairs_[i].second->outbox) acks.push_back(std::move(e));
        pairs_[i].second->outbox.clear();
      }
      const auto taken = clock_type::now();
      for (const Bytes& e : acks) (void)ours.handle_incoming_i2cp(e, now.mono_ms);
      out.acks_s = seconds_since(taken);
    }

    for (std::uint64_t t = kPassMs; t <= kWatchMs; t += kPassMs) {
      const Now later = now.after(t);
      const auto pass = clock_type::now();
      r_.step_stream_connections(later);
      const double s = seconds_since(pass);
      out.later_s += s;
      out.slowest_pass_s = std::max(out.slowest_pass_s, s);
      r_.pending_sends.clear();
      if (t == 2'000) out.held_2s = ours.closing.size();
      if (t == 10'000) out.held_10s = ours.closing.size();
      if (t == 29'900) out.held_29s = ours.closing.size();
      if (t == kWatchMs) out.held_31s = ours.closing.size();
    }
    return out;
  }

 private:
  router::SamSession& alice() { return r_.sessions.front(); }
  streaming::StreamManager& streams() { return *alice().streams; }
  common::Hash alice_hash() { return alice().dest_hash; }
  ByteView bob_key() const { return ByteView(bob_->x25519_public->data(), 32); }

  static void deliver(streaming::StreamConnection& from, streaming::StreamManager& to, const Now& now) {
    std::deque<Bytes> outbox;
    outbox.swap(from.outbox);
    for (const Bytes& e : outbox) (void)to.handle_incoming_i2cp(e, now.mono_ms);
  }

  // Bob's LeaseSet2 in the router's NetDB, its one lease at the router itself.
  bool store_bob_lease_set(const Now& now) {
    common::LeaseSet2 ls;
    ls.destination = bob_->destination;
    ls.published = now.wall_s();
    ls.expires = 600;
    ls.encryption_keys.push_back(
        {common::CryptoPublicKeyType::X25519, Bytes(bob_->x25519_public->begin(), bob_->x25519_public->end())});
    ls.leases.push_back({r_.router_hash(), 7, now.wall_s() + 600});
    auto signing_bytes = ls.signing_bytes();
    if (!signing_bytes) return false;
    const auto signature = crypto::ed25519_sign(*bob_->signing_key, *signing_bytes);
    ls.signature.assign(signature.begin(), signature.end());
    return r_.netdb.store_lease_set2(ls, now.wall_s()).has_value();
  }

  router::Router& r_;
  std::optional<router::SamSession> bob_;
  std::vector<std::pair<ConnectionPtr, ConnectionPtr>> pairs_;  // alice's and bob's ends
};

void BM_ClosingStorm(benchmark::State& state) {
  const bool acked = state.range(0) == 1;
  auto net = test_support::TestNetwork::create({.routers = 1});
  if (!net) {
    state.SkipWithError("no router");
    return;
  }
  Storm storm((*net)[0]);
  Run sum, ref, last;
  const auto add = [](Run& into, const Run& got) {
    into.storm_s += got.storm_s;
    into.acks_s += got.acks_s;
    into.later_s += got.later_s;
    into.slowest_pass_s = std::max(into.slowest_pass_s, got.slowest_pass_s);
  };
  for (auto _ : state) {
    for (const bool reference : {false, true}) {
      const Now now = ntcp2_net::read_now();
      if (const std::optional<std::string> error = storm.set_up(now)) {
        state.SkipWithError(error->c_str());
        return;
      }
      const Run got = storm.run(now, acked, reference);
      add(reference ? ref : sum, got);
      if (!reference) last = got;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["storm_us"] = sum.storm_s / n * 1e6;
  state.counters["ref_storm_us"] = ref.storm_s / n * 1e6;
  state.counters["storm_ratio"] = sum.storm_s / ref.storm_s;
  if (acked) state.counters["acks_us"] = sum.acks_s / n * 1e6;
  state.counters["later_ms"] = sum.later_s / n * 1e3;
  state.counters["ref_later_ms"] = ref.later_s / n * 1e3;
  state.counters["slowest_pass_us"] = sum.slowest_pass_s * 1e6;
  state.counters["held_0s"] = static_cast<double>(last.held_0s);
  state.counters["held_2s"] = static_cast<double>(last.held_2s);
  state.counters["held_10s"] = static_cast<double>(last.held_10s);
  state.counters["held_29s"] = static_cast<double>(last.held_29s);
  state.counters["held_31s"] = static_cast<double>(last.held_31s);
}
BENCHMARK(BM_ClosingStorm)->ArgName("acked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Releases into a full closing list whose peers all hold at most their share: each lets go
// the oldest of the peer holding the most, which the manager finds by sorting the 256 held
// by peer. Beside it, in the same run, the reference: as many releases by a peer at its
// share, each letting go that peer's own oldest. The list starts full with four peers'
// shares; each measured release is of a new peer (or, for the reference, of the first). The
// peers are made-up hashes; each connect is marked handed on, as after its SYN left, so that
// its release is held with its CLOSE. Counters per release, the CLOSE's signature included:
// "release_us", "ref_release_us", and their ratio "release_ratio".
void BM_ReleaseIntoAFullClosingList(benchmark::State& state) {
  auto own = router::generate_transient_destination();
  if (!own) {
    state.SkipWithError("no destination");
    return;
  }
  auto key = crypto::ed25519_signing_key(own->signing_key);
  if (!key) {
    state.SkipWithError("no signing key");
    return;
  }
  const auto peer = [](std::size_t n) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = static_cast<std::uint8_t>(n);
    bytes[1] = static_cast<std::uint8_t>(n >> 8);
    return common::Hash::from_bytes(bytes).value();
  };
  double release_s = 0, ref_s = 0;
  // One source for the managers of every sample, as a destination keeps its own for its life.
  const streaming::StreamIdSource ids = router::random_stream_ids();
  for (auto _ : state) {
    for (const bool reference : {false, true}) {
      streaming::StreamManager m = streaming::StreamManager::create(own->destination, *key, ids);
      const auto connect = [&](std::size_t n) {
        auto c = m.connect(peer(n), 0, 0, 0);
        if (!c) return ConnectionPtr{};
        (*c)->handed_on = true;
        (*c)->outbox.clear();
        return *c;
      };
      for (std::size_t n = 0; n < streaming::kMaxClosing; ++n) {
        const ConnectionPtr c = connect(n / streaming::kMaxClosingPerPeer);
        if (c) m.release(c->local_stream_id, 0);
      }
      std::vector<ConnectionPtr> measured;
      for (std::size_t n = 0; n < streaming::kMaxClosing; ++n) measured.push_back(connect(reference ? 0 : 100 + n));
      if (m.closing.size() != streaming::kMaxClosing || std::count(measured.begin(), measured.end(), nullptr) > 0) {
        state.SkipWithError("the list was not filled");
        return;
      }
      const auto start = clock_type::now();
      for (const ConnectionPtr& c : measured) m.release(c->local_stream_id, 0);
      (reference ? ref_s : release_s) += seconds_since(start);
    }
  }
  const double releases = static_cast<double>(state.iterations() * streaming::kMaxClosing);
  state.counters["release_us"] = release_s / releases * 1e6;
  state.counters["ref_release_us"] = ref_s / releases * 1e6;
  state.counters["release_ratio"] = release_s / ref_s;
}
BENCHMARK(BM_ReleaseIntoAFullClosingList)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
