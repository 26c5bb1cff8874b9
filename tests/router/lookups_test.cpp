// The router's own lookups on one router of a test network, time passed in: whom it asks
// (against a selection computed with OpenSSL's SHA-256), the form of each query (through a
// tunnel, opened hop by hop and by the asked router's key), re-queries and time-outs,
// search replies, and the lines its SAM clients read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ratchet/block.h"
#include "ratchet/clove.h"
#include "ratchet/router_garlic.h"
#include "tests/router/lookups_test_util.h"
#include "tests/router/peers_test_util.h"
#include "tests/support/test_network.h"

namespace router {
namespace {

using lookups_test::by_distance;
using lookups_test::network;
using lookups_test::new_session;
using lookups_test::P;
using lookups_test::queued_for;
using lookups_test::queued_of;
using lookups_test::random_hash;
using lookups_test::SamClientEnd;
using ntcp2_net::Now;
using ntcp2_net::read_now;
using test_support::TestNetwork;

// One inbound tunnel (hop in) and one outbound tunnel (hop out) for the router.
void give_tunnels(TestNetwork& net, std::size_t owner, std::size_t in, std::size_t out) {
  ASSERT_TRUE(net.install_tunnel(owner, {in}, /*outbound=*/false));
  ASSERT_TRUE(net.install_tunnel(owner, {out}, /*outbound=*/true));
}

bool start_polled(Router& r, const common::Hash& key, const Now& now) {
  return r.start_polled_lease_set_lookup(key, now);
}

// Of the three floodfills 1, 2 and 4, only the nearest to the key is asked outside public mode;
// the other two wait as candidates, nearest first. Router 3 is not a floodfill and must not show
// up in either list.
TEST(LookupStart, AsksTheClosestFloodfillDirectlyOutsidePublicMode) {
  TestNetwork net = network(5, {1, 2, 4});
  Router& r = net[0];
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  ASSERT_TRUE(start_polled(r, key, t0));

  // The order depends on the wall time as well as the key, so the expectation is built at the same
  // t0 the lookup was started with; a later clock reading could order the three floodfills
  // differently.
  const std::vector<common::Hash> expected = by_distance(key, t0.wall_s(), {net.hash(1), net.hash(2), net.hash(4)});
  ASSERT_EQ(r.pending_lookups.size(), 1u);
  const PendingNetDbLookup& l = r.pending_lookups[0];
  EXPECT_EQ(l.lookup_type, LookupKind::LeaseSet);
  EXPECT_EQ(l.queried, std::vector<common::Hash>{expected[0]});
  EXPECT_EQ(l.candidates, std::vector<common::Hash>(expected.begin() + 1, expected.end()));
  // One query has been sent, so the lookup holds exactly one seal, whose key and tag must be the
  // ones the query carries.
  ASSERT_EQ(l.replies.size(), 1u);

  const auto sent = queued_of<P::DatabaseLookup>(r, expected[0]);
  ASSERT_EQ(sent.size(), 1u);
  // A single send in the whole queue shows that nothing went to the two candidates.
  EXPECT_EQ(r.pending_sends.size(), 1u);
  EXPECT_EQ(sent[0].key, key);
  EXPECT_EQ(sent[0].from, r.router_hash());
  // A direct query carries flags 0x14 and no reply tunnel; the tunnel query below carries 0x15
  // together with a reply_tunnel_id.
  EXPECT_EQ(sent[0].flags, 0x14);
  EXPECT_FALSE(sent[0].reply_tunnel_id);
  // The router asked is listed among the excluded peers, so it will not name itself in a search
  // reply.
  EXPECT_EQ(sent[0].excluded_peers, std::vector<common::Hash>{expected[0]});
  EXPECT_EQ(sent[0].reply_key, Bytes(l.replies[0].key.begin(), l.replies[0].key.end()));
  EXPECT_EQ(sent[0].reply_tags, std::vector<Bytes>{Bytes(l.replies[0].tag.begin(), l.replies[0].tag.end())});
}

// With no floodfill in a three-router network, routers 1 and 2 are ranked by distance like
// floodfills. A one-router network has nobody to ask: the polled start reports false, and the
// background start leaves no lookup and no send behind.
TEST(LookupStart, WithoutFloodfillsAnyRouterIsAskedAndWithoutRoutersNothingStarts) {
  TestNetwork net = network(3);
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  ASSERT_TRUE(start_polled(net[0], key, t0));
  const std::vector<common::Hash> expected = by_distance(key, t0.wall_s(), {net.hash(1), net.hash(2)});
  EXPECT_EQ(net[0].pending_lookups[0].queried, std::vector<common::Hash>{expected[0]});
  EXPECT_EQ(net[0].pending_lookups[0].candidates, std::vector<common::Hash>{expected[1]});

  TestNetwork alone = network(1);
  EXPECT_FALSE(start_polled(alone[0], key, t0));
  alone[0].start_background_lookup(key, LookupKind::RouterInfo, t0);
  EXPECT_TRUE(alone[0].pending_lookups.empty());
  EXPECT_TRUE(alone[0].pending_sends.empty());
}

// send_lookup_query is driven by hand with 18 random peers the NetDB does not know; each call
// still queues a query. This lets the test watch seals and excluded lists build up one query at a
// time.
TEST(LookupQuery, EachQueryHasASealOfItsOwnAndALookupKeepsSixteen) {
  TestNetwork net = network(2);
  Router& r = net[0];
  PendingNetDbLookup lookup;
  lookup.key = random_hash();
  lookup.lookup_type = LookupKind::RouterInfo;
  std::vector<common::Hash> peers;
  for (int i = 0; i < 18; ++i) peers.push_back(random_hash());
  const Now now = read_now();
  std::vector<ReplySeal> seals;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(r.send_lookup_query(lookup, peers[i], now));
    const auto sent = queued_of<P::DatabaseLookup>(r, peers[i]);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].reply_tags.size(), 1u);
    seals.push_back(lookup.replies.back());
    EXPECT_EQ(*sent[0].reply_key, Bytes(seals.back().key.begin(), seals.back().key.end()));
    EXPECT_EQ(sent[0].reply_tags[0], Bytes(seals.back().tag.begin(), seals.back().tag.end()));
    // The excluded list: the last 8 routers asked, oldest first, this one included.
    const std::size_t first = i + 1 > 8 ? i + 1 - 8 : 0;
    EXPECT_EQ(sent[0].excluded_peers, std::vector<common::Hash>(peers.begin() + static_cast<std::ptrdiff_t>(first),
                                                                peers.begin() + static_cast<std::ptrdiff_t>(i + 1)))
        << i;
  }
  // Every pair among the 18 seals is compared, so no key and no tag is ever reused within a
  // lookup.
  for (std::size_t i = 0; i < seals.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(seals[i].key, seals[j].key);
      EXPECT_NE(seals[i].tag, seals[j].tag);
    }
  }
  // 18 queries against a cap of kMaxReplySeals leave seals[2] through seals[17], while queried
  // keeps all 18 peers.
  ASSERT_EQ(lookup.replies.size(), kMaxReplySeals);
  EXPECT_EQ(lookup.replies.front().tag, seals[2].tag);  // the two oldest dropped
  EXPECT_EQ(lookup.queried, peers);
}

