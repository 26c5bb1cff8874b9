// The registry's small operations and the re-verification of a torrent's files.
#include "torrent/engine.h"

#include <algorithm>
#include <set>

#include "bittorrent/bencode.h"
#include "crypto/ct_eq.h"
#include "crypto/sha1.h"
#include "encoding/text.h"
#include "torrent/piece_storage.h"
#include "torrent/tracker_request.h"

namespace router {

// Trimming before lower-casing means a hex string pasted with a trailing newline or spaces still
// matches.
std::string bt_hex_lower(std::string_view text) { return encoding::ascii_lower(encoding::trim(text)); }

ActiveTorrent* bt_find_torrent_by_hex(TorrentEngine& engine, std::string_view hex) {
  // The key is normalised once. Each stored info_hash_hex is compared exactly as it stands, so it
  // matches only if it was kept in the same trimmed lower-case form.
  const std::string key = bt_hex_lower(hex);
  for (ActiveTorrent& t : engine.torrents) {
    if (t.info_hash_hex == key) return &t;
  }
  return nullptr;
}

ActiveTorrent* bt_find_torrent_by_ih(std::vector<ActiveTorrent>& torrents, ByteView info_hash) {
  for (ActiveTorrent& t : torrents) {
    // The length test comes first so std::equal never reads past the end of the shorter view; a
    // 20-byte view never matches a 32-byte hash.
    if (t.info_hash.size() == info_hash.size() &&
        std::equal(t.info_hash.begin(), t.info_hash.end(), info_hash.begin())) {
      return &t;
    }
  }
  return nullptr;
}

std::string bt_short_b32(const common::Hash& hash) { return hash.to_b32_address().substr(0, 16); }

std::string bt_err_msg(const Error& error) {
  // Errors of other kinds, and the Common kind, fall back to the generic text; Encoding carries no
  // message detail.
  const std::optional<BittorrentError> v = error.as<BittorrentError>();
  if (!v) return "I2P structure error";
  const std::string m(error.message());
  switch (*v) {
    case BittorrentError::Encoding: return "encoding error";
    case BittorrentError::Krpc: return "KRPC error: " + m;
    case BittorrentError::Wire: return "wire error: " + m;
    case BittorrentError::Magnet: return "invalid magnet: " + m;
    case BittorrentError::Metainfo: return "invalid metainfo: " + m;
    case BittorrentError::Bencode: return "invalid bencode: " + m;
    case BittorrentError::Common: break;
  }
  return "I2P structure error";
}

bool bt_add_known_peer(ActiveTorrent& torrent, const common::Hash& peer, const common::Hash& own,
                       const common::Hash& source) {
  // The own destination is refused here, before known_peers is consulted, so it never enters that
  // list through this path.
  if (peer == own) return false;
  return torrent.known_peers.add(peer, source, kMaxKnownPeers);
}

namespace {

// The two indexes hold the same peers. The deadline key is built from `it` before `it` is erased,
// because erasing by_peer first would leave `it` dangling.
void erase_backoff(TorrentBackoffs& backoff, std::map<common::Hash, TorrentBackoffs::Entry>::iterator it) {
  backoff.by_deadline.erase({it->second.until_ms, it->second.seq});
  backoff.by_peer.erase(it);
}

}  // namespace

void bt_set_peer_backoff(TorrentBackoffs& backoff, const common::Hash& peer, std::uint64_t until_ms,
                         std::uint64_t now_ms, BackoffScope scope) {
  // by_deadline is ordered by (until_ms, seq), so the sweep stops at the first deadline after now.
  // The peer being set is skipped so its entry, and its seq, survive for the update below.
  for (auto it = backoff.by_deadline.begin(); it != backoff.by_deadline.end() && it->first.first <= now_ms;) {
    if (it->second == peer) {
      ++it;
      continue;
    }
    backoff.by_peer.erase(it->second);
    it = backoff.by_deadline.erase(it);
  }
  if (const auto found = backoff.by_peer.find(peer); found != backoff.by_peer.end()) {
    TorrentBackoffs::Entry& e = found->second;
    // An ordinary failure of a peer that misbehaved must not let it back in sooner.
    if (scope == BackoffScope::Dial && e.scope == BackoffScope::Any && now_ms < e.until_ms) {
      until_ms = std::max(until_ms, e.until_ms);
      scope = BackoffScope::Any;
    }
    // The deadline is part of the map key, so the node is erased using the old until_ms before it
    // is overwritten, then reinserted under the new one.
    backoff.by_deadline.erase({e.until_ms, e.seq});
    e.until_ms = until_ms;
    e.scope = scope;
    backoff.by_deadline.emplace(std::pair{until_ms, e.seq}, peer);
    return;
  }
  // After the sweep, the first deadline is the soonest to end; among equal deadlines the lower
  // seq, meaning the entry set earlier, goes first. The empty check guards begin().
  if (backoff.by_peer.size() >= kMaxBackoffEntries && !backoff.by_deadline.empty()) {
    erase_backoff(backoff, backoff.by_peer.find(backoff.by_deadline.begin()->second));
  }
  // A new seq for each new entry keeps (until_ms, seq) unique when deadlines are equal.
  const std::uint64_t seq = backoff.next_seq++;
  backoff.by_peer.emplace(peer, TorrentBackoffs::Entry{until_ms, scope, seq});
  backoff.by_deadline.emplace(std::pair{until_ms, seq}, peer);
}

bool bt_peer_backed_off(const TorrentBackoffs& backoff, const common::Hash& peer, std::uint64_t now_ms) {
  const auto it = backoff.by_peer.find(peer);
  return it != backoff.by_peer.end() && now_ms < it->second.until_ms;
}

// A Dial entry makes bt_peer_backed_off true but this false, so the peer is not dialled yet may
// still connect in.
bool bt_peer_refused(const TorrentBackoffs& backoff, const common::Hash& peer, std::uint64_t now_ms) {
  const auto it = backoff.by_peer.find(peer);
  return it != backoff.by_peer.end() && it->second.scope == BackoffScope::Any && now_ms < it->second.until_ms;
}

void bt_drop_expired_backoffs(TorrentBackoffs& backoff, std::uint64_t now_ms) {
  // The cost is only the expired entries, since the ordered map is walked from its earliest
  // deadline.
  while (!backoff.by_deadline.empty() && backoff.by_deadline.begin()->first.first <= now_ms) {
    backoff.by_peer.erase(backoff.by_deadline.begin()->second);
    backoff.by_deadline.erase(backoff.by_deadline.begin());
  }
}

std::optional<std::uint64_t> bt_next_backoff_end_ms(const TorrentBackoffs& backoff) {
  if (backoff.by_deadline.empty()) return std::nullopt;
  return backoff.by_deadline.begin()->first.first;
}

bool bt_init_torrent_metainfo(ActiveTorrent& torrent, const bittorrent::TorrentMeta& meta) {
  torrent.name = meta.name;
  torrent.info_bytes = meta.info_bytes;
  torrent.metadata_size = static_cast<std::int32_t>(meta.info_bytes.size());
  torrent.meta = meta;
  // file_starts is derived from meta here because every piece read below needs it.
  torrent.file_starts = bt_file_starts(meta);
  torrent.have.assign(meta.pieces.size(), 0);
  torrent.active_pieces.clear();
  for (TorrentPeerConn& c : torrent.peers) {
    c.inflight.clear();
    // Flags learnt before the piece count was known are cut to it.
    if (!c.peer_has_all) c.peer_bitfield.resize(meta.pieces.size(), 0);
  }
  bt_add_tracker_urls(torrent, meta.trackers);

  // An empty piece list starts as not complete, so a torrent with no pieces is never marked
  // completed.
  bool all = !meta.pieces.empty();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < meta.pieces.size(); ++i) {
    const std::int64_t length = bt_piece_size(meta, static_cast<std::int64_t>(i));
    // A piece whose span cannot be read, for example a missing or short file, yields no bytes and
    // counts as lacking.
    const std::optional<Bytes> bytes = bt_read_span_from_files(torrent.download_dir, meta, torrent.file_starts,
                                                               static_cast<std::int64_t>(i), 0, length);
    if (bytes && crypto::ct_eq(crypto::sha1(*bytes), meta.pieces[i])) {
      torrent.have[i] = 1;
      // Only verified lengths are summed; bt_piece_size gives the last piece its shorter length.
      sum += static_cast<std::uint64_t>(length);
    } else {
      all = false;
    }
  }
  // downloaded is overwritten rather than added to, since this pass re-verifies from scratch.
  torrent.downloaded = sum;
  torrent.completed = all;
  return all;
}

