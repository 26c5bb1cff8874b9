#pragma once
// The tunnel ids this router picks: its own tunnels' ids, the id each hop of a tunnel it
// builds receives on, and the id of the lease that names this router itself for a client
// session. Other routers match their cells and messages by these ids, so each is drawn at
// random, never counted: a hop that is told two of them (its own and where it sends on)
// cannot tell from them that the next router made the tunnel, no lease can be matched to a
// hop's ids, and nobody who learns one id can take the next one first.
#include <cstddef>
#include <cstdint>
#include <span>

#include "encoding/error.h"

namespace router {

struct Router;

// How many draws a fresh id may take. Each draw hits an id already held with a chance of
// (ids held) / 2^32, under 1 in 400,000 even with every transit hop taken, so 64 draws all
// hitting is a random source that has stopped being random.
inline constexpr std::size_t kTunnelIdDraws = 64;

// Whether a message or cell arriving here under id is already claimed: by a transit hop
// receiving on it, an own inbound tunnel (in use or retired) or inbound build, or the lease
// of a client session that names this router. A transit request for such an id is refused.
bool receive_id_in_use(const Router& r, std::uint32_t id);

// Whether the router holds id in any way: receive_id_in_use, or an own outbound tunnel or
// build, or the receive id of a hop of any own tunnel or build (at that hop).
bool tunnel_id_held(const Router& r, std::uint32_t id);

// A fresh tunnel id: 32 random bits from the system's random source (or from
// Router.tunnel_id_draw_tap in tests), never 0, never held (tunnel_id_held) and never one of
// also_taken (the ids of a build that is not filed yet). RouterError::Net when the random
// source fails; RouterError::Message when kTunnelIdDraws draws all give 0 or held ids.
Result<std::uint32_t> fresh_tunnel_id(Router& r, std::span<const std::uint32_t> also_taken = {});

}  // namespace router
