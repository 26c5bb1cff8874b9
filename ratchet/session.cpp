#include "ratchet/session.h"

#include <algorithm>

namespace ratchet {

Result<void> RatchetPeerSession::refill_recv_window(TagIndex& index) {
  while (recv_window.size() < kRecvWindowSize ||
         std::uint64_t{recv_tag_set.next_index} < std::uint64_t{recv_ahead_from} + kRecvWindowSize) {
    auto entry = recv_tag_set.next_entry();
    if (!entry) return std::unexpected(std::move(entry.error()));
    const std::uint64_t h = index.hash(entry->tag);
    index.insert(h, serial, entry->index);
    recv_window.push_back(*entry);
    recv_window_hashes.push_back(h);
  }
  return {};
}

Result<void> RatchetPeerSession::consume_window_entry(std::size_t i, std::uint32_t now, TagIndex& index) {
  const std::uint32_t opened = recv_window[i].index;
  index.erase(recv_window_hashes[i], serial, opened);
  recv_window.erase(recv_window.begin() + static_cast<std::ptrdiff_t>(i));
  recv_window_hashes.erase(recv_window_hashes.begin() + static_cast<std::ptrdiff_t>(i));
  if (opened >= recv_ahead_from) {
    recv_ahead_from = opened + 1;
    if (now != 0 && !recv_gap_marks.empty() && recv_gap_marks.back().second == now) {
      recv_gap_marks.back().first = recv_ahead_from;
    } else if (now != 0) {
      // A clock set back adds marks within the same 60 s: the oldest then only lose their
      // precision, and their gaps age with the next mark.
      if (recv_gap_marks.size() > kRecvGapSec) recv_gap_marks.erase(recv_gap_marks.begin());
      recv_gap_marks.emplace_back(recv_ahead_from, now);
    }
  }
  drop_old_gaps(now, index);
  return refill_recv_window(index);
}

void RatchetPeerSession::drop_old_gaps(std::uint32_t now, TagIndex& index) {
  // The tags below the highest that opened are messages still on their way, or lost. Paths
  // of different speed deliver a run of earlier messages well after later ones, so they are
  // kept while they may still come; kept without end, messages lost one at a time would
  // grow the window without bound.
  std::uint32_t aged_below = 0;
  std::size_t aged_marks = 0;
  while (aged_marks < recv_gap_marks.size() &&
         std::uint64_t{recv_gap_marks[aged_marks].second} + kRecvGapSec < std::uint64_t{now}) {
    aged_below = recv_gap_marks[aged_marks++].first;
  }
  recv_gap_marks.erase(recv_gap_marks.begin(), recv_gap_marks.begin() + static_cast<std::ptrdiff_t>(aged_marks));
  std::size_t gaps = 0, aged = 0;
  for (; gaps < recv_window.size() && recv_window[gaps].index < recv_ahead_from; ++gaps) {
    if (recv_window[gaps].index < aged_below) aged = gaps + 1;
  }
  const std::size_t stale = std::max(aged, gaps > kMaxRecvGaps ? gaps - kMaxRecvGaps : 0);
  for (std::size_t k = 0; k < stale; ++k) index.erase(recv_window_hashes[k], serial, recv_window[k].index);
  recv_window.erase(recv_window.begin(), recv_window.begin() + static_cast<std::ptrdiff_t>(stale));
  recv_window_hashes.erase(recv_window_hashes.begin(), recv_window_hashes.begin() + static_cast<std::ptrdiff_t>(stale));
  note_oldest_gap(index);
}

void RatchetPeerSession::clear_recv_window(TagIndex& index) {
  for (std::size_t k = 0; k < recv_window.size(); ++k) index.erase(recv_window_hashes[k], serial, recv_window[k].index);
  recv_window.clear();
  recv_window_hashes.clear();
  note_oldest_gap(index);
}

void RatchetPeerSession::index_recv_window(TagIndex& index) {
  recv_window_hashes.clear();
  for (const TagSetEntry& e : recv_window) {
    recv_window_hashes.push_back(index.hash(e.tag));
    index.insert(recv_window_hashes.back(), serial, e.index);
  }
  index.set_gap_until(serial, 0, oldest_gap_until);
}

void RatchetPeerSession::note_oldest_gap(TagIndex& index) {
  // The oldest gap became one when the highest index opened first passed it: at the time of
  // the first mark above it. drop_old_gaps ages marks from the oldest on, so the gap goes
  // once that mark and every one before it aged; with a clock set back, one before it may
  // be the later.
  std::uint64_t until = 0;
  if (!recv_window.empty() && recv_window.front().index < recv_ahead_from) {
    const std::uint32_t oldest = recv_window.front().index;
    std::uint32_t latest = 0;
    for (const auto& [ahead, since] : recv_gap_marks) {
      latest = std::max(latest, since);
      if (oldest < ahead) {
        until = std::uint64_t{latest} + kRecvGapSec;
        break;
      }
    }
  }
  index.set_gap_until(serial, oldest_gap_until, until);
  oldest_gap_until = until;
}

bool is_send_exhausted(const RatchetPeerSession& s) { return s.send_tag_set.next_index >= kMaxSendsPerSession; }

bool is_send_retiring(const RatchetPeerSession& s) { return s.send_tag_set.next_index >= kRenewalFrom; }

bool is_renewal_due(const RatchetPeerSession& s) {
  const std::uint32_t sent = s.send_tag_set.next_index;
  return sent >= kRenewalFrom && (s.renewal_sent_at == 0 || sent - s.renewal_sent_at >= kRenewalEvery);
}

bool is_ratchet_session_expired(const RatchetPeerSession& s, std::uint32_t now) {
  if (now == 0 || s.last_activity == 0) return false;
  return is_send_exhausted(s) || is_ratchet_session_timed_out(s, now);
}

bool is_ratchet_session_timed_out(const RatchetPeerSession& s, std::uint32_t now) {
  if (now == 0 || s.last_activity == 0) return false;
  // In 64 bits, so that times near the end of the u32 range cannot wrap.
  const auto later_than = [now](std::uint32_t t, std::uint32_t span) {
    return std::uint64_t{t} + span < std::uint64_t{now};
  };
  if (later_than(s.last_activity, kSessionIdleSec)) return true;
  if (s.confirmed) return s.last_recv != 0 && later_than(s.last_recv, kConfirmedRecvSec);
  return later_than(s.last_activity, kUnconfirmedSec) || (s.last_recv != 0 && later_than(s.last_recv, kUnconfirmedSec));
}

}  // namespace ratchet
