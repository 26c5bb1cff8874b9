#pragma once
// A session's streams by local stream id, for the services that own them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/lease_set2.h"
#include "ntcp2_net/clock.h"
#include "services/byte_queue.h"
#include "streaming/manager.h"

namespace router {

struct Router;
struct SamSession;

// The first connection with that local stream id, or null.
streaming::ConnectionPtr find_stream_by_id(const std::vector<streaming::ConnectionPtr>& connections,
                                           std::uint32_t local_stream_id);

// Removes every connection with that id from the manager's connections (the accept queue
// is left as it is). What the connection still had to send is lost with it: an owner done
// with a stream releases it instead (StreamManager::release), so that its CLOSE reaches
// the peer.
void remove_stream_by_id(streaming::StreamManager& manager, std::uint32_t local_stream_id);

// Hands what waits in the connection's outbox to the garlic layer through a current lease of the
// peer's LeaseSet2, when the NetDB holds one with a current lease and an X25519 key, and keeps
// the LeaseSet2s at both ends fresh as services/peer_leases.h says: a lookup of the peer's when
// it is missing, has no current lease or is about to end (not for a connection no application
// holds or reset, spaced out while they bring none, and within the streams' share of lookups,
// waiting its turn in the session's queue when there is no room); the session's own along when
// force is set, when it changed since the connection last sent it, or when
// kLeaseAttachIntervalMs have passed since. True when the outbox was handed on; otherwise it
// waits for a later flush. Every stream's outbox leaves through here but the torrent peer
// streams' writes, which the torrent engine sends by the same rules with its own records.
bool flush_to_peer_lease(Router& r, SamSession& session, streaming::StreamConnection& connection, bool force,
                         const ntcp2_net::Now& now);

// The lease a message to the peer goes through: the current leases (end later than now)
// in turn by the rotation counter, or every lease when none is current. The LeaseSet2
// must hold at least one lease.
const common::Lease2& choose_peer_lease(const common::LeaseSet2& lease_set, std::uint32_t now_s,
                                        std::int32_t& rotation);

// Ends the connection at once: a signed RESET is queued for the peer when the peer's
// stream id is known (it is not tracked or resent), and the connection becomes Reset.
// Released before its outbox is handed on, the connection is held closing until it is, so
// that the RESET still leaves (StreamManager::release). Nothing happens to a connection
// that is already Closed or Reset.
void reset_stream(streaming::StreamConnection& connection, std::uint64_t now_ms);

// Moves up to max bytes of the connection's received data not yet read to the end of out,
// and reads them; the rest stays in the connection, which keeps within its own bound and its
// budget by not acknowledging what does not fit, so the peer waits. The count moved. The
// bytes moved no longer count against that bound nor the connection's charge (their new
// holder charges them), though they leave the connection's buffer only once kMinReadDrop of
// them are there or it is all read: a local side that takes a little at a time does not move
// the rest of the buffer each time.
std::size_t take_received(streaming::StreamConnection& connection, ByteQueue& out, std::size_t max);

// Whether the connection holds received bytes not yet read.
inline bool holds_untaken(const streaming::StreamConnection& connection) { return !connection.unread().empty(); }

}  // namespace router
