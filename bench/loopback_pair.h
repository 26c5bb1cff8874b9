#pragma once
// A connected loopback TCP pair for the benchmarks' floors: the same bytes moved without the
// router in between.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ntcp2_net/glue.h"

namespace bench_support {

// (client, server), or (-1, -1).
inline std::pair<int, int> loopback_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return {-1, -1};
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(client);
    ::close(listener);
    return {-1, -1};
  }
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {client, server};
}

// Takes exactly n bytes from fd, spinning on non-waiting receives; with quick_ack, asks for
// the immediate acknowledgement after each receive that took bytes, as a link read does.
inline void spin_read(int fd, std::size_t n, bool quick_ack = false) {
  std::uint8_t buf[4096];
  while (n > 0) {
    const ssize_t k = ::recv(fd, buf, std::min(n, sizeof buf), MSG_DONTWAIT);
    if (k <= 0) continue;
    n -= static_cast<std::size_t>(k);
    if (quick_ack) (void)ondrel_i2p_net_tcp_set_quickack(fd, 1);
  }
}

// One exchange over a pair: each of pieces leaves writer in a send of its own and reader
// takes them all (spin_read with quick_ack), then answer, when not empty, goes back whole.
inline void raw_exchange(int writer, int reader, std::span<const std::string> pieces, std::string_view answer,
                         bool quick_ack) {
  std::size_t total = 0;
  for (const std::string& piece : pieces) {
    (void)::send(writer, piece.data(), piece.size(), MSG_NOSIGNAL);
    total += piece.size();
  }
  spin_read(reader, total, quick_ack);
  if (answer.empty()) return;
  (void)::send(reader, answer.data(), answer.size(), MSG_NOSIGNAL);
  spin_read(writer, answer.size());
}

}  // namespace bench_support
