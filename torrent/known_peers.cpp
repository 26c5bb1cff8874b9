// The known peers of a torrent, their sources and the dial turns.
#include "torrent/known_peers.h"

#include <algorithm>

namespace router {

const KnownPeers::Entry* KnownPeers::find(const common::Hash& peer) const {
  const auto it = index_.find(peer);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void KnownPeers::recount_unreached(const common::Hash& source, const Lane& lane, std::size_t before) {
  const std::size_t after = lane.unreached.size();
  if (before == 0) {
    if (after != 0) by_unreached_.emplace(UnreachedKey{after, source}, lane.size());
    return;
  }
  if (before == after) {
    // Only a peer reached came or went: the source keeps its place, with its new size.
    by_unreached_.find(UnreachedKey{after, source})->second = lane.size();
    return;
  }
  // The source's node moves to its new count: no allocation for a count that changes with
  // every peer a reply names.
  auto node = by_unreached_.extract(UnreachedKey{before, source});
  if (after == 0) return;
  node.key().first = after;
  node.mapped() = lane.size();
  by_unreached_.insert(std::move(node));
}

void KnownPeers::resize_lane(std::size_t from, std::size_t to) {
  if (from != 0) lanes_of_size_[from] -= 1;
  if (to != 0) {
    if (to >= lanes_of_size_.size()) lanes_of_size_.resize(to + 1, 0);
    lanes_of_size_[to] += 1;
  }
  largest_lane_ = std::max(largest_lane_, to);
  // A lane grows or shrinks by one peer at a time, so the largest size falls by one at most.
  while (largest_lane_ != 0 && lanes_of_size_[largest_lane_] == 0) largest_lane_ -= 1;
}

void KnownPeers::link(std::uint32_t pos) {
  const Entry& e = entries_[pos];
  Lane& lane = lanes_[e.source];
  const std::size_t before = lane.unreached.size();
  // A peer that joins its lane has the newest seq: it goes at the end.
  auto& to = e.reached ? lane.reached : lane.unreached;
  to.emplace_hint(to.end(), e.seq, pos);
  resize_lane(lane.size() - 1, lane.size());
  recount_unreached(e.source, lane, before);
}

void KnownPeers::unlink(std::uint32_t pos) {
  const Entry& e = entries_[pos];
  const auto it = lanes_.find(e.source);
  Lane& lane = it->second;
  const std::size_t before = lane.unreached.size();
  (e.reached ? lane.reached : lane.unreached).erase(e.seq);
  resize_lane(lane.size() + 1, lane.size());
  recount_unreached(e.source, lane, before);
  if (lane.size() == 0) lanes_.erase(it);
}

void KnownPeers::remove(std::uint32_t pos) {
  unlink(pos);
  index_.erase(entries_[pos].peer);
  const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
  if (pos != last) {
    // The last entry takes the place: its position is updated where it is kept.
    entries_[pos] = std::move(entries_[last]);
    const Entry& moved = entries_[pos];
    index_[moved.peer] = pos;
    Lane& lane = lanes_.at(moved.source);
    (moved.reached ? lane.reached : lane.unreached)[moved.seq] = pos;
  }
  entries_.pop_back();
}

bool KnownPeers::let_go_one() {
  if (by_unreached_.empty()) return false;
  const Lane& lane = lanes_.at(by_unreached_.begin()->first.second);
  remove(lane.unreached.begin()->second);
  return true;
}

bool KnownPeers::add_looked_up(const common::Hash& peer, const common::Hash& source, std::size_t capacity) {
  // One descent finds the peer or the place where it goes.
  auto at = index_.lower_bound(peer);
  if (at != index_.end() && !index_.key_comp()(peer, at->first)) {
    const std::uint32_t pos = at->second;
    Entry& e = entries_[pos];
    if (e.source == source) return false;
    const std::size_t from = lanes_.at(e.source).size();
    const auto to = lanes_.find(source);
    // Moved only while that makes its new source hold fewer than its old one did: a peer
    // named by two sources does not go back and forth between them.
    if ((to == lanes_.end() ? 0 : to->second.size()) + 1 < from) {
      unlink(pos);
      e.source = source;
      e.seq = next_seq_++;
      link(pos);
    }
    return false;
  }
  if (entries_.size() >= capacity) {
    // A source that already holds the most peers not reached would only trade its own
    // oldest for its newest: its newcomer is refused at once, not a turnover.
    if (!by_unreached_.empty() && by_unreached_.begin()->first.second == source) return false;
    if (!let_go_one()) return false;
    at = index_.lower_bound(peer);  // the peer let go may have been the one `at` named
  }
  const auto pos = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(Entry{peer, source, next_seq_++, false});
  index_.emplace_hint(at, peer, pos);
  link(pos);
  return true;
}

void KnownPeers::set_reached(const common::Hash& peer, bool reached) {
  const auto it = index_.find(peer);
  if (it == index_.end()) return;
  Entry& e = entries_[it->second];
  if (e.reached == reached) return;
  Lane& lane = lanes_.at(e.source);
  const std::size_t before = lane.unreached.size();
  (e.reached ? lane.reached : lane.unreached).erase(e.seq);
  e.reached = reached;
  (e.reached ? lane.reached : lane.unreached).emplace(e.seq, it->second);
  recount_unreached(e.source, lane, before);
}

std::vector<common::Hash> KnownPeers::take_dial_turns(std::size_t want,
                                                      const std::function<bool(const common::Hash&)>& dialable) {
  std::vector<common::Hash> out;
  if (want == 0 || lanes_.empty()) return out;
  // A source's walk in this call: its peers by seq from the one after its cursor, round to
  // the start, each looked at at most once. dialable changes no lane, so a walk keeps its
  // place in the lane's two maps from one turn to the next instead of searching them again.
  struct Walk {
    Lanes::iterator it;
    std::map<std::uint64_t, std::uint32_t>::const_iterator r, u;  // in reached, unreached
    std::size_t walked = 0;
  };
  const auto walk_of = [](Lanes::iterator it) {
    const Lane& lane = it->second;
    return Walk{it, lane.reached.upper_bound(lane.cursor), lane.unreached.upper_bound(lane.cursor)};
  };
  // The position in entries_ of the walk's next peer, to which the lane's cursor moves; none
  // once every peer of the lane was looked at.
  const auto next = [](Walk& w) -> std::optional<std::uint32_t> {
    Lane& lane = w.it->second;
    if (w.walked >= lane.size()) return std::nullopt;
    if (w.r == lane.reached.end() && w.u == lane.unreached.end()) {
      w.r = lane.reached.begin();
      w.u = lane.unreached.begin();
    }
    const bool reached_first = w.u == lane.unreached.end() || (w.r != lane.reached.end() && w.r->first < w.u->first);
    auto& from = reached_first ? w.r : w.u;
    lane.cursor = from->first;
    const std::uint32_t pos = from->second;
    ++from;
    ++w.walked;
    return pos;
  };
  // The sources in turn, from the one after the source dialled last.
  std::vector<Walk> round;
  round.reserve(lanes_.size());
  const auto start = last_source_ ? lanes_.upper_bound(*last_source_) : lanes_.begin();
  for (auto it = start; it != lanes_.end(); ++it) round.push_back(walk_of(it));
  for (auto it = lanes_.begin(); it != start; ++it) round.push_back(walk_of(it));
  while (out.size() < want && !round.empty()) {
    // The sources that gave a peer in this round have a turn in the next.
    std::vector<Walk> next_round;
    for (Walk& w : round) {
      if (out.size() >= want) break;
      while (const std::optional<std::uint32_t> pos = next(w)) {
        const common::Hash& peer = entries_[*pos].peer;
        if (!dialable(peer)) continue;
        out.push_back(peer);
        last_source_ = w.it->first;
        next_round.push_back(w);
        break;
      }
    }
    round = std::move(next_round);
  }
  return out;
}

}  // namespace router
