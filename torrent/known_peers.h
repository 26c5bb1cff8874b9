#pragma once
// The peers a torrent heard of, and the order in which it dials them.
//
// Trackers, DHT nodes and peers name peers by the thousand, and a peer's exchange names
// made-up hashes at no cost. So each known peer belongs to its source: the tracker, DHT node
// or connected peer that named it (kDirectSource for a peer that came to us, and for peers
// given by hand). Dials take turns round the sources, one peer of a source per turn, and
// round each source's peers in the order they came: a source that named thousands has one
// turn in each round as one that named a single peer has, and a peer named later waits for a
// round of the sources, not for every peer named before it. A peer named again by a source
// that holds fewer peers moves to that source, and takes its turn there.
//
// A full list still takes new peers: one of the peers not reached (none of our dials of it
// completed its handshake since it was named, or since it last failed or was turned out
// idle) is let go, the oldest of the source that holds the most of them; a newcomer of that
// very source is refused instead, as it would only take its own source's place. Peers reached stay;
// a peer's back-off is kept apart (TorrentBackoffs) and outlives its entry here.
//
// Every operation is logarithmic in the peers, but for the dial turns, which look at each
// peer at most once per call. At a full list, a peer named by the source that holds the most
// peers not reached is refused in constant time, without looking it up, while no source holds
// two peers more than that one (so that it could be no known peer that moves): a tracker reply
// naming thousands then costs about what it cost when a full list took nobody. Beside a source
// that holds two more, each peer named is looked up: it may be one of that source's, which moves.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/hash.h"

namespace router {

// The source of the peers that came to us, and of peers given without a source.
inline constexpr common::Hash kDirectSource{};

class KnownPeers {
 public:
  struct Entry {
    common::Hash peer;
    common::Hash source;
    std::uint64_t seq = 0;  // when it joined its source: its place in the source's round
    bool reached = false;
  };

  // Iterates the peers: in the order they came, but for a peer let go, whose place the last
  // one takes.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = common::Hash;
    using difference_type = std::ptrdiff_t;
    using pointer = const common::Hash*;
    using reference = const common::Hash&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Entry>::const_iterator it) : it_(it) {}
    reference operator*() const { return it_->peer; }
    pointer operator->() const { return &it_->peer; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    std::vector<Entry>::const_iterator it_;
  };

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  const common::Hash& operator[](std::size_t i) const { return entries_[i].peer; }
  const common::Hash& front() const { return entries_.front().peer; }
  bool contains(const common::Hash& peer) const { return index_.contains(peer); }
  // The peer's entry, or null.
  const Entry* find(const common::Hash& peer) const;

  // Adds a peer not known yet; at `capacity` a peer not reached is let go for it, and with
  // none to let go the new one is not taken. A known peer named by a source that holds fewer
  // peers than its own moves there. True when the peer was added.
  bool add(const common::Hash& peer, const common::Hash& source = kDirectSource,
           std::size_t capacity = static_cast<std::size_t>(-1)) {
    // A reply naming thousands for the source that holds the most peers not reached costs a
    // few compares per peer, not a look-up.
    if (changes_nothing(source, capacity)) return false;
    return add_looked_up(peer, source, capacity);
  }

  // A dial of ours completed its handshake with the peer: it is kept.
  void mark_reached(const common::Hash& peer) { set_reached(peer, true); }
  // A dial of ours failed, or a connection of the peer was turned out idle: it may be let go.
  void mark_not_reached(const common::Hash& peer) { set_reached(peer, false); }

  // Up to `want` peers for which `dialable` holds, in turn: each from the next source after
  // the one dialled last, and of that source the next peer after the one it gave last. The
  // peers looked at and passed over lose their turn in this round. Each peer is looked at
  // at most once per call.
  std::vector<common::Hash> take_dial_turns(std::size_t want, const std::function<bool(const common::Hash&)>& dialable);

  // The number of sources (for tests).
  std::size_t sources() const { return lanes_.size(); }

