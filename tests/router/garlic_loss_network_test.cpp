// Garlic between two destinations that many streams keep busy, delayed and reordered on
// the way as a busy machine delays it: every message the peer sent opens, none is lost as
// "unhandled incoming Garlic". Alice opens all streams at once, so that her first messages
// leave as NewSessions side by side and Bob answers several of them; at Bob's router runs of
// garlic arrive after many later messages.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/router/dispatch_test_util.h"
#include "tests/streaming/network_util.h"

namespace router {
namespace {

using ntcp2_net::Now;
using streaming_test::Pump;
using streaming_test::TwoDestinations;

constexpr std::size_t kKiB = 1024;

std::size_t count_lines(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

TEST(GarlicLossNetwork, ManyStreamsThroughDelayedAndReorderedGarlicLoseNoMessage) {
  struct Case {
    const char* name;
    test_support::GarlicFaults at_bob;
  };
  const std::vector<Case> cases = {
      {"runs of 16 behind 80 later ones", {.delay_every = 100, .delay_run = 16, .delay_behind = 80}},
      {"runs of 40 behind 150, and every third held",
       {.hold_every = 3, .delay_every = 97, .delay_run = 40, .delay_behind = 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDestinations t = TwoDestinations::create(/*debug=*/true);
    const auto faults = t.net.set_garlic_faults(1, c.at_bob);
    constexpr std::size_t kStreams = 10;
    std::vector<Pump> alice(kStreams);
    std::vector<Pump> bob;
    bob.reserve(kStreams);
    for (Pump& p : alice) {
      auto opened = t.alice->streams->connect(t.bob->dest_hash, ntcp2_net::read_now().mono_ms, 0, 0);
      ASSERT_TRUE(opened) << to_string(opened.error());
      p.connection = *opened;
      p.to_send = streaming_test::random_of(64 * kKiB);
    }
    std::vector<std::string> logs(2);
    const auto done = [&] {
      if (bob.size() < kStreams) return false;
      for (const Pump& p : bob) {
        if (p.received.size() < 64 * kKiB) return false;
      }
      return true;
    };
    const bool delivered = t.net.run_until(done, 60000, [&](Router& r, const Now& now) {
      const std::size_t i = &r == &t.net[0] ? 0 : 1;
      if (i == 1) {
        auto& queue = t.bob->streams->accept_queue;
        for (; !queue.empty(); queue.pop_front()) {
          bob.emplace_back();
          bob.back().connection = queue.front();
        }
      }
      for (Pump& p : i == 0 ? alice : bob) p.step(now.mono_ms);
      testing::internal::CaptureStdout();
      r.step_ntcp2_peers(now);
      r.step_stream_connections(now);
      logs[i] += testing::internal::GetCapturedStdout();
    });
    ASSERT_TRUE(delivered) << bob.size() << " streams accepted";
    for (std::size_t i = 0; i < kStreams; ++i) EXPECT_EQ(bob[i].received.size(), 64 * kKiB) << i;
    EXPECT_GE(faults->delayed, c.at_bob.delay_run);
    for (std::size_t i : {0u, 1u}) {
      EXPECT_EQ(count_lines(logs[i], "unhandled incoming Garlic"), 0u) << "router " << i << " of " << faults->arrived;
    }
  }
}

}  // namespace
}  // namespace router
