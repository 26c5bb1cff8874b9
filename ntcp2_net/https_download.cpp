#include "ntcp2_net/https_download.h"

#include <algorithm>
#include <limits>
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

std::int32_t clamp32(std::uint64_t n) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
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

// The body, one byte past the bound at most: that byte tells a body that is too long. True
// when it read bytes, reached the end of file or failed.
bool read_body(HttpsDownload& d, std::uint8_t* chunk) {
  bool did = false;
  while (d.body_pipe.is_open() && !d.failure) {
    const std::size_t room = d.limits.max_bytes + 1 - d.body.size();
    const std::int32_t n =
        ondrel_i2p_net_read_nb(d.body_pipe.get(), chunk, clamp32(std::min<std::size_t>(room, kReadChunk)));
    if (n == ONDREL_I2P_NET_READ_WOULD_BLOCK) break;
    did = true;
    if (n == 0) {
      d.body_pipe.close();
    } else if (n < 0) {  // ONDREL_I2P_NET_READ_FAILED
      d.failure = Error(NetError::Io, msg("read failed: ", last_os_error()));
    } else {
      d.body.insert(d.body.end(), chunk, chunk + n);
      if (d.body.size() > d.limits.max_bytes) {
        d.failure = Error(NetError::Io, msg("more than ", d.limits.max_bytes, " bytes"));
      }
    }
  }
  return did;
}

// The message is kept only in part, but read whole, so that the program never stalls on a
// full pipe. True when it read bytes or closed the pipe.
bool read_message(HttpsDownload& d, std::uint8_t* chunk) {
  bool did = false;
  while (d.message_pipe.is_open() && !d.failure) {
    const std::int32_t n = ondrel_i2p_net_read_nb(d.message_pipe.get(), chunk, kReadChunk);
    if (n == ONDREL_I2P_NET_READ_WOULD_BLOCK) break;
    did = true;
    if (n <= 0) {
      d.message_pipe.close();  // a failed read of the message only loses the message
    } else if (d.message.size() < HttpsDownload::kMaxMessage) {
      d.message.append(
          reinterpret_cast<const char*>(chunk),
          std::min<std::size_t>(static_cast<std::size_t>(n), HttpsDownload::kMaxMessage - d.message.size()));
    }
  }
  return did;
}

// Ends the program once it failed or ran past its deadline: its pipes close, what it sent is
// dropped, and its end is left to be collected. True when it ended it now.
bool end_on_failure(HttpsDownload& d, const Now& now) {
  if (!d.failure && d.program.held() && now.mono_ms >= d.deadline_ms) {
    d.failure = Error(NetError::Timeout, msg("still running after ", d.limits.max_ms / 1000, " s"));
  }
  if (!d.failure || d.killed) return false;
  d.body_pipe.close();
  d.message_pipe.close();
  d.body.clear();
  d.program.kill();
  d.killed = true;
  // A killed program goes down at once: its end is looked for from the first interval again.
  d.reap_backoff_ms = 0;
  return true;
}

// What a download whose program ended gives: the failure this side found, the waitpid
// failure, or how the program ended.
Result<Bytes> outcome_of(HttpsDownload& d, Result<std::optional<ChildEnd>> end) {
  if (d.failure) return std::unexpected(std::move(*d.failure));
  if (!end) return std::unexpected(std::move(end.error()));
  const ChildEnd& e = **end;
  if (e.kind == ChildEnd::Kind::Signalled) {
    return fail(NetError::Io, with_message(msg("ended by signal ", e.code), d.message));
  }
  if (e.code != 0) return fail(NetError::Io, with_message(msg("exit status ", e.code), d.message));
  return std::exchange(d.body, Bytes());
}

// Once both pipes are closed: looks for the program's end without waiting, ever less often
// while it runs on, and sets the outcome once it is collected. True then.
bool collect_end(HttpsDownload& d, const Now& now) {
  Result<std::optional<ChildEnd>> end = d.program.reap();
  if (end && !end->has_value()) {
    d.reap_backoff_ms = d.reap_backoff_ms == 0 ? kFirstReapLookMs : std::min(d.reap_backoff_ms * 2, kLastReapLookMs);
    d.next_reap_ms = now.mono_ms + d.reap_backoff_ms;
    return false;
  }
  d.outcome = outcome_of(d, std::move(end));
  d.body = Bytes();
  return true;
}

}  // namespace

void HttpsDownload::end() {
  body_pipe.close();
  message_pipe.close();
  program.end();
}

Result<HttpsDownload> start_https_download(std::string_view url, const DownloadLimits& limits, const Now& now,
                                           std::string_view program) {
  const Bytes url_bytes = encoding::string_to_utf8_bytes(url);
  const Bytes program_bytes = encoding::string_to_utf8_bytes(program);
  std::int32_t fds[2] = {-1, -1};
  // Texts longer than the glue takes are refused by the glue, so clamping never cuts one.
  // curl's own time limit is in whole seconds: rounded up, so that it never ends a download
  // before the deadline here does.
  const std::uint64_t max_seconds = limits.max_ms / 1000 + (limits.max_ms % 1000 != 0 ? 1 : 0);
  const std::int32_t pid = ondrel_i2p_net_fetch_https_start(
      url_bytes.data(), clamp32(url_bytes.size()), program_bytes.data(), clamp32(program_bytes.size()),
      clamp32(max_seconds),
      static_cast<std::int64_t>(std::min<std::uint64_t>(limits.max_bytes, std::numeric_limits<std::int64_t>::max())),
      fds);
  if (pid < 0) return fail(NetError::Io, last_os_error());
  HttpsDownload d;
  d.program = ChildProcess(pid);
  d.body_pipe = OwnedFd(fds[0]);
  d.message_pipe = OwnedFd(fds[1]);
  d.limits = limits;
  d.deadline_ms = now.mono_ms + limits.max_ms;
  return d;
}

bool HttpsDownload::step(const Now& now) {
  if (outcome) return false;
  std::uint8_t chunk[kReadChunk];
  bool did = read_body(*this, chunk);
  did = read_message(*this, chunk) || did;
  did = end_on_failure(*this, now) || did;
  if (body_pipe.is_open() || message_pipe.is_open()) return did;
  return collect_end(*this, now) || did;
}

std::optional<std::uint64_t> HttpsDownload::next_wake_ms() const {
  if (outcome) return std::nullopt;
  if (!body_pipe.is_open() && !message_pipe.is_open()) {
    return killed ? next_reap_ms : std::min(next_reap_ms, deadline_ms);
  }
  return deadline_ms;
}

void HttpsDownload::add_pipes(PollSet& set, std::uint8_t tag) const {
  set.add(body_pipe.get(), true, false, tag);
  set.add(message_pipe.get(), true, false, tag);
}

}  // namespace ntcp2_net
