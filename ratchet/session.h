#pragma once
// The records of one destination's garlic sessions: an established session with a peer,
// and the handshake state kept between a NewSession and its NewSessionReply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "encoding/bytes.h"
#include "encoding/error.h"
#include "ratchet/key_schedule.h"
#include "ratchet/tag_index.h"

namespace ratchet {

// The receive window looks kRecvWindowSize tags past the highest index opened. The tags
// below it that have not opened are messages sent before that one and still on their way:
// many streams keep hundreds of messages in flight, and a busy path delays a run of them
// behind many later ones. They are kept kRecvGapSec after a later one opened, whether or not
// anything opens after it (what is older is lost, or would arrive with its cloves expired),
// at most the kMaxRecvGaps latest.
inline constexpr std::size_t kRecvWindowSize = 64;
inline constexpr std::size_t kMaxRecvGaps = 256;
inline constexpr std::uint32_t kRecvGapSec = 60;
// A session stops sending after this many ExistingSession messages; the next message to the
// peer starts a new handshake.
inline constexpr std::uint32_t kMaxSendsPerSession = 60000;
// From this many sends on, a session is retiring: its successor's handshake starts while it
// still sends, one NewSession every kRenewalEvery of its sends until a reply arrives.
inline constexpr std::uint32_t kRenewalFrom = 50000;
inline constexpr std::uint32_t kRenewalEvery = 1024;
inline constexpr std::uint32_t kSessionIdleSec = 300;
inline constexpr std::uint32_t kConfirmedRecvSec = 180;
inline constexpr std::uint32_t kUnconfirmedSec = 45;

struct RatchetPeerSession {
  Key32 peer_key{};  // the peer's X25519 static key
  Key32 send_root_key{};
  TagSet send_tag_set;
  Key32 recv_root_key{};
  TagSet recv_tag_set;
  // The expected incoming tags with their keys, in index order: every index of
  // recv_tag_set up to 64 past the highest that opened a message (at least 64 in all), less
  // those that opened; of those below the highest, the gaps, only those that became gaps in
  // the last 60 s, and at most the 256 latest. A used entry is removed and never accepted
  // again; so is a gap that aged or was pushed out by later ones. Every entry is in the
  // manager's tag index under the session's serial, and leaves it with the entry.
  std::vector<TagSetEntry> recv_window;
  // The hash of each entry's tag in the tag index, in the same order: an entry leaves the
  // index without its tag being hashed again.
  std::vector<std::uint64_t> recv_window_hashes;
  // Names the session in its manager's tag index; 0 until a manager takes it in.
  std::uint32_t serial = 0;
  // Until when (unix seconds) the oldest gap is kept, as the tag index holds it; 0 when no
  // gap ages (none, or none opened with the time known).
  std::uint64_t oldest_gap_until = 0;
  std::uint32_t last_activity = 0;    // unix seconds of the last send or receipt
  bool send_enabled = false;          // ExistingSession messages may leave on it
  bool confirmed = false;             // lives under the long expiry rule
  bool es_sent = false;               // an ExistingSession left on it
  std::uint32_t last_recv = 0;        // 0: nothing received yet
  std::uint32_t renewal_sent_at = 0;  // send index when the last renewal NewSession left; 0: none
  std::uint32_t recv_ahead_from = 0;  // one past the highest index opened; 0: none opened
  // When recv_ahead_from grew, as (recv_ahead_from, unix seconds), oldest first, one per
  // second, for the last 60 s: every gap below a mark has been one since that mark's time.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> recv_gap_marks;

  // Appends entries of recv_tag_set until the window holds 64 and reaches 64 past the
  // highest index opened, each into the index. Fails only as TagSet::next_entry does.
  Result<void> refill_recv_window(TagIndex& index);
  // Takes entry i, opened at now, out of the window (the others keep their order), drops the
  // gaps older than 60 s and the oldest beyond 256, and refills it. With now 0 gaps never age.
  Result<void> consume_window_entry(std::size_t i, std::uint32_t now, TagIndex& index);
  // Drops the gaps that became gaps more than 60 s before now, and the oldest beyond 256.
  void drop_old_gaps(std::uint32_t now, TagIndex& index);
  // Empties the window, its entries out of the index: the session is dropped, or its
  // receive tag set is set anew.
  void clear_recv_window(TagIndex& index);
  // Indexes the entries the window holds under the session's serial (when a manager takes
  // it in), and the time of its oldest gap.
  void index_recv_window(TagIndex& index);

 private:
  // Tells the index until when the oldest gap is kept, after the window changed.
  void note_oldest_gap(TagIndex& index);
};

// A tag as one word, for constant-time comparison by a single XOR.
inline std::uint64_t tag_word(const SessionTag& tag) {
  std::uint64_t w;
  std::memcpy(&w, tag.data(), sizeof w);
  return w;
}

// Expired sessions are never chosen for sending: out of time, or out of sends. With now or
// last_activity 0 nothing expires.
bool is_ratchet_session_expired(const RatchetPeerSession& session, std::uint32_t now);

// The session has sent all the ExistingSession messages it may. It never sends again, but it
// is kept while the peer's messages on it still arrive in time: the peer goes on sending on
// it until the new handshake reaches it, and those messages must still open.
bool is_send_exhausted(const RatchetPeerSession& session);

// Near the last send: a successor is under way, and a session that is not retiring is
// preferred for sending.
bool is_send_retiring(const RatchetPeerSession& session);
// The next message to the peer on this retiring session leaves as a NewSession instead.
bool is_renewal_due(const RatchetPeerSession& session);

// Out of time alone (the rules of is_ratchet_session_expired without the send count): such a
// session is dropped, its receive window with it.
bool is_ratchet_session_timed_out(const RatchetPeerSession& session, std::uint32_t now);

// What is kept of a NewSession until its reply: sent (initiator) or received (responder).
struct PendingNewSession {
  Key32 chaining_key{};  // Noise state after the NewSession payload
  Key32 handshake_hash{};
  Bytes local_ephemeral_private;  // initiator: own ephemeral private key; responder: empty
  Key32 remote_key{};             // initiator: the responder's static key; responder: the initiator's ephemeral key
  Key32 peer_key{};               // the other side's static key
  TagSet reply_tag_set;           // initiator: tags a reply is recognised by; responder: tags it is sent with
};

}  // namespace ratchet
