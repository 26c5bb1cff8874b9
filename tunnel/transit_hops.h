#pragma once
// The hops this router serves in other routers' tunnels, in the order they were accepted,
// with an index by receive tunnel id. Every relayed cell finds its hop by that id, and
// other routers can have this router serve thousands of hops: a walk of the list per cell
// would cost the loop the whole list for each kilobyte a peer sends.
//
// The index is a sorted list of (receive id, position) pairs, one for every hop: a look-up
// is a binary search whatever ids the requests chose (no hash whose buckets a peer could
// aim at). Hops are added at the end and removed through this type's own functions, which
// keep the index exact; a hop's receive id is never changed in place.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tunnel/transit_hop.h"

namespace tunnel {

class TransitHops {
 public:
  using const_iterator = std::vector<TransitHop>::const_iterator;

  std::size_t size() const { return hops_.size(); }
  bool empty() const { return hops_.empty(); }
  const_iterator begin() const { return hops_.begin(); }
  const_iterator end() const { return hops_.end(); }
  const TransitHop& operator[](std::size_t i) const { return hops_[i]; }
  const TransitHop& at(std::size_t i) const { return hops_.at(i); }
  const TransitHop& front() const { return hops_.front(); }
  const TransitHop& back() const { return hops_.back(); }
  // For a change of anything but the receive id.
  TransitHop& operator[](std::size_t i) { return hops_[i]; }
  TransitHop& back() { return hops_.back(); }

  void push_back(TransitHop hop);
  TransitHop& emplace_back();

  // The first hop (in order of acceptance) receiving on the id, or null.
  const TransitHop* find(std::uint32_t receive_tunnel_id) const;

  // Removes the hops the predicate holds for, keeping the order of the rest; their number.
  template <typename Pred>
  std::size_t erase_if(Pred&& pred) {
    std::vector<std::size_t> moved_to(hops_.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < hops_.size(); ++i) {
      if (pred(std::as_const(hops_[i]))) {
        moved_to[i] = kRemoved;
        continue;
      }
      moved_to[i] = kept;
      if (kept != i) hops_[kept] = std::move(hops_[i]);
      ++kept;
    }
    const std::size_t removed = hops_.size() - kept;
    hops_.resize(kept);
    if (removed > 0) reindex(moved_to);
    return removed;
  }
  // Removes the hop at the position.
  void erase(const_iterator at);

 private:
  static constexpr std::size_t kRemoved = static_cast<std::size_t>(-1);

  // The index after a removal: entries of removed hops dropped, the others' positions
  // moved as the hops moved. The positions of one id keep their order, so the index stays
  // sorted without a sort.
  void reindex(const std::vector<std::size_t>& moved_to);

  std::vector<TransitHop> hops_;
  std::vector<std::pair<std::uint32_t, std::size_t>> index_;  // (receive id, position), ascending
};

}  // namespace tunnel
