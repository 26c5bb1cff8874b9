#pragma once
// The torrent engine: the BitTorrent client's one record in the router, with its limits.
//
// Times are monotonic milliseconds (Now.mono_ms) unless a field says otherwise; the DHT's
// own tables keep unix milliseconds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bittorrent/dht_table.h"
#include "common/hash.h"
#include "router/session_records.h"
#include "torrent/active_torrent.h"
#include "torrent/dht_cooldown.h"
#include "torrent/peer_conn.h"

namespace router {

// --- Limits and time-outs ---------------------------------------------------------------

inline constexpr std::size_t kMaxTorrents = 256;
inline constexpr std::size_t kMaxKnownPeers = 2000;
inline constexpr std::size_t kMaxBackoffEntries = 2000;
// A downloading torrent dials while fewer of its connections than this deliver blocks,
// counting each dial under way as one that will: at most this many dials are under way.
inline constexpr std::size_t kMaxDialledPeers = 16;
// The places of a torrent: connections whose handshakes are done, dialled and accepted
// (torrent/peer_places.h). Room for peers that dial us beyond those we dial.
inline constexpr std::size_t kMaxTorrentPeers = 4 * kMaxDialledPeers;
// A connection keeps its place this long after its handshake, or, when it has pieces we lack
// and lets us ask for them, after our first request of it; past that grace, a newcomer at a
// full torrent may take its place, by the bytes moved over it (torrent/peer_places.h). A
// connection that brought a block of a piece that verified this recently delivers.
inline constexpr std::uint64_t kPlaceGraceMs = 60'000;
// A torrent turns a connection out for a newcomer at most once per this long.
inline constexpr std::uint64_t kTurnoverGapMs = 1'000;
// A connection turned out is not dialled, nor accepted, for this long.
inline constexpr std::uint64_t kTurnedOutBackoffMs = 600'000;
inline constexpr std::size_t kMaxInboundPerPass = 8;
// Accepted streams waiting for their handshake, all torrents together. Places cost nothing to
// take, so a full list turns over: a stream taken from the accept queue that still needs a
// place takes that of a stream that has sent nothing yet, the oldest of the peer that holds
// the most places (of peers holding as many, the one whose silent stream is oldest), when its
// own peer holds fewer. Else, while another peer holds more places than its own (streams that
// have sent bytes, whose bounds free places), it waits first in the accept queue, within the
// queue's bounds (a stream behind it whose whole handshake came is taken past it), and
// otherwise it is closed. A stream that has sent any byte of its handshake
// keeps its place until its bound, and one whose whole handshake came with it needs none.
inline constexpr std::size_t kMaxInboundWaiting = 64;
inline constexpr std::size_t kMaxMessagesPerCall = 64;
inline constexpr std::uint32_t kBlockSize = 16384;
inline constexpr std::uint32_t kMaxServedRequest = 32768;
inline constexpr std::size_t kPeerSendBufMax = 1024 * 1024;
inline constexpr std::size_t kPeerRecvBufMax = 2 * 1024 * 1024;
// Bitfield, HaveAll and HaveNone messages a connection's flags are set from. An honest peer
// sends one, as its first word on the pieces; each sets a flag for every piece, so a peer
// that kept sending 5-byte HaveAll and HaveNone would cost a pass over the whole piece table
// per message. Later ones are dropped.
inline constexpr std::uint32_t kMaxPieceSetsPerPeer = 4;
// The largest piece table an info dictionary of at most 16 MiB can hold (20 bytes each):
// the bound of Have indexes and bit fields while the metainfo is unknown.
inline constexpr std::int64_t kMaxPiecesWithoutMeta = 16777215 / 20;

inline constexpr std::uint64_t kPublishIntervalMs = 120'000;
// An accepted stream's whole handshake comes within kInboundHandshakeMs, and its first byte
// within kInboundSilenceMs: an honest peer sends its 68 bytes as soon as our SYN-ACK reaches
// it, so silence beyond a round trip and two resends of a lost SYN (3.5 s, then 7 s more in
// public mode) is a peer that holds a place without using it.
inline constexpr std::uint64_t kInboundHandshakeMs = 25'000;
inline constexpr std::uint64_t kInboundSilenceMs = 15'000;
inline constexpr std::uint64_t kLookupTimeoutMs = 30'000;
inline constexpr std::uint64_t kConnectTimeoutMs = 30'000;
inline constexpr std::uint64_t kStalledSynMs = 10'000;
inline constexpr std::uint64_t kHandshakeTimeoutPublicMs = 30'000;
inline constexpr std::uint64_t kHandshakeTimeoutLocalMs = 20'000;
inline constexpr std::uint64_t kIdleTimeoutMs = 90'000;
inline constexpr std::uint64_t kKeepAliveMs = 45'000;
inline constexpr std::uint64_t kRequestTimeoutPublicMs = 30'000;
inline constexpr std::uint64_t kRequestTimeoutLocalMs = 12'000;
inline constexpr std::uint64_t kRatchetResetWindowMs = 15'000;
// "stopped" announces under way; a further one replaces the oldest.
inline constexpr std::size_t kMaxStoppedAnnounces = 16;
inline constexpr std::uint64_t kStoppedAnnounceWaitMs = 30'000;

// Our extension message ids.
inline constexpr std::uint8_t kExtIdI2pPex = 1;
inline constexpr std::uint8_t kExtIdUtMetadata = 2;
inline constexpr std::uint8_t kExtIdI2pDht = 3;
inline constexpr std::int32_t kExtReqq = 64;
inline constexpr const char* kClientVersion = "ondrel-i2p/0.1";
inline constexpr const char* kPeerIdPrefix = "-OI0100-";

// A DHT node queued for a ping.
struct DhtBootstrapEntry {
  common::Hash dest;
  std::uint32_t port = 0;
  std::uint64_t queued_ms = 0;

  friend bool operator==(const DhtBootstrapEntry&, const DhtBootstrapEntry&) = default;
};

struct TorrentEngine {
  std::string session_id{kTorrentSessionId};
  std::array<std::uint8_t, 20> peer_id{};  // "-OI0100-" and 12 random bytes
  std::string download_dir;                // default folder, no trailing "/"
  bittorrent::I2pDht dht;
  std::vector<ActiveTorrent> torrents;      // in the order added; at most kMaxTorrents
  std::vector<TorrentInboundConn> inbound;  // at most kMaxInboundWaiting
  std::vector<DhtBootstrapEntry> dht_bootstrap;
  std::vector<DhtCooldownEntry> get_peers_cooldown;  // unix ms
  std::vector<DhtCooldownEntry> announce_cooldown;   // unix ms
  std::vector<StoppedAnnounce> stopped_announces;    // at most kMaxStoppedAnnounces, oldest first
  std::uint64_t last_dht_refresh_ms = 0;
  std::uint64_t last_publish_ms = 0;
  std::int32_t publish_inbound_tunnels = 0;
  std::int32_t publish_gen = 1;
};

}  // namespace router
