#pragma once
// Garlic that no session opened, kept a short while for a session still to be made.
//
// A peer answers a destination's NewSession with a NewSessionReply, which makes the session
// at both ends, and sends its next messages on that session at once. They travel other
// tunnels than the reply, or wait behind other messages on the way, and may arrive before
// it: their tags belong to a session that only the reply makes here. Kept, they are looked
// up again among a destination's expected session tags once a reply gave it a new session,
// each for the cost of one lookup unless a session expects it. Each message is kept
// kEarlyGarlicMs, at most kMaxEarlyGarlic of them and kMaxEarlyGarlicBytes in all, the oldest
// going first; what leaves unopened is lost as it would have been at once, and said so then.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "encoding/bytes.h"
#include "router/message_origin.h"

namespace router {

inline constexpr std::uint64_t kEarlyGarlicMs = 15000;
inline constexpr std::size_t kMaxEarlyGarlic = 128;
inline constexpr std::size_t kMaxEarlyGarlicBytes = 512 * 1024;

struct EarlyGarlic {
  Arrival arrival;
  Bytes garlic;
  std::uint64_t until_ms = 0;
};

class EarlyGarlicList {
 public:
  // Keeps the garlic, arrived at now_ms. Returns the messages that leave unopened to make
  // room or because their time is over, oldest first; one larger than the whole room is
  // returned at once.
  std::vector<EarlyGarlic> keep(EarlyGarlic early, std::uint64_t now_ms);
  // Takes out the messages whose time is over, oldest first.
  std::vector<EarlyGarlic> expire(std::uint64_t now_ms);
  // Takes out every message, oldest first, to be tried again; put_back returns one that
  // still did not open, in its place after those put back before it.
  std::deque<EarlyGarlic> take_all();
  void put_back(EarlyGarlic early);
  std::size_t size() const { return kept_.size(); }

 private:
  std::deque<EarlyGarlic> kept_;
  std::size_t bytes_ = 0;
};

}  // namespace router
