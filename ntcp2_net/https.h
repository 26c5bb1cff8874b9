#pragma once
// An HTTPS download waited for to its end, for the start-up, before the router's loop runs:
// the same HttpsDownload the loop runs beside it, stepped until it finishes.
#include <string_view>

#include "encoding/bytes.h"
#include "encoding/error.h"
#include "ntcp2_net/https_download.h"

namespace ntcp2_net {

// The body of an "https://" URL, or why there is none, in the words of HttpsDownload and
// start_https_download. Between steps it waits in a poll on the download's pipes, up to the
// download's next timer: it never spins, and returns by the time limit and the moment a killed
// program takes to go down. NetError::Io "poll failed: " and the OS text when the wait itself
// fails (the program is then ended).
Result<Bytes> fetch_https(std::string_view url, const DownloadLimits& limits, std::string_view program = "curl");

}  // namespace ntcp2_net
