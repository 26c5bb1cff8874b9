// Extended messages of peer connections: handshakes, serving and fetching metadata (a
// peer that lies about the metadata size does not stop the fetch from an honest one; a
// piece counts only as the answer to an open request of ours to its sender, and a set that
// fails is laid only on a peer whose own whole set it was),
// peer exchange and DHT ports; and across routers, a magnet link with only the info hash
// and a DHT node finds the seeder, fetches the metadata in 16 KiB pieces and completes,
// while peer exchange spreads a third peer.
//
// Messages we send are read back from the connection's send buffer (its stream is made
// unwritable) and compared with bencode written by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bittorrent/metainfo.h"
#include "crypto/sha1.h"
#include "encoding/text.h"
#include "tests/torrent/torrent_net.h"
#include "torrent/block_arrival.h"
#include "torrent/engine.h"
#include "torrent/extensions.h"

namespace torrent_test {
namespace {

using router::PeerConnState;

std::string str(ByteView b) { return std::string(b.begin(), b.end()); }

common::Hash hash_of(std::uint8_t fill) { return common::Hash::from_bytes(Bytes(32, fill)).value(); }

// The Extended messages in a send buffer: (ext id, payload), in order.
std::vector<std::pair<int, std::string>> sent_ext(const router::ByteQueue& queue) {
  const ByteView buf = queue.front();
  std::vector<std::pair<int, std::string>> out;
  std::size_t i = 0;
  while (i + 4 <= buf.size()) {
    const std::size_t len =
        (std::size_t{buf[i]} << 24) | (std::size_t{buf[i + 1]} << 16) | (std::size_t{buf[i + 2]} << 8) | buf[i + 3];
    if (i + 4 + len > buf.size()) break;
    if (len >= 2 && buf[i + 4] == 20) out.emplace_back(buf[i + 5], str(buf.subspan(i + 6, len - 2)));
    i += 4 + len;
  }
  return out;
}

// One router with its engine and a torrent; peers are connection records whose streams
// refuse writes, so what we send stays in their send buffers.
struct ExtRig {
  std::unique_ptr<TorrentNet> t;
  router::ActiveTorrent* torrent = nullptr;
  std::vector<streaming::ConnectionPtr> streams;

  explicit ExtRig(const std::string& magnet_hex) {
    t = TorrentNet::create(1);
    if (!t) return;
    EXPECT_TRUE(t->net[0].add_torrent_magnet("magnet:?xt=urn:btih:" + magnet_hex, "", ntcp2_net::read_now()));
    torrent = &t->engine(0).torrents.front();
    torrent->peers.reserve(8);  // the tests hold references to the records they add
  }
  router::TorrentPeerConn& add_peer(const common::Hash& peer) {
    router::SamSession& s = *t->session(0);
    auto c = s.streams->connect(peer, ntcp2_net::read_now().mono_ms, 0, 0);
    EXPECT_TRUE(c);
    (*c)->state = streaming::StreamState::Reset;
    streams.push_back(*c);
    router::TorrentPeerConn conn;
    conn.peer = peer;
    conn.stream_id = (*c)->local_stream_id;
    router::set_peer_state(conn, PeerConnState::Connected);
    torrent->peers.push_back(std::move(conn));
    return torrent->peers.back();
  }
  streaming::StreamConnection& stream_of(const router::TorrentPeerConn& c) {
    for (auto& s : streams) {
      if (s->local_stream_id == c.stream_id) return *s;
    }
    return *streams.front();
  }
  void deliver(router::TorrentPeerConn& c, std::uint8_t id, const std::string& payload,
               const ntcp2_net::Now& now = ntcp2_net::read_now()) {
    t->net[0].bt_handle_ext_message(t->engine(0), *t->session(0), stream_of(c), *torrent, c, id, to_bytes(payload),
                                    now);
  }
  // Remembers metadata piece k as asked of the connection, as a request we send does.
  void ask(const router::TorrentPeerConn& c, std::size_t k, const ntcp2_net::Now& now = ntcp2_net::read_now()) {
    router::bt_note_metadata_request(*torrent, c.peer, static_cast<std::int32_t>(k), now.mono_ms);
  }
  bool request(router::TorrentPeerConn& c, const ntcp2_net::Now& now) {
    return router::bt_request_metadata(t->net[0], t->engine(0), *t->session(0), stream_of(c), *torrent, c, now);
  }
};

std::string handshake(const std::string& m, const std::string& rest = "") {
  return "d1:md" + m + "e" + rest + "1:v4:teste";
}

TEST(Extensions, HandshakeIdsAndSizeBounds) {
  ExtRig rig(std::string(40, '1'));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(1));
  rig.deliver(c, 0, handshake("7:i2p_dhti256e7:i2p_pexi0e11:ut_metadatai0e", "13:metadata_sizei16777216e"));
  ASSERT_TRUE(c.ext);
  EXPECT_EQ(c.ext->ut_metadata, -1);
  EXPECT_EQ(c.ext->i2p_pex, -1);
  EXPECT_EQ(c.ext->i2p_dht, -1);
  EXPECT_FALSE(c.ext->metadata_size);
  EXPECT_EQ(c.client, "test");
  EXPECT_EQ(rig.torrent->metadata_size, 0);
  EXPECT_TRUE(sent_ext(c.send_buf).empty());

