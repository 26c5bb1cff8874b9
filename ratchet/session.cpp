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

Result<void> RatchetPeerSession::consume_window_entry(std::size_t i) {
  const std::uint32_t opened = recv_window[i].index;
  recv_window.erase(recv_window.begin() + static_cast<std::ptrdiff_t>(i));
  recv_window_tags.erase(recv_window_tags.begin() + static_cast<std::ptrdiff_t>(i));
  recv_ahead_from = std::max(recv_ahead_from, opened + 1);
  // The tags below the highest that opened are messages still on their way, or lost. Paths
  // of different speed deliver a run of earlier messages well after later ones, so they are
  // kept and the window still looks 64 past the highest; only the oldest beyond 64 go, so
  // that messages lost one at a time cannot grow the window without end.
  std::size_t gaps = 0;
  while (gaps < recv_window.size() && recv_window[gaps].index < recv_ahead_from) ++gaps;
  const std::size_t stale = gaps > kMaxRecvGaps ? gaps - kMaxRecvGaps : 0;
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
