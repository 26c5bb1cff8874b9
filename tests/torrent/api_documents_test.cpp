// The torrent API's GET documents, fetched over the loopback socket and read by python's json
// module: compact, members in their order, every value as the records hold it. The engine's
// records are filled by hand here so that each state of a torrent and a peer appears.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encoding/text.h"
#include "tests/torrent/api_test_support.h"

namespace router {
namespace {

using api_test::ApiRouter;
using api_test::json_members;
using api_test::talk;

// One member of a dumped object; value is already the text the dump prints for it, so strings
// carry their quotes and nested objects or arrays appear as {n} or [n].
struct Member {
  std::string key;
  std::string value;
};
using Members = std::vector<Member>;

// Adds quotes but no escaping, so it is only given text that needs none, such as b32 names and hex
// digits; names that need escapes are written out in full further down.
std::string json_str(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Concatenates n copies of s; times("fe", 20) gives the 40 hex digits of twenty 0xfe bytes.
std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Appends the lines of an object's members under a path, as api_json_dump.py prints them.
void add_lines(std::vector<std::string>& lines, const std::string& path, const Members& members) {
  // The object's own line carries its member count, e.g. "={2}" for the root, whose path is empty;
  // each member then follows as path.key=value.
  lines.push_back(path + "={" + std::to_string(members.size()) + "}");
  for (const Member& m : members) lines.push_back(path + "." + m.key + "=" + m.value);
}

// Sends a GET over the loopback socket through talk, expects a complete 200 answer and returns the
// dump's lines, whose first line is "compact" in every expectation of this file.
std::vector<std::string> fetch(ApiRouter& api, std::string_view path) {
  const auto answer = talk(api, "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost:4445\r\n\r\n");
  EXPECT_TRUE(answer.complete) << answer.raw;
  EXPECT_EQ(answer.status, 200);
  return json_members(answer.body);
}

// Bytes b, b+1, b+2 and so on, wrapping past 255 through the uint8_t cast, so each b gives its own
// hash and its own b32 name.
common::Hash hash_of(std::uint8_t b) {
  common::Hash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(b + i);
  return h;
}

// Node id bytes 0xa0+i print as the hex "a0a1...b3" over 20 bytes, and peers_discovered is the
// largest uint64, so a document must print all 20 of its digits exactly.
TorrentEngine engine_with_dht() {
  TorrentEngine e;
  e.download_dir = "/home/u/Downloads/ondrel-i2p";
  for (std::size_t i = 0; i < e.dht.node_id.size(); ++i) e.dht.node_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  e.dht.queries_sent = 5;
  e.dht.responses_recv = 4;
  e.dht.queries_recv = 3;
  e.dht.peers_discovered = 18446744073709551615ull;
  return e;
}

// This session supplies torrent_b32 in the status and local_b32 in the DHT document; tests without
// it expect both as empty strings.
SamSession torrent_session() {
  SamSession s;
  s.id = "__torrent__";
  s.b32_address = hash_of(7).to_b32_address();
  return s;
}

// With no engine, status answers ok=false with an error, while both lists still answer ok=true
// with an empty array.
TEST(ApiDocuments, WithoutEngine) {
  ApiRouter api;
  EXPECT_EQ(fetch(api, "/api/status"),
            (std::vector<std::string>{"compact", "={2}", ".ok=false", ".error=\"torrent engine not initialized\""}));
  EXPECT_EQ(fetch(api, "/api/torrents"), (std::vector<std::string>{"compact", "={2}", ".ok=true", ".torrents=[0]"}));
  EXPECT_EQ(fetch(api, "/api/dht/nodes"), (std::vector<std::string>{"compact", "={2}", ".ok=true", ".nodes=[0]"}));
}

TEST(ApiDocuments, EngineWithoutTorrents) {
  ApiRouter api;
  api.router.torrent_engine = engine_with_dht();
  EXPECT_EQ(fetch(api, "/api/torrents"), (std::vector<std::string>{"compact", "={2}", ".ok=true", ".torrents=[0]"}));
  const auto status = fetch(api, "/api/status");
  // Member k of the root sits at index k+1, after "compact" and "={16}": torrent_b32 is member 11,
  // so index 12, and the dht member is 16, so index 17, hence at least 18 lines.
  ASSERT_GE(status.size(), 18u);
  EXPECT_EQ(status[1], "={16}");
  EXPECT_EQ(status[12], ".torrent_b32=\"\"");  // no torrent session
  EXPECT_EQ(status[14], ".torrent_count=0");
  EXPECT_EQ(status[15], ".active_torrents=0");
  EXPECT_EQ(status[16], ".completed_torrents=0");
  const auto nodes = fetch(api, "/api/dht/nodes");
  // Twelve lines: compact, the header and ten members, local_b32 being the third member and nodes
  // the last.
  ASSERT_EQ(nodes.size(), 12u);
  EXPECT_EQ(nodes[4], ".local_b32=\"\"");
  EXPECT_EQ(nodes.back(), ".nodes=[0]");
}

TEST(ApiDocuments, StatusOfAnEngine) {
  ApiRouter api;
  api.router.public_mode = true;
  api.router.sessions.push_back(torrent_session());
  api.router.torrent_engine = engine_with_dht();
  // Torrent 0 runs, 1 is paused and complete, 2 is complete and running: two are not paused and
  // two completed, so active_torrents and completed_torrents are both 2 of 3.
  for (int i = 0; i < 3; ++i) {
    ActiveTorrent t;
    t.paused = i == 1;
    t.completed = i != 0;
    api.router.torrent_engine->torrents.push_back(std::move(t));
  }
  // Two default nodes give routing_table_nodes=2.
  api.router.torrent_engine->dht.nodes.resize(2);

  std::vector<std::string> want = {"compact"};
  add_lines(want, "",
            {{"ok", "true"},
             {"router_b32", json_str(api.router.router_hash().to_b32_address())},
             {"public_mode", "true"},
             {"netdb_routers", "0"},
             {"netdb_floodfills", "0"},
             {"netdb_leasesets", "0"},
             {"inbound_tunnels", "0"},
             {"outbound_tunnels", "0"},
             {"http_proxy_port", "0"},
             {"torrent_api_port", std::to_string(api.port)},
             {"torrent_b32", json_str(hash_of(7).to_b32_address())},
             {"download_dir", "\"/home/u/Downloads/ondrel-i2p\""},
             {"torrent_count", "3"},
             {"active_torrents", "2"},
             {"completed_torrents", "2"},
             {"dht", "{8}"}});
  // add_lines below writes ".dht={8}" itself as the nested object's header, so the identical
  // member line just written is dropped to keep it from appearing twice.
  want.pop_back();
  // query_port and reply_port are whatever the engine holds by default, as engine_with_dht sets
  // neither.
  add_lines(want, ".dht",
            {{"node_id_hex", "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3\""},
             {"query_port", "6881"},
             {"reply_port", "6882"},
             {"routing_table_nodes", "2"},
             {"queries_sent", "5"},
             {"responses_recv", "4"},
             {"queries_recv", "3"},
             {"peers_discovered", "18446744073709551615"}});
  EXPECT_EQ(fetch(api, "/api/status"), want);
}

TEST(ApiDocuments, DhtNodes) {
  ApiRouter api;
  api.router.sessions.push_back(torrent_session());
  api.router.torrent_engine = engine_with_dht();
  auto& dht = api.router.torrent_engine->dht;
  // An id of twenty 0x11 bytes prints as 40 '1' digits; the second node uses the largest 16-bit
  // port and a last-seen time of 0.
  dht.nodes.push_back(bittorrent::DhtNode{Bytes(20, 0x11), hash_of(1), 6881, 1'700'000'000'123});
  dht.nodes.push_back(bittorrent::DhtNode{Bytes(20, 0xfe), hash_of(2), 65535, 0});

  std::vector<std::string> want = {"compact"};
  add_lines(want, "",
            {{"ok", "true"},
             {"local_id_hex", "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3\""},
             {"local_b32", json_str(hash_of(7).to_b32_address())},
             {"query_port", "6881"},
             {"reply_port", "6882"},
             {"queries_sent", "5"},
             {"responses_recv", "4"},
             {"queries_recv", "3"},
             {"peers_discovered", "18446744073709551615"},
             {"nodes", "[2]"}});
  add_lines(want, ".nodes[0]",
            {{"node_id_hex", json_str(std::string(40, '1'))},
             {"b32", json_str(hash_of(1).to_b32_address())},
             {"port", "6881"},
             {"last_seen_ms", "1700000000123"}});
  add_lines(want, ".nodes[1]",
            {{"node_id_hex", json_str(times("fe", 20))},
             {"b32", json_str(hash_of(2).to_b32_address())},
             {"port", "65535"},
             {"last_seen_ms", "0"}});
  // Unlike torrent peers, whose b32 is cut to 16 characters, DHT nodes print the whole address, as
  // the check after this one confirms.
  const auto got = fetch(api, "/api/dht/nodes");
  EXPECT_EQ(got, want);
  // Nodes show the full b32 name.
  EXPECT_NE(hash_of(1).to_b32_address().find(".b32.i2p"), std::string::npos);
}

// The members of one torrent, in order, from what a test expects of it.
struct TorrentExpect {
  // Each string holds the JSON text of its member: the *_json ones include their quotes, the
  // others are numbers written as text; peers is only the array's length, its entries being added
  // separately.
  std::string info_hash, name_json, state;
  bool paused, completed, has_metadata;
  std::string total_length, downloaded, uploaded, have, num, inflight_blocks, inflight_bytes, progress;
  std::string known, connected, unchoked, seeders, trackers, tracker_status_json, dir_json, error_json;
  std::size_t peers;
};

// Writes the 23 members of a torrent in the order the API emits them; any difference in count or
// order fails the whole comparison.
void add_torrent_lines(std::vector<std::string>& lines, const std::string& path, const TorrentExpect& e) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  add_lines(lines, path,
            {{"info_hash", json_str(e.info_hash)},
             {"name", e.name_json},
             {"state", json_str(e.state)},
             {"paused", b(e.paused)},
             {"completed", b(e.completed)},
             {"has_metadata", b(e.has_metadata)},
             {"total_length", e.total_length},
             {"downloaded_bytes", e.downloaded},
             {"uploaded_bytes", e.uploaded},
             {"have_pieces", e.have},
             {"num_pieces", e.num},
             {"inflight_blocks", e.inflight_blocks},
             {"inflight_bytes", e.inflight_bytes},
             {"progress_pct", e.progress},
             {"known_peers", e.known},
             {"connected_peers", e.connected},
             {"unchoked_peers", e.unchoked},
             {"seeder_peers", e.seeders},
             {"trackers", e.trackers},
             {"last_tracker_status", e.tracker_status_json},
             {"download_dir", e.dir_json},
             {"error", e.error_json},
             {"peers", "[" + std::to_string(e.peers) + "]"}});
}

// A torrent whose info hash is twenty copies of key and whose meta is unset, so with no other flag
// it reports the metadata state.
ActiveTorrent torrent(std::uint8_t key, std::string name) {
  ActiveTorrent t;
  t.info_hash = Bytes(20, key);
  t.info_hash_hex = encoding::hex_encode(t.info_hash);
  t.name = std::move(name);
  t.download_dir = "/d";
  return t;
}

// Metadata with 16384-byte pieces; num_pieces is expected to equal the length of the torrent's
// have vector, which each test sets to match.
bittorrent::TorrentMeta meta_of(std::int64_t total) {
  bittorrent::TorrentMeta m;
  m.total_length = total;
  m.piece_length = 16384;
  return m;
}

// The peer is keyed by hash_of(key); the bitfield holds one byte per piece, and has_all makes a
// connected peer count as a seeder even with an empty bitfield.
TorrentPeerConn peer(std::uint8_t key, PeerConnState state, bool choking, Bytes bitfield, bool has_all = false) {
  TorrentPeerConn p;
  p.peer = hash_of(key);
  set_peer_state(p, state);
  p.peer_choking = choking;
  p.peer_bitfield = std::move(bitfield);
  p.peer_has_all = has_all;
  return p;
}

TEST(ApiDocuments, TorrentsInEveryState) {
  ApiRouter api;
  api.router.torrent_engine = engine_with_dht();
  auto& list = api.router.torrent_engine->torrents;

  // A magnet without metadata; its name holds a quote, a TAB and a control character.
  ActiveTorrent magnet = torrent(0xab, std::string("say \"hi\"\tnow\x01!"));
  // add returns true for a peer not yet known; two distinct hashes give known_peers=2.
  ASSERT_TRUE(magnet.known_peers.add(hash_of(1)));
  ASSERT_TRUE(magnet.known_peers.add(hash_of(2)));
  magnet.trackers.resize(2);
  magnet.tracker_status = "tracker lookup failed";
  list.push_back(std::move(magnet));

  // Downloading: 3 of 7 pieces, two pieces in progress, peers in several states.
  ActiveTorrent down = torrent(0x01, "movie.mkv");
  // 7 × 16384 − 100 = 114588 bytes: the last of 7 pieces is 100 bytes short, yet total_length
  // prints the exact size.
  down.meta = meta_of(7 * 16384 - 100);
  down.have = {1, 0, 1, 0, 0, 1, 0};
  down.downloaded = 3 * 16384;
  down.uploaded = 12345;
  // Two pieces in progress with 3 and 1 received blocks give inflight_blocks 4 and inflight_bytes
  // 4 × 16384 = 65536; progress is 3 × 100 / 7 = 42 by integer division.
  down.active_pieces.resize(2);
  down.active_pieces[0].received = {1, 0, 1, 1};
  down.active_pieces[1].received = {0, 1};
  // Of peers 3 to 7, only the three Connected ones count: 3 and 5 are not choking, so unchoked is
  // 2; 3 has one piece and 4 has has_all, so seeders is 2, while 5 (empty bitfield) and 6 (every
  // piece, not connected) are not seeders.
  auto p0 = peer(3, PeerConnState::Connected, false, {0, 1, 0, 0, 0, 0, 0});
  p0.inflight.resize(3);
  p0.blocks_recv = 77;
  p0.client = "Some \"client\" 1.0";
  down.peers.push_back(std::move(p0));
  down.peers.push_back(peer(4, PeerConnState::Connected, true, {}, /*has_all=*/true));
  down.peers.push_back(peer(5, PeerConnState::Connected, false, {0, 0, 0, 0, 0, 0, 0}));
  down.peers.push_back(peer(6, PeerConnState::HandshakeSent, false, {1, 1, 1, 1, 1, 1, 1}));
  down.peers.push_back(peer(7, PeerConnState::LookingUp, true, {}));
  list.push_back(std::move(down));

  // Seeding; and the same paused; and one with an error that is also paused and complete.
  ActiveTorrent seed = torrent(0x02, "album");
  seed.meta = meta_of(4 * 16384);
  seed.have = {1, 1, 1, 1};
  seed.completed = true;
  seed.downloaded = 4 * 16384;
  // push_back copies, so seed stays whole and serves as the base of the paused and failed torrents
  // below.
  list.push_back(seed);
  ActiveTorrent paused = seed;
  // Only info_hash_hex changes, and it is what info_hash prints; paused outranks completed, giving
  // state paused.
  paused.info_hash_hex = std::string(40, 'c');
  paused.paused = true;
  list.push_back(paused);
  ActiveTorrent failed = paused;
  failed.info_hash_hex = std::string(40, 'd');
  // An error outranks both paused and completed, giving state error.
  failed.error = "disk write failed: No space left on device";
  list.push_back(failed);

  // A torrent whose metadata says 0 bytes: no pieces, progress 0.
  ActiveTorrent empty = torrent(0x03, "");
  // Zero length and an empty have vector give zero pieces and progress 0; having metadata but not
  // being complete, the state is downloading.
  empty.meta = meta_of(0);
  list.push_back(std::move(empty));

  // One torrent's expected fields per row.
  // clang-format off
  std::vector<std::string> want = {"compact", "={2}", ".ok=true", ".torrents=[6]"};
  // The quote and TAB come out escaped, and the \x01 appears as a space in the dumped name.
  add_torrent_lines(want, ".torrents[0]",
                    {times("ab", 20),
                     "\"say \\\"hi\\\"\\tnow !\"", "metadata", false, false, false, "0", "0", "0", "0", "0", "0",
                     "0", "0", "2", "0", "0", "0", "2", "\"tracker lookup failed\"", "\"/d\"", "\"\"", 0});
  add_torrent_lines(want, ".torrents[1]",
                    {times("01", 20),
                     "\"movie.mkv\"", "downloading", false, false, true, std::to_string(7 * 16384 - 100), "49152",
                     "12345", "3", "7", "4", "65536", "42", "0", "3", "2", "2", "0", "\"\"", "\"/d\"", "\"\"", 5});
  // Per peer: key, printed state number (3 Connected, 2 HandshakeSent, 0 LookingUp), choking, set
  // bitfield bytes and in-flight requests; peer 4 shows 0 pieces despite has_all, since pieces
  // counts the bitfield only.
  const std::vector<std::tuple<int, std::string, bool, std::string, std::string>> peers = {
      {3, "3", false, "1", "3"}, {4, "3", true, "0", "0"}, {5, "3", false, "0", "0"},
      {6, "2", false, "7", "0"}, {7, "0", true, "0", "0"}};
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto& [key, state, choking, pieces, in_flight] = peers[i];
    // Torrent peers print only the first 16 characters of their b32 name.
    const std::string b32 = hash_of(static_cast<std::uint8_t>(key)).to_b32_address().substr(0, 16);
    add_lines(want, ".torrents[1].peers[" + std::to_string(i) + "]",
              {{"b32", json_str(b32)},
               {"state", state},
               {"choking", choking ? "true" : "false"},
               {"pieces", pieces},
               {"in_flight", in_flight},
               {"blocks_recv", i == 0 ? "77" : "0"},
               {"client", i == 0 ? "\"Some \\\"client\\\" 1.0\"" : "\"\""}});
  }
  add_torrent_lines(want, ".torrents[2]",
                    {times("02", 20), "\"album\"", "seeding", false, true, true, "65536", "65536", "0", "4", "4", "0", "0",
                     "100", "0", "0", "0", "0", "0", "\"\"", "\"/d\"", "\"\"", 0});
  add_torrent_lines(want, ".torrents[3]",
                    {std::string(40, 'c'), "\"album\"", "paused", true, true, true, "65536", "65536", "0", "4", "4",
                     "0", "0", "100", "0", "0", "0", "0", "0", "\"\"", "\"/d\"", "\"\"", 0});
  add_torrent_lines(want, ".torrents[4]",
                    {std::string(40, 'd'), "\"album\"", "error", true, true, true, "65536", "65536", "0", "4", "4",
                     "0", "0", "100", "0", "0", "0", "0", "0", "\"\"", "\"/d\"",
                     "\"disk write failed: No space left on device\"", 0});
  add_torrent_lines(want, ".torrents[5]",
                    {times("03", 20), "\"\"", "downloading", false, false, true, "0", "0", "0", "0", "0", "0", "0", "0", "0",
                     "0", "0", "0", "0", "\"\"", "\"/d\"", "\"\"", 0});
  // clang-format on
  EXPECT_EQ(fetch(api, "/api/torrents"), want);
}

}  // namespace
}  // namespace router