  rig.deliver(c, 0, handshake("7:i2p_dhti9e7:i2p_pexi255e11:ut_metadatai1e", "13:metadata_sizei16777215e"));
  EXPECT_EQ(c.ext->ut_metadata, 1);
  EXPECT_EQ(c.ext->i2p_pex, 255);
  EXPECT_EQ(c.ext->i2p_dht, 9);
  EXPECT_EQ(rig.torrent->metadata_size, 16777215);
  // A peer with an i2p_dht id is told our DHT ports.
  const auto sent = sent_ext(c.send_buf);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 9);
  EXPECT_EQ(sent[0].second, "d4:porti6881e5:rporti6882ee");
  // Our own handshake: keys in order, the size only when known.
  EXPECT_EQ(str(router::bt_ext_handshake_payload(0)),
            "d1:md7:i2p_dhti3e7:i2p_pexi1e11:ut_metadatai2ee4:reqqi64e1:v14:ondrel-i2p/0.1e");
  EXPECT_EQ(str(router::bt_ext_handshake_payload(20000)),
            "d1:md7:i2p_dhti3e7:i2p_pexi1e11:ut_metadatai2ee13:metadata_sizei20000e4:reqqi64e1:v14:ondrel-i2p/0.1e");
}

TEST(Extensions, ServingMetadataPieces) {
  ExtRig rig(std::string(40, '2'));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(2));
  rig.deliver(c, 0, handshake("11:ut_metadatai5e"));
  // Without metainfo every request is rejected.
  rig.deliver(c, 2, "d8:msg_typei0e5:piecei0ee");
  auto sent = sent_ext(c.send_buf);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(5, std::string("d8:msg_typei2e5:piecei0ee")));
  c.send_buf.clear();

  Bytes info(20000);
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(i * 7);
  rig.torrent->info_bytes = info;
  for (const char* req : {"d8:msg_typei0e5:piecei0ee", "d8:msg_typei0e5:piecei1ee", "d8:msg_typei0e5:piecei2ee",
                          "d8:msg_typei0e5:piecei-1ee", "d8:msg_typei0ee", "not bencode"}) {
    rig.deliver(c, 2, req);
  }
  // A reject for an index too large to address.
  rig.deliver(c, 2, "d8:msg_typei0e5:piecei2147483648ee");
  sent = sent_ext(c.send_buf);
  ASSERT_EQ(sent.size(), 3u);
  const std::string head0 = "d8:msg_typei1e5:piecei0e10:total_sizei20000ee";
  const std::string head1 = "d8:msg_typei1e5:piecei1e10:total_sizei20000ee";
  EXPECT_EQ(sent[0].second, head0 + str(ByteView(info).subspan(0, 16384)));
  EXPECT_EQ(sent[1].second, head1 + str(ByteView(info).subspan(16384, 3616)));
  EXPECT_EQ(sent[2].second, "d8:msg_typei2e5:piecei2147483648ee");
}

// A real info dictionary of several 16 KiB metadata pieces: many files with long names,
// made by mktorrent.
struct BigInfo {
  Bytes torrent_file;
  bittorrent::TorrentMeta meta;
};

