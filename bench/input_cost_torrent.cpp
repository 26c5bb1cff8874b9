// What a torrent handler costs on the worst input a peer, a tracker, a DHT node or the author
// of a .torrent or magnet can send, beside a benign input of the same size (or, where the size
// itself is the attack, the same input at a sixteenth of the size, times 16). The handlers are
// the router's own, driven through the engine of a one-router test network. Each case says
// what its inputs are; the rule is a ratio under 3, and a case that cannot keep it says why.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/input_cost.h"
#include "bench/scratch.h"
#include "bittorrent/bencode.h"
#include "bittorrent/krpc.h"
#include "bittorrent/metainfo.h"
#include "bittorrent/peer_wire.h"
#include "crypto/sha1.h"
#include "encoding/text.h"
#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "services/streams.h"
#include "tests/support/test_network.h"
#include "torrent/engine.h"
#include "torrent/extensions.h"
#include "torrent/peer_places.h"
#include "torrent/peer_steps.h"
#include "torrent/block_choice.h"
#include "torrent/wake_deadlines.h"

namespace {

namespace fs = std::filesystem;
using bench_support::seconds_of;
using bench_support::worst_beside_benign;
using bittorrent::PeerMessage;
using test_support::TestNetwork;

common::Hash numbered_hash(std::uint32_t n) {
  common::Hash h;
  h.bytes.fill(0x5A);
  h.bytes[0] = static_cast<std::uint8_t>(n >> 24);
  h.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  h.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  h.bytes[3] = static_cast<std::uint8_t>(n);
  return h;
}

std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// One router of the test network with its torrent engine on a scratch folder.
struct Engine {
  bench_support::Scratch scratch{"input_cost_torrent"};
  std::optional<TestNetwork> net;
  router::SamSession* session = nullptr;
  ntcp2_net::Now now{};

  Engine() {
    auto created = TestNetwork::create({.routers = 1});
    if (!created) return;
    net.emplace(std::move(*created));
    now = ntcp2_net::read_now();
    if (!r().enable_torrent_engine((scratch.path / "dl").string(), now)) return;
    session = router::bt_find_session(r().sessions, "__torrent__");
  }
  bool ok() const { return session != nullptr; }
  router::Router& r() { return (*net)[0]; }
  router::TorrentEngine& engine() { return *r().torrent_engine; }

  // A torrent without metainfo, as a magnet adds it.
  router::ActiveTorrent magnet_torrent(std::uint8_t fill) {
    router::ActiveTorrent t;
    t.info_hash.assign(20, fill);
    t.info_hash_hex = encoding::hex_encode(t.info_hash);
    t.name = t.info_hash_hex;
    t.download_dir = (scratch.path / "dl").string();
    return t;
  }

