#pragma once
// One streaming connection: sequence numbers, acknowledgements, retransmission records,
// the receive buffer and an outbox of ready-to-send I2CP envelopes.
//
// Nothing here does I/O or reads a clock: every operation that needs the time takes now_ms,
// the router's monotonic milliseconds (only intervals are measured with it). Packets
// leave through the outbox, which the router's egress empties.
//
// Bounds, since everything here grows from a peer's packets: data is stored out of order
// only less than 128 sequence numbers ahead; at most 1 MiB received and unread is held (a
// connection still waiting in its destination's accept queue holds at most its floor,
// kStreamFloor), and what a connection holds is charged to its destination's budget
// (streaming/budget.h), which bounds the sum over its connections, each peer's share of it
// and the router's total, but for the floor each connection may always hold within its
// peer's share. Data beyond is dropped unacknowledged and comes again with the peer's resend.
// The receive buffer keeps at most 4 times its unread bytes and kKeptReceiveCapacity of
// memory, so that the memory of many connections follows what they are charged. The outbox
// keeps the newest 256 envelopes (tracked packets dropped from it come back with the timed
// resend).
// A packet unacknowledged for its resend interval is sent again with the interval doubled
// each time (at most 60 s); after 8 resends without any acknowledgement the peer is taken
// to be gone and the connection becomes Reset. The round trip is measured meanwhile from the
// acknowledgements of packets sent once (RoundTrip).
//
// An idle connection checks its peer: an Established connection that has nothing
// unacknowledged and has taken nothing of the peer's for kIdleCheckMs (kAcceptedIdleCheckMs
// when the peer opened it) sends a probe, an empty data packet with the next sequence number
// (unsigned, with the acknowledgement fields, tracked like data). Every implementation of the
// protocol acknowledges a packet with a sequence number; an ECHO, which ours answers with a
// plain ACK, others answer with a reply addressed to stream id 0 that a receiver like ours
// drops. A live peer's acknowledgement keeps the connection for as long as both sides want it.
// A probe asks the peer for nothing but that acknowledgement, so it is resent by the
// connection's own round trip rather than by the base interval of data: after the
// retransmission timeout the connection measured (RoundTrip; the base interval while it has
// measured none), which doubles at each resend up to 60 s and stays so until a packet sent
// once is acknowledged. So on a path slower than the base interval a probe goes once when
// nothing is lost. And since a lossy path must not pass for a vanished peer, only a probe left
// unacknowledged through kMaxProbeResends resends, 16 to 21 minutes of them, ends the
// connection in Reset, so that its owner lets it go.
//
// Before the peer's stream id is known (an outbound connection waiting for its SYN-ACK)
// the peer drops every packet but the SYN: the timed resend sends only the SYN again, and
// what else waits goes addressed once the SYN-ACK gives the id.
//
// A connection nobody reads any more (stop_receiving, once its owner lets it go) stores
// nothing of what the peer sends: in-order data takes its place in the sequence and is
// acknowledged as usual, its bytes dropped; out-of-order data is neither stored nor
// acknowledged, and the peer sends it again after what it missed.
//
// Acknowledgements, as the protocol's senders time their resends: in-order data is
// acknowledged at the second packet since the last acknowledgement, or kAckDelayMs after
// the first, whichever comes first; data out of order, duplicated, filling a gap or asking
// for an answer (CLOSE, ECHO, a requested delay of 0) at once, so that a sender learns of a
// loss (NACKs) without waiting. Data and CLOSE packets carry the acknowledgement fields: an
// acknowledgement still waiting is sent with them rather than on its own, and at most one
// plain ACK stands unsent in the outbox (a newer replaces it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/destination.h"
#include "common/hash.h"
#include "crypto/ed25519.h"
#include "encoding/bytes.h"
#include "encoding/error.h"
#include "streaming/budget.h"
#include "streaming/packet.h"
#include "streaming/round_trip.h"

