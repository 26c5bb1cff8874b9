#pragma once
// A local client of the benchmarks: a non-blocking loopback socket, with the system's
// settings (Nagle's algorithm on), pumped by the benchmark's thread between router passes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench_support {

class ClientSocket {
 public:
  explicit ClientSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(0x7f000001);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) failed = true;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  int fd() const { return fd_; }

  void queue(std::string_view data) { out_.append(data); }
  // Queues data and pumps at once: with nothing waiting before it, data leaves in a write
  // of its own.
  void write(std::string_view data) {
    queue(data);
    (void)pump();
  }
  bool all_sent() const { return sent_ == out_.size(); }
  // True when bytes moved either way or the peer hung up.
  bool pump() {
    bool moved = false;
    while (sent_ < out_.size()) {
      const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<std::size_t>(n);
      moved = true;
    }
    char buf[65536];
    while (!eof) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
        moved = true;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        eof = true;
        moved = true;
      }
      break;
    }
    return moved;
  }
  std::optional<std::string> take_line() {
    const std::size_t lf = received.find('\n');
    if (lf == std::string::npos) return std::nullopt;
    std::string line = received.substr(0, lf);
    received.erase(0, lf + 1);
    return line;
  }

  std::string received;
  bool eof = false;
  bool failed = false;

 private:
  int fd_ = -1;
  std::string out_;
  std::size_t sent_ = 0;
};

}  // namespace bench_support
