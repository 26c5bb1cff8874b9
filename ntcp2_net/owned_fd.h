#pragma once
// A descriptor held by one record at a time: closed when the record lets it go, handed on by a
// move and never copied, so a record that holds one can leave its moves to the compiler.
#include <utility>

namespace ntcp2_net {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close(); }

  // The descriptor; -1 once closed.
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes it now; harmless when it is closed.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace ntcp2_net