  // A Connected connection to a made-up peer over a fresh stream; no stream when none opens.
  std::pair<router::TorrentPeerConn, streaming::ConnectionPtr> connected(std::uint32_t n) {
    auto s = session->streams->connect(numbered_hash(n), now.mono_ms, 0, 0);
    if (!s) return {};
    router::TorrentPeerConn c;
    c.peer = numbered_hash(n);
    router::set_peer_state(c, router::PeerConnState::Connected);
    c.stream_id = (*s)->local_stream_id;
    c.state_since_ms = c.last_recv_ms = c.last_send_ms = c.last_flush_ms = now.mono_ms;
    c.publish_gen = engine().publish_gen;
    return {std::move(c), *s};
  }
};

Engine& shared_engine() {
  static Engine e;
  return e;
}

void put_received(router::TorrentPeerConn& c, ByteView bytes) { c.recv_buf.append(bytes); }
void put_sent(router::TorrentPeerConn& c, ByteView bytes) { c.send_buf.append(bytes); }

// --- The peer receive buffer -------------------------------------------------------------

// Frames of one kind filling `size` bytes.
Bytes frames_of(const PeerMessage& m, std::size_t size) {
  const Bytes one = bittorrent::encode_peer_message(m);
  Bytes out;
  out.reserve(size);
  while (out.size() + one.size() <= size) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// A connection of the torrent to a made-up peer receives the worst bytes or the benign ones,
// which are handled call after call until none is left, as the peer steps do. Each drain
// starts with a fresh connection's allowance of piece sets.
void receiving_cost(benchmark::State& state, Engine& e, router::ActiveTorrent& t, std::uint32_t peer,
                    const Bytes& worst, const Bytes& benign, double benign_times = 1.0) {
  auto [conn, stream] = e.connected(peer);
  if (!stream) return state.SkipWithError("no stream");
  const auto drain = [&](const Bytes& input) {
    return seconds_of(
        [&] {
          conn.piece_sets = 0;
          put_received(conn, input);
        },
        [&] {
          while (!conn.recv_buf.empty() && router::peer_state(conn) == router::PeerConnState::Connected) {
            e.r().bt_process_peer_messages(e.engine(), *e.session, *stream, t, conn, e.now);
          }
        });
  };
  worst_beside_benign(
      state, [&] { return drain(worst); }, [&] { return drain(benign); }, benign_times);
  if (!conn.recv_buf.empty()) state.SkipWithError("the buffer was not drained");
}

// A connection's receive buffer of state.range(0) bytes (at most kPeerRecvBufMax, what the
// peer steps let one connection hold) of KeepAlives, 4-byte frames, the most frames the bytes
// can hold, handled call after call until it is empty, as the peer steps do. The size is the
// attack (each frame taken from the front of the buffer once moved all the bytes behind it):
// benign is the same buffer at a sixteenth of the size, times 16.
void BM_PeerReceiveBuffer(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes keepalives = frames_of(PeerMessage{PeerMessage::KeepAlive{}}, size);
  const Bytes sixteenth = frames_of(PeerMessage{PeerMessage::KeepAlive{}}, size / 16);
  router::ActiveTorrent t = e.magnet_torrent(0x31);
  receiving_cost(state, e, t, 1, keepalives, sixteenth, 16.0);
}
BENCHMARK(BM_PeerReceiveBuffer)->Arg(512 * 1024)->Arg(router::kPeerRecvBufMax)->Unit(benchmark::kMillisecond);

// --- Tracker replies ----------------------------------------------------------------------

// The gzip member of raw, made by zlib; empty when zlib fails.
Bytes gzip_of(const Bytes& raw) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // One call with room for the whole output ends the stream; anything else gives no reply.
  const bool ended = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(ended ? z.total_out : 0);
  (void)deflateEnd(&z);  // only frees the state: the output is complete or already dropped
  return out;
}

// A 200 reply, gzip'd, whose compact "peers" string holds `count` hashes: distinct ones, or the
// same one `count` times.
Bytes tracker_reply(std::size_t count, bool distinct) {
  std::string peers;
  peers.reserve(count * 32);
  for (std::size_t i = 0; i < count; ++i) {
    const common::Hash h = numbered_hash(distinct ? static_cast<std::uint32_t>(i) : 7);
    peers.append(reinterpret_cast<const char*>(h.bytes.data()), 32);
  }
  const std::string body = "d8:intervali1800e5:peers" + bstr(peers) + "e";
  Bytes reply = to_bytes("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n");
  const Bytes gz = gzip_of(to_bytes(body));
  reply.insert(reply.end(), gz.begin(), gz.end());
  return reply;
}

// One tracker's reply taken in by the tracker step that ends its exchange: the reply arrived
// whole and the tracker closed its stream. Worst: 190,000 distinct peers, about as many as a
// reply within the 512 KiB reply bound holds gzip'd (518 KB here); all but the first 2,000
// meet a full known-peer list. Benign: the same reply with one peer 190,000 times.
void BM_TrackerReply(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  constexpr std::size_t kPeers = 190'000;
  const Bytes worst_reply = tracker_reply(kPeers, true);
  const Bytes benign_reply = tracker_reply(kPeers, false);
  if (worst_reply.size() > router::kTrackerMaxResponse) return state.SkipWithError("reply above the bound");
  router::TorrentEngine& engine = e.engine();
  engine.torrents.clear();
  engine.torrents.push_back(e.magnet_torrent(0x32));
  router::bt_add_tracker_url(engine.torrents.back(), "http://tracker.i2p/announce");
  const common::Hash tracker = numbered_hash(0xEEEE);
  const auto take = [&](const Bytes& reply) {
    router::ActiveTorrent& t = engine.torrents.back();
    router::TorrentTrackerConn& tr = t.trackers.front();
    return seconds_of(
        [&] {
          t.known_peers = {};
          auto s = e.session->streams->connect(tracker, e.now.mono_ms, 0, 0);
          if (!s) return;  // no exchange to end: the reply is not taken in, which is checked
          (*s)->peer_closed = true;
          tr.state = static_cast<std::int32_t>(router::TrackerConnState::Requesting);
          tr.state_since_ms = e.now.mono_ms;
          tr.dest = tracker;
          tr.stream_id = (*s)->local_stream_id;
          tr.sent_req = true;
          tr.response = reply;
        },
        [&] { e.r().step_trackers(engine, *e.session, *e.session->streams, e.now); });
  };
  worst_beside_benign(
      state, [&] { return take(worst_reply); }, [&] { return take(benign_reply); });
  if (engine.torrents.back().known_peers.size() != 1) state.SkipWithError("the reply was not taken in");
  state.counters["reply_bytes"] = static_cast<double>(worst_reply.size());
  engine.torrents.clear();
}
BENCHMARK(BM_TrackerReply)->Unit(benchmark::kMillisecond);

// Peer `n` of a sequence in no order: its bytes come from splitmix64, so that neighbours in the
// sequence are far apart in any ordered map of hashes.
common::Hash scattered_hash(std::uint64_t n) {
  common::Hash h;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t z = (n * 4 + i + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8; ++j) h.bytes[8 * i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
  return h;
}

// The peers of one tracker reply taken into the known-peer list after the parse, as the tracker
// step takes them: 124,382 distinct peers in no order (as many as a 512 KiB gzip'd reply held in
// a run of the tracker step), named by the tracker. The argument says what the list held:
//   0: nothing: the first 2,000 are taken, and each of the rest is refused;
//   1: 2,000 peers of this tracker, none reached: each peer is refused;
//   2: 2,000 peers of 40 other sources, 50 each, none reached: the tracker's peers let others go
//      until it holds as many as they do, then each is refused;
//   3: 1,200 peers of one DHT node, all reached, and 800 of this tracker: the tracker holds the
//      most peers not reached, but the node holds at least two more peers than the tracker, so a
//      peer named could be one of the node's that moves to the tracker: each is looked up.
// In 0 to 2 a refused peer costs a few compares; 3 shows what the look-up costs.
void BM_TrackerReplyPeers(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  constexpr std::size_t kPeers = 124'382;
  constexpr std::uint32_t kTracker = 0xEEEE;
  constexpr auto kFull = static_cast<std::uint32_t>(router::kMaxKnownPeers);
  const common::Hash tracker = numbered_hash(kTracker);
  const common::Hash& own = e.session->dest_hash;
  std::vector<common::Hash> reply;
  reply.reserve(kPeers);
  for (std::size_t i = 0; i < kPeers; ++i) reply.push_back(scattered_hash(i));
  router::ActiveTorrent before = e.magnet_torrent(0x3C);
  std::uint64_t n = 1'000'000;
  // `count` peers, `per_source` of each source from numbered_hash(first_source) on.
  const auto know = [&](std::uint32_t count, std::uint32_t first_source, std::uint32_t per_source, bool reached) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const common::Hash peer = scattered_hash(n++);
      (void)router::bt_add_known_peer(before, peer, own, numbered_hash(first_source + i / per_source));
      if (reached) before.known_peers.mark_reached(peer);
    }
  };
  switch (state.range(0)) {
    case 1: know(kFull, kTracker, kFull, false); break;
    case 2: know(kFull, 0xD000, 50, false); break;
    case 3:
      know(1'200, 0xCCCC, 1'200, true);
      know(800, kTracker, 800, false);
      break;
    default: break;
  }
  router::ActiveTorrent t = before;
  std::size_t taken = 0;
  const auto take = [&] {
    taken = 0;
    for (const common::Hash& peer : reply) taken += router::bt_add_known_peer(t, peer, own, tracker);
  };
  for (auto _ : state) state.SetIterationTime(seconds_of([&] { t.known_peers = before.known_peers; }, take));
  // Taken: the 2,000 places of an empty list, the tracker's share of 40 others' list, or none.
  const std::int64_t shape = state.range(0);
  const bool as_said = shape == 0 ? taken == kFull : shape == 2 ? taken > 0 && taken <= 50 : taken == 0;
  if (t.known_peers.size() != router::kMaxKnownPeers || !as_said) state.SkipWithError("the list did not take as said");
  state.counters["peers"] = static_cast<double>(kPeers);
  state.counters["taken"] = static_cast<double>(taken);
}
BENCHMARK(BM_TrackerReplyPeers)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Peer exchange -------------------------------------------------------------------------

