// The engine record and its registry: creation with the session "__torrent__", adds from
// .torrent files (made by mktorrent and libtorrent) and magnets, re-verification of what is
// on disk, lookups, pause and remove, the bounds, and the small helpers' tables.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <set>

#include "bittorrent/dht_table.h"
#include "tests/torrent/engine_fixture.h"

namespace torrent_test {
namespace {

namespace fs = std::filesystem;
using router::ActiveTorrent;

// Extends the shared engine fixture with a helper that builds a real three-file torrent and keeps
// the files' bytes, joined in order, in whole, so later checks can compare counts with the content
// size.
class Registry : public EngineFixture {
 protected:
  // mktorrent's torrent over a 3-file folder "set" (100,000 bytes in 32 KiB pieces) under
  // the engine's folder, and the bytes of its files in order.
  Bytes mktorrent_over_files() {
    // The sub folder must exist before its two files are written into it.
    fs::create_directories(folder / "set" / "sub");
    const std::pair<const char*, std::size_t> files[] = {
        {"a.bin", 40'000}, {"sub/b.bin", 10'000}, {"sub/c.bin", 50'000}};
    // v is a byte, so it wraps after 255 and keeps counting across files: the three files form one
    // counting run of 100,000 bytes.
    std::uint8_t v = 1;
    for (const auto& [name, size] : files) {
      Bytes data(size);
      for (auto& b : data) b = v++;
      bt_test::WriteFile(folder / "set" / name, data);
      // whole follows the order of the list: a.bin covers bytes 0 to 39,999, sub/b.bin 40,000 to
      // 49,999 and sub/c.bin the rest. The damage test below relies on these offsets.
      whole.insert(whole.end(), data.begin(), data.end());
    }
    const fs::path out = tmp.path() / "set.torrent";
    // -l 15 gives pieces of 2^15 = 32,768 bytes, so 100,000 bytes make 4 pieces (3 × 32,768 =
    // 98,304, and the last holds 1,696). -a gives the torrent exactly one announce URL.
    EXPECT_TRUE(bt_test::Run("mktorrent -l 15 -a http://tracker.i2p/a -o " + out.string() + " " +
                             (folder / "set").string() + " >/dev/null"));
    return bt_test::ReadFile(out);
  }
  Bytes whole;
};

// Checks the engine that the fixture enabled: its session, identity, folder, first publish and DHT
// identity.
TEST_F(Registry, EngineAndItsSession) {
  const router::TorrentEngine& e = engine();
  EXPECT_EQ(e.session_id, "__torrent__");
  // Only the first 8 bytes of the peer id are fixed, as a client prefix. The rest is not checked.
  EXPECT_EQ(std::string(e.peer_id.begin(), e.peer_id.begin() + 8), "-OI0100-");
  EXPECT_EQ(e.download_dir, folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  // One publish happened while enabling, at the fixture's own time.
  EXPECT_EQ(e.publish_gen, 1);
  EXPECT_EQ(e.last_publish_ms, now.mono_ms);
  // The DHT node id must follow the rule tied to the session's destination hash and port 6881.
  EXPECT_TRUE(bittorrent::dht_node_id_follows_rule(e.dht.node_id, session->dest_hash, 6881));
  EXPECT_EQ(e.dht.own_hash, session->dest_hash);
  EXPECT_TRUE(session->streams.has_value());
  EXPECT_TRUE(session->ratchet.has_value());
  EXPECT_EQ(router::torrent_b32_address(r().sessions), session->dest_hash.to_b32_address());
  // Recorded so the later calls can be shown to add no session.
  const std::size_t sessions = r().sessions.size();

  // Again with no folder: nothing changes; with one between blanks and ending in "/", it
  // becomes the default, created.
  ASSERT_TRUE(r().enable_torrent_engine("", now));
  // An empty folder argument keeps the current download folder.
  EXPECT_EQ(engine().download_dir, folder.string());
  const fs::path other = tmp.path() / "other";
  // The surrounding blanks are trimmed and the trailing slash dropped, so download_dir equals
  // other.string() exactly.
  ASSERT_TRUE(r().enable_torrent_engine(" \t" + other.string() + "/ \n", now));
  EXPECT_EQ(engine().download_dir, other.string());
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_EQ(r().sessions.size(), sessions) << "one session, whatever the calls";

  // A folder that cannot be made fails with the platform's error.
  bt_test::WriteFile(tmp.path() / "file", Bytes{1});
  // "file" is a regular file, so a folder beneath it cannot be created. The failure comes back as
  // a RouterError::Net error.
  auto bad = r().enable_torrent_engine((tmp.path() / "file" / "sub").string(), now);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(RouterError::Net));
}

TEST_F(Registry, AddFromFilesOnDiskAndAgain) {
  const Bytes file = mktorrent_over_files();
  // The empty folder argument selects the engine's folder, where the helper already wrote the
  // files. The add therefore finds them complete.
  auto hex = r().add_torrent_bytes(file, "", now);
  ASSERT_TRUE(hex) << to_string(hex.error());
  ASSERT_EQ(engine().torrents.size(), 1u);
  ActiveTorrent& t = engine().torrents[0];
  EXPECT_EQ(*hex, t.info_hash_hex);
  EXPECT_EQ(t.name, "set");
  EXPECT_TRUE(t.completed) << "the files were already there";
  EXPECT_EQ(t.downloaded, whole.size());
  // have holds one byte per piece, with 1 meaning verified. count() is the number of held pieces.
  EXPECT_EQ(t.have, Bytes(4, 1));
  EXPECT_EQ(t.have.count(), 4u);
  EXPECT_EQ(t.trackers.size(), 1u);
  // Once the metainfo is known, metadata_size is the length of the info dictionary.
  EXPECT_EQ(t.metadata_size, static_cast<std::int32_t>(t.info_bytes.size()));
  // After the add, the engine's own DHT table lists our destination as a live peer for the info
  // hash.
  EXPECT_EQ(engine().dht.live_peers(t.info_hash, now.wall_ms), std::vector<common::Hash>{session->dest_hash});

  // Added again: same key, one torrent, resumed, not verified again.
  t.paused = true;
  // An odd value that a fresh verification would overwrite with 100,000, so keeping it shows the
  // re-add skipped verification.
  t.downloaded = 12345;
  auto again = r().add_torrent_bytes(file, (tmp.path() / "elsewhere").string(), now);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hex);
  ASSERT_EQ(engine().torrents.size(), 1u);
  EXPECT_FALSE(engine().torrents[0].paused);
  EXPECT_EQ(engine().torrents[0].downloaded, 12345u);
  EXPECT_EQ(engine().torrents[0].download_dir, folder.string());

  // A damaged piece on disk is found missing at the next verification.
  whole[40'000 + 5] ^= 0xFF;
  Bytes b = bt_test::ReadFile(folder / "set" / "sub" / "b.bin");
  b[5] ^= 0xFF;
  bt_test::WriteFile(folder / "set" / "sub" / "b.bin", b);
  // A separate record is verified from scratch, so the registered torrent stays untouched.
  ActiveTorrent fresh;
  fresh.download_dir = folder.string();
  EXPECT_FALSE(router::bt_init_torrent_metainfo(fresh, *engine().torrents[0].meta));
  EXPECT_EQ(fresh.have, (Bytes{1, 0, 1, 1}));  // byte 40,005 lies in piece 1
  EXPECT_EQ(fresh.have.count(), 3u);
  // 100,000 − 32,768 = 67,232: the lost piece 1 is a full-length piece.
  EXPECT_EQ(fresh.downloaded, whole.size() - 32768);
}

TEST_F(Registry, MagnetThenTorrentInstallsTheMetainfo) {
  const Bytes file = mktorrent_over_files();
  auto meta = bittorrent::parse_torrent_file(file);
  ASSERT_TRUE(meta);
  const std::string hex = encoding::hex_encode(meta->info_hash);
  std::string upper = hex;
  // The magnet carries the hash in upper case, yet the key returned is the lower-case hex.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto added =
      r().add_torrent_magnet("magnet:?xt=urn:btih:" + upper + "&dn=early+name&tr=http://tr.i2p/announce", "", now);
  ASSERT_TRUE(added) << to_string(added.error());
  EXPECT_EQ(*added, hex);
  ActiveTorrent& t = engine().torrents.at(0);
  EXPECT_EQ(t.name, "early name");
  EXPECT_FALSE(t.meta.has_value());
  // Without metainfo the piece count is unknown, so have stays empty.
  EXPECT_TRUE(t.have.empty());
  EXPECT_EQ(t.have.count(), 0u);
  EXPECT_EQ(t.trackers.size(), 1u);

  // The .torrent fills in the same record in place. The torrent list does not grow, so the
  // reference t stays valid.
  ASSERT_TRUE(r().add_torrent_bytes(file, (tmp.path() / "later").string(), now));
  ASSERT_EQ(engine().torrents.size(), 1u);
  EXPECT_EQ(t.name, "set");
  EXPECT_TRUE(t.completed);
  EXPECT_EQ(t.download_dir, folder.string()) << "the first folder stays";
  // The magnet's tracker and mktorrent's announce URL differ, so both are kept.
  EXPECT_EQ(t.trackers.size(), 2u);
}

// Each message starts with the router's prefix, followed by the text from bt_err_msg (see
// ErrorTexts below).
TEST_F(Registry, RefusedAdds) {
  struct Case {
    const char* name;
    bool magnet;
    std::string input;
    std::string message_prefix;
  };
  // "d8:announce3:urle" is valid bencode, a dictionary with no info key, so it fails later than
  // the first case.
  const Case cases[] = {
      {"not bencode", false, "hello", "invalid .torrent metainfo: invalid bencode: "},
      {"no info", false, "d8:announce3:urle", "invalid .torrent metainfo: "},
      {"not a magnet", true, "http://x.i2p/", "invalid magnet URI: invalid magnet: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added =
        c.magnet ? r().add_torrent_magnet(c.input, "", now) : r().add_torrent_bytes(to_bytes(c.input), "", now);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().is(RouterError::Message));
    EXPECT_TRUE(std::string(added.error().message()).starts_with(c.message_prefix)) << added.error().message();
  }
  EXPECT_TRUE(engine().torrents.empty()) << "a failure leaves no torrent behind";
}

// Two files that land on one name would overwrite each other: refused when added, naming
// both. The torrent is libtorrent's (no file system can hold its files for mktorrent).
TEST_F(Registry, CollidingNamesAreRefusedAtAdd) {
  const auto torrent = bt_test::CollidingTorrent(tmp.path());
  ASSERT_TRUE(torrent.has_value());
  auto added = r().add_torrent_bytes(*torrent, "", now);
  ASSERT_FALSE(added);
  EXPECT_EQ(bt_test::Message(added.error()),
            "conflicting file paths in torrent: \"t/a:b\" and \"t/a|b\" are both written as \"t/a_b\"");
  EXPECT_TRUE(engine().torrents.empty());
}

// Fills the list with 256 records that have distinct placeholder hashes, then shows that a real
// add is refused at the bound.
TEST_F(Registry, AtMost256Torrents) {
  for (int i = 0; i < 256; ++i) {
    ActiveTorrent t;
    t.info_hash.assign(20, static_cast<std::uint8_t>(i));
    t.info_hash[1] = 0xAB;
    engine().torrents.push_back(std::move(t));
  }
  auto added = r().add_torrent_bytes(mktorrent_over_files(), "", now);
  ASSERT_FALSE(added);
  // The message names the bound.
  EXPECT_EQ(added.error().message(), "too many torrents (256)");
  EXPECT_EQ(engine().torrents.size(), 256u);
}

// Lookups by hex and by raw hash, followed by pause and remove, which keep or drop the torrent's
// state.
TEST_F(Registry, FindPauseRemove) {
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  t.have[1] = 1;
  t.downloaded = 5;
  t.active_pieces.push_back(router::bt_new_active_piece(0, kPieceLength));
  t.peers.push_back(connected(0x40));
  const std::string hex = t.info_hash_hex;
  // Lookup by hex accepts surrounding whitespace and upper case. A 39-character prefix matches
  // nothing, because the match is not by prefix.
  std::string upper = " \t" + hex + "\r\n";
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(router::bt_find_torrent_by_hex(engine(), upper), &t);
  EXPECT_EQ(router::bt_find_torrent_by_hex(engine(), hex.substr(0, 39)), nullptr);
  EXPECT_EQ(router::bt_find_torrent_by_ih(engine().torrents, t.info_hash), &t);
  // A 19-byte prefix of the info hash finds no torrent.
  EXPECT_EQ(router::bt_find_torrent_by_ih(engine().torrents, ByteView(t.info_hash).first(19)), nullptr);

  // Saved before pausing, because pause empties peers.
  const std::uint32_t sid = t.peers[0].stream_id;
  // Pause drops the connections and their streams, but keeps have, downloaded and the partly
  // fetched pieces for a later resume.
  EXPECT_TRUE(r().pause_torrent(upper, now));
  EXPECT_TRUE(t.paused);
  EXPECT_TRUE(t.peers.empty());
  EXPECT_EQ(t.have, (Bytes{0, 1}));
  EXPECT_EQ(t.downloaded, 5u);
  EXPECT_EQ(t.active_pieces.size(), 1u);
  EXPECT_EQ(router::find_stream_by_id(session->streams->connections, sid), nullptr);
  // "00" names no torrent, so the pause reports false.
  EXPECT_FALSE(r().pause_torrent("00", now));

  EXPECT_TRUE(r().remove_torrent(hex, now));
  EXPECT_TRUE(engine().torrents.empty());
  // A second removal finds nothing and returns false.
  EXPECT_FALSE(r().remove_torrent(hex, now));
}

// A wrapped Encoding error, a Common error and a router Message error each give a fixed text
// without their inner message. The others append theirs after a prefix.
TEST(RegistryHelpers, ErrorTexts) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error(BittorrentError::Encoding, Error(EncodingError::Truncated, "x")), "encoding error"},
      {Error(BittorrentError::Krpc, "bad"), "KRPC error: bad"},
      {Error(BittorrentError::Wire, "bad"), "wire error: bad"},
      {Error(BittorrentError::Magnet, "bad"), "invalid magnet: bad"},
      {Error(BittorrentError::Metainfo, "bad"), "invalid metainfo: bad"},
      {Error(BittorrentError::Bencode, "bad"), "invalid bencode: bad"},
      {Error(BittorrentError::Common, Error(CommonError::Invalid, "x")), "I2P structure error"},
      {Error(RouterError::Message, "x"), "I2P structure error"},
  };
  for (const Case& c : cases) EXPECT_EQ(router::bt_err_msg(c.error), c.text);
}

TEST(RegistryHelpers, BitfieldsAndFrontRemoval) {
  // 0xA0 is 1010 0000, read from the high bit first, so pieces 0 and 2 are held.
  EXPECT_EQ(router::bt_decode_bitfield(Bytes{0xA0}, 3), (Bytes{1, 0, 1}));
  // Bits past the end of the data read as 0.
  EXPECT_EQ(router::bt_decode_bitfield(Bytes{0xA0}, 10), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(router::bt_decode_bitfield(Bytes{0xFF, 0xFF}, 9), Bytes(9, 1));
  // A count of 0 gives an empty vector, whatever the bytes.
  EXPECT_TRUE(router::bt_decode_bitfield(Bytes{0xFF}, 0).empty());
  // 9 entries pack into 2 bytes: the first 8 make 0xA0, and the 9th is the high bit 0x80 of the
  // second, with the unused bits left at zero.
  EXPECT_EQ(router::bt_encode_bitfield(Bytes{1, 0, 1, 0, 0, 0, 0, 0, 1}), (Bytes{0xA0, 0x80}));
  Bytes b{1, 2, 3};
  // A count of 0, or a negative one, leaves the buffer alone. A count larger than the size empties
  // it.
  router::bt_pop_front_bytes(b, 0);
  EXPECT_EQ(b, (Bytes{1, 2, 3}));
  router::bt_pop_front_bytes(b, -1);
  EXPECT_EQ(b, (Bytes{1, 2, 3}));
  router::bt_pop_front_bytes(b, 1);
  EXPECT_EQ(b, (Bytes{2, 3}));
  router::bt_pop_front_bytes(b, 9);
  EXPECT_TRUE(b.empty());
}

// Known peers against the plain rule: a peer is added unless it is the own destination or in
// the list already; at kMaxKnownPeers a newcomer of the one source that named every peer is
// refused (it would only take its own source's place), and one of another source takes the
// place of the oldest (none was reached). Each answer and the peers held are the rule's.
TEST(RegistryHelpers, KnownPeersOnceEachWithinTheBound) {
  ActiveTorrent t;
  const common::Hash own = hash_of(0xEE);
  const common::Hash other_source = hash_of(0xE1);
  std::deque<common::Hash> model;
  // Distinct for n below 65,536 through bytes 0 and 1. Byte 31 = 0x77 keeps these hashes apart
  // from own, which is all 0xEE.
  const auto numbered = [](std::size_t n) {
    std::array<std::uint8_t, 32> b{};
    b[0] = static_cast<std::uint8_t>(n);
    b[1] = static_cast<std::uint8_t>(n >> 8);
    b[31] = 0x77;
    return common::Hash::from_bytes(b).value();
  };
  // kinds exceeds the bound by 300, so the list is sure to fill.
  const std::size_t kinds = router::kMaxKnownPeers + 300;
  std::size_t refused_when_full = 0;
  for (std::size_t i = 0; i < 3 * kinds; ++i) {
    // Scrambled, every peer offered three times, the own destination now and then.
    const common::Hash peer = i % 101 == 0 ? own : numbered(i * 7919 % kinds);
    // model is the expected list, oldest first. A peer is fresh if it is not own and not already
    // held.
    const bool fresh = peer != own && std::find(model.begin(), model.end(), peer) == model.end();
    const bool want = fresh && model.size() < router::kMaxKnownPeers;
    if (want) model.push_back(peer);
    if (fresh && !want) refused_when_full += 1;
    // The return value says whether the peer was added.
    ASSERT_EQ(router::bt_add_known_peer(t, peer, own), want) << i;
    ASSERT_LE(t.known_peers.size(), router::kMaxKnownPeers);
  }
  ASSERT_GT(refused_when_full, 0u) << "the list was full";
  // Peers of another source turn the full list over, the oldest first.
  for (std::size_t i = 0; i < 5; ++i) {
    const common::Hash peer = numbered(kinds + i);
    // With a different source, a newcomer to the full list replaces the oldest entry. model
    // mirrors this with pop_front.
    ASSERT_TRUE(router::bt_add_known_peer(t, peer, own, other_source)) << i;
    model.pop_front();
    model.push_back(peer);
  }
  ASSERT_EQ(t.known_peers.size(), router::kMaxKnownPeers);
  // Compared as sets, so only membership is checked, not order.
  const std::set<common::Hash> held(t.known_peers.begin(), t.known_peers.end());
  EXPECT_EQ(held, std::set<common::Hash>(model.begin(), model.end()));
  EXPECT_FALSE(t.known_peers.contains(own));
}

// Many URLs at once give the trackers that adding them one by one gives, in the same order.
TEST(RegistryHelpers, TrackerUrlsAtOnceAsOneByOne) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < 900; ++i) {
    // 37 and 300 share no factor, so over 900 steps each n from 0 to 299 appears exactly three
    // times. This gives every URL two duplicates.
    const std::size_t n = i * 37 % 300;
    urls.push_back(n % 5 == 0   ? "udp://t" + std::to_string(n) + ".i2p/a"
                   : n % 7 == 0 ? "http://tracker.i2p/announce"
                                : "http://t" + std::to_string(n) + ".i2p/" + std::string(n % 2 == 0 ? 30 : 1, 'a'));
  }
  ActiveTorrent at_once, one_by_one;
  for (ActiveTorrent* t : {&at_once, &one_by_one}) {
    // Both records start with the same two trackers. The shared announce URL that n % 7 == 0
    // produces is then a duplicate of an existing entry from the start.
    router::bt_add_tracker_url(*t, "http://tracker.i2p/announce");
    router::bt_add_tracker_url(*t, "http://t1.i2p/a");
  }
  router::bt_add_tracker_urls(at_once, urls);
  for (const std::string& url : urls) router::bt_add_tracker_url(one_by_one, url);
  ASSERT_EQ(at_once.trackers.size(), one_by_one.trackers.size());
  // More than 100 trackers remain, so the comparison covers many entries.
  ASSERT_GT(at_once.trackers.size(), 100u);
  for (std::size_t i = 0; i < at_once.trackers.size(); ++i) {
    EXPECT_EQ(at_once.trackers[i].url, one_by_one.trackers[i].url) << i;
    EXPECT_EQ(at_once.trackers[i].host, one_by_one.trackers[i].host) << i;
    EXPECT_EQ(at_once.trackers[i].path, one_by_one.trackers[i].path) << i;
  }
}

