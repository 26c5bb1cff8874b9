/*
 * Checks the counters that hand out ids and rotation indices, and the random helpers they start
 * from. take_id skips zero when the counter wraps. id_counters_from_random reads four big-endian
 * bytes, clears the top bit and sets the lowest. take_rotation wraps at 0x3FFFFFFF and still gives
 * set results for counters outside that range.
 */
#include "router/id_counters.h"

#include <gtest/gtest.h>

#include "router/random.h"

namespace router {
namespace {

TEST(IdCounters, NeverHandOutZero) {
  // From 0 the id is 1 and the counter moves to 2. From 0xFFFFFFFF that value is handed out, the
  // counter wraps to 0, and the next id is still 1.
  std::uint32_t c = 0;
  EXPECT_EQ(take_id(c), 1u);
  EXPECT_EQ(c, 2u);
  c = 0xFFFFFFFF;
  EXPECT_EQ(take_id(c), 0xFFFFFFFFu);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(take_id(c), 1u);
}

TEST(IdCounters, StartValuesFromRandomBytes) {
  const Bytes all_ff(4, 0xFF);
  EXPECT_EQ(id_counters_from_random(all_ff).next_msg_id, 0x7FFFFFFFu);
  const Bytes zeros(4, 0);
  EXPECT_EQ(id_counters_from_random(zeros).next_msg_id, 1u);
  const Bytes mixed{0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(id_counters_from_random(mixed).next_msg_id, 0x12345679u);  // lowest bit set
}

TEST(IdCounters, U32FromBePrefixClearsTheTopBit) {
  EXPECT_EQ(u32_from_be_prefix(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 0x7FFFFFFFu);
  // Only the first four bytes count: 0x80000001 loses its top bit to give 1, and the fifth byte is
  // ignored.
  EXPECT_EQ(u32_from_be_prefix(Bytes{0x80, 0x00, 0x00, 0x01, 0x55}), 1u);
}

TEST(Rotation, WrapsAt0x3FFFFFFF) {
  std::int32_t c = 0x3FFFFFFF;
  // 0x3FFFFFFF is 7 × 153391689, so the index is 0 and the counter then starts again at 0.
  EXPECT_EQ(take_rotation(c, 7), static_cast<std::size_t>(0x3FFFFFFF % 7));
  EXPECT_EQ(c, 0);
  EXPECT_EQ(take_rotation(c, 3), 0u);
  EXPECT_EQ(take_rotation(c, 3), 1u);
  EXPECT_EQ(c, 2);
}

TEST(Rotation, OutOfRangeCountersStayDefined) {
  struct Case {
    std::int32_t counter;
    std::size_t n;
    std::size_t index;
    std::int32_t next;
  };
  const Case cases[] = {
      {-7, 5, 0, 0x3FFFFFFA},  // negative: the first candidate
      {-1, 3, 0, 0},
      {0x7FFFFFFF, 4, 3, 0},  // above the range: no signed overflow on the step
      {0x40000000, 3, 1, 1},
  };
  // Each row gives the index and the stored counter for a start below 0 or above 0x3FFFFFFF.
  for (const Case& k : cases) {
    std::int32_t c = k.counter;
    EXPECT_EQ(take_rotation(c, k.n), k.index) << k.counter;
    EXPECT_EQ(c, k.next) << k.counter;
  }
}

// Every one of the 1024 bytes must be non-zero, and two successive 32-bit values must differ,
// which a fixed source would fail.
TEST(RandomValues, NonZeroBytesAndFreshValues) {
  auto bytes = non_zero_random_bytes();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 1024u);
  for (std::uint8_t b : *bytes) EXPECT_NE(b, 0);
  auto a = next_rand_32();
  auto b = next_rand_32();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace router