// One i2p_pex message of 50 new peers (the most one message may carry). Worst: the torrent
// knows kMaxKnownPeers peers already, 50 from each of 40 sources, none reached: the sender's
// lane never holds the most, so each new peer lets one of another source go. Benign: it knows
// 50 fewer, so that the 50 fit.
void BM_PeerExchange(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  std::vector<common::Hash> fresh;
  for (std::uint32_t i = 0; i < bittorrent::max_pex_peers; ++i) fresh.push_back(numbered_hash(1'000'000 + i));
  const Bytes payload = bittorrent::encode_i2p_pex(fresh);
  const auto knowing = [&](std::uint8_t fill, std::size_t known) {
    router::ActiveTorrent t = e.magnet_torrent(fill);
    for (std::uint32_t i = 0; i < known; ++i) {
      (void)router::bt_add_known_peer(
          t, numbered_hash(i), e.session->dest_hash,
          numbered_hash(2'000'000 + i / static_cast<std::uint32_t>(bittorrent::max_pex_peers)));
    }
    return t;
  };
  router::ActiveTorrent full = knowing(0x33, router::kMaxKnownPeers);
  router::ActiveTorrent room = knowing(0x34, router::kMaxKnownPeers - bittorrent::max_pex_peers);
  const router::KnownPeers full_list = full.known_peers;
  const router::KnownPeers room_list = room.known_peers;
  auto [conn, stream] = e.connected(2);
  if (!stream) return state.SkipWithError("no stream");
  const auto handle = [&](router::ActiveTorrent& t, const router::KnownPeers& before) {
    return seconds_of([&] { t.known_peers = before; },
                      [&] {
                        e.r().bt_handle_ext_message(e.engine(), *e.session, *stream, t, conn, router::kExtIdI2pPex,
                                                    payload, e.now);
                      });
  };
  worst_beside_benign(
      state, [&] { return handle(full, full_list); }, [&] { return handle(room, room_list); });
  for (const router::ActiveTorrent* t : {&full, &room}) {
    if (t->known_peers.size() != router::kMaxKnownPeers || !t->known_peers.contains(fresh.back())) {
      state.SkipWithError("the peers were not taken");
    }
  }
}
BENCHMARK(BM_PeerExchange)->Unit(benchmark::kMicrosecond);

// --- Trackers of a .torrent or a magnet added through the API ----------------------------

// Adding inputs through the engine's add operations, each to an engine without torrents. The
// size is the attack: the benign input is the worst at a sixteenth of the size, times 16.
template <typename Input, typename Add>
void adding_cost(benchmark::State& state, Engine& e, const Input& big, const Input& small, Add&& add) {
  const auto cost = [&](const Input& input) {
    return seconds_of([&] { e.engine().torrents.clear(); }, [&] { add(input); });
  };
  worst_beside_benign(
      state, [&] { return cost(big); }, [&] { return cost(small); }, 16.0);
  e.engine().torrents.clear();
}

// A .torrent of one 1-byte file whose announce-list names `trackers` distinct .i2p trackers.
Bytes torrent_with_trackers(std::size_t trackers) {
  std::string list;
  for (std::size_t i = 0; i < trackers; ++i) list += "l" + bstr("http://t" + std::to_string(i) + ".i2p/a") + "e";
  const std::string info = "d6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces" + bstr(std::string(20, 'p')) + "e";
  return to_bytes("d13:announce-listl" + list + "e4:info" + info + "e");
}

std::string magnet_with_trackers(std::size_t trackers) {
  std::string uri = "magnet:?xt=urn:btih:" + std::string(40, 'c');
  for (std::size_t i = 0; i < trackers; ++i) uri += "&tr=http%3A%2F%2Ft" + std::to_string(i) + ".i2p%2Fa";
  return uri;
}

