/*
 * Starts a connecting bridge from its start record, and sizes a bridge's next local read as the
 * smaller of pending_out's free room and its send-budget charge's room.
 */
#include "services/remote_bridge.h"

#include <algorithm>
#include <string>
#include <utility>

namespace router {

RemoteStreamBridge connecting_remote_bridge(ntcp2_net::TcpSocket socket, const RemoteBridgeStart& start) {
  RemoteStreamBridge b;
  b.socket = std::move(socket);
  b.session_id = std::string(start.session_id);
  b.peer_hash = start.peer_hash;
  b.peer_x25519 = Bytes(start.peer_x25519.begin(), start.peer_x25519.end());
  b.gateway = start.lease.gateway;
  b.tunnel_id = start.lease.tunnel_id;
  b.stream_id = start.stream_id;
  b.state = RemoteBridgeState::Connecting;
  b.silent = start.silent;
  // The SYN stall check, connect limit and their wake times all count from this instant.
  b.started_ms = start.now_ms;
  return b;
}

std::size_t local_read_room(const RemoteStreamBridge& b, const std::shared_ptr<streaming::SharedBudget>& send_budget) {
  // The min keeps a pending_out already past kLocalQueueCapacity at zero room instead of wrapping
  // around.
  const std::size_t queue_room = kLocalQueueCapacity - std::min(kLocalQueueCapacity, b.pending_out.size());
  // Once bound, the charge already counts pending_out, so its own room applies.
  if (b.held_for_network.bound()) return std::min(queue_room, b.held_for_network.room());
  // Not charged yet: the room its first charge would have.
  return std::min(queue_room, send_budget->room_for(b.peer_hash, b.pending_out.size(), streaming::kStreamFloor));
}

}  // namespace router