namespace streaming {

enum class StreamState : std::uint8_t {
  SynSent = 0,      // SYN sent, SYN-ACK not yet received
  Established = 2,  // both ids known
  CloseSent = 3,    // own CLOSE sent, the peer's not yet taken
  Closed = 4,       // both sides closed
  Reset = 5,        // the peer reset the connection, or vanished
};

inline constexpr int kDefaultMaxPayload = 1730;
inline constexpr int kMinMaxPayload = 512;
inline constexpr int kWindow = 16;
inline constexpr std::uint32_t kMaxOutOfOrderAhead = 128;
inline constexpr std::size_t kMaxUnreadBytes = 1024 * 1024;
// Bytes read from the front of the receive buffer in part (mark_read) leave it once it is
// all read, or once they are this many or more, or as many as are left unread: a reader that
// takes a little at a time does not move the rest of the buffer each time (each move pays
// for at least as many bytes read), and the buffer holds less than twice what is unread.
inline constexpr std::size_t kMinReadDrop = 64 * 1024;
// The memory a receive buffer keeps beyond 4 times what is unread in it: room for what
// arrives between two reads of a reader that keeps up. A buffer whose reader has taken
// enough of it to leave more gives the rest back (copying what is unread, no more than was
// read since the buffer last grew), so that connections that once held their bound do not
// keep it, whether their reader empties them or reads in bites.
inline constexpr std::size_t kKeptReceiveCapacity = 64 * 1024;
inline constexpr std::size_t kMaxOutbox = 256;
inline constexpr std::uint64_t kMaxResendIntervalMs = 60000;
inline constexpr std::uint32_t kMaxResends = 8;
// How long an acknowledgement of in-order data may wait for a second packet or for data of
// our own to ride on. Far below a sender's first resend (about 1 s) and small beside a
// tunnel round trip, yet long enough for a local application to answer a request.
inline constexpr std::uint64_t kAckDelayMs = 20;
// In-order data packets after which an acknowledgement goes without waiting.
inline constexpr std::uint32_t kAckEveryPackets = 2;
// How long an Established connection with nothing unacknowledged may take nothing from its
// peer before it sends a probe (see above), when it opened the connection. Far beyond a tunnel
// round trip and an application's pause between a request and its answer, so that a
// connection in use never probes, and one probe and one acknowledgement per 5 minutes cost an
// idle connection next to nothing (1,024 of them, about 7 packets a second in all); yet short
// beside the hours a vanished peer's connection would otherwise hold its place.
inline constexpr std::uint64_t kIdleCheckMs = 5 * 60 * 1000;
// The same for a connection the peer opened: a minute longer. Each end's check starts afresh
// at the other's probe, so between two routers of ours only the opener probes, instead of
// both ends within moments of each other; the other end probes when the opener's probes stop
// coming.
inline constexpr std::uint64_t kAcceptedIdleCheckMs = kIdleCheckMs + 60 * 1000;
// Resends of a probe before its peer is taken for gone: 21 tries in all. A try fails when the
// probe or its acknowledgement is lost, on a path losing 30% each way with p = 1 - 0.7^2 =
// 0.51, and all 21 of a probe with 0.51^21 = 7.2e-7: 40 live idle connections on such paths,
// each probing every 5 minutes, take a peer for gone about once in 120 days (0.008 times a
// day; at 20% loss, 0.36^21, once in 500 years). The tries spread over 16 to 21 minutes (the
// interval doubles from the retransmission timeout, at least 1 s, to 60 s), past the life of
// a tunnel, so that a path that loses everything for minutes while its tunnels turn over is
// not taken for a vanished peer either. (8 resends, as for data, failed one probe in 430 at
// 30% loss: half of such connections within a day.)
inline constexpr std::uint32_t kMaxProbeResends = 20;
// The longest the idle check holds a connection after its peer's last packet when the peer
// has vanished: the later of the two checks, then a probe and its resends at their longest
// intervals: 27 minutes.
inline constexpr std::uint64_t kIdlePeerGoneWithinMs =
    kAcceptedIdleCheckMs + (kMaxProbeResends + 1) * kMaxResendIntervalMs;

// The instant of a timer that is not set.
inline constexpr std::uint64_t kNoTimer = std::numeric_limits<std::uint64_t>::max();

// How long a record waits for its next timed resend: the base interval doubled per resend
// so far, at most kMaxResendIntervalMs.
inline std::uint64_t resend_interval_ms(std::uint64_t base_interval_ms, std::uint32_t resends) {
  return std::min<std::uint64_t>(base_interval_ms << std::min<std::uint32_t>(resends, 16), kMaxResendIntervalMs);
}

// A packet kept for resending. resends is narrow enough to share the word after seq with the
// flags, which leaves payload_end room beside last_send_ms: the record is no larger for it.
struct UnackedPacket {
  std::uint32_t seq = 0;
  // Timed resends since the peer last acknowledged anything: at most kMaxResends
  // (kMaxProbeResends for a probe), after which the connection ends. Eight bits hold them; it
  // reads as the count it is.
  std::uint32_t resends : 8 = 0;
  // Resent because a NACK named it, since its last timed send. Every packet the peer
  // receives past a gap NACKs it again; a record is resent once for them, not once each.
  bool nack_resent = false;
  // Sent more than once (timed or NACKed): its acknowledgement may answer any of the sends,
  // so it gives no sample of the round trip.
  bool resent = false;
  // An idle probe: resent by the connection's round trip, up to kMaxProbeResends times.
  bool probe = false;
  StreamingPacket packet;  // sent again unchanged
  std::uint64_t last_send_ms = 0;
  // Data written by StreamConnection::write: the bytes written through its payload (its
  // connection's written_bytes() once it was cut); 0 for any other packet.
  std::uint64_t payload_end = 0;
  Bytes envelope;  // the packet's I2CP envelope, made once and sent again as it is
};
static_assert(kMaxProbeResends < 256 && kMaxResends < 256, "UnackedPacket::resends counts up to them");

// Shared by its manager's lists (ConnectionPtr); the egress keeps weak references to those
// waiting for a lookup of their peer's LeaseSet2 (services/peer_leases.h).
struct StreamConnection : std::enable_shared_from_this<StreamConnection> {
  common::Destination own_destination;
  crypto::Ed25519SigningKey signing_key;  // the session's expanded Ed25519 key
  std::optional<common::Destination> peer_destination;
  std::optional<Bytes> peer_transient_key;  // the last offline-signature key verified
  common::Hash peer_hash;
  std::uint16_t from_port = 0;
  std::uint16_t to_port = 0;
  std::uint32_t local_stream_id = 0;
  std::uint32_t remote_stream_id = 0;
  StreamState state = StreamState::SynSent;
  std::uint32_t next_seq = 1;
  std::uint32_t next_expected = 0;
  std::uint32_t in_order_through = 0;
  bool peer_known = false;  // while false, data and CLOSE carry NO_ACK
  int max_payload = kDefaultMaxPayload;
  int window = kWindow;
  std::vector<UnackedPacket> unacked;                         // in sending order
  std::vector<std::pair<std::uint32_t, Bytes>> out_of_order;  // one entry a number; in no set order
  // In-order bytes received, read up to an offset (unread() is what follows it) and empty
  // whenever every byte in it is read. Others add to its end at most (tests, as a peer
  // would); they read through read_available, unread and mark_read.
  Bytes recv_buf;
  bool peer_closed = false;
  std::deque<Bytes> outbox;  // I2CP envelopes (protocol 6), oldest first
  // The compressor the envelopes are made with, shared by the connections of one manager
  // (none: a fresh one per packet).
  std::shared_ptr<encoding::Deflater> deflater;

