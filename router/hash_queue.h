#pragma once
// A first-in first-out list of router hashes that also tells whether it holds a hash: the
// routers a lookup may still ask. Search replies from other routers grow that list to as
// many routers as the NetDB knows, and every reply and every stored floodfill asks it about
// each hash it names; taking the next one off the front is the lookup's every query.
// Membership goes through an ordered count of the hashes (no hash function a peer could
// aim at), and taking from the front moves an offset, not the rest of the list.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <vector>

#include "common/hash.h"

namespace router {

class HashQueue {
 public:
  using const_iterator = std::vector<common::Hash>::const_iterator;

  HashQueue() = default;
  HashQueue(std::initializer_list<common::Hash> hashes) { assign(hashes.begin(), hashes.end()); }
  HashQueue(const std::vector<common::Hash>& hashes) { assign(hashes.begin(), hashes.end()); }

  template <typename It>
  void assign(It first, It last) {
    items_.clear();
    head_ = 0;
    counts_.clear();
    for (; first != last; ++first) push_back(*first);
  }

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }
  const common::Hash& front() const { return items_[head_]; }
  const common::Hash& operator[](std::size_t i) const { return items_[head_ + i]; }

  void push_back(const common::Hash& hash);
  // Removes the first hash; the queue must not be empty.
  void pop_front();
  bool contains(const common::Hash& hash) const { return counts_.contains(hash); }

  friend bool operator==(const HashQueue& a, const std::vector<common::Hash>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::vector<common::Hash> items_;
  std::size_t head_ = 0;  // items_ before it were taken
  std::map<common::Hash, std::uint32_t> counts_;
};

}  // namespace router
