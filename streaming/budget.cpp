#include "streaming/budget.h"

#include <utility>

namespace streaming {

namespace {

bool tally_fits(const ByteTally& t, std::size_t n, Fill fill) {
  const std::size_t reserve = fill == Fill::OutOfOrder ? t.limit / 4 : 0;
  const std::size_t room = t.room();
  return room >= reserve && n <= room - reserve;
}

}  // namespace

ReceiveBudget::ReceiveBudget(std::shared_ptr<ByteTally> router_total, std::size_t limit, std::size_t peer_share)
    : router_(router_total ? std::move(router_total) : std::make_shared<ByteTally>(ByteTally{kRouterReceiveBudget})),
      own_{limit},
      peer_share_(peer_share) {}

bool ReceiveBudget::fits(const common::Hash& peer, std::size_t n, Fill fill) const {
  const auto entry = peers_.find(peer);
  const ByteTally peer_tally = entry == peers_.end() ? ByteTally{peer_share_} : entry->second.tally;
  return tally_fits(peer_tally, n, fill) && tally_fits(own_, n, fill) && tally_fits(*router_, n, fill);
}

std::size_t ReceiveBudget::held_from(const common::Hash& peer) const {
  const auto entry = peers_.find(peer);
  return entry == peers_.end() ? 0 : entry->second.tally.held;
}

HeldBytes::HeldBytes(std::shared_ptr<ReceiveBudget> budget, const common::Hash& peer) {
  if (!budget) return;
  tally_ = budget->router_;
  auto [entry, added] = budget->peers_.try_emplace(peer);
  if (added) entry->second.tally.limit = budget->peer_share_;
  ++entry->second.holders;
  peer_ = entry;
  budget_ = std::move(budget);
}

HeldBytes::HeldBytes(std::shared_ptr<ByteTally> tally) : tally_(std::move(tally)) {}

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : tally_(std::move(other.tally_)),
      budget_(std::move(other.budget_)),
      peer_(other.peer_),
      bytes_(std::exchange(other.bytes_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this == &other) return *this;
  give_back();
  tally_ = std::move(other.tally_);
  budget_ = std::move(other.budget_);
  peer_ = other.peer_;
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

HeldBytes::~HeldBytes() { give_back(); }

void HeldBytes::give_back() {
  set(0);
  if (budget_ && --peer_->second.holders == 0) budget_->peers_.erase(peer_);
  budget_.reset();
  tally_.reset();
}

HeldBytes HeldBytes::alongside() const {
  if (budget_) return HeldBytes(budget_, peer_->first);
  return HeldBytes(tally_);
}

void HeldBytes::set(std::size_t n) {
  if (!tally_ || n == bytes_) return;
  // Every tally holds this charge's bytes, so none goes below 0.
  const auto move = [&](ByteTally& t) { t.held = t.held - bytes_ + n; };
  move(*tally_);
  if (budget_) {
    move(budget_->own_);
    move(peer_->second.tally);
  }
  bytes_ = n;
}

bool HeldBytes::fits(std::size_t n, Fill fill) const {
  if (!tally_) return true;
  if (!budget_) return tally_fits(*tally_, n, fill);
  return tally_fits(peer_->second.tally, n, fill) && tally_fits(budget_->own_, n, fill) &&
         tally_fits(*tally_, n, fill);
}

}  // namespace streaming
