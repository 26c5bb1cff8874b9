// The reseed of a public router that cannot join (router/reseed_retry.h).
#include "router/reseed_retry.h"

#include <algorithm>
#include <string>

#include "router/peer_log.h"
#include "router/router.h"

namespace router {

namespace {

// The attempt on the round's current URL ended with the peers it stored, or why none: its
// line, and the round's end when no download should follow.
void end_attempt(Router& r, const Result<std::size_t>& stored, const Now& now) {
  ReseedRetry& rr = r.reseed_retry;
  const std::string& url = rr.urls[rr.next_url++];
  std::string line;
  if (stored) {
    rr.imported += *stored;
    line = "[public] Reseeded " + std::to_string(*stored) + " peer(s) from " + url;
  } else {
    line = "[public] Reseed skipped (" + url + "): " + reseed_failure_reason(stored.error());
  }
  const bool linked = !r.peer_sessions.empty();
  if (linked || rr.imported >= ReseedRetry::kEnoughRouters || rr.next_url >= rr.urls.size()) {
    rr.in_round = false;
    rr.interval_ms = std::min(rr.interval_ms * 2, ReseedRetry::kMaxIntervalMs);
    rr.next_round_ms = now.mono_ms + rr.interval_ms;
    if (!linked && rr.imported < ReseedRetry::kEnoughRouters) {
      line += "; next attempt in " + std::to_string(rr.interval_ms / 1000) + " s";
    }
  }
  print_router_line(line);
}

// Starts the round's next download; a URL whose download cannot start is an attempt that
// ended at once, and the next one is tried.
void start_next_download(Router& r, const Now& now) {
  ReseedRetry& rr = r.reseed_retry;
  while (rr.in_round && !rr.download) {
    auto started = ntcp2_net::start_https_download(rr.urls[rr.next_url], kReseedDownloadLimits, now, rr.program);
    if (started) {
      rr.download = std::move(*started);
    } else {
      end_attempt(r, std::unexpected(std::move(started.error())), now);
    }
  }
}

}  // namespace

std::string reseed_failure_reason(const Error& error) {
  const Error& inner = error.innermost();
  return inner.has_message() ? std::string(inner.message()) : to_string(error);
}

bool Router::step_reseed_retry(const Now& now) {
  ReseedRetry& rr = reseed_retry;
  if (rr.urls.empty()) return false;

  if (rr.download) {
    const bool did = rr.download->step(now);
    if (!rr.download->finished()) return did;
    Result<Bytes> body = std::move(*rr.download->outcome);
    rr.download.reset();
    // The bundle goes through the same import as one of the start.
    end_attempt(*this, body ? load_reseed_su3_bytes(*body) : std::unexpected(std::move(body.error())), now);
    start_next_download(*this, now);
    return true;
  }

  // A link is what the reseed is for: once one stands, the next time the router is stuck
  // starts from the first interval again.
  if (!peer_sessions.empty()) {
    rr.interval_ms = ReseedRetry::kFirstIntervalMs;
    rr.next_round_ms = 0;
    return false;
  }
  if (rr.next_round_ms == 0) {
    rr.next_round_ms = now.mono_ms + rr.interval_ms;
    return false;
  }
  if (now.mono_ms < rr.next_round_ms) return false;
  // A dial may still bring the link, and a router that knows enough peers needs none of the
  // reseed servers' help: the round waits.
  if (!pending_dials.empty() || count_dialable_peers(ReseedRetry::kEnoughRouters) >= ReseedRetry::kEnoughRouters) {
    rr.next_round_ms = now.mono_ms + ReseedRetry::kBlockedLookMs;
    return false;
  }
  rr.in_round = true;
  rr.next_url = 0;
  rr.imported = 0;
  start_next_download(*this, now);
  return true;
}

std::uint64_t next_reseed_wake_ms(const Router& r, const Now& now) {
  const ReseedRetry& rr = r.reseed_retry;
  if (!r.public_mode || rr.urls.empty()) return kNoWakeDeadline;
  if (rr.download) return rr.download->next_wake_ms().value_or(now.mono_ms);
  if (!r.peer_sessions.empty()) return kNoWakeDeadline;
  // Not waiting for a round yet: the next pass starts the wait.
  if (rr.next_round_ms == 0) return now.mono_ms;
  return rr.next_round_ms;
}

}  // namespace router
