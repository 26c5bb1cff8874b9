/*
 * Keeps the hop list and its sorted (receive id, position) index in step: push_back inserts one
 * entry in order, find binary-searches it, and each removal goes through erase_if, whose
 * compaction reindex then mirrors in the index.
 */
#include "tunnel/transit_hops.h"

#include <algorithm>

namespace tunnel {

void TransitHops::push_back(TransitHop hop) {
  const std::pair<std::uint32_t, std::size_t> entry{hop.receive_tunnel_id, hops_.size()};
  hops_.push_back(std::move(hop));
  // The new position is the highest, so it goes after every entry of its id.
  index_.insert(std::upper_bound(index_.begin(), index_.end(), entry), entry);
}

TransitHop& TransitHops::emplace_back() {
  push_back(TransitHop{});
  return hops_.back();
}

const TransitHop* TransitHops::find(std::uint32_t receive_tunnel_id) const {
  // Searching for (id, 0) lands on the lowest position of that id, so of several hops on one id
  // the earliest accepted is returned.
  const auto at = std::lower_bound(index_.begin(), index_.end(), std::pair<std::uint32_t, std::size_t>{receive_tunnel_id, 0});
  if (at == index_.end() || at->first != receive_tunnel_id) return nullptr;
  return &hops_[at->second];
}

void TransitHops::erase(const_iterator at) {
  const auto position = static_cast<std::size_t>(at - hops_.begin());
  erase_if([&, i = std::size_t{0}](const TransitHop&) mutable { return i++ == position; });
}

void TransitHops::reindex(const std::vector<std::size_t>& moved_to) {
  std::size_t kept = 0;
  for (const auto& [id, position] : index_) {
    if (moved_to[position] == kRemoved) continue;
    // Entries are rewritten in place, which works because kept never passes the entry being read.
    index_[kept++] = {id, moved_to[position]};
  }
  index_.resize(kept);
}

}  // namespace tunnel
