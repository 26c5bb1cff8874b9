// The byte queue against a vector whose front is erased at each take: the same bytes left
// after any mix of appends and takes, whatever the moves the queue makes inside.
#include "encoding/byte_queue.h"

#include <gtest/gtest.h>

#include <random>

namespace encoding {
namespace {

Bytes left_of(const ByteQueue& q) { return Bytes(q.begin(), q.end()); }

TEST(ByteQueue, KeepsTheBytesAVectorErasedFromTheFrontKeeps) {
  std::mt19937 gen(67);
  ByteQueue queue;
  Bytes model;
  std::uint8_t next = 0;
  for (int op = 0; op < 20'000; ++op) {
    const auto roll = static_cast<std::uint32_t>(gen() % 100);
    if (roll < 45) {
      // Appends of 0 to 999 bytes, now and then a large one.
      Bytes more(roll < 2 ? 70'000 : gen() % 1000);
      for (auto& b : more) b = next++;
      queue.append(more);
      model.insert(model.end(), more.begin(), more.end());
    } else if (roll < 98) {
      // Takes of a few bytes, now and then more than there are.
      const std::size_t n = roll < 96 ? gen() % 600 : model.size() + gen() % 3;
      queue.consume(n);
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
    } else {
      queue.clear();
      model.clear();
    }
    ASSERT_EQ(queue.size(), model.size()) << "op " << op;
    ASSERT_EQ(queue.empty(), model.empty()) << "op " << op;
    if (op % 97 == 0) {
      ASSERT_EQ(left_of(queue), model) << "op " << op;
    }
  }
  EXPECT_EQ(left_of(queue), model);
}

TEST(ByteQueue, ViewsTheBytesLeft) {
  ByteQueue queue;
  EXPECT_TRUE(ByteView(queue).empty());
  queue.append(Bytes{1, 2, 3, 4, 5});
  queue.consume(2);
  const ByteView view = queue;
  EXPECT_EQ(Bytes(view.begin(), view.end()), (Bytes{3, 4, 5}));
  queue.append(Bytes{6});
  queue.consume(0);
  EXPECT_EQ(left_of(queue), (Bytes{3, 4, 5, 6}));
  queue.consume(4);
  EXPECT_TRUE(queue.empty());
  queue.append(Bytes{7});
  EXPECT_EQ(left_of(queue), Bytes{7});
}

}  // namespace
}  // namespace encoding
