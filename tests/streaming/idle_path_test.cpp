// Idle streams on slow, lossy paths: a model of one stream between two managers and the path
// between them, time passed in. The stream is opened by alice and taken by bob's application;
// both keep it, idle, for a simulated day. Each envelope crosses the path in half the pair's
// round trip (each pair its own, from 2 to 5 s; each envelope within 10% of it), or is lost
// at the path's rate, each way alike; the handshake crosses it without loss. Time jumps from
// one event to the next: an envelope's arrival or a timer of either end
// (StreamConnection::next_timer_ms), at which both managers run their timed resends, idle
// checks and delayed acknowledgements as the router's stream pass does (public mode's first
// resend interval, 3.5 s).
//
// A live peer on a path that loses 20% or 30% each way is not taken for gone; at no loss an
// idle stream costs one probe and its acknowledgement per idle check; and the streams of a
// peer that vanished still end within 30 minutes of its last packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

constexpr std::uint64_t kResendMs = 3500;  // the first resend interval of a router in public mode
constexpr std::uint64_t kHourMs = 3600 * 1000ULL;
constexpr std::uint64_t kDayMs = 24 * kHourMs;
constexpr std::uint32_t kPairs = 40;

// The round trip of the i-th of n pairs: spread evenly from 2 to 5 s.
std::uint64_t round_trip_of(std::uint32_t i, std::uint32_t n) { return 2000 + 3000 * i / (n - 1); }

// Whether the envelope holds a packet with a sequence number (data, a probe, a CLOSE), not a
// SYN or a plain ACK.
bool takes_a_sequence_number(const Bytes& e) {
  auto opened = encoding::i2cp_gzip_unwrap(e);
  EXPECT_TRUE(opened);
  if (!opened) return false;
  auto packet = StreamingPacket::decode(opened->payload);
  EXPECT_TRUE(packet);
  return packet && packet->seq > 0;
}

// One stream between alice (the opener) and bob, and the path between them.
struct PathPair {
  Pair p;
  std::mt19937_64 rng;
  std::uint64_t rtt_ms;
  std::uint32_t loss_percent = 0;
  std::uint64_t now = kT0;
  bool alice_gone = false, bob_gone = false;  // a vanished end sends nothing and takes nothing
  struct InFlight {
    std::uint64_t at;
    bool to_bob;
    Bytes envelope;
  };
  std::vector<InFlight> flight;
  std::size_t envelopes = 0;     // handed to the path by either end
  std::size_t probes_sent = 0;   // alice's sends of packets that take a sequence number
  std::uint32_t probe_seqs = 0;  // sequence numbers alice took for probes

  PathPair(std::uint64_t rtt, std::uint32_t loss, std::uint64_t seed) : rng(seed), rtt_ms(rtt), loss_percent(loss) {}

  std::uint64_t one_way_ms() { return rtt_ms / 2 * (90 + rng() % 21) / 100; }

  // The ends' envelopes go onto the path (or are lost), each counted.
  void send_outboxes() {
    for (const bool from_alice : {true, false}) {
      StreamConnection* c = from_alice ? p.ac.get() : p.bc.get();
      if (c == nullptr) continue;
      for (Bytes& e : c->outbox) {
        ++envelopes;
        if (from_alice && takes_a_sequence_number(e)) ++probes_sent;
        if (alice_gone || bob_gone) continue;
        if (rng() % 100 < loss_percent) continue;
        flight.push_back(InFlight{now + one_way_ms(), from_alice, std::move(e)});
      }
      c->outbox.clear();
    }
  }

  // The earliest event: an arrival, or a timer of either end; none when nothing waits.
  std::optional<std::uint64_t> next_event() const {
    std::optional<std::uint64_t> next;
    const auto due = [&](std::uint64_t t) { next = next ? std::min(*next, t) : t; };
    for (const InFlight& f : flight) due(f.at);
    for (const ConnectionPtr& c : {p.ac, p.bc}) {
      if (!c) continue;
      if (const std::uint64_t t = c->next_timer_ms(kResendMs); t != kNoTimer) due(t);
    }
    return next;
  }

