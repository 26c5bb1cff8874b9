// What the client services give the loop's wait: the earliest of their timers, and the local
// sockets a step would read or write now. A socket is named only while an event on it would
// let a step make progress, so a client that is not read (one in STREAM ACCEPT, or a bridge
// side whose queue onwards is full) never wakes the loop.
#include <algorithm>

#include "router/router.h"
#include "services/http_answer_head.h"
#include "services/remote_bridge.h"
#include "services/wake_deadlines.h"

namespace router {

namespace {

void add(std::vector<SocketWant>& out, const ntcp2_net::TcpSocket& socket, bool read, bool write, PollKind kind) {
  if (socket.fd >= 0 && (read || write)) {
    out.push_back({socket.fd, read, write, read && socket.rx_start < socket.rx_end, kind});
  }
}

// A bridge side is read while the direction it feeds is open and has room (`room`: what
// the step would read now), and written while bytes wait for it.
void add_side(std::vector<SocketWant>& out, const ntcp2_net::TcpSocket& socket, bool done, bool other_failed,
              std::size_t room, const ByteQueue& towards, bool failed) {
  const bool read = !done && !other_failed && room > 0;
  add(out, socket, read, !failed && !towards.empty(), PollKind::Bridge);
}

}  // namespace

std::uint64_t Router::next_services_wake_ms(const Now& now) const {
  return std::min(
      {next_streams_wake_ms(*this, now), next_http_proxy_wake_ms(*this, now), next_remote_bridges_wake_ms(*this, now)});
}

// A socket is read by step_sam_clients, step_bridges, step_remote_bridges or step_http_proxy.
void Router::append_services_socket_wants(std::vector<SocketWant>& out) const {
  for (const SamClientConn& c : sam_clients) {
    if (c.closed) continue;
    add(out, c.socket, c.state == SamClientState::Command, !c.out.empty(), PollKind::SamClient);
  }
  for (const StreamBridge& b : bridges) {
    const std::size_t a_room = kLocalQueueCapacity - std::min(kLocalQueueCapacity, b.to_b.size());
    add_side(out, b.socket_a, b.a_done, b.b_failed, a_room, b.to_a, b.a_failed);
    add_side(out, b.socket_b, b.b_done, b.a_failed, answer_read_room(b.answer, b.to_a.size()), b.to_b, b.b_failed);
  }
  // A remote bridge reads its socket while pumping with room in pending_out and in its
  // charge of the send budget (or, after a failed connect, while it drains the client's last
  // bytes), and writes while bytes wait.
  for (const RemoteStreamBridge& b : remote_bridges) {
    if (b.removed) continue;
    const bool read = b.finishing ? b.finish_shut
                                  : b.state == RemoteBridgeState::Established && !b.local_done &&
                                        local_read_room(b, stream_send_budget) > 0;
    add(out, b.socket, read, !b.local_failed && !b.to_local.empty(), PollKind::RemoteBridge);
  }
  // A proxy connection is read while its head is incomplete (or, once answered, while its
  // last bytes are drained), and written while its answer is not all out.
  for (const HttpProxyConn& c : http_proxy_conns) {
    const HttpConnWants w = http_conn_wants(c, c.state == HttpProxyConnState::ReadingHead);
    add(out, c.socket, w.read, w.write, PollKind::HttpProxyConn);
  }
}

}  // namespace router
