// HTTPS downloads through the external `curl` program: one that waits for it, and one that
// starts it and leaves its output to be read as it comes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntcp2_net/glue.h"
#include "ntcp2_net/glue_detail.h"

extern char** environ;

using ntcp2_net::glue_detail::copy_arg;
using ntcp2_net::glue_detail::kMaxProgramLen;
using ntcp2_net::glue_detail::kMaxUrlLen;
using ntcp2_net::glue_detail::kMinUrlLen;
using ntcp2_net::glue_detail::set_errno_error;
using ntcp2_net::glue_detail::set_error;

namespace {

constexpr char kFetchFailed[] = "curl HTTPS fetch failed";

// Checks the URL and copies it, NUL-terminated, into target (kMaxUrlLen + 1 bytes); false
// with the last-error text set when it is refused.
bool accept_url(const std::uint8_t* url, std::int32_t url_len, char* target) {
  if (url == nullptr || url_len < kMinUrlLen || url_len > kMaxUrlLen) {
    set_error("invalid https url");
    return false;
  }
  if (std::memcmp(url, "https://", 8) != 0) {
    set_error("reseed URL must start with https://");
    return false;
  }
  for (std::int32_t i = 0; i < url_len; ++i) {
    if (url[i] <= 0x20 || url[i] == 0x7F) {
      set_error("reseed URL contains control or whitespace character");
      return false;
    }
  }
  copy_arg(url, url_len, kMinUrlLen, kMaxUrlLen, target);  // checked above: cannot fail
  return true;
}

// The argument vector of a download: curl's options, then the URL. HTTPS only, for the
// first request and for every redirect: the download is the only protection of what it
// carries.
struct CurlArgs {
  const char* argv[14];

  CurlArgs(const char* program, const char* url)
      : argv{program,   "-fsSL",   "-A",     "Wget/1.11.4",   "--max-time", "25", "--max-filesize",
             "2097152", "--proto", "=https", "--proto-redir", "=https",     url,  nullptr} {}
  char* const* get() { return const_cast<char* const*>(argv); }
};

// Runs in the forked child: stdout to the pipe, stderr to /dev/null, then curl.
// Only async-signal-safe calls; never returns.
[[noreturn]] void exec_curl(int read_end, int write_end, char* const* argv) {
  if (write_end != STDOUT_FILENO) {
    if (dup2(write_end, STDOUT_FILENO) < 0) _exit(127);
  } else {
    fcntl(STDOUT_FILENO, F_SETFD, 0);  // keep it across exec
  }
  if (read_end != STDOUT_FILENO) close(read_end);
  if (write_end != STDOUT_FILENO) close(write_end);

  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    if (devnull != STDERR_FILENO) {
      dup2(devnull, STDERR_FILENO);
      close(devnull);
    } else {
      fcntl(STDERR_FILENO, F_SETFD, 0);
    }
  }
  execvp("curl", argv);
  _exit(127);
}

// Reaps the child; true only for a normal exit with status 0.
bool wait_success(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads one byte more from the pipe: true when the body goes on past the buffer.
bool has_more(int fd) {
  std::uint8_t extra = 0;
  for (;;) {
    ssize_t n = read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A pipe whose descriptors are close-on-exec and above the standard three, so that placing
// one end on standard output or error never overwrites the other pipe's end.
bool open_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > STDERR_FILENO) continue;
    const int lifted = fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    close(fds[i]);
    if (lifted < 0) {
      close(fds[1 - i]);
      errno = err;
      return false;
    }
    fds[i] = lifted;
  }
  return true;
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void close_pipe(const int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

extern "C" std::int32_t ondrel_i2p_net_fetch_https(const std::uint8_t* url, std::int32_t url_len, std::uint8_t* buf,
                                                   std::int32_t capacity) {
  char target[kMaxUrlLen + 1];
  if (capacity <= 0 || buf == nullptr) {
    set_error("invalid https url");
    return -1;
  }
  if (!accept_url(url, url_len, target)) return -1;
  CurlArgs args("curl", target);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    set_errno_error(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    set_errno_error(err);
    return -1;
  }
  if (pid == 0) exec_curl(fds[0], fds[1], args.get());

  close(fds[1]);
  std::int32_t done = 0;
  while (done < capacity) {
    ssize_t n = read(fds[0], buf + done, static_cast<std::size_t>(capacity - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fds[0]);
      wait_success(pid);
      set_errno_error(err);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  // A full buffer is only the whole body when curl has nothing more to say; a larger
  // body is refused rather than cut.
  bool overflow = done == capacity && has_more(fds[0]);
  close(fds[0]);
  bool ok = wait_success(pid);
  if (overflow || !ok) {
    set_error(kFetchFailed);
    return -1;
  }
  return done;
}

extern "C" std::int32_t ondrel_i2p_net_fetch_https_start(const std::uint8_t* url, std::int32_t url_len,
                                                         const std::uint8_t* program, std::int32_t program_len,
                                                         std::int32_t* fds) {
  char target[kMaxUrlLen + 1];
  char name[kMaxProgramLen + 1];
  if (fds == nullptr) {
    set_error("invalid descriptor array");
    return -1;
  }
  if (!accept_url(url, url_len, target)) return -1;
  if (!copy_arg(program, program_len, 1, kMaxProgramLen, name)) {
    set_error("invalid download program");
    return -1;
  }
  CurlArgs args(name, target);

  int out[2];
  int err[2];
  if (!open_pipe(out)) {
    set_errno_error(errno);
    return -1;
  }
  if (!open_pipe(err)) {
    const int e = errno;
    close_pipe(out);
    set_errno_error(e);
    return -1;
  }

  // posix_spawn starts the program without copying this process's memory map, so the pause
  // does not grow with the router, and reports a program that cannot be run at once.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  const bool have_actions = posix_spawn_file_actions_init(&actions) == 0;
  const bool have_attr = posix_spawnattr_init(&attr) == 0;
  // The router ignores SIGPIPE; the program gets the usual action back, and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  // A step that cannot be recorded would leave the program reading or writing somewhere
  // else: the download is refused instead.
  int rc = have_actions && have_attr ? 0 : ENOMEM;
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const bool prepared = rc == 0;
  pid_t pid = -1;
  if (prepared) rc = posix_spawnp(&pid, name, &actions, &attr, args.get(), environ);
  if (have_actions) posix_spawn_file_actions_destroy(&actions);
  if (have_attr) posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (!prepared) {
      set_errno_error(rc);
      return -1;
    }
    char text[512];  // set_error keeps the first 255 bytes
    char scratch[128];
    // GNU strerror_r: returns either scratch or a static text.
    std::snprintf(text, sizeof text, "cannot run %s: %s", name, strerror_r(rc, scratch, sizeof scratch));
    set_error(text);
    return -1;
  }
  // A read end that would block could make the caller wait on the program: the download is
  // refused instead.
  if (!set_nonblocking(out[0]) || !set_nonblocking(err[0])) {
    const int e = errno;
    close(out[0]);
    close(err[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    set_errno_error(e);
    return -1;
  }
  fds[0] = out[0];
  fds[1] = err[0];
  return pid;
}
