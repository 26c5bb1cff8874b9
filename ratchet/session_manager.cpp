/*
 * Keeps the manager's lists bounded and in step with its tag index: the member methods query,
 * disable or trim a peer's sessions, and the bookkeeping functions add sessions, reply tags and
 * unanswered NewSessions, sweep expired sessions, age receive gaps and remember recent NewSession
 * ephemeral keys. The tag index holds window entries under each session's serial and reply tags
 * under kReplyTagOwner with index 0, so each removal here takes the entry out of the index before
 * it leaves its list. A session enters only through add_session, which gives it a serial, indexes
 * and refills its window, then caps the peer's sessions. The six reply tags of one NewSession
 * share one handshake record through a shared pointer.
 */
#include "ratchet/session_manager.h"

#include <algorithm>
#include <numeric>

#include "crypto/ct_eq.h"
#include "ratchet/bookkeeping.h"

namespace ratchet {

using bookkeeping::same_key;

namespace {

// Removes the sessions pred selects, their windows out of the index first.
template <typename Pred>
void drop_sessions_if(RatchetSessionManager& m, Pred&& pred) {
  std::erase_if(m.sessions, [&](RatchetPeerSession& s) {
    if (!pred(s)) return false;
    // The window is emptied before the element is erased, so the index never keeps entries under
    // the serial of a session that is gone.
    s.clear_recv_window(m.tag_index);
    return true;
  });
}

void drop_outbound_pending_if(RatchetSessionManager& m, auto&& pred) {
  std::erase_if(m.outbound_pending, [&](const OutboundPendingTag& e) {
    if (!pred(e)) return false;
    // No hash is stored for a reply tag, so it is hashed again to find its index entry.
    m.tag_index.erase(m.tag_index.hash(e.tag), kReplyTagOwner, 0);
    return true;
  });
}

}  // namespace

RatchetSessionManager RatchetSessionManager::create(noise::KeyPair static_keypair, const TagIndexKey& tag_key) {
  RatchetSessionManager m;
  m.static_keypair = std::move(static_keypair);
  m.tag_index = TagIndex(tag_key);
  return m;
}

bool RatchetSessionManager::has_active_session(ByteView peer_key, std::uint32_t now) const {
  return std::ranges::any_of(sessions, [&](const RatchetPeerSession& s) {
    return same_key(s.peer_key, peer_key) && s.send_enabled && !is_ratchet_session_expired(s, now);
  });
}

void RatchetSessionManager::mark_send_stale(ByteView peer_key) {
  for (RatchetPeerSession& s : sessions) {
    if (same_key(s.peer_key, peer_key)) s.send_enabled = false;
  }
}

std::uint32_t RatchetSessionManager::last_recv_sec(ByteView peer_key) const {
  std::uint32_t latest = 0;
  for (const RatchetPeerSession& s : sessions) {
    if (same_key(s.peer_key, peer_key)) latest = std::max(latest, s.last_recv);
  }
  return latest;
}

void RatchetSessionManager::cap_peer_sessions(ByteView peer_key) {
  const auto of_peer = [&](const RatchetPeerSession& s) { return same_key(s.peer_key, peer_key); };
  auto count = std::ranges::count_if(sessions, of_peer);
  while (count > static_cast<std::ptrdiff_t>(kMaxSessionsPerPeer)) {
    // The front holds the least recently used, so this picks the oldest session that cannot send;
    // with 66 sessions for the peer, two go.
    auto victim = std::ranges::find_if(
        sessions, [&](const RatchetPeerSession& s) { return of_peer(s) && (!s.send_enabled || is_send_exhausted(s)); });
    // Only when every session of the peer can still send does the oldest of them go regardless.
    if (victim == sessions.end()) victim = std::ranges::find_if(sessions, of_peer);
    victim->clear_recv_window(tag_index);
    sessions.erase(victim);
    --count;
  }
}

void RatchetSessionManager::remove_outbound_pending(std::size_t index) {
  tag_index.erase(tag_index.hash(outbound_pending[index].tag), kReplyTagOwner, 0);
  outbound_pending.erase(outbound_pending.begin() + static_cast<std::ptrdiff_t>(index));
}

namespace bookkeeping {

bool same_key(const Key32& a, ByteView b) { return crypto::ct_eq(a, b); }

bool same_tag(const SessionTag& a, const SessionTag& b) {
  // All eight bytes at once: one XOR of two words, no early exit.
  return (tag_word(a) ^ tag_word(b)) == 0;
}

void sweep_sessions(RatchetSessionManager& m, ByteView peer_key, std::uint32_t now) {
  auto& sessions = m.sessions;
  // The global time sweep runs only above kSweepAbove sessions; the peer's own timed-out sessions
  // are dropped below on every call.
  if (now != 0 && sessions.size() > kSweepAbove) {
    drop_sessions_if(m, [now](const RatchetPeerSession& s) { return is_ratchet_session_timed_out(s, now); });
  }
  if (sessions.size() > kMaxSessions) {
    // The least recently active go; of equal times, the one nearer the front first.
    std::vector<std::size_t> order(sessions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // With 515 sessions, excess is 3, and the partial sort brings the three least active indexes
    // to the front of order.
    const std::size_t excess = sessions.size() - kMaxSessions;
    std::ranges::partial_sort(order, order.begin() + static_cast<std::ptrdiff_t>(excess),
                              [&](std::size_t a, std::size_t b) {
                                return sessions[a].last_activity != sessions[b].last_activity
                                           ? sessions[a].last_activity < sessions[b].last_activity
                                           : a < b;
                              });
    std::vector<bool> drop(sessions.size(), false);
    for (std::size_t i = 0; i < excess; ++i) drop[order[i]] = true;
    std::size_t i = 0;
    // i counts the predicate's calls, one per session from the front, so drop[i] marks positions
    // in the list as it stood before the erase.
    drop_sessions_if(m, [&](const RatchetPeerSession&) { return drop[i++]; });
  }
  // A session out of sends stays while it is in time: the peer may still be sending on it.
  drop_sessions_if(m, [&](const RatchetPeerSession& s) {
    return same_key(s.peer_key, peer_key) && is_ratchet_session_timed_out(s, now);
  });
}

void age_gaps(RatchetSessionManager& m, std::uint32_t now) {
  if (now == 0) return;
  // Each session is handled at most once: what drop_old_gaps leaves is kept past now.
  for (std::size_t turns = m.tag_index.sessions_with_gaps(); turns > 0; --turns) {
    // When no gap has aged by now, nothing later in the loop could find one, so it stops.
    const auto aged = m.tag_index.first_aged_gap(now);
    if (!aged) return;
    // From the end, where the sessions that receive are.
    auto s = std::ranges::find_if(m.sessions.rbegin(), m.sessions.rend(),
                                  [&](const RatchetPeerSession& r) { return r.serial == aged->owner; });
    if (s == m.sessions.rend()) {
      // A session taken out of the list without the manager: its time goes now.
      m.tag_index.set_gap_until(aged->owner, aged->until, 0);
      continue;
    }
    s->drop_old_gaps(now, m.tag_index);
  }
}

RatchetPeerSession new_session(const Key32& peer_key, const Key32& send_root, const TagSet& send_tags,
                               const Key32& recv_root, const TagSet& recv_tags, std::uint32_t now) {
  RatchetPeerSession s;
  s.peer_key = peer_key;
  s.send_root_key = send_root;
  s.send_tag_set = send_tags;
  s.recv_root_key = recv_root;
  s.recv_tag_set = recv_tags;
  s.last_activity = now;
  // A new session counts as received at its creation, so the confirmed timeout rule starts from
  // now.
  s.last_recv = now;
  return s;
}

Result<void> add_session(RatchetSessionManager& m, RatchetPeerSession session) {
  // A serial no session in the list holds (the counter wraps after 2^32 sessions).
  std::uint32_t serial = 0;
  // 0 means a session not yet in a manager and kReplyTagOwner names the reply tags, so neither may
  // be a session's serial.
  while (serial == 0 || serial == kReplyTagOwner ||
         std::ranges::any_of(m.sessions, [&](const RatchetPeerSession& s) { return s.serial == serial; })) {
    serial = m.next_serial++;
  }
  session.serial = serial;
  // Entries the session already holds are indexed first, then the window is filled; on failure it
  // is cleared so the index keeps nothing for a session that never joined.
  session.index_recv_window(m.tag_index);
  session.recv_window.reserve(kRecvWindowSize);
  session.recv_window_hashes.reserve(kRecvWindowSize);
  if (auto ok = session.refill_recv_window(m.tag_index); !ok) {
    session.clear_recv_window(m.tag_index);
    return ok;
  }
  const Key32 peer = session.peer_key;
  m.sessions.push_back(std::move(session));
  // The cap runs after the append so the new session counts; being last in the list, it is the
  // last of the peer's to be chosen.
  m.cap_peer_sessions(peer);
  return {};
}

void add_outbound_pending(RatchetSessionManager& m, const std::array<SessionTag, kReplyTagsPerNewSession>& tags,
                          const std::shared_ptr<const PendingNewSession>& pending, std::uint32_t now) {
  auto& list = m.outbound_pending;
  if (now != 0) {
    drop_outbound_pending_if(m, [now](const OutboundPendingTag& e) {
      // Added in 64 bits so a creation time near the top of the u32 range cannot wrap; a time of 0
      // never ages.
      return e.created != 0 && std::uint64_t{e.created} + kOutboundPendingSec < now;
    });
  }
  // Room for the new tags: the oldest go, in one erase from the front.
  if (list.size() + tags.size() > kMaxOutboundPending) {
    // With 2,046 tags kept and 6 new, 4 are dropped, the oldest at the front.
    const std::size_t drop = list.size() + tags.size() - kMaxOutboundPending;
    for (std::size_t k = 0; k < drop; ++k) m.tag_index.erase(m.tag_index.hash(list[k].tag), kReplyTagOwner, 0);
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  for (const SessionTag& tag : tags) {
    list.push_back(OutboundPendingTag{tag, pending, now});
    m.tag_index.insert(m.tag_index.hash(tag), kReplyTagOwner, 0);
  }
  const auto of_peer = [&](const OutboundPendingTag& e) { return same_key(e.pending->peer_key, pending->peer_key); };
  auto count = std::ranges::count_if(list, of_peer);
  if (count > static_cast<std::ptrdiff_t>(kMaxOutboundPendingPerPeer)) {
    // The peer's oldest go, in one pass over the list.
    drop_outbound_pending_if(m, [&](const OutboundPendingTag& e) {
      // count falls with each removal, so the peer's oldest tags go until it is back at the limit,
      // and later ones stay.
      if (count <= static_cast<std::ptrdiff_t>(kMaxOutboundPendingPerPeer) || !of_peer(e)) return false;
      --count;
      return true;
    });
  }
}

void add_inbound_pending(RatchetSessionManager& m, PendingNewSession pending) {
  auto& list = m.inbound_pending;
  // One unanswered NewSession per peer: an earlier one from the same peer is replaced by this one.
  std::erase_if(list, [&](const PendingNewSession& p) { return same_key(p.peer_key, pending.peer_key); });
  if (list.size() >= kMaxInboundPending) {
    // Trims to one below the limit before the append, so the list never exceeds
    // kMaxInboundPending.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxInboundPending + 1));
  }
  list.push_back(std::move(pending));
}

bool new_session_seen(RatchetSessionManager& m, const Key32& ephemeral_key, std::uint32_t now) {
  auto& recent = m.recent_new_sessions;
  while (!recent.empty() && std::uint64_t{recent.front().opened} + kNewSessionReplaySec < now) recent.pop_front();
  // Ephemeral keys travel in the clear (as representatives); no need for constant time.
  return std::ranges::any_of(recent, [&](const RecentNewSession& r) { return r.ephemeral_key == ephemeral_key; });
}

void remember_new_session(RatchetSessionManager& m, const Key32& ephemeral_key, std::uint32_t now) {
  auto& recent = m.recent_new_sessions;
  while (recent.size() >= kMaxRecentNewSessions) recent.pop_front();
  recent.push_back(RecentNewSession{ephemeral_key, now});
}

}  // namespace bookkeeping
}  // namespace ratchet