// Adding a .torrent (parse, trackers kept once each in order, each offered to the torrent).
// Worst 16,000 trackers (about 370 KB, well inside the API's 4 MiB body), benign 1,000.
void BM_TorrentFileTrackers(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  const Bytes big = torrent_with_trackers(16'000);
  std::size_t kept = 0;
  adding_cost(state, e, big, torrent_with_trackers(1'000), [&](const Bytes& file) {
    if (e.r().add_torrent_bytes(file, "", e.now)) kept = e.engine().torrents.back().trackers.size();
  });
  if (kept != 1'000) state.SkipWithError("the trackers were not kept");
  state.counters["file_bytes"] = static_cast<double>(big.size());
}
BENCHMARK(BM_TorrentFileTrackers)->Unit(benchmark::kMillisecond);

// Adding a magnet: the same with "tr" parameters.
void BM_MagnetTrackers(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  std::size_t kept = 0;
  adding_cost(state, e, magnet_with_trackers(16'000), magnet_with_trackers(1'000), [&](const std::string& uri) {
    if (e.r().add_torrent_magnet(uri, "", e.now)) kept = e.engine().torrents.back().trackers.size();
  });
  if (kept != 1'000) state.SkipWithError("the trackers were not kept");
}
BENCHMARK(BM_MagnetTrackers)->Unit(benchmark::kMillisecond);

// --- File paths and file lists of a .torrent ----------------------------------------------

// A .torrent of one 1-byte file whose path has `depth` segments.
Bytes torrent_with_depth(std::size_t depth) {
  std::string path;
  for (std::size_t i = 0; i < depth; ++i) path += "1:d";
  const std::string files = "ld6:lengthi1e4:pathl" + path + "eee";
  const std::string info =
      "d5:files" + files + "4:name1:x12:piece lengthi16384e6:pieces" + bstr(std::string(20, 'p')) + "e";
  return to_bytes("d4:info" + info + "e");
}

// adding_cost of two .torrent files, each of which must be added.
void torrent_adding_cost(benchmark::State& state, const Bytes& big, const Bytes& small) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  bool added = false;
  adding_cost(state, e, big, small,
              [&](const Bytes& file) { added = e.r().add_torrent_bytes(file, "", e.now).has_value(); });
  if (!added) state.SkipWithError("the torrent was not added");
}

// Adding a .torrent whose one file lies `depth` folders down: every folder of the path is
// checked against the files. Worst 16,384 segments (48 KiB), benign 1,024.
void BM_TorrentPathDepth(benchmark::State& state) {
  torrent_adding_cost(state, torrent_with_depth(16'384), torrent_with_depth(1'024));
}
BENCHMARK(BM_TorrentPathDepth)->Unit(benchmark::kMillisecond);

// A .torrent of `files` files of one piece each (16 KiB pieces), none of them on disk.
Bytes torrent_with_files(std::size_t files) {
  std::string list, pieces;
  for (std::size_t i = 0; i < files; ++i) list += "d6:lengthi16384e4:pathl" + bstr("f" + std::to_string(i)) + "ee";
  pieces.assign(files * 20, 'p');
  const std::string info = "d5:filesl" + list + "e4:name1:x12:piece lengthi16384e6:pieces" + bstr(pieces) + "e";
  return to_bytes("d4:info" + info + "e");
}

// Adding a .torrent checks every piece against what is on disk: each piece is read from the
// files it lies in. Worst 65,536 files of one piece each (about 3.5 MB, inside the API's
// 4 MiB body), benign 4,096.
void BM_TorrentFileCount(benchmark::State& state) {
  torrent_adding_cost(state, torrent_with_files(65'536), torrent_with_files(4'096));
}
BENCHMARK(BM_TorrentFileCount)->Unit(benchmark::kMillisecond);

// --- Metadata from peers ---------------------------------------------------------------------

// A torrent without metainfo whose peers sent `pieces - 1` of the `pieces` metadata pieces,
// each asked of them, last first, the last piece missing; a connected peer speaks ut_metadata.
struct MetadataRig {
  router::ActiveTorrent torrent;
  router::TorrentPeerConn conn;
  streaming::ConnectionPtr stream;
};

MetadataRig metadata_rig(Engine& e, std::size_t pieces, std::uint32_t peer) {
  MetadataRig rig{e.magnet_torrent(static_cast<std::uint8_t>(0x40 + pieces % 64)), {}, {}};
  std::tie(rig.conn, rig.stream) = e.connected(peer);
  if (!rig.stream) return rig;
  rig.conn.ext = router::PeerExtHandshake{};
  rig.conn.ext->ut_metadata = 5;
  const std::int64_t total = static_cast<std::int64_t>(pieces * router::kMetadataPieceSize);
  for (std::size_t k = pieces - 1; k-- > 0;) {
    const std::string head =
        "d8:msg_typei1e5:piecei" + std::to_string(k) + "e10:total_sizei" + std::to_string(total) + "ee";
    Bytes payload = to_bytes(head);
    payload.resize(payload.size() + router::kMetadataPieceSize, 0x61);
    router::bt_note_metadata_request(rig.torrent, rig.conn.peer, static_cast<std::int32_t>(k), e.now.mono_ms);
    e.r().bt_handle_ext_message(e.engine(), *e.session, *rig.stream, rig.torrent, rig.conn, router::kExtIdUtMetadata,
                                payload, e.now);
  }
  return rig;
}

// The loop's wait, computed before every sleep: for each running torrent, whether a metadata
// piece is missing and a connected peer can be asked for it. The size is the attack: worst
// 512 pieces (8 MiB, the metadata bound), benign 32, times 16.
void BM_MetadataWake(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  router::TorrentEngine& engine = e.engine();
  engine.torrents.clear();
  const auto install = [&](std::size_t pieces, std::uint32_t peer) {
    MetadataRig rig = metadata_rig(e, pieces, peer);
    rig.torrent.peers.push_back(std::move(rig.conn));
    rig.torrent.last_metadata_request_ms = 1;  // asked lately: due in a moment
    return rig.torrent;
  };
  const router::ActiveTorrent big = install(512, 3);
  const router::ActiveTorrent small = install(32, 4);
  if (big.metadata_pieces.size() != 511 || small.metadata_pieces.size() != 31) {
    return state.SkipWithError("the metadata pieces were not taken");
  }
  std::uint64_t wake = 0;
  const auto compute = [&](const router::ActiveTorrent& t) {
    return seconds_of([&] { engine.torrents.assign(1, t); },
                      [&] { wake = router::next_torrent_extensions_wake_ms(e.r(), e.now); });
  };
  worst_beside_benign(
      state, [&] { return compute(big); }, [&] { return compute(small); }, 16.0);
  if (wake == router::kNoWakeDeadline) state.SkipWithError("no metadata request was due");
  engine.torrents.clear();
}
BENCHMARK(BM_MetadataWake)->Unit(benchmark::kMicrosecond);

// A metadata piece a peer sent already, asked of it and sent again: the last piece, 1 byte, of an 8 MiB
// dictionary (512 pieces, the metadata bound) that matches the info hash but is no info
// dictionary. Worst: every piece is held, the set was taken in and failed to parse. Benign: the
// same message while piece 0 is still missing.
void BM_MetadataRepeat(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  constexpr std::size_t kPieces = 512;
  const std::size_t size = (kPieces - 1) * router::kMetadataPieceSize + 1;
  std::string dict = "d3:pad";
  const std::size_t pad = size - dict.size() - 2 - std::to_string(size).size();
  dict += std::to_string(pad) + ":" + std::string(pad, 'p') + "e";
  if (dict.size() != size) return state.SkipWithError("dictionary size");
  const crypto::Sha1Digest digest = crypto::sha1(as_bytes(dict));
  auto [conn, stream] = e.connected(7);
  if (!stream) return state.SkipWithError("no stream");
  const auto piece_message = [&](std::size_t k) {
    const std::size_t from = k * router::kMetadataPieceSize;
    return to_bytes("d8:msg_typei1e5:piecei" + std::to_string(k) + "e10:total_sizei" + std::to_string(size) + "ee" +
                    dict.substr(from, std::min(router::kMetadataPieceSize, size - from)));
  };
  const auto torrent_holding = [&](std::size_t first) {
    router::ActiveTorrent t = e.magnet_torrent(0x38);
    t.info_hash.assign(digest.begin(), digest.end());
    for (std::size_t k = first; k < kPieces; ++k) {
      router::bt_note_metadata_request(t, conn.peer, static_cast<std::int32_t>(k), e.now.mono_ms);
      e.r().bt_handle_ext_message(e.engine(), *e.session, *stream, t, conn, router::kExtIdUtMetadata, piece_message(k),
                                  e.now);
    }
    return t;
  };
  router::ActiveTorrent failed = torrent_holding(0);
  router::ActiveTorrent incomplete = torrent_holding(1);
  if (failed.error.empty() || failed.metadata_pieces.size() != kPieces ||
      incomplete.metadata_pieces.size() != kPieces - 1) {
    return state.SkipWithError("unexpected metadata state");
  }
  const Bytes repeat = piece_message(kPieces - 1);
  const auto handle = [&](router::ActiveTorrent& t) {
    return seconds_of([&] { router::bt_note_metadata_request(t, conn.peer, kPieces - 1, e.now.mono_ms); },
                      [&] {
                        e.r().bt_handle_ext_message(e.engine(), *e.session, *stream, t, conn, router::kExtIdUtMetadata,
                                                    repeat, e.now);
                      });
  };
  worst_beside_benign(
      state, [&] { return handle(failed); }, [&] { return handle(incomplete); });
}
BENCHMARK(BM_MetadataRepeat)->Unit(benchmark::kMicrosecond);

// --- The DHT -----------------------------------------------------------------------------------

// A reply to one of our get_peers queries carrying 1,800 distinct peers (about 63 KB of KRPC),
// taken in by the DHT pass: each peer is stored in the node's peer store and offered to the
// torrent. Worst: the store holds its bound of info hashes, ours last with a full list of other
// peers, so each peer is looked for through the lists before the oldest one goes. Benign: the
// store holds only ours, with no peer yet.
void BM_DhtPeersReply(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  constexpr std::size_t kValues = 1'800;
  router::TorrentEngine& engine = e.engine();
  engine.torrents.assign(1, e.magnet_torrent(0x39));
  const Bytes info_hash = engine.torrents.front().info_hash;
  bittorrent::I2pDht& dht = engine.dht;
  dht.peer_store.clear();
  for (std::uint32_t k = 0; k + 1 < bittorrent::kDhtMaxStoredTorrents; ++k) {
    dht.store_peer(Bytes(20, static_cast<std::uint8_t>(k)), numbered_hash(k), e.now.wall_ms);
  }
  for (std::uint32_t i = 0; i < bittorrent::kDhtMaxPeersPerTorrent; ++i) {
    dht.store_peer(info_hash, numbered_hash(5'000'000 + i), e.now.wall_ms);
  }
  const std::vector<bittorrent::DhtStoredTorrent> full_store = dht.peer_store;
  const std::vector<bittorrent::DhtStoredTorrent> fresh_store = {{info_hash, {}}};
  bittorrent::KrpcMessage::Response r;
  r.transaction_id = {1, 2, 3, 4};
  r.sender_id = Bytes(20, 0x44);
  for (std::uint32_t i = 0; i < kValues; ++i) {
    const common::Hash h = numbered_hash(1'000'000 + i);
    r.values.emplace_back(h.bytes.begin(), h.bytes.end());
  }
  const Bytes payload = bittorrent::encode_krpc(bittorrent::KrpcMessage{std::move(r)});
  const auto take = [&](const std::vector<bittorrent::DhtStoredTorrent>& store) {
    return seconds_of(
        [&] {
          dht.peer_store = store;
          dht.pending.clear();
          engine.torrents.front().known_peers = {};
          dht.add_pending_tx(
              bittorrent::DhtPendingTx{{1, 2, 3, 4}, "get_peers", info_hash, numbered_hash(0xD0), 6881, e.now.wall_ms});
          e.session->streams->raw_datagrams.emplace_back(
              encoding::I2cpGzipHeader{6881, static_cast<std::uint16_t>(dht.reply_port), 18}, payload);
        },
        [&] { e.r().poll_dht_datagrams(engine, *e.session, *e.session->streams, e.now); });
  };
  worst_beside_benign(
      state, [&] { return take(full_store); }, [&] { return take(fresh_store); });
  if (engine.torrents.front().known_peers.size() != kValues) state.SkipWithError("the reply was not taken in");
  state.counters["reply_bytes"] = static_cast<double>(payload.size());
  engine.torrents.clear();
  dht.peer_store.clear();
}
BENCHMARK(BM_DhtPeersReply)->Unit(benchmark::kMicrosecond);

// --- The peer send buffer --------------------------------------------------------------------

// A connection's send buffer of answers flushed into a stream whose window opens one packet at
// a time, as a peer that acknowledges packet by packet makes it. The size is the attack: worst
// 1 MiB (kPeerSendBufMax, what a peer's requests can make wait), benign 64 KiB, times 16.
void BM_PeerSendBuffer(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  auto [conn, stream] = e.connected(5);
  if (!stream) return state.SkipWithError("no stream");
  const Bytes big(router::kPeerSendBufMax, 0x62);
  const Bytes small(router::kPeerSendBufMax / 16, 0x62);
  const auto flush = [&](const Bytes& answers) {
    return seconds_of([&] { put_sent(conn, answers); },
                      [&] {
                        while (!conn.send_buf.empty()) {
                          stream->unacked.clear();  // the peer acknowledged the last packet
                          stream->outbox.clear();
                          stream->window = 1;
                          if (!e.r().bt_flush_peer_send_buf(e.engine(), *e.session, *stream, conn, e.now)) break;
                        }
                      });
  };
  worst_beside_benign(
      state, [&] { return flush(big); }, [&] { return flush(small); }, 16.0);
  if (!conn.send_buf.empty()) state.SkipWithError("the send buffer was not flushed");
}
BENCHMARK(BM_PeerSendBuffer)->Unit(benchmark::kMillisecond);

// --- The inbound waiting list ----------------------------------------------------------------

// An inbound stream of the peer as a SYN leaves it in the manager, not yet taken.
streaming::ConnectionPtr syn_stream(Engine& e, const common::Hash& peer) {
  auto c = std::make_shared<streaming::StreamConnection>();
  c->own_destination = e.session->destination;
  c->signing_key = *e.session->signing_key;
  c->peer_hash = peer;
  c->local_stream_id = e.session->streams->take_stream_id();
  c->remote_stream_id = 77;
  c->state = streaming::StreamState::Established;
  c->inbound = true;
  e.session->streams->connections.push_back(c);
  return c;
}

// The engine's waiting list full of silent streams of the peers given (one each, oldest
// first), and a newcomer of each newcomer peer in the accept queue; what an earlier round left
// is let go first.
void fill_waiting(Engine& e, const std::vector<common::Hash>& waiting, const std::vector<common::Hash>& newcomers) {
  streaming::StreamManager& streams = *e.session->streams;
  e.engine().inbound.clear();
  streams.accept_queue.clear();
  streams.connections.clear();
  streams.closing.clear();
  for (const common::Hash& peer : waiting) {
    router::TorrentInboundConn in;
    in.stream_id = syn_stream(e, peer)->local_stream_id;
    in.peer = peer;
    in.accepted_ms = e.now.mono_ms;
    e.engine().inbound.push_back(std::move(in));
  }
  for (const common::Hash& peer : newcomers) streams.accept_queue.push_back(syn_stream(e, peer));
}

// One inbound pass that takes kMaxInboundPerPass silent streams into a full waiting list of
// kMaxInboundWaiting silent ones. Worst: the waiting streams and the newcomers are of peers of
// their own, so that each newcomer looks through a place for each peer and takes the oldest
// (the stream there is closed). Benign: the waiting streams and the newcomers are of one peer,
// which holds the most places already, so each newcomer is closed, as every newcomer to a full
// list was before full lists turned over. Both close as many streams, with a signed CLOSE each.
void BM_InboundDisplacement(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  std::vector<common::Hash> distinct;
  for (std::uint32_t i = 0; i < router::kMaxInboundWaiting; ++i) distinct.push_back(numbered_hash(0x10000 + i));
  std::vector<common::Hash> new_peers;
  for (std::uint32_t i = 0; i < router::kMaxInboundPerPass; ++i) new_peers.push_back(numbered_hash(0x20000 + i));
  const std::vector<common::Hash> one(router::kMaxInboundWaiting, numbered_hash(0x30000));
  const std::vector<common::Hash> same(router::kMaxInboundPerPass, numbered_hash(0x30000));
  bool turned_over = true;
  const auto pass = [&](const std::vector<common::Hash>& waiting, const std::vector<common::Hash>& newcomers,
                        const common::Hash& last_expected) {
    const double s = seconds_of([&] { fill_waiting(e, waiting, newcomers); },
                                [&] { (void)router::bt_step_inbound(e.r(), e.engine(), *e.session, e.now); });
    turned_over = turned_over && e.engine().inbound.size() == router::kMaxInboundWaiting &&
                  e.engine().inbound.back().peer == last_expected &&
                  e.session->streams->connections.size() == router::kMaxInboundWaiting;
    return s;
  };
  worst_beside_benign(
      state, [&] { return pass(distinct, new_peers, new_peers.back()); }, [&] { return pass(one, same, one.back()); });
  fill_waiting(e, {}, {});
  if (!turned_over) state.SkipWithError("the waiting list did not turn over as the rule says");
}
BENCHMARK(BM_InboundDisplacement)->Unit(benchmark::kMicrosecond);

// --- Piece information ----------------------------------------------------------------------

// HaveAll and HaveNone messages in turn, 5 bytes each, on a torrent of 65,536 pieces: each
// one taken sets the peer's flag for every piece, so a connection takes only its first
// kMaxPieceSetsPerPeer Bitfield, HaveAll and HaveNone messages and drops the rest. Benign: the
// same bytes of KeepAlives, frames that change nothing.
void BM_HaveAllFlood(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  constexpr std::size_t kPieces = 65'536;
  router::ActiveTorrent t = e.magnet_torrent(0x35);
  bittorrent::TorrentMeta meta;
  meta.name = "x";
  meta.piece_length = 16384;
  meta.total_length = static_cast<std::int64_t>(kPieces) * meta.piece_length;
  meta.pieces.resize(kPieces);
  meta.files = {bittorrent::TorrentFile{{"x"}, meta.total_length}};
  t.meta = meta;
  t.have = Bytes(kPieces, 0);
  constexpr std::size_t kSize = 8 * (4 + 1 + kPieces / 8);
  Bytes flips = frames_of(PeerMessage{PeerMessage::HaveAll{}}, kSize);
  for (std::size_t at = 9; at < flips.size(); at += 10) flips[at] = 15;  // every other one HaveNone
  const Bytes keepalives = frames_of(PeerMessage{PeerMessage::KeepAlive{}}, flips.size());
  receiving_cost(state, e, t, 6, flips, keepalives);
}
BENCHMARK(BM_HaveAllFlood)->Unit(benchmark::kMillisecond);

// --- A piece that fails its check ----------------------------------------------------------

// The last block of a 64 MiB piece (4,096 blocks, the largest piece a .torrent may have) comes,
// asked of the connection, and the piece fails its SHA-1: what each sender's blocks earned is
// taken back and the other senders' blocks are kept as evidence. Worst: the other 4,095 blocks
// came from as many peer hashes (hashes cost nothing; they have left since). Benign: the same
// blocks from one hash. Both check the piece and hash its blocks for evidence alike.
void BM_FailedPieceSenders(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  constexpr std::int64_t kPiece = bittorrent::max_piece_length;
  constexpr auto kBlocks = static_cast<std::size_t>(kPiece / router::kBlockSize);
  router::ActiveTorrent t = e.magnet_torrent(0x3A);
  bittorrent::TorrentMeta meta;
  meta.name = "x";
  meta.piece_length = kPiece;
  meta.total_length = kPiece;
  meta.pieces.resize(1);  // a zero digest: no copy verifies
  meta.files = {bittorrent::TorrentFile{{"x"}, meta.total_length}};
  t.meta = meta;
  t.have = Bytes(1, 0);
  t.active_pieces.push_back(router::bt_new_active_piece(0, kPiece));
  auto [conn, stream] = e.connected(9);
  if (!stream) return state.SkipWithError("no stream");
  const std::uint32_t last = static_cast<std::uint32_t>((kBlocks - 1) * router::kBlockSize);
  const Bytes frame = bittorrent::encode_peer_message(
      PeerMessage{PeerMessage::Piece{0, last, Bytes(router::kBlockSize, 0x6B)}});
  bool failed = true;
  const auto fail_piece = [&](bool many_senders) {
    return seconds_of(
        [&] {
          router::ActivePieceBuf& p = t.active_pieces.front();
          for (std::size_t k = 0; k + 1 < kBlocks; ++k) {
            p.received[k] = 1;
            p.block_sources[k] = numbered_hash(many_senders ? 0x100000 + static_cast<std::uint32_t>(k) : 0x100000);
            p.block_ms[k] = e.now.mono_ms;
          }
          p.failed_copy.clear();
          conn.inflight.assign(1, router::InflightRequest{0, last, router::kBlockSize, e.now.mono_ms});
          put_received(conn, frame);
        },
        [&] {
          e.r().bt_process_peer_messages(e.engine(), *e.session, *stream, t, conn, e.now);
          failed = failed && t.active_pieces.size() == 1 && t.active_pieces.front().received[0] == 0;
        });
  };
  worst_beside_benign(
      state, [&] { return fail_piece(true); }, [&] { return fail_piece(false); });
  if (!failed) state.SkipWithError("the piece did not fail its check");
}
BENCHMARK(BM_FailedPieceSenders)->Unit(benchmark::kMillisecond);

// --- Serving a peer's Requests --------------------------------------------------------------

// A torrent of 65,536 pieces of 16 KiB installed through bt_init_torrent_metainfo in `name`
// (a folder of the download folder), as `files` files of equal length. Only the last piece is
// on disk (the last file, sparse up to it) and held; none when the file could not be made.
std::optional<router::ActiveTorrent> served_torrent(Engine& e, std::uint8_t fill, const std::string& name,
                                                    std::size_t files) {
  constexpr std::int64_t kPieces = 65'536, kPiece = 16'384;
  router::ActiveTorrent t = e.magnet_torrent(fill);
  t.download_dir = (e.scratch.path / "dl" / name).string();
  bittorrent::TorrentMeta meta;
  meta.name = name;
  meta.piece_length = kPiece;
  meta.total_length = kPieces * kPiece;
  meta.pieces.resize(static_cast<std::size_t>(kPieces));
  const std::int64_t each = meta.total_length / static_cast<std::int64_t>(files);
  for (std::size_t i = 0; i < files; ++i) meta.files.push_back({{"f" + std::to_string(i)}, each});
  // Nothing is on disk yet, so no piece verifies and the result says so.
  (void)router::bt_init_torrent_metainfo(t, meta);
  std::error_code ec;
  fs::create_directories(t.download_dir, ec);
  const fs::path last = fs::path(t.download_dir) / ("f" + std::to_string(files - 1));
  std::FILE* out = std::fopen(last.c_str(), "wb");
  if (out == nullptr) return std::nullopt;
  const std::vector<char> piece(kPiece, 'x');
  const bool wrote = std::fseek(out, static_cast<long>(each - kPiece), SEEK_SET) == 0 &&
                     std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  if (std::fclose(out) != 0 || !wrote) return std::nullopt;
  t.have[static_cast<std::size_t>(kPieces - 1)] = 1;
  return t;
}

// 64 Requests (one pass's worth, as many as a peer may hold) of 256 bytes each of the last
// piece of a torrent, taken and answered from disk (a few a pass, as the engine reads them).
// Worst: its 1 GiB lies in 65,536 files (a .torrent's author chooses), so each Request finds
// its file among them. Benign: the same Requests, the same bytes in one file.
void BM_ServeRequests(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  Bytes requests;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const Bytes f = bittorrent::encode_peer_message(PeerMessage{PeerMessage::Request{65'535, i * 256, 256}});
    requests.insert(requests.end(), f.begin(), f.end());
  }
  auto [conn, stream] = e.connected(7);
  std::optional<router::ActiveTorrent> many = served_torrent(e, 0x38, "many", 65'536);
  std::optional<router::ActiveTorrent> one = served_torrent(e, 0x39, "one", 1);
  if (!stream || !many || !one) return state.SkipWithError("no stream or no torrent on disk");
  std::size_t answered = 64;
  const auto serve = [&](router::ActiveTorrent& t) {
    const double s = seconds_of(
        [&] {
          // The peer took every answer before.
          conn.send_buf.clear();
          conn.answers.clear();
          stream->unacked.clear();
          stream->outbox.clear();
          put_received(conn, requests);
        },
        [&] {
          while ((!conn.recv_buf.empty() || !conn.requests.empty()) &&
                 router::peer_state(conn) == router::PeerConnState::Connected) {
            e.r().bt_process_peer_messages(e.engine(), *e.session, *stream, t, conn, e.now);
          }
        });
    answered = std::min(answered, conn.answers.size());
    return s;
  };
  worst_beside_benign(
      state, [&] { return serve(*many); }, [&] { return serve(*one); });
  if (answered != 64) state.SkipWithError("a Request was not answered");
}
BENCHMARK(BM_ServeRequests)->Unit(benchmark::kMicrosecond);

// --- A torrent's places ------------------------------------------------------------------------

// A full torrent: kMaxTorrentPeers connections whose handshakes are done, without streams (the
// step timed here never visits them), placed at `placed_ms`, and kMaxDialledPeers dials under
// way.
std::vector<router::TorrentPeerConn> full_places(const Engine& e, std::uint64_t placed_ms) {
  std::vector<router::TorrentPeerConn> peers;
  for (std::uint32_t i = 0; i < router::kMaxTorrentPeers + router::kMaxDialledPeers; ++i) {
    router::TorrentPeerConn c;
    c.peer = numbered_hash(3'000'000 + i);
    const bool dial = i >= router::kMaxTorrentPeers;
    router::set_peer_state(c, dial ? router::PeerConnState::LookingUp : router::PeerConnState::Connected);
    c.state_since_ms = c.last_recv_ms = e.now.mono_ms;
    c.placed_ms = placed_ms;
    peers.push_back(std::move(c));
  }
  return peers;
}

// Bytes moved over each connection of full_places in every step of the window before `at`,
// fewer for each later one: the last moved the fewest.
void moved_every_step(std::vector<router::TorrentPeerConn>& peers, std::uint64_t at) {
  for (std::size_t i = 0; i < router::kMaxTorrentPeers; ++i) {
    for (std::size_t step = 0; step < router::kMovedSteps; ++step) {
      peers[i].moved.add(at - step * router::kMovedStepMs, 100'000 - i);
    }
  }
}

// A peer's handshake taken by the engine's inbound pass: from the accept queue, matched to the
// torrent, given a place, answered. Worst: a turnover at a full torrent: every one of its
// connections past its grace, with bytes moved in every step of the window, the one that moved
// the fewest last, and the newcomer joins a full known-peer list of 2,000 peers from 2,000
// sources, none reached, so that one of them goes for it. Benign: the same handshake at a
// torrent with every place free and nobody known.
void BM_TorrentTurnover(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  router::TorrentEngine& engine = e.engine();
  engine.torrents.assign(1, e.magnet_torrent(0x3A));
  const Bytes handshake = bittorrent::encode_handshake(engine.torrents.front().info_hash, Bytes(20, 0x44)).value();
  const router::ActiveTorrent empty = engine.torrents.front();
  const ntcp2_net::Now later = e.now.after(router::kPlaceGraceMs + router::kMovedWindowMs);
  router::ActiveTorrent full = empty;
  full.peers = full_places(e, e.now.mono_ms);
  moved_every_step(full.peers, later.mono_ms);
  for (std::uint32_t i = 0; i < router::kMaxKnownPeers; ++i) {
    (void)router::bt_add_known_peer(full, numbered_hash(4'000'000 + i), e.session->dest_hash,
                                    numbered_hash(5'000'000 + i));
  }
  std::uint32_t newcomer = 0;
  std::uint32_t last_stream = 0;
  std::size_t taken = 0, turned_out = 0;
  const auto take = [&](const router::ActiveTorrent& before) {
    return seconds_of(
        [&] {
          if (last_stream != 0) router::remove_stream_by_id(*e.session->streams, last_stream);
          engine.torrents.front() = before;
          auto s = std::make_shared<streaming::StreamConnection>();
          s->own_destination = e.session->destination;
          s->signing_key = *e.session->signing_key;
          s->peer_hash = numbered_hash(6'000'000 + newcomer++);
          s->local_stream_id = last_stream = e.session->streams->take_stream_id();
          s->remote_stream_id = 77;
          s->state = streaming::StreamState::Established;
          s->inbound = true;
          s->recv_buf = handshake;
          e.session->streams->connections.push_back(s);
          e.session->streams->accept_queue.push_back(s);
        },
        [&] {
          (void)router::bt_step_inbound(e.r(), engine, *e.session, later);
          const router::ActiveTorrent& t = engine.torrents.front();
          taken += t.peers.size() > before.peers.size();
          turned_out += !before.peers.empty() &&
                        router::peer_state(t.peers[router::kMaxTorrentPeers - 1]) == router::PeerConnState::Closed;
        });
  };
  worst_beside_benign(
      state, [&] { return take(full); }, [&] { return take(empty); });
  const auto runs = static_cast<std::size_t>(state.iterations());
  if (taken != 2 * runs || turned_out != runs) {
    state.SkipWithError("a newcomer was refused, or the connection that moved the fewest was not turned out");
  }
  if (last_stream != 0) router::remove_stream_by_id(*e.session->streams, last_stream);
  engine.torrents.clear();
}
BENCHMARK(BM_TorrentTurnover)->Unit(benchmark::kMicrosecond);

// What a downloading torrent's pass asks of its places: how many dials it may start, when the
// loop must wake for a place to change, and whether a newcomer would find one. Worst: a full
// torrent whose 64 connections each moved bytes in every step of the window, all in their grace
// (so the newcomer is refused and nothing changes). Benign: the same with 4 connections, times
// 16.
void BM_PlaceWorth(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  const ntcp2_net::Now later = e.now.after(router::kMovedWindowMs);
  router::ActiveTorrent full = e.magnet_torrent(0x3C);
  full.peers = full_places(e, later.mono_ms - 1'000);
  full.peers.resize(router::kMaxTorrentPeers);
  moved_every_step(full.peers, later.mono_ms);
  router::ActiveTorrent few = full;
  few.peers.resize(router::kMaxTorrentPeers / 16);
  std::size_t wants = 0, refused = 0;
  const auto weigh = [&](router::ActiveTorrent& t) {
    return seconds_of([] {},
                      [&] {
                        wants += router::bt_dials_wanted(t, later.mono_ms);
                        benchmark::DoNotOptimize(router::bt_next_place_change_ms(t, later.mono_ms));
                        refused += !router::bt_take_place(t, nullptr, later.mono_ms);
                      });
  };
  worst_beside_benign(
      state, [&] { return weigh(full); }, [&] { return weigh(few); }, 16.0);
  if (refused != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a full torrent took a newcomer");
  benchmark::DoNotOptimize(wants);
}
BENCHMARK(BM_PlaceWorth)->Unit(benchmark::kMicrosecond);

// --- Choosing blocks --------------------------------------------------------------------------

// A downloading torrent of 64 pieces of `piece` bytes whose four first pieces are in progress,
// each of their blocks asked of one of 64 connections that deliver fast (blocks in 100 ms,
// pieces verified lately), their requests sent just now, in turn; every connection has every
// piece, and room for more requests.
router::ActiveTorrent asked_torrent(Engine& e, std::int64_t piece) {
  router::ActiveTorrent t = e.magnet_torrent(0x3D);
  bittorrent::TorrentMeta meta;
  meta.name = "picks";
  meta.piece_length = piece;
  meta.total_length = 64 * piece;
  meta.files = {bittorrent::TorrentFile{{"picks"}, meta.total_length}};
  meta.pieces.resize(64);
  // Nothing is on disk, so no piece verifies and the result says so.
  (void)router::bt_init_torrent_metainfo(t, meta);
  for (std::int32_t i = 0; i < 4; ++i) t.active_pieces.push_back(router::bt_new_active_piece(i, piece));
  for (std::uint32_t i = 0; i < router::kMaxTorrentPeers; ++i) {
    router::TorrentPeerConn c;
    c.peer = numbered_hash(9'000'000 + i);
    router::set_peer_state(c, router::PeerConnState::Connected);
    c.peer_bitfield.assign(64, 1);
    c.peer_has_pieces = true;
    c.peer_choking = false;
    c.last_verified_ms = e.now.mono_ms;
    c.pace.came(e.now.mono_ms, e.now.mono_ms - 100);
    t.peers.push_back(std::move(c));
  }
  std::size_t turn = 0;
  for (const router::ActivePieceBuf& p : t.active_pieces) {
    for (std::int32_t k = 0; k < p.block_count; ++k) {
      t.peers[turn++ % t.peers.size()].inflight.push_back(
          {p.index, static_cast<std::uint32_t>(k) * router::kBlockSize, router::kBlockSize, e.now.mono_ms});
    }
  }
  return t;
}

// The block choice of a pass when no connection finds a block to ask: each of the 64 looks at
// every block in progress, as new and as a second copy, and at what every connection is asked
// for. Worst: pieces of 1 MiB (256 blocks in progress, four asked of each connection). Benign:
// pieces of 64 KiB (16 blocks), times 16.
void BM_PickBlocks(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  router::ActiveTorrent large = asked_torrent(e, 1024 * 1024);
  router::ActiveTorrent small = asked_torrent(e, 64 * 1024);
  std::size_t picked = 0;
  const auto pass = [&](router::ActiveTorrent& t) {
    return seconds_of([] {},
                      [&] {
                        for (router::TorrentPeerConn& c : t.peers) picked += router::bt_pick_block(t, c, e.now.mono_ms).has_value();
                      });
  };
  worst_beside_benign(
      state, [&] { return pass(large); }, [&] { return pass(small); }, 16.0);
  if (picked != 0) state.SkipWithError("a block was picked");
}
BENCHMARK(BM_PickBlocks)->Unit(benchmark::kMicrosecond);

// The dial turns of a downloading torrent's pass, which looks at known peers until it has its
// dials. Worst: 2,000 known peers from 2,000 sources, all backed off, so that every one is
// looked at and none dialled. Benign: the same with 125 peers, times 16.
void BM_DialTurns(benchmark::State& state) {
  Engine& e = shared_engine();
  if (!e.ok()) return state.SkipWithError("no engine");
  router::TorrentEngine& engine = e.engine();
  const auto torrent_of = [&](std::uint32_t known) {
    router::ActiveTorrent t = e.magnet_torrent(0x3B);
    for (std::uint32_t i = 0; i < known; ++i) {
      const common::Hash peer = numbered_hash(7'000'000 + i);
      (void)router::bt_add_known_peer(t, peer, e.session->dest_hash, numbered_hash(8'000'000 + i));
      router::bt_set_peer_backoff(t.backoff, peer, e.now.mono_ms + 3'600'000, e.now.mono_ms);
    }
    return t;
  };
  const router::ActiveTorrent many = torrent_of(router::kMaxKnownPeers);
  const router::ActiveTorrent few = torrent_of(router::kMaxKnownPeers / 16);
  std::size_t dialled = 0;
  const auto walk = [&](const router::ActiveTorrent& t) {
    return seconds_of([&] { engine.torrents.assign(1, t); },
                      [&] {
                        router::ActiveTorrent& x = engine.torrents.front();
                        (void)router::bt_step_torrent_peers(e.r(), engine, *e.session, x, e.now);
                        dialled += x.peers.size();
                      });
  };
  worst_beside_benign(
      state, [&] { return walk(many); }, [&] { return walk(few); }, 16.0);
  if (dialled != 0) state.SkipWithError("a backed-off peer was dialled");
  engine.torrents.clear();
}
BENCHMARK(BM_DialTurns)->Unit(benchmark::kMicrosecond);

}  // namespace
