#pragma once
// The router's own tunnels and the hops it serves for others, and the relay of one cell
// by such a hop.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "encoding/bytes.h"
#include "encoding/error.h"
#include "tunnel/transit_hop.h"
#include "tunnel/transit_hops.h"
#include "tunnel/tunnel.h"

namespace tunnel {

// A cell after this router's layer, and where it goes.
struct RelayedCell {
  common::Hash next_router;
  std::uint32_t next_tunnel_id = 0;
  Bytes cell;
  bool is_endpoint = false;  // the cell is cleartext now and ends here

  friend bool operator==(const RelayedCell&, const RelayedCell&) = default;
};

// How many own inbound tunnels are kept retired at most.
inline constexpr std::size_t kMaxRetiredInbound = 32;

// Each list keeps insertion order. Client services read the numbers of inbound and
// outbound tunnels.
struct TunnelManager {
  std::vector<Tunnel> inbound;
  std::vector<Tunnel> outbound;
  TransitHops transit;
  // Own inbound tunnels taken out of use before their end: no longer leased, named for an
  // answer or tested, but still read until they end. A peer's copy of an older LeaseSet2
  // names them until their end date, and their hops pass cells on until then.
  std::vector<Tunnel> retired_inbound;

  // Moves the tunnel to retired_inbound when it has not ended by now_s; when kMaxRetiredInbound
  // are kept, the one that ends first goes.
  void retire_inbound(Tunnel t, std::uint64_t now_s);
  // The own inbound tunnel receiving on tunnel_id, in use or retired; null when none.
  const Tunnel* find_receiving_inbound(std::uint32_t tunnel_id) const;

  // The first transit hop receiving on tunnel_id adds its layer to the cell. Nothing
  // when no hop receives on that id (whatever the cell); TunnelError::InvalidLength when
  // the cell is not 1024 bytes.
  Result<std::optional<RelayedCell>> relay_cell(std::uint32_t tunnel_id, ByteView cell) const;
  // relay_cell in two steps, for a relay that layers several cells together: the copy of
  // the cell and its way on, without the layer yet; then the keys that add_layers (layer.h)
  // takes for that hop. Nothing, or a null pointer, when no hop receives on tunnel_id.
  Result<std::optional<RelayedCell>> take_cell(std::uint32_t tunnel_id, ByteView cell) const;
  const LayerEncryptKeys* layer_keys(std::uint32_t tunnel_id) const;
};

}  // namespace tunnel
