// The pace of a connection's blocks and the bytes moved over it.
#include "torrent/peer_pace.h"

#include <algorithm>

namespace router {

void MovedBytes::add(std::uint64_t now_ms, std::uint64_t bytes) {
  const std::uint64_t step = now_ms / kMovedStepMs;
  if (step > newest_) {
    // The steps between the newest one and this one moved nothing.
    for (std::uint64_t s = newest_ + 1; s <= step && s <= newest_ + kMovedSteps; ++s) steps_[s % kMovedSteps] = 0;
    newest_ = step;
  }
  // A clock read earlier in the pass may name the step before: it is counted there while it is
  // still in the window.
  if (step + kMovedSteps > newest_) steps_[step % kMovedSteps] += bytes;
  last_ms_ = std::max(last_ms_, now_ms);
}

void MovedBytes::take_back(std::uint64_t at_ms, std::uint64_t bytes) {
  const std::uint64_t step = at_ms / kMovedStepMs;
  if (step > newest_ || step + kMovedSteps <= newest_) return;
  std::uint64_t& held = steps_[step % kMovedSteps];
  held -= std::min(held, bytes);
}

std::uint64_t MovedBytes::in_window_after(std::uint64_t now_step) const {
  std::uint64_t sum = 0;
  for (std::uint64_t back = 0; back < kMovedSteps && back <= newest_; ++back) {
    const std::uint64_t step = newest_ - back;
    if (step + kMovedSteps > now_step) sum += steps_[step % kMovedSteps];
  }
  return sum;
}

std::uint64_t MovedBytes::quiet_from_ms() const {
  return last_ms_ == 0 ? 0 : (last_ms_ / kMovedStepMs + kMovedSteps) * kMovedStepMs;
}

void BlockPace::sample(std::uint64_t ms) {
  ms = std::max<std::uint64_t>(ms, 1);
  block_ms_ = block_ms_ == 0 ? ms : (3 * block_ms_ + ms) / 4;
}

void BlockPace::came(std::uint64_t now_ms, std::optional<std::uint64_t> asked_ms) {
  came_ms_[next_] = std::max<std::uint64_t>(now_ms, 1);
  next_ = (next_ + 1) % came_ms_.size();
  if (asked_ms) sample(now_ms > *asked_ms ? now_ms - *asked_ms : 0);
}

void BlockPace::waited(std::uint64_t waited_ms) {
  if (waited_ms > block_ms_) sample(waited_ms);
}

std::size_t BlockPace::window(std::uint64_t now_ms, std::uint64_t span_ms) const {
  const auto recent = static_cast<std::size_t>(
      std::count_if(came_ms_.begin(), came_ms_.end(), [&](std::uint64_t at) { return at != 0 && now_ms < at + span_ms; }));
  return std::min(kMaxInflightPerPeer, 1 + recent);
}

}  // namespace router
