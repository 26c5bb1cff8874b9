#pragma once
// The streaming endpoint of one client destination: opens connections, accepts inbound
// ones, hands every incoming packet to its connection by local stream id, and queues the
// datagrams that arrive for the destination.
//
// Each connection's local id is drawn at random (see stream_ids.h), inbound or outbound. Once
// the peer's id is known (from its SYN, or from the SYN-ACK to ours), a packet is taken only
// when its own id field (`receive_stream_id`) is that id as well; one that is not is a packet
// for no stream and is dropped. A third destination that reads its own id at us, or learns the
// id of another's stream, cannot speak inside that stream: it knows not the peer's id. A RESET
// may carry 0 there (its sender may not know its own id); it counts only signed by the peer.
//
// A connection made by a SYN stands both in `connections` and in `accept_queue` (the same
// object), so a consumer that takes it from the queue works on the connection that stays
// in the list. Bounds: at most 1,024 connections, at most 256 of them made by one remote
// peer's SYNs (by its destination hash), and 64 waiting in the accept queue; each datagram
// queue keeps the newest 256. A SYN to a full accept queue takes the place of the oldest
// waiting connection of the peer with the most waiting (of peers with as many, the one whose
// oldest is oldest), which is reset, when its own peer has fewer waiting; else it is dropped,
// and finds a place when it comes again: the queue's places turn over within the accept bound.
// So no peer, however fast it opens streams again, keeps a peer with fewer out of the queue.
//
// A SYN to a full accept queue frees a place among the 1,024 as well (the connection it
// displaces stood there too). No application has taken a waiting connection yet, so data its
// peer sent does not keep it in the queue: data with a SYN costs a flooding peer nothing. Where
// a SYN's connection goes is settled before anything is reset: a SYN that finds no place
// displaces nothing.
//
// The 1,024 places turn over too, for connections held as long as their peers and
// applications like, but never away from a connection in use. A connection made by a peer's
// SYN is in use while it carried data within kInUseMs (StreamConnection::last_data_ms: payload
// bytes its peer sent after its SYN and we took, or bytes we wrote; an acknowledgement, a
// probe or the SYN's own data is none, the last because a SYN needs no way back to its sender);
// new while it was made within kInUseMs and has carried none yet; idle otherwise. At the bound,
// a new connection (a SYN's, or a connect of our own) takes the place of an idle connection:
// one of the peer whose SYNs hold the most connections (in use or not), and of that peer's, the
// one idle the longest (it carried data, or was made, the longest ago). With none idle, it takes
// the place of the new connection made the earliest. Of connections as idle, or as new, the
// first made goes; a peer's hash never decides. The connection displaced is reset, its RESET
// sent, and let go: its owner finds it gone. So a peer that holds the most gives up its idle
// connections first (to its own newcomers too); hashes that cost nothing take only places that
// carry nothing, idle ones and then new ones the earliest made first, so that each newcomer of
// theirs is the last of them to go; a client that opens several streams at once keeps each, as
// a new connection, while any connection is idle, however many it holds (up to its 256); and a
// connection in use keeps its place however many SYNs come.
// Connections we opened hold no peer's places and are never displaced. A SYN that finds no
// place, because its peer's SYNs hold their 256 or because every place is held by a connection
// in use or of our own, is refused at once with a signed RESET, as long as
// the destination's refusals stay within kRefusalBurst at once and kRefusalsPerSecond on
// average; beyond, it is dropped unanswered and comes again. Its sender learns of the refusal
// in a round trip, instead of resending its SYN into silence until it gives up. Finding the
// place costs one walk over the connections, only for a SYN or connect at the bound.
// What the connections hold of their peers' bytes, open and closing ones alike, is charged
// to the manager's budget (a SYN whose data does not fit it is dropped, and comes again).
//
// Nobody may wait for an accept for ever: a connection no consumer takes within
// kAcceptTimeoutMs is reset and let go (expire_unaccepted), and until it is taken it holds at
// most its floor of the peer's data. A destination that takes no inbound connections
// (`accepting` false: the HTTP proxy's, or a SAM session before its first STREAM ACCEPT)
// refuses a SYN at once with a signed RESET, held closing until it is handed on. So the
// bytes of streams nobody reads are the peers' own to resend, not the destination's to keep.
//
// A connection its owner lets go (release) moves to `closing`: its CLOSE is resent like
// data and the peer's packets still reach it, so that the peer learns of the close even when
// the first CLOSE is lost. It stores none of the peer's data: in-order data is acknowledged
// and dropped, out-of-order data neither stored nor acknowledged (StreamConnection::
// stop_receiving). It goes once both sides have closed, nothing of ours waits for an
// acknowledgement (the CLOSE included) and nothing waits to be sent (in its outbox, or an
// acknowledgement held back a moment), so that the peer's own CLOSE is acknowledged rather
// than resent into an id that no longer answers; once it is reset (by the peer at once; by
// us once the RESET in its outbox has been handed on); or kCloseLingerMs after its release,
// whichever comes first: a few resends at the public-mode interval, and a bound on a peer
// that never answers or never closes.
//
// A connect given up before the peer's id is known sends nothing unaddressed: one whose
// outbox was never handed on (StreamConnection::handed_on), so whose SYN never left, is let
// go at once and sends nothing at all; one whose SYN left holds its CLOSE until a SYN-ACK
// gives the peer's id, and then sends it addressed.
//
// At most kMaxClosing are held, and at most kMaxClosingPerPeer of one remote peer (by its
// destination hash), so that one peer's churn cannot push out another peer's closing
// connections. A release of a peer that holds its share lets that peer's oldest go at once;
// a release into a full list of peers within their shares lets go the oldest of the peer
// that holds the most (of peers that hold as many, the one whose oldest is oldest): a peer
// loses a closing connection to another's release only while it holds at least as many as
// any other. They do not count against the 1,024 connections.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/destination.h"
#include "common/hash.h"
#include "encoding/bytes.h"
#include "encoding/error.h"
#include "encoding/i2cp_gzip.h"
#include "streaming/budget.h"
#include "streaming/connection.h"
#include "streaming/datagram.h"
#include "streaming/stream_ids.h"
#include "streaming/token_bucket.h"

