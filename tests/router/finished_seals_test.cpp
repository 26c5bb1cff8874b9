// Answers that come after their request is over: a lookup that ended, a tunnel test or a
// tunnel build that was given up. Each opens once under the request's seal, with its own
// line; a second copy, and one that comes after the seal's time, open under nothing.
#include <gtest/gtest.h>

#include <functional>

#include "ratchet/lookup_reply.h"
#include "router/tunnel_checks.h"
#include "tests/router/dispatch_test_util.h"
#include "tests/router/lookups_test_util.h"

namespace router {
namespace {

using lookups_test::network;
using lookups_test::random_hash;
using ntcp2_net::Now;
using ntcp2_net::read_now;
using test_support::TestNetwork;

struct SealKey {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 8> tag{};
};

// What the router prints while handling the garlic as if it came out of an own inbound
// tunnel.
std::string handle(Router& a, ByteView garlic, const Now& now) {
  testing::internal::CaptureStdout();
  a.handle_garlic(Arrival{std::nullopt, MessageOrigin::OwnInbound, 1}, garlic, now);
  return testing::internal::GetCapturedStdout();
}

TEST(FinishedSeals, ALateAnswerOpensOnceUnderTheSealOfTheRequestThatIsOver) {
  struct Case {
    const char* name;
    // Starts the request at t0 and ends it unanswered; the seal its answer comes under.
    std::function<std::optional<SealKey>(TestNetwork&, const Now&)> end_unanswered;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a lookup that timed out",
       [](TestNetwork& net, const Now& t0) -> std::optional<SealKey> {
         Router& a = net[0];
         if (!a.start_polled_lease_set_lookup(random_hash(), t0) || a.pending_lookups.empty()) return std::nullopt;
         const ReplySeal seal = a.pending_lookups[0].replies.at(0);
         a.step_pending_lookups(t0.after(8001));
         if (!a.pending_lookups.empty()) return std::nullopt;
         return SealKey{seal.key, seal.tag};
       },
       "[debug] late answer to a finished lookup"},
      {"a tunnel test given up",
       [](TestNetwork& net, const Now& t0) -> std::optional<SealKey> {
         Router& a = net[0];
         if (!net.install_tunnel(0, {1}, true) || !net.install_tunnel(0, {2}, false)) return std::nullopt;
         step_tunnel_tests(a, t0);
         if (a.tunnel_tests.size() != 1) return std::nullopt;
         const ReplySeal seal = a.tunnel_tests[0].seal;
         step_tunnel_tests(a, t0.after(kTunnelTestReplyWaitMs));
         return SealKey{seal.key, seal.tag};
       },
       "[debug] tunnel test answer after its wait ended, dropped"},
      {"a tunnel build given up",
       [](TestNetwork& net, const Now& t0) -> std::optional<SealKey> {
         Router& a = net[0];
         if (!net.install_tunnel(0, {2}, false)) return std::nullopt;
         const tunnel::Tunnel reply = a.tunnels.inbound.front();
         if (!a.build_tunnel({net.hash(1)}, /*outbound=*/true, reply, std::nullopt, t0)) return std::nullopt;
         const PendingTunnelBuild build = a.pending_builds.at(0);
         if (!build.garlic_reply_key || !build.garlic_reply_tag) return std::nullopt;
         a.poll_tunnel_builds(t0.after(10001));
         if (!a.pending_builds.empty()) return std::nullopt;
         return SealKey{*build.garlic_reply_key, *build.garlic_reply_tag};
       },
       "[debug] tunnel build reply after the build was given up, dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool too_late : {false, true}) {
      TestNetwork net = network(3);
      Router& a = net[0];
      a.debug = true;
      const Now t0 = read_now();
      testing::internal::CaptureStdout();
      const std::optional<SealKey> seal = c.end_unanswered(net, t0);
      (void)testing::internal::GetCapturedStdout();
      ASSERT_TRUE(seal);
      auto garlic = ratchet::encrypt_ecies_lookup_reply(
          seal->key, seal->tag, {ratchet::RatchetBlock{ratchet::RatchetBlock::DateTime{t0.wall_s()}}});
      ASSERT_TRUE(garlic);
      const std::string unhandled = "unhandled incoming Garlic";
      if (too_late) {
        // A minute after the request ended, the seal is gone.
        EXPECT_TRUE(dispatch_test::contains(handle(a, *garlic, t0.after(80'000)), unhandled));
        continue;
      }
      const std::string first = handle(a, *garlic, t0.after(12'000));
      EXPECT_TRUE(dispatch_test::contains(first, c.line)) << first;
      EXPECT_FALSE(dispatch_test::contains(first, unhandled)) << first;
      // A copy opens under nothing: a replay.
      EXPECT_TRUE(dispatch_test::contains(handle(a, *garlic, t0.after(12'001)), unhandled));
    }
  }
}

}  // namespace
}  // namespace router