// Two layers are checked here: first the log line and the cell the lookup router queues, then what
// the endpoint forwards, opened with the floodfill's static key.
TEST(LookupQuery, ThroughTunnelsItIsRouterGarlicWithFlags15AndTheReplyGatewayAsFrom) {
  // Router 0 looks up; router 1 is the gateway of its inbound tunnel, router 2 the
  // endpoint of its outbound tunnel, router 3 the floodfill asked.
  TestNetwork net = network(4, {3});
  Router& r = net[0];
  give_tunnels(net, 0, 1, 2);
  // The router prints its debug line only with debug set, and the captured output has to match
  // that line exactly, newline included.
  r.debug = true;
  const common::Hash key = random_hash();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(start_polled(r, key, read_now()));
  const std::string out = testing::internal::GetCapturedStdout();

  // The first hop of the inbound tunnel is the gateway where the answer must enter; its
  // receive_tunnel_id goes into both the log line and the query.
  const tunnel::TunnelHop& gateway = r.tunnels.inbound[0].hops[0];
  EXPECT_EQ(out, "[debug] NetDB lookup type=1 key=" + key.to_b32_address() +
                     " -> peer=" + net.hash(3).to_b32_address() + " via tunnel " +
                     std::to_string(r.tunnels.outbound[0].tunnel_id) + " (reply_ibgw=" + net.hash(1).to_b32_address() +
                     ":" + std::to_string(gateway.receive_tunnel_id) + ")\n");
  // No message at all is queued for the floodfill; the only thing that leaves is a TunnelData cell
  // for router 2, the outbound endpoint.
  EXPECT_TRUE(queued_for(r, net.hash(3)).empty());  // nothing went to the floodfill directly
  const auto cells = queued_of<P::TunnelData>(r, net.hash(2));
  ASSERT_EQ(cells.size(), 1u);

  // The endpoint takes off its layer and sends the message on to the floodfill.
  Router& endpoint = net[2];
  // The cell is handed to the endpoint as if router 0 had sent it straight to it. The endpoint
  // takes off its layer and queues garlic for router 3, which is then picked up from its queue.
  endpoint.dispatch_i2np_message({net.hash(0), MessageOrigin::Direct, 0}, {P{cells[0]}.msg_type(), 1, 0}, P{cells[0]},
                                 read_now());
  const auto garlics = queued_of<P::Garlic>(endpoint, net.hash(3));
  ASSERT_EQ(garlics.size(), 1u);
  // Only the floodfill's static keypair opens this garlic, so success shows the query was sealed
  // to the asked router. It must contain exactly two blocks: a DateTime, then the clove.
  auto blocks = ratchet::decrypt_router_garlic(net[3].static_keypair, garlics[0].data);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  const auto* time = (*blocks)[0].get_if<ratchet::RatchetBlock::DateTime>();
  ASSERT_NE(time, nullptr);
  // The DateTime must lie in the five seconds before now: never in the future, and at most 5 s
  // old.
  EXPECT_LE(time->seconds, read_now().wall_s());
  EXPECT_GE(time->seconds + 5, read_now().wall_s());
  const auto* clove = (*blocks)[1].get_if<ratchet::RatchetBlock::GarlicClove>();
  ASSERT_NE(clove, nullptr);
  auto message = ratchet::decode_garlic_clove_i2np(clove->message);
  ASSERT_TRUE(message);
  const auto* lookup = std::get_if<P::DatabaseLookup>(&message->second.value);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->key, key);
  EXPECT_EQ(lookup->flags, 0x15);
  // The "from" field names the reply gateway, router 1, not router 0. The floodfill therefore
  // sends its answer into the inbound tunnel at reply_tunnel_id and never learns who asked.
  EXPECT_EQ(lookup->from, net.hash(1));
  EXPECT_EQ(lookup->reply_tunnel_id, gateway.receive_tunnel_id);
  const ReplySeal& seal = r.pending_lookups[0].replies[0];
  EXPECT_EQ(lookup->reply_tags, std::vector<Bytes>{Bytes(seal.tag.begin(), seal.tag.end())});
}

