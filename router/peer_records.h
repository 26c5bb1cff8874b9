#pragma once
// Records of NTCP2 peer management held by the router record: established links, dials in
// progress and I2NP messages waiting for a link.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "i2np/payload.h"
#include "netdb/netdb.h"
#include "ntcp2_net/ntcp2_conn.h"
#include "ntcp2_net/ntcp2_peer.h"
#include "ntcp2_net/pending_dial.h"

namespace router {

// An established NTCP2 link to a peer router.
struct PeerSession {
  common::Hash peer;
  ntcp2_net::Ntcp2Conn conn;
  // Last frame received, send progress, message or keep-alive sent (monotonic ms).
  std::uint64_t last_activity_ms = 0;
  bool inbound = false;                 // the peer dialled this router
  std::uint64_t messages_received = 0;  // I2NP blocks read off the link
};

// An outbound NTCP2 connection being dialled.
struct PendingPeerDial {
  common::Hash peer;
  ntcp2_net::PendingNtcp2Dial dial;
};

// What a dial would use of one stored RouterInfo: its NTCP2 address, read once.
struct DialTarget {
  netdb::RouterInfoPtr info;  // the RouterInfo read; held, so that no other takes its address
  std::optional<ntcp2_net::Ntcp2Peer> peer;
};

// An I2NP message waiting for its peer's link, or for local delivery when the peer is
// this router.
struct PendingPeerSend {
  common::Hash peer;
  std::uint32_t msg_id = 0;
  std::uint32_t expiration_s = 0;  // the short header's expiration (unix seconds)
  i2np::I2npPayload payload;
  std::uint64_t queued_ms = 0;  // monotonic
  std::size_t bytes = 0;        // what it holds: its encoded body and this record
};

// Bounds of the messages waiting for links: per peer and in all.
inline constexpr std::size_t kMaxQueuedBytesPerPeer = 256 * 1024;
inline constexpr std::size_t kMaxQueuedBytesTotal = 8 * 1024 * 1024;

// The messages waiting for links, in the order they were queued, with what they hold
// counted as they come and go: in all, per peer, and the earliest time one was queued.
// Other routers make this router queue tens of thousands of small messages (answers to
// lookups naming routers it has no link to); with the counts, a message queued, a loop pass
// with nothing due and the wait's deadline cost no walk of the queue. Entries enter and
// leave only through this type, which keeps the counts exact.
class PendingSends {
 public:
  using const_iterator = std::vector<PendingPeerSend>::const_iterator;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const PendingPeerSend& operator[](std::size_t i) const { return items_[i]; }
  const PendingPeerSend& front() const { return items_.front(); }
  const PendingPeerSend& back() const { return items_.back(); }

  void push_back(PendingPeerSend entry);
  void clear();

  // The bytes of every entry, and of the peer's.
  std::size_t bytes() const { return bytes_; }
  std::size_t bytes_for(const common::Hash& peer) const;
  // Whether any entry is for the peer.
  bool holds_for(const common::Hash& peer) const { return per_peer_.contains(peer); }
  // The earliest queued_ms of an entry; none when empty.
  std::optional<std::uint64_t> earliest_queued_ms() const;

  // Removes the entries the predicate holds for, visiting each once in order (it may take
  // what it removes out of the entry); the order of the rest is kept. Their number.
  template <typename Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const common::Hash peer = items_[i].peer;
      const std::size_t bytes = items_[i].bytes;
      const std::uint64_t queued_ms = items_[i].queued_ms;
      if (pred(items_[i])) {
        forget(peer, bytes, queued_ms);
        continue;
      }
      if (kept != i) items_[kept] = std::move(items_[i]);
      ++kept;
    }
    const std::size_t removed = items_.size() - kept;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
    return removed;
  }

 private:
  struct PeerTotal {
    std::size_t bytes = 0;
    std::size_t count = 0;
  };

  void forget(const common::Hash& peer, std::size_t bytes, std::uint64_t queued_ms);

  std::vector<PendingPeerSend> items_;
  std::size_t bytes_ = 0;
  // Ordered maps: peers and times come from other routers, and no hash function of them can
  // be aimed at.
  std::map<common::Hash, PeerTotal> per_peer_;
  std::map<std::uint64_t, std::size_t> queued_at_;  // queued_ms -> entries queued then
};

// NTCP2 sessions and handshakes (both ways) held at once; inbound connections beyond are
// refused at accept, and no dial starts.
inline constexpr std::size_t kMaxNtcp2Links = 512;
// Descriptors kept free for the router's own needs: the 16 dials it may have in progress,
// and a few to close, log, reseed and serve local clients with. Inbound connections never
// hold them.
inline constexpr std::int32_t kDescriptorReserve = 24;

// A peer that public mode dials and builds through: its NTCP2 host is an IPv4 address
// other than "127.0.0.1" and "0.0.0.0", and outside the reserved ranges unless
// allow_reserved (set only by tests whose network runs on 127.0.0.x).
bool is_usable_public_peer(const ntcp2_net::Ntcp2Peer& peer, bool allow_reserved);

// Byte comparison of the hash with every entry.
bool is_peer_in_list(const common::Hash& peer, const std::vector<common::Hash>& list);

}  // namespace router
