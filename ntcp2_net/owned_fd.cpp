#include "ntcp2_net/owned_fd.h"

#include "ntcp2_net/glue.h"

namespace ntcp2_net {

void OwnedFd::close() {
  if (fd_ < 0) return;
  // A failed close (the descriptor was not open, or the kernel reports a late error) still
  // leaves it released: nothing to retry or undo.
  (void)ondrel_i2p_net_tcp_close(fd_);
  fd_ = -1;
}

}  // namespace ntcp2_net
