#include "router/bounded_lists.h"

#include <algorithm>

namespace router {

void backoff_peer(std::vector<PeerBackoff>& list, const common::Hash& peer, std::uint64_t until_ms) {
  for (PeerBackoff& entry : list) {
    if (entry.peer == peer) {
      entry.until_ms = until_ms;
      return;
    }
  }
  if (list.size() >= kPeerBackoffCapacity) list.erase(list.begin());
  list.push_back({peer, until_ms});
}

bool is_backed_off(std::vector<PeerBackoff>& list, const common::Hash& peer, std::uint64_t now_ms) {
  std::erase_if(list, [&](const PeerBackoff& e) { return e.until_ms <= now_ms; });
  return std::any_of(list.begin(), list.end(), [&](const PeerBackoff& e) { return e.peer == peer; });
}

namespace {

std::uint64_t prefix_of(const common::Hash& h) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | h.bytes[i];
  return v;
}

}  // namespace

bool BackedOffPeers::contains(const common::Hash& peer) {
  if (!read_) {
    read_ = true;
    std::erase_if(list_, [&](const PeerBackoff& e) { return e.until_ms <= now_ms_; });
    for (const PeerBackoff& e : list_) hashes_.push_back(e.peer);
    std::sort(hashes_.begin(), hashes_.end());  // bytewise, so by first eight bytes too
    for (const common::Hash& h : hashes_) prefixes_.push_back(prefix_of(h));
  }
  if (prefixes_.empty()) return false;
  // The first prefix not below the peer's, by halving without branches: the walk that asks
  // passes thousands of routers, each of which would otherwise cost a mispredicted jump per
  // step.
  const std::uint64_t prefix = prefix_of(peer);
  std::size_t at = 0;
  for (std::size_t n = prefixes_.size(); n > 1; n -= n / 2) at = prefixes_[at + n / 2 - 1] < prefix ? at + n / 2 : at;
  if (prefixes_[at] < prefix) ++at;
  for (; at < prefixes_.size() && prefixes_[at] == prefix; ++at) {
    if (hashes_[at] == peer) return true;
  }
  return false;
}

namespace {

// Drops the attempts older than the window; whether the destination still has one.
bool attempted_within(std::vector<DestinationAttempt>& list, const common::Hash& destination, std::uint64_t now_ms,
                      std::uint64_t window_ms) {
  std::erase_if(list, [&](const DestinationAttempt& e) { return e.time_ms + window_ms < now_ms; });
  return std::any_of(list.begin(), list.end(),
                     [&](const DestinationAttempt& e) { return e.destination == destination; });
}

}  // namespace

bool try_acquire_reset(std::vector<DestinationAttempt>& list, const common::Hash& destination, std::uint64_t now_ms,
                       std::uint64_t window_ms) {
  if (attempted_within(list, destination, now_ms, window_ms)) return false;
  if (list.size() >= kRatchetResetCapacity) list.erase(list.begin());
  list.push_back({destination, now_ms});
  return true;
}

namespace {

// An attempt of a list with a capacity per window holds its place for window_ms exactly, so
// that a destination asking again every window_ms is not refused as a repeat.
bool held_within(const DestinationAttempt& e, std::uint64_t now_ms, std::uint64_t window_ms) {
  return now_ms < e.time_ms + window_ms;
}

}  // namespace

WindowAttempt try_acquire_within(std::vector<DestinationAttempt>& list, const common::Hash& destination,
                                 std::uint64_t now_ms, std::uint64_t window_ms, std::size_t capacity) {
  std::erase_if(list, [&](const DestinationAttempt& e) { return !held_within(e, now_ms, window_ms); });
  if (std::ranges::any_of(list, [&](const DestinationAttempt& e) { return e.destination == destination; })) {
    return WindowAttempt::Repeated;
  }
  if (list.size() >= capacity) return WindowAttempt::Full;
  list.push_back({destination, now_ms});
  return WindowAttempt::Granted;
}

std::size_t room_within(std::vector<DestinationAttempt>& list, std::uint64_t now_ms, std::uint64_t window_ms,
                        std::size_t capacity) {
  std::erase_if(list, [&](const DestinationAttempt& e) { return !held_within(e, now_ms, window_ms); });
  return list.size() < capacity ? capacity - list.size() : 0;
}

std::uint64_t room_within_at_ms(const std::vector<DestinationAttempt>& list, std::uint64_t now_ms,
                                std::uint64_t window_ms, std::size_t capacity) {
  // Oldest first: those still within the window are the last ones.
  const auto first_within =
      std::ranges::find_if(list, [&](const DestinationAttempt& e) { return held_within(e, now_ms, window_ms); });
  const auto within = static_cast<std::size_t>(list.end() - first_within);
  if (within < capacity) return now_ms;
  // The attempt that must leave for the count within the window to fall below capacity.
  return (first_within + static_cast<std::ptrdiff_t>(within - capacity))->time_ms + window_ms;
}

}  // namespace router
