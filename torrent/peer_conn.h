#pragma once
// One peer connection of a torrent, and an accepted stream whose handshake has not yet
// said which torrent it wants.
//
// Times are monotonic milliseconds (Now.mono_ms), as the stream manager's are.
//
// What the engine has read of a peer's stream and not yet handled is the peer's data held by
// the destination, as a local client's queue is: each record's receive buffer is charged to
// the destination's receive budget alongside its stream's own charge (same peer, same floor).
// The stream takes more of the peer's data only while the peer's share (kPeerReceiveShare)
// has room, and the destination's and the router's tallies or else the floor the stream
// shares with the record (kStreamFloor): a peer's unfinished frames on all its connections
// together stay within its share, and bytes moved out of a stream make no room beyond the
// tallies. A frame that fits in the floor with what its stream holds (a block message of
// 16 KiB and 13 bytes, with room to spare) completes whatever other peers hold, while the
// peer's own share has room. A larger one (a long bit field, an extension message up to the
// frame limit) gets no further than the floor while the destination's or the router's
// tallies are full: it completes once others' holders give back room, within what the peer's
// share leaves, which its other connections' unfinished frames may have taken. The engine
// moves its records, so no byte is charged twice; a record gives its charge back when it goes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "encoding/bytes.h"
#include "services/byte_queue.h"
#include "streaming/budget.h"
#include "torrent/peer_pace.h"
#include "torrent/piece_flags.h"
#include "torrent/ring_queue.h"

namespace router {

// The charge of a record's receive buffer. It moves with its record; a copy of a record (tests
// and benchmarks replay copies) holds a copy of the bytes, and charges it alongside.
class BufferCharge {
 public:
  BufferCharge() = default;
  explicit BufferCharge(streaming::HeldBytes held) : held_(std::move(held)) {}
  BufferCharge(BufferCharge&&) noexcept = default;
  BufferCharge& operator=(BufferCharge&&) noexcept = default;
  BufferCharge(const BufferCharge& other) : held_(other.copy()) {}
  BufferCharge& operator=(const BufferCharge& other) {
    if (this != &other) held_ = other.copy();
    return *this;
  }
  ~BufferCharge() = default;

  std::size_t bytes() const { return held_.bytes(); }
  void set(std::size_t n) { held_.set(n); }

 private:
  streaming::HeldBytes copy() const {
    streaming::HeldBytes h = held_.alongside();
    h.set(held_.bytes());
    return h;
  }

  streaming::HeldBytes held_;
};

// Plain integers: the API shows them as "state".
enum class PeerConnState : std::int32_t {
  LookingUp = 0,      // waiting for the peer's LeaseSet2
  Connecting = 1,     // streaming connection opening
  HandshakeSent = 2,  // own 68-byte handshake sent, waiting for the peer's
  Connected = 3,      // handshakes exchanged, messages flow
  Closed = 4,         // to be removed
};

// What we keep of a peer's extension handshake. Ids are 1 to 255, -1 when absent.
struct PeerExtHandshake {
  std::int32_t ut_metadata = -1;
  std::int32_t i2p_pex = -1;
  std::int32_t i2p_dht = -1;
  std::optional<std::int32_t> metadata_size;  // 1 to 16,777,215
  std::string client;                         // the peer's "v"
  // The DHT port the peer announced with i2p_dht, 0 while none.
  std::uint32_t dht_port = 0;
};

// One outstanding block request of a connection.
struct InflightRequest {
  std::int32_t piece = 0;
  std::uint32_t begin = 0;
  std::uint32_t length = 0;
  std::uint64_t sent_ms = 0;

  friend bool operator==(const InflightRequest&, const InflightRequest&) = default;
};

// A block of a piece, by its offset.
struct BlockRef {
  std::int32_t piece = 0;
  std::uint32_t begin = 0;

  friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

// A block the peer asked of us, checked against what we have.
struct PeerRequest {
  std::int32_t piece = 0;
  std::uint32_t begin = 0;
  std::uint32_t length = 0;

