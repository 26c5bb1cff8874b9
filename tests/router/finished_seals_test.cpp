// A request's reply seal opens one message, wherever it is kept. Answers that come after
// their request is over (a lookup that ended, a tunnel test or a tunnel build that was given
// up) open once under the request's seal, with their own line; a second copy, and one that
// comes after the seal's time, open under nothing. A seal that opened a message while its
// request waited opens no copy of it, neither while the request waits nor after it ended.
#include <gtest/gtest.h>

#include <functional>

#include "ratchet/lookup_reply.h"
#include "router/tunnel_checks.h"
#include "tests/router/dispatch_test_util.h"
#include "tests/router/lookups_test_util.h"

namespace router {
namespace {

using lookups_test::network;
using lookups_test::P;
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

// Starts a tunnel test of router 0, out through router 1 and back in through router 2; the
// seal its answer comes under.
std::optional<SealKey> start_tunnel_test(TestNetwork& net, const Now& t0) {
  Router& a = net[0];
  if (!net.install_tunnel(0, {1}, true) || !net.install_tunnel(0, {2}, false)) return std::nullopt;
  step_tunnel_tests(a, t0);
  if (a.tunnel_tests.size() != 1) return std::nullopt;
  return SealKey{a.tunnel_tests[0].seal.key, a.tunnel_tests[0].seal.tag};
}

// Starts router 0's build of an outbound tunnel through router 1, whose reply comes back
// through an inbound tunnel from router 2; the seal of that reply.
std::optional<SealKey> start_outbound_build(TestNetwork& net, const Now& t0) {
  Router& a = net[0];
  if (!net.install_tunnel(0, {2}, false)) return std::nullopt;
  const tunnel::Tunnel reply = a.tunnels.inbound.front();
  if (!a.build_tunnel({net.hash(1)}, /*outbound=*/true, reply, std::nullopt, t0)) return std::nullopt;
  const PendingTunnelBuild& build = a.pending_builds.at(0);
  if (!build.garlic_reply_key || !build.garlic_reply_tag) return std::nullopt;
  return SealKey{*build.garlic_reply_key, *build.garlic_reply_tag};
}

// Garlic under the seal with no clove: nothing to hand on, and no reply records for a build.
Bytes without_cloves(const SealKey& seal, const Now& now) {
  auto garlic = ratchet::encrypt_ecies_lookup_reply(
      seal.key, seal.tag, {ratchet::RatchetBlock{ratchet::RatchetBlock::DateTime{now.wall_s()}}});
  EXPECT_TRUE(garlic);
  return garlic.value_or(Bytes{});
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
         const std::optional<SealKey> seal = start_tunnel_test(net, t0);
         step_tunnel_tests(net[0], t0.after(kTunnelTestReplyWaitMs));
         return seal;
       },
       "[debug] tunnel test answer after its wait ended, dropped"},
      {"a tunnel build given up",
       [](TestNetwork& net, const Now& t0) -> std::optional<SealKey> {
         const std::optional<SealKey> seal = start_outbound_build(net, t0);
         net[0].poll_tunnel_builds(t0.after(10001));
         if (!net[0].pending_builds.empty()) return std::nullopt;
         return seal;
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
      const Bytes garlic = without_cloves(*seal, t0);
      const std::string unhandled = "unhandled incoming Garlic";
      if (too_late) {
        // A minute after the request ended, the seal is gone.
        EXPECT_TRUE(dispatch_test::contains(handle(a, garlic, t0.after(80'000)), unhandled));
        continue;
      }
      const std::string first = handle(a, garlic, t0.after(12'000));
      EXPECT_TRUE(dispatch_test::contains(first, c.line)) << first;
      EXPECT_FALSE(dispatch_test::contains(first, unhandled)) << first;
      // A copy opens under nothing: a replay.
      EXPECT_TRUE(dispatch_test::contains(handle(a, garlic, t0.after(12'001)), unhandled));
    }
  }
}

// Floodfill 1 answers the query with a search reply naming routers 2 and 3: the lookup asks
// router 2 and keeps 3 for later. A copy of that answer, while the lookup waits or once it
// ended and another lookup of the key asks router 1 again, would ask the next router.
TEST(FinishedSeals, ALookupAnswerOpensOnceWhileItsLookupWaitsAndNotAfterItEnded) {
  TestNetwork net = network(4, {1});
  Router& a = net[0];
  a.debug = true;
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  ASSERT_TRUE(a.start_polled_lease_set_lookup(key, t0));
  ASSERT_EQ(a.pending_lookups.at(0).queried, std::vector<common::Hash>{net.hash(1)});
  // A search reply from router `from` naming `peers`, sealed under the seal of the query to it.
  const auto search_reply = [&](const ReplySeal& seal, std::size_t from, std::vector<common::Hash> peers) {
    const P search{P::DatabaseSearchReply{key, std::move(peers), net.hash(from)}};
    auto sealed = ratchet::encrypt_ecies_lookup_reply(seal.key, seal.tag, {dispatch_test::clove(search)});
    EXPECT_TRUE(sealed);
    return sealed.value_or(Bytes{});
  };
  const Bytes garlic = search_reply(a.pending_lookups[0].replies.at(0), 1, {net.hash(2), net.hash(3)});
  const std::string search_line = "[debug] NetDB DatabaseSearchReply key=" + key.to_b32_address();
  const std::string unhandled = "unhandled incoming Garlic";

  const std::string first = handle(a, garlic, t0.after(1));
  EXPECT_EQ(dispatch_test::count_of(first, search_line), 1u) << first;
  EXPECT_EQ(a.pending_lookups.at(0).queried, (std::vector<common::Hash>{net.hash(1), net.hash(2)}));
  EXPECT_EQ(a.pending_lookups[0].candidates, std::vector<common::Hash>{net.hash(3)});
  // The seal that opened the answer left the lookup; the query to router 2 has its own.
  ASSERT_FALSE(a.pending_lookups[0].replies.empty());
  EXPECT_EQ(a.pending_lookups[0].replies.size(), 1u);
  const ReplySeal to_2 = a.pending_lookups[0].replies.back();

  const std::string while_waiting = handle(a, garlic, t0.after(2));
  EXPECT_TRUE(dispatch_test::contains(while_waiting, unhandled)) << while_waiting;
  EXPECT_FALSE(dispatch_test::contains(while_waiting, search_line)) << while_waiting;
  EXPECT_EQ(a.pending_lookups.at(0).queried, (std::vector<common::Hash>{net.hash(1), net.hash(2)}));
  EXPECT_EQ(a.pending_lookups[0].candidates, std::vector<common::Hash>{net.hash(3)});

  // The lookup goes on: router 2's answer opens under the seal of the query to it.
  const std::string second = handle(a, search_reply(to_2, 2, {net.hash(3)}), t0.after(3));
  EXPECT_EQ(dispatch_test::count_of(second, search_line), 1u) << second;
  EXPECT_EQ(a.pending_lookups.at(0).queried, (std::vector<common::Hash>{net.hash(1), net.hash(2), net.hash(3)}));

  // The lookup runs out: only the seal of the query to router 3, which opened nothing, is
  // kept for a late answer.
  a.step_pending_lookups(t0.after(8001));
  ASSERT_TRUE(a.pending_lookups.empty());
  EXPECT_EQ(a.finished_seals.size(), 1u);
  ASSERT_TRUE(a.start_polled_lease_set_lookup(key, t0.after(8002)));
  ASSERT_EQ(a.pending_lookups.at(0).queried, std::vector<common::Hash>{net.hash(1)});

  const std::string after_end = handle(a, garlic, t0.after(8003));
  EXPECT_TRUE(dispatch_test::contains(after_end, unhandled)) << after_end;
  EXPECT_FALSE(dispatch_test::contains(after_end, search_line)) << after_end;
  EXPECT_EQ(a.pending_lookups.at(0).queried, std::vector<common::Hash>{net.hash(1)});
  EXPECT_EQ(a.finished_seals.size(), 1u);
}

// The answer to a tunnel test ends the test; garlic that opens under a build's seal but
// whose records do not authenticate leaves the build to its time-out. Either way the seal
// opened its message: a copy opens under nothing while the request would still wait, and
// once the request's time is over no seal of it is kept.
TEST(FinishedSeals, ATunnelTestOrBuildSealThatOpenedAMessageOpensNoCopy) {
  struct Case {
    const char* name;
    // Starts the request at t0; the seal its answer comes under.
    std::function<std::optional<SealKey>(TestNetwork&, const Now&)> start;
    // Whether the answer's first copy was taken, from what the router printed.
    std::function<bool(const Router&, const std::string&)> taken;
    std::uint64_t over_ms;  // when the request would have been given up
  };
  const std::vector<Case> cases = {
      {"a tunnel test", start_tunnel_test, [](const Router& a, const std::string&) { return a.tunnel_tests.empty(); },
       kTunnelTestReplyWaitMs},
      {"a tunnel build", start_outbound_build,
       [](const Router& a, const std::string& out) {
         return a.pending_builds.size() == 1 && dispatch_test::contains(out, "reply decrypt failed");
       },
       10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net = network(3);
    Router& a = net[0];
    a.debug = true;
    const Now t0 = read_now();
    testing::internal::CaptureStdout();
    const std::optional<SealKey> seal = c.start(net, t0);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(seal);
    const Bytes garlic = without_cloves(*seal, t0);
    const std::string unhandled = "unhandled incoming Garlic";

    const std::string first = handle(a, garlic, t0.after(1));
    EXPECT_TRUE(c.taken(a, first)) << first;
    EXPECT_FALSE(dispatch_test::contains(first, unhandled)) << first;
    const std::string copy = handle(a, garlic, t0.after(2));
    EXPECT_EQ(dispatch_test::count_of(copy, "[debug]"), 1u) << copy;
    EXPECT_TRUE(dispatch_test::contains(copy, unhandled)) << copy;

    testing::internal::CaptureStdout();
    step_tunnel_tests(a, t0.after(c.over_ms));
    a.poll_tunnel_builds(t0.after(c.over_ms));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.finished_seals.size(), 0u);
    const std::string late = handle(a, garlic, t0.after(c.over_ms + 1));
    EXPECT_EQ(dispatch_test::count_of(late, "[debug]"), 1u) << late;
    EXPECT_TRUE(dispatch_test::contains(late, unhandled)) << late;
  }
}

}  // namespace
}  // namespace router