namespace streaming {

inline constexpr std::size_t kMaxConnections = 1024;
// The connections one remote peer's SYNs may hold (by its destination hash), so that one
// peer does not take every slot; their floors fit within its share of the budget.
inline constexpr std::size_t kMaxConnectionsPerPeer = kMaxConnections / 4;
// How long a connection that carried data keeps its place against newcomers at the bound (see
// above): many times a tunnel round trip, and longer than the pause of an application between
// a request and its answer, or of a user between two pages; yet short enough that places a
// peer keeps without sending or taking anything turn over to newcomers within minutes.
inline constexpr std::uint64_t kInUseMs = 3 * 60 * 1000;
inline constexpr std::size_t kMaxAcceptQueue = 64;
// The refusals of SYNs that find no place (see above): a refusal costs a signature and a
// message of about half a kilobyte back through the tunnels, so at this rate a destination
// spends at most some 8 KB/s answering SYNs it cannot take, while a client that opened a burst
// of streams (a few dozen at a time) learns of every refusal in a round trip.
inline constexpr std::uint32_t kRefusalBurst = 64;
inline constexpr std::uint32_t kRefusalsPerSecond = 16;
// How long an inbound connection waits for a consumer to take it from the accept queue
// before it is reset: a SAM client asks for its next connection within moments of the last.
inline constexpr std::uint64_t kAcceptTimeoutMs = 8'000;
inline constexpr std::size_t kMaxDatagramQueue = 256;
inline constexpr std::uint64_t kCloseLingerMs = 30'000;
inline constexpr std::size_t kMaxClosing = 256;
inline constexpr std::size_t kMaxClosingPerPeer = kMaxClosing / 4;
// The most an envelope's content may inflate to: the 64 KiB a sender may put in one I2CP
// message. A few kilobytes of compressed zeros would otherwise cost the 8 MiB the gzip
// reader allows, a thousand times what the peer sent.
inline constexpr std::size_t kMaxEnvelopeContent = 64 * 1024;

using ConnectionPtr = std::shared_ptr<StreamConnection>;

// The inbound connections no consumer has taken yet, oldest first (so by accept_by_ms too).
// A connection taken (pop_front, clear) waits no more: its accept_by_ms is cleared, and it may
// hold up to its own bound.
class AcceptQueue {
 public:
  bool empty() const { return waiting_.empty(); }
  std::size_t size() const { return waiting_.size(); }
  const ConnectionPtr& front() const { return waiting_.front(); }
  auto begin() const { return waiting_.begin(); }
  auto end() const { return waiting_.end(); }
  void push_back(ConnectionPtr c) { waiting_.push_back(std::move(c)); }
  // The front connection taken by a consumer.
  void pop_front();
  // Every connection taken.
  void clear();
  // The connection leaves the queue untaken (released, or reset for its wait).
  void erase(const ConnectionPtr& c) { std::erase(waiting_, c); }