  // One event at its instant: what arrives by then is taken in order of arrival, then both
  // managers' timed work runs and their outboxes go onto the path.
  void step(std::uint64_t at) {
    now = std::max(now, at);
    std::stable_sort(flight.begin(), flight.end(), [](const InFlight& x, const InFlight& y) { return x.at < y.at; });
    std::size_t taken = 0;
    for (; taken < flight.size() && flight[taken].at <= now; ++taken) {
      StreamManager& to = flight[taken].to_bob ? p.b : p.a;
      // A packet the manager refuses says so by its result; nothing here is refused.
      EXPECT_TRUE(to.handle_incoming_i2cp(flight[taken].envelope, flight[taken].at));
    }
    flight.erase(flight.begin(), flight.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!p.bc && !p.b.accept_queue.empty()) {
      p.bc = p.b.accept_queue.front();
      p.b.accept_queue.pop_front();
    }
    for (StreamManager* m : {&p.a, &p.b}) {
      (void)m->resend_due(now, kResendMs);
      (void)m->send_due_acks(now);
    }
    send_outboxes();
  }

  // Events until the condition holds or `until` passes; whether the condition held.
  bool run(const std::function<bool()>& condition, std::uint64_t until) {
    while (!condition()) {
      const std::optional<std::uint64_t> next = next_event();
      if (!next || *next > until) {
        now = std::max(now, until);
        return condition();
      }
      step(*next);
    }
    return true;
  }

  bool reset() const {
    return (p.ac && p.ac->state == StreamState::Reset) || (p.bc && p.bc->state == StreamState::Reset);
  }

