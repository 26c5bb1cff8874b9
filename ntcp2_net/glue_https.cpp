// HTTPS downloads through the external `curl` program, started without waiting; the caller
// reads its output as it comes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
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
  (void)copy_arg(url, url_len, kMinUrlLen, kMaxUrlLen, target);  // checked above: cannot fail
  return true;
}

// The argument vector of a download: curl's options, then the URL. "-q" comes first, the only
// place where curl takes it: the user's curl configuration (~/.curlrc) would add options to
// every download (a proxy, a trace file, "insecure"). "--globoff" takes the URL as written,
// where "[1-7]" or "{a,b}" would make curl fetch several. HTTPS only, for the first request and
// for every redirect: the download is the only protection of what it carries.
struct CurlArgs {
  char max_time[16] = {};
  char max_filesize[24] = {};
  const char* argv[16];

  CurlArgs(const char* program, const char* url, std::int32_t max_seconds, std::int64_t max_bytes)
      : argv{program,       "-q",         "--globoff",     "-fsSL",          "-A",
             "Wget/1.11.4", "--max-time", max_time,        "--max-filesize", max_filesize,
             "--proto",     "=https",     "--proto-redir", "=https",         url,
             nullptr} {
    // Each buffer holds every value of its type in decimal: nothing is cut.
    (void)std::snprintf(max_time, sizeof max_time, "%" PRId32, max_seconds);
    (void)std::snprintf(max_filesize, sizeof max_filesize, "%" PRId64, max_bytes);
  }
  char* const* get() { return const_cast<char* const*>(argv); }
};

// A pipe whose descriptors are close-on-exec and above the standard three, so that placing
// one end on standard output or error never overwrites the other pipe's end.
bool open_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > STDERR_FILENO) continue;
    const int lifted = fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    // Closing a descriptor just opened here cannot fail in a way that leaves anything to undo.
    (void)close(fds[i]);
    if (lifted < 0) {
      (void)close(fds[1 - i]);  // likewise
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

// Closes both ends of a pipe this file opened; a failed close leaves nothing to undo.
void close_pipe(const int fds[2]) {
  (void)close(fds[0]);
  (void)close(fds[1]);  // likewise
}

// Starts the program, searched in PATH, with standard input from "/dev/null", standard output
// and error on the given descriptors, SIGPIPE at its default action (the router ignores it) and
// no signal blocked. 0 with *pid set, or an error number; *prepared false when the start could
// not even be prepared. posix_spawn starts the program without copying this process's memory
// map, so the pause does not grow with the router, and reports a program that cannot be run
// at once.
int spawn_program(const char* name, char* const* argv, int out, int err, pid_t* pid, bool* prepared) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  const bool have_actions = posix_spawn_file_actions_init(&actions) == 0;
  const bool have_attr = posix_spawnattr_init(&attr) == 0;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  // A step that cannot be recorded would leave the program reading or writing somewhere
  // else: the start is refused instead.
  int rc = have_actions && have_attr ? 0 : ENOMEM;
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  *prepared = rc == 0;
  if (*prepared) rc = posix_spawnp(pid, name, &actions, &attr, argv, environ);
  // Destroying what was initialised only frees memory; it cannot fail in a way that matters.
  if (have_actions) (void)posix_spawn_file_actions_destroy(&actions);
  if (have_attr) (void)posix_spawnattr_destroy(&attr);
  return rc;
}

// Sets the last-error text for a start that failed with error number rc.
void set_spawn_error(const char* name, int rc, bool prepared) {
  if (!prepared) {
    set_errno_error(rc);
    return;
  }
  char text[512];  // set_error keeps the first 255 bytes
  char scratch[128];
  // GNU strerror_r: returns either scratch or a static text. The text is cut where it does
  // not fit, as set_error would cut it.
  (void)std::snprintf(text, sizeof text, "cannot run %s: %s", name, strerror_r(rc, scratch, sizeof scratch));
  set_error(text);
}

}  // namespace

extern "C" std::int32_t ondrel_i2p_net_fetch_https_start(const std::uint8_t* url, std::int32_t url_len,
                                                         const std::uint8_t* program, std::int32_t program_len,
                                                         std::int32_t max_seconds, std::int64_t max_bytes,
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
  if (max_seconds < 1 || max_bytes < 1) {
    set_error("invalid download limits");
    return -1;
  }
  CurlArgs args(name, target, max_seconds, max_bytes);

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
  pid_t pid = -1;
  bool prepared = false;
  const int rc = spawn_program(name, args.get(), out[1], err[1], &pid, &prepared);
  // The program holds its own copies of the write ends now, or there is no program.
  (void)close(out[1]);
  (void)close(err[1]);
  if (rc != 0) {
    (void)close(out[0]);  // the read ends are of no use without a program
    (void)close(err[0]);
    set_spawn_error(name, rc, prepared);
    return -1;
  }
  // A read end that would block could make the caller wait on the program: the download is
  // refused instead.
  if (!set_nonblocking(out[0]) || !set_nonblocking(err[0])) {
    const int e = errno;
    (void)close(out[0]);  // the program is ended next: its pipes are of no use
    (void)close(err[0]);
    // A program just started is our child: the kill reaches it, and the wait collects it.
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    set_errno_error(e);
    return -1;
  }
  fds[0] = out[0];
  fds[1] = err[0];
  return pid;
}
