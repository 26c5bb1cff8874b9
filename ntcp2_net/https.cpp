#include "ntcp2_net/https.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "ntcp2_net/poll_set.h"

namespace ntcp2_net {

Result<Bytes> fetch_https(std::string_view url, const DownloadLimits& limits, std::string_view program) {
  auto started = start_https_download(url, limits, read_now(), program);
  if (!started) return std::unexpected(std::move(started.error()));
  HttpsDownload& d = *started;
  PollSet set;
  for (;;) {
    const Now now = read_now();
    if (d.step(now)) {
      if (d.finished()) break;
      continue;
    }
    // Nothing to do now: wait for a pipe, or for the deadline or the next look at the
    // program's end (step sets one of them whenever it leaves the download unfinished).
    const std::uint64_t wake = d.next_wake_ms().value_or(now.mono_ms);
    const std::uint64_t wait_ms = wake > now.mono_ms ? wake - now.mono_ms : 0;
    set.clear();
    d.add_pipes(set, 0);
    auto waited =
        set.wait(static_cast<std::int32_t>(std::min<std::uint64_t>(wait_ms, std::numeric_limits<std::int32_t>::max())));
    if (!waited) {
      d.end();
      return std::unexpected(std::move(waited.error()));
    }
  }
  return std::move(*d.outcome);
}

}  // namespace ntcp2_net
