#pragma once
// The reseed of a public router that cannot join: a desktop router is often started before
// the network is up (at login, on a laptop), so while it has no link, no dial in progress and
// fewer than 20 routers it could dial, it downloads the reseed bundles of its start again,
// first a minute after it found itself stuck, then twice as late each time, at most every 30
// minutes. One round tries the URLs in order until 20 RouterInfos came in; each download runs
// beside the loop (ntcp2_net::HttpsDownload), one at a time, and ends with one "[public] "
// line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/error.h"
#include "ntcp2_net/https_download.h"

namespace router {

// Every reseed download, at start and later: a reseed bundle holds a few hundred RouterInfos,
// anything larger is not one. curl is given the same bounds, from these values alone.
inline constexpr ntcp2_net::DownloadLimits kReseedDownloadLimits{.max_bytes = 2'097'152, .max_ms = 25'000};

// Why a reseed attempt failed, in the words of the layer that refused it: curl's exit status
// and message, the limit that ended it, a download that could not start, or what the SU3
// reader found wrong.
[[nodiscard]] std::string reseed_failure_reason(const Error& error);

struct ReseedRetry {
  static constexpr std::uint64_t kFirstIntervalMs = 60'000;
  static constexpr std::uint64_t kMaxIntervalMs = 1'800'000;
  // The start's threshold: a router that could dial this many routers needs no reseed, and a
  // round that stored this many RouterInfos tries no further URL.
  static constexpr std::size_t kEnoughRouters = 20;
  // How soon a due round looks again while a dial is in progress or enough routers are known.
  static constexpr std::uint64_t kBlockedLookMs = 1'500;

  // The reseed URLs the start used (the --reseed URLs, or the built-in ones when no bootstrap
  // option was given); empty: the router never reseeds again. Files are not read again.
  std::vector<std::string> urls;
  // The program each reseed download runs, at start and later: curl, or a stand-in in tests.
  std::string program = "curl";
  // The wait before the next round, from the moment the router is found stuck or the last
  // round ended.
  std::uint64_t interval_ms = kFirstIntervalMs;
  // Monotonic; 0 while the router is not waiting for a round (it has a link, or has not been
  // stepped yet).
  std::uint64_t next_round_ms = 0;
  bool in_round = false;
  std::size_t next_url = 0;  // of the round
  std::size_t imported = 0;  // RouterInfos the round stored
  std::optional<ntcp2_net::HttpsDownload> download;
};

}  // namespace router
