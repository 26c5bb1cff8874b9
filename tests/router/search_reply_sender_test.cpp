// Whom a search reply for an own lookup counts from: the router asked, proven by the link it
// came over or by the seal of the query to it, and no other; forged replies from routers
// never asked, each beside the same reply from the router asked. And how far one lookup's
// replies may reach: the routers they name that the NetDB lacks are looked up within a bound
// of that lookup, on a share of the background slots that leaves the router's own lookups
// room.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ratchet/lookup_reply.h"
#include "tests/router/dispatch_test_util.h"
#include "tests/router/lookups_test_util.h"
#include "tests/support/test_network.h"

namespace router {
namespace {

using lookups_test::by_distance;
using lookups_test::network;
using lookups_test::P;
using lookups_test::random_hash;
using ntcp2_net::Now;
using ntcp2_net::read_now;
using test_support::TestNetwork;

// Routers 1-3 are floodfills, 4-6 ordinary routers the NetDB knows, 7 a router linked to us
// that no lookup asks.
constexpr std::size_t kRouters = 8, kStranger = 7;
const std::vector<std::size_t> kFloodfills = {1, 2, 3};

std::size_t count_background(const Router& r) {
  return static_cast<std::size_t>(std::ranges::count_if(
      r.pending_lookups, [](const PendingNetDbLookup& l) { return l.purpose == kLookupInBackground; }));
}

std::vector<common::Hash> as_list(const HashQueue& q) { return {q.begin(), q.end()}; }

// Garlic sealed under the key and tag, carrying the message as one clove.
Bytes sealed_under(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 8>& tag, const P& message) {
  auto sealed = ratchet::encrypt_ecies_lookup_reply(key, tag, {dispatch_test::clove(message)});
  EXPECT_TRUE(sealed);
  return sealed.value_or(Bytes{});
}

// A polled lookup of router 0 for a key, asked of one floodfill (the closest), with a second
// lookup of another key that asked the same floodfill.
struct Fixture {
  TestNetwork net = network(kRouters, kFloodfills);
  Router& r = net[0];
  Now t0 = read_now();
  common::Hash key = random_hash(), other_key;
  common::Hash asked;
  std::vector<common::Hash> junk;  // routers the NetDB lacks

  Fixture() {
    r.debug = true;
    std::vector<common::Hash> floodfills;
    for (std::size_t i : kFloodfills) floodfills.push_back(net.hash(i));
    asked = by_distance(key, t0.wall_s(), floodfills).front();
    do {
      other_key = random_hash();
    } while (by_distance(other_key, t0.wall_s(), floodfills).front() != asked);
    EXPECT_TRUE(r.start_polled_lease_set_lookup(key, t0));
    EXPECT_TRUE(r.start_polled_lease_set_lookup(other_key, t0));
    for (int i = 0; i < 5; ++i) junk.push_back(random_hash());
  }

  // The reply naming the three ordinary routers and five unknown ones.
  P::DatabaseSearchReply reply(const common::Hash& about, const common::Hash& from) const {
    std::vector<common::Hash> peers = {net.hash(4), net.hash(5), net.hash(6)};
    peers.insert(peers.end(), junk.begin(), junk.end());
    return {about, peers, from};
  }
  const ReplySeal& seal_to_asked() const { return r.pending_lookups.at(0).replies.at(0); }

