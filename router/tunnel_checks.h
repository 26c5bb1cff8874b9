#pragma once
// Whether the router's own tunnels still carry anything.
//
// A hop that goes away breaks every tunnel through it. The loss of the link to a tunnel's
// neighbouring hop shows at once; a hop further on shows only in what stops coming back.
// So every request that expects its answer through an own tunnel starts that tunnel's
// wait, and every answer that comes back through it ends the wait: a test message (both
// tunnels of its pair), a tunnel build sent through an outbound tunnel or answered through
// an inbound one, a NetDB lookup (both tunnels of its query). A tunnel whose wait has run
// for kTunnelSilentMs is silent: builds and lookups go through the others while any other
// is left, and it no longer counts as in use. One whose wait has run for kTunnelDeadMs is
// dropped by the public maintenance.
//
// The tests keep the waits short on a router that sends nothing else: every
// kTunnelTestIntervalMs each own outbound tunnel sends one test message into each own
// inbound tunnel. A test is a DeliveryStatus in garlic sealed under a one-time key and tag,
// as a lookup answer is, so neither the outbound endpoint nor the inbound gateway can tell
// it from client traffic; its arrival out of an own inbound tunnel ends the wait of both
// tunnels of its pair. A tunnel that pairs with one working tunnel of the other kind is
// answered in every round; when every pair of a tunnel stays silent, both kinds wait, and
// whichever gets no answer from anything else is dropped.
//
// A hop that leaves is so noticed within one test interval, and its tunnels are dropped
// kTunnelDeadMs later: within 41.5 s with the maintenance's 1,500 ms period.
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

inline constexpr std::uint64_t kTunnelTestIntervalMs = 10000;
inline constexpr std::uint64_t kTunnelSilentMs = 15000;
inline constexpr std::uint64_t kTunnelDeadMs = 30000;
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

// Part of the public maintenance: tests that waited kTunnelTestIntervalMs are given up,
// then, when the last round is that old, every pair of an own outbound and an own inbound
// tunnel with hops gets a test (at most kMaxTunnelTests waiting in all).
void step_tunnel_tests(Router& r, const Now& now);

// Garlic sealed under a waiting test's tag and key: the test is done, and when the garlic
// came out of an own inbound tunnel both tunnels of its pair answered. True when taken.
bool take_tunnel_test_reply(Router& r, const Arrival& arrival, ByteView garlic, const Now& now);

}  // namespace router
