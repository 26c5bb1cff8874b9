#pragma once
// Failed accepts of the router's listeners. A failed accept ends that listener's accepts for
// the pass, without work (a listener out of descriptors would fail again at once), and is
// told on standard output as a "warning: " line: the first at once, then at most one a
// minute per listener with the count of the failures in between, so that a listener that
// keeps failing is seen without filling the output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/error.h"

namespace router {

inline constexpr std::uint64_t kAcceptWarningIntervalMs = 60'000;

// What one listener's failed accepts have told so far.
struct AcceptWarnings {
  std::optional<std::uint64_t> last_line_ms;  // monotonic; none before the first line
  std::uint32_t untold = 0;                   // failures since that line
};

// The router's four listeners.
struct ListenerAcceptWarnings {
  AcceptWarnings ntcp2;
  AcceptWarnings sam;
  AcceptWarnings http_proxy;
  AcceptWarnings torrent_api;
};

// The line one more failed accept of the named listener gives at now_ms, e.g. "warning: SAM
// listener: accept failed: Too many open files (4 more since the last warning)"; none (the
// failure counted) while the listener's last line is less than a minute old.
std::optional<std::string> accept_failure_line(AcceptWarnings& warnings, std::string_view listener, const Error& error,
                                               std::uint64_t now_ms);

// Prints accept_failure_line, when there is one, to standard output at once (flushed).
void warn_accept_failure(AcceptWarnings& warnings, std::string_view listener, const Error& error, std::uint64_t now_ms);

}  // namespace router