 private:
  // The order of common::Hash (its bytes from the first), compared eight bytes at a time: a
  // look-up among 2,000 hashes is a few word compares per node instead of a call to memcmp.
  struct HashLess {
    static std::uint64_t load(const common::Hash& h, std::size_t i) {
      std::uint64_t w = 0;
      std::memcpy(&w, h.bytes.data() + 8 * i, sizeof w);
      return w;
    }
    // Bytes 8i..8i+7 as one number whose first byte counts most.
    static std::uint64_t word(const common::Hash& h, std::size_t i) {
      const std::uint64_t w = load(h, i);
      if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
      return w;
    }
    static bool same(const common::Hash& a, const common::Hash& b) {
      return ((load(a, 0) ^ load(b, 0)) | (load(a, 1) ^ load(b, 1)) | (load(a, 2) ^ load(b, 2)) |
              (load(a, 3) ^ load(b, 3))) == 0;
    }
    bool operator()(const common::Hash& a, const common::Hash& b) const {
      for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t x = word(a, i), y = word(b, i);
        if (x != y) return x < y;
      }
      return false;
    }
  };
  // (peers not reached, source), the most peers first, and of sources that hold as many the
  // greater hash first: the first is the source to let go of.
  using UnreachedKey = std::pair<std::size_t, common::Hash>;
  struct MostUnreachedFirst {
    bool operator()(const UnreachedKey& a, const UnreachedKey& b) const {
      return a.first != b.first ? a.first > b.first : HashLess{}(b.second, a.second);
    }
  };

  // The peers of one source, by seq: those reached and those not, and the source's place in
  // its round.
  struct Lane {
    std::map<std::uint64_t, std::uint32_t> reached;    // seq: position in entries_
    std::map<std::uint64_t, std::uint32_t> unreached;  // seq: position in entries_
    std::uint64_t cursor = 0;                          // seq of the peer looked at last

    std::size_t size() const { return reached.size() + unreached.size(); }
  };
  using Lanes = std::map<common::Hash, Lane, HashLess>;

  void set_reached(const common::Hash& peer, bool reached);
  // The source's lane changed; it held `before` peers not reached.
  void recount_unreached(const common::Hash& source, const Lane& lane, std::size_t before);
  // A lane's size went from `from` to `to` (0: no lane).
  void resize_lane(std::size_t from, std::size_t to);
  // True when adding a peer of this source could change nothing, known or not: the list is
  // full, the source holds the most peers not reached (so a newcomer of it is refused), and no
  // lane holds two peers more than its own (a known peer moves only to a source that holds at
  // least two fewer than its own).
  bool changes_nothing(const common::Hash& source, std::size_t capacity) const {
    if (entries_.size() < capacity || by_unreached_.empty()) return false;
    const auto& [most, peers] = *by_unreached_.begin();
    return HashLess::same(most.second, source) && peers + 1 >= largest_lane_;
  }
  // add() past changes_nothing: the peer is looked up.
  bool add_looked_up(const common::Hash& peer, const common::Hash& source, std::size_t capacity);
  void link(std::uint32_t pos);    // entries_[pos] joins its source's lane
  void unlink(std::uint32_t pos);  // entries_[pos] leaves its source's lane (the lane goes when empty)
  void remove(std::uint32_t pos);  // the last entry takes its place
  // Lets go of the oldest peer not reached of the source that holds the most of them; false
  // when every peer was reached.
  bool let_go_one();

  std::vector<Entry> entries_;
  std::map<common::Hash, std::uint32_t, HashLess> index_;  // peer: position in entries_
  Lanes lanes_;                                            // by source
  // (peers not reached, source): the source's lane size (reached and not), for every source
  // that has peers not reached.
  std::map<UnreachedKey, std::size_t, MostUnreachedFirst> by_unreached_;
  // lanes_of_size_[n]: the number of lanes of n peers; largest_lane_: the largest n of them.
  std::vector<std::uint32_t> lanes_of_size_;
  std::size_t largest_lane_ = 0;
  std::optional<common::Hash> last_source_;  // the source dialled last
  std::uint64_t next_seq_ = 1;
};

}  // namespace router