BigInfo big_info(TorrentNet& t, std::size_t router_index, const std::string& name) {
  const std::filesystem::path dir = t.folders[router_index] / name;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 240; ++i) {
    const std::string fname = "file-" + std::to_string(1000 + i) + "-" + std::string(120, 'n');
    bt_test::WriteFile(dir / fname, seeded_bytes(300 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
  }
  const std::filesystem::path out = t.tmp.path() / (name + ".torrent");
  EXPECT_TRUE(bt_test::Run("mktorrent -l 15 -o " + out.string() + " " + dir.string() + " >/dev/null"));
  BigInfo b;
  b.torrent_file = bt_test::ReadFile(out);
  auto meta = bittorrent::parse_torrent_file(b.torrent_file);
  EXPECT_TRUE(meta);
  if (meta) b.meta = *meta;
  return b;
}

std::string data_msg(std::size_t k, std::size_t total, ByteView bytes) {
  return "d8:msg_typei1e5:piecei" + std::to_string(k) + "e10:total_sizei" + std::to_string(total) + "ee" + str(bytes);
}

TEST(Extensions, LyingMetadataSizeDoesNotStopTheFetchFromAnHonestPeer) {
  auto probe = TorrentNet::create(1);
  ASSERT_TRUE(probe);
  const BigInfo info = big_info(*probe, 0, "many");
  const std::size_t size = info.meta.info_bytes.size();
  ASSERT_GT(size, 2 * router::kMetadataPieceSize);
  ExtRig rig(encoding::hex_encode(info.meta.info_hash));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& liar = rig.add_peer(hash_of(0x11));
  router::TorrentPeerConn& honest = rig.add_peer(hash_of(0x22));
  const std::size_t lie = size + 5000;
  rig.deliver(liar, 0, handshake("11:ut_metadatai2e", "13:metadata_sizei" + std::to_string(lie) + "e"));
  rig.deliver(honest, 0, handshake("11:ut_metadatai2e", "13:metadata_sizei" + std::to_string(size) + "e"));
  EXPECT_EQ(rig.torrent->metadata_size, static_cast<std::int32_t>(lie));

  // The liar's pieces of its size: assembled, they fail the check.
  const Bytes junk = seeded_bytes(lie, 99);
  const std::size_t n_lie = (lie + 16383) / 16384;
  for (std::size_t k = 0; k < n_lie; ++k) {
    const std::size_t len = std::min<std::size_t>(16384, lie - k * 16384);
    rig.ask(liar, k);
    rig.deliver(liar, 2, data_msg(k, lie, ByteView(junk).subspan(k * 16384, len)));
  }
  EXPECT_FALSE(rig.torrent->meta);
  EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
  EXPECT_TRUE(router::bt_peer_backed_off(rig.torrent->backoff, liar.peer, ntcp2_net::read_now().mono_ms));
  EXPECT_EQ(rig.torrent->metadata_size, static_cast<std::int32_t>(size)) << "taken again from the honest peer";

  // The next request goes to the honest peer, never to the liar.
  rig.torrent->last_metadata_request_ms = 0;
  EXPECT_FALSE(router::bt_request_metadata(rig.t->net[0], rig.t->engine(0), *rig.t->session(0), rig.stream_of(liar),
                                           *rig.torrent, liar, ntcp2_net::read_now()));
  EXPECT_TRUE(router::bt_request_metadata(rig.t->net[0], rig.t->engine(0), *rig.t->session(0), rig.stream_of(honest),
                                          *rig.torrent, honest, ntcp2_net::read_now()));
  const auto asked = sent_ext(honest.send_buf);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), std::make_pair(2, std::string("d8:msg_typei0e5:piecei0ee")));

  // The liar's further pieces are ignored; the honest peer's complete the dictionary, a
  // duplicate keeping its first copy.
  rig.deliver(liar, 2, data_msg(0, lie, ByteView(junk).subspan(0, 16384)));
  EXPECT_EQ(rig.torrent->metadata_size, static_cast<std::int32_t>(size));
  const Bytes& real = info.meta.info_bytes;
  const std::size_t n = (size + 16383) / 16384;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t len = std::min<std::size_t>(16384, size - k * 16384);
    if (k == 0) rig.deliver(honest, 2, data_msg(0, size, ByteView(real).subspan(0, 16384)));
    rig.ask(honest, k);
    rig.deliver(honest, 2, data_msg(k, size, ByteView(real).subspan(k * 16384, len)));
  }
  ASSERT_TRUE(rig.torrent->meta);
  EXPECT_EQ(rig.torrent->info_bytes, real);
  EXPECT_EQ(rig.torrent->meta->files.size(), 240u);
  EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
  EXPECT_TRUE(rig.torrent->error.empty());
}

TEST(Extensions, WrongDigestStartsAgainAndOversizeIsIgnored) {
  ExtRig rig(std::string(40, '3'));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(3));
  rig.ask(c, 0);
  rig.deliver(c, 2, data_msg(0, 8388609, to_bytes("x")));
  EXPECT_EQ(rig.torrent->metadata_size, 0);
  EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
  // One byte of a 1-byte dictionary is complete at once; it does not hash to the info
  // hash, so it is dropped.
  rig.ask(c, 0);
  rig.deliver(c, 2, data_msg(0, 1, to_bytes("x")));
  EXPECT_FALSE(rig.torrent->meta);
  EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
}

TEST(Extensions, OneByteDictionaryThatMatchesIsParsed) {
  // "x" is not an info dictionary: the digest matches, parsing fails, the error is set
  // and the piece kept.
  const Bytes x = to_bytes("x");
  ExtRig rig(encoding::hex_encode(crypto::sha1(x)));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(4));
  rig.ask(c, 0);
  rig.deliver(c, 2, data_msg(0, 1, x));
  EXPECT_FALSE(rig.torrent->meta);
  EXPECT_TRUE(rig.torrent->error.starts_with("metadata parse failed: ")) << rig.torrent->error;
  EXPECT_EQ(rig.torrent->metadata_pieces.size(), 1u);
}