// Each case starts one lookup and probes its two timers with one-millisecond precision. Both
// limits are strict: the router acts at limit + 1 ms and not at the limit itself.
TEST(LookupPass, TimersOfEachKindOfLookup) {
  struct Case {
    const char* name;
    bool public_mode;
    LookupKind lookup_type;    // a client LeaseSet lookup or a background RouterInfo lookup
    std::uint64_t requery_ms;  // 0: never re-asked
    std::uint64_t timeout_ms;
  };
  const std::vector<Case> cases = {
      {"LeaseSet lookup outside public mode", false, LookupKind::LeaseSet, 0, 8000},
      {"LeaseSet lookup in public mode", true, LookupKind::LeaseSet, 2500, 25000},
      {"background RouterInfo lookup", false, LookupKind::RouterInfo, 3000, 15000},
  };
  for (const Case& c : cases) {
    // Seven floodfills out of eight routers leave enough candidates for a re-query never to run
    // out of routers to ask.
    TestNetwork net = network(8, {1, 2, 3, 4, 5, 6, 7}, c.public_mode);
    Router& r = net[0];
    give_tunnels(net, 0, 1, 2);
    const common::Hash key = random_hash();
    const Now t0 = read_now();
    if (c.lookup_type == LookupKind::LeaseSet) {
      ASSERT_TRUE(start_polled(r, key, t0)) << c.name;
    } else {
      r.start_background_lookup(key, LookupKind::RouterInfo, t0);
    }
    ASSERT_EQ(r.pending_lookups.size(), 1u) << c.name;
    const std::size_t asked = r.pending_lookups[0].queried.size();
    // Public mode asks two routers at once; outside it, a lookup starts with one.
    EXPECT_EQ(asked, c.public_mode ? 2u : 1u) << c.name;

    if (c.requery_ms != 0) {
      // Example for the public LeaseSet case: the step at t0 + 2500 ms leaves 2 routers asked, the
      // step at t0 + 2501 ms asks a third and sets last_query_ms to mono_ms + 2501.
      r.step_pending_lookups(t0.after(c.requery_ms));
      EXPECT_EQ(r.pending_lookups[0].queried.size(), asked) << c.name;
      r.step_pending_lookups(t0.after(c.requery_ms + 1));
      EXPECT_EQ(r.pending_lookups[0].queried.size(), asked + 1) << c.name;
      EXPECT_EQ(r.pending_lookups[0].last_query_ms, t0.mono_ms + c.requery_ms + 1) << c.name;
    } else {
      // A lookup that is never re-asked is stepped every 500 ms from 0 to 8000, 17 passes in all,
      // and must not ask anyone new in any of them.
      for (std::uint64_t ms = 0; ms <= c.timeout_ms; ms += 500) r.step_pending_lookups(t0.after(ms));
      EXPECT_EQ(r.pending_lookups[0].queried.size(), asked) << c.name;
    }
    r.step_pending_lookups(t0.after(c.timeout_ms));
    EXPECT_EQ(r.pending_lookups.size(), 1u) << c.name;
    r.step_pending_lookups(t0.after(c.timeout_ms + 1));
    EXPECT_TRUE(r.pending_lookups.empty()) << c.name;
  }
}

