#include "ntcp2_net/https_download.h"

#include <algorithm>
#include <utility>

#include "encoding/text.h"
#include "ntcp2_net/glue.h"
#include "ntcp2_net/os_error.h"

namespace ntcp2_net {

namespace {

// A pipe holds at most 64 KiB by default; one read of this size takes a good part of it.
constexpr std::int32_t kReadChunk = 16384;
// The first look for the end of a program whose pipes closed, and the latest.
constexpr std::uint64_t kFirstReapLookMs = 1;
constexpr std::uint64_t kLastReapLookMs = 1000;

std::int32_t clamp32(std::size_t n) { return static_cast<std::int32_t>(std::min<std::size_t>(n, 0x7fffffff)); }

void close_fd(int& fd) {
  if (fd < 0) return;
  // Closing a pipe's read end fails only for a descriptor that is not open: nothing to undo.
  (void)ondrel_i2p_net_tcp_close(fd);
  fd = -1;
}

// The first line of the program's message as valid UTF-8 without control bytes: it goes on a
// console line.
std::string first_line(const std::string& message) {
  std::string line = encoding::utf8_sanitize(as_bytes(message.substr(0, message.find('\n'))));
  for (char& c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string with_message(std::string reason, const std::string& message) {
  const std::string line = first_line(message);
  if (!line.empty()) reason += ": " + line;
  return reason;
}

}  // namespace

HttpsDownload::HttpsDownload(HttpsDownload&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      body_fd(std::exchange(other.body_fd, -1)),
      message_fd(std::exchange(other.message_fd, -1)),
      deadline_ms(other.deadline_ms),
      max_bytes(other.max_bytes),
      max_ms(other.max_ms),
      body(std::move(other.body)),
      message(std::move(other.message)),
      failure(std::move(other.failure)),
      killed(other.killed),
      next_reap_ms(other.next_reap_ms),
      reap_backoff_ms(other.reap_backoff_ms),
      outcome(std::move(other.outcome)) {}

HttpsDownload& HttpsDownload::operator=(HttpsDownload&& other) noexcept {
  if (this != &other) {
    end();
    pid = std::exchange(other.pid, -1);
    body_fd = std::exchange(other.body_fd, -1);
    message_fd = std::exchange(other.message_fd, -1);
    deadline_ms = other.deadline_ms;
    max_bytes = other.max_bytes;
    max_ms = other.max_ms;
    body = std::move(other.body);
    message = std::move(other.message);
    failure = std::move(other.failure);
    killed = other.killed;
    next_reap_ms = other.next_reap_ms;
    reap_backoff_ms = other.reap_backoff_ms;
    outcome = std::move(other.outcome);
  }
  return *this;
}

HttpsDownload::~HttpsDownload() { end(); }

void HttpsDownload::end() {
  close_fd(body_fd);
  close_fd(message_fd);
  if (pid > 0) {
    // Fails only for a process that is no child of ours any more: nothing is left to end.
    (void)ondrel_i2p_net_child_end(pid);
    pid = -1;
  }
}

Result<HttpsDownload> start_https_download(std::string_view url, const DownloadLimits& limits, const Now& now,
                                           std::string_view program) {
  const Bytes url_bytes = encoding::string_to_utf8_bytes(url);
  const Bytes program_bytes = encoding::string_to_utf8_bytes(program);
  std::int32_t fds[2] = {-1, -1};
  // Texts longer than the glue takes are refused by the glue, so clamping never cuts one.
  const std::int32_t pid = ondrel_i2p_net_fetch_https_start(url_bytes.data(), clamp32(url_bytes.size()),
                                                            program_bytes.data(), clamp32(program_bytes.size()), fds);
  if (pid < 0) return fail(NetError::Io, last_os_error());
  HttpsDownload d;
  d.pid = pid;
  d.body_fd = fds[0];
  d.message_fd = fds[1];
  d.max_bytes = limits.max_bytes;
  d.max_ms = limits.max_ms;
  d.deadline_ms = now.mono_ms + limits.max_ms;
  return d;
}

bool HttpsDownload::step(const Now& now) {
  if (outcome) return false;
  bool did = false;
  std::uint8_t chunk[kReadChunk];

  // The body, one byte past the bound at most: that byte tells a body that is too long.
  while (body_fd >= 0 && !failure) {
    const std::size_t room = max_bytes + 1 - body.size();
    const std::int32_t n = ondrel_i2p_net_read_nb(body_fd, chunk, clamp32(std::min<std::size_t>(room, kReadChunk)));
    if (n == -2) break;
    did = true;
    if (n == 0) {
      close_fd(body_fd);
    } else if (n < 0) {
      failure = Error(NetError::Io, msg("read failed: ", last_os_error()));
    } else {
      body.insert(body.end(), chunk, chunk + n);
      if (body.size() > max_bytes) failure = Error(NetError::Io, msg("more than ", max_bytes, " bytes"));
    }
  }
  // The message is kept only in part, but read whole, so that the program never stalls on a
  // full pipe.
  while (message_fd >= 0 && !failure) {
    const std::int32_t n = ondrel_i2p_net_read_nb(message_fd, chunk, kReadChunk);
    if (n == -2) break;
    did = true;
    if (n <= 0) {
      close_fd(message_fd);  // a failed read of the message only loses the message
    } else if (message.size() < kMaxMessage) {
      message.append(reinterpret_cast<const char*>(chunk),
                     std::min<std::size_t>(static_cast<std::size_t>(n), kMaxMessage - message.size()));
    }
  }

  if (!failure && pid > 0 && now.mono_ms >= deadline_ms) {
    failure = Error(NetError::Timeout, msg("still running after ", max_ms / 1000, " s"));
  }
  if (failure && !killed) {
    close_fd(body_fd);
    close_fd(message_fd);
    body.clear();
    // Fails only when the program is gone already; its end is collected below all the same.
    (void)ondrel_i2p_net_child_kill(pid);
    killed = true;
    did = true;
  }
  if (body_fd >= 0 || message_fd >= 0) return did;

  std::int32_t code = 0;
  const std::int32_t ended = ondrel_i2p_net_child_reap(pid, &code);
  if (ended == 0) {
    reap_backoff_ms = reap_backoff_ms == 0 ? kFirstReapLookMs : std::min(reap_backoff_ms * 2, kLastReapLookMs);
    next_reap_ms = now.mono_ms + reap_backoff_ms;
    return did;
  }
  pid = -1;
  if (failure) {
    outcome = std::unexpected(std::move(*failure));
  } else if (ended < 0) {
    outcome = fail(NetError::Io, msg("waitpid failed: ", last_os_error()));
  } else if (ended == 2) {
    outcome = fail(NetError::Io, with_message(msg("ended by signal ", code), message));
  } else if (code != 0) {
    outcome = fail(NetError::Io, with_message(msg("exit status ", code), message));
  } else {
    outcome = std::move(body);
  }
  body = Bytes();
  return true;
}

std::optional<std::uint64_t> HttpsDownload::next_wake_ms() const {
  if (outcome) return std::nullopt;
  if (body_fd < 0 && message_fd < 0) return killed ? next_reap_ms : std::min(next_reap_ms, deadline_ms);
  return deadline_ms;
}

}  // namespace ntcp2_net