// A piece held already changes nothing, even once the whole set is held and failed to parse:
// the set is not taken in again (hashed and parsed) for each repeat a peer sends.
TEST(Extensions, RepeatedPieceOfASetThatFailedChangesNothing) {
  // Two pieces of a dictionary whose digest matches and that is no info dictionary.
  Bytes dict = to_bytes("d3:pad16385:");
  dict.resize(dict.size() + 16385, 'p');
  dict.push_back('e');
  ExtRig rig(encoding::hex_encode(crypto::sha1(dict)));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(4));
  const ByteView whole(dict);
  rig.ask(c, 1);
  rig.deliver(c, 2, data_msg(1, dict.size(), whole.subspan(16384)));
  rig.ask(c, 0);
  rig.deliver(c, 2, data_msg(0, dict.size(), whole.first(16384)));
  EXPECT_FALSE(rig.torrent->meta);
  EXPECT_TRUE(rig.torrent->error.starts_with("metadata parse failed: ")) << rig.torrent->error;
  ASSERT_EQ(rig.torrent->metadata_pieces.size(), 2u);
  rig.torrent->error.clear();
  rig.ask(c, 1);
  rig.deliver(c, 2, data_msg(1, dict.size(), whole.subspan(16384)));
  rig.ask(c, 0);
  rig.deliver(c, 2, data_msg(0, dict.size(), whole.first(16384)));
  EXPECT_TRUE(rig.torrent->error.empty()) << rig.torrent->error;
  EXPECT_EQ(rig.torrent->metadata_pieces.size(), 2u);
  EXPECT_FALSE(rig.torrent->meta);
}

// The lowest piece not held is asked for, whatever order the pieces came in.
TEST(Extensions, MetadataRequestAsksForTheLowestMissingPiece) {
  ExtRig rig(std::string(40, '7'));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(7));
  rig.deliver(c, 0, handshake("11:ut_metadatai2e"));
  const std::size_t total = 5 * router::kMetadataPieceSize;
  const Bytes piece(router::kMetadataPieceSize, 'q');
  const auto lowest_asked = [&] {
    c.send_buf.clear();
    rig.torrent->last_metadata_request_ms = 0;
    if (!router::bt_request_metadata(rig.t->net[0], rig.t->engine(0), *rig.t->session(0), rig.stream_of(c),
                                     *rig.torrent, c, ntcp2_net::read_now())) {
      return std::string("none");
    }
    const auto asked = sent_ext(c.send_buf);
    return asked.size() == 1 ? asked[0].second : std::string("?");
  };
  const auto ask_for = [](int k) { return "d8:msg_typei0e5:piecei" + std::to_string(k) + "ee"; };
  for (const std::size_t k : {4u, 0u, 2u}) {
    rig.ask(c, k);
    rig.deliver(c, 2, data_msg(k, total, piece));
  }
  EXPECT_EQ(lowest_asked(), ask_for(1));
  rig.ask(c, 1);
  rig.deliver(c, 2, data_msg(1, total, piece));
  EXPECT_EQ(lowest_asked(), ask_for(3));
}

TEST(Extensions, PeerExchangeAddsNewPeersOnly) {
  ExtRig rig(std::string(40, '5'));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(5));
  const common::Hash known = hash_of(0x40);
  router::bt_add_known_peer(*rig.torrent, known, rig.t->dest(0));
  const common::Hash own_hash = rig.t->dest(0);
  const std::string own(own_hash.bytes.begin(), own_hash.bytes.end());
  const std::string a(32, '\x41');
  const std::string added = a + std::string(known.bytes.begin(), known.bytes.end()) + own + std::string(6, 'z');
  rig.deliver(c, 1, "d5:added" + std::to_string(added.size()) + ":" + added + "e");
  ASSERT_EQ(rig.torrent->known_peers.size(), 2u);
  EXPECT_EQ(rig.torrent->known_peers[1], hash_of(0x41));
  EXPECT_EQ(rig.t->engine(0).dht.peers_discovered, 1u);

  // Sending: every 30 s, the known peers other than the connection's own.
  rig.deliver(c, 0, handshake("7:i2p_pexi7e"));
  c.send_buf.clear();
  ASSERT_TRUE(router::bt_add_known_peer(*rig.torrent, c.peer, own_hash));
  const ntcp2_net::Now now = ntcp2_net::read_now();
  EXPECT_TRUE(router::bt_send_pex(rig.t->net[0], rig.t->engine(0), *rig.t->session(0), *rig.torrent, now));
  const auto sent = sent_ext(c.send_buf);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 7);
  EXPECT_EQ(sent[0].second, "d5:added64:" + std::string(known.bytes.begin(), known.bytes.end()) + a + "e");
  ntcp2_net::Now soon = now;
  soon.mono_ms += 29'999;
  EXPECT_FALSE(router::bt_send_pex(rig.t->net[0], rig.t->engine(0), *rig.t->session(0), *rig.torrent, soon));
  soon.mono_ms += 1;
  EXPECT_TRUE(router::bt_send_pex(rig.t->net[0], rig.t->engine(0), *rig.t->session(0), *rig.torrent, soon));
}

