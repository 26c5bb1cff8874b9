#pragma once
// What one call of a handler costs on the worst input a remote party can send, beside a
// benign input of the same size in the same run. Where the size itself is the attack, the
// benign case is the same input at a sixteenth of the size, its time multiplied by 16.
//
// Counters: "worst_us" and "benign_us" per call (benign already multiplied), and "ratio",
// worst over benign. A handler linear in its input keeps the ratio near 1 whatever the size;
// one that searches or erases per item of what the party grows shows a ratio that grows with
// the size. Each case's own comment says what its inputs are and, where the ratio cannot stay
// under 3, why.
#include <benchmark/benchmark.h>

#include <chrono>

namespace bench_support {

// Seconds spent in run(), after prepare() ran untimed (copying the input a handler consumes).
template <typename Prepare, typename Run>
double seconds_of(Prepare&& prepare, Run&& run) {
  using Clock = std::chrono::steady_clock;
  prepare();
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// worst and benign are callables returning the seconds of one call (seconds_of). benign_times
// is 16 where the benign input is the worst one at a sixteenth of the size, 1 otherwise.
template <typename Worst, typename Benign>
void worst_beside_benign(benchmark::State& state, Worst&& worst, Benign&& benign, double benign_times = 1.0) {
  double worst_s = 0, benign_s = 0;
  for (auto _ : state) {
    worst_s += worst();
    benign_s += benign() * benign_times;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || benign_s <= 0) return;
  state.counters["worst_us"] = worst_s / n * 1e6;
  state.counters["benign_us"] = benign_s / n * 1e6;
  state.counters["ratio"] = worst_s / benign_s;
}

}  // namespace bench_support
