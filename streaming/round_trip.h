#pragma once
// A connection's estimate of its round trip, kept as TCP keeps it (RFC 6298): from samples
// of the time between a packet's only send and the acknowledgement that covered it, a
// smoothed round trip (gain 1/8) and its mean deviation (gain 1/4); the retransmission
// timeout is the smoothed round trip plus four deviations, but at least twice the smoothed
// round trip, within kMinRetransmitTimeoutMs and kMaxRetransmitTimeoutMs. (Twice the round
// trip is beyond TCP's rule: what waits on the timeout here, an idle probe, is in no hurry,
// and a resend too early only costs a packet; four deviations alone still pass by a late
// answer now and then, as the estimate narrows on a steady path.) Each time the timeout
// passes unanswered it is doubled (within the upper bound), and it stays so until the next
// sample: a packet sent more than once gives none, since its acknowledgement may answer any
// of its sends, so a timeout found too short does not stay too short. Milliseconds, integer
// arithmetic; a sample above the upper bound counts as the bound.
#include <algorithm>
#include <cstdint>

namespace streaming {

// At least a second: the acknowledgement delays of the peer and the jitter of a tunnel path
// fit in it even when the path itself is fast. At most a minute, the longest interval between
// two resends.
inline constexpr std::uint64_t kMinRetransmitTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxRetransmitTimeoutMs = 60'000;

class RoundTrip {
 public:
  // Takes one sample. The first sets the smoothed round trip to it and the deviation to
  // half of it; each later one moves them by 1/8 and 1/4 of the difference. The timeout is
  // theirs again, without back-off.
  void add_sample(std::uint64_t rtt_ms) {
    const std::uint64_t r = std::min(rtt_ms, kMaxRetransmitTimeoutMs);
    back_offs_ = 0;
    if (!measured_) {
      srtt_ms_ = r;
      rttvar_ms_ = r / 2;
      measured_ = true;
      return;
    }
    const std::uint64_t deviation = srtt_ms_ > r ? srtt_ms_ - r : r - srtt_ms_;
    rttvar_ms_ = (3 * rttvar_ms_ + deviation) / 4;
    srtt_ms_ = (7 * srtt_ms_ + r) / 8;
  }

  // The timeout passed with nothing acknowledged: it doubles until the next sample.
  void back_off() {
    if (back_offs_ < kMaxBackOffs) ++back_offs_;
  }

  bool measured() const { return measured_; }
  std::uint64_t smoothed_ms() const { return srtt_ms_; }
  std::uint64_t deviation_ms() const { return rttvar_ms_; }

  // The retransmission timeout, doubled per back-off since the last sample; before the first
  // sample the interval given takes the place of the measured one.
  std::uint64_t timeout_ms(std::uint64_t unmeasured_ms) const {
    const std::uint64_t rto = measured_ ? std::clamp(std::max(srtt_ms_ + 4 * rttvar_ms_, 2 * srtt_ms_),
                                                     kMinRetransmitTimeoutMs, kMaxRetransmitTimeoutMs)
                                        : unmeasured_ms;
    return std::min(rto << back_offs_, kMaxRetransmitTimeoutMs);
  }

 private:
  // Enough doublings to take the least timeout (or an interval given, of a millisecond or
  // more) to the upper bound.
  static constexpr std::uint32_t kMaxBackOffs = 16;
  std::uint64_t srtt_ms_ = 0;
  std::uint64_t rttvar_ms_ = 0;
  std::uint32_t back_offs_ = 0;
  bool measured_ = false;
};

}  // namespace streaming