// Both lookups share a key, but only the RouterInfo lookup ends once the NetDB stores that router;
// the Exploratory one stays pending.
TEST(LookupPass, ABackgroundRouterInfoLookupEndsWhenTheRouterIsKnown) {
  TestNetwork net = network(3);
  Router& r = net[0];
  const common::RouterInfo info = peers_test::reference_router_info("plain-127.0.0.3.dat");
  const Now t0 = read_now();
  r.start_background_lookup(peers_test::hash_of(info), LookupKind::RouterInfo, t0);
  r.start_background_lookup(peers_test::hash_of(info), LookupKind::Exploratory, t0);
  ASSERT_EQ(r.pending_lookups.size(), 2u);
  ASSERT_TRUE(r.netdb.store_router_info(info));
  r.step_pending_lookups(t0.after(1));
  ASSERT_EQ(r.pending_lookups.size(), 1u);
  EXPECT_EQ(r.pending_lookups[0].lookup_type, LookupKind::Exploratory);
}

// With a single floodfill, public mode asks just that one at the start, even though it normally
// asks two, and no candidate remains.
TEST(LookupPass, PublicModeWithOneFloodfillAsksItAloneThenOthersThenWaits) {
  // Router 1 is the only floodfill; router 2 carries both tunnels of router 0.
  TestNetwork net = network(3, {1}, /*public_mode=*/true);
  Router& r = net[0];
  give_tunnels(net, 0, 2, 2);
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  ASSERT_TRUE(start_polled(r, key, t0));
  const PendingNetDbLookup& l = r.pending_lookups.at(0);
  EXPECT_EQ(l.queried, std::vector<common::Hash>{net.hash(1)});
  EXPECT_TRUE(l.candidates.empty());

  r.step_pending_lookups(t0.after(2501));  // the closest router not asked, floodfill or not
  EXPECT_EQ(l.queried, (std::vector<common::Hash>{net.hash(1), net.hash(2)}));
  // Only router 2 is left, and it was already asked, so nobody new is queried. last_query_ms still
  // moves to 5002, which means the next re-query cannot come before 7503; at 7502 the mark stays
  // where it was.
  r.step_pending_lookups(t0.after(5002));  // nobody is left: it waits another 2,500 ms
  EXPECT_EQ(l.queried.size(), 2u);
  EXPECT_EQ(l.last_query_ms, t0.mono_ms + 5002);
  r.step_pending_lookups(t0.after(7502));
  EXPECT_EQ(l.last_query_ms, t0.mono_ms + 5002);
}

