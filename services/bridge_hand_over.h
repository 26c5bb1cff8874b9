#pragma once
// SAM clients whose sockets go to bridges: what a client hands over, and the local join of a
// connecting side (a SAM client's STREAM CONNECT, or a browser connection of the HTTP proxy)
// with a SAM client waiting in STREAM ACCEPT on a destination of this router.
#include <string>
#include <string_view>
#include <vector>

#include "router/router.h"

namespace router {

// One side handed to a bridge.
struct BridgedClient {
  ntcp2_net::TcpSocket socket;
  ByteQueue unsent;  // bytes it has not been sent yet: they go to it first
  // Bytes it sent that are for the other side: a SAM client's read behind its last command
  // line, a browser's rewritten request.
  Bytes read_ahead;
  std::vector<std::string> created_sessions;  // they end with the bridge
};

// Takes the client's socket, queues and sessions; the client is left empty in state Bridged,
// to be dropped in the same pass.
BridgedClient take_for_bridge(SamClientConn& client);

// The first open client waiting in STREAM ACCEPT on the session, or nullptr.
SamClientConn* find_accepting_client(Router& r, std::string_view session_id);

// Moves the connector and the acceptor to a new local bridge (side A the connector, side B
// the acceptor, which is taken for the bridge). The acceptor gets the replies it has not
// been sent yet, then, unless it accepted SILENT, the public Destination of `from` on a line
// of its own, then what the connector read ahead; the connector gets its own unsent bytes,
// then what the acceptor sent behind its STREAM ACCEPT line. The sessions both created end
// with the bridge, the connector's first.
void join_local_stream(Router& r, const SamSession& from, BridgedClient connector, SamClientConn& acceptor);

}  // namespace router
