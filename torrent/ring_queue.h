#pragma once
// A first-in first-out list for a connection record: made and moved without allocating (a
// record is made for each handshake taken, and moved whenever the torrent's list of them
// grows), its items in one ring that is allocated at the first push and grows twofold, so
// taking from the front moves an index, not the rest. Its owner bounds what it holds; the
// ring is never larger than 4 items or twice the most it held, whichever is more.
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace router {

template <typename T>
class RingQueue {
  // Walks the ring from the front: its slot, and its place from the front (which compares).
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;

    Iter() = default;
    Iter(pointer slot, pointer ring, pointer ring_end, std::size_t i)
        : slot_(slot), ring_(ring), ring_end_(ring_end), i_(i) {}
    operator Iter<true>() const { return Iter<true>(slot_, ring_, ring_end_, i_); }

    reference operator*() const { return *slot_; }
    pointer operator->() const { return slot_; }
    Iter& operator++() {
      ++i_;
      if (++slot_ == ring_end_) slot_ = ring_;
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    friend class RingQueue;
    pointer slot_ = nullptr;
    pointer ring_ = nullptr;
    pointer ring_end_ = nullptr;
    std::size_t i_ = 0;
  };

 public:
  using value_type = T;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  RingQueue() = default;
  RingQueue(const RingQueue&) = default;
  RingQueue& operator=(const RingQueue&) = default;
  // A queue moved from is empty.
  RingQueue(RingQueue&& other) noexcept
      : ring_(std::move(other.ring_)), head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    ring_ = std::move(other.ring_);
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return ring_[head_]; }
  const T& front() const { return ring_[head_]; }

  void push_back(T item) {
    if (size_ == ring_.size()) grow();
    at(size_) = std::move(item);
    ++size_;
  }
  void pop_front() {
    head_ = next(head_);
    --size_;
  }
  // Empties the queue; its ring stays for what comes next.
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  // Takes out the item at `it`, moving those behind it one place forward; the item that
  // followed it.
  iterator erase(const_iterator it) {
    for (std::size_t i = it.i_; i + 1 < size_; ++i) at(i) = std::move(at(i + 1));
    --size_;
    return iter(it.i_);
  }

  iterator begin() { return iter(0); }
  iterator end() { return iter(size_); }
  const_iterator begin() const { return iter(0); }
  const_iterator end() const { return iter(size_); }

 private:
  iterator iter(std::size_t i) {
    T* ring = ring_.data();
    return iterator(ring == nullptr ? nullptr : ring + wrap(head_ + i), ring, ring + ring_.size(), i);
  }
  const_iterator iter(std::size_t i) const {
    const T* ring = ring_.data();
    return const_iterator(ring == nullptr ? nullptr : ring + wrap(head_ + i), ring, ring + ring_.size(), i);
  }
  // The i-th item from the front.
  T& at(std::size_t i) { return ring_[wrap(head_ + i)]; }
  const T& at(std::size_t i) const { return ring_[wrap(head_ + i)]; }
  std::size_t wrap(std::size_t i) const { return i < ring_.size() ? i : i - ring_.size(); }
  std::size_t next(std::size_t i) const { return i + 1 == ring_.size() ? 0 : i + 1; }
  void grow() {
    std::vector<T> larger(ring_.empty() ? 4 : 2 * ring_.size());
    for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move(at(i));
    ring_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> ring_;  // its size is the ring's: items at head_ and after it, wrapping
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace router