 private:
  // written_bytes(), and acked_bytes() once Reset. (Declared here, among fields the stream
  // pass does not read, in the room inbound and handed_on leave by sitting in padding further
  // on: the connection is no larger for them.)
  std::uint64_t written_ = 0;
  std::uint64_t acked_at_reset_ = 0;

 public:
  // Made by a SYN and waiting in the accept queue: reset once this monotonic instant passes
  // unless a consumer takes it before (StreamManager::expire_unaccepted). Meanwhile it holds
  // at most kStreamFloor of the peer's data.
  std::optional<std::uint64_t> accept_by_ms;
  // The slot of its peer's inbound connections it takes in its manager, while it is open
  // (StreamManager::inbound_slots); unbound for others.
  HeldBytes inbound_slot;
  // Kept by the egress as well, for the LeaseSet2s at both ends: when it last started a
  // lookup of the peer's for the connection, and when it last sent the session's own along
  // and the session's count of its changes then. Monotonic; 0 before the first.
  std::uint64_t peer_lease_lookup_ms = 0;
  std::uint64_t own_lease_sent_ms = 0;
  std::uint32_t own_lease_sent_gen = 0;
  // The lookups of the peer's started for the connection since it last found a usable
  // LeaseSet2 of the peer's (capped), which space the next ones out; and whether it waits in
  // its session's queue for the router's room to start one.
  std::uint8_t peer_lease_lookups_unanswered = 0;
  bool peer_lease_turn_waits = false;
  // The peer answered on the connection: it took a packet of the peer's addressed to our
  // stream id, which a peer learns from a packet of ours that reached it through its leases
  // (its SYN, addressed to no stream, does not count). The egress lets such a stream's
  // lookups go ahead of those whose peers never answered.
  bool peer_answered = false;
  // Set by the egress once an outbox of the connection has been handed to the garlic layer:
  // until then nothing of it can have reached the peer (not even its SYN).
  bool handed_on = false;
  // The round trip measured from the acknowledgements of packets sent once (the SYN or
  // SYN-ACK, data, probes): the resends of an idle probe follow it. (Declared here, before
  // the fields the stream pass reads of every waiting connection, so that these stay close
  // together.)
  RoundTrip round_trip;
  // The newest outbox entry is a plain ACK. A newer ACK says everything an older unsent
  // one says, so it takes its place: packets that arrive together get one ACK.
  bool ack_last_in_outbox = false;
  // In-order data packets taken since the last acknowledgement sent, and when the
  // acknowledgement of the first of them is due (none while nothing waits for one).
  std::uint32_t unacked_arrivals = 0;
  std::optional<std::uint64_t> ack_due;
  // The sequence number of the peer's CLOSE, once seen: the close takes effect when every
  // number up to it has arrived, so a CLOSE that overtook data does not cut the stream.
  std::optional<std::uint32_t> peer_close_seq;
  // The monotonic instant the connection last took a packet of the peer's (or was made): the
  // idle check goes by it.
  std::uint64_t last_heard_ms = 0;
  // When the connection last carried data, and whether it ever did: payload bytes of the
  // peer's taken in order (with its SYN-ACK too, but not with its SYN: see
  // StreamManager::accept_syn), or bytes our side wrote. A bare
  // acknowledgement, a probe either way or a CLOSE carries none. Until its first data, the
  // instant it was made. Its manager never gives the place of a connection that carried data
  // within kInUseMs to a newcomer, and gives first that of the one idle the longest by this
  // instant (StreamManager).
  std::uint64_t last_data_ms = 0;
  bool carried_data = false;
  // Made by a received SYN. (Declared here, in padding near the instant the peer was last heard
  // from and whether someone still reads the connection, which the idle check reads with it.)
  bool inbound = false;
  void note_data(std::uint64_t now_ms) {
    last_data_ms = now_ms;
    carried_data = true;
  }

