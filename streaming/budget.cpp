/*
 * Tallies the bytes held on behalf of peers and checks new charges against several limits at once.
 * A SharedBudget keeps a router-wide tally (a fresh one when none is given), its own tally with
 * its limit, and one tally per peer; each peer entry lives while any HeldBytes names it. A
 * HeldBytes is one charge. set() moves its count in every tally it touches, and room() says how
 * much more it may take. Charges made with alongside() share one floor group, so together they may
 * fill that floor even when the wider tallies are full.
 */
#include "streaming/budget.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace streaming {

namespace {

// What may be added to the tally as far as the fill allows.
std::size_t fill_room(const ByteTally& t, Fill fill) {
  // Out-of-order bytes leave a quarter of the limit free for in-order ones. For example, with a
  // limit of 1000 and room() giving 300, in-order fill gets 300 and out-of-order fill gets 50;
  // once room() falls below 250, out-of-order fill gets 0.
  const std::size_t reserve = fill == Fill::OutOfOrder ? t.limit / 4 : 0;
  const std::size_t room = t.room();
  return room >= reserve ? room - reserve : 0;
}

// Within the peer's share, and within the floor or else the budget's own and wider tallies.
std::size_t budget_room(const ByteTally& peer, const ByteTally& own, const ByteTally& wider, std::size_t floor_room,
                        Fill fill) {
  const std::size_t tallies = std::min(fill_room(own, fill), fill_room(wider, fill));
  // The floor can lift the room above what the own and wider tallies allow, but never above the
  // peer's share. For example, peer room 100 and floor room 40 give 40 when the tallies have no
  // room, and 100 when they have 500.
  return std::min(fill_room(peer, fill), std::max(floor_room, tallies));
}

}  // namespace

SharedBudget::SharedBudget(std::shared_ptr<ByteTally> router_total, std::size_t limit, std::size_t peer_share)
    : router_(router_total ? std::move(router_total) : std::make_shared<ByteTally>(ByteTally{kRouterReceiveBudget})),
      own_{limit},
      peer_share_(peer_share) {}

// Room for a holder that has `held` bytes not yet charged: those bytes are added to every tally
// first. A peer without an entry is judged as an empty tally of peer_share_.
std::size_t SharedBudget::room_for(const common::Hash& peer, std::size_t held, std::size_t floor, Fill fill) const {
  const auto entry = peers_.find(peer);
  const ByteTally peer_tally = entry == peers_.end() ? ByteTally{peer_share_} : entry->second.tally;
  const auto with_held = [&](const ByteTally& t) { return ByteTally{t.limit, t.held + held}; };
  return budget_room(with_held(peer_tally), with_held(own_), with_held(*router_), fill_room(ByteTally{floor, held}, fill),
                     fill);
}

std::size_t SharedBudget::held_from(const common::Hash& peer) const {
  const auto entry = peers_.find(peer);
  return entry == peers_.end() ? 0 : entry->second.tally.held;
}

// A null budget leaves the charge empty: set() then does nothing and room() is unlimited.
HeldBytes::HeldBytes(std::shared_ptr<SharedBudget> budget, const common::Hash& peer, std::size_t floor) {
  if (!budget) return;
  tally_ = budget->router_;
  auto [entry, added] = budget->peers_.try_emplace(peer);
  if (added) entry->second.tally.limit = budget->peer_share_;
  ++entry->second.holders;
  peer_ = entry;
  budget_ = std::move(budget);
  floor_ = std::make_shared<FloorGroup>(FloorGroup{floor, 0});
}

HeldBytes::HeldBytes(std::shared_ptr<ByteTally> tally) : tally_(std::move(tally)) {}

// The holder count moves with budget_, so the moved-from charge gives back neither bytes nor its
// holder.
HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : tally_(std::move(other.tally_)),
      budget_(std::move(other.budget_)),
      peer_(other.peer_),
      floor_(std::move(other.floor_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this == &other) return *this;
  give_back();
  tally_ = std::move(other.tally_);
  budget_ = std::move(other.budget_);
  peer_ = other.peer_;
  floor_ = std::move(other.floor_);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

HeldBytes::~HeldBytes() { give_back(); }

// set(0) must run while the pointers are still set, since it takes the bytes out of every tally.
// The last holder of a peer removes that peer's entry.
void HeldBytes::give_back() {
  set(0);
  if (budget_ && --peer_->second.holders == 0) budget_->peers_.erase(peer_);
  budget_.reset();
  floor_.reset();
  tally_.reset();
}

// The new charge starts at zero bytes under the same peer and uses this charge's floor group in
// place of its own.
HeldBytes HeldBytes::alongside() const {
  if (!budget_) return HeldBytes(tally_);
  HeldBytes other(budget_, peer_->first);
  other.floor_ = floor_;
  return other;
}

std::size_t HeldBytes::peer_bytes() const { return budget_ ? peer_->second.tally.held : bytes_; }

std::size_t HeldBytes::floor_group_bytes() const { return floor_ ? floor_->held : bytes_; }

void HeldBytes::set(std::size_t n) {
  if (!tally_ || n == bytes_) return;
  // Every tally holds this charge's bytes, so none goes below 0.
  const auto move = [&](std::size_t& held) { held = held - bytes_ + n; };
  move(tally_->held);
  if (budget_) {
    move(budget_->own_.held);
    move(peer_->second.tally.held);
    move(floor_->held);
  }
  bytes_ = n;
}

std::size_t HeldBytes::room(Fill fill) const {
  if (!tally_) return std::numeric_limits<std::size_t>::max();
  if (!budget_) return fill_room(*tally_, fill);
  const std::size_t floor_room = fill_room(ByteTally{floor_->floor, floor_->held}, fill);
  return budget_room(peer_->second.tally, budget_->own_, *tally_, floor_room, fill);
}

}  // namespace streaming
