#pragma once
// Waits of tests that drive real sockets, threads or child processes from the test's own
// thread: rounds are repeated until what the test waits for has happened. Their bound is
// wall time, never a count of rounds: how long a round takes depends on the machine and on
// what else runs on it (a round that finds nothing to do may return at once), so a count
// would give up after a different time on every machine. The bound only keeps a failing
// test from hanging; no verdict depends on it.
#include <chrono>
#include <functional>

namespace test_support {

// The bound of a wait for something that takes a loopback socket or another process of this
// machine moments, however loaded the machine.
inline constexpr int kWaitLimitMs = 30'000;

// The end of such a bound, for a loop that leaves in more ways than one.
class WallDeadline {
 public:
  explicit WallDeadline(int limit_ms = kWaitLimitMs)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms)) {}
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Repeats round() until condition() holds, checked before each round; false when it did not
// hold within limit_ms of wall time.
inline bool repeat_until(const std::function<bool()>& condition, const std::function<void()>& round,
                         int limit_ms = kWaitLimitMs) {
  const WallDeadline deadline(limit_ms);
  while (!condition()) {
    if (deadline.passed()) return false;
    round();
  }
  return true;
}

}  // namespace test_support