  // Bytes cut into data packets (fewer than offered when the window filled, 0 when it was
  // full); StreamingError::Protocol "cannot write on closed or reset stream" unless
  // SynSent or Established.
  Result<std::size_t> write(ByteView data, std::uint64_t now_ms);
  // The bytes write has taken since the connection was made, in the order written.
  std::uint64_t written_bytes() const { return written_; }
  // How many of those the peer has taken: those it acknowledged together with every byte
  // before them, up to the first data packet still unacknowledged (all of them when none is).
  // Once the connection is Reset it stays at what the peer had taken by then: what it never
  // acknowledged it never took. A look at the unacknowledged packets up to the first with data.
  std::uint64_t acked_bytes() const;
  // Queues a signed CLOSE (nothing in Closed or Reset); CloseSent, or Closed when the
  // peer has closed.
  Result<void> close(std::uint64_t now_ms);
  // Ends the connection at once: a signed RESET with FROM is queued for the peer when the
  // peer's stream id is known (it is not tracked or resent), nothing waits for an
  // acknowledgement any more, and the state is Reset. Nothing happens in Closed or Reset.
  void reset(std::uint64_t now_ms);
  // Charges what the connection holds of the peer's bytes to the destination's budget from
  // now on (null: to none), with its floor, kStreamFloor; called once, when the connection is
  // made.
  void charge_to(std::shared_ptr<SharedBudget> budget);
  // What the connection has charged: its unread and out-of-order bytes.
  const HeldBytes& charge() const { return held_; }
  // What the application wrote that the peer has not acknowledged yet (the payloads of the
  // unacknowledged packets), and the envelopes waiting in the outbox.
  std::size_t unsent_bytes() const;
  // Every in-order byte not yet read; the receive buffer is emptied.
  Bytes read_available();
  // Nobody reads the connection from now on: what it holds of the peer's data (unread and
  // out of order) is dropped and its buffers freed, and later data is not stored (see
  // above).
  void stop_receiving();
  // Whether someone still reads the connection (stop_receiving was not called).
  bool receiving() const { return !stopped_receiving_; }
  // The in-order bytes not yet read, where they are.
  ByteView unread() const;
  // Reads the first n bytes of unread() (at most all) without moving them: they no longer
  // count against kMaxUnreadBytes or the budget, and leave the receive buffer as kMinReadDrop
  // says; memory beyond kKeptReceiveCapacity and 4 times what is left unread is given back.
  void mark_read(std::size_t n);
  // Tracked: kept in unacked for resending. Then its envelope goes to the outbox.
  Result<void> queue_packet(const StreamingPacket& packet, std::uint64_t now_ms, bool tracked);
  // The packet in its I2CP envelope from this connection's ports, made with its compressor.
  Result<Bytes> envelope_of(const StreamingPacket& packet);
  // A plain ACK of everything received, replacing an unsent one; nothing waits after it.
  Result<void> send_ack();
  // The monotonic instant the waiting acknowledgement is due, if one waits.
  std::optional<std::uint64_t> ack_due_ms() const { return ack_due; }
  // Sends the waiting acknowledgement once due; true when it went into the outbox.
  bool send_due_ack(std::uint64_t now_ms);
  // True when all the outbox holds is one plain ACK.
  bool only_ack_waiting() const { return outbox.size() == 1 && ack_last_in_outbox; }
  // (ack_through, NACKs): at most 32 NACKs, and ack_through never covers a gap the NACKs
  // do not name.
  std::pair<std::uint32_t, std::vector<std::uint32_t>> wire_ack_and_nacks() const;
  // Retires acknowledged records and resends NACKed ones at once (each once until its
  // next timed resend). A resend that cannot be made fails it with the records as they were.
  Result<void> process_acks(const StreamingPacket& packet, std::uint64_t now_ms);
  // The packet's signature against the peer (or the peer's remembered transient key). It
  // changes nothing: the transient key of a packet verified under the peer's offline
  // signature is remembered once the packet is taken.
  bool verify_peer_signature(const StreamingPacket& packet) const;