namespace {

// Appends the tracker of an http URL on an .i2p host; false for anything else.
bool append_tracker(ActiveTorrent& torrent, std::string_view url) {
  std::optional<bittorrent::HttpTrackerUrl> parsed = bittorrent::parse_http_tracker_url(url);
  if (!parsed) return false;
  TorrentTrackerConn t;
  // The URL is stored as given, because bt_add_tracker_url and bt_add_tracker_urls compare by this
  // exact text.
  t.url = std::string(url);
  t.host = std::move(parsed->host);
  t.port = parsed->port;
  t.path = std::move(parsed->path);
  torrent.trackers.push_back(std::move(t));
  return true;
}

}  // namespace

void bt_add_tracker_url(ActiveTorrent& torrent, std::string_view url) {
  for (const TorrentTrackerConn& t : torrent.trackers) {
    // This is a linear scan; bt_add_tracker_urls uses a set to avoid doing it once per URL.
    if (t.url == url) return;
  }
  (void)append_tracker(torrent, url);  // anything but an http URL on an .i2p host is ignored
}

void bt_add_tracker_urls(ActiveTorrent& torrent, std::span<const std::string> urls) {
  std::set<std::string, std::less<>> present;
  for (const TorrentTrackerConn& t : torrent.trackers) present.insert(t.url);
  for (const std::string& url : urls) {
    // A URL that append_tracker rejects is not inserted, so a repeat of it is parsed and rejected
    // again.
    if (!present.contains(url) && append_tracker(torrent, url)) present.insert(url);
  }
}