// With more known peers than a message carries, each connection gets the first 50 of the
// others in their order, its own peer passed over wherever it stands among them.
TEST(Extensions, PeerExchangeSendsTheFirstFiftyOthers) {
  ExtRig rig(std::string(40, '6'));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& early = rig.add_peer(hash_of(0x70 + 10));
  router::TorrentPeerConn& late = rig.add_peer(hash_of(0x70 + 55));
  const common::Hash own = rig.t->dest(0);
  for (std::uint8_t i = 0; i < 60; ++i) ASSERT_TRUE(router::bt_add_known_peer(*rig.torrent, hash_of(0x70 + i), own));
  rig.deliver(early, 0, handshake("7:i2p_pexi7e"));
  rig.deliver(late, 0, handshake("7:i2p_pexi8e"));
  early.send_buf.clear();
  late.send_buf.clear();
  ASSERT_TRUE(
      router::bt_send_pex(rig.t->net[0], rig.t->engine(0), *rig.t->session(0), *rig.torrent, ntcp2_net::read_now()));
  const auto added = [](std::uint8_t from, std::uint8_t to, std::uint8_t skip) {
    std::string out;
    for (std::uint8_t i = from; i < to; ++i) {
      if (i != skip) out += std::string(32, static_cast<char>(0x70 + i));
    }
    return "d5:added1600:" + out + "e";
  };
  const auto to_early = sent_ext(early.send_buf);
  ASSERT_EQ(to_early.size(), 1u);
  EXPECT_EQ(to_early[0], (std::pair<int, std::string>(7, added(0, 51, 10))));
  const auto to_late = sent_ext(late.send_buf);
  ASSERT_EQ(to_late.size(), 1u);
  EXPECT_EQ(to_late[0], (std::pair<int, std::string>(8, added(0, 50, 255))));
}

// --- Metadata counts only from whom it was asked ----------------------------------------------

// An info dictionary of two metadata pieces (20,078 bytes), written by hand: 1,000 pieces of
// 16 KiB, keys in bytewise order.
Bytes two_piece_info() {
  std::string pieces;
  for (int i = 0; i < 20000; ++i) pieces.push_back(static_cast<char>('a' + i % 23));
  const std::string dict =
      "d6:lengthi16384000e4:name8:two.data12:piece lengthi16384e6:pieces20000:" + pieces + "e";
  return to_bytes(dict);
}

// The metadata pieces asked of the connection since its send buffer was last read: the
// requests are read back by hand ("d8:msg_typei0e5:piecei" k "ee"), so a request in any other
// form fails the test.
std::vector<std::size_t> asked_pieces(router::TorrentPeerConn& c) {
  std::vector<std::size_t> out;
  const std::string head = "d8:msg_typei0e5:piecei";
  for (const auto& [id, payload] : sent_ext(c.send_buf)) {
    if (id != 2) continue;
    EXPECT_TRUE(payload.starts_with(head) && payload.ends_with("ee")) << payload;
    out.push_back(std::stoul(payload.substr(head.size(), payload.size() - head.size() - 2)));
  }
  c.send_buf.clear();
  return out;
}

// A peer of the fetch: it answers each request with the piece of its dictionary (the real one,
// or junk of the same length).
struct MetaPeer {
  router::TorrentPeerConn* conn = nullptr;
  Bytes dict;
};

void answer(ExtRig& rig, MetaPeer& p, const ntcp2_net::Now& now) {
  for (const std::size_t k : asked_pieces(*p.conn)) {
    const ByteView whole(p.dict);
    const std::size_t from = k * router::kMetadataPieceSize;
    const std::size_t len = std::min(router::kMetadataPieceSize, whole.size() - from);
    rig.deliver(*p.conn, 2, data_msg(k, whole.size(), whole.subspan(from, len)), now);
  }
}

// The engine's rounds: every 2,500 ms each connection, in `order`, may be asked, and then the
// peers answer what they were asked. True once the metainfo is installed.
bool fetch_rounds(ExtRig& rig, std::vector<MetaPeer*> order, ntcp2_net::Now& now, int rounds) {
  for (int i = 0; i < rounds && !rig.torrent->meta; ++i) {
    now.mono_ms += router::kMetadataRequestIntervalMs;
    for (MetaPeer* p : order) {
      if (router::peer_state(*p->conn) == PeerConnState::Connected) rig.request(*p->conn, now);
    }
    for (MetaPeer* p : order) answer(rig, *p, now);
  }
  return rig.torrent->meta.has_value();
}

// A handshake that speaks ut_metadata and gives the dictionary's size.
std::string sized_handshake(const Bytes& info) {
  return handshake("11:ut_metadatai2e", "13:metadata_sizei" + std::to_string(info.size()) + "e");
}

