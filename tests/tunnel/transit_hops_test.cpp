// The hops a router serves and their index by receive id, against a plain list searched
// from the front: every look-up after every kind of change finds the hop a walk would.
#include "tunnel/transit_hops.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tunnel {
namespace {

TransitHop hop_of(std::uint32_t id, std::uint32_t tag) {
  TransitHop h;
  h.receive_tunnel_id = id;
  h.next_tunnel_id = tag;  // tells hops of one id apart
  h.expires_s = tag;
  return h;
}

// The first hop of the reference list receiving on the id, as the hops compare, or none.
const TransitHop* first_of(const std::vector<TransitHop>& reference, std::uint32_t id) {
  for (const TransitHop& h : reference) {
    if (h.receive_tunnel_id == id) return &h;
  }
  return nullptr;
}

void expect_same(const TransitHops& hops, const std::vector<TransitHop>& reference,
                 const std::vector<std::uint32_t>& ids, const std::string& step) {
  ASSERT_EQ(hops.size(), reference.size()) << step;
  for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(hops[i], reference[i]) << step << " at " << i;
  for (std::uint32_t id : ids) {
    const TransitHop* want = first_of(reference, id);
    const TransitHop* got = hops.find(id);
    ASSERT_EQ(got == nullptr, want == nullptr) << step << " id " << id;
    if (got != nullptr) {
      // The very hop of the list, not only one alike.
      EXPECT_EQ(got, &hops[static_cast<std::size_t>(want - reference.data())]) << step << " id " << id;
      EXPECT_EQ(*got, *want) << step << " id " << id;
    }
  }
}

TEST(TransitHops, ALookUpFindsTheFirstHopOfItsIdAfterEveryChange) {
  TransitHops hops;
  std::vector<TransitHop> reference;
  std::uint32_t tag = 0;
  auto add = [&](std::uint32_t id) {
    hops.push_back(hop_of(id, ++tag));
    reference.push_back(hop_of(id, tag));
  };
  auto remove_if = [&](auto pred) {
    const std::size_t expected = std::erase_if(reference, pred);
    EXPECT_EQ(hops.erase_if(pred), expected);
  };
  const std::vector<std::uint32_t> ids = {0, 1, 2, 3, 5, 7, 9, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  std::vector<std::uint32_t> asked = ids;
  asked.push_back(4);  // never added

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"empty", [] {}},
      {"one of each id, out of order",
       [&] {
         for (std::uint32_t id : {9u, 0xFFFFFFFFu, 0u, 5u, 0x80000000u, 1u, 0x7FFFFFFFu, 3u}) add(id);
       }},
      {"second hops of taken ids", [&] { for (std::uint32_t id : {5u, 0u, 0xFFFFFFFFu, 5u}) add(id); }},
      {"the first hop of a repeated id removed", [&] { remove_if([](const TransitHop& h) { return h.expires_s == 4; }); }},
      {"the front hop removed", [&] { hops.erase(hops.begin()); reference.erase(reference.begin()); }},
      {"the last hop removed", [&] { hops.erase(hops.end() - 1); reference.pop_back(); }},
      {"every other hop removed",
       [&] { remove_if([](const TransitHop& h) { return h.expires_s % 2 == 0; }); }},
      {"nothing removed", [&] { remove_if([](const TransitHop&) { return false; }); }},
      {"hops added after removals", [&] { for (std::uint32_t id : {2u, 9u, 0xFFFFFFFEu, 2u, 7u}) add(id); }},
      {"an empty hop at the end, its id set as it is made",
       [&] {
         hops.emplace_back().expires_s = ++tag;
         reference.push_back(TransitHop{});
         reference.back().expires_s = tag;
       }},
      {"everything removed", [&] { remove_if([](const TransitHop&) { return true; }); }},
      {"added again", [&] { for (std::uint32_t id : {3u, 3u, 1u}) add(id); }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_same(hops, reference, asked, step.name);
  }

  // Thousands of hops, ids drawn from a narrow range so that many repeat, removed and added
  // in rounds.
  std::mt19937 rng(67);
  std::vector<std::uint32_t> many;
  for (std::uint32_t id = 0; id < 3000; ++id) many.push_back(id);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 1000; ++i) add(static_cast<std::uint32_t>(rng() % 3000));
    const auto cut = static_cast<std::uint32_t>(rng());
    remove_if([&](const TransitHop& h) { return (h.expires_s ^ cut) % 3 == 0; });
    expect_same(hops, reference, many, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace tunnel
