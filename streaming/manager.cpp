#include "streaming/manager.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace streaming {

namespace {

template <typename T>
void push_bounded(std::deque<T>& queue, T entry) {
  if (queue.size() >= kMaxDatagramQueue) queue.pop_front();
  queue.push_back(std::move(entry));
}

// The SYN-ACK of an inbound connection. Signing is deterministic, so building it again
// gives the bytes sent the first time.
Result<StreamingPacket> syn_ack_of(const StreamConnection& c) {
  StreamingPacket p;
  p.send_stream_id = c.remote_stream_id;
  p.receive_stream_id = c.local_stream_id;
  p.flags = kSynchronize | kSignatureIncluded | kFromIncluded | kMaxPacketSizeIncluded;
  p.from = c.own_destination;
  p.max_packet_size = static_cast<std::uint16_t>(c.max_payload);
  return p.sign_ed25519(c.signing_key);
}

// Whether the packet's own id is the peer's, as far as the connection knows it: a packet that
// names our id but not the peer's is for no stream. Before the SYN-ACK only the peer knows our
// id (it came in our SYN); the SYN-ACK teaches us its id. A RESET may carry 0 (its sender may
// not know its own id): it counts only when the peer signed it.
bool from_the_peer_id(const StreamConnection& c, const StreamingPacket& p) {
  if (!c.peer_known || p.receive_stream_id == c.remote_stream_id) return true;
  return p.has(kReset) && p.receive_stream_id == 0;
}

bool live(const StreamConnection& c) {
  return c.state == StreamState::Established || c.state == StreamState::CloseSent;
}

// The first connection the predicate holds for: an open one, else a closing one.
template <typename Predicate>
ConnectionPtr find_connection(const std::vector<ConnectionPtr>& open, const std::deque<ClosingConnection>& closing,
                              Predicate&& predicate) {
  if (auto found = std::find_if(open.begin(), open.end(), predicate); found != open.end()) return *found;
  auto held =
      std::find_if(closing.begin(), closing.end(), [&](const ClosingConnection& h) { return predicate(h.connection); });
  if (held != closing.end()) return held->connection;
  return nullptr;
}

// The peer that holds the most entries of a list (oldest first): the position of its oldest
// entry and how many it holds; of peers that hold as many, the one whose oldest is oldest.
// The entries are sorted by peer (by the first 8 bytes of its hash, then the rest where
// those are equal) and position, and the longest run of one peer wins.
struct LargestHolder {
  std::size_t position = 0;
  std::size_t held = 0;
};
template <typename List, typename PeerOf>
LargestHolder largest_holder(const List& list, PeerOf&& peer_of) {
  struct Held {
    std::uint64_t prefix;
    const common::Hash* peer;
    std::size_t position;
  };
  std::vector<Held> by_peer;
  by_peer.reserve(list.size());
  for (const auto& entry : list) {
    const common::Hash& peer = peer_of(entry);
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, peer.bytes.data(), sizeof prefix);
    by_peer.push_back(Held{prefix, &peer, by_peer.size()});
  }
  std::sort(by_peer.begin(), by_peer.end(), [](const Held& x, const Held& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const int order = std::memcmp(x.peer->bytes.data(), y.peer->bytes.data(), x.peer->bytes.size());
    return order != 0 ? order < 0 : x.position < y.position;
  });
  LargestHolder largest;
  for (std::size_t run = 0; run < by_peer.size();) {
    std::size_t end = run + 1;
    while (end < by_peer.size() && *by_peer[end].peer == *by_peer[run].peer) ++end;
    // by_peer[run] is the peer's oldest: positions ascend within a peer's run.
    if (end - run > largest.held || (end - run == largest.held && by_peer[run].position < largest.position)) {
      largest = LargestHolder{by_peer[run].position, end - run};
    }
    run = end;
  }
  return largest;
}

