// The end of a client session. A session lives as long as the SAM connection that created
// it, so an application that restarts gets its id back and a destination nobody uses is
// no longer published.
#include "services/client_sessions.h"

#include <algorithm>

#include "crypto/ed25519.h"
#include "router/destinations.h"
#include "router/id_counters.h"
#include "router/tunnel_ids.h"
#include "router/random.h"
#include "services/streams.h"

namespace router {

namespace {

void close_bridge(StreamBridge& b) {
  b.socket_a.close();
  b.socket_b.close();
}

}  // namespace

SamSession build_client_session(Router& r, std::string_view id, const common::Destination& destination,
                                std::string public_b64, const ClientSessionKeys& keys) {
  SamSession s;
  s.id = std::string(id);
  s.destination = destination;
  s.dest_hash = destination.keys_and_cert.hash();
  s.public_b64 = std::move(public_b64);
  s.b32_address = s.dest_hash.to_b32_address();
  // Without a lease id nobody could reach the session: it comes back without keys, as one
  // whose seed does not expand, and its callers refuse it. Only a failing system random
  // source gets here.
  auto lease_id = fresh_tunnel_id(r);
  if (!lease_id) return s;
  s.tunnel_id = *lease_id;
  // Expanded once here, the seed costs no work per LeaseSet2, packet or datagram signed.
  auto signer = crypto::ed25519_signing_key(keys.signing_seed);
  if (!signer) return s;  // never for a 32-byte seed
  s.x25519_public = keys.encryption.public_key;
  s.signing_key = *signer;
  s.ratchet = ratchet::RatchetSessionManager::create(keys.encryption, r.session_tag_key);
  s.streams = streaming::StreamManager::create(destination, *signer, random_stream_ids(), r.stream_receive_total);
  return s;
}

SamSession build_client_session(Router& r, std::string_view id, const TransientDestination& transient) {
  return build_client_session(r, id, transient.destination, transient.public_b64,
                              ClientSessionKeys{transient.encryption_keypair, transient.signing_key});
}

void Router::end_session(std::string_view first, const Now& now) {
  std::vector<std::string> ending{std::string(first)};
  while (!ending.empty()) {
    const std::string id = std::move(ending.back());
    ending.pop_back();
    const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const SamSession& s) { return s.id == id; });
    if (it == sessions.end()) continue;
    // The peers of its open and closing streams learn at once that they are gone, rather
    // than resending into a destination that no longer answers. What cannot be sent now
    // goes with the session.
    if (it->streams) {
      const auto reset_and_flush = [&](streaming::StreamConnection& c) {
        reset_stream(c, now.mono_ms);
        flush_to_peer_lease(*this, *it, c, false, now);
      };
      for (const streaming::ConnectionPtr& c : it->streams->connections) reset_and_flush(*c);
      for (const streaming::ClosingConnection& h : it->streams->closing) reset_and_flush(*h.connection);
    }
    const common::Hash hash = it->dest_hash;
    sessions.erase(it);
    // Another session of the same destination (the same saved key) still speaks for it.
    if (std::none_of(sessions.begin(), sessions.end(), [&](const SamSession& s) { return s.dest_hash == hash; })) {
      netdb.remove_lease_set2(hash);
    }
    std::erase_if(bridges, [&](StreamBridge& b) {
      if (b.session_a != id && b.session_b != id) return false;
      close_bridge(b);
      for (std::string& s : b.owned_sessions) ending.push_back(std::move(s));
      return true;
    });
    std::erase_if(remote_bridges, [&](RemoteStreamBridge& b) {
      if (b.session_id != id) return false;
      b.socket.close();
      b.removed = true;
      for (std::string& s : b.owned_sessions) ending.push_back(std::move(s));
      return true;
    });
    for (SamClientConn& c : sam_clients) {
      if (!c.closed && c.state == SamClientState::Accepting && c.accept_id == id) close_sam_client(c);
    }
  }
}

}  // namespace router
