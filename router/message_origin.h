#pragma once
// Which way a received I2NP message came in, and what each way may carry.
//
// A message sent to this router by its identity (over a link, out of its own send queue,
// at the end of another router's outbound tunnel, or by a TunnelGateway for no hop of
// ours) may be of any type: its sender knows which router it talks to. Messages that
// reach the router without their sender knowing it is this router -- out of one of its
// own inbound tunnels, in a clove of garlic that a client destination opened, in the
// reply to one of its lookups -- are kept from the handlers that answer, acknowledge or
// act as the router: an answer or acknowledgement sent where such a sender says, or a
// RouterInfo it planted, would tie the tunnel or destination to this router. Those ways
// carry only what they exist for.
//
// Messages also nest: a clove inside garlic, the message a TunnelGateway delivers here,
// a message joined from tunnel cells. Each is one level deeper than the message that
// carried it, and dispatch stops at a fixed depth, so a message of nested wrappers can
// neither recurse deeply nor hold a copy of itself at every level.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/hash.h"
#include "i2np/payload.h"

namespace router {

enum class MessageOrigin : std::uint8_t {
  Direct,         // addressed to this router by its identity
  OwnInbound,     // out of one of this router's inbound tunnels
  SessionGarlic,  // a clove of garlic opened by a client destination's session
  LookupReply,    // a clove of the sealed answer to one of this router's lookups
};

// Real traffic nests two deep at most (a clove of garlic out of an inbound tunnel); a
// message this deep is dropped.
inline constexpr int kMaxNesting = 4;

// The query of an own pending lookup that a sealed answer answers: only the router the
// query went to was given the seal, and it was asked about this key.
struct AnsweredQuery {
  common::Hash peer;
  common::Hash key;
};

struct Arrival {
  Arrival(std::optional<common::Hash> from_router = std::nullopt, MessageOrigin way = MessageOrigin::Direct,
          int nesting = 0, std::uint32_t inbound_tunnel = 0)
      : from(from_router), origin(way), depth(nesting), inbound_tunnel_id(inbound_tunnel) {}

  std::optional<common::Hash> from;  // the router at the other end of the link, if any
  MessageOrigin origin = MessageOrigin::Direct;
  int depth = 0;  // 0 for a message that arrived as it is
  // The own inbound tunnel this message, or the message that carried it, came out of; 0
  // when it came out of none.
  std::uint32_t inbound_tunnel_id = 0;
  // For the cloves of a sealed answer to a pending lookup: the query it answers.
  std::optional<AnsweredQuery> answers;

  // The arrival of a message carried inside this one.
  Arrival inner(MessageOrigin inner_origin) const { return {std::nullopt, inner_origin, depth + 1, inbound_tunnel_id}; }
};

// Whether a message of this kind may come in this way:
//   Direct        every type
//   OwnInbound    Garlic, DatabaseStore, DatabaseSearchReply, DeliveryStatus,
//                 OutboundTunnelBuildReply
//   SessionGarlic Data, DeliveryStatus, and DatabaseStore of a LeaseSet2
//   LookupReply   DatabaseStore, DatabaseSearchReply
bool origin_accepts(MessageOrigin origin, const i2np::I2npPayload& payload);

// "link", "inbound tunnel", "session garlic" or "lookup reply".
std::string_view origin_name(MessageOrigin origin);

// True when the message may be handled: it is not nested too deep and its way in
// accepts it. Otherwise, with debug, prints one "[debug] " line saying why it is dropped.
bool admit_message(bool debug, const Arrival& arrival, const i2np::I2npPayload& payload);

}  // namespace router