Bytes bt_decode_bitfield(ByteView bits, std::int64_t piece_count) {
  if (piece_count <= 0) return {};
  Bytes flags(static_cast<std::size_t>(piece_count), 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const std::size_t byte = i / 8;
    if (byte >= bits.size()) break;
    // Example: bits {0xA0} with piece_count 3 gives flags {1,0,1}, because the masks 0x80 and 0x20
    // hit and 0x40 misses.
    if (bits[byte] & (0x80u >> (i % 8))) flags[i] = 1;
  }
  return flags;
}

Bytes bt_encode_bitfield(ByteView flags) {
  // Example: 10 flags need 2 bytes; the last 6 bits of the second byte stay 0.
  Bytes bits((flags.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (0x80u >> (i % 8)));
  }
  return bits;
}

void bt_pop_front_bytes(Bytes& buffer, std::int64_t n) {
  if (n <= 0) return;
  // n is clamped to the buffer size, so an n larger than the buffer empties it. The cast to
  // unsigned happens only after n is known to be positive.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                    static_cast<std::uint64_t>(n), buffer.size())));
}

void bt_pop_front_bytes(ByteQueue& buffer, std::int64_t n) {
  // The positive check keeps a negative n from wrapping into a huge size_t.
  if (n > 0) buffer.consume(static_cast<std::size_t>(n));
}

Bytes bt_ext_handshake_payload(std::int32_t metadata_size) {
  using bittorrent::BVal;
  // Keys are pushed in byte order, here and in `top`, which is the order bencoded dictionaries
  // require.
  BVal::Dict m;
  m.push_back({std::string("i2p_dht"), BVal::integer(kExtIdI2pDht)});
  m.push_back({std::string("i2p_pex"), BVal::integer(kExtIdI2pPex)});
  m.push_back({std::string("ut_metadata"), BVal::integer(kExtIdUtMetadata)});
  BVal::Dict top;
  top.push_back({std::string("m"), BVal::dict(std::move(m))});
  // A size of 0 or less is left out of the handshake entirely.
  if (metadata_size > 0) top.push_back({std::string("metadata_size"), BVal::integer(metadata_size)});
  top.push_back({std::string("reqq"), BVal::integer(kExtReqq)});
  top.push_back({std::string("v"), BVal::string(kClientVersion)});
  return bittorrent::bencode_encode(BVal::dict(std::move(top)));
}

}  // namespace router