  // A packet addressed to this connection by its local stream id. A packet refused (a
  // RESET, CLOSE or SYN-ACK the peer did not sign, a SYN-ACK from another destination), or
  // one whose resends or re-addressed packets cannot be made, leaves the connection as it
  // was. The acknowledgement a packet calls for is made after the packet is taken: when
  // that fails, the packet stays taken (its data, acknowledgements and CLOSE) and the next
  // acknowledgement sent covers it.
  Result<void> receive(const StreamingPacket& packet, std::uint64_t now_ms);

  // The timed resend: every record unacknowledged for its interval (resend_interval_of) is
  // queued again, but for those waiting for the peer's id. A record due after 8 resends
  // (kMaxProbeResends for a probe) ends the connection in Reset; a pass that resent anything
  // backs the round trip's timeout off. True when something was queued or the connection
  // ended.
  bool resend_due(std::uint64_t now_ms, std::uint64_t base_interval_ms);
  // The interval after which a record's next timed resend falls due: for data, the base
  // interval given, doubled per resend so far; for an idle probe, the connection's
  // retransmission timeout (RoundTrip, which each pass that resends backs off; the base
  // interval given stands in while it has measured none). At most 60 s either way.
  std::uint64_t resend_interval_of(const UnackedPacket& record, std::uint64_t base_interval_ms) const {
    if (record.probe) return round_trip.timeout_ms(base_interval_ms);
    return resend_interval_ms(base_interval_ms, record.resends);
  }
  // The monotonic instant the record's next timed resend falls due (see resend_due).
  std::uint64_t resend_at_ms(const UnackedPacket& record, std::uint64_t base_interval_ms) const {
    return record.last_send_ms + resend_interval_of(record, base_interval_ms);
  }
  // The earliest monotonic instant the connection's timed resend (StreamConnection::resend_due,
  // but for records waiting for the peer's id) or, with nothing unacknowledged, its idle check
  // falls due; kNoTimer in Reset or when neither waits. The stream pass passes by a connection
  // whose instant has not come: a look at a few fields, here in the header, for each of the
  // many connections that wait (not its acknowledgement, which the pass reads in its own walk).
  std::uint64_t next_resend_ms(std::uint64_t base_interval_ms) const {
    if (state == StreamState::Reset) return kNoTimer;
    if (unacked.empty()) return idle_check_due_ms().value_or(kNoTimer);
    std::uint64_t at = kNoTimer;
    for (const UnackedPacket& u : unacked) {
      if (!waits_for_peer_id(u)) at = std::min(at, resend_at_ms(u, base_interval_ms));
    }
    return at;
  }
  // The earliest monotonic instant one of the connection's timers falls due: next_resend_ms,
  // or its waiting acknowledgement; kNoTimer in Reset or when nothing waits. The loop sleeps
  // until it.
  std::uint64_t next_timer_ms(std::uint64_t base_interval_ms) const {
    if (state == StreamState::Reset) return kNoTimer;
    return std::min(ack_due.value_or(kNoTimer), next_resend_ms(base_interval_ms));
  }
  // The monotonic instant an idle probe falls due (see above): kIdleCheckMs (or
  // kAcceptedIdleCheckMs) after the peer was last heard from, for an Established connection
  // with nothing unacknowledged that still receives (not one let go); none otherwise.
  std::optional<std::uint64_t> idle_check_due_ms() const {
    if (state != StreamState::Established || !unacked.empty() || stopped_receiving_) return std::nullopt;
    return last_heard_ms + (inbound ? kAcceptedIdleCheckMs : kIdleCheckMs);
  }
  // Sends the idle probe once due; true when it went into the outbox.
  bool check_idle(std::uint64_t now_ms);
  // A record the timed resend passes by: written before the peer's stream id was known, and
  // not the SYN. It leaves, addressed, when the SYN-ACK comes.
  bool waits_for_peer_id(const UnackedPacket& record) const { return !peer_known && record.seq != 0; }