// Room for one more closing connection of the peer (see kMaxClosingPerPeer).
void make_closing_room(std::deque<ClosingConnection>& closing, const common::Hash& peer) {
  const auto of_peer = [&](const ClosingConnection& h) { return h.connection->peer_hash == peer; };
  if (static_cast<std::size_t>(std::count_if(closing.begin(), closing.end(), of_peer)) >= kMaxClosingPerPeer) {
    closing.erase(std::find_if(closing.begin(), closing.end(), of_peer));
    return;
  }
  if (closing.size() < kMaxClosing) return;
  const LargestHolder largest = largest_holder(
      closing, [](const ClosingConnection& h) -> const common::Hash& { return h.connection->peer_hash; });
  closing.erase(closing.begin() + static_cast<std::ptrdiff_t>(largest.position));
}

}  // namespace

void AcceptQueue::pop_front() {
  waiting_.front()->accept_by_ms.reset();
  waiting_.pop_front();
}

void AcceptQueue::clear() {
  for (const ConnectionPtr& c : waiting_) c->accept_by_ms.reset();
  waiting_.clear();
}

StreamManager StreamManager::create(common::Destination own, const crypto::Ed25519SigningKey& key, StreamIdSource ids,
                                    std::shared_ptr<ByteTally> router_total) {
  StreamManager m;
  m.own_destination = std::move(own);
  m.signing_key = key;
  m.stream_ids = std::move(ids);
  if (router_total) m.budget = std::make_shared<SharedBudget>(std::move(router_total));
  return m;
}

bool StreamManager::holds_stream_id(std::uint32_t id) const {
  return find_connection(connections, closing, [&](const ConnectionPtr& c) { return c->local_stream_id == id; }) !=
         nullptr;
}

std::uint32_t StreamManager::take_stream_id() const {
  if (!stream_ids) return 0;
  for (int draw = 0; draw < kMaxStreamIdDraws; ++draw) {
    const std::uint32_t id = stream_ids();
    if (id != 0 && !holds_stream_id(id)) return id;
  }
  return 0;
}

Result<ConnectionPtr> StreamManager::connect(const common::Hash& peer, std::uint64_t now_ms, std::uint16_t from_port,
                                             std::uint16_t to_port) {
  ConnectionPtr displaced;
  if (connections.size() >= kMaxConnections) {
    displaced = place_to_take(connections, now_ms);
    if (!displaced) return fail(StreamingError::Protocol, "too many connections");
  }
  const std::uint32_t id = take_stream_id();
  if (id == 0) return fail(StreamingError::Crypto, "no stream id could be drawn");
  auto c = std::make_shared<StreamConnection>();
  c->deflater = deflater;
  c->own_destination = own_destination;
  c->signing_key = signing_key;
  c->peer_hash = peer;
  c->from_port = from_port;
  c->to_port = to_port;
  c->local_stream_id = id;
  c->last_heard_ms = now_ms;
  c->last_data_ms = now_ms;

  StreamingPacket syn;
  syn.receive_stream_id = c->local_stream_id;
  syn.nacks = hash_to_nacks(peer);
  syn.flags = kSynchronize | kSignatureIncluded | kFromIncluded | kMaxPacketSizeIncluded | kNoAck;
  syn.from = own_destination;
  syn.max_packet_size = static_cast<std::uint16_t>(kDefaultMaxPayload);
  auto signed_syn = syn.sign_ed25519(signing_key);
  if (!signed_syn) return std::unexpected(std::move(signed_syn.error()));
  auto queued = c->queue_packet(*signed_syn, now_ms, true);
  if (!queued) return std::unexpected(std::move(queued.error()));
  give_up_place(displaced, now_ms);
  c->charge_to(budget);
  connections.push_back(c);
  return c;
}

