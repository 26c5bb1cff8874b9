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
//   A connection whose lookups keep bringing no usable LeaseSet2 asks ever less often: the
//   wait after each is doubled, up to kLeaseLookupBackoffMaxMs, and the count starts again
//   once it finds one (lease_lookup_interval_ms).
//   Lookups cost the floodfills' work and places among the router's client lookups, and
//   hashes cost nothing to make: a connection no application holds starts none, neither
//   one waiting in the accept queue (an honest peer's SYN brings its LeaseSet2 along) nor
//   one let go and closing (whose peer, if it lives, has had a live LeaseSet2 of its own
//   looked up by the idle checks), nor one reset; and the streams together start at most
//   kMaxStreamLeaseLookups per kLeaseRefreshLookupMs, a quarter of the lookups the router
//   keeps under way, so that the others (SAM, the proxy, the torrent engine) always find
//   room.
// - Turns: a stream that finds no room among those waits for it in its session's queues and keeps
//   its own time (the refusal is no lookup, and spends nothing of its interval). Room goes to the
//   waiting streams before any newcomer: the sessions take turns, one stream each. Within a session
//   a stream waits with the answered when its peer answered on it (StreamConnection::peer_answered:
//   the peer sent a packet to our stream id, which a packet of ours that reached it through its
//   leases told it; a SYN alone does not count) and fewer than kAnsweredLookupTries of its lookups
//   went unanswered since it last held a usable LeaseSet2 of the peer's; otherwise with the others.
//   Each queue goes in the order its streams asked, and while both have streams waiting the
//   session's turns go to each in turn. So however the others time their streams, a waiting stream
//   starts its lookup as soon as the window has had room for it and for each stream served before
//   it: behind a full window and nobody waiting, when the oldest lookup leaves the window, within
//   kLeaseRefreshLookupMs; behind a full window and any number of streams of its session whose
//   peers never answered, at the second of the session's turns, for a session alone within
//   kLeaseRefreshLookupMs too. Hashes cost nothing to make, but an answer needs the stream's id,
//   which only our packets carry; and the streams whose peers answered still leave the others every
//   second turn. A stream is in the queues once at most, in the one it joined. One that no longer
//   waits (gone, let go, reset, nothing to send) leaves when its turn comes, or when a stream
//   joining finds the queues at twice the session's connections and two together, which sweeps
//   them.
// - Our own goes along with the first packet of a flush when it changed since it was last
//   sent to the connection's peer (new tunnels, a republication), or kLeaseAttachIntervalMs
//   after that, before the peer's copy can have run out. What goes is the one the session
//   last built and published while it stays current, not one built and signed per stream.
//
// The torrent engine keeps the LeaseSet2s of its peers' streams with records of its own as
// it writes to them: it looks a peer's up, once per kLeaseRefreshLookupMs, when it is missing
// or ending (the lookups it starts itself are neither spaced out nor counted among the
// streams'), and sends our own along by the same rule.
#include <cstddef>
#include <cstdint>

#include "common/hash.h"
#include "common/lease_set2.h"
#include "netdb/netdb.h"
#include "ntcp2_net/clock.h"

namespace streaming {
struct StreamConnection;
}

namespace router {

struct Router;
struct SamSession;

inline constexpr std::uint64_t kLeaseRefreshLookupMs = 20'000;
// About the life of a LeaseSet2: a peer whose lookups keep failing is asked at least this often.
inline constexpr std::uint64_t kLeaseLookupBackoffMaxMs = 640'000;
inline constexpr std::uint64_t kLeaseAttachIntervalMs = 180'000;
// A LeaseSet2 this close to its end is looked up again while it is still used.
inline constexpr std::uint32_t kLeaseEndingS = 60;
inline constexpr std::size_t kMaxStreamLeaseLookups = 64;
// A stream whose peer answered on it waits for its turn with the answered while fewer of its
// lookups than this went unanswered since it last held a usable LeaseSet2 of the peer's: one
// lookup may be lost on its way; a peer whose lookups keep failing waits with the others.
inline constexpr std::uint32_t kAnsweredLookupTries = 2;

// The wait after a lookup of a peer's LeaseSet2 before the next one, when it was the
// unanswered-th started since a usable one of the peer's was last held (0 counts as 1):
// kLeaseRefreshLookupMs after the first, doubled after each further one, at most
// kLeaseLookupBackoffMaxMs.
std::uint64_t lease_lookup_interval_ms(std::uint32_t unanswered);

// When the next lookup of a peer's LeaseSet2 is due: lease_lookup_interval_ms(unanswered)
// after the last one (last_lookup_ms, monotonic) and, while a usable LeaseSet2 is held (held;
// null when none), not before the last kLeaseEndingS of its life.
std::uint64_t lease_lookup_due_ms(std::uint64_t last_lookup_ms, const common::LeaseSet2* held,
                                  const ntcp2_net::Now& now, std::uint32_t unanswered = 0);

// Whether our own LeaseSet2 goes along with a flush: it changed since it was last sent
// (changed), or kLeaseAttachIntervalMs have passed since then (last_sent_ms, monotonic).
inline bool own_lease_set_due(bool changed, std::uint64_t last_sent_ms, std::uint64_t now_ms) {
  return changed || now_ms >= last_sent_ms + kLeaseAttachIntervalMs;
}

// Whether the LeaseSet2 has a lease that ends later than now_s.
bool has_current_lease(const common::LeaseSet2& lease_set, std::uint32_t now_s);

// The peer's LeaseSet2 when the NetDB holds one with a current lease; null otherwise.
netdb::LeaseSet2Ptr usable_lease_set2(const netdb::NetDb& netdb, const common::Hash& peer, std::uint32_t now_s);

// The lookup rule above for a connection of the session that has something to send, given
// the peer's LeaseSet2 it may use (usable; null when none): a usable one restarts its count
// of unanswered lookups. When its lookup is due and it does not wait already, the streams
// that wait go first (serve_peer_lease_turns); then it starts the lookup (which, when it
// cannot start now, with no floodfill known or too many under way, is asked for again at the
// connection's next due time), or joins the one its peer has within the window, or, finding
// no room, waits in one of the session's queues (Turns, above). A connection that no
// ConnectionPtr holds cannot wait: it asks again at its next flush.
void look_up_peer_lease(Router& r, SamSession& session, streaming::StreamConnection& connection,
                        const common::LeaseSet2* usable, const ntcp2_net::Now& now);

// Gives the room the router's window has to the streams waiting in the sessions' queues,
// the sessions in turn from where the last turn ended, one stream each (of a session, from
// its queue whose turn it is, or the other when none there starts one). Streams gone, let go,
// reset, with nothing to send or no longer due leave the queue when their turn comes; those
// whose peer has a lookup within the window join it. Costs the entries it takes off the
// queues, and a look at each session per stream that starts a lookup.
void serve_peer_lease_turns(Router& r, const ntcp2_net::Now& now);

// When a waiting stream's turn comes next: now when the window has room, else the instant
// its oldest lookup leaves it; kNoWakeDeadline while no stream waits.
std::uint64_t peer_lease_turns_wake_ms(const Router& r, const ntcp2_net::Now& now);

}  // namespace router