  std::string deliver(const Arrival& arrival, const P& message) {
    return dispatch_test::dispatch_captured(r, arrival, message);
  }
  std::string deliver_garlic(const Arrival& arrival, const Bytes& garlic) {
    testing::internal::CaptureStdout();
    r.handle_garlic(arrival, garlic, t0.after(1));
    return testing::internal::GetCapturedStdout();
  }
};

const Arrival kOwnInbound{std::nullopt, MessageOrigin::OwnInbound, 1};

TEST(SearchReplySender, OnlyTheRouterAskedSteersTheLookup) {
  struct Case {
    const char* name;
    // Delivers the reply and returns what the router printed.
    std::function<std::string(Fixture&)> deliver;
    bool taken;
    const char* line;  // printed when not taken
  };
  const std::vector<Case> cases = {
      {"over the link from the router asked",
       [](Fixture& f) { return f.deliver(Arrival{f.asked}, P{f.reply(f.key, f.asked)}); }, true, ""},
      {"over a link from a router never asked, naming the router asked",
       [](Fixture& f) { return f.deliver(Arrival{f.net.hash(kStranger)}, P{f.reply(f.key, f.asked)}); }, false,
       " dropped: names another router than the link's"},
      {"out of an own inbound tunnel without a seal", [](Fixture& f) { return f.deliver(kOwnInbound, P{f.reply(f.key, f.asked)}); },
       false, " dropped: not sealed for a pending query"},
      {"in router garlic over a link from a router never asked",
       [](Fixture& f) {
         return f.deliver(Arrival{f.net.hash(kStranger)},
                          dispatch_test::in_router_garlic(P{f.reply(f.key, f.asked)}, f.r.static_keypair.public_key));
       },
       false, " dropped: not sealed for a pending query"},
      {"sealed by the router asked, out of an own inbound tunnel",
       [](Fixture& f) {
         const ReplySeal& s = f.seal_to_asked();
         return f.deliver_garlic(kOwnInbound, sealed_under(s.key, s.tag, P{f.reply(f.key, f.asked)}));
       },
       true, ""},
      {"sealed by the router asked, passed on over a link by another",
       [](Fixture& f) {
         const ReplySeal& s = f.seal_to_asked();
         return f.deliver_garlic(Arrival{f.net.hash(kStranger)}, sealed_under(s.key, s.tag, P{f.reply(f.key, f.asked)}));
       },
       true, ""},
      {"under a seal nobody was given",
       [](Fixture& f) {
         std::array<std::uint8_t, 32> key{};
         std::array<std::uint8_t, 8> tag{};
         const Bytes k = dispatch_test::random_of(32), t = dispatch_test::random_of(8);
         std::copy(k.begin(), k.end(), key.begin());
         std::copy(t.begin(), t.end(), tag.begin());
         return f.deliver_garlic(kOwnInbound, sealed_under(key, tag, P{f.reply(f.key, f.asked)}));
       },
       false, "unhandled incoming Garlic"},
      {"under the seal given to the router asked, naming another sender",
       [](Fixture& f) {
         const ReplySeal& s = f.seal_to_asked();
         return f.deliver_garlic(kOwnInbound,
                                 sealed_under(s.key, s.tag, P{f.reply(f.key, f.net.hash(kStranger))}));
       },
       false, " dropped: sealed for another router"},
      {"under the seal of one key, answering another key the router was also asked",
       [](Fixture& f) {
         const ReplySeal& s = f.seal_to_asked();
         return f.deliver_garlic(kOwnInbound, sealed_under(s.key, s.tag, P{f.reply(f.other_key, f.asked)}));
       },
       false, " dropped: sealed for another key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.r.pending_lookups.size(), 2u);
    const std::vector<PendingNetDbLookup> before = f.r.pending_lookups;
    ASSERT_EQ(before[0].queried, std::vector<common::Hash>{f.asked});
    f.r.pending_sends.clear();
    const std::string printed = c.deliver(f);
    const PendingNetDbLookup& l = f.r.pending_lookups.at(0);
    const PendingNetDbLookup& other = f.r.pending_lookups.at(1);
    if (c.taken) {
      // The routers the reply named join the candidates and the first candidate is asked at
      // once; four of the five unknown ones are looked up, asking the router asked first.
      EXPECT_FALSE(dispatch_test::contains(printed, " dropped")) << printed;
      std::vector<common::Hash> candidates = as_list(before[0].candidates);
      candidates.insert(candidates.end(), {f.net.hash(4), f.net.hash(5), f.net.hash(6)});
      EXPECT_EQ(l.queried, (std::vector<common::Hash>{f.asked, candidates.front()}));
      EXPECT_EQ(l.candidates, std::vector<common::Hash>(candidates.begin() + 1, candidates.end()));
      EXPECT_EQ(count_background(f.r), 4u);
      EXPECT_EQ(f.r.pending_lookups.at(2).queried.at(0), f.asked);
      EXPECT_FALSE(f.r.pending_sends.empty());
    } else {
      EXPECT_TRUE(dispatch_test::contains(printed, c.line)) << printed;
      EXPECT_EQ(l.queried, before[0].queried);
      EXPECT_EQ(l.candidates, as_list(before[0].candidates));
      EXPECT_EQ(count_background(f.r), 0u);
      EXPECT_TRUE(f.r.pending_sends.empty());
    }
    // The lookup of the other key was not answered, whatever the reply said.
    EXPECT_EQ(other.queried, before[1].queried);
    EXPECT_EQ(other.candidates, as_list(before[1].candidates));
    // The router's own background lookup starts.
    const std::size_t pending = f.r.pending_lookups.size();
    f.r.start_background_lookup(random_hash(), LookupKind::RouterInfo, f.t0.after(2));
    EXPECT_EQ(f.r.pending_lookups.size(), pending + 1);
  }
}

// Thirty replies, each naming three known routers and five unknown ones, over a link: from a
// router never asked that names the router asked as their sender, they change nothing; from
// the router asked, the lookup asks no more routers than its bound and starts at most eight
// background lookups. Either way the router's own lookup starts.
TEST(SearchReplySender, ThirtyRepliesStayWithinTheLookupsBound) {
  for (const bool from_asked : {false, true}) {
    SCOPED_TRACE(from_asked ? "from the router asked" : "forged by a router never asked");
    Fixture f;
    f.r.debug = false;
    const std::vector<PendingNetDbLookup> before = f.r.pending_lookups;
    const common::Hash link = from_asked ? f.asked : f.net.hash(kStranger);
    for (int i = 0; i < 30; ++i) {
      for (common::Hash& h : f.junk) h = random_hash();
      f.r.dispatch_i2np_message(Arrival{link}, dispatch_test::header_of(P{f.reply(f.key, f.asked)}),
                                P{f.reply(f.key, f.asked)}, f.t0.after(1));
    }
    const PendingNetDbLookup& l = f.r.pending_lookups.at(0);
    if (from_asked) {
      // Routers 1-6 are all the lookup can learn of: the asked floodfill, the two others
      // and the three ordinary routers the replies named.
      EXPECT_EQ(l.queried.size(), 6u);
      EXPECT_EQ(l.follow_ups, 8u);
      EXPECT_EQ(count_background(f.r), 8u);
    } else {
      EXPECT_EQ(l.queried, before[0].queried);
      EXPECT_EQ(l.candidates, as_list(before[0].candidates));
      EXPECT_EQ(l.follow_ups, 0u);
      EXPECT_EQ(count_background(f.r), 0u);
    }
    const std::size_t pending = f.r.pending_lookups.size();
    f.r.start_background_lookup(random_hash(), LookupKind::RouterInfo, f.t0.after(2));
    EXPECT_EQ(f.r.pending_lookups.size(), pending + 1);
  }
}

// Many lookups, each answered by the router it asked with replies naming unknown routers:
// the background lookups those start take half of the 64 slots at most, and the router's own
// background lookups fill the rest.
TEST(SearchReplySender, RepliesTakeAtMostHalfOfTheBackgroundSlots) {
  TestNetwork net = network(4, {1, 2, 3});
  Router& r = net[0];
  const Now t0 = read_now();
  for (int i = 0; i < 12; ++i) {
    const common::Hash key = random_hash();
    ASSERT_TRUE(r.start_polled_lease_set_lookup(key, t0));
    const common::Hash asked = r.pending_lookups.back().queried.at(0);
    for (int reply = 0; reply < 3; ++reply) {
      std::vector<common::Hash> unknown;
      for (int j = 0; j < 4; ++j) unknown.push_back(random_hash());
      r.handle_database_search_reply_msg(Arrival{asked}, {key, unknown, asked}, t0);
    }
  }
  std::size_t follow_ups = 0;
  for (const PendingNetDbLookup& l : r.pending_lookups) {
    EXPECT_LE(l.follow_ups, 8u);
    follow_ups += l.follows_reply ? 1 : 0;
  }
  EXPECT_EQ(follow_ups, 32u);
  EXPECT_EQ(count_background(r), 32u);
  for (int i = 0; i < 40; ++i) r.start_background_lookup(random_hash(), LookupKind::RouterInfo, t0);
  EXPECT_EQ(count_background(r), 64u);
}

// In public mode the floodfills' search replies come back through the asker's own inbound
// tunnel, sealed by the router asked: the asker takes them. Three floodfills; the asker asks
// the two closest at once, and the first reply makes it ask the third.
TEST(SearchReplySender, SealedRepliesThroughOwnTunnelsAreTaken) {
  constexpr std::size_t kAsker = 3, kHop = 4;
  auto created = TestNetwork::create({.routers = 5, .public_mode = true, .debug = true, .floodfills = {0, 1, 2}});
  ASSERT_TRUE(created);
  TestNetwork& net = *created;
  Router& asker = net[kAsker];
  ASSERT_TRUE(net.install_tunnel(kAsker, {kHop}, /*outbound=*/false));
  ASSERT_TRUE(net.install_tunnel(kAsker, {kHop}, /*outbound=*/true));
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  const std::vector<common::Hash> closest = by_distance(key, t0.wall_s(), {net.hash(0), net.hash(1), net.hash(2)});

  testing::internal::CaptureStdout();
  ASSERT_TRUE(asker.start_polled_lease_set_lookup(key, t0));
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(asker.pending_lookups.at(0).queried, (std::vector<common::Hash>{closest[0], closest[1]}));
  const std::string search_line = "[debug] NetDB DatabaseSearchReply key=" + key.to_b32_address();
  ASSERT_TRUE(net.run_until(
      [&] { return dispatch_test::contains(log, search_line); }, 10000,
      [&](Router& r, const Now& now) {
        testing::internal::CaptureStdout();
        r.step_ntcp2_peers(now);
        const std::string out = testing::internal::GetCapturedStdout();
        if (&r == &asker) log += out;
      }))
      << log;
  EXPECT_FALSE(dispatch_test::contains(log, " dropped")) << log;
  EXPECT_FALSE(dispatch_test::contains(log, "unhandled incoming Garlic")) << log;
  ASSERT_EQ(asker.pending_lookups.size(), 1u);
  EXPECT_EQ(asker.pending_lookups[0].queried, closest);
  // The replies came through the asker's tunnel only: it never spoke to a floodfill.
  for (std::size_t f : {0, 1, 2}) {
    EXPECT_FALSE(std::ranges::any_of(asker.peer_sessions, [&](const PeerSession& s) { return s.peer == net.hash(f); }));
  }
}

}  // namespace
}  // namespace router
