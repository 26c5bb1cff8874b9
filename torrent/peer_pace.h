#pragma once
// What a connection has shown of itself: the pace of the blocks asked of it, and the bytes
// that moved over it lately.
//
// The pace sets how many requests it may hold (one more than the blocks asked of it that came
// within a request's time limit, at most kMaxInflightPerPeer) and how long a block asked of it
// usually takes to come, which decides whether a faster connection may ask for the same block.
// The bytes moved (blocks asked of it that it brought, less those of pieces that failed; blocks
// served to it that it took), over the time they were counted in, decide whose place a newcomer
// takes at a full torrent (torrent/peer_places.h). Both are fixed-size values: what a peer sends
// never grows them.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace router {

// The most block requests a connection may hold (BlockPace::window).
inline constexpr std::size_t kMaxInflightPerPeer = 8;
// Bytes moved are counted in steps of kMovedStepMs; the window is the last kMovedSteps steps,
// the current one included (kMovedWindowMs less the part of the current step yet to come).
inline constexpr std::uint64_t kMovedStepMs = 20'000;
inline constexpr std::size_t kMovedSteps = 6;
inline constexpr std::uint64_t kMovedWindowMs = kMovedStepMs * kMovedSteps;

// Bytes over the milliseconds they were counted in: a pace, compared exactly (the products of
// each one's bytes and the other's span), never rounded.
struct MovedRate {
  std::uint64_t bytes = 0;
  std::uint64_t span_ms = 1;  // never 0

  friend std::strong_ordering operator<=>(const MovedRate& a, const MovedRate& b) {
    __extension__ typedef unsigned __int128 u128;
    return static_cast<u128>(a.bytes) * b.span_ms <=> static_cast<u128>(b.bytes) * a.span_ms;
  }
  friend bool operator==(const MovedRate& a, const MovedRate& b) { return (a <=> b) == 0; }
};

// The bytes that moved over a connection in the last kMovedWindowMs.
class MovedBytes {
 public:
  void add(std::uint64_t now_ms, std::uint64_t bytes);
  // Takes back bytes counted at `at_ms` (a block whose piece failed), while that step is in
  // the window; at most what the step holds.
  void take_back(std::uint64_t at_ms, std::uint64_t bytes);
  // The bytes of the steps still in the window at now. It is asked of every connection each
  // time places are weighed: while no step ended since the newest bytes moved, every step held
  // is in the window, and it is their sum.
  std::uint64_t in_window(std::uint64_t now_ms) const {
    const std::uint64_t now_step = now_ms / kMovedStepMs;
    if (now_step > newest_) return in_window_after(now_step);
    std::uint64_t sum = 0;
    for (const std::uint64_t bytes : steps_) sum += bytes;
    return sum;
  }
  // The bytes of the window over the time they were counted in: from `since_ms` (when the
  // connection's counting began) or the start of the window's oldest step, whichever is later,
  // to now, and never less than `floor_ms`, so that a short span does not make one burst look
  // fast. Connections counted over different spans compare alike: one that moves a block every
  // 4 s shows the same pace 60 s after its counting began as one counted for the whole window.
  MovedRate rate(std::uint64_t now_ms, std::uint64_t since_ms, std::uint64_t floor_ms) const {
    const std::uint64_t from = std::max(since_ms, window_start_ms(now_ms));
    const std::uint64_t span = now_ms > from ? now_ms - from : 0;
    return MovedRate{in_window(now_ms), std::max({span, floor_ms, std::uint64_t{1}})};
  }
  // The start of the oldest step in the window at now: in_window counts what moved from here.
  static std::uint64_t window_start_ms(std::uint64_t now_ms) {
    const std::uint64_t now_step = now_ms / kMovedStepMs;
    return now_step + 1 < kMovedSteps ? 0 : (now_step + 1 - kMovedSteps) * kMovedStepMs;
  }
  // The instant from which in_window is 0 unless more bytes move; 0 when none ever did.
  std::uint64_t quiet_from_ms() const;
  // When bytes last moved; 0: never.
  std::uint64_t last_ms() const { return last_ms_; }
  void clear() { *this = MovedBytes(); }

 private:
  // in_window once steps ended since the newest bytes moved: the newest steps still in it.
  std::uint64_t in_window_after(std::uint64_t now_step) const;

  // By step number modulo kMovedSteps: the steps from newest_ back kMovedSteps - 1 of them,
  // 0 for one in which nothing moved (or before step 0), so the sum of all is what moved in
  // the newest step's window.
  std::array<std::uint64_t, kMovedSteps> steps_{};
  std::uint64_t newest_ = 0;  // the step number of the newest bytes
  std::uint64_t last_ms_ = 0;
};

// The pace of the blocks asked of a connection.
class BlockPace {
 public:
  // A block asked of it came; `asked_ms` is when, while its request was still outstanding
  // (none: its request had been taken back, and the time it took is not known).
  void came(std::uint64_t now_ms, std::optional<std::uint64_t> asked_ms);
  // A request of it was taken back unanswered after `waited_ms` (it timed out, or another
  // copy of its block came first): a block takes it at least that long, which counts when it
  // is more than its usual time.
  void waited(std::uint64_t waited_ms);
  // The requests it may hold: one more than the blocks asked of it that came within the last
  // `span_ms`, at most kMaxInflightPerPeer.
  std::size_t window(std::uint64_t now_ms, std::uint64_t span_ms) const;
  // The time a block asked of it usually takes to come (smoothed over its last blocks and
  // requests taken back); `unmeasured_ms` while none came and none was taken back.
  std::uint64_t block_ms(std::uint64_t unmeasured_ms) const { return block_ms_ != 0 ? block_ms_ : unmeasured_ms; }
  bool measured() const { return block_ms_ != 0; }
  void clear() { *this = BlockPace(); }

 private:
  void sample(std::uint64_t ms);

  std::array<std::uint64_t, kMaxInflightPerPeer> came_ms_{};  // the last blocks' instants; 0: none
  std::size_t next_ = 0;
  std::uint64_t block_ms_ = 0;
};

}  // namespace router
