#pragma once
// A TCP-level socket option as the kernel reports it, for tests that check what our code
// asked of a socket (TCP_NODELAY, TCP_QUICKACK).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace test_support {

// The option's value, or -1 when the kernel refuses to report it.
inline int tcp_option(int fd, int option) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (::getsockopt(fd, IPPROTO_TCP, option, &value, &len) != 0) return -1;
  return value;
}

}  // namespace test_support