 private:
  std::deque<ConnectionPtr> waiting_;
};

// A released connection and the monotonic instant it goes at the latest.
struct ClosingConnection {
  ConnectionPtr connection;
  std::uint64_t deadline_ms = 0;
};

struct StreamManager {
  common::Destination own_destination;
  crypto::Ed25519SigningKey signing_key;  // the expanded Ed25519 key: signs SYN, SYN-ACK and CLOSE
  StreamIdSource stream_ids;              // draws each local stream id (see stream_ids.h)
  std::vector<ConnectionPtr> connections;
  AcceptQueue accept_queue;               // taken from the front
  std::deque<ClosingConnection> closing;  // released, oldest first (so by deadline too)
  std::deque<std::pair<encoding::I2cpGzipHeader, RepliableDatagram>> repliable_datagrams;  // verified only
  std::deque<std::pair<encoding::I2cpGzipHeader, Bytes>> raw_datagrams;
  // One compressor for the envelopes of all the manager's connections.
  std::shared_ptr<encoding::Deflater> deflater = std::make_shared<encoding::Deflater>();
  // What the destination holds of its peers' bytes, its connections' and its bridges'.
  std::shared_ptr<SharedBudget> budget = std::make_shared<SharedBudget>(nullptr);
  // Whether a consumer takes inbound connections from the accept queue; while not, a SYN is
  // refused at once (see above).
  bool accepting = true;
  // The connections made by SYNs, one slot each, within kMaxConnectionsPerPeer of a peer.
  std::shared_ptr<SharedBudget> inbound_slots = std::make_shared<SharedBudget>(
      std::make_shared<ByteTally>(ByteTally{kMaxConnections}), kMaxConnections, kMaxConnectionsPerPeer);
  // What is left of the rate of refusals of SYNs that find no place (see above).
  TokenBucket refusals{kRefusalBurst, kRefusalsPerSecond};

  // An empty manager whose local stream ids are drawn from `ids`. ("new" in the protocol's
  // wording.) Its budget counts against the router-wide tally given (none: a tally of its own).
  static StreamManager create(common::Destination own, const crypto::Ed25519SigningKey& key, StreamIdSource ids,
                              std::shared_ptr<ByteTally> router_total = nullptr);

  // A local stream id for a new connection: drawn from `stream_ids`, never 0 and never one
  // held by a connection, open or closing; drawn again while it is. 0 when kMaxStreamIdDraws
  // draws gave no such id (the source fails): no connection can be made then. One walk over
  // the connections a draw.
  std::uint32_t take_stream_id() const;
  // Whether an open or closing connection has the local stream id.
  bool holds_stream_id(std::uint32_t id) const;

  // A new outbound connection with its signed SYN queued; StreamingError::Protocol "too many
  // connections" when 1,024 exist and none can make room (see above), or a signing or encoding
  // error (the connection is not kept).
  Result<ConnectionPtr> connect(const common::Hash& peer, std::uint64_t now_ms, std::uint16_t from_port,
                                std::uint16_t to_port);

  // One I2CP envelope for the destination: the connection the packet concerned (a new
  // inbound one for a SYN; a closing one too, which stores no data), or null for datagrams,
  // other protocols and packets of no connection (see above for a packet's ids); a
  // StreamingError for what does not decode or verify, or whose content inflates beyond
  // kMaxEnvelopeContent.
  Result<ConnectionPtr> handle_incoming_i2cp(ByteView envelope, std::uint64_t now_ms);

