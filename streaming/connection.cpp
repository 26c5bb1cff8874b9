#include "streaming/connection.h"

#include <algorithm>
#include <utility>

#include "crypto/ed25519.h"

namespace streaming {

namespace {

// A NACK list never names more than this many gaps, and ack_through stops before a gap
// that would need more.
constexpr std::size_t kMaxAckNacks = 32;

// ECHO, or a requested delay of 0: the sender wants its answer without delay.
bool asks_for_answer_now(const StreamingPacket& packet) {
  return packet.has(kEcho) || (packet.delay_requested && *packet.delay_requested == 0);
}

}  // namespace

void StreamConnection::push_outbox(Bytes envelope) {
  if (outbox.size() >= kMaxOutbox) outbox.pop_front();
  outbox.push_back(std::move(envelope));
  ack_last_in_outbox = false;
}

std::size_t StreamConnection::held_bytes() const {
  std::size_t n = unread().size();
  for (const auto& [seq, bytes] : out_of_order) n += bytes.size();
  return n;
}

bool StreamConnection::may_hold(std::size_t held, std::size_t n, Fill fill) const {
  const std::size_t bound = accept_by_ms ? kStreamFloor : kMaxUnreadBytes;
  return held + n <= bound && held_.fits(held + n - std::min(held + n, held_.bytes()), fill);
}

void StreamConnection::charge_to(std::shared_ptr<SharedBudget> budget) {
  held_ = HeldBytes(std::move(budget), peer_hash, kStreamFloor);
  update_charge();
}

std::size_t StreamConnection::unsent_bytes() const {
  std::size_t n = 0;
  for (const UnackedPacket& u : unacked) n += u.packet.payload.size();
  for (const Bytes& envelope : outbox) n += envelope.size();
  return n;
}

void StreamConnection::empty_receive_buffer() {
  if (recv_buf.capacity() > kKeptReceiveCapacity) {
    Bytes().swap(recv_buf);
  } else {
    recv_buf.clear();
  }
  recv_read_ = 0;
}

Result<Bytes> StreamConnection::envelope_of(const StreamingPacket& packet) {
  if (deflater) return encode_i2cp_streaming(packet, from_port, to_port, *deflater);
  return encode_i2cp_streaming(packet, from_port, to_port);
}

Result<void> StreamConnection::queue_packet(const StreamingPacket& packet, std::uint64_t now_ms, bool tracked) {
  auto envelope = envelope_of(packet);
  if (tracked) {
    unacked.push_back(UnackedPacket{
        .seq = packet.seq, .packet = packet, .last_send_ms = now_ms, .envelope = envelope ? *envelope : Bytes{}});
  }
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  push_outbox(std::move(*envelope));
  return {};
}

Result<void> StreamConnection::resend(UnackedPacket& record) {
  if (record.envelope.empty()) {
    auto envelope = envelope_of(record.packet);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    record.envelope = std::move(*envelope);
  }
  push_outbox(record.envelope);
  return {};
}

std::pair<std::uint32_t, std::vector<std::uint32_t>> StreamConnection::wire_ack_and_nacks() const {
  std::vector<std::uint32_t> ahead;
  for (const auto& [seq, bytes] : out_of_order) {
    if (seq >= next_expected) ahead.push_back(seq);
  }
  std::sort(ahead.begin(), ahead.end());
  ahead.erase(std::unique(ahead.begin(), ahead.end()), ahead.end());
  std::uint32_t answer = in_order_through;
  std::vector<std::uint32_t> nacks;
  std::uint32_t cursor = next_expected;
  for (std::uint32_t s : ahead) {
    if (s < cursor) continue;
    const std::uint32_t gap = s - cursor;
    if (gap > kMaxAckNacks || nacks.size() + gap > kMaxAckNacks) break;
    for (std::uint32_t n = cursor; n < s; ++n) nacks.push_back(n);
    cursor = s + 1;
    answer = s;
  }
  return {answer, std::move(nacks)};
}

Result<void> StreamConnection::send_ack() {
  StreamingPacket p;
  p.send_stream_id = remote_stream_id;
  p.receive_stream_id = local_stream_id;
  std::tie(p.ack_through, p.nacks) = wire_ack_and_nacks();
  auto envelope = envelope_of(p);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (ack_last_in_outbox && !outbox.empty()) {
    outbox.back() = std::move(*envelope);
  } else {
    push_outbox(std::move(*envelope));
  }
  ack_last_in_outbox = true;
  unacked_arrivals = 0;
  ack_due.reset();
  return {};
}

bool StreamConnection::send_due_ack(std::uint64_t now_ms) {
  if (!ack_due || now_ms < *ack_due) return false;
  // Taken off first: an ACK that cannot be made must not keep the loop's wait at zero.
  ack_due.reset();
  if (state == StreamState::Reset) return false;
  return send_ack().has_value();
}

void StreamConnection::acknowledgement_rides_along() {
  if (!peer_known) return;  // NO_ACK: the fields say nothing yet
  if (ack_last_in_outbox && !outbox.empty()) {
    outbox.pop_back();
    ack_last_in_outbox = false;
  }
  unacked_arrivals = 0;
  ack_due.reset();
}

Result<std::size_t> StreamConnection::write(ByteView data, std::uint64_t now_ms) {
  if (state != StreamState::SynSent && state != StreamState::Established) {
    return fail(StreamingError::Protocol, "cannot write on closed or reset stream");
  }
  std::size_t taken = 0;
  if (unacked.size() < static_cast<std::size_t>(window) && !data.empty()) acknowledgement_rides_along();
  while (unacked.size() < static_cast<std::size_t>(window) && taken < data.size()) {
    const std::size_t length = std::min(static_cast<std::size_t>(max_payload), data.size() - taken);
    StreamingPacket p;
    p.send_stream_id = remote_stream_id;
    p.receive_stream_id = local_stream_id;
    p.seq = next_seq++;
    std::tie(p.ack_through, p.nacks) = wire_ack_and_nacks();
    p.flags = peer_known ? 0 : kNoAck;
    p.payload = slice_bytes(data, taken, length);
    auto queued = queue_packet(p, now_ms, true);
    // Tracked whether or not its envelope could be made: its bytes are written either way.
    written_ += length;
    unacked.back().payload_end = written_;
    if (!queued) return std::unexpected(std::move(queued.error()));
    taken += length;
  }
  if (taken > 0) note_data(now_ms);
  return taken;
}

Result<void> StreamConnection::close(std::uint64_t now_ms) {
  if (state == StreamState::Closed || state == StreamState::Reset) return {};
  StreamingPacket p;
  p.send_stream_id = remote_stream_id;
  p.receive_stream_id = local_stream_id;
  p.seq = next_seq;
  std::tie(p.ack_through, p.nacks) = wire_ack_and_nacks();
  p.flags = static_cast<std::uint16_t>(kClose | kSignatureIncluded | (peer_known ? 0 : kNoAck));
  auto signed_packet = p.sign_ed25519(signing_key);
  if (!signed_packet) return std::unexpected(std::move(signed_packet.error()));
  acknowledgement_rides_along();
  auto queued = queue_packet(*signed_packet, now_ms, true);
  if (!queued) return queued;
  ++next_seq;
  state = peer_closed ? StreamState::Closed : StreamState::CloseSent;
  return {};
}

void StreamConnection::reset(std::uint64_t now_ms) {
  if (state == StreamState::Closed || state == StreamState::Reset) return;
  if (peer_known) {
    StreamingPacket p;
    p.send_stream_id = remote_stream_id;
    p.receive_stream_id = local_stream_id;
    p.seq = next_seq;
    std::tie(p.ack_through, p.nacks) = wire_ack_and_nacks();
    // With FROM, so that a peer that never had our SYN-ACK can verify it too.
    p.flags = static_cast<std::uint16_t>(kReset | kSignatureIncluded | kFromIncluded);
    p.from = own_destination;
    if (auto signed_packet = p.sign_ed25519(signing_key)) {
      // Untracked, and the connection is reset below either way: a RESET that cannot be
      // made leaves the peer to give the stream up when its resends go unanswered.
      (void)queue_packet(*signed_packet, now_ms, false);
    }
  }
  enter_reset();
  unacked.clear();
  ack_due.reset();
}

std::uint64_t StreamConnection::acked_bytes() const {
  if (state == StreamState::Reset) return acked_at_reset_;
  for (const UnackedPacket& u : unacked) {
    if (u.payload_end != 0) return u.payload_end - u.packet.payload.size();
  }
  return written_;
}

void StreamConnection::enter_reset() {
  acked_at_reset_ = acked_bytes();
  state = StreamState::Reset;
}

Bytes StreamConnection::read_available() {
  Bytes out;
  if (recv_read_ == 0) {
    out.swap(recv_buf);
  } else {
    const ByteView rest = unread();
    out.assign(rest.begin(), rest.end());
    empty_receive_buffer();
  }
  update_charge();
  return out;
}

void StreamConnection::stop_receiving() {
  stopped_receiving_ = true;
  Bytes().swap(recv_buf);
  recv_read_ = 0;
  std::vector<std::pair<std::uint32_t, Bytes>>().swap(out_of_order);
  update_charge();
}

// recv_buf is open to the package's users, who may have emptied it behind the offset.
ByteView StreamConnection::unread() const { return ByteView(recv_buf).subspan(std::min(recv_read_, recv_buf.size())); }

void StreamConnection::mark_read(std::size_t n) {
  recv_read_ = std::min(recv_read_, recv_buf.size());
  recv_read_ += std::min(n, recv_buf.size() - recv_read_);
  trim_receive_buffer();
  update_charge();
}

void StreamConnection::trim_receive_buffer() {
  const std::size_t unread_bytes = recv_buf.size() - recv_read_;
  if (unread_bytes == 0) {
    empty_receive_buffer();
    return;
  }
  // The buffer grew at most twofold past what it held, and what it held was read down since:
  // copying what is left costs no more than the reads that left it.
  if (recv_buf.capacity() > 4 * unread_bytes + kKeptReceiveCapacity) {
    Bytes(recv_buf.begin() + static_cast<std::ptrdiff_t>(recv_read_), recv_buf.end()).swap(recv_buf);
    recv_read_ = 0;
  } else if (recv_read_ >= kMinReadDrop || recv_read_ >= unread_bytes) {
    recv_buf.erase(recv_buf.begin(), recv_buf.begin() + static_cast<std::ptrdiff_t>(recv_read_));
    recv_read_ = 0;
  }
}

Result<void> StreamConnection::process_acks(const StreamingPacket& packet, std::uint64_t now_ms) {
  auto nacked = [&](std::uint32_t seq) {
    return std::find(packet.nacks.begin(), packet.nacks.end(), seq) != packet.nacks.end();
  };
  auto record_of = [&](std::uint32_t seq) {
    return std::find_if(unacked.begin(), unacked.end(), [&](const UnackedPacket& u) { return u.seq == seq; });
  };
  // The resends the NACKs ask for are made before anything changes: a packet that cannot be
  // made leaves the records as they were.
  std::vector<std::pair<std::uint32_t, Bytes>> made;
  for (std::uint32_t seq : packet.nacks) {
    auto record = record_of(seq);
    if (record == unacked.end() || record->nack_resent || !record->envelope.empty()) continue;
    auto envelope = envelope_of(record->packet);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    made.emplace_back(seq, std::move(*envelope));
  }
  const auto acked = [&](const UnackedPacket& u) { return u.seq <= packet.ack_through && !nacked(u.seq); };
  // The round trip, from the newest of the records acknowledged that went once: an older one
  // may have waited in the peer's hands for the acknowledgement of a later one.
  const UnackedPacket* timed = nullptr;
  for (const UnackedPacket& u : unacked) {
    if (!u.resent && acked(u) && (!timed || u.last_send_ms >= timed->last_send_ms)) timed = &u;
  }
  if (timed && now_ms >= timed->last_send_ms) round_trip.add_sample(now_ms - timed->last_send_ms);
  const std::size_t before = unacked.size();
  std::erase_if(unacked, acked);
  // The peer is there: what is left starts its back-off afresh.
  if (unacked.size() < before) {
    for (UnackedPacket& u : unacked) u.resends = 0;
  }
  for (auto& [seq, envelope] : made) record_of(seq)->envelope = std::move(envelope);
  for (std::uint32_t seq : packet.nacks) {
    auto record = record_of(seq);
    if (record == unacked.end() || record->nack_resent) continue;
    record->nack_resent = true;
    record->resent = true;
    record->last_send_ms = now_ms;
    push_outbox(record->envelope);
  }
  return {};
}

bool StreamConnection::verify_peer_signature(const StreamingPacket& packet) const {
  if (packet.has(kOfflineSignature)) return peer_destination && packet.verify_signature(*peer_destination);
  if (peer_transient_key && packet.has(kSignatureIncluded) && peer_transient_key->size() == 32 && packet.signature) {
    auto zeroed = encode_with_opt_zero_sig(packet, static_cast<int>(packet.signature->size()));
    if (zeroed && crypto::ed25519_verify(*peer_transient_key, *zeroed, *packet.signature)) return true;
  }
  if (!peer_destination) return false;
  return packet.verify_signature(*peer_destination);
}

void StreamConnection::remember_transient_key(const StreamingPacket& packet) {
  if (packet.has(kOfflineSignature) && peer_destination) peer_transient_key = packet.offline_signature->transient_key;
}

void StreamConnection::deliver_in_order(const StreamingPacket& packet) {
  if (!stopped_receiving_) recv_buf.insert(recv_buf.end(), packet.payload.begin(), packet.payload.end());
  in_order_through = packet.seq;
  next_expected = packet.seq + 1;
  drain_out_of_order();
}

// The stored packets that now follow in order: sorted once, taken as one run from the
// front, and erased together, rather than searched for and erased one by one.
void StreamConnection::drain_out_of_order() {
  const auto is_next = [&](const auto& entry) { return entry.first == next_expected; };
  if (std::none_of(out_of_order.begin(), out_of_order.end(), is_next)) return;
  std::sort(out_of_order.begin(), out_of_order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto next = std::find_if(out_of_order.begin(), out_of_order.end(), is_next);
  auto run_end = next;
  for (; run_end != out_of_order.end() && run_end->first == next_expected; ++run_end) {
    recv_buf.insert(recv_buf.end(), run_end->second.begin(), run_end->second.end());
    in_order_through = next_expected++;
  }
  out_of_order.erase(next, run_end);
}

void StreamConnection::take_peer_close_when_complete() {
  if (peer_closed || !peer_close_seq || in_order_through < *peer_close_seq) return;
  peer_closed = true;
  if (state == StreamState::CloseSent) state = StreamState::Closed;
}

// RESET and CLOSE end the stream: only the peer may send them, so they count only when
// signed by it. Before the SYN-ACK the peer is known by its hash alone: a RESET refusing the
// connection is checked against the FROM it carries when that is the peer.
bool StreamConnection::signed_by_peer(const StreamingPacket& packet) const {
  if (!packet.has(kSignatureIncluded)) return false;
  if (!peer_destination && !peer_transient_key && packet.from && packet.from->keys_and_cert.hash() == peer_hash) {
    return packet.verify_signature(*packet.from);
  }
  return verify_peer_signature(packet);
}

Result<void> StreamConnection::take_reset(const StreamingPacket& packet) {
  if (!signed_by_peer(packet)) return fail(StreamingError::InvalidSignature);
  remember_transient_key(packet);
  enter_reset();
  peer_closed = true;
  // A peer that reset the stream takes nothing more of it.
  outbox.clear();
  ack_last_in_outbox = false;
  return {};
}

// The first SYNCHRONIZE of an outbound connection, also when it was closed before the
// answer came.
bool StreamConnection::awaiting_syn_ack() const {
  return !inbound && !peer_known && (state == StreamState::SynSent || state == StreamState::CloseSent);
}

Result<void> StreamConnection::take_syn_ack(const StreamingPacket& packet, std::uint64_t now_ms) {
  // The SYN-ACK sets the peer: it must come, signed, from the destination connected to.
  if (!packet.has(kSignatureIncluded)) return fail(StreamingError::InvalidSignature);
  if (!packet.from) return fail(StreamingError::InvalidFormat, "SYN-ACK SIGNATURE_INCLUDED missing peer Destination");
  if (packet.from->keys_and_cert.hash() != peer_hash) {
    return fail(StreamingError::Protocol, "SYN-ACK FROM is not the destination connected to");
  }
  if (!packet.verify_signature(*packet.from)) return fail(StreamingError::InvalidSignature);
  // Its data is taken with it or not at all: unacknowledged, the SYN-ACK comes again. A
  // connection nobody reads stores none of it, and takes it whatever the budget.
  const std::size_t held = held_bytes();
  if (!stopped_receiving_ && !may_hold(held, packet.payload.size(), Fill::Whole)) {
    return fail(StreamingError::Protocol, "SYN-ACK data beyond the receive budget");
  }
  // What can fail is made before the connection changes (process_acks changes nothing when
  // it fails), so that a SYN-ACK that could not be taken is taken whole when it comes again.
  auto readdressed = readdressed_packets(packet.receive_stream_id);
  if (!readdressed) return std::unexpected(std::move(readdressed.error()));
  if (!packet.has(kNoAck)) {
    auto acked = process_acks(packet, now_ms);
    if (!acked) return acked;
  }
  peer_destination = packet.from;
  if (packet.offline_signature) peer_transient_key = packet.offline_signature->transient_key;
  remote_stream_id = packet.receive_stream_id;
  if (packet.max_packet_size && *packet.max_packet_size >= kMinMaxPayload && *packet.max_packet_size < max_payload) {
    max_payload = *packet.max_packet_size;
  }
  peer_known = true;
  next_expected = 1;
  in_order_through = 0;
  if (state == StreamState::SynSent) state = StreamState::Established;
  for (Readdressed& r : *readdressed) {
    auto record = std::find_if(unacked.begin(), unacked.end(), [&](const UnackedPacket& u) { return u.seq == r.seq; });
    if (record == unacked.end()) continue;  // the SYN-ACK acknowledged it
    record->packet = std::move(r.packet);
    record->envelope = std::move(r.envelope);
    record->last_send_ms = now_ms;
    push_outbox(record->envelope);
  }
  if (!stopped_receiving_) recv_buf.insert(recv_buf.end(), packet.payload.begin(), packet.payload.end());
  // Data that overtook the SYN-ACK waits from sequence number 1.
  drain_out_of_order();
  if (!stopped_receiving_) held_.set(held + packet.payload.size());
  if (!packet.payload.empty()) note_data(now_ms);
  if (packet.has(kClose)) peer_close_seq = 0;
  take_peer_close_when_complete();
  return send_ack();
}

// Packets written before the peer's id was known went out addressed to no stream and were
// dropped by the peer: they go again at once, addressed (and signed) anew.
Result<std::vector<StreamConnection::Readdressed>> StreamConnection::readdressed_packets(std::uint32_t peer_stream_id) {
  std::vector<Readdressed> out;
  for (const UnackedPacket& u : unacked) {
    if (u.seq == 0 || u.packet.send_stream_id != 0) continue;
    StreamingPacket addressed = u.packet;
    addressed.send_stream_id = peer_stream_id;
    if (addressed.has(kSignatureIncluded)) {
      auto resigned = addressed.sign_ed25519(signing_key);
      if (!resigned) return std::unexpected(std::move(resigned.error()));
      addressed = std::move(*resigned);
    }
    auto envelope = envelope_of(addressed);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    out.push_back(Readdressed{u.seq, std::move(addressed), std::move(*envelope)});
  }
  return out;
}

Result<void> StreamConnection::check_close_signature(const StreamingPacket& packet) const {
  if (!packet.has(kSignatureIncluded)) return fail(StreamingError::InvalidSignature);
  if (!peer_destination && !peer_transient_key) {
    return fail(StreamingError::InvalidFormat, "CLOSE SIGNATURE_INCLUDED missing peer Destination");
  }
  if (!verify_peer_signature(packet)) return fail(StreamingError::InvalidSignature);
  return {};
}

// A packet without data (sequence number 0, or a SYN again): answered only when it asks.
Result<void> StreamConnection::take_control_packet(const StreamingPacket& packet) {
  take_peer_close_when_complete();
  if (packet.has(kSynchronize) || packet.has(kClose) || asks_for_answer_now(packet)) return send_ack();
  return {};
}

Result<void> StreamConnection::take_data(const StreamingPacket& packet, std::uint64_t now_ms) {
  // Kept by no one, data out of order is not acknowledged either: the peer sends it again
  // after what it missed. A packet without data (a CLOSE that overtook the data) keeps its
  // place, as on any connection.
  if (stopped_receiving_ && packet.seq > next_expected && !packet.payload.empty()) return {};
  // A sender waiting on a gap learns of it (or of its filling) at once: it resends what the
  // NACKs name instead of waiting for its timer.
  const bool gap_before = std::any_of(out_of_order.begin(), out_of_order.end(),
                                      [&](const auto& entry) { return entry.first >= next_expected; });
  bool in_order = false;
  // Data that does not fit is neither stored nor acknowledged: it comes again with the peer's
  // resend, once it is read or the budget has room.
  const std::size_t size = packet.payload.size();
  if (packet.seq == next_expected) {
    const std::size_t held = held_bytes();
    // Comes again once read or once the budget has room; a connection nobody reads stores
    // nothing, so it never waits.
    if (!stopped_receiving_ && !may_hold(held, size, Fill::Whole)) return {};
    deliver_in_order(packet);
    if (!stopped_receiving_) held_.set(held + size);
    if (size > 0) note_data(now_ms);
    in_order = true;
  } else if (packet.seq > next_expected && packet.seq - next_expected < kMaxOutOfOrderAhead) {
    const bool stored = std::any_of(out_of_order.begin(), out_of_order.end(),
                                    [&](const auto& entry) { return entry.first == packet.seq; });
    if (!stored) {
      const std::size_t held = held_bytes();
      if (!may_hold(held, size, Fill::OutOfOrder)) return {};
      out_of_order.emplace_back(packet.seq, packet.payload);
      held_.set(held + size);
    }
  }
  take_peer_close_when_complete();
  const bool asks_now = packet.has(kClose) || asks_for_answer_now(packet);
  if (!in_order || gap_before || asks_now) return send_ack();
  // At the second packet the acknowledgement falls due at once, but it is made when the
  // connection's acknowledgements are sent (send_due_ack), after everything this pass
  // brought: a whole window arriving together gets one ACK, not one per two packets.
  if (++unacked_arrivals >= kAckEveryPackets) {
    ack_due = std::min(ack_due.value_or(now_ms), now_ms);
  } else if (!ack_due) {
    ack_due = now_ms + kAckDelayMs;
  }
  return {};
}

Result<void> StreamConnection::receive(const StreamingPacket& packet, std::uint64_t now_ms) {
  auto taken = take_packet(packet, now_ms);
  // A packet refused says nothing of the peer; one taken, whatever it carried, that it is
  // there, and that a packet of ours reached it.
  if (taken) {
    last_heard_ms = now_ms;
    peer_answered = true;
  }
  return taken;
}

Result<void> StreamConnection::take_packet(const StreamingPacket& packet, std::uint64_t now_ms) {
  if (packet.has(kReset)) return take_reset(packet);
  if (packet.has(kSynchronize) && awaiting_syn_ack()) return take_syn_ack(packet, now_ms);
  if (packet.has(kClose)) {
    auto checked = check_close_signature(packet);
    if (!checked) return checked;
  }
  if (!packet.has(kNoAck)) {
    auto acked = process_acks(packet, now_ms);
    if (!acked) return acked;
  }
  // Taken from here on: the key the CLOSE was verified under is kept only now, so that a
  // CLOSE whose acknowledgements failed leaves the connection as it was.
  if (packet.has(kClose)) remember_transient_key(packet);
  if (packet.has(kClose) && !peer_close_seq) peer_close_seq = packet.seq;
  if (packet.seq == 0 || packet.has(kSynchronize)) return take_control_packet(packet);
  return take_data(packet, now_ms);
}

bool StreamConnection::check_idle(std::uint64_t now_ms) {
  const std::optional<std::uint64_t> due = idle_check_due_ms();
  if (!due || now_ms < *due) return false;
  // An empty data packet: it takes its place in the sequence, so the peer acknowledges it
  // as it acknowledges data, and it is resent as data is until the peer does.
  StreamingPacket p;
  p.send_stream_id = remote_stream_id;
  p.receive_stream_id = local_stream_id;
  p.seq = next_seq++;
  std::tie(p.ack_through, p.nacks) = wire_ack_and_nacks();
  acknowledgement_rides_along();
  // Tracked either way: a probe whose envelope cannot be made now is made at its resend.
  const bool queued = queue_packet(p, now_ms, true).has_value();
  unacked.back().probe = true;
  return queued;
}

bool StreamConnection::resend_due(std::uint64_t now_ms, std::uint64_t base_interval_ms) {
  if (state == StreamState::Reset || unacked.empty()) return false;
  bool did_work = false;
  bool timed_out = false;
  for (UnackedPacket& u : unacked) {
    if (waits_for_peer_id(u)) continue;
    const std::uint64_t interval = resend_interval_of(u, base_interval_ms);
    if (now_ms < u.last_send_ms || now_ms - u.last_send_ms < interval) continue;
    if (u.resends >= (u.probe ? kMaxProbeResends : kMaxResends)) {
      // Nothing acknowledged through all the resends: the peer is gone.
      enter_reset();
      unacked.clear();
      outbox.clear();
      return true;
    }
    ++u.resends;
    u.last_send_ms = now_ms;
    u.nack_resent = false;
    u.resent = true;
    timed_out = true;
    if (resend(u)) did_work = true;
  }
  // A packet's time passed unanswered (a SYN on a path slower than the base interval, a
  // probe): the timeout backs off, once for the packets of one pass, so that the next probe
  // waits long enough to be answered once and time the round trip.
  if (timed_out) round_trip.back_off();
  return did_work;
}

}  // namespace streaming