// Piece 0 is asked of the honest peer and piece 1 of the junk one, and both answer: the set of
// both peers' pieces fails its check.
void fail_mixed_set(ExtRig& rig, MetaPeer& honest, MetaPeer& junk, ntcp2_net::Now& now) {
  ASSERT_TRUE(rig.request(*honest.conn, now));
  answer(rig, honest, now);
  now.mono_ms += router::kMetadataRequestIntervalMs;
  ASSERT_TRUE(rig.request(*junk.conn, now));
  answer(rig, junk, now);
  EXPECT_FALSE(rig.torrent->meta);
  EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
  EXPECT_TRUE(rig.torrent->metadata_fetch.single_source);
}

// Two honest peers give the size; a third gives none and sends one junk piece of the right
// length that nobody asked of it. Its piece is dropped and counted as an unasked block, no
// honest peer is blamed, and the fetch completes as it does without the junk piece.
TEST(MetadataAsks, UnaskedPieceBlamesNoHonestPeer) {
  const Bytes info = two_piece_info();
  ASSERT_EQ((info.size() + 16383) / 16384, 2u);
  for (const bool junk : {true, false}) {
    SCOPED_TRACE(junk ? "junk piece" : "no junk piece");
    ExtRig rig(encoding::hex_encode(crypto::sha1(info)));
    ASSERT_TRUE(rig.t);
    MetaPeer a{&rig.add_peer(hash_of(0xa1)), info};
    MetaPeer j{&rig.add_peer(hash_of(0xa2)), seeded_bytes(info.size(), 5)};
    MetaPeer b{&rig.add_peer(hash_of(0xa3)), info};
    rig.deliver(*a.conn, 0, sized_handshake(info));
    rig.deliver(*j.conn, 0, handshake("11:ut_metadatai2e"));
    rig.deliver(*b.conn, 0, sized_handshake(info));
    ntcp2_net::Now now = ntcp2_net::read_now();
    if (junk) {
      const ByteView last = ByteView(j.dict).subspan(16384);
      rig.deliver(*j.conn, 2, data_msg(1, info.size(), last), now);
    }
    EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
    EXPECT_EQ(j.conn->unasked_blocks, junk ? 1u : 0u);
    ASSERT_TRUE(fetch_rounds(rig, {&a, &j, &b}, now, 8)) << rig.torrent->error;
    EXPECT_EQ(rig.torrent->info_bytes, info);
    for (const MetaPeer* p : {&a, &j, &b}) {
      EXPECT_FALSE(router::bt_peer_backed_off(rig.torrent->backoff, p->conn->peer, now.mono_ms));
      EXPECT_EQ(router::peer_state(*p->conn), PeerConnState::Connected);
    }
  }
}

// A set of two peers' pieces that fails blames neither; it is asked again of one peer alone,
// and only a peer whose own whole set failed is backed off. Whichever peer is asked first, the
// honest one's set completes the fetch.
TEST(MetadataAsks, MixedSetThatFailsIsAskedOfOnePeerAtATime) {
  const Bytes info = two_piece_info();
  struct Case {
    const char* name;
    bool junk_first;  // after the failure the junk peer is visited first, and becomes the owner
  };
  for (const Case& c : {Case{"junk peer owns the next set", true}, Case{"honest peer owns the next set", false}}) {
    SCOPED_TRACE(c.name);
    ExtRig rig(encoding::hex_encode(crypto::sha1(info)));
    ASSERT_TRUE(rig.t);
    MetaPeer honest{&rig.add_peer(hash_of(0xb1)), info};
    MetaPeer junk{&rig.add_peer(hash_of(0xb2)), seeded_bytes(info.size(), 6)};
    rig.deliver(*honest.conn, 0, sized_handshake(info));
    rig.deliver(*junk.conn, 0, sized_handshake(info));
    ntcp2_net::Now now = ntcp2_net::read_now();
    ASSERT_NO_FATAL_FAILURE(fail_mixed_set(rig, honest, junk, now));
    for (const MetaPeer* p : {&honest, &junk}) {
      EXPECT_FALSE(router::bt_peer_backed_off(rig.torrent->backoff, p->conn->peer, now.mono_ms));
    }

    MetaPeer& first = c.junk_first ? junk : honest;
    MetaPeer& second = c.junk_first ? honest : junk;
    ASSERT_TRUE(fetch_rounds(rig, {&first, &second}, now, 12)) << rig.torrent->error;
    EXPECT_EQ(rig.torrent->info_bytes, info);
    EXPECT_EQ(router::bt_peer_backed_off(rig.torrent->backoff, junk.conn->peer, now.mono_ms), c.junk_first);
    EXPECT_FALSE(router::bt_peer_backed_off(rig.torrent->backoff, honest.conn->peer, now.mono_ms));
  }
}