  // Alice connects and bob's application takes the stream, without loss; then the path
  // loses at its rate. Both ends have measured the round trip once (SYN to SYN-ACK, SYN-ACK
  // to its acknowledgement).
  void establish() {
    const std::uint32_t loss = loss_percent;
    loss_percent = 0;
    auto opened = p.a.connect(p.bob.hash(), now, 0, 0);
    ASSERT_TRUE(opened);
    p.ac = *opened;
    send_outboxes();
    ASSERT_TRUE(run(
        [&] {
          return p.bc && p.ac->state == StreamState::Established && p.ac->unacked.empty() && p.bc->unacked.empty();
        },
        now + 60'000));
    loss_percent = loss;
    probes_sent = 0;
    envelopes = 0;
  }
};

struct DayResult {
  std::uint32_t reset = 0;
  std::optional<std::uint64_t> first_reset_ms;  // after the stream went idle
  std::size_t envelopes = 0;
  std::size_t probes = 0;       // sequence numbers alice took for probes
  std::size_t probe_sends = 0;  // alice's sends of them, resends included
};

// Pairs idle for a day at the loss given, each its own stream and path.
DayResult idle_day(std::uint32_t loss_percent, std::uint32_t pairs = kPairs) {
  DayResult r;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    PathPair pair(round_trip_of(i, pairs), loss_percent, 1000 * loss_percent + i);
    pair.establish();
    if (::testing::Test::HasFatalFailure()) return r;
    const std::uint64_t idle_from = pair.now;
    const std::uint32_t seq_before = pair.p.ac->next_seq;
    (void)pair.run([&] { return pair.reset(); }, idle_from + kDayMs);
    if (pair.reset()) {
      ++r.reset;
      const std::uint64_t after = pair.now - idle_from;
      r.first_reset_ms = std::min(r.first_reset_ms.value_or(after), after);
    }
    r.envelopes += pair.envelopes;
    r.probes += pair.p.ac->next_seq - seq_before;
    r.probe_sends += pair.probes_sent;
  }
  return r;
}

// Before: 8 resends of a probe at the base interval of data, 9 tries that all fail with 0.36^9 =
// 1e-4 at 20% loss, and 0.51^9 = 2.4e-3 at 30%: a day of 40 pairs, 11,520 probes, saw about
// one reset at 20% and half the streams reset at 30%. At 20% the test runs 200 pairs (about 6
// resets expected of that rule, 4 seen), so that a rule as weak cannot pass by luck.
TEST(StreamIdlePath, LivePeersOnLossyPathsKeepTheirIdleStreamsForADay) {
  struct Case {
    std::uint32_t loss_percent;
    std::uint32_t pairs;
    std::uint32_t most_reset;
  };
  // At 30% a probe's 21 tries all fail with 0.51^21: 0.008 expected in the 11,520 probes of
  // the 40 pairs; at 20% (0.36^21) and 10% far less.
  for (const Case k : {Case{10, kPairs, 0}, Case{20, 5 * kPairs, 0}, Case{30, kPairs, 1}}) {
    const DayResult r = idle_day(k.loss_percent, k.pairs);
    ASSERT_FALSE(HasFatalFailure());
    std::printf("[ info ] %u%% loss: %u of %u reset in 24 h", k.loss_percent, r.reset, k.pairs);
    if (r.first_reset_ms) std::printf(", the first after %.1f min", static_cast<double>(*r.first_reset_ms) / 60'000);
    std::printf("; %.2f sends a probe\n", static_cast<double>(r.probe_sends) / static_cast<double>(r.probes));
    EXPECT_LE(r.reset, k.most_reset) << k.loss_percent << "% loss";
    // The probes went on all day: about one per idle check each.
    EXPECT_GE(r.probes, std::size_t{k.pairs} * (kDayMs / (kIdleCheckMs + 60'000))) << k.loss_percent << "% loss";
  }
}

// With nothing lost, each probe goes once and is acknowledged once: two envelopes per
// kIdleCheckMs (and the round trip), about 24 an hour. Before: the resend base (3.5 s) lay
// below the round trip of most of these paths, and their probes went twice.
TEST(StreamIdlePath, WithNothingLostAProbeGoesOnceAndItsAcknowledgementOnce) {
  const DayResult r = idle_day(0);
  ASSERT_FALSE(HasFatalFailure());
  const double per_hour = static_cast<double>(r.envelopes) / kPairs / 24;
  std::printf("[ info ] 0%% loss: %.1f envelopes an hour a stream, %zu probes sent %zu times\n", per_hour, r.probes,
              r.probe_sends);
  EXPECT_EQ(r.reset, 0u);
  EXPECT_EQ(r.probe_sends, r.probes) << "a probe went more than once";
  // A probe per idle check from the acknowledgement of the last one, and its acknowledgement.
  EXPECT_GE(per_hour, 2.0 * kHourMs / (kIdleCheckMs + 5'000));
  EXPECT_LE(per_hour, 2.0 * kHourMs / kIdleCheckMs);
}

// One end vanishes, without a word, after an hour idle: the other end's stream ends within 30
// minutes of the last packet it took from the vanished one, whichever end vanished, on a fast
// path and a slow one, lossy or not.
TEST(StreamIdlePath, TheStreamOfAVanishedPeerEndsWithin30MinutesOfItsLastPacket) {
  struct Case {
    const char* name;
    bool opener_vanishes;
    std::uint64_t rtt_ms;
    std::uint32_t loss_percent;
  };
  const Case cases[] = {
      {"bob vanishes, 2 s", false, 2000, 0},
      {"bob vanishes, 5 s", false, 5000, 0},
      {"alice vanishes, 2 s", true, 2000, 0},
      {"alice vanishes, 5 s", true, 5000, 0},
      {"bob vanishes, 5 s, 30% loss", false, 5000, 30},
      {"alice vanishes, 5 s, 30% loss", true, 5000, 30},
  };
  for (const Case& k : cases) {
    PathPair pair(k.rtt_ms, k.loss_percent, k.rtt_ms + k.loss_percent);
    pair.establish();
    ASSERT_FALSE(HasFatalFailure()) << k.name;
    const std::uint64_t idle_from = pair.now;
    ASSERT_FALSE(pair.run([&] { return pair.reset(); }, idle_from + kHourMs)) << k.name;
    (k.opener_vanishes ? pair.alice_gone : pair.bob_gone) = true;
    const ConnectionPtr left = k.opener_vanishes ? pair.p.bc : pair.p.ac;
    ASSERT_TRUE(pair.run([&] { return left->state == StreamState::Reset; }, pair.now + 2 * kHourMs)) << k.name;
    const std::uint64_t after_ms = pair.now - left->last_heard_ms;
    std::printf("[ info ] %s: reset %.1f min after the last packet\n", k.name, static_cast<double>(after_ms) / 60'000);
    EXPECT_LE(after_ms, kIdlePeerGoneWithinMs) << k.name;
    EXPECT_LE(after_ms, 30 * 60'000u) << k.name;
  }
}

}  // namespace
}  // namespace streaming::test
