// The process's home directory, descriptors and standard output, and the child processes it
// starts (downloads): their output read without waiting, their end collected without waiting.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntcp2_net/glue.h"
#include "ntcp2_net/glue_detail.h"

extern "C" {

std::int32_t ondrel_i2p_net_home_dir(std::uint8_t* buf, std::int32_t capacity) {
  if (buf == nullptr || capacity <= 0) return 0;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return 0;
  std::size_t len = std::strlen(home);
  // A cut-off path would name some other folder; treat it as unknown instead.
  if (len > static_cast<std::size_t>(capacity)) return 0;
  std::memcpy(buf, home, len);
  return static_cast<std::int32_t>(len);
}

std::int32_t ondrel_i2p_net_descriptor_limit(void) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ntcp2_net::glue_detail::set_errno_error(errno);
    return -1;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0x7fffffff) return 0x7fffffff;
  return static_cast<std::int32_t>(limit.rlim_cur);
}

std::int32_t ondrel_i2p_net_open_descriptors(void) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ntcp2_net::glue_detail::set_errno_error(errno);
    return -1;
  }
  std::int32_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  // The count is read; a failed close of the listing leaves nothing to undo.
  (void)::closedir(dir);
  return n - 1;  // the listing's own
}

std::int32_t ondrel_i2p_net_flush_stdout(void) { return std::fflush(stdout); }

std::int32_t ondrel_i2p_net_read_nb(std::int32_t fd, std::uint8_t* buf, std::int32_t capacity) {
  if (buf == nullptr || capacity <= 0) {
    ntcp2_net::glue_detail::set_error("invalid read arguments");
    return ONDREL_I2P_NET_READ_FAILED;
  }
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(capacity));
    if (n >= 0) return static_cast<std::int32_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ONDREL_I2P_NET_READ_WOULD_BLOCK;
    ntcp2_net::glue_detail::set_errno_error(errno);
    return ONDREL_I2P_NET_READ_FAILED;
  }
}

namespace {

// The end of a collected child: exited and its exit status, or signalled and the signal that
// ended it.
std::int32_t child_end_code(int status, std::int32_t* code) {
  const bool exited = WIFEXITED(status);
  if (code != nullptr) *code = exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return exited ? ONDREL_I2P_NET_CHILD_EXITED : ONDREL_I2P_NET_CHILD_SIGNALLED;
}

}  // namespace

std::int32_t ondrel_i2p_net_child_reap(std::int32_t pid, std::int32_t* code) {
  if (pid <= 0) {
    ntcp2_net::glue_detail::set_error("invalid process id");
    return ONDREL_I2P_NET_CHILD_REAP_FAILED;
  }
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return ONDREL_I2P_NET_CHILD_RUNNING;
    if (r == pid) return child_end_code(status, code);
    if (errno == EINTR) continue;
    ntcp2_net::glue_detail::set_errno_error(errno);
    return ONDREL_I2P_NET_CHILD_REAP_FAILED;
  }
}

std::int32_t ondrel_i2p_net_child_kill(std::int32_t pid) {
  if (pid <= 0) {
    ntcp2_net::glue_detail::set_error("invalid process id");
    return -1;
  }
  if (::kill(pid, SIGKILL) != 0) {
    ntcp2_net::glue_detail::set_errno_error(errno);
    return -1;
  }
  return 0;
}

std::int32_t ondrel_i2p_net_child_end(std::int32_t pid) {
  if (ondrel_i2p_net_child_kill(pid) != 0) return -1;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return 0;
    if (errno == EINTR) continue;
    ntcp2_net::glue_detail::set_errno_error(errno);
    return -1;
  }
}

}  // extern "C"
