#include "router/hash_queue.h"

namespace router {

void HashQueue::push_back(const common::Hash& hash) {
  items_.push_back(hash);
  ++counts_[hash];
}

void HashQueue::pop_front() {
  const auto counted = counts_.find(items_[head_]);
  if (--counted->second == 0) counts_.erase(counted);
  ++head_;
  // The taken part goes once it is the larger half: each hash is moved at most once more.
  if (head_ >= 64 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

}  // namespace router
