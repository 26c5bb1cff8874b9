#pragma once
// The bounded lists of the router record whose rules are shared by their users: peer
// back-offs (at most 512), and attempts throttled per destination: ratchet resets (at most
// 256; the oldest is dropped when full), and the lookups the streams start of their peers'
// LeaseSet2s (a full list refuses more, and says why).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/hash.h"

namespace router {

struct PeerBackoff {
  common::Hash peer;
  std::uint64_t until_ms;
};

// One attempt of something done at most once per window for a destination.
struct DestinationAttempt {
  common::Hash destination;
  std::uint64_t time_ms;
};
using RatchetReset = DestinationAttempt;

inline constexpr std::size_t kPeerBackoffCapacity = 512;
inline constexpr std::size_t kRatchetResetCapacity = 256;

// Backs a peer off until until_ms: an entry of that peer is overwritten in place; a new
// one is appended, after removing the oldest entry when the list is full.
void backoff_peer(std::vector<PeerBackoff>& list, const common::Hash& peer, std::uint64_t until_ms);

// Removes every entry whose time has passed, then tells whether the peer is still listed.
bool is_backed_off(std::vector<PeerBackoff>& list, const common::Hash& peer, std::uint64_t now_ms);

// The peers backed off at now_ms, as is_backed_off would find them, for a walk that asks of
// many: the list is pruned as by is_backed_off when first asked, then read as a copy sorted
// by the first eight bytes of each hash, which a question searches.
class BackedOffPeers {
 public:
  BackedOffPeers(std::vector<PeerBackoff>& list, std::uint64_t now_ms) : list_(list), now_ms_(now_ms) {}
  bool contains(const common::Hash& peer);

 private:
  std::vector<PeerBackoff>& list_;
  std::uint64_t now_ms_;
  bool read_ = false;
  std::vector<std::uint64_t> prefixes_;  // ascending: the first eight bytes of each hash
  std::vector<common::Hash> hashes_;     // in the same order
};

// One attempt for a destination with window window_ms: entries older than the window
// are dropped; refused (false) while the destination still has an entry; otherwise
// (destination, now) is appended, after removing the oldest entry when the list is full.
bool try_acquire_reset(std::vector<DestinationAttempt>& list, const common::Hash& destination, std::uint64_t now_ms,
                       std::uint64_t window_ms);

// What became of an attempt asked of a list that holds at most a number of them per window.
enum class WindowAttempt : std::uint8_t {
  Granted,   // appended
  Repeated,  // the destination has an attempt within the window already
  Full,      // the window holds as many attempts as the list may, of other destinations
};

// The same, but a list holding capacity entries within the window refuses the attempt
// rather than dropping its oldest: at most capacity attempts in any window_ms, whoever asks.
// An attempt leaves the window window_ms after it was made (not a millisecond later), so
// that a destination asking every window_ms is granted each time. The list stays in the
// order of the attempts, oldest first, when now_ms never goes back.
WindowAttempt try_acquire_within(std::vector<DestinationAttempt>& list, const common::Hash& destination,
                                 std::uint64_t now_ms, std::uint64_t window_ms, std::size_t capacity);

// Drops the attempts older than the window, then tells how many more the list has room for
// within it.
std::size_t room_within(std::vector<DestinationAttempt>& list, std::uint64_t now_ms, std::uint64_t window_ms,
                        std::size_t capacity);

// The first instant at or after now_ms at which the list, kept by try_acquire_within, has
// room for another attempt: now_ms when it has room already, else the instant its oldest
// attempt within the window leaves it.
std::uint64_t room_within_at_ms(const std::vector<DestinationAttempt>& list, std::uint64_t now_ms,
                                std::uint64_t window_ms, std::size_t capacity);

}  // namespace router
