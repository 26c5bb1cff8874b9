// A connection's pace and the bytes moved over it: the window of the bytes, the requests a
// connection may hold and the smoothed time of its blocks.
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "torrent/peer_pace.h"

namespace torrent_test {
namespace {

using router::BlockPace;
using router::MovedBytes;

constexpr std::uint64_t kBase = 1'000'000'000;  // a step boundary (kMovedStepMs divides it)
static_assert(kBase % router::kMovedStepMs == 0);

TEST(MovedBytes, CountsTheStepsOfTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> adds;  // (ms after kBase, bytes)
    std::uint64_t at_ms;                                         // after kBase
    std::uint64_t in_window;
    std::uint64_t quiet_from_ms;  // after kBase; 0: none ever moved
  };
  const Case cases[] = {
      {"nothing moved", {}, 50'000, 0, 0},
      {"at once", {{5'000, 100}}, 5'000, 100, 120'000},
      {"in the last step of the window", {{5'000, 100}}, 119'999, 100, 120'000},
      {"its step left the window", {{5'000, 100}}, 120'000, 0, 120'000},
      {"two steps, the older gone", {{0, 100}, {45'000, 50}}, 125'000, 50, 160'000},
      {"two steps, both gone", {{0, 100}, {45'000, 50}}, 165'000, 0, 160'000},
      {"the same step adds up", {{1'000, 100}, {19'999, 23}}, 30'000, 123, 120'000},
      {"a gap longer than the window forgets the old", {{0, 100}, {500'000, 7}}, 500'000, 7, 620'000},
      // Seven steps in a row: the first left the window when the seventh began.
      {"the whole window, in its newest step",
       {{0, 1}, {20'000, 2}, {40'000, 4}, {60'000, 8}, {80'000, 16}, {100'000, 32}, {120'000, 64}},
       130'000,
       126,
       240'000},
      {"the whole window, a step later",
       {{0, 1}, {20'000, 2}, {40'000, 4}, {60'000, 8}, {80'000, 16}, {100'000, 32}, {120'000, 64}},
       140'000,
       124,
       240'000},
      // A clock read earlier in the pass may name the step before the newest.
      {"a late add to the step before", {{40'000, 10}, {39'000, 5}}, 40'000, 15, 160'000},
      {"a late add older than the window is dropped", {{200'000, 10}, {50'000, 5}}, 200'000, 10, 320'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovedBytes m;
    for (const auto& [at, bytes] : c.adds) m.add(kBase + at, bytes);
    EXPECT_EQ(m.in_window(kBase + c.at_ms), c.in_window);
    EXPECT_EQ(m.quiet_from_ms(), c.quiet_from_ms == 0 ? 0 : kBase + c.quiet_from_ms);
    m.clear();
    EXPECT_EQ(m.in_window(kBase + c.at_ms), 0u);
    EXPECT_EQ(m.last_ms(), 0u);
  }
}

// A pace is the bytes of the window over the time they were counted in: from the start of the
// connection's counting or of the window's oldest step, whichever is later, and at least the
// floor.
TEST(MovedBytes, APaceIsTheWindowsBytesOverTheTimeTheyWereCounted) {
  constexpr std::uint64_t kFloor = 60'000;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> adds;  // (ms after kBase, bytes)
    std::uint64_t since_ms;                                     // after kBase
    std::uint64_t at_ms;                                        // after kBase
    std::uint64_t bytes;
    std::uint64_t span_ms;
  };
  const Case cases[] = {
      {"nothing moved", {}, 0, 200'000, 0, 100'000},
      // The window at 210 s holds the steps from 100 s on.
      {"counted longer than the window: the window's steps", {{50'000, 7}, {105'000, 100}}, 0, 210'000, 100, 110'000},
      {"at a step's start the window is five steps", {{100'000, 100}}, 0, 200'000, 100, 100'000},
      {"at a step's end, six", {{100'000, 100}}, 0, 219'999, 100, 119'999},
      {"counted for less than the window, more than the floor", {{150'000, 100}}, 130'000, 210'000, 100, 80'000},
      {"counted for exactly the floor", {{150'000, 100}}, 150'000, 210'000, 100, 60'000},
      {"a burst in a short span is counted over the floor", {{209'000, 16'384}}, 200'000, 210'000, 16'384, 60'000},
      {"counting that begins after now: the floor", {{209'000, 5}}, 215'000, 210'000, 5, 60'000},
      {"in the first steps, the window starts at 0", {{1'000, 9}}, 0, 90'000, 9, 90'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kBase is a step boundary far from 0; a case within the first window is near 0 itself.
    const std::uint64_t base = c.at_ms < router::kMovedWindowMs ? 0 : kBase;
    MovedBytes m;
    for (const auto& [at, bytes] : c.adds) m.add(base + at, bytes);
    const router::MovedRate r = m.rate(base + c.at_ms, base + c.since_ms, kFloor);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.span_ms, c.span_ms);
  }
}

// Paces compare exactly, as bytes per millisecond: neither rounded nor bound to one span.
TEST(MovedBytes, PacesCompareByTheirBytesPerMillisecond) {
  using router::MovedRate;
  struct Case {
    const char* name;
    MovedRate a, b;
    std::strong_ordering order;
  };
  constexpr std::uint64_t kTB = std::uint64_t{1} << 40;
  const Case cases[] = {
      {"same span, fewer bytes", {100, 60'000}, {101, 60'000}, std::strong_ordering::less},
      {"same pace over different spans", {60, 60'000}, {120, 120'000}, std::strong_ordering::equal},
      {"more bytes over a longer span, a slower pace",
       {396'000, 120'000},
       {246'000, 60'000},
       std::strong_ordering::less},
      {"a byte an hour faster", {3'600'001, 3'600'000}, {1'000, 1'000}, std::strong_ordering::greater},
      {"nothing moved over any span", {0, 1}, {0, 120'000}, std::strong_ordering::equal},
      {"past what 64 bits hold when multiplied",
       {kTB * 1'024, 119'999},
       {kTB * 1'024, 120'000},
       std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a <=> c.b, c.order);
    EXPECT_EQ(c.b <=> c.a, 0 <=> (c.a <=> c.b));
    EXPECT_EQ(c.a == c.b, c.order == std::strong_ordering::equal);
  }
}

// A block whose piece failed takes its bytes back from the step it was counted in, while that
// step is in the window, and never more than the step holds.
TEST(MovedBytes, TakesBackBytesFromTheStepTheyWereCountedIn) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> adds;  // (ms after kBase, bytes)
    std::pair<std::uint64_t, std::uint64_t> back;               // (counted at, bytes)
    std::uint64_t at_ms;                                         // after kBase
    std::uint64_t in_window;
  };
  const Case cases[] = {
      {"from the newest step", {{5'000, 100}}, {5'000, 40}, 5'000, 60},
      {"from an older step, the newer kept", {{5'000, 100}, {45'000, 50}}, {6'000, 100}, 45'000, 50},
      {"no more than the step holds", {{5'000, 100}, {45'000, 50}}, {6'000, 500}, 45'000, 50},
      {"a step that left the window: nothing", {{5'000, 100}, {130'000, 50}}, {5'000, 100}, 130'000, 50},
      {"a step that never counted: nothing", {{45'000, 50}}, {25'000, 50}, 45'000, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovedBytes m;
    for (const auto& [at, bytes] : c.adds) m.add(kBase + at, bytes);
    m.take_back(kBase + c.back.first, c.back.second);
    EXPECT_EQ(m.in_window(kBase + c.at_ms), c.in_window);
  }
}

TEST(BlockPace, TheWindowFollowsTheBlocksThatCameAndTheTimeFollowsTheirRequests) {
  constexpr std::uint64_t kSpan = 12'000;
  constexpr std::uint64_t kUnmeasured = 3'000;
  struct Came {
    std::uint64_t at_ms;                   // after kBase
    std::optional<std::uint64_t> took_ms;  // none: its request had been taken back
  };
  struct Case {
    const char* name;
    std::vector<Came> came;
    std::vector<std::uint64_t> waited;  // requests taken back after these times, after the blocks
    std::uint64_t at_ms;
    std::size_t window;
    std::uint64_t block_ms;
  };
  const Case cases[] = {
      {"none yet: one request, the time assumed", {}, {}, 0, 1, kUnmeasured},
      {"one block", {{1'000, 500}}, {}, 1'000, 2, 500},
      {"its time counts until the span passes", {{1'000, 500}}, {}, 12'999, 2, 500},
      {"then only the time stays", {{1'000, 500}}, {}, 13'000, 1, 500},
      {"seven blocks: the most", {{0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}}, {}, 0, 8, 100},
      {"nine blocks: still the most",
       {{0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}},
       {},
       0,
       8,
       100},
      // Smoothed: three quarters of the old time, a quarter of the new.
      {"a slower block", {{0, 500}, {0, 1'500}}, {}, 0, 3, 750},
      {"a late block counts for the window, not the time", {{0, 500}, {0, std::nullopt}}, {}, 0, 3, 500},
      {"a request taken back sooner than usual says nothing", {{0, 800}}, {300}, 0, 2, 800},
      {"one taken back later than usual counts", {{0, 800}}, {12'000}, 0, 2, 3'600},
      {"taken back before any block came", {}, {12'000}, 0, 1, 12'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPace pace;
    for (const Came& x : c.came) {
      pace.came(kBase + x.at_ms,
                x.took_ms ? std::optional<std::uint64_t>(kBase + x.at_ms - *x.took_ms) : std::nullopt);
    }
    for (const std::uint64_t w : c.waited) pace.waited(w);
    EXPECT_EQ(pace.window(kBase + c.at_ms, kSpan), c.window);
    EXPECT_EQ(pace.block_ms(kUnmeasured), c.block_ms);
    EXPECT_EQ(pace.measured(), !c.came.empty() || !c.waited.empty());
  }
}

}  // namespace
}  // namespace torrent_test
