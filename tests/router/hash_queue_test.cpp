// The candidates list of a lookup against a plain list taken from the front and searched
// from end to end.
#include "router/hash_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace router {
namespace {

// Puts n little-endian into the first four bytes, so every n below 2^32 gives its own hash; for
// example, n = 258 sets bytes 0 and 1 to 2 and 1. The other bytes are left as a default Hash holds
// them, the same for every n.
common::Hash hash_n(std::uint32_t n) {
  common::Hash h;
  for (std::size_t i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

// Compares each view of the queue with the reference (size, emptiness, equality with a vector,
// iteration, indexing and front), then checks contains() for every hash_n below range. A hash that
// stays findable after its last copy was taken, or one missed while a repeat remains, fails under
// the step's name.
void expect_same(const HashQueue& q, const std::vector<common::Hash>& reference, std::uint32_t range,
                 const std::string& step) {
  ASSERT_EQ(q.size(), reference.size()) << step;
  ASSERT_EQ(q.empty(), reference.empty()) << step;
  EXPECT_TRUE(q == reference) << step;
  EXPECT_TRUE(std::equal(q.begin(), q.end(), reference.begin(), reference.end())) << step;
  for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(q[i], reference[i]) << step << " at " << i;
  // front() is only checked on a non-empty list, because there is nothing to read otherwise.
  if (!reference.empty()) {
    EXPECT_EQ(q.front(), reference.front()) << step;
  }
  for (std::uint32_t n = 0; n < range; ++n) {
    const bool listed = std::find(reference.begin(), reference.end(), hash_n(n)) != reference.end();
    ASSERT_EQ(q.contains(hash_n(n)), listed) << step << " hash " << n;
  }
}

TEST(HashQueue, HoldsWhatAListTakenFromTheFrontHolds) {
  HashQueue q;
  std::vector<common::Hash> reference;
  auto push = [&](std::uint32_t n) {
    q.push_back(hash_n(n));
    reference.push_back(hash_n(n));
  };
  // Stops once the reference is empty, so pop(150) or pop(10) on a shorter list never calls
  // pop_front on an empty queue.
  auto pop = [&](std::size_t k) {
    for (std::size_t i = 0; i < k && !reference.empty(); ++i) {
      q.pop_front();
      reference.erase(reference.begin());
    }
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"empty", [] {}},
      {"given as a list", [&] {
         // Hash 3 appears twice, so taking the first copy must leave contains(3) true until the
         // second copy is taken too.
         q = {hash_n(3), hash_n(1), hash_n(3)};
         reference = {hash_n(3), hash_n(1), hash_n(3)};
       }},
      {"the first of a repeated hash taken", [&] { pop(1); }},
      {"the last of it taken", [&] { pop(2); }},
      {"200 appended, every third a repeat", [&] { for (std::uint32_t n = 0; n < 200; ++n) push(n % 3 == 0 ? 7 : n); }},
      {"taken past the point where the front is dropped", [&] { pop(150); }},
      {"appended after that", [&] { for (std::uint32_t n = 300; n < 320; ++n) push(n); }},
      {"assigned anew from a vector", [&] {
         const std::vector<common::Hash> fresh = {hash_n(9), hash_n(8), hash_n(9), hash_n(2)};
         q = fresh;
         reference = fresh;
       }},
      {"assigned from a range", [&] {
         const std::vector<common::Hash> fresh = {hash_n(1), hash_n(2), hash_n(3), hash_n(4)};
         q.assign(fresh.begin() + 1, fresh.end());
         reference.assign(fresh.begin() + 1, fresh.end());
       }},
      {"taken to the end", [&] { pop(10); }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_same(q, reference, 400, step.name);
  }

  // The fixed seed makes a failing round repeat. Pushed values come from 0..399, the same range
  // expect_same probes, so repeats and rounds that empty the list both occur.
  std::mt19937 rng(67);
  for (int round = 0; round < 20; ++round) {
    for (std::uint32_t i = 0, n = static_cast<std::uint32_t>(rng() % 300); i < n; ++i) push(static_cast<std::uint32_t>(rng() % 400));
    pop(rng() % 300);
    expect_same(q, reference, 400, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace router
