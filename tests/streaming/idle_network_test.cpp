// Idle streams between two routers of the in-process test network, time passed in (100 ms a
// round, the wall clock as it is: the LeaseSets and tunnels in use stay current, which other
// tests vary). A stream opened each way sits idle for two hours: the opener's idle checks probe
// the peer with an empty data packet, the peer's router acknowledges it by its ordinary rules
// for data, and afterwards both streams carry data both ways at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "services/streams.h"
#include "tests/streaming/network_util.h"

namespace streaming_test {
namespace {

using streaming::StreamState;

constexpr std::uint64_t kRoundMs = 100;
constexpr std::uint64_t kIdleHoursMs = 2 * 3600 * 1000;
constexpr std::size_t kBytes = 4096;

// Alice and bob of TwoDestinations, one stream opened by each side, the other side's
// application taking it. Rounds step both routers' links and stream passes at the test's
// clock, the applications' pumps before each router's pass.
struct IdleStreams {
  TwoDestinations t = TwoDestinations::create();
  std::uint64_t clock_ms = ntcp2_net::read_now().mono_ms;
  // [0]: alice opened it; [1]: bob did. a: alice's end, b: bob's.
  Pump a[2], b[2];

  bool run(const std::function<bool()>& condition, std::uint64_t limit_ms) {
    return t.net.run_clocked(clock_ms, kRoundMs, condition, limit_ms, [&](router::Router& r, const ntcp2_net::Now& n) {
      const bool alices = &r == &t.net[0];
      streaming::StreamManager& own = *(alices ? t.alice : t.bob)->streams;
      Pump& accepting = alices ? a[1] : b[0];
      if (!accepting.connection && !own.accept_queue.empty()) {
        accepting.connection = own.accept_queue.front();
        own.accept_queue.pop_front();
      }
      for (Pump& p : alices ? a : b) p.step(n.mono_ms);
      r.step_ntcp2_peers(n);
      r.step_stream_connections(n);
    });
  }

  // Each side sends the other kBytes on both streams; true once all arrived.
  bool exchange(std::uint64_t limit_ms) {
    for (Pump* p : {&a[0], &a[1], &b[0], &b[1]}) {
      p->to_send = random_of(kBytes);
      p->sent = 0;
      p->received.clear();
    }
    return run(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (a[i].received != b[i].to_send || b[i].received != a[i].to_send) return false;
          }
          return true;
        },
        limit_ms);
  }
};

// Sequence numbers a stream's end took beyond its data: its probes (nothing else here takes
// one, no end closes).
std::uint32_t probes_of(const Pump& p) {
  const std::uint32_t data_packets = static_cast<std::uint32_t>(
      2 * ((kBytes + streaming::kDefaultMaxPayload - 1) / streaming::kDefaultMaxPayload));  // two exchanges
  return p.connection->next_seq - 1 - data_packets;
}

TEST(StreamIdleNetwork, IdleStreamsWithLivePeersStayOpenForHoursAndCarryDataAtOnce) {
  IdleStreams s;
  auto to_bob = s.t.alice->streams->connect(s.t.bob->dest_hash, s.clock_ms, 0, 0);
  ASSERT_TRUE(to_bob);
  s.a[0].connection = *to_bob;
  ASSERT_TRUE(s.run([&] { return s.b[0].connection != nullptr; }, 10'000)) << "bob never got alice's stream";
  // Alice's SYN brought her LeaseSet2 to bob's router.
  auto to_alice = s.t.bob->streams->connect(s.t.alice->dest_hash, s.clock_ms, 0, 0);
  ASSERT_TRUE(to_alice);
  s.b[1].connection = *to_alice;
  ASSERT_TRUE(s.exchange(10'000)) << "the streams never carried data";

  const std::uint64_t idle_from = s.clock_ms;
  (void)s.run([] { return false; }, kIdleHoursMs);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "alice's stream" : "bob's stream");
    EXPECT_EQ(s.a[i].connection->state, StreamState::Established);
    EXPECT_EQ(s.b[i].connection->state, StreamState::Established);
  }
  ASSERT_TRUE(s.exchange(2'000)) << "data did not cross at once after " << (s.clock_ms - idle_from) / 60'000
                                 << " idle minutes";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "alice's stream" : "bob's stream");
    // Every probe was answered: the opener probed about once per kIdleCheckMs (each time a
    // round trip after the last), its checks starting afresh at each acknowledgement, and the
    // other end, whose checks started afresh at each probe, never.
    const Pump& opener = i == 0 ? s.a[0] : s.b[1];
    const Pump& accepter = i == 0 ? s.b[0] : s.a[1];
    const std::uint32_t periods = static_cast<std::uint32_t>(kIdleHoursMs / streaming::kIdleCheckMs);
    EXPECT_GE(probes_of(opener), periods - 1);
    EXPECT_LE(probes_of(opener), periods);
    EXPECT_EQ(probes_of(accepter), 0u);
    std::printf("[ info ] %s: %u probes by the opener, %u by the other end in %llu idle minutes\n",
                i == 0 ? "alice's stream" : "bob's stream", probes_of(opener), probes_of(accepter),
                static_cast<unsigned long long>(kIdleHoursMs / 60'000));
  }
}

}  // namespace
}  // namespace streaming_test
