#include "ntcp2_net/child_process.h"

#include "ntcp2_net/glue.h"
#include "ntcp2_net/os_error.h"

namespace ntcp2_net {

Result<std::optional<ChildEnd>> ChildProcess::reap() {
  std::int32_t code = 0;
  const std::int32_t state = ondrel_i2p_net_child_reap(pid_, &code);
  if (state == ONDREL_I2P_NET_CHILD_RUNNING) return std::optional<ChildEnd>();
  pid_ = -1;
  if (state == ONDREL_I2P_NET_CHILD_EXITED) return std::optional<ChildEnd>(ChildEnd{ChildEnd::Kind::Exited, code});
  if (state == ONDREL_I2P_NET_CHILD_SIGNALLED) {
    return std::optional<ChildEnd>(ChildEnd{ChildEnd::Kind::Signalled, code});
  }
  return fail(NetError::Io, msg("waitpid failed: ", last_os_error()));
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  // Fails only when the process is no child of ours any more: then there is nothing to kill,
  // and the reap that follows says so.
  (void)ondrel_i2p_net_child_kill(pid_);
}

void ChildProcess::end() {
  if (pid_ <= 0) return;
  // Fails only for a process that is no child of ours any more: nothing is left to end.
  (void)ondrel_i2p_net_child_end(pid_);
  pid_ = -1;
}

}  // namespace ntcp2_net