Result<ConnectionPtr> StreamManager::accept_syn(const StreamingPacket& syn, const encoding::I2cpGzipHeader& header,
                                                std::uint64_t now_ms) {
  if (!syn.from) return fail(StreamingError::InvalidFormat, "incoming SYN missing FROM_INCLUDED");
  if (!syn.verify_signature(*syn.from)) return fail(StreamingError::InvalidSignature);
  if (syn.nacks.size() == 8 && syn.nacks != hash_to_nacks(own_destination.keys_and_cert.hash())) {
    return fail(StreamingError::Protocol, "SYN destination hash NACK mismatch");
  }
  const common::Hash peer = syn.from->keys_and_cert.hash();

  // A SYN sent again (or duplicated on the way) belongs to the connection it opened: it
  // gets that connection's SYN-ACK again, not a second connection. So does the SYN of a
  // connection we let go before our SYN-ACK arrived: with our id the peer takes our CLOSE.
  const ConnectionPtr existing = find_connection(connections, closing, [&](const ConnectionPtr& c) {
    return c->inbound && live(*c) && c->peer_hash == peer && c->remote_stream_id == syn.receive_stream_id;
  });
  if (existing) {
    auto syn_ack = syn_ack_of(*existing);
    if (!syn_ack) return std::unexpected(std::move(syn_ack.error()));
    for (UnackedPacket& u : existing->unacked) {
      if (u.seq == 0) u.last_send_ms = now_ms;
    }
    auto queued = existing->queue_packet(*syn_ack, now_ms, false);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return existing;
  }

  // Drawn for a connection kept or refused alike: a refused one is held closing by its id.
  const std::uint32_t id = take_stream_id();
  if (id == 0) return fail(StreamingError::Crypto, "no stream id could be drawn, SYN dropped");
  if (!accepting) return refuse_syn(syn, header, id, peer, now_ms);
  if (inbound_slots->held_from(peer) >= inbound_slots->peer_share()) {
    return refuse_within_rate(syn, header, id, peer, now_ms, "too many inbound connections from the peer");
  }
  // Its data is taken with it or not at all: unanswered, the SYN comes again. Until it is
  // accepted the connection holds its floor at most.
  if (syn.payload.size() > kStreamFloor || !budget->fits(peer, syn.payload.size(), Fill::Whole, kStreamFloor)) {
    return fail(StreamingError::Protocol, "SYN data beyond the receive budget, SYN dropped");
  }
  // Where the connection goes is settled before anything is reset. A full queue makes room for
  // a peer with fewer connections waiting than the peer with the most: that peer's oldest gives
  // up its place, in the queue and among the 1,024. Were the SYN dropped instead, a peer that
  // opens a new stream for each one reset would take every place the accept bound frees before
  // anyone else's SYN came again.
  ConnectionPtr displaced;
  if (accept_queue.size() >= kMaxAcceptQueue) {
    const LargestHolder largest =
        largest_holder(accept_queue, [](const ConnectionPtr& c) -> const common::Hash& { return c->peer_hash; });
    const auto own = std::count_if(accept_queue.begin(), accept_queue.end(),
                                   [&](const ConnectionPtr& c) { return c->peer_hash == peer; });
    if (largest.held <= static_cast<std::size_t>(own)) {
      return fail(StreamingError::Protocol, "too many inbound connections, SYN dropped");
    }
    displaced = accept_queue.begin()[static_cast<std::ptrdiff_t>(largest.position)];
  } else if (connections.size() >= kMaxConnections) {
    displaced = place_to_take(connections, now_ms);
    if (!displaced) return refuse_within_rate(syn, header, id, peer, now_ms, "too many inbound connections");
  }

  const ConnectionPtr c = inbound_connection(syn, header, id, peer);
  if (syn.max_packet_size && *syn.max_packet_size >= kMinMaxPayload && *syn.max_packet_size <= kDefaultMaxPayload) {
    c->max_payload = *syn.max_packet_size;
  }
  c->recv_buf = syn.payload;
  c->peer_closed = syn.has(kClose);
  c->accept_by_ms = now_ms + kAcceptTimeoutMs;
  c->last_heard_ms = now_ms;
  // Data with the SYN does not make it in use: a SYN needs no way back to its sender, so its
  // data costs a peer that floods them from hashes nobody has seen nothing. What comes after
  // the SYN-ACK does.
  c->last_data_ms = now_ms;

  auto syn_ack = syn_ack_of(*c);
  if (!syn_ack) return std::unexpected(std::move(syn_ack.error()));
  auto queued = c->queue_packet(*syn_ack, now_ms, true);
  if (!queued) return std::unexpected(std::move(queued.error()));
  give_up_place(displaced, now_ms);
  c->charge_to(budget);
  c->inbound_slot = HeldBytes(inbound_slots, peer);
  c->inbound_slot.set(1);
  connections.push_back(c);
  accept_queue.push_back(c);
  return c;
}

