#pragma once
// Building a local client destination (a SAM session, the HTTP proxy's own session).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/destination.h"
#include "noise/key_pair.h"
#include "router/destinations.h"
#include "router/router.h"

namespace router {

// The private keys of a client destination: X25519 key pair and Ed25519 seed.
struct ClientSessionKeys {
  noise::KeyPair encryption;
  std::array<std::uint8_t, 32> signing_seed{};
};

// A session record for the destination and its keys: its hash, b32 address, a fresh tunnel
// id for its own lease (router/tunnel_ids.h), the ratchet state and a stream manager that
// draws its stream ids from the system's random source. Keys are required: a session that
// names a Destination without them would be sent that Destination's traffic and could answer
// none.
// A session that cannot be given a lease id (the random source failed) comes back without
// keys (no signing_key): callers refuse it.
SamSession build_client_session(Router& r, std::string_view id, const common::Destination& destination,
                                std::string public_b64, const ClientSessionKeys& keys);
// The same for a transient destination, with its keys.
SamSession build_client_session(Router& r, std::string_view id, const TransientDestination& transient);

}  // namespace router
