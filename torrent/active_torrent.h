#pragma once
// One torrent of the engine's registry, with the pieces being downloaded.
//
// Times are monotonic milliseconds unless a field says otherwise.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bittorrent/metainfo.h"
#include "common/hash.h"
#include "crypto/sha1.h"
#include "encoding/bytes.h"
#include "torrent/known_peers.h"
#include "torrent/peer_conn.h"
#include "torrent/piece_flags.h"
#include "torrent/tracker_conn.h"

namespace router {

// One block of a failed copy of a piece: which block, who sent it and its SHA-1.
struct BlockEvidence {
  std::uint32_t block = 0;
  common::Hash source;
  crypto::Sha1Digest digest{};
};

// What a torrent spent on peers that never brought a block of a piece that verified: the
// bytes of theirs taken into pieces that then failed, or checked wrong against a verified one. Bounded against the bytes that verified (bt_unproven_allowance).
struct UnprovenSpend {
  std::uint64_t wasted = 0;
  // While no connection that brought a block of a verified piece can deliver, waste is
  // forgiven by the passing time, so that new peers are still tried; counted from here.
  std::uint64_t forgiven_to_ms = 0;
  // The next check of a peer not proven with a block of a verified piece may be asked from
  // this instant on (kProbeGapMs).
  std::uint64_t next_probe_ms = 0;
  // A piece failed, or a check found a wrong block: peers not proven no longer help with the
  // pieces of others (they bring their own only).
  bool junk_seen = false;
};

// A piece being downloaded.
struct ActivePieceBuf {
  std::int32_t index = 0;
  Bytes data;      // the piece's size, zero-filled at creation
  Bytes received;  // one 0/1 flag per 16,384-byte block
  std::int32_t block_count = 0;
  // The peer that sent each received block, one entry per block.
  std::vector<common::Hash> block_sources;
  // When each received block was counted as moved for its sender, one entry per block: a
  // failed piece takes the bytes back from that step.
  std::vector<std::uint64_t> block_ms;
  // The peer, not proven (it brought no block of a piece that verified), whose piece this is:
  // no other such peer is asked for its blocks, so that its failure is laid on that one peer.
  // Peers that did may bring its blocks too. None: a piece of the proven peers.
  std::optional<common::Hash> parole;
  // When its peer last brought a block of it, or when it became that peer's own.
  std::uint64_t parole_since_ms = 0;
  // Times it failed its SHA-1. From kFailuresBeforeSingleSource on it is fetched from one
  // peer only, the owner (the last to be asked for a block of it), while that peer delivers.
  std::uint32_t failures = 0;
  std::optional<common::Hash> owner;
  // The last owner that let a request of it go unanswered (a Reject, a time-out, a Choke):
  // not made the owner again while another peer that has the piece can deliver.
  std::optional<common::Hash> released_by;
  // The blocks of failed copies that came from more than one peer, by senders not charged at
  // the failure: the copy that verifies shows whose blocks were wrong. Kept across failures
  // (one entry per block, sender and SHA-1), at most kMaxEvidencePerBlock entries per block.
  std::vector<BlockEvidence> failed_copy;
};

// What a back-off keeps a peer from.
enum class BackoffScope : std::uint8_t {
  Dial,  // our dialling it: its connection failed in a way that may be the network's or ours
  Any,   // our dialling it and our accepting its connections: it broke the exchange on purpose
};

// The torrent's back-offs: at most one per peer and kMaxBackoffEntries in all, found by peer
// and by deadline, so that no operation searches the list. Kept by bt_set_peer_backoff and
// bt_drop_expired_backoffs (torrent/engine.h) alone.
struct TorrentBackoffs {
  struct Entry {
    std::uint64_t until_ms = 0;  // not dialled (nor, for BackoffScope::Any, accepted) before this
    BackoffScope scope = BackoffScope::Dial;
    std::uint64_t seq = 0;  // the entry's place among the others: when it was first set
  };
  std::map<common::Hash, Entry> by_peer;
  std::map<std::pair<std::uint64_t, std::uint64_t>, common::Hash> by_deadline;  // (until_ms, seq): peer
  std::uint64_t next_seq = 0;
};

struct MetadataPiece {
  std::int32_t index = 0;
  Bytes data;
};

// A metadata piece asked of a peer. Its answer counts while the request is open: not
// withdrawn, and younger than kMetadataRequestTimeoutMs. A later answer is dropped without
// counting against the peer; data nobody asked of the peer counts as an unasked block.
struct MetadataAsk {
  std::int32_t index = 0;
  common::Hash peer;
  std::uint64_t sent_ms = 0;
  bool withdrawn = false;
};

// The requests of a metadata fetch, and from whom its pieces may come.
struct MetadataFetch {
  // Oldest first, at most kMaxMetadataAsks; an answer takes its entry away.
  std::vector<MetadataAsk> asks;
  // Who sent the pieces held (ActiveTorrent.metadata_pieces): the sender of the first, and
  // whether another peer sent any of the others. Set as each piece is taken in.
  common::Hash set_from;
  bool set_mixed = false;
  // A set that held pieces of several peers failed its check: from then on each set is asked
  // of one peer alone, the owner, so that a set that fails again is that peer's own.
  bool single_source = false;
  std::optional<common::Hash> owner;
  // When the owner was made, or last answered a request: kMetadataRequestTimeoutMs later
  // without an answer, it is released.
  std::uint64_t owner_heard_ms = 0;
  // The last owner released: not made the owner again before
  // released_until_ms, so that another peer gets the set.
  std::optional<common::Hash> released;
  std::uint64_t released_until_ms = 0;
};

struct ActiveTorrent {
  Bytes info_hash;            // 20 bytes: SHA-1 of the info dictionary
  std::string info_hash_hex;  // 40 lower-case hex digits
  std::string name;
  std::string download_dir;
  std::optional<bittorrent::TorrentMeta> meta;  // none while a magnet has not brought it
  // Where each file of meta starts in the torrent's bytes (bt_file_starts), set with meta: a
  // peer's Request and a piece write find their files by a binary search over it.
  std::vector<std::int64_t> file_starts;
  Bytes info_bytes;                             // the exact info dictionary; empty while unknown
  bool paused = false;
  bool completed = false;
  // A verified piece could not be written: no block is asked for (what is on disk is still
  // served) until a resume clears this and the error.
  bool write_failed = false;
  std::string error;                          // empty, or the last fatal error
  std::string tracker_status;                 // the last tracker announce result
  std::uint64_t downloaded = 0;               // bytes of verified pieces
  std::uint64_t uploaded = 0;                 // block bytes the peers took, each 16 KiB once a connection
  // Bytes of blocks taken into pieces and dropped again before their piece was checked.
  std::uint64_t discarded = 0;
  PieceFlags have;                            // one 0/1 flag per piece; empty while meta is none
  // At most kMaxActivePieces of the proven peers started here and kMaxParolePieces of peers not
  // proven, kMaxActivePieces + kMaxParolePieces in all (a piece of a peer not proven that it let
  // go stays, as the proven peers').
  std::vector<ActivePieceBuf> active_pieces;
  UnprovenSpend unproven;
  std::int32_t metadata_size = 0;
  std::vector<MetadataPiece> metadata_pieces;
  MetadataFetch metadata_fetch;
  std::uint64_t last_metadata_request_ms = 0;
  KnownPeers known_peers;   // never the own destination; at most kMaxKnownPeers (bt_add_known_peer)
  TorrentBackoffs backoff;  // expired entries go at the next pass
  std::vector<TorrentPeerConn> peers;
  // A connection may be turned out for a newcomer from this instant on (kTurnoverGapMs).
  std::uint64_t next_turnover_ms = 0;
  std::vector<TorrentTrackerConn> trackers;
  std::uint64_t last_get_peers_ms = 0;
  std::uint64_t last_pex_ms = 0;
};

}  // namespace router
