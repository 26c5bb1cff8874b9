// The queue of messages waiting for links against a plain list: its counts (in all, per
// peer, the earliest time) after every kind of change, and the order of what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "router/peer_records.h"

namespace router {
namespace {

// Only bytes 0 and 31 are set from n, so for example n = 3 gives bytes[0] = 3 and bytes[31] = 0,
// and n = 256 gives bytes[0] = 0 and bytes[31] = 1.
common::Hash peer_n(std::uint32_t n) {
  common::Hash h;
  h.bytes[0] = static_cast<std::uint8_t>(n);
  h.bytes[31] = static_cast<std::uint8_t>(n >> 8);
  return h;
}

// The payload carries id and queued_ms, so comparing payloads tells entries apart, and bytes is
// given separately, so the byte counts check the recorded size and not the payload's.
PendingPeerSend send_of(std::uint32_t peer, std::uint32_t id, std::uint64_t queued_ms, std::size_t bytes) {
  return PendingPeerSend{peer_n(peer), id, 0, i2np::I2npPayload{i2np::I2npPayload::DeliveryStatus{id, queued_ms}},
                         queued_ms, bytes};
}

// Every expected figure is recomputed from the reference list, so any change to the queue is
// checked the same way.
void expect_same(const PendingSends& q, const std::vector<PendingPeerSend>& reference, const std::string& step) {
  ASSERT_EQ(q.size(), reference.size()) << step;
  EXPECT_EQ(q.empty(), reference.empty()) << step;
  std::size_t total = 0;
  std::optional<std::uint64_t> earliest;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(q[i].peer, reference[i].peer) << step << " at " << i;
    EXPECT_EQ(q[i].msg_id, reference[i].msg_id) << step << " at " << i;
    EXPECT_EQ(q[i].payload, reference[i].payload) << step << " at " << i;
    total += reference[i].bytes;
    // value_or seeds the minimum with the first entry's time, so an empty reference leaves
    // earliest as nullopt.
    earliest = std::min(earliest.value_or(reference[i].queued_ms), reference[i].queued_ms);
  }
  EXPECT_EQ(q.bytes(), total) << step;
  EXPECT_EQ(q.earliest_queued_ms(), earliest) << step;
  // Peers 0 to 11 cover every peer pushed: 0 to 9 by the fixed steps and rng() % 12 in the rounds.
  for (std::uint32_t p = 0; p < 12; ++p) {
    std::size_t of_peer = 0, count = 0;
    for (const PendingPeerSend& s : reference) {
      if (s.peer == peer_n(p)) {
        of_peer += s.bytes;
        ++count;
      }
    }
    EXPECT_EQ(q.bytes_for(peer_n(p)), of_peer) << step << " peer " << p;
    EXPECT_EQ(q.holds_for(peer_n(p)), count > 0) << step << " peer " << p;
  }
}

TEST(PendingSends, CountsWhatAPlainListHolds) {
  PendingSends q;
  std::vector<PendingPeerSend> reference;
  std::uint32_t id = 0;
  // Ids count up from 1, so each entry's msg_id is unique and identifies it in the taken lists.
  auto push = [&](std::uint32_t peer, std::uint64_t queued_ms, std::size_t bytes) {
    q.push_back(send_of(peer, ++id, queued_ms, bytes));
    reference.push_back(send_of(peer, id, queued_ms, bytes));
  };
  auto remove_if = [&](const std::function<bool(const PendingPeerSend&)>& pred) {
    std::vector<PendingPeerSend> taken;
    // The predicate may take the entry it removes.
    const std::size_t removed = q.erase_if([&](PendingPeerSend& s) {
      if (!pred(s)) return false;
      taken.push_back(std::move(s));
      return true;
    });
    std::vector<PendingPeerSend> expected_taken;
    std::erase_if(reference, [&](const PendingPeerSend& s) {
      if (!pred(s)) return false;
      expected_taken.push_back(s);
      return true;
    });
    EXPECT_EQ(removed, expected_taken.size());
    ASSERT_EQ(taken.size(), expected_taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].msg_id, expected_taken[i].msg_id);
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // Traced: after the four pushes, total 1117 and earliest 400; taking the two entries at 400
  // leaves 107 bytes and earliest 500; taking peer 3 leaves only peer 1's 100 bytes.
  const std::vector<Step> steps = {
      {"empty", [] {}},
      {"three peers, times out of order", [&] {
         push(1, 500, 100);
         push(2, 400, 10);
         push(1, 400, 1000);
         push(3, 900, 7);
       }},
      {"the earliest two taken", [&] { remove_if([](const PendingPeerSend& s) { return s.queued_ms == 400; }); }},
      {"a peer's last entry taken", [&] { remove_if([](const PendingPeerSend& s) { return s.peer == peer_n(3); }); }},
      {"nothing taken", [&] { remove_if([](const PendingPeerSend&) { return false; }); }},
      {"equal times", [&] {
         // Bytes 50 to 59 add 545, for 645 in all, and the earliest stays 500 from peer 1's
         // remaining entry.
         for (std::uint32_t p = 0; p < 10; ++p) push(p, 600, 50 + p);
       }},
      {"one of the equal times", [&] { remove_if([](const PendingPeerSend& s) { return s.peer == peer_n(4); }); }},
      {"cleared", [&] { q.clear(); reference.clear(); }},
      {"after clearing", [&] { push(7, 1, 1); push(7, 2, 2); }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_same(q, reference, step.name);
  }

  // A fixed seed makes every round repeat exactly.
  std::mt19937 rng(67);
  for (int round = 0; round < 30; ++round) {
    for (int i = 0, n = static_cast<int>(rng() % 200); i < n; ++i) {
      push(static_cast<std::uint32_t>(rng() % 12), 1000 + rng() % 50, 1 + rng() % 4000);
    }
    const auto cut = static_cast<std::uint32_t>(rng());
    // Removing about a third of the entries, scattered by id, checks the order of what remains.
    remove_if([&](const PendingPeerSend& s) { return (s.msg_id ^ cut) % 3 == 0; });
    expect_same(q, reference, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace router
