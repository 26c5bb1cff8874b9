/*
 * Keeps unopened garlic in arrival order in one deque, with a running byte total that keep,
 * expire, take_all and put_back each adjust as messages move in or out; what leaves is returned so
 * the caller can report it lost.
 */
#include "router/early_garlic.h"

#include <utility>

namespace router {

std::vector<EarlyGarlic> EarlyGarlicList::keep(EarlyGarlic early, std::uint64_t now_ms) {
  // Expired messages leave first, so room that time already freed is not taken from a live one.
  std::vector<EarlyGarlic> gone = expire(now_ms);
  if (early.garlic.size() > kMaxEarlyGarlicBytes) {
    gone.push_back(std::move(early));
    return gone;
  }
  // The oldest go until the count is below kMaxEarlyGarlic and the new bytes fit: with 500 KiB
  // kept, a 20 KiB arrival would exceed 512 KiB, so front entries leave until it fits.
  while (!kept_.empty() && (kept_.size() >= kMaxEarlyGarlic || bytes_ + early.garlic.size() > kMaxEarlyGarlicBytes)) {
    bytes_ -= kept_.front().garlic.size();
    gone.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
  bytes_ += early.garlic.size();
  kept_.push_back(std::move(early));
  return gone;
}

std::vector<EarlyGarlic> EarlyGarlicList::expire(std::uint64_t now_ms) {
  // Kept in arrival order with one lifetime, so the oldest end first.
  std::vector<EarlyGarlic> gone;
  while (!kept_.empty() && kept_.front().until_ms <= now_ms) {
    bytes_ -= kept_.front().garlic.size();
    gone.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
  return gone;
}

std::deque<EarlyGarlic> EarlyGarlicList::take_all() {
  // Zeroed here so that put_back rebuilds the total from only the messages that return.
  bytes_ = 0;
  return std::exchange(kept_, {});
}

void EarlyGarlicList::put_back(EarlyGarlic early) {
  bytes_ += early.garlic.size();
  kept_.push_back(std::move(early));
}

}  // namespace router