Result<ConnectionPtr> StreamManager::handle_incoming_i2cp(ByteView envelope, std::uint64_t now_ms) {
  auto opened = encoding::i2cp_gzip_unwrap(envelope, kMaxEnvelopeContent);
  if (!opened) return wrap(StreamingError::Encoding, std::move(opened.error()));
  switch (opened->header.protocol) {
    case kProtocolRepliableDatagram: {
      auto datagram = RepliableDatagram::decode(opened->payload);
      if (!datagram) return std::unexpected(std::move(datagram.error()));
      if (datagram->verify()) push_bounded(repliable_datagrams, std::pair{opened->header, std::move(*datagram)});
      return nullptr;
    }
    case kProtocolRawDatagram:
      push_bounded(raw_datagrams, std::pair{opened->header, std::move(opened->payload)});
      return nullptr;
    case kProtocolStreaming: break;
    default: return nullptr;
  }

  auto packet = StreamingPacket::decode(opened->payload);
  if (!packet) return std::unexpected(std::move(packet.error()));
  if (packet->send_stream_id != 0) {
    // A closing connection stores none of the peer's data (it stopped receiving on release).
    const ConnectionPtr c = find_connection(
        connections, closing, [&](const ConnectionPtr& x) { return x->local_stream_id == packet->send_stream_id; });
    if (!c || !from_the_peer_id(*c, *packet)) return nullptr;
    auto received = c->receive(*packet, now_ms);
    if (!received) return std::unexpected(std::move(received.error()));
    return c;
  }
  if (packet->has(kSynchronize)) return accept_syn(*packet, opened->header, now_ms);
  return nullptr;
}

ConnectionPtr StreamManager::inbound_connection(const StreamingPacket& syn, const encoding::I2cpGzipHeader& header,
                                               std::uint32_t id, const common::Hash& peer) const {
  auto c = std::make_shared<StreamConnection>();
  c->deflater = deflater;
  c->own_destination = own_destination;
  c->signing_key = signing_key;
  c->peer_destination = syn.from;
  if (syn.has(kOfflineSignature) && syn.offline_signature) c->peer_transient_key = syn.offline_signature->transient_key;
  c->peer_hash = peer;
  c->from_port = header.dst_port;
  c->to_port = header.src_port;
  c->local_stream_id = id;
  c->remote_stream_id = syn.receive_stream_id;
  c->state = StreamState::Established;
  c->next_expected = 1;
  c->peer_known = true;
  c->inbound = true;
  return c;
}

Result<ConnectionPtr> StreamManager::refuse_syn(const StreamingPacket& syn, const encoding::I2cpGzipHeader& header,
                                                std::uint32_t id, const common::Hash& peer, std::uint64_t now_ms) {
  const ConnectionPtr c = inbound_connection(syn, header, id, peer);
  c->stop_receiving();
  c->reset(now_ms);
  // Held as a reset connection is until its RESET is handed on, within the closing list's
  // bounds; the SYN sent again is refused again.
  make_closing_room(closing, c->peer_hash);
  closing.push_back(ClosingConnection{c, now_ms + kCloseLingerMs});
  return c;
}

