/*
 * Bounds the retired inbound tunnels, looks own inbound tunnels up by id, and relays a transit
 * cell in two steps: take_cell copies the cell and finds where it goes, then the hop's cached keys
 * add this router's layer to that copy.
 */
#include "tunnel/tunnel_manager.h"

#include <algorithm>

#include "tunnel/cell.h"
#include "tunnel/layer.h"

namespace tunnel {

void TunnelManager::retire_inbound(Tunnel t, std::uint64_t now_s) {
  // A tunnel already at or past its end is not kept at all: with expires_s 1000 and now_s 1000 it
  // is dropped.
  if (now_s >= t.expires_s) return;
  if (retired_inbound.size() >= kMaxRetiredInbound) {
    retired_inbound.erase(std::ranges::min_element(retired_inbound, {}, &Tunnel::expires_s));
  }
  retired_inbound.push_back(std::move(t));
}

const Tunnel* TunnelManager::find_receiving_inbound(std::uint32_t tunnel_id) const {
  // Tunnels in use are searched before retired ones, so an id present in both resolves to the one
  // in use.
  for (const std::vector<Tunnel>* list : {&inbound, &retired_inbound}) {
    const auto found = std::ranges::find_if(*list, [&](const Tunnel& t) { return t.tunnel_id == tunnel_id; });
    if (found != list->end()) return &*found;
  }
  return nullptr;
}

Result<std::optional<RelayedCell>> TunnelManager::take_cell(std::uint32_t tunnel_id, ByteView cell) const {
  const TransitHop* hop = transit.find(tunnel_id);
  if (hop == nullptr) return std::nullopt;
  if (cell.size() != kCellSize) {
    return fail(TunnelError::InvalidLength, msg("TunnelData cell must be 1024 bytes, got ", cell.size()));
  }
  return RelayedCell{hop->next_router, hop->next_tunnel_id, Bytes(cell.begin(), cell.end()), hop->is_endpoint};
}

const LayerEncryptKeys* TunnelManager::layer_keys(std::uint32_t tunnel_id) const {
  const TransitHop* hop = transit.find(tunnel_id);
  if (hop == nullptr) return nullptr;
  return &hop->layer_cache.get(hop->layer_key, hop->iv_key);
}

Result<std::optional<RelayedCell>> TunnelManager::relay_cell(std::uint32_t tunnel_id, ByteView cell) const {
  auto out = take_cell(tunnel_id, cell);
  // layer_keys cannot be null here, since take_cell returned a cell only after finding a hop for
  // the same id, and the copy it made is exactly kCellSize bytes.
  if (out && *out) add_layer(*layer_keys(tunnel_id), CellSpan((*out)->cell.data(), kCellSize));
  return out;
}

}  // namespace tunnel
