// The stream ids of a client session, as client services make one: drawn from the system's
// random source, so that the ids of streams made one after another, outbound or inbound, say
// nothing of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "ntcp2_net/clock.h"
#include "router/destinations.h"
#include "router/router.h"
#include "services/client_sessions.h"
#include "services/streams.h"

namespace router {
namespace {

constexpr std::size_t kStreams = 1'000;

// How many ids lie within 2^16 of the one made before them.
std::size_t near_their_predecessor(const std::vector<std::uint32_t>& ids) {
  std::size_t near = 0;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::uint32_t a = ids[i - 1], b = ids[i];
    if ((a > b ? a - b : b - a) < (std::uint32_t{1} << 16)) ++near;
  }
  return near;
}

TEST(SessionStreamIds, IdsMadeOneAfterAnotherAreNotNearEachOther) {
  Router r;
  auto client_dest = generate_transient_destination();
  auto site_dest = generate_transient_destination();
  ASSERT_TRUE(client_dest && site_dest);
  SamSession client = build_client_session(r, "client", *client_dest);
  SamSession site = build_client_session(r, "site", *site_dest);
  const std::uint64_t now = ntcp2_net::read_now().mono_ms;

  std::vector<std::uint32_t> outbound, inbound;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto out = client.streams->connect(site.dest_hash, now, 0, 0);
    ASSERT_TRUE(out);
    outbound.push_back((*out)->local_stream_id);
    auto in = site.streams->handle_incoming_i2cp((*out)->outbox.back(), now);
    ASSERT_TRUE(in && *in);
    inbound.push_back((*in)->local_stream_id);
    // The site lets each go, so that one peer's share of its places never fills.
    site.streams->accept_queue.pop_front();
    remove_stream_by_id(*site.streams, (*in)->local_stream_id);
  }

  for (const auto* ids : {&outbound, &inbound}) {
    EXPECT_EQ(std::set<std::uint32_t>(ids->begin(), ids->end()).size(), kStreams);
    EXPECT_EQ(std::count(ids->begin(), ids->end(), 0u), 0);
    // Of 2^32 - 1 ids, fewer than 2^11 held, a draw lies within 2^16 of the id before it with a
    // chance p below 2^17 / (2^32 - 2^11) < 2^-14.99. Of 999 such pairs, 10 or more are near
    // with a chance below (999 p)^10 / 10! < 2e-22. Ids counted one after another are all near.
    EXPECT_LT(near_their_predecessor(*ids), 10u);
    // All 32 bits are drawn: about half the ids have the top bit. Outside 350..650 of 1,000 with
    // a chance below 2 exp(-2 * 1000 * 0.15^2) < 6e-20 (Hoeffding).
    const auto high = std::count_if(ids->begin(), ids->end(), [](std::uint32_t id) { return id >= 0x8000'0000u; });
    EXPECT_GT(high, 350);
    EXPECT_LT(high, 650);
  }
}

}  // namespace
}  // namespace router