Result<ConnectionPtr> StreamManager::refuse_within_rate(const StreamingPacket& syn,
                                                        const encoding::I2cpGzipHeader& header, std::uint32_t id,
                                                        const common::Hash& peer, std::uint64_t now_ms,
                                                        std::string_view why) {
  if (!refusals.take(now_ms)) return fail(StreamingError::Protocol, std::string(why) + ", SYN dropped");
  return refuse_syn(syn, header, id, peer, now_ms);
}

ConnectionPtr place_to_take(const std::vector<ConnectionPtr>& connections, std::uint64_t now_ms) {
  // One walk for both choices: each connection's peer's count is its slot's share of the
  // tally, read without a search. Of connections as idle or as new, the first made stays
  // chosen: the list keeps the order they were made in.
  const ConnectionPtr* idle = nullptr;
  std::size_t idle_peer_holds = 0;
  const ConnectionPtr* fresh = nullptr;
  for (const ConnectionPtr& c : connections) {
    if (!c->inbound) continue;  // ours: never displaced
    if (now_ms >= c->last_data_ms + kInUseMs) {
      const std::size_t peer_holds = c->inbound_slot.peer_bytes();
      if (!idle || peer_holds > idle_peer_holds ||
          (peer_holds == idle_peer_holds && c->last_data_ms < (*idle)->last_data_ms)) {
        idle = &c;
        idle_peer_holds = peer_holds;
      }
    } else if (!c->carried_data && (!fresh || c->last_data_ms < (*fresh)->last_data_ms)) {
      fresh = &c;  // new: it gives way only when no connection is idle
    }
  }
  if (idle) return *idle;
  return fresh ? *fresh : nullptr;
}

void StreamManager::give_up_place(const ConnectionPtr& c, std::uint64_t now_ms) {
  if (!c) return;
  accept_queue.erase(c);
  let_go_waiting({c}, now_ms);
}

ConnectionPtr StreamManager::release(std::uint32_t local_stream_id, std::uint64_t now_ms) {
  auto found = std::find_if(connections.begin(), connections.end(),
                            [&](const ConnectionPtr& c) { return c->local_stream_id == local_stream_id; });
  if (found == connections.end()) return nullptr;
  ConnectionPtr c = std::move(*found);
  connections.erase(found);
  accept_queue.erase(c);
  hold_closing(c, now_ms);
  return c;
}

bool StreamManager::expire_unaccepted(std::uint64_t now_ms) {
  // Deadlines follow arrival, so the expired are the front of the queue.
  std::vector<ConnectionPtr> expired;
  while (!accept_queue.empty()) {
    const ConnectionPtr& front = accept_queue.front();
    if (!front->accept_by_ms || now_ms < *front->accept_by_ms) break;
    expired.push_back(front);
    accept_queue.erase(front);
  }
  if (expired.empty()) return false;
  let_go_waiting(expired, now_ms);
  return true;
}

void StreamManager::let_go_waiting(const std::vector<ConnectionPtr>& waiting, std::uint64_t now_ms) {
  // They leave the connections in one sweep.
  std::vector<const StreamConnection*> gone;
  gone.reserve(waiting.size());
  for (const ConnectionPtr& c : waiting) gone.push_back(c.get());
  std::sort(gone.begin(), gone.end(), std::less<>());
  std::erase_if(connections,
                [&](const ConnectionPtr& c) { return std::binary_search(gone.begin(), gone.end(), c.get(), std::less<>()); });
  for (const ConnectionPtr& c : waiting) {
    c->reset(now_ms);
    hold_closing(c, now_ms);
  }
}

std::optional<std::uint64_t> StreamManager::next_accept_deadline_ms() const {
  if (accept_queue.empty()) return std::nullopt;
  return accept_queue.front()->accept_by_ms;
}

