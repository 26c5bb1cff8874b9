#pragma once
// A token bucket on the monotonic clock passed in: at most `burst` tokens, refilled at
// `per_second` a second. Counted in thousandths of a token, so that a rate of a few a second
// loses nothing to rounding between calls a millisecond apart.
#include <algorithm>
#include <cstdint>
#include <optional>

namespace streaming {

class TokenBucket {
 public:
  // Full at first.
  constexpr TokenBucket(std::uint32_t burst, std::uint32_t per_second)
      : limit_(std::uint64_t{burst} * 1000), per_second_(per_second), milli_tokens_(limit_) {}

  // Takes a token at now_ms when one is there. A time before the last one refills nothing.
  bool take(std::uint64_t now_ms) {
    if (last_ms_ && now_ms > *last_ms_) {
      milli_tokens_ = std::min(limit_, milli_tokens_ + (now_ms - *last_ms_) * per_second_);
    }
    if (!last_ms_ || now_ms > *last_ms_) last_ms_ = now_ms;
    if (milli_tokens_ < 1000) return false;
    milli_tokens_ -= 1000;
    return true;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t per_second_;
  std::uint64_t milli_tokens_;
  std::optional<std::uint64_t> last_ms_;
};

}  // namespace streaming
