#pragma once
// Budgets for the stream bytes the router holds for others, and the charges that count them.
//
// Bytes a peer sent that a local application has not taken yet (a connection's unread and
// out-of-order data, a bridge's queue towards its local client, the torrent engine's read
// buffer) are charged by their holder to the destination's receive budget: to the
// destination's own tally, to the sending peer's share of it, and to the router-wide tally
// that every destination shares. What local clients wrote and the network has not taken yet
// is charged the same way to the router's send budget: to the router-wide send tally and to
// the share of the peer it goes to. A packet whose data does not fit is not taken and not
// acknowledged, and a bridge whose charge does not fit does not read its client.
//
// A peer is known by its destination hash, and hashes cost nothing to make: a peer's share
// bounds what one hash holds, not what one party holds. So every stream also has a floor:
// what it may always hold whatever the destination's and the router's tallies say (the
// share of its own peer still counts). However many hashes fill the tallies, every other
// stream keeps a window's worth of room, and its data moves at the pace its reader sets
// instead of waiting for a resend per packet. The floor covers the stream and whoever its
// bytes move to (alongside) together, so that moving bytes out of a stream does not make
// room for more beyond the tallies. Floors go beyond the limits by at most their sum: a
// connection slot's floor for every connection, which the connection limits bound.
//
// A charge is set to what its holder holds after each change and given back whole when the
// holder goes (released, removed or destroyed): the tallies follow the holders as they change,
// and are never summed over them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/hash.h"

namespace streaming {

// What one destination holds of its peers' bytes at most: some thousand packets, enough for
// dozens of streams delivering at full speed to applications that read.
inline constexpr std::size_t kDestinationReceiveBudget = 32 * 1024 * 1024;
// What one remote peer's destination hash may hold of a destination's budget. It bounds one
// hash, not one party (a party can make any number of hashes): the floors keep every other
// stream's room.
inline constexpr std::size_t kPeerReceiveShare = kDestinationReceiveBudget / 4;
// What all the destinations of the router hold of their peers' bytes together.
inline constexpr std::size_t kRouterReceiveBudget = 4 * kDestinationReceiveBudget;
// What local clients of the router have written that the network has not taken yet, in all,
// and what of it may wait for one remote peer (by its destination hash).
inline constexpr std::size_t kRouterSendBudget = 32 * 1024 * 1024;
inline constexpr std::size_t kPeerSendShare = kRouterSendBudget / 4;
// What one stream may always hold, whatever the destination's and the router's tallies say:
// a window of packets (16 of 1,730 bytes) in order, or a window less the packet lost out of
// order within the three quarters out-of-order data may fill (30 KiB), with the last quarter
// left for the packet in front. So a stream whose reader keeps up never has a packet of a
// window refused.
inline constexpr std::size_t kStreamFloor = 40 * 1024;

// Bytes held against a limit.
struct ByteTally {
  std::size_t limit = 0;
  std::size_t held = 0;

  // What may still be added before the limit is passed.
  std::size_t room() const { return held < limit ? limit - held : 0; }
};

// How far a charge may fill the tallies it counts against, and its floor.
enum class Fill : std::uint8_t {
  Whole,  // in-order data: up to each limit
  // Out-of-order data: up to three quarters of each limit and of the floor. It cannot be
  // read before the data in front of it arrives, and that data must then find room: a
  // stream's own out-of-order data leaves the last quarter to what can be read. Others'
  // unread data may take a tally's last quarter too; the floor's is the stream's own.
  OutOfOrder,
};

// A limit shared among peers: its own tally, each peer's share of it, and the wider tally it
// counts against with others (the router's). One per destination for received bytes; one
// for the router's sent bytes.
class SharedBudget {
 public:
  // With the wider tally it shares with others (none: one of its own, of kRouterReceiveBudget).
  explicit SharedBudget(std::shared_ptr<ByteTally> router_total, std::size_t limit = kDestinationReceiveBudget,
                        std::size_t peer_share = kPeerReceiveShare);

  // How many bytes a new holder of the peer's with the floor given could add to the `held`
  // it would start with (see HeldBytes::room), the budget left as it is.
  std::size_t room_for(const common::Hash& peer, std::size_t held, std::size_t floor, Fill fill = Fill::Whole) const;
  // Whether a new holder of the peer's with the floor given may hold n bytes.
  bool fits(const common::Hash& peer, std::size_t n, Fill fill = Fill::Whole, std::size_t floor = 0) const {
    return n <= room_for(peer, 0, floor, fill);
  }

  const ByteTally& total() const { return own_; }
  const ByteTally& router_total() const { return *router_; }
  // What is held from (or for) the peer: 0 for a peer that has nothing held.
  std::size_t held_from(const common::Hash& peer) const;
  // What one peer may hold.
  std::size_t peer_share() const { return peer_share_; }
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
  // Bytes of (or for) the peer held within the budget, with the floor the holder may always
  // hold whatever the budget's own and wider tallies say (never beyond the peer's share).
  HeldBytes(std::shared_ptr<SharedBudget> budget, const common::Hash& peer, std::size_t floor = 0);
  // Bytes counted against the one tally alone.
  explicit HeldBytes(std::shared_ptr<ByteTally> tally);
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes();

  // A new charge of nothing against the same tallies, for a holder the bytes move to. It
  // shares this charge's floor: the floor bounds what the two (and any further alongside)
  // hold together.
  HeldBytes alongside() const;
  bool bound() const { return tally_ != nullptr; }
  std::size_t bytes() const { return bytes_; }
  // What every charge of the same peer in the budget holds together, this one included, in
  // constant time (held_from without the search); a lone tally's charge, its own bytes.
  std::size_t peer_bytes() const;
  // What this charge and those alongside it hold together.
  std::size_t floor_group_bytes() const;
  // Charges n bytes in all: the tallies grow or shrink by the difference.
  void set(std::size_t n);
  // How many bytes more than the charge holds now fit: within the peer's share, and within
  // the floor (with those alongside) or else every other tally, as far as the fill allows.
  // SIZE_MAX unbound.
  std::size_t room(Fill fill = Fill::Whole) const;
  // Whether n bytes more than the charge holds now fit (n <= room).
  bool fits(std::size_t n, Fill fill = Fill::Whole) const { return n <= room(fill); }

 private:
  void give_back();

  // What a charge and those alongside it hold together, against their one floor.
  struct FloorGroup {
    std::size_t floor = 0;
    std::size_t held = 0;
  };

  std::shared_ptr<ByteTally> tally_;        // the router-wide tally of every bound charge
  std::shared_ptr<SharedBudget> budget_;    // a budget's charge: the budget
  SharedBudget::Peers::iterator peer_{};    // and the peer's share of it (valid with budget_)
  std::shared_ptr<FloorGroup> floor_;       // with budget_
  std::size_t bytes_ = 0;
};

}  // namespace streaming
