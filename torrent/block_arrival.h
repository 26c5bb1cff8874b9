#pragma once
// A block that comes, and what the check of its piece shows of its senders.
//
// A block counts only when it was asked of the connection with that length: a late copy of a
// request taken back is dropped without counting against the peer, and kMaxUnaskedBlocksPerPeer
// unasked ones close it. An asked block fills its place in its active piece and counts as moved
// for its connection; the other askers of it get a Cancel, but proven ones keep theirs when it
// came from a connection not proven, and their copy replaces it. A whole piece is checked. One
// that verifies is written and announced, and each connection whose peer brought a block of it
// is proven. One that fails is fetched again: what its blocks earned is taken back, and it is
// laid on its one sender, or on its one sender not proven, which is charged (at
// kMaxFailedPiecesPerPeer charges it is closed); the other senders' blocks are kept as evidence
// (kMaxEvidencePerBlock per block), and the copy that verifies later charges each whose block
// differs. A block of a verified piece asked to check a peer proves it when it is right and
// closes it when it is not. A peer closed for wrong or unasked blocks is backed off for
// kMisbehavingPeerBackoffMs. A piece that cannot be written stops the torrent's requests.
#include <cstdint>
#include <string>

#include "bittorrent/peer_wire.h"
#include "router/router.h"
#include "torrent/engine_records.h"

namespace router {

// Blocks of active pieces a connection sent that were never asked of it with that length (or
// more copies than were asked); at this many it is closed and the peer backed off. An honest
// peer sends none: every block asked of it is remembered while its piece is active, however
// late it comes.
inline constexpr std::uint32_t kMaxUnaskedBlocksPerPeer = 8;

// Entries of a piece's failed copies kept per block (ActivePieceBuf.failed_copy).
inline constexpr std::size_t kMaxEvidencePerBlock = 3;

inline constexpr std::uint32_t kMaxFailedPiecesPerPeer = 3;

// A peer closed for wrong or unasked blocks is not dialled again, nor accepted, for this long.
inline constexpr std::uint64_t kMisbehavingPeerBackoffMs = 600'000;

// Where a received block stands against the requests of its connection.
enum class BlockStanding {
  Asked,     // outstanding at the connection with this length; the request is done
  Late,      // asked of it with this length, its request taken back since; a copy less is owed
  Inactive,  // of no active piece: nothing to take, nothing to protect
  Unasked,   // of an active piece and never asked of it with this length, or more copies than asked
};

struct BlockMatch {
  BlockStanding standing = BlockStanding::Unasked;
  std::uint64_t asked_ms = 0;  // Asked: when its request was sent
};

BlockMatch match_request(ActiveTorrent& t, TorrentPeerConn& c, const bittorrent::PeerMessage::Piece& piece);

// A peer that broke the exchange on purpose: closed, and neither dialled nor accepted again
// for a while.
void close_misbehaving(ActiveTorrent& torrent, TorrentPeerConn& c, std::string reason, const Now& now);

// A block of a verified piece was asked of it to check it (probe_block): what we hold shows
// whether it is right. One that is proves the peer; one that is not closes it.
void check_probe(ActiveTorrent& torrent, TorrentPeerConn& conn, const SamSession& session,
                 const bittorrent::PeerMessage::Piece& piece, const Now& now);

// An asked block fills its place in the active piece, which is checked once it is whole. Its
// bytes count as moved for the connection from now, until its piece fails.
void take_block(Router& r, TorrentEngine& engine, SamSession& session, ActiveTorrent& torrent, TorrentPeerConn& conn,
                const bittorrent::PeerMessage::Piece& piece, const Now& now);

}  // namespace router