  friend bool operator==(const PeerRequest&, const PeerRequest&) = default;
};

// An answer read from storage into a connection's send buffer, not yet taken by the peer: its
// block, and the count of bytes written to the connection's stream once its last byte is
// (StreamConnection::written_bytes). The peer has taken it once its stream acknowledged that
// many bytes (StreamConnection::acked_bytes): nothing but the engine writes to a peer stream.
struct QueuedAnswer {
  PeerRequest block;
  std::uint64_t stream_end = 0;
};

// The blocks of one active piece asked of a connection, one entry per block of the piece.
struct AskedPiece {
  std::int32_t piece = 0;
  // Copies asked of the connection that have not come, whether their request is outstanding
  // or was taken back (timed out, cancelled, dropped by a Choke or a stopped torrent). At 255
  // it stays: the block then always counts as asked.
  Bytes owed;
  // 1: the connection rejected the block, and that rejection stands (see
  // TorrentPeerConn.rejections_until_ms).
  Bytes rejected;
};

struct TorrentPeerConn {
  common::Hash peer;
  std::int32_t state = static_cast<std::int32_t>(PeerConnState::LookingUp);
  std::uint64_t state_since_ms = 0;
  std::uint64_t last_recv_ms = 0;
  std::uint64_t last_send_ms = 0;
  std::uint64_t last_flush_ms = 0;   // when the own LeaseSet2 was last attached to a flush
  std::uint64_t last_lookup_ms = 0;  // when a lookup of the peer's LeaseSet2 was last started
  std::int32_t publish_gen = 0;      // TorrentEngine.publish_gen at that flush
  std::uint32_t stream_id = 0;       // 0 before the connect
  Bytes remote_x25519;               // from the peer's LeaseSet2; empty until known
  std::optional<common::Hash> lease_gateway;
  std::uint32_t lease_tunnel_id = 0;
  // Frames are decoded from the front of the one and sent from the front of the other, a few
  // at a time: queues, so that neither moves its rest for each frame.
  // At most kPeerRecvBufMax, or an unfinished frame of the largest length, plus what one
  // stream read brings.
  ByteQueue recv_buf;
  ByteQueue send_buf;  // at most kPeerSendBufMax
  // recv_buf's bytes, alongside the stream's charge once the connection has its stream
  // (unbound before, and for records made by hand).
  BufferCharge recv_charge;
  bool handshake_sent = false;
  bool post_handshake_sent = false;
  bool peer_choking = true;
  bool am_choking = true;
  bool am_interested = false;
  bool peer_has_pieces = false;
  bool peer_has_all = false;
  std::optional<PeerExtHandshake> ext;
  std::string client;
  PieceFlags peer_bitfield;               // one 0/1 flag per piece
  std::vector<InflightRequest> inflight;  // at most kMaxInflightPerPeer
  // A request of it timed out and no block came from it since: it is asked for one block
  // at a time, and for no block that another peer is already asked for.
  bool snubbed = false;
  // Blocks whose request to it timed out, newest last, at most kMaxTimedOutPerPeer: not asked
  // of it again while another peer that has the piece can bring them.
  std::vector<BlockRef> timed_out;
  // The active pieces some of whose blocks were asked of it, at most one entry per active
  // piece; an entry goes once its piece is no longer active. A block whose request was taken
  // back may still come, however many were taken back: it is dropped without counting
  // against the peer. What is kept grows with our requests only, never with what it sends.
  std::vector<AskedPiece> asked;
  // While its rejections stand, a block it rejected is not asked of it again (other peers
  // are). They stand until a block asked of it comes, or until this instant: a request
  // time-out after the last of them. 0: none stands.
  std::uint64_t rejections_until_ms = 0;
  // Blocks of active pieces it sent that were never asked of it with that length, and
  // metadata pieces it sent that were never asked of it; at kMaxUnaskedBlocksPerPeer it is
  // closed.
  std::uint32_t unasked_blocks = 0;
  std::uint64_t blocks_recv = 0;
  // When its handshake was done and it took its place (torrent/peer_places.h); 0 before.
  std::uint64_t placed_ms = 0;
  // When we first asked it for a block; 0: never.
  std::uint64_t first_asked_ms = 0;
  // When it last began to hold requests of ours, having held none; 0: never. Its silence
  // counts towards the idle limit from here at the earliest: while it held nothing of ours it
  // had nothing to answer.
  std::uint64_t holds_requests_since_ms = 0;
  // The last time a piece verified that holds a block it brought; 0: none yet, or none since
  // it was charged with a wrong block. Until then it is not proven: it is asked only for
  // blocks of a piece of its own (ActivePieceBuf.parole).
  std::uint64_t last_verified_ms = 0;
  // Since when it has waited for a piece of its own, not proven, having none; 0: it does not.
  // Of such connections as fast, the one that waited longest gets the next.
  std::uint64_t parole_wait_ms = 0;
  // When it was asked for a block of a verified piece to check it; 0: never. Once per
  // connection.
  std::uint64_t probed_ms = 0;
  // The pace of the blocks asked of it: how many requests it may hold, and how long its
  // blocks take to come.
  BlockPace pace;
  // The bytes of blocks it brought that were asked of it (taken back when their piece fails)
  // and of blocks served to it that it took, lately.
  MovedBytes moved;
  // Its requests not yet answered as it sees them, kExtReqq together (as many as it is told it
  // may hold; further ones wait in recv_buf): those waiting to be read from storage, oldest
  // first, which are read as its stream takes our answers (kAnswerHighWater), and the answers
  // read but not yet taken, oldest first. A request of a block that waits in either is
  // dropped; a Cancel withdraws one still waiting to be read.
  RingQueue<PeerRequest> requests;
  RingQueue<QueuedAnswer> answers;
  // One flag per 16 KiB of the torrent, made when it takes its first answer: the bytes there
  // counted as served to it. An answer counts, once it is taken, by the bytes it holds of
  // blocks not counted before, so a block it asks for again counts once. At most the torrent's
  // size / 128 KiB bytes (32 KiB for 4 GiB), grown by what it took, never by what it asks.
  std::vector<bool> served_blocks;
  // It dialled us. Such a peer is named among the known peers (and so dialled once gone) only
  // once it brought a block of a piece that verified.
  bool dialled_in = false;
  bool named_known = false;
  bool dht_pinged = false;
  bool stalled_syn_noted = false;
  std::string close_reason;
  // Failed pieces proven to hold a wrong block of this peer (it sent the whole piece, or the
  // copy that verified later differs from its block); at kMaxFailedPiecesPerPeer the
  // connection is closed and the peer backed off.
  std::uint32_t failed_pieces = 0;
  // The peer's handshake set the extension-protocol bit.
  bool peer_supports_ext = false;
  // A Have, Bitfield, HaveAll or HaveNone was seen (the first one's debug line).
  bool seen_piece_info = false;
  // Bitfield, HaveAll and HaveNone messages taken; from kMaxPieceSetsPerPeer on they are
  // dropped.
  std::uint32_t piece_sets = 0;
};
// The torrent's list of connections moves them, never copies them, when it grows.
static_assert(std::is_nothrow_move_constructible_v<TorrentPeerConn>);

// What a connection's failure says about the peer's ratchet session
// (Router::bt_mark_peer_ratchet_stale). The session counts as stale when nothing came from the
// peer for quiet_s seconds; throttle marks it only when the router-wide reset window grants
// it; remove_lease_set forgets the peer's LeaseSet2 as well, whatever the session showed.
struct RatchetMarking {
  std::uint64_t quiet_s = 0;
  bool remove_lease_set = false;
  bool throttle = false;
};

// An accepted stream waiting for the peer's handshake.
struct TorrentInboundConn {
  std::uint32_t stream_id = 0;
  common::Hash peer;
  Bytes remote_x25519;         // empty while the remote LeaseSet2 is unknown
  common::Hash lease_gateway;  // the own router hash while unknown
  std::uint32_t lease_tunnel_id = 0;
  std::uint64_t accepted_ms = 0;
  // What came of the handshake: at most its 68 bytes are read from the stream (what follows
  // waits there for the connection the handshake makes).
  Bytes recv_buf;
  // recv_buf's bytes, alongside the stream's charge; it moves to the connection.
  BufferCharge recv_charge;
};

inline PeerConnState peer_state(const TorrentPeerConn& c) { return static_cast<PeerConnState>(c.state); }
inline void set_peer_state(TorrentPeerConn& c, PeerConnState s) { c.state = static_cast<std::int32_t>(s); }

}  // namespace router
