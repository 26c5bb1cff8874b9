// The index of expected tags against a plain list of the same entries: every lookup names
// exactly the entries of its tag, through growth, shrinking and erasure inside long runs of
// tags that share one slot (wrapping past the end of the table), and its memory follows
// what it holds.
#include "ratchet/tag_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/siphash.h"
#include "tests/ratchet/test_util.h"

namespace ratchet {
namespace {

struct Entry {
  SessionTag tag;
  std::uint32_t owner;
  std::uint32_t index;
};

using Place = std::pair<std::uint32_t, std::uint32_t>;

std::vector<Place> places_in(const TagIndex& index, const SessionTag& tag) {
  std::vector<Place> out;
  index.for_each(tag, [&](std::uint32_t owner, std::uint32_t i) { out.emplace_back(owner, i); });
  std::ranges::sort(out);
  return out;
}

std::vector<Place> places_in(const std::vector<Entry>& list, const SessionTag& tag) {
  std::vector<Place> out;
  for (const Entry& e : list) {
    if (e.tag == tag) out.emplace_back(e.owner, e.index);
  }
  std::ranges::sort(out);
  return out;
}

// Every tag of the list (and one never added) finds exactly its own entries, and the table
// is no larger than its bound: at most three quarters full, and at most eight slots per
// entry above the smallest table.
void expect_same(const TagIndex& index, const std::vector<Entry>& list, const SessionTag& absent) {
  ASSERT_EQ(index.size(), list.size());
  for (const Entry& e : list) ASSERT_EQ(places_in(index, e.tag), places_in(list, e.tag));
  EXPECT_TRUE(places_in(index, absent).empty());
  if (list.empty()) {
    EXPECT_EQ(index.slot_count(), 0u);
  } else {
    EXPECT_LE(index.size() * 4, index.slot_count() * 3);
    EXPECT_LE(index.slot_count(), std::max<std::size_t>(128, 8 * index.size()));
  }
}

// n tags whose keyed hash ends in the same 10 bits: one home slot in every table of up to
// 1,024 slots, the last one, so that their run wraps to the front.
std::vector<SessionTag> colliding_tags(const TagIndexKey& key, std::size_t n, std::mt19937_64& rng) {
  std::vector<SessionTag> tags;
  while (tags.size() < n) {
    const std::uint64_t word = rng();
    SessionTag tag;
    std::memcpy(tag.data(), &word, tag.size());
    if ((*crypto::siphash_2_4(key, tag) & 1023) == 1023) tags.push_back(tag);
  }
  return tags;
}

TEST(TagIndex, NamesExactlyTheEntriesOfATagThroughCollisionsGrowthAndErasure) {
  const TagIndexKey key = test::tag_key();
  std::mt19937_64 rng(5);
  const SessionTag absent = colliding_tags(key, 1, rng).front();
  for (const bool colliding : {true, false}) {
    SCOPED_TRACE(colliding ? "one home slot" : "random tags");
    TagIndex index(key);
    std::vector<Entry> list;
    std::vector<SessionTag> tags = colliding_tags(key, 200, rng);
    if (!colliding) {
      for (SessionTag& t : tags) {
        const std::uint64_t word = rng();
        std::memcpy(t.data(), &word, t.size());
      }
    }
    // Each tag under a session, some twice under another session too, and one entry added
    // twice over (two reply tags of one value).
    for (std::size_t i = 0; i < tags.size(); ++i) {
      list.push_back({tags[i], 1 + static_cast<std::uint32_t>(i % 7), static_cast<std::uint32_t>(i)});
      if (i % 5 == 0) list.push_back({tags[i], 9, static_cast<std::uint32_t>(i)});
    }
    list.push_back({tags[3], kReplyTagOwner, 0});
    list.push_back({tags[3], kReplyTagOwner, 0});
    for (const Entry& e : list) index.insert(index.hash(e.tag), e.owner, e.index);
    index.insert(index.hash(tags[0]), 0, 0);  // owner 0 names no session: not indexed
    expect_same(index, list, absent);

    // Absent entries are not erased: another owner, another index, a tag never added.
    EXPECT_FALSE(index.erase(index.hash(tags[1]), 8, 1));
    EXPECT_FALSE(index.erase(index.hash(tags[1]), 2, 2));
    EXPECT_FALSE(index.erase(index.hash(absent), 2, 1));
    expect_same(index, list, absent);

    // Erased in random order, checked after each: the runs close up without losing anyone.
    std::ranges::shuffle(list, rng);
    bool grown_again = false;
    while (!list.empty()) {
      const Entry e = list.back();
      list.pop_back();
      ASSERT_TRUE(index.erase(index.hash(e.tag), e.owner, e.index));
      expect_same(index, list, absent);
      // Once, after it shrank: it grows again, within the same bound.
      if (list.size() == 60 && !grown_again) {
        grown_again = true;
        for (std::size_t i = 0; i < 100; ++i) {
          list.push_back({tags[i], 20, static_cast<std::uint32_t>(1000 + i)});
          index.insert(index.hash(tags[i]), 20, static_cast<std::uint32_t>(1000 + i));
        }
        expect_same(index, list, absent);
      }
    }
  }
}

// The tags are hashed with SipHash-2-4 under the index's own key: another key places them
// elsewhere, so that tags chosen to share a slot under one key are spread under another.
TEST(TagIndex, HashesUnderItsOwnKey) {
  const TagIndexKey key = test::tag_key();
  TagIndexKey other = key;
  other[0] ^= 1;
  std::mt19937_64 rng(9);
  const std::vector<SessionTag> tags = colliding_tags(key, 32, rng);
  TagIndex index(key), elsewhere(other);
  std::size_t same_home_elsewhere = 0;
  for (const SessionTag& tag : tags) {
    EXPECT_EQ(index.hash(tag), *crypto::siphash_2_4(key, tag));
    EXPECT_EQ(elsewhere.hash(tag), *crypto::siphash_2_4(other, tag));
    if ((elsewhere.hash(tag) & 1023) == 1023) ++same_home_elsewhere;
  }
  EXPECT_LT(same_home_elsewhere, 3u);
}

// One time per session, the earliest first; a time replaced or cleared leaves no trace.
TEST(TagIndex, GapTimesComeOutEarliestFirst) {
  TagIndex index;
  const struct {
    std::uint32_t owner;
    std::uint64_t before, until;
  } steps[] = {{5, 0, 1100}, {6, 0, 1050}, {7, 0, 1050}, {5, 1100, 1040}, {6, 1050, 0}, {0, 0, 900}};
  for (const auto& s : steps) index.set_gap_until(s.owner, s.before, s.until);
  EXPECT_EQ(index.sessions_with_gaps(), 2u);
  EXPECT_FALSE(index.first_aged_gap(1040));  // kept until 1040: aged only after it
  const auto first = index.first_aged_gap(1041);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->owner, 5u);
  EXPECT_EQ(first->until, 1040u);
  index.set_gap_until(5, 1040, 0);
  EXPECT_FALSE(index.first_aged_gap(1050));
  ASSERT_TRUE(index.first_aged_gap(1051));
  EXPECT_EQ(index.first_aged_gap(1051)->owner, 7u);
  index.set_gap_until(7, 1050, 0);
  EXPECT_EQ(index.sessions_with_gaps(), 0u);
  EXPECT_FALSE(index.first_aged_gap(5000));
}

}  // namespace
}  // namespace ratchet
