/*
 * Chooses tunnel ids that none of the router's tunnels, hops, pending builds or sessions already
 * use. receive_id_in_use covers the ids the router itself receives on. tunnel_id_held adds own
 * outbound ids and the receive id of every hop. fresh_tunnel_id draws random ids until one is
 * nonzero and held nowhere.
 */
#include "router/tunnel_ids.h"

#include <algorithm>
#include <array>

#include "router/router.h"

namespace router {

namespace {

bool has_tunnel(const std::vector<tunnel::Tunnel>& list, std::uint32_t id) {
  return std::ranges::any_of(list, [&](const tunnel::Tunnel& t) { return t.tunnel_id == id; });
}

bool has_hop(const std::vector<tunnel::TunnelHop>& hops, std::uint32_t id) {
  return std::ranges::any_of(hops, [&](const tunnel::TunnelHop& h) { return h.receive_tunnel_id == id; });
}

bool has_hop_in(const std::vector<tunnel::Tunnel>& list, std::uint32_t id) {
  return std::ranges::any_of(list, [&](const tunnel::Tunnel& t) { return has_hop(t.hops, id); });
}

Result<std::uint32_t> draw(Router& r) {
  // When the tap is set, it replaces the random draw.
  if (r.tunnel_id_draw_tap) return r.tunnel_id_draw_tap();
  std::array<std::uint8_t, 4> b{};
  if (auto taken = r.system_random.take(b); !taken) return std::unexpected(std::move(taken.error()));
  // The four random bytes are joined big-endian into one id.
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

}  // namespace

bool receive_id_in_use(const Router& r, std::uint32_t id) {
  if (r.tunnels.transit.find(id) != nullptr) return true;
  if (r.tunnels.find_receiving_inbound(id) != nullptr) return true;
  if (std::ranges::any_of(r.pending_builds,
                          [&](const PendingTunnelBuild& b) { return !b.outbound && b.tunnel_id == id; })) {
    return true;
  }
  return std::ranges::any_of(r.sessions, [&](const SamSession& s) { return s.tunnel_id == id; });
}

bool tunnel_id_held(const Router& r, std::uint32_t id) {
  if (receive_id_in_use(r, id) || has_tunnel(r.tunnels.outbound, id)) return true;
  if (has_hop_in(r.tunnels.inbound, id) || has_hop_in(r.tunnels.outbound, id) ||
      has_hop_in(r.tunnels.retired_inbound, id)) {
    return true;
  }
  return std::ranges::any_of(r.pending_builds,
                             [&](const PendingTunnelBuild& b) { return b.tunnel_id == id || has_hop(b.hops, id); });
}

Result<std::uint32_t> fresh_tunnel_id(Router& r, std::span<const std::uint32_t> also_taken) {
  // The search makes at most kTunnelIdDraws tries. A failed random draw ends it at once with that
  // error.
  for (std::size_t i = 0; i < kTunnelIdDraws; ++i) {
    auto id = draw(r);
    if (!id) return id;
    // also_taken excludes ids beyond those the router holds. A draw that collides is retried, not
    // reported.
    if (*id == 0 || std::ranges::find(also_taken, *id) != also_taken.end() || tunnel_id_held(r, *id)) continue;
    return *id;
  }
  return fail(RouterError::Message, msg("no free tunnel id in ", kTunnelIdDraws, " random draws"));
}

}  // namespace router
