// What the torrent engine gives the loop's wait: the earliest of the engine's timers and of
// the time limits of the API's connections, and the API connections a step would read or
// write now.
#include <algorithm>

#include "router/router.h"
#include "torrent/api_request.h"
#include "torrent/wake_deadlines.h"

namespace router {

std::uint64_t Router::next_torrent_wake_ms(const Now& now) const {
  std::uint64_t wake =
      std::min({next_torrent_engine_wake_ms(*this, now), next_torrent_trackers_wake_ms(*this, now),
                next_torrent_dht_wake_ms(*this, now), next_torrent_peers_wake_ms(*this, now),
                next_torrent_requests_wake_ms(*this, now), next_torrent_extensions_wake_ms(*this, now)});
  if (const auto api = api_next_deadline_ms(torrent_api_conns)) wake = std::min(wake, std::max(*api, now.mono_ms));
  return wake;
}

// An API connection is watched while it would be read or written; bytes already in its
// socket's buffer make it ready at once.
void Router::append_torrent_socket_wants(std::vector<SocketWant>& out) const {
  for (const TorrentApiConn& c : torrent_api_conns) {
    const ApiConnWants w = api_conn_wants(c);
    if (!w.read && !w.write) continue;
    out.push_back(
        {c.socket.fd, w.read, w.write, w.read && c.socket.rx_start < c.socket.rx_end, PollKind::TorrentApiConn});
  }
}

}  // namespace router
