#pragma once
// Whether the router's own tunnels still carry anything.
//
// A hop that goes away breaks every tunnel through it. The loss of the link to a tunnel's
// neighbouring hop shows at once; a hop further on shows only in what stops coming back.
// So every request that expects its answer through an own tunnel starts that tunnel's
// wait, and every answer that comes back through it ends the wait: a test message (both
// tunnels of its pair), a tunnel build sent through an outbound tunnel or answered through
// an inbound one, a NetDB lookup (both tunnels of its query). A tunnel whose wait has run
// for more than kTunnelSilentMs is silent: builds and lookups go through the others while
// any other is left, and it no longer counts as in use. One whose wait has run for more
// than kTunnelDeadMs is dropped by the public maintenance.
//
// The tests keep the waits short on a router that sends nothing else: on the first
// maintenance tick kTunnelTestIntervalMs or more after the last round, each own outbound
// tunnel sends one test message into each own inbound tunnel. A test is a DeliveryStatus in
// garlic sealed under a one-time key and tag, as a lookup answer is, so neither the
// outbound endpoint nor the inbound gateway can tell it from client traffic; its arrival
// out of the inbound tunnel it was sent into ends the wait of both tunnels of its pair. Out
// of any other it ends neither: the outbound endpoint sees which gateway a test goes to,
// and could otherwise keep a dead inbound tunnel in use by handing its tests to a live one.
// A tunnel that pairs with one working tunnel of the other kind is answered in every round;
// when every pair of a tunnel stays silent, both kinds wait, and whichever gets no answer
// from anything else is dropped.
//
// The rounds and the drops happen on the maintenance's ticks (kMaintenanceIntervalMs
// apart). Say a hop leaves just after a round's answers came back: the next round,
// kTunnelTestRoundMs later (10.5 s), sends the first test it cannot answer, and the
// tunnels through it are dropped on the first tick more than kTunnelDeadMs after that
// (31.5 s later): kTunnelDropBoundMs, 42 s after the hop left. That is the longest while
// the maintenance keeps its tick and every round's tests go out; a hop that leaves later
// in a round, or whose tunnel other traffic already waits on, is dropped sooner.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/bytes.h"
#include "ntcp2_net/clock.h"
#include "router/message_origin.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_manager.h"

namespace router {

using ntcp2_net::Now;

struct Router;

// The public maintenance runs at most once per this period (step_public_bootstrap, on the
// loop's timer): the tests below start and the dead tunnels go only on its ticks.
inline constexpr std::uint64_t kMaintenanceIntervalMs = 1500;
inline constexpr std::uint64_t kTunnelTestIntervalMs = 10000;
// How long a test waits for its answer. A test given up before its round trip ends answers
// for nothing, so a wait shorter than a round trip would let every tunnel of a router that
// sends nothing else die. No longer than the interval: every round then finds the tests of
// the last one given up, and kMaxTunnelTests bounds the tests of one round.
inline constexpr std::uint64_t kTunnelTestReplyWaitMs = 10000;
inline constexpr std::uint64_t kTunnelSilentMs = 15000;
inline constexpr std::uint64_t kTunnelDeadMs = 30000;
static_assert(kTunnelTestReplyWaitMs <= kTunnelTestIntervalMs);
// A silent tunnel is passed over by builds and lookups before it is dropped.
static_assert(kTunnelSilentMs < kTunnelDeadMs);

// Counted from a maintenance tick: the first tick at least ms later, and the first more
// than ms later.
constexpr std::uint64_t first_tick_from(std::uint64_t ms) {
  return (ms + kMaintenanceIntervalMs - 1) / kMaintenanceIntervalMs * kMaintenanceIntervalMs;
}
constexpr std::uint64_t first_tick_after(std::uint64_t ms) {
  return (ms / kMaintenanceIntervalMs + 1) * kMaintenanceIntervalMs;
}
// The time from one round of tests to the next: the first tick kTunnelTestIntervalMs on.
inline constexpr std::uint64_t kTunnelTestRoundMs = first_tick_from(kTunnelTestIntervalMs);
// The longest a tunnel whose hop left is kept (see above): the next round, then the first
// tick at which the wait it began is longer than kTunnelDeadMs.
inline constexpr std::uint64_t kTunnelDropBoundMs = kTunnelTestRoundMs + first_tick_after(kTunnelDeadMs);
static_assert(kTunnelTestRoundMs == 10500 && kTunnelDropBoundMs == 42000, "the figures of the comment above");
// A round tests at most this many pairs; the build policy keeps far fewer tunnels.
inline constexpr std::size_t kMaxTunnelTests = 16;

// A request that expects its answer through the tunnel went out: the tunnel's wait starts,
// unless an older request already waits.
void await_reply(tunnel::Tunnel& t, const Now& now);
// An answer came back through the tunnel: its wait ends.
void note_reply(tunnel::Tunnel& t, const Now& now);
// The same for the own tunnel (inbound or outbound) with this id; nothing for an id that
// names none (0: the request went directly).
void await_reply(tunnel::TunnelManager& tunnels, std::uint32_t tunnel_id, const Now& now);
void note_reply(tunnel::TunnelManager& tunnels, std::uint32_t tunnel_id, const Now& now);
// An answer under the seal of a request that named a pair of own tunnels came in: the
// waits of both end only when it came out of the pair's inbound tunnel. Out of another own
// inbound tunnel (where a hop that saw the request pass could have sent it) or over a link,
// it shows nothing of either, and both keep waiting.
void note_pair_reply(tunnel::TunnelManager& tunnels, const Arrival& arrival, std::uint32_t outbound_tunnel_id,
                     std::uint32_t inbound_tunnel_id, const Now& now);
// Whether an answer came back through the own tunnel with this id at or after since_ms;
// false when no own tunnel has the id.
bool replied_since(const tunnel::TunnelManager& tunnels, std::uint32_t tunnel_id, std::uint64_t since_ms);

bool is_silent(const tunnel::Tunnel& t, const Now& now);
bool is_dead(const tunnel::Tunnel& t, const Now& now);
// The tunnels of the list that are not silent.
std::size_t count_in_use(const std::vector<tunnel::Tunnel>& list, const Now& now);

// The own tunnel for the turn-th request of its kind: the tunnels of the list that are not
// silent, taken in turn; when all are silent, the one an answer last came back through.
// Only tunnels with hops count when needs_hops (an inbound tunnel that brings an answer
// needs a gateway). Null when no tunnel counts.
const tunnel::Tunnel* pick_tunnel(const std::vector<tunnel::Tunnel>& list, std::size_t turn, const Now& now,
                                  bool needs_hops);

// Part of the public maintenance: tests that waited kTunnelTestReplyWaitMs are given up,
// then, when the last round is kTunnelTestIntervalMs old, every pair of an own outbound and
// an own inbound tunnel with hops gets a test (at most kMaxTunnelTests waiting in all).
void step_tunnel_tests(Router& r, const Now& now);

// Garlic sealed under a waiting test's tag and key: the test is done, and when the garlic
// came out of the inbound tunnel the test was sent into, both tunnels of its pair answered.
// True when taken.
bool take_tunnel_test_reply(Router& r, const Arrival& arrival, ByteView garlic, const Now& now);

}  // namespace router