// While one peer owns the set no other is asked; an owner that answers nothing for a request
// time-out is released, and another peer is asked for the set from piece 0.
TEST(MetadataAsks, SilentOwnerIsReleased) {
  const Bytes info = two_piece_info();
  ExtRig rig(encoding::hex_encode(crypto::sha1(info)));
  ASSERT_TRUE(rig.t);
  MetaPeer silent{&rig.add_peer(hash_of(0xc1)), info};
  MetaPeer honest{&rig.add_peer(hash_of(0xc2)), info};
  MetaPeer junk{&rig.add_peer(hash_of(0xc3)), seeded_bytes(info.size(), 7)};
  for (MetaPeer* p : {&silent, &honest, &junk}) rig.deliver(*p->conn, 0, sized_handshake(info));
  ntcp2_net::Now now = ntcp2_net::read_now();
  ASSERT_NO_FATAL_FAILURE(fail_mixed_set(rig, honest, junk, now));

  // The silent peer is visited first and owns the set: the others are not asked.
  const std::uint64_t owned_at = now.mono_ms + router::kMetadataRequestIntervalMs;
  while (now.mono_ms + router::kMetadataRequestIntervalMs < owned_at + router::kMetadataRequestTimeoutMs) {
    now.mono_ms += router::kMetadataRequestIntervalMs;
    for (MetaPeer* p : {&silent, &honest, &junk}) rig.request(*p->conn, now);
    EXPECT_EQ(asked_pieces(*silent.conn), std::vector<std::size_t>{0});
    EXPECT_TRUE(asked_pieces(*honest.conn).empty());
    EXPECT_TRUE(asked_pieces(*junk.conn).empty());
  }
  // Its time-out passed: the honest peer, visited next, is asked and completes the set.
  now.mono_ms = owned_at + router::kMetadataRequestTimeoutMs;
  EXPECT_FALSE(rig.request(*silent.conn, now));
  EXPECT_TRUE(rig.request(*honest.conn, now));
  EXPECT_EQ(asked_pieces(*honest.conn), std::vector<std::size_t>{0});
  // The silent peer's answer, come too late, is dropped without counting against it.
  rig.deliver(*silent.conn, 2, data_msg(0, info.size(), ByteView(info).first(16384)), now);
  EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
  EXPECT_EQ(silent.conn->unasked_blocks, 0u);
  rig.torrent->last_metadata_request_ms = 0;
  EXPECT_TRUE(rig.request(*honest.conn, now));
  EXPECT_EQ(asked_pieces(*honest.conn), std::vector<std::size_t>{0});
  rig.deliver(*honest.conn, 2, data_msg(0, info.size(), ByteView(info).first(16384)), now);
  ASSERT_TRUE(fetch_rounds(rig, {&silent, &honest, &junk}, now, 4));
  EXPECT_EQ(rig.torrent->info_bytes, info);
}

