#pragma once
// Stream id sources for tests that must know the ids a manager hands out: to replay packets
// recorded with fixed ids, or to inject a source that repeats values. A destination on the
// network draws its ids from the system's random source instead.
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "streaming/stream_ids.h"

namespace test_support {

// first, first + 1, ...: 0 follows 0xFFFFFFFF, and the manager draws again past it.
inline streaming::StreamIdSource counting_stream_ids(std::uint32_t first) {
  return [next = first]() mutable { return next++; };
}

// Uniform 32-bit draws from a generator with a fixed seed: ids as the system's source gives
// them, for tests whose outcome must not hang on the draw of one run.
inline streaming::StreamIdSource seeded_stream_ids(std::uint64_t seed) {
  return [rng = std::mt19937_64(seed)]() mutable { return static_cast<std::uint32_t>(rng()); };
}

// The values in turn, then 0 for ever: a source that has nothing more to give.
inline streaming::StreamIdSource scripted_stream_ids(std::vector<std::uint32_t> values) {
  return [values = std::move(values), at = std::size_t{0}]() mutable -> std::uint32_t {
    return at < values.size() ? values[at++] : 0;
  };
}

}  // namespace test_support
