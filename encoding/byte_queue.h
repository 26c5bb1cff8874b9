#pragma once
// Bytes used from the front: what a connection received and has not decoded yet, or has yet
// to send. Taking bytes from the front moves nothing at once: the bytes taken stay in front
// until they are as many as the bytes left (or, when an append would have to grow the
// buffer, a quarter of it) and then go in one move. A move never carries more than four
// times the bytes taken since the last one, so using a buffer frame by frame costs time
// linear in its size however small the frames, where erasing each frame from a vector
// costs the size of the rest each time.
#include <algorithm>
#include <cstddef>

#include "encoding/bytes.h"

namespace encoding {

class ByteQueue {
 public:
  ByteQueue() = default;

  // The bytes not taken yet.
  std::size_t size() const { return bytes_.size() - taken_; }
  bool empty() const { return bytes_.size() == taken_; }
  // As a contiguous range of those bytes the queue converts to a ByteView.
  Bytes::const_iterator begin() const { return bytes_.begin() + static_cast<std::ptrdiff_t>(taken_); }
  Bytes::const_iterator end() const { return bytes_.end(); }

  // Appends the bytes behind those not taken.
  void append(ByteView more) {
    // Rather than grow, the buffer first drops a front of at least a quarter of it.
    if (taken_ > 0 && bytes_.size() + more.size() > bytes_.capacity() && taken_ * 4 >= bytes_.capacity()) compact();
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }

  // Takes the first n bytes, all of them when n is at least the size.
  void consume(std::size_t n) {
    taken_ += std::min(n, size());
    if (taken_ == bytes_.size()) {
      clear();
    } else if (taken_ >= bytes_.size() - taken_) {
      compact();
    }
  }

  void clear() {
    bytes_.clear();
    taken_ = 0;
  }

 private:
  void compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
  }

  Bytes bytes_;
  std::size_t taken_ = 0;  // bytes at the front already used
};

}  // namespace encoding
