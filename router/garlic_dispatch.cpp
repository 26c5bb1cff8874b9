// Garlic as it arrives: offered to its openers in a fixed order, the first that opens it
// owning it -- the reply to an own tunnel build, an own tunnel test coming back, the answer
// to an own lookup (each by its one-time tag), a late answer to a lookup, test or build that
// is over (by the tag of its kept seal), the client sessions (all by their tags,
// then all as a NewSession, each time in list order), and last the router's own key. Tagged
// garlic that none opened, where a session may take it, waits a while for a session that a
// reply is still to make (router/early_garlic.h). Only GarlicClove blocks are looked at; a
// clove's delivery instructions are never consulted, its message is handled here.
#include <algorithm>
#include <string>
#include <utility>

#include "crypto/ct_eq.h"
#include "encoding/text.h"
#include "i2np/message.h"
#include "ratchet/clove.h"
#include "ratchet/lookup_reply.h"
#include "ratchet/router_garlic.h"
#include "router/peer_log.h"
#include "router/router.h"
#include "router/tunnel_checks.h"
#include "streaming/manager.h"

namespace router {

namespace {

constexpr std::size_t kTagSize = 8;
// The shortest garlic that a session tag can open: tag and MAC.
constexpr std::size_t kMinTagged = kTagSize + 16;

// The line that says a message is lost: nothing opened it.
void print_unhandled(const Router& r, ByteView garlic) {
  if (!r.debug) return;
  const std::string tag = garlic.size() >= kTagSize ? encoding::hex_encode(garlic.first(kTagSize)) : "";
  print_debug_line(r.debug, "[debug] unhandled incoming Garlic (" + std::to_string(garlic.size()) + "B tag=" + tag +
                                " sessions=" + std::to_string(r.sessions.size()) + ")");
}

// Every GarlicClove block whose message decodes, in order; the others are skipped.
template <typename Fn>
void for_each_clove(const ratchet::RatchetBlocks& blocks, Fn&& fn) {
  for (const ratchet::RatchetBlock& block : blocks) {
    const auto* clove = block.get_if<ratchet::RatchetBlock::GarlicClove>();
    if (clove == nullptr) continue;
    auto message = ratchet::decode_garlic_clove_i2np(clove->message);
    if (message) fn(message->first, message->second);
  }
}

void dispatch_cloves(Router& r, const ratchet::RatchetBlocks& blocks, const Arrival& arrival, const Now& now) {
  for_each_clove(blocks, [&](const i2np::I2npShortHeader& header, const i2np::I2npPayload& payload) {
    r.dispatch_i2np_message(arrival, header, payload, now);
  });
}

// The answer to a pending lookup, found by the tag its request asked for. True when it
// opened; the lookup stays pending, its answer completes it. The seal opens this one message:
// it leaves the lookup, so that a copy opens under nothing now and none is kept for a late
// answer when the lookup ends.
bool try_lookup_reply(Router& r, const Arrival& arrival, ByteView garlic, const Now& now) {
  if (garlic.size() < ratchet::kLookupReplyMinLen) return false;
  const ByteView tag = garlic.first(kTagSize);
  for (PendingNetDbLookup& lookup : r.pending_lookups) {
    for (auto it = lookup.replies.begin(); it != lookup.replies.end(); ++it) {
      if (!crypto::ct_eq(tag, it->tag)) continue;
      auto blocks = ratchet::decrypt_ecies_lookup_reply(it->key, it->tag, garlic);
      if (!blocks) return false;
      const ReplySeal seal = *it;
      Arrival cloves = arrival.inner(MessageOrigin::LookupReply);
      cloves.answers = AnsweredQuery{seal.peer, lookup.key};
      lookup.replies.erase(it);  // of at most kMaxReplySeals: moves 15 at most
      // The answer crossed the query's tunnels when it came out of the one it was asked for.
      note_pair_reply(r.tunnels, arrival, seal.outbound_tunnel_id, seal.inbound_tunnel_id, now);
      // The cloves may change the pending lookups; nothing of the list is used past here.
      dispatch_cloves(r, *blocks, cloves, now);
      return true;
    }
  }
  return false;
}

// Garlic under the seal of a lookup, test or build that is over: the answer came late. A
// lookup's store is used as any other (a store is still a store), its search reply answers
// no query any more and steers nothing; a test's or a build's answer counts for nothing any
// more and is dropped, saying so.
bool try_finished_seal(Router& r, const Arrival& arrival, ByteView garlic, const Now& now) {
  const FinishedSeal* kept = r.finished_seals.find(garlic, now.mono_ms);
  if (kept == nullptr) return false;
  auto blocks = ratchet::decrypt_ecies_lookup_reply(kept->key, kept->tag, garlic);
  if (!blocks) return false;
  const FinishedSeal seal = *kept;
  r.finished_seals.take(seal.tag);
  const std::string size = std::to_string(garlic.size()) + "B tag=" + encoding::hex_encode(seal.tag);
  switch (seal.request) {
    case SealedRequest::Lookup:
      print_debug_line(r.debug, "[debug] late answer to a finished lookup (" + size + ")");
      note_pair_reply(r.tunnels, arrival, seal.outbound_tunnel_id, seal.inbound_tunnel_id, now);
      dispatch_cloves(r, *blocks, arrival.inner(MessageOrigin::LookupReply), now);
      break;
    case SealedRequest::TunnelTest:
      print_debug_line(r.debug, "[debug] tunnel test answer after its wait ended, dropped (" + size + ")");
      break;
    case SealedRequest::TunnelBuild:
      print_debug_line(r.debug, "[debug] tunnel build reply after the build was given up, dropped (" + size + ")");
      break;
  }
  return true;
}

// A Data clove of a session's garlic: its body is one I2CP envelope for the session's
// stream manager. What the packet produced goes out at once when the peer's LeaseSet2 is
// known (else the timed stream pass sends it later), with the session's LeaseSet2 along
// when the packet opened a new connection. A lone plain ACK waits for the stream pass at
// the end of this loop pass, so that the packets of one pass are acknowledged together; a
// packet whose acknowledgement is delayed leaves nothing to send and costs no lookup.
void deliver_session_data(Router& r, std::size_t session_index, const Bytes& body, const Now& now) {
  SamSession& session = r.sessions[session_index];
  if (!session.streams) return;
  const std::size_t connections_before = session.streams->connections.size();
  auto handled = session.streams->handle_incoming_i2cp(body, now.mono_ms);
  if (!handled) {
    print_debug_line(r.debug,
                     "[debug] incoming I2CP error on " + session.id + ": " + streaming::error_text(handled.error()));
    return;
  }
  const streaming::ConnectionPtr connection = *handled;
  if (!connection) return;
  const bool opened = session.streams->connections.size() > connections_before;
  if (!opened && (connection->outbox.empty() || connection->only_ack_waiting())) return;
  r.flush_stream_to_peer(session, *connection, opened, now);
}

// Cloves of garlic that a client session opened, in two passes: the LeaseSet2 stores
// first, so that the sender's LeaseSet2 is known before anything of its data is handled,
// then the other cloves in order.
void handle_session_cloves(Router& r, std::size_t session_index, const ratchet::RatchetBlocks& blocks,
                           const Arrival& arrival, const Now& now) {
  const Arrival clove_arrival = arrival.inner(MessageOrigin::SessionGarlic);
  for_each_clove(blocks, [&](const i2np::I2npShortHeader&, const i2np::I2npPayload& payload) {
    const auto* store = std::get_if<i2np::I2npPayload::DatabaseStore>(&payload.value);
    if (store == nullptr || !admit_message(r.debug, clove_arrival, payload)) return;
    // Neither acknowledged nor announced: the store is part of the sender's message, and one
    // the NetDB refuses (a bad signature, an older copy) is simply not kept.
    (void)r.store_from_network(*store, now);
  });
  for_each_clove(blocks, [&](const i2np::I2npShortHeader& header, const i2np::I2npPayload& payload) {
    if (std::holds_alternative<i2np::I2npPayload::DatabaseStore>(payload.value)) return;
    if (const auto* data = std::get_if<i2np::I2npPayload::Data>(&payload.value)) {
      if (admit_message(r.debug, clove_arrival, payload)) deliver_session_data(r, session_index, data->data, now);
      return;
    }
    r.dispatch_i2np_message(clove_arrival, header, payload, now);
  });
}

// A reply made the session's destination a new session: the kept garlic that the peer sent
// on it before the reply arrived opens now. Each kept message costs a lookup of its tag
// among the sessions' expected tags; only one that a session expects is opened.
void open_early_garlic(Router& r, std::size_t i, const Now& now) {
  for (EarlyGarlic& early : r.early_garlic.take_all()) {
    if (i < r.sessions.size() && r.sessions[i].ratchet) {
      auto tagged = r.sessions[i].ratchet->decrypt_existing(early.garlic, now.wall_s());
      if (tagged && *tagged) {
        print_debug_line(r.debug, "[debug] Garlic decrypted for session " + r.sessions[i].id + " (" +
                                      std::to_string((*tagged)->blocks.size()) + " blocks) once the reply came");
        handle_session_cloves(r, i, (*tagged)->blocks, early.arrival, now);
        continue;
      }
    }
    r.early_garlic.put_back(std::move(early));
  }
}

// The first session with a ratchet manager that opens the garlic owns it. Every session's
// tags are looked up before any session tries it as a NewSession: most garlic is tagged,
// and a NewSession attempt costs a key agreement per session it is not for.
bool try_sessions(Router& r, const Arrival& arrival, ByteView garlic, const Now& now) {
  const auto owned = [&](std::size_t i, const ratchet::IncomingGarlic& opened) {
    print_debug_line(r.debug, "[debug] Garlic decrypted for session " + r.sessions[i].id + " (" +
                                  std::to_string(opened.blocks.size()) + " blocks)");
    handle_session_cloves(r, i, opened.blocks, arrival, now);
    return true;
  };
  for (std::size_t i = 0; i < r.sessions.size(); ++i) {
    if (!r.sessions[i].ratchet) continue;
    // A reply that opens takes its tag out of the own NewSessions' list and makes a session.
    const std::size_t replies_awaited = r.sessions[i].ratchet->outbound_pending.size();
    auto tagged = r.sessions[i].ratchet->decrypt_tagged(garlic, now.wall_s());
    if (!tagged || !*tagged) continue;
    const bool new_session = r.sessions[i].ratchet->outbound_pending.size() < replies_awaited;
    owned(i, **tagged);
    if (new_session) open_early_garlic(r, i, now);
    return true;
  }
  for (std::size_t i = 0; i < r.sessions.size(); ++i) {
    if (!r.sessions[i].ratchet) continue;
    auto opened = r.sessions[i].ratchet->decrypt_new_session(garlic, now.wall_s());
    if (opened) return owned(i, *opened);
  }
  return false;
}

}  // namespace

void Router::handle_garlic(const Arrival& arrival, ByteView garlic, const Now& now) {
  if (garlic_arrival_tap) {
    // What the tap passes on is handled as if it had arrived, without the tap.
    auto tap = std::move(garlic_arrival_tap);
    garlic_arrival_tap = nullptr;
    for (const auto& [way, passed] : tap(arrival, garlic)) handle_garlic(way, passed, now);
    garlic_arrival_tap = std::move(tap);
    return;
  }
  for (const EarlyGarlic& lost : early_garlic.expire(now.mono_ms)) print_unhandled(*this, lost.garlic);
  if (try_handle_build_garlic_reply(garlic, now)) return;
  if (take_tunnel_test_reply(*this, arrival, garlic, now)) return;
  if (try_lookup_reply(*this, arrival, garlic, now)) return;
  if (try_finished_seal(*this, arrival, garlic, now)) return;
  // In public mode a destination takes garlic only out of an own inbound tunnel, where its
  // leases lead: garlic sent to the router directly and opened by a session would show
  // anyone that this router hosts the destination.
  if ((!public_mode || arrival.origin == MessageOrigin::OwnInbound) && try_sessions(*this, arrival, garlic, now)) {
    return;
  }
  if (auto blocks = ratchet::decrypt_router_garlic(static_keypair, garlic)) {
    // Router garlic keeps the way its Garlic message came in.
    dispatch_cloves(*this, *blocks, arrival.inner(arrival.origin), now);
    return;
  }
  // Tagged garlic a session could still open once a reply makes its session waits for it.
  const bool for_sessions = !public_mode || arrival.origin == MessageOrigin::OwnInbound;
  if (for_sessions && garlic.size() >= kMinTagged &&
      std::ranges::any_of(sessions, [](const SamSession& s) { return s.ratchet.has_value(); })) {
    for (const EarlyGarlic& lost :
         early_garlic.keep({arrival, Bytes(garlic.begin(), garlic.end()), now.mono_ms + kEarlyGarlicMs}, now.mono_ms)) {
      print_unhandled(*this, lost.garlic);
    }
    return;
  }
  print_unhandled(*this, garlic);
}

bool Router::try_handle_build_garlic_reply(ByteView garlic, const Now& now) {
  if (garlic.size() < ratchet::kLookupReplyMinLen) return false;
  const ByteView tag = garlic.first(kTagSize);
  for (PendingTunnelBuild& build : pending_builds) {
    if (!build.garlic_reply_key || !build.garlic_reply_tag || !crypto::ct_eq(tag, *build.garlic_reply_tag)) continue;
    auto blocks = ratchet::decrypt_ecies_lookup_reply(*build.garlic_reply_key, *build.garlic_reply_tag, garlic);
    if (!blocks) return false;
    // The seal opens this one message: a build still waiting after it waits for its
    // time-out with no seal, and none is kept for a late reply.
    build.garlic_reply_key.reset();
    build.garlic_reply_tag.reset();
    // The first clove that decodes carries the reply records; no other clove is looked at.
    std::vector<Bytes> records;
    bool found = false;
    for_each_clove(*blocks, [&](const i2np::I2npShortHeader&, const i2np::I2npPayload& payload) {
      if (found) return;
      found = true;
      if (const auto* reply = std::get_if<i2np::I2npPayload::OutboundTunnelBuildReply>(&payload.value)) {
        records = reply->records;
      } else if (const auto* build_message = std::get_if<i2np::I2npPayload::ShortTunnelBuild>(&payload.value)) {
        records = build_message->records;
      }
    });
    // Records that do not open (or none, when the clove was something else) leave the build
    // to its time-out; the garlic was for it all the same.
    (void)try_complete_pending_tunnel_build(build.msg_id, records, now);
    return true;
  }
  return false;
}

}  // namespace router
