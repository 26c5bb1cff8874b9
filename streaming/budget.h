#pragma once
// Budgets for the stream bytes the router holds for others, and the charges that count them.
//
// Bytes a peer sent that a local application has not taken yet (a connection's unread and
// out-of-order data, a bridge's queue towards its local client) are charged by their holder
// to the destination's ReceiveBudget: to the destination's own tally, to the sending peer's
// part of it, and to the router-wide tally that every destination shares. A packet whose data
// would pass any of them is not taken and not acknowledged, so the peer sends it again later.
// What local clients wrote and the network has not taken yet is charged to a router-wide
// tally of its own, which the bridges read their clients within.
//
// A charge is set to what its holder holds after each change and given back whole when the
// holder goes (released, removed or destroyed): the tallies follow the holders as they change,
// and are never summed over them.
#include <cstddef>
#include <map>
#include <memory>

#include "common/hash.h"

namespace streaming {

// What one destination holds of its peers' bytes at most: some thousand packets, enough for
// dozens of streams delivering at full speed to applications that read.
inline constexpr std::size_t kDestinationReceiveBudget = 32 * 1024 * 1024;
// What one remote peer (by its destination hash) may hold of a destination's budget, so that
// no peer takes every other peer's room.
inline constexpr std::size_t kPeerReceiveShare = kDestinationReceiveBudget / 4;
// What all the destinations of the router hold of their peers' bytes together.
inline constexpr std::size_t kRouterReceiveBudget = 4 * kDestinationReceiveBudget;
// What local clients of the router have written that the network has not taken yet, in all.
inline constexpr std::size_t kRouterSendBudget = 32 * 1024 * 1024;

// Bytes held against a limit.
struct ByteTally {
  std::size_t limit = 0;
  std::size_t held = 0;

  // What may still be added before the limit is passed.
  std::size_t room() const { return held < limit ? limit - held : 0; }
};

// How far a charge may fill the tallies it counts against.
enum class Fill : std::uint8_t {
  Whole,  // in-order data: up to each limit
  // Out-of-order data: up to three quarters of each limit. It cannot be read before the
  // data in front of it arrives, and that data must then find room: the last quarter stays
  // for what the applications can read.
  OutOfOrder,
};

// One destination's account of the bytes its peers sent that it holds.
class ReceiveBudget {
 public:
  // With the router-wide tally it shares with the other destinations.
  explicit ReceiveBudget(std::shared_ptr<ByteTally> router_total, std::size_t limit = kDestinationReceiveBudget,
                         std::size_t peer_share = kPeerReceiveShare);

  // Whether n more bytes from the peer fit the peer's share, the destination's tally and the
  // router's, as far as the fill allows.
  bool fits(const common::Hash& peer, std::size_t n, Fill fill = Fill::Whole) const;

  const ByteTally& total() const { return own_; }
  const ByteTally& router_total() const { return *router_; }
  // What is held from the peer (0 for a peer that has nothing held).
  std::size_t held_from(const common::Hash& peer) const;
  // The peers that some holder is charging for: an entry lives while a holder does.
  std::size_t peer_entries() const { return peers_.size(); }

 private:
  friend class HeldBytes;
  struct PeerTally {
    ByteTally tally;
    std::size_t holders = 0;
  };
  using Peers = std::map<common::Hash, PeerTally>;

  std::shared_ptr<ByteTally> router_;
  ByteTally own_;
  std::size_t peer_share_ = 0;
  // Ordered, so that entering a peer costs the logarithm of the peers whatever their hashes.
  Peers peers_;
};

// The bytes one holder has charged. Moved, the charge goes with it; it is never copied, so no
// byte is charged twice. Unbound (default), it counts against nothing and everything fits.
class HeldBytes {
 public:
  HeldBytes() = default;
  // Bytes from the peer held for the budget's destination.
  HeldBytes(std::shared_ptr<ReceiveBudget> budget, const common::Hash& peer);
  // Bytes counted against the one tally alone.
  explicit HeldBytes(std::shared_ptr<ByteTally> tally);
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes();

  // A new charge of nothing against the same tallies, for a holder the bytes move to.
  HeldBytes alongside() const;
  bool bound() const { return tally_ != nullptr; }
  std::size_t bytes() const { return bytes_; }
  // Charges n bytes in all: the tallies grow or shrink by the difference.
  void set(std::size_t n);
  // Whether n bytes more than the charge holds now fit every tally it counts against.
  bool fits(std::size_t n, Fill fill = Fill::Whole) const;

 private:
  void give_back();

  std::shared_ptr<ByteTally> tally_;        // the router-wide tally of every bound charge
  std::shared_ptr<ReceiveBudget> budget_;   // received bytes: the destination's account
  ReceiveBudget::Peers::iterator peer_{};   // and the peer's part of it (valid with budget_)
  std::size_t bytes_ = 0;
};

}  // namespace streaming