TEST(RegistryHelpers, TrackerUrls) {
  ActiveTorrent t;
  for (const char* url :
       {"http://tracker.i2p/announce", "http://Tracker.I2P:8080/a?b=c", "https://x.i2p/a", "udp://x.i2p:80",
        "http://example.com/announce", "http://.i2p/", "http://x.i2p:0/", "http://tracker.i2p/announce"}) {
    router::bt_add_tracker_url(t, url);
  }
  // Of the 8 URLs, 6 are dropped: https, udp, a host outside .i2p, the empty label, port 0 and the
  // repeat.
  ASSERT_EQ(t.trackers.size(), 2u);
  EXPECT_EQ(t.trackers[0].host, "tracker.i2p");
  // Without an explicit port, 80 is assumed.
  EXPECT_EQ(t.trackers[0].port, 80u);
  EXPECT_EQ(t.trackers[0].path, "/announce");
  EXPECT_EQ(t.trackers[1].host, "tracker.i2p");
  EXPECT_EQ(t.trackers[1].port, 8080u);
  EXPECT_EQ(t.trackers[1].path, "/a?b=c");
  // The host is lower-cased for use, but url keeps the text as it was given.
  EXPECT_EQ(t.trackers[1].url, "http://Tracker.I2P:8080/a?b=c");
}

}  // namespace
}  // namespace torrent_test