void StreamManager::hold_closing(const ConnectionPtr& c, std::uint64_t now_ms) {
  c->stop_receiving();
  c->accept_by_ms.reset();
  c->inbound_slot = HeldBytes();
  const bool connecting = !c->inbound && !c->peer_known;
  if (connecting) {
    // A connect given up is not pursued: its SYN goes no more. Whatever else waits in the
    // outbox is addressed to no stream, and the peer would drop it.
    std::erase_if(c->unacked, [](const UnackedPacket& u) { return u.seq == 0; });
    c->outbox.clear();
    c->ack_last_in_outbox = false;
    // The peer never heard of it: there is nothing to tell.
    if (!c->handed_on) {
      c->unacked.clear();
      return;
    }
  }
  // A CLOSE sent already is resent as it is: a second one would only take another
  // sequence number. One that cannot be made leaves the connection to what it waits for
  // already, or to its deadline.
  if (c->state == StreamState::SynSent || c->state == StreamState::Established) (void)c->close(now_ms);
  // A connect's CLOSE waits for a SYN-ACK to give it the peer's id; then it goes addressed.
  if (connecting) c->outbox.clear();
  // Reset by the peer, or given up, it has nothing more to say; reset by us, it goes once
  // its RESET has been handed on.
  if (c->state == StreamState::Reset && c->outbox.empty()) return;
  make_closing_room(closing, c->peer_hash);
  closing.push_back(ClosingConnection{c, now_ms + kCloseLingerMs});
}

bool StreamManager::drop_finished_closes(std::uint64_t now_ms) {
  return std::erase_if(closing, [&](const ClosingConnection& h) {
           const StreamConnection& c = *h.connection;
           // Both sides closed, our CLOSE acknowledged and the acknowledgement of theirs sent:
           // the peer has nothing left to resend into an id that no longer answers.
           const bool settled =
               c.state == StreamState::Closed && c.unacked.empty() && c.outbox.empty() && !c.ack_due_ms();
           const bool reset_told = c.state == StreamState::Reset && c.outbox.empty();
           return reset_told || settled || now_ms >= h.deadline_ms;
         }) > 0;
}

bool StreamManager::resend_due(std::uint64_t now_ms, std::uint64_t base_interval_ms) {
  bool did_work = false;
  // Most passes find nothing due: a connection whose timers have not come is passed by after
  // a look at them. A connection with something unacknowledged has its resends to check the
  // peer; only one with nothing may be idle.
  for (const ConnectionPtr& c : connections) {
    if (c->next_resend_ms(base_interval_ms) > now_ms) continue;
    did_work |= c->unacked.empty() ? c->check_idle(now_ms) : c->resend_due(now_ms, base_interval_ms);
  }
  for (const ClosingConnection& h : closing) {
    if (h.connection->next_resend_ms(base_interval_ms) > now_ms) continue;
    did_work |= h.connection->resend_due(now_ms, base_interval_ms);
  }
  return did_work;
}

bool StreamManager::send_due_acks(std::uint64_t now_ms) {
  bool did_work = false;
  for (const ConnectionPtr& c : connections) did_work |= c->send_due_ack(now_ms);
  for (const ClosingConnection& h : closing) did_work |= h.connection->send_due_ack(now_ms);
  return did_work;
}

std::string error_text(const Error& error) {
  const std::optional<StreamingError> variant = error.as<StreamingError>();
  if (!variant) return to_string(error);
  switch (*variant) {
    case StreamingError::Protocol: return "protocol error: " + std::string(error.message());
    case StreamingError::InvalidSignature: return "invalid signature";
    case StreamingError::InvalidLength: return "invalid length: " + std::string(error.message());
    case StreamingError::InvalidFormat: return "invalid format: " + std::string(error.message());
    case StreamingError::Crypto: return "crypto error";
    case StreamingError::Common: return "common decode error";
    case StreamingError::Encoding: return "encoding error";
  }
  return to_string(error);
}

}  // namespace streaming