 private:
  void push_outbox(Bytes envelope);
  // Queues the record's envelope again (made now if it could not be before).
  Result<void> resend(UnackedPacket& record);
  // What receive does but note that the peer was heard from; then its steps, in the order
  // it takes them.
  Result<void> take_packet(const StreamingPacket& packet, std::uint64_t now_ms);
  bool signed_by_peer(const StreamingPacket& packet) const;
  Result<void> take_reset(const StreamingPacket& packet);
  bool awaiting_syn_ack() const;
  Result<void> take_syn_ack(const StreamingPacket& packet, std::uint64_t now_ms);
  // An unacknowledged packet written before the peer's stream id was known, addressed
  // (and signed) anew, with its envelope.
  struct Readdressed {
    std::uint32_t seq = 0;
    StreamingPacket packet;
    Bytes envelope;
  };
  Result<std::vector<Readdressed>> readdressed_packets(std::uint32_t peer_stream_id);
  Result<void> check_close_signature(const StreamingPacket& packet) const;
  // A packet verified under the peer's offline signature and taken: its transient key signs
  // the peer's later packets.
  void remember_transient_key(const StreamingPacket& packet);
  Result<void> take_control_packet(const StreamingPacket& packet);
  Result<void> take_data(const StreamingPacket& packet, std::uint64_t now_ms);

  // Data and CLOSE about to carry the acknowledgement fields: nothing waits any more, and
  // an unsent plain ACK says nothing they do not.
  void acknowledgement_rides_along();
  void deliver_in_order(const StreamingPacket& packet);
  void drain_out_of_order();
  // Unread bytes and stored out-of-order data: what kMaxUnreadBytes and the budget bound.
  std::size_t held_bytes() const;
  // Whether n more bytes than the held ones keep the connection within its bound
  // (kMaxUnreadBytes, or its floor while it waits to be accepted) and its budget.
  bool may_hold(std::size_t held, std::size_t n, Fill fill) const;
  // After a read: the read front dropped and memory given back as kMinReadDrop and
  // kKeptReceiveCapacity say.
  void trim_receive_buffer();
  // The charge set to what the connection holds now.
  void update_charge() { held_.set(held_bytes()); }
  // Empties the receive buffer; memory beyond kKeptReceiveCapacity is given back.
  void empty_receive_buffer();
  void take_peer_close_when_complete();

  // The connection ends in Reset: what the peer had taken is kept (acked_bytes).
  void enter_reset();

  std::size_t recv_read_ = 0;  // bytes at the front of recv_buf already read
  bool stopped_receiving_ = false;
  HeldBytes held_;  // unbound until charge_to
};

}  // namespace streaming
