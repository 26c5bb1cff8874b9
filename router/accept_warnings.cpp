/*
 * Turns failed accepts into rate-limited warning lines: accept_failure_line checks the listener's
 * AcceptWarnings to decide whether a line is due, and resets them when it is, and
 * warn_accept_failure prints that line.
 */
#include "router/accept_warnings.h"

#include "router/peer_log.h"

namespace router {

std::optional<std::string> accept_failure_line(AcceptWarnings& warnings, std::string_view listener, const Error& error,
                                               std::uint64_t now_ms) {
  // With the last line at 1,000 ms, a failure at 60,999 ms is only counted, and one at 61,000 ms
  // gives a line.
  if (warnings.last_line_ms && now_ms < *warnings.last_line_ms + kAcceptWarningIntervalMs) {
    ++warnings.untold;
    return std::nullopt;
  }
  std::string line = "warning: " + std::string(listener) + " listener: ";
  line += error.has_message() ? std::string(error.message()) : to_string(error);
  if (warnings.untold > 0) line += " (" + std::to_string(warnings.untold) + " more since the last warning)";
  // This is set only when a line is returned, so the minute runs from the last printed line, not
  // from the last failure.
  warnings.last_line_ms = now_ms;
  warnings.untold = 0;
  return line;
}

void warn_accept_failure(AcceptWarnings& warnings, std::string_view listener, const Error& error,
                         std::uint64_t now_ms) {
  if (const std::optional<std::string> line = accept_failure_line(warnings, listener, error, now_ms)) {
    print_router_line(*line);
  }
}

}  // namespace router