  // The owner lets the connection go: it leaves `connections` (and the accept queue) for
  // `closing`, with its CLOSE queued unless it has sent one or ended, and what it holds of
  // the peer's data dropped. A connection still waiting for its SYN-ACK sends its SYN no
  // more and nothing unaddressed: its CLOSE goes addressed once a SYN-ACK comes, and one
  // whose SYN never left goes at once with nothing sent. One the peer reset goes at once;
  // one we reset is held until its RESET has been handed on. Room is made as said above.
  // The connection released, or null when no connection has the id. A CLOSE that cannot be
  // made leaves the connection to what it waits for already, or to its deadline.
  ConnectionPtr release(std::uint32_t local_stream_id, std::uint64_t now_ms);
  // Lets go the closing connections that are done (see above); true when one went.
  bool drop_finished_closes(std::uint64_t now_ms);
  // Resets and lets go the connections that waited kAcceptTimeoutMs in the accept queue
  // untaken: their RESET leaves with the stream pass, and what they held is given back.
  // True when one went.
  bool expire_unaccepted(std::uint64_t now_ms);
  // The monotonic instant the oldest connection waiting in the accept queue is reset, if one
  // waits.
  std::optional<std::uint64_t> next_accept_deadline_ms() const;

  // The timed resend of every connection, closing ones included (see
  // StreamConnection::resend_due), and the idle check of the open ones
  // (StreamConnection::check_idle): a peer that is gone leaves its probe unacknowledged, and
  // its connection ends in Reset for its owner to let go.
  bool resend_due(std::uint64_t now_ms, std::uint64_t base_interval_ms);
  // The delayed acknowledgements that are due, of closing connections too (see
  // StreamConnection::send_due_ack); true when one went into an outbox.
  bool send_due_acks(std::uint64_t now_ms);

 private:
  // Resets connections (out of the accept queue already) and lets them go.
  void let_go_waiting(const std::vector<ConnectionPtr>& waiting, std::uint64_t now_ms);
  // The connection (out of the accept queue too) gives up its place: reset and let go. Nothing
  // for null.
  void give_up_place(const ConnectionPtr& c, std::uint64_t now_ms);
  // A SYN that finds no place: refused while the refusals have a token (refuse_syn), else
  // dropped, the error saying why with ", SYN dropped".
  Result<ConnectionPtr> refuse_within_rate(const StreamingPacket& syn, const encoding::I2cpGzipHeader& header,
                                           std::uint32_t id, const common::Hash& peer, std::uint64_t now_ms,
                                           std::string_view why);
  // A connection out of `connections` and the accept queue stops receiving and goes to
  // `closing` (see release), or is let go at once when it has nothing more to say.
  void hold_closing(const ConnectionPtr& c, std::uint64_t now_ms);
  // A connection made by the SYN (it carries FROM, whose hash the caller has already taken
  // as `peer`), with the inbound initial values.
  ConnectionPtr inbound_connection(const StreamingPacket& syn, const encoding::I2cpGzipHeader& header,
                                   std::uint32_t id, const common::Hash& peer) const;
  // The refusal of a SYN: a connection in Reset with its RESET queued, held closing.
  Result<ConnectionPtr> refuse_syn(const StreamingPacket& syn, const encoding::I2cpGzipHeader& header,
                                   std::uint32_t id, const common::Hash& peer, std::uint64_t now_ms);
  Result<ConnectionPtr> accept_syn(const StreamingPacket& syn, const encoding::I2cpGzipHeader& header,
                                   std::uint64_t now_ms);
};

// The connection of a manager's list whose place a newcomer takes at the bound (see
// StreamManager): an idle one, else a new one; null when every one is in use or of our own.
// One walk over the list, with no search.
ConnectionPtr place_to_take(const std::vector<ConnectionPtr>& connections, std::uint64_t now_ms);

// Display text of an error of the streaming package ("protocol error: ...", "invalid
// signature", ...); other errors as to_string shows them.
std::string error_text(const Error& error);

}  // namespace streaming
