/*
 * Keeps pending peer sends queued with running totals: the overall byte count, the bytes and entry
 * count for each peer, and how many entries share each queue time. push_back adds an entry to
 * every total, forget takes one entry's share back out, and clear resets all of them together.
 */
#include "router/peer_records.h"

namespace router {

void PendingSends::push_back(PendingPeerSend entry) {
  PeerTotal& total = per_peer_[entry.peer];
  total.bytes += entry.bytes;
  ++total.count;
  bytes_ += entry.bytes;
  ++queued_at_[entry.queued_ms];
  items_.push_back(std::move(entry));
}

void PendingSends::clear() {
  items_.clear();
  bytes_ = 0;
  per_peer_.clear();
  queued_at_.clear();
}

std::size_t PendingSends::bytes_for(const common::Hash& peer) const {
  const auto found = per_peer_.find(peer);
  return found == per_peer_.end() ? 0 : found->second.bytes;
}

std::optional<std::uint64_t> PendingSends::earliest_queued_ms() const {
  if (queued_at_.empty()) return std::nullopt;
  return queued_at_.begin()->first;
}

// The peer and queue time must come from an entry pushed and not yet forgotten, since both lookups
// are used without a check. A count that reaches zero erases its key, so a peer with nothing
// queued reports 0 bytes.
void PendingSends::forget(const common::Hash& peer, std::size_t bytes, std::uint64_t queued_ms) {
  bytes_ -= bytes;
  const auto total = per_peer_.find(peer);
  total->second.bytes -= bytes;
  if (--total->second.count == 0) per_peer_.erase(total);
  const auto at = queued_at_.find(queued_ms);
  if (--at->second == 0) queued_at_.erase(at);
}

}  // namespace router
