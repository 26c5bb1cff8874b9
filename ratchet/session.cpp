#include "ratchet/session.h"

#include <algorithm>

namespace ratchet {

Result<void> RatchetPeerSession::refill_recv_window() {
  while (recv_window.size() < kRecvWindowSize ||
         std::uint64_t{recv_tag_set.next_index} < std::uint64_t{recv_ahead_from} + kRecvWindowSize) {
    auto entry = recv_tag_set.next_entry();
    if (!entry) return std::unexpected(std::move(entry.error()));
    recv_window.push_back(*entry);
    recv_window_tags.push_back(tag_word(entry->tag));
  }
  return {};
}

Result<void> RatchetPeerSession::consume_window_entry(std::size_t i, std::uint32_t now) {
  const std::uint32_t opened = recv_window[i].index;
  recv_window.erase(recv_window.begin() + static_cast<std::ptrdiff_t>(i));
  recv_window_tags.erase(recv_window_tags.begin() + static_cast<std::ptrdiff_t>(i));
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
  // The tags below the highest that opened are messages still on their way, or lost. Paths
  // of different speed deliver a run of earlier messages well after later ones, so they are
  // kept while they may still come; kept without end, messages lost one at a time would
  // grow the window and the scan of every incoming message.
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
  recv_window.erase(recv_window.begin(), recv_window.begin() + static_cast<std::ptrdiff_t>(stale));
  recv_window_tags.erase(recv_window_tags.begin(), recv_window_tags.begin() + static_cast<std::ptrdiff_t>(stale));
  return refill_recv_window();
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