// An answer counts only while its request to that same peer is open: a late one is dropped
// without counting against the peer; one nobody asked of it (another piece, a piece asked of
// another peer, a second copy) is dropped and counted as an unasked block.
TEST(MetadataAsks, AnswerCountsOnlyWhileItsRequestToThatPeerIsOpen) {
  const std::size_t total = 3 * router::kMetadataPieceSize;
  const Bytes piece(router::kMetadataPieceSize, 'q');
  struct Case {
    const char* name;
    int asked_of;  // 0: the sender, 1: the other peer, -1: nobody
    std::size_t asked_piece;
    std::uint64_t after_ms;  // from the request to the answer
    int copies;
    std::size_t taken;
    std::uint32_t unasked;
  };
  const std::uint64_t open = router::kMetadataRequestTimeoutMs - 1;
  const Case cases[] = {
      {"answer in time", 0, 1, open, 1, 1, 0},
      {"answer too late", 0, 1, router::kMetadataRequestTimeoutMs, 1, 0, 0},
      {"asked of another peer", 1, 1, 0, 1, 0, 1},
      {"another piece asked", 0, 2, 0, 1, 0, 1},
      {"never asked", -1, 1, 0, 1, 0, 1},
      {"second copy", 0, 1, 0, 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtRig rig(std::string(40, '8'));
    ASSERT_TRUE(rig.t);
    router::TorrentPeerConn& sender = rig.add_peer(hash_of(0xd1));
    router::TorrentPeerConn& other = rig.add_peer(hash_of(0xd2));
    ntcp2_net::Now now = ntcp2_net::read_now();
    if (c.asked_of >= 0) rig.ask(c.asked_of == 0 ? sender : other, c.asked_piece, now);
    now.mono_ms += c.after_ms;
    for (int i = 0; i < c.copies; ++i) rig.deliver(sender, 2, data_msg(1, total, piece), now);
    EXPECT_EQ(rig.torrent->metadata_pieces.size(), c.taken);
    EXPECT_EQ(rig.torrent->metadata_size, c.taken ? static_cast<std::int32_t>(total) : 0);
    EXPECT_EQ(sender.unasked_blocks, c.unasked);
    EXPECT_EQ(other.unasked_blocks, 0u);
  }
}

// Data nobody asked for counts with the peer's unasked blocks: at the limit it is closed and
// refused as a peer sending unasked blocks is.
TEST(MetadataAsks, UnaskedDataClosesAPeerAtTheLimit) {
  ExtRig rig(std::string(40, '9'));
  ASSERT_TRUE(rig.t);
  router::TorrentPeerConn& c = rig.add_peer(hash_of(0xe1));
  c.unasked_blocks = router::kMaxUnaskedBlocksPerPeer - 2;  // blocks of pieces sent unasked before
  const ntcp2_net::Now now = ntcp2_net::read_now();
  rig.deliver(c, 2, data_msg(0, 1, to_bytes("x")), now);
  EXPECT_EQ(router::peer_state(c), PeerConnState::Connected);
  rig.deliver(c, 2, data_msg(0, 1, to_bytes("x")), now);
  EXPECT_EQ(router::peer_state(c), PeerConnState::Closed);
  EXPECT_EQ(c.close_reason, "too many unasked blocks");
  EXPECT_TRUE(router::bt_peer_refused(rig.torrent->backoff, c.peer, now.mono_ms));
  EXPECT_TRUE(rig.torrent->metadata_pieces.empty());
}

// --- Across routers ---------------------------------------------------------------------

TEST(ExtensionsNetwork, MagnetFindsTheSeederByDhtFetchesMetadataAndCompletes) {
  auto t = TorrentNet::create(3);
  ASSERT_TRUE(t);
  const BigInfo info = big_info(*t, 2, "album");
  ASSERT_GT(info.meta.info_bytes.size(), 2 * router::kMetadataPieceSize);
  auto hex = t->net[2].add_torrent_bytes(info.torrent_file, "", ntcp2_net::read_now());
  ASSERT_TRUE(hex);
  ASSERT_TRUE(t->engine(2).torrents.front().completed);
  ASSERT_TRUE(t->net[2].enqueue_dht_bootstrap(t->engine(2), t->dest(1), 6881, ntcp2_net::read_now()));
  ASSERT_TRUE(t->net[0].add_torrent_magnet(
      "magnet:?xt=urn:btih:" + *hex + "&dht=" + t->session(1)->b32_address + ":6881", "", ntcp2_net::read_now()));
  router::ActiveTorrent& leech = t->engine(0).torrents.front();
  ASSERT_TRUE(t->run([&] { return leech.completed; }, 120'000))
      << "meta=" << leech.meta.has_value() << " peers=" << leech.known_peers.size() << " error=" << leech.error;
  EXPECT_EQ(leech.info_bytes, info.meta.info_bytes);
  EXPECT_EQ(leech.name, "album");
  for (const char* i : {"1000", "1239"}) {
    const std::string fname = std::string("file-") + i + "-" + std::string(120, 'n');
    EXPECT_EQ(bt_test::ReadFile(t->folders[0] / "album" / fname), bt_test::ReadFile(t->folders[2] / "album" / fname));
  }
}

TEST(ExtensionsNetwork, PeerExchangeSpreadsAThirdPeer) {
  auto t = TorrentNet::create(3);
  ASSERT_TRUE(t);
  const Bytes content = seeded_bytes(200 * 1024, 3);
  const Bytes file = t->make_torrent(0, "pex.bin", content, 15);
  ASSERT_TRUE(t->net[0].add_torrent_bytes(file, "", ntcp2_net::read_now()));
  ASSERT_TRUE(t->net[1].add_torrent_bytes(file, "", ntcp2_net::read_now()));
  ASSERT_TRUE(t->net[2].add_torrent_bytes(file, "", ntcp2_net::read_now()));
  // Router 1 knows the seeder; router 2 knows only router 1.
  router::bt_add_known_peer(t->engine(1).torrents.front(), t->dest(0), t->dest(1));
  router::bt_add_known_peer(t->engine(2).torrents.front(), t->dest(1), t->dest(2));
  const router::ActiveTorrent& third = t->engine(2).torrents.front();
  auto knows_seeder = [&] {
    return std::find(third.known_peers.begin(), third.known_peers.end(), t->dest(0)) != third.known_peers.end();
  };
  // The first list goes out once a connection has its extension handshake: the test
  // passes the 30 s period by moving the last send back.
  ASSERT_TRUE(t->run(knows_seeder, 60'000, [&](std::size_t i, const ntcp2_net::Now& now) {
    router::ActiveTorrent& tor = t->engine(i).torrents.front();
    if (tor.last_pex_ms != 0 && tor.last_pex_ms + 30'000 > now.mono_ms) tor.last_pex_ms = now.mono_ms - 30'000;
  }));
  EXPECT_TRUE(t->run([&] { return t->engine(2).torrents.front().completed; }, 120'000));
}

}  // namespace
}  // namespace torrent_test