// In public mode without tunnels, the client lookup asks nobody at the start or at the first
// re-query. A background RouterInfo lookup is still sent directly. Once tunnels exist, the next
// pass asks one floodfill through them.
TEST(LookupPass, InPublicModeClientLookupsWaitForTunnelsAndBackgroundOnesDoNot) {
  TestNetwork net = network(4, {1, 2}, /*public_mode=*/true);
  Router& r = net[0];
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  ASSERT_TRUE(start_polled(r, key, t0));
  ASSERT_EQ(r.pending_lookups.size(), 1u);
  EXPECT_TRUE(r.pending_lookups[0].queried.empty());
  EXPECT_EQ(r.pending_lookups[0].candidates.size(), 2u);
  r.step_pending_lookups(t0.after(2501));
  EXPECT_TRUE(r.pending_sends.empty());  // nothing tells a floodfill who looks for the destination
  EXPECT_TRUE(r.pending_dials.empty());

  r.start_background_lookup(random_hash(), LookupKind::RouterInfo, t0.after(2501));
  EXPECT_EQ(r.pending_sends.size(), 1u);

  // The background lookup's direct send is cleared first, so the checks below see only what the
  // step at 5002 queued.
  r.pending_sends.clear();
  give_tunnels(net, 0, 3, 3);
  r.step_pending_lookups(t0.after(5002));
  ASSERT_EQ(r.pending_lookups[0].queried.size(), 1u);
  EXPECT_EQ(queued_of<P::TunnelData>(r, net.hash(3)).size(), 1u);
  EXPECT_TRUE(queued_of<P::DatabaseLookup>(r, r.pending_lookups[0].queried[0]).empty());
}

// The outbound tunnel has no hops, so sending through it fails. The floodfill is recorded as
// queried either way. Outside public mode it then gets a plain direct query signed by router 0's
// own hash; in public mode nothing is sent for the client lookup.
TEST(LookupQuery, AFailedTunnelSendFallsBackToADirectQueryOnlyOutsidePublicMode) {
  for (const bool public_mode : {false, true}) {
    TestNetwork net = network(3, {1}, public_mode);
    Router& r = net[0];
    ASSERT_TRUE(net.install_tunnel(0, {2}, /*outbound=*/false));
    ASSERT_TRUE(net.install_tunnel(0, {}, /*outbound=*/true));  // no hops: every send through it fails
    const common::Hash key = random_hash();
    ASSERT_TRUE(start_polled(r, key, read_now()));
    EXPECT_EQ(r.pending_lookups.at(0).queried, std::vector<common::Hash>{net.hash(1)});
    const auto direct = queued_of<P::DatabaseLookup>(r, net.hash(1));
    if (public_mode) {
      EXPECT_TRUE(r.pending_sends.empty());
      // A background lookup tells nobody about a destination: it still goes directly.
      r.start_background_lookup(random_hash(), LookupKind::RouterInfo, read_now());
      EXPECT_EQ(queued_of<P::DatabaseLookup>(r, net.hash(1)).size(), 1u);
    } else {
      ASSERT_EQ(direct.size(), 1u);
      EXPECT_EQ(direct[0].flags, 0x14);
      EXPECT_EQ(direct[0].from, r.router_hash());
    }
  }
}

