#pragma once
// The LeaseSet2s at both ends of a stream, kept fresh while it lives: the peer's, whose leases
// our packets go through, and our own, whose leases the peer answers through. A LeaseSet2
// lives about ten minutes and the tunnels it leases are replaced within that time, so a
// stream that sat idle may find either end's copy gone, or naming tunnels that have ended.
//
// - The peer's: a stream with something to send looks it up when the NetDB holds none with a
//   current lease (one that ends later than now), and when the one it holds ends within
//   kLeaseEndingS; at most once per kLeaseRefreshLookupMs for a connection, and as often for
//   a peer whatever the number of its connections. Packets go to current leases only: until
//   one is known, the outbox waits (it is bounded; the timed resends fill it again).
//   Lookups cost the floodfills' work and places among the router's client lookups, and
//   hashes cost nothing to make: a connection no application holds starts none, neither
//   one waiting in the accept queue (an honest peer's SYN brings its LeaseSet2 along) nor
//   one let go and closing (whose peer, if it lives, has had a live LeaseSet2 of its own
//   looked up by the idle checks); and the streams together start at most
//   kMaxStreamLeaseLookups per kLeaseRefreshLookupMs, a quarter of the lookups the router
//   keeps under way, so that the others (SAM, the proxy, the torrent engine) always find
//   room.
// - Our own goes along with the first packet of a flush when it changed since it was last
//   sent to the connection's peer (new tunnels, a republication), or kLeaseAttachIntervalMs
//   after that, before the peer's copy can have run out. What goes is the one the session
//   last built and published while it stays current, not one built and signed per stream.
//
// The torrent engine keeps the LeaseSet2s of its peers' streams by the same two rules, with
// records of its own.
#include <cstddef>
#include <cstdint>

#include "common/lease_set2.h"
#include "ntcp2_net/clock.h"

namespace router {

inline constexpr std::uint64_t kLeaseRefreshLookupMs = 20'000;
inline constexpr std::uint64_t kLeaseAttachIntervalMs = 180'000;
// A LeaseSet2 this close to its end is looked up again while it is still used.
inline constexpr std::uint32_t kLeaseEndingS = 60;
inline constexpr std::size_t kMaxStreamLeaseLookups = 64;

// When the next lookup of a peer's LeaseSet2 is due: kLeaseRefreshLookupMs after the last one
// (last_lookup_ms, monotonic) and, while a usable LeaseSet2 is held (held; null when none),
// not before the last kLeaseEndingS of its life.
std::uint64_t lease_lookup_due_ms(std::uint64_t last_lookup_ms, const common::LeaseSet2* held,
                                  const ntcp2_net::Now& now);

// Whether our own LeaseSet2 goes along with a flush: it changed since it was last sent
// (changed), or kLeaseAttachIntervalMs have passed since then (last_sent_ms, monotonic).
inline bool own_lease_set_due(bool changed, std::uint64_t last_sent_ms, std::uint64_t now_ms) {
  return changed || now_ms >= last_sent_ms + kLeaseAttachIntervalMs;
}

// Whether the LeaseSet2 has a lease that ends later than now_s.
bool has_current_lease(const common::LeaseSet2& lease_set, std::uint32_t now_s);

}  // namespace router
