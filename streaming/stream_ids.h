#pragma once
// Where a destination's local stream ids come from. A packet after the SYN carries no
// signature: it is matched to its connection by the receiver's local stream id, and, once the
// peer's id is known, by the sender's id as well. Both ids are secrets shared by the two ends
// alone only while nobody else can guess them, so each is drawn at random from a cryptographic
// source: whoever learns one id learns nothing of another.
#include <cstdint>
#include <functional>

namespace streaming {

// Each call draws 32 bits, or gives 0 when nothing could be drawn. No stream has the id 0, so
// a 0 drawn is drawn again like an id that is held.
using StreamIdSource = std::function<std::uint32_t()>;

// How many draws a manager makes for one id before it gives up. A manager holds at most a few
// thousand ids of 2^32 - 1, so a draw from a sound source is held or 0 with a chance below
// 2^-20, and 16 such draws in a row below 2^-320: only a source that fails gives up.
inline constexpr int kMaxStreamIdDraws = 16;

}  // namespace streaming