// The first search reply comes from router 2, which was never asked, and must be ignored
// completely.
TEST(SearchReply, OnlyARouterThatWasAskedIsHeard) {
  TestNetwork net = network(4, {1});
  Router& r = net[0];
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  ASSERT_TRUE(start_polled(r, key, t0));
  const common::Hash asked = net.hash(1);
  ASSERT_EQ(r.pending_lookups[0].queried, std::vector<common::Hash>{asked});
  std::vector<common::Hash> unknown;
  for (int i = 0; i < 10; ++i) unknown.push_back(random_hash());
  // The initial query to router 1 is cleared from the queue, so that pending_sends can only
  // reflect what the replies cause.
  r.pending_sends.clear();

  // From a router that was not asked: nothing changes, nothing is sent.
  r.handle_database_search_reply_msg(Arrival{net.hash(2)}, {key, {net.hash(2), net.hash(3), unknown[0]}, net.hash(2)},
                                     t0);
  EXPECT_EQ(r.pending_lookups.size(), 1u);
  EXPECT_TRUE(r.pending_lookups[0].candidates.empty());
  EXPECT_EQ(r.pending_lookups[0].queried, std::vector<common::Hash>{asked});
  EXPECT_TRUE(r.pending_sends.empty());

  // From the router asked: the known routers become candidates and the first is asked at
  // once; of the ten unknown ones, four are looked up, each asking the replier first.
  std::vector<common::Hash> peers = {net.hash(2), r.router_hash(), asked, net.hash(3)};
  peers.insert(peers.end(), unknown.begin(), unknown.end());
  r.handle_database_search_reply_msg(Arrival{asked}, {key, peers, asked}, t0);
  // One client lookup plus four background lookups makes five; the other six unknown hashes are
  // dropped.
  ASSERT_EQ(r.pending_lookups.size(), 5u);
  EXPECT_EQ(r.pending_lookups[0].queried, (std::vector<common::Hash>{asked, net.hash(2)}));
  EXPECT_EQ(r.pending_lookups[0].candidates, std::vector<common::Hash>{net.hash(3)});
  for (std::size_t i = 1; i < 5; ++i) {
    const PendingNetDbLookup& l = r.pending_lookups[i];
    EXPECT_EQ(l.key, unknown[i - 1]);
    EXPECT_EQ(l.purpose, kLookupInBackground);
    EXPECT_EQ(l.lookup_type, LookupKind::RouterInfo);
    EXPECT_EQ(l.queried.at(0), asked);
  }
}

