/*
 * Moves SAM clients' sockets and queues into local stream bridges. take_for_bridge empties a
 * client into a BridgedClient. join_local_stream takes the acceptor that find_accepting_client
 * returns, puts each side's read-ahead into the other side's outgoing queue, and files the
 * StreamBridge in r.bridges.
 */
#include "services/bridge_hand_over.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace router {

BridgedClient take_for_bridge(SamClientConn& client) {
  // The view is copied into the BridgedClient before inbuf is cleared below.
  const ByteView read_ahead = untaken_input(client);
  BridgedClient taken{std::move(client.socket), std::exchange(client.out, {}), Bytes(read_ahead.begin(), read_ahead.end()),
                      std::exchange(client.created_sessions, {})};
  client.inbuf.clear();
  client.line = {};
  client.state = SamClientState::Bridged;
  return taken;
}

SamClientConn* find_accepting_client(Router& r, std::string_view session_id) {
  const auto found = std::find_if(r.sam_clients.begin(), r.sam_clients.end(), [&](const SamClientConn& c) {
    // Closed clients still in the list are passed over.
    return !c.closed && c.state == SamClientState::Accepting && c.accept_id == session_id;
  });
  return found == r.sam_clients.end() ? nullptr : &*found;
}

void join_local_stream(Router& r, const SamSession& from, BridgedClient connector, SamClientConn& acceptor) {
  StreamBridge bridge;
  bridge.session_a = from.id;
  bridge.session_b = acceptor.accept_id;
  BridgedClient accepted = take_for_bridge(acceptor);
  bridge.to_a = std::move(connector.unsent);
  bridge.to_a.append(accepted.read_ahead);
  bridge.to_b = std::move(accepted.unsent);
  // Without SILENT, the connector's Destination line comes after the acceptor's pending replies
  // but before any connector data, so the acceptor reads it first.
  if (!acceptor.silent) bridge.to_b.append(as_bytes(from.public_b64 + "\n"));
  bridge.to_b.append(connector.read_ahead);
  bridge.socket_a = std::move(connector.socket);
  bridge.socket_b = std::move(accepted.socket);
  bridge.owned_sessions = std::move(connector.created_sessions);
  std::move(accepted.created_sessions.begin(), accepted.created_sessions.end(),
            std::back_inserter(bridge.owned_sessions));
  r.bridges.push_back(std::move(bridge));
}

}  // namespace router
