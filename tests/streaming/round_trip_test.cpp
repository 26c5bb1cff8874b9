// The round-trip estimate: RFC 6298's smoothed round trip and deviation, the timeout at least
// twice the round trip, its bounds, and its back-off. The expected figures are worked out by
// hand from the RFC's formulas (integer milliseconds, rounded down), step by step below.
#include "streaming/round_trip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace streaming {
namespace {

TEST(RoundTrip, SamplesMoveTheEstimateAsRfc6298SaysAndTheTimeoutIsAtLeastTwiceTheRoundTrip) {
  struct Step {
    std::uint64_t sample_ms;
    std::uint64_t srtt_ms, rttvar_ms, timeout_ms;
  };
  // 1000: SRTT 1000, RTTVAR 500; 1000 + 4 * 500 = 3000.
  // 1400: |1000 - 1400| = 400, RTTVAR (3 * 500 + 400) / 4 = 475, SRTT (7 * 1000 + 1400) / 8 =
  //       1050; 1050 + 1900 = 2950.
  // 600:  |1050 - 600| = 450, RTTVAR (1425 + 450) / 4 = 468, SRTT (7350 + 600) / 8 = 993;
  //       993 + 1872 = 2865.
  // 993 (the round trip itself): RTTVAR (1404 + 0) / 4 = 351, SRTT 993; 993 + 1404 = 2397.
  // 993 again: RTTVAR 1053 / 4 = 263; 993 + 1052 = 2045. Again: RTTVAR 789 / 4 = 197, and
  // 993 + 788 = 1781 is below 2 * 993 = 1986, the timeout from then on.
  const std::vector<Step> steps = {
      {1000, 1000, 500, 3000}, {1400, 1050, 475, 2950}, {600, 993, 468, 2865}, {993, 993, 351, 2397},
      {993, 993, 263, 2045},   {993, 993, 197, 1986},   {993, 993, 147, 1986},
  };
  RoundTrip rt;
  EXPECT_FALSE(rt.measured());
  for (const Step& s : steps) {
    rt.add_sample(s.sample_ms);
    EXPECT_TRUE(rt.measured());
    EXPECT_EQ(rt.smoothed_ms(), s.srtt_ms) << s.sample_ms;
    EXPECT_EQ(rt.deviation_ms(), s.rttvar_ms) << s.sample_ms;
    EXPECT_EQ(rt.timeout_ms(3500), s.timeout_ms) << s.sample_ms << ": the interval given counts only before a sample";
  }
}

TEST(RoundTrip, TheTimeoutKeepsItsBoundsAndBacksOffUntilTheNextSample) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    std::uint64_t timeout_ms;  // before any back-off
  };
  const Case cases[] = {
      {"never measured: the interval given", {}, 3500},     {"an instant answer: a second at least", {0}, 1000},
      {"300 ms: 300 + 600 is below a second", {300}, 1000}, {"25 s: 75 s, at most a minute", {25'000}, 60'000},
      {"100 s: counts as 60 s", {100'000}, 60'000},
  };
  for (const Case& k : cases) {
    RoundTrip rt;
    for (std::uint64_t s : k.samples) rt.add_sample(s);
    EXPECT_EQ(rt.timeout_ms(3500), k.timeout_ms) << k.name;
    // Each back-off doubles it, up to a minute.
    std::uint64_t expected = k.timeout_ms;
    for (int i = 0; i < 20; ++i) {
      rt.back_off();
      expected = std::min<std::uint64_t>(2 * expected, 60'000);
      EXPECT_EQ(rt.timeout_ms(3500), expected) << k.name << ", back-off " << i + 1;
    }
  }
  // A sample ends the back-off: 2000 after 1000 gives RTTVAR (1500 + 1000) / 4 = 625, SRTT
  // (7000 + 2000) / 8 = 1125, and 1125 + 2500 = 3625.
  RoundTrip rt;
  rt.add_sample(1000);
  rt.back_off();
  rt.back_off();
  EXPECT_EQ(rt.timeout_ms(3500), 12'000u);
  rt.add_sample(2000);
  EXPECT_EQ(rt.timeout_ms(3500), 3625u);
}

}  // namespace
}  // namespace streaming