// A model written alongside the router tracks queried and candidates through 24 replies of 255
// hashes each and must agree with the router after every reply. The rng fixes only the mix of hash
// kinds in each reply; the hashes themselves come from random_hash.
TEST(SearchReply, RepliesNamingThousandsOfRoutersKeepEachCandidateOnceInOrder) {
  TestNetwork net = network(2, {1});
  Router& r = net[0];
  const common::Hash key = random_hash();
  const Now t0 = read_now();
  ASSERT_TRUE(start_polled(r, key, t0));
  const common::Hash asked = net.hash(1);
  // 3,000 more routers the NetDB knows (a search reply reads no more than that of them).
  std::mt19937 rng(67);
  std::vector<common::Hash> known;
  for (int i = 0; i < 3000; ++i) {
    known.push_back(random_hash());
    // Each new hash is stored with the asked router's RouterInfo, so the NetDB knows it and it
    // counts as a known router.
    r.netdb.insert_unverified({known.back(), r.netdb.get_router_info(asked)});
  }

  // The rules written out: a router the lookup neither asked nor holds, and the NetDB knows,
  // is appended; then the first candidates are taken until one not yet asked is asked, while
  // fewer than 8 routers were asked.
  std::vector<common::Hash> queried = r.pending_lookups[0].queried;
  std::vector<common::Hash> candidates(r.pending_lookups[0].candidates.begin(), r.pending_lookups[0].candidates.end());
  auto in = [](const std::vector<common::Hash>& list, const common::Hash& h) {
    return std::find(list.begin(), list.end(), h) != list.end();
  };
  for (int reply = 0; reply < 24; ++reply) {
    std::vector<common::Hash> peers;
    while (peers.size() < 255) {
      // About one pick in eight is an unknown hash, one in eight is own hash or the asked router,
      // one in eight is a current candidate, and five in eight are known routers.
      switch (rng() % 8) {
        case 0: peers.push_back(random_hash()); break;  // unknown
        case 1: peers.push_back(rng() % 2 == 0 ? r.router_hash() : asked); break;
        case 2: peers.push_back(candidates.empty() ? known[0] : candidates[rng() % candidates.size()]); break;
        default: peers.push_back(known[rng() % known.size()]); break;
      }
    }
    for (const common::Hash& p : peers) {
      if (p == r.router_hash() || in(queried, p) || in(candidates, p) || !r.netdb.get_router_info(p)) continue;
      candidates.push_back(p);
    }
    // At most one router is asked per reply. The lookup starts with 1 asked, so it reaches the cap
    // of 8 after 7 replies; the other 17 replies only add candidates.
    while (!candidates.empty() && queried.size() < 8) {
      const common::Hash next = candidates.front();
      candidates.erase(candidates.begin());
      if (in(queried, next)) continue;
      queried.push_back(next);
      break;
    }
    r.handle_database_search_reply_msg(Arrival{asked}, {key, peers, asked}, t0);
    const PendingNetDbLookup& l = r.pending_lookups[0];
    ASSERT_EQ(l.key, key);
    EXPECT_EQ(l.queried, queried) << "reply " << reply;
    EXPECT_EQ(l.candidates, candidates) << "reply " << reply;
  }
  // More than 2000 candidates, each matching the deduplicating model, shows that the list keeps
  // growing over thousands of routers without repeating any.
  EXPECT_GT(candidates.size(), 2000u);
}

// 70 background starts leave 64 pending, so the last 6 are refused.
TEST(SearchReply, NoBackgroundLookupStartsWhileSixtyFourArePending) {
  TestNetwork net = network(2);
  Router& r = net[0];
  const Now t0 = read_now();
  for (int i = 0; i < 70; ++i) r.start_background_lookup(random_hash(), LookupKind::RouterInfo, t0);
  EXPECT_EQ(r.pending_lookups.size(), 64u);
  // Client lookups have a bound of their own.
  int started = 0;
  for (int i = 0; i < 300; ++i) started += start_polled(r, random_hash(), t0) ? 1 : 0;
  // 256 of the 300 client starts succeed even with 64 background lookups already pending.
  EXPECT_EQ(started, 256);
}

// --- Answers to SAM clients ----------------------------------------------------------------

struct SamFixture {
  TestNetwork net = network(2);
  Router& r = net[0];
  SamSession host = new_session(net[1], "host");
  common::LeaseSet2 lease_set = net[1].build_session_leaseset2(host, read_now()).value();
};

// Two lookups wait on the host's key and one on an unrelated key. Completing the host's key must
// answer both of its clients and leave only the unrelated lookup pending.
TEST(LookupSam, ALeaseSet2ThatArrivesAnswersEveryLookupOfItsKey) {
  SamFixture f;
  SamClientEnd naming(f.r), connect(f.r);
  const Now t0 = read_now();
  ASSERT_TRUE(
      f.r.start_netdb_lookup(f.host.dest_hash, kLookupForNaming, naming.index(), "peer.i2p", "", false, 0, 0, t0));
  ASSERT_TRUE(f.r.start_netdb_lookup(f.host.dest_hash, kLookupForStreamConnect, connect.index(), "", "no-such-session",
                                     false, 0, 0, t0));
  ASSERT_TRUE(f.r.start_polled_lease_set_lookup(random_hash(), t0));
  ASSERT_TRUE(f.r.netdb.store_lease_set2(f.lease_set, t0.wall_s()));
  f.r.complete_lookups_for_hash(f.host.dest_hash, t0);

  ASSERT_EQ(f.r.pending_lookups.size(), 1u);
  EXPECT_NE(f.r.pending_lookups[0].key, f.host.dest_hash);
  EXPECT_EQ(naming.received(), "NAMING REPLY RESULT=OK NAME=peer.i2p VALUE=" + f.host.public_b64 + "\n");
  // The STREAM CONNECT names no session of this router.
  EXPECT_EQ(connect.received(), "STREAM STATUS RESULT=INVALID_ID\n");
  EXPECT_TRUE(connect.closed_by_router());
  EXPECT_TRUE(f.r.find_sam_client(connect.index())->closed);
  EXPECT_FALSE(naming.closed_by_router());
}

