#include "services/peer_leases.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "router/bounded_lists.h"
#include "router/poll_set.h"
#include "router/router.h"

namespace router {

namespace {

// The doublings of the wait after a lookup: kLeaseRefreshLookupMs << kMaxBackoffShift is
// kLeaseLookupBackoffMaxMs.
constexpr std::uint32_t kMaxBackoffShift = 5;
static_assert(kLeaseRefreshLookupMs << kMaxBackoffShift == kLeaseLookupBackoffMaxMs);
// A connection's count of unanswered lookups stops here (it fits its record's byte).
constexpr std::uint8_t kMaxUnanswered = kMaxBackoffShift + 1;

}  // namespace

std::uint64_t lease_lookup_interval_ms(std::uint32_t unanswered) {
  const std::uint32_t doublings = std::min(unanswered == 0 ? 0 : unanswered - 1, kMaxBackoffShift);
  return kLeaseRefreshLookupMs << doublings;
}

std::uint64_t lease_lookup_due_ms(std::uint64_t last_lookup_ms, const common::LeaseSet2* held,
                                  const ntcp2_net::Now& now, std::uint32_t unanswered) {
  const std::uint64_t after_last = last_lookup_ms + lease_lookup_interval_ms(unanswered);
  if (held == nullptr) return after_last;
  const std::uint64_t end_s = std::uint64_t{held->published} + held->expires;
  const std::uint64_t ending_s = end_s > kLeaseEndingS ? end_s - kLeaseEndingS : 0;
  return std::max(after_last, mono_at_wall_ms(now, ending_s * 1000));
}

bool has_current_lease(const common::LeaseSet2& lease_set, std::uint32_t now_s) {
  return std::ranges::any_of(lease_set.leases, [&](const common::Lease2& lease) { return lease.end_date > now_s; });
}

netdb::LeaseSet2Ptr usable_lease_set2(const netdb::NetDb& netdb, const common::Hash& peer, std::uint32_t now_s) {
  netdb::LeaseSet2Ptr lease_set = netdb.get_lease_set2(peer, now_s);
  if (lease_set && !has_current_lease(*lease_set, now_s)) lease_set.reset();
  return lease_set;
}

namespace {

using streaming::StreamConnection;

// Held by an application (not waiting in the accept queue, not let go), not reset, and with
// something to send: only such a connection looks its peer's LeaseSet2 up.
bool may_look_up(const StreamConnection& c) {
  return !c.accept_by_ms && c.receiving() && c.state != streaming::StreamState::Reset && !c.outbox.empty();
}

bool lookup_due(const StreamConnection& c, const common::LeaseSet2* usable, const ntcp2_net::Now& now) {
  return now.mono_ms >= lease_lookup_due_ms(c.peer_lease_lookup_ms, usable, now, c.peer_lease_lookups_unanswered);
}

// The connection's lookup time is spent: on a lookup of its peer's started now, or on the one
// its peer has within the window (joined). Either, while no usable LeaseSet2 is held, is one
// more left unanswered so far. A lookup that could not start at all is not.
void spend_lookup_time(Router& r, StreamConnection& c, const common::LeaseSet2* usable, bool joined,
                       const ntcp2_net::Now& now) {
  c.peer_lease_lookup_ms = now.mono_ms;
  const bool under_way = joined || r.ensure_lease_set_lookup(c.peer_hash, now);
  if (under_way && usable == nullptr && c.peer_lease_lookups_unanswered < kMaxUnanswered) {
    ++c.peer_lease_lookups_unanswered;
  }
}

using TurnQueue = std::deque<std::weak_ptr<StreamConnection>>;

// Whether the stream waits with those whose peer answered (see kAnsweredLookupTries).
bool answered_and_not_failing(const StreamConnection& c) {
  return c.peer_answered && c.peer_lease_lookups_unanswered < kAnsweredLookupTries;
}

// The streams of one queue leave it in order until one starts a lookup (true) or it is empty
// (false). The window must have room.
bool take_from(Router& r, TurnQueue& queue, const ntcp2_net::Now& now) {
  while (!queue.empty()) {
    const std::shared_ptr<StreamConnection> c = queue.front().lock();
    queue.pop_front();
    if (!c) continue;
    c->peer_lease_turn_waits = false;
    if (!may_look_up(*c)) continue;
    const netdb::LeaseSet2Ptr usable = usable_lease_set2(r.netdb, c->peer_hash, now.wall_s());
    if (!lookup_due(*c, usable.get(), now)) continue;
    switch (try_acquire_within(r.stream_lease_lookups, c->peer_hash, now.mono_ms, kLeaseRefreshLookupMs,
                               kMaxStreamLeaseLookups)) {
      case WindowAttempt::Granted: spend_lookup_time(r, *c, usable.get(), false, now); return true;
      case WindowAttempt::Repeated: spend_lookup_time(r, *c, usable.get(), true, now); break;
      case WindowAttempt::Full:  // not reached: the caller found room
        queue.push_front(c);
        c->peer_lease_turn_waits = true;
        return false;
    }
  }
  return false;
}

// One session's turn: a stream of the queue whose turn it is starts a lookup, or when none
// there does, one of the other queue (true); false when neither has one. The window must have
// room.
bool take_turn(Router& r, SamSession& session, const ntcp2_net::Now& now) {
  LeaseLookupTurns& turns = session.lease_lookup_turns;
  for (const bool others : {turns.others_next, !turns.others_next}) {
    if (take_from(r, others ? turns.others : turns.answered, now)) {
      turns.others_next = !others;
      return true;
    }
  }
  return false;
}

// Takes the entries of streams that no longer wait (gone, let go, reset or with nothing to
// send) off the queue.
void sweep(TurnQueue& queue) {
  std::erase_if(queue, [](const std::weak_ptr<StreamConnection>& entry) {
    const std::shared_ptr<StreamConnection> waiting = entry.lock();
    if (waiting && may_look_up(*waiting)) return false;
    if (waiting) waiting->peer_lease_turn_waits = false;
    return true;
  });
}

// The connection joins the end of its queue in its session. Queues grown to twice the
// session's connections together first lose the entries that no longer wait: a stream is in
// one of them once, and those that wait are among the connections, so a sweep at least halves
// them and sweeps cost a constant per entry added.
void wait_for_turn(SamSession& session, StreamConnection& c) {
  std::weak_ptr<StreamConnection> self = c.weak_from_this();
  if (self.expired()) return;
  LeaseLookupTurns& turns = session.lease_lookup_turns;
  const std::size_t connections = session.streams ? session.streams->connections.size() : 0;
  if (turns.size() >= 2 * connections + 2) {
    sweep(turns.answered);
    sweep(turns.others);
  }
  (answered_and_not_failing(c) ? turns.answered : turns.others).push_back(std::move(self));
  c.peer_lease_turn_waits = true;
}

}  // namespace

void look_up_peer_lease(Router& r, SamSession& session, StreamConnection& connection, const common::LeaseSet2* usable,
                        const ntcp2_net::Now& now) {
  if (usable != nullptr) connection.peer_lease_lookups_unanswered = 0;
  // The connection's own gate first: the router-wide one costs a look at its list.
  if (connection.peer_lease_turn_waits || !may_look_up(connection) || !lookup_due(connection, usable, now)) return;
  serve_peer_lease_turns(r, now);
  switch (try_acquire_within(r.stream_lease_lookups, connection.peer_hash, now.mono_ms, kLeaseRefreshLookupMs,
                             kMaxStreamLeaseLookups)) {
    case WindowAttempt::Granted: spend_lookup_time(r, connection, usable, false, now); return;
    case WindowAttempt::Repeated: spend_lookup_time(r, connection, usable, true, now); return;
    case WindowAttempt::Full: wait_for_turn(session, connection); return;
  }
}

void serve_peer_lease_turns(Router& r, const ntcp2_net::Now& now) {
  const std::size_t sessions = r.sessions.size();
  std::size_t room = room_within(r.stream_lease_lookups, now.mono_ms, kLeaseRefreshLookupMs, kMaxStreamLeaseLookups);
  // Sessions in a row whose turn started no lookup: their queues are empty now.
  std::size_t idle = 0;
  while (room > 0 && idle < sessions) {
    const std::size_t at = r.stream_lookup_turn % sessions;
    r.stream_lookup_turn = (at + 1) % sessions;
    if (take_turn(r, r.sessions[at], now)) {
      --room;
      idle = 0;
    } else {
      ++idle;
    }
  }
}

std::uint64_t peer_lease_turns_wake_ms(const Router& r, const ntcp2_net::Now& now) {
  const bool waiting =
      std::ranges::any_of(r.sessions, [](const SamSession& s) { return !s.lease_lookup_turns.empty(); });
  if (!waiting) return kNoWakeDeadline;
  return room_within_at_ms(r.stream_lease_lookups, now.mono_ms, kLeaseRefreshLookupMs, kMaxStreamLeaseLookups);
}

}  // namespace router
