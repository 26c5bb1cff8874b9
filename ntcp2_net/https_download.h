#pragma once
// An HTTPS download by `curl` running beside the router's loop: the loop never waits for it.
// Its two pipes join the loop's poll set, each pass reads what they hold, and the download
// ends the program itself when it runs too long or sends too much; the program's end is
// collected without waiting.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/bytes.h"
#include "encoding/error.h"
#include "ntcp2_net/child_process.h"
#include "ntcp2_net/clock.h"
#include "ntcp2_net/owned_fd.h"
#include "ntcp2_net/poll_set.h"

namespace ntcp2_net {

// The bounds of one download. curl is given the same ones (in whole seconds, rounded up), so it
// stops by itself where it can; the download enforces them whatever the program does.
struct DownloadLimits {
  std::size_t max_bytes = 0;  // a longer body ends the program and fails the download
  std::uint64_t max_ms = 0;   // a program still running then is ended and fails it
};

// Owned by one record at a time: its program and pipes are move-only members, so a download
// moves whole or not at all, and dropping one whose program has not been collected kills and
// collects it, so none is left behind.
struct HttpsDownload {
  // The most of the program's standard error that is kept for the failure reason.
  static constexpr std::size_t kMaxMessage = 200;

  ChildProcess program;  // until its end is collected
  OwnedFd body_pipe;     // its standard output; closed at end of file, or once ended
  OwnedFd message_pipe;  // its standard error; likewise
  DownloadLimits limits;
  std::uint64_t deadline_ms = 0;  // monotonic: the program is ended then
  Bytes body;
  std::string message;  // the start of the program's standard error
  // Set when this side ended the program (too long, too much, a failed read): the outcome.
  std::optional<Error> failure;
  bool killed = false;
  // While both pipes are closed and the end is not collected yet: when to look again (a
  // program is taken down a moment after its pipes close), each look twice as late, and from
  // the first interval again once this side killed it.
  std::uint64_t next_reap_ms = 0;
  std::uint64_t reap_backoff_ms = 0;
  // Once the program's end is collected: the body, or why there is none.
  std::optional<Result<Bytes>> outcome;

  bool finished() const { return outcome.has_value(); }

  // One step without waiting: reads what both pipes hold (the body up to limits.max_bytes, the
  // first kMaxMessage bytes of the message, the rest of it dropped), ends the program when the
  // body passes limits.max_bytes or now reaches deadline_ms, and collects its end once both
  // pipes are at end of file or it was ended. True when it read bytes, reached an end of file,
  // ended the program or collected it. Once finished, outcome holds the body when the program
  // exited with status 0, else an error whose message is the reason alone: NetError::Io "exit
  // status " N, then ": " and the first line of its message when it wrote one; "ended by
  // signal " N; "more than " max_bytes " bytes"; "read failed: " and the OS text; "waitpid
  // failed: " and the OS text; NetError::Timeout "still running after " max_ms / 1000 " s".
  [[nodiscard]] bool step(const Now& now);

  // The monotonic instant by which step must run although no pipe reports anything: the
  // deadline, or the next look for the end of a program whose pipes are closed. None once
  // finished.
  [[nodiscard]] std::optional<std::uint64_t> next_wake_ms() const;

  // Adds its open pipes to the set, to be read, under the caller's tag.
  void add_pipes(PollSet& set, std::uint8_t tag) const;

  // Kills the program and collects its end at once, closing both pipes; the outcome is left
  // unset. Harmless when there is none.
  void end();
};

// Starts `program` ("curl"; tests name a stand-in) for an "https://" URL without waiting
// (ondrel_i2p_net_fetch_https_start), its deadline limits.max_ms after now.mono_ms.
// NetError::Io with the glue's text alone: the URL refusals, "cannot run " program ...
Result<HttpsDownload> start_https_download(std::string_view url, const DownloadLimits& limits, const Now& now,
                                           std::string_view program = "curl");

}  // namespace ntcp2_net