// Here no one completes the lookup explicitly; the pass at t0 + 1 ms finds the LeaseSet2 already
// in the NetDB, answers the client and ends the lookup.
TEST(LookupSam, TheLookupPassAnswersAKnownLeaseSet2) {
  SamFixture f;
  SamClientEnd naming(f.r);
  const Now t0 = read_now();
  ASSERT_TRUE(f.r.start_netdb_lookup(f.host.dest_hash, kLookupForNaming, naming.index(), "a.i2p", "", false, 0, 0, t0));
  ASSERT_TRUE(f.r.netdb.store_lease_set2(f.lease_set, t0.wall_s()));
  f.r.step_pending_lookups(t0.after(1));
  EXPECT_TRUE(f.r.pending_lookups.empty());
  EXPECT_EQ(naming.received(), "NAMING REPLY RESULT=OK NAME=a.i2p VALUE=" + f.host.public_b64 + "\n");
}

// Neither router is a floodfill and public mode is off, so every case times out after 8000 ms and
// ends at 8001. A NAMING client keeps its connection. A STREAM CONNECT client is closed whether or
// not it is silent, but a silent one reads no line.
TEST(LookupSam, TimedOutLookupsTellTheirClients) {
  struct Case {
    const char* name;
    std::uint32_t purpose;
    bool silent;
    std::string line;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"NAMING LOOKUP", kLookupForNaming, false, "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=gone.i2p\n", false},
      {"STREAM CONNECT", kLookupForStreamConnect, false, "STREAM STATUS RESULT=CANT_REACH_PEER\n", true},
      {"silent STREAM CONNECT", kLookupForStreamConnect, true, "", true},
  };
  for (const Case& c : cases) {
    SamFixture f;
    SamClientEnd client(f.r);
    const Now t0 = read_now();
    ASSERT_TRUE(
        f.r.start_netdb_lookup(f.host.dest_hash, c.purpose, client.index(), "gone.i2p", "s", c.silent, 0, 0, t0));
    f.r.step_pending_lookups(t0.after(8000));
    EXPECT_EQ(client.received(), "") << c.name;
    f.r.step_pending_lookups(t0.after(8001));
    EXPECT_TRUE(f.r.pending_lookups.empty()) << c.name;
    EXPECT_EQ(client.received(), c.line) << c.name;
    EXPECT_EQ(client.closed_by_router(), c.closes) << c.name;
    EXPECT_EQ(f.r.find_sam_client(client.index())->closed, c.closes) << c.name;
  }
}

// The second lookup names client index 7, for which no SamClientEnd was made here. Both lookups
// must still be removed at 8001, and the client closed beforehand reads nothing.
TEST(LookupSam, AClientThatIsGoneIsNotAnsweredAndItsLookupStillEnds) {
  SamFixture f;
  SamClientEnd client(f.r);
  const Now t0 = read_now();
  ASSERT_TRUE(f.r.start_netdb_lookup(f.host.dest_hash, kLookupForNaming, client.index(), "x.i2p", "", false, 0, 0, t0));
  ASSERT_TRUE(f.r.start_netdb_lookup(f.host.dest_hash, kLookupForNaming, 7, "y.i2p", "", false, 0, 0, t0));
  f.r.find_sam_client(client.index())->closed = true;
  f.r.step_pending_lookups(t0.after(8001));
  EXPECT_TRUE(f.r.pending_lookups.empty());
  EXPECT_EQ(client.received(), "");
}

}  // namespace
}  // namespace router
