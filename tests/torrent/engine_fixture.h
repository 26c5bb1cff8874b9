#pragma once
// One router with its torrent engine, a torrent whose metainfo is built here over bytes
// written to its folder (piece hashes by OpenSSL), and a stream to a made-up peer: what the
// engine sends on a connection is read back from the stream's packets and the send buffer.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "crypto/ed25519.h"
#include "ntcp2_net/clock.h"
#include "router/destinations.h"
#include "router/router.h"
#include "router/tunnel_ids.h"
#include "tests/base/temp_dir.h"
#include "tests/bittorrent/bt_test_support.h"
#include "tests/support/test_network.h"
#include "tests/torrent/scripted_swarm.h"
#include "torrent/engine.h"
#include "services/streams.h"
#include "torrent/peer_steps.h"
#include "torrent/block_choice.h"

namespace torrent_test {

using bittorrent::PeerMessage;

inline common::Hash hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return common::Hash::from_bytes(b).value();
}

inline Bytes frame(const PeerMessage& m) { return bittorrent::encode_peer_message(m); }

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kPieceLength = 32768;  // two blocks

  void SetUp() override {
    auto net = test_support::TestNetwork::create({.routers = 1});
    ASSERT_TRUE(net) << to_string(net.error());
    net_ = std::make_unique<test_support::TestNetwork>(std::move(*net));
    now = ntcp2_net::read_now();
    folder = tmp.path() / "dl";
    auto enabled = r().enable_torrent_engine(folder.string(), now);
    ASSERT_TRUE(enabled) << to_string(enabled.error());
    session = router::bt_find_session(r().sessions, "__torrent__");
    ASSERT_NE(session, nullptr);
  }

  router::Router& r() { return (*net_)[0]; }
  router::TorrentEngine& engine() { return *r().torrent_engine; }

  // A torrent of total bytes (pieces of 32 KiB unless said) named "t.bin"; the content is
  // kept, and written to the folder when on_disk.
  router::ActiveTorrent& add_torrent(std::int64_t total, bool on_disk, std::int64_t piece_length = kPieceLength) {
    std::mt19937 gen(static_cast<std::uint32_t>(total));
    content.resize(static_cast<std::size_t>(total));
    for (auto& b : content) b = static_cast<std::uint8_t>(gen());
    bittorrent::TorrentMeta meta;
    meta.name = "t.bin";
    meta.piece_length = piece_length;
    meta.total_length = total;
    meta.files = {bittorrent::TorrentFile{{"t.bin"}, total}};
    for (std::int64_t off = 0; off < total; off += piece_length) {
      bittorrent::PieceHash h{};
      SHA1(content.data() + off, static_cast<std::size_t>(std::min(piece_length, total - off)), h.data());
      meta.pieces.push_back(h);
    }
    meta.info_hash.fill(static_cast<std::uint8_t>(engine().torrents.size() + 1));
    if (on_disk) {
      std::filesystem::create_directories(folder);
      bt_test::WriteFile(folder / "t.bin", content);
    }
    router::ActiveTorrent t;
    t.info_hash.assign(meta.info_hash.begin(), meta.info_hash.end());
    t.info_hash_hex = encoding::hex_encode(t.info_hash);
    t.download_dir = folder.string();
    router::bt_init_torrent_metainfo(t, meta);
    engine().torrents.push_back(std::move(t));
    return engine().torrents.back();
  }

  // A Connected connection to a made-up peer over a fresh (unanswered) stream.
  router::TorrentPeerConn connected(std::uint8_t peer_fill) {
    auto s = session->streams->connect(hash_of(peer_fill), now.mono_ms, 0, 0);
    EXPECT_TRUE(s);
    stream = *s;
    router::TorrentPeerConn c;
    c.peer = hash_of(peer_fill);
    router::set_peer_state(c, router::PeerConnState::Connected);
    c.stream_id = stream->local_stream_id;
    c.state_since_ms = c.last_recv_ms = c.last_send_ms = c.last_flush_ms = c.placed_ms = now.mono_ms;
    c.publish_gen = engine().publish_gen;
    return c;
  }

  // The connection's last blocks all came now, each at once: it may hold as many requests as
  // any connection may (kMaxInflightPerPeer) for a request time-out from now.
  void with_full_window(router::TorrentPeerConn& c) {
    for (std::size_t i = 0; i < router::kMaxInflightPerPeer; ++i) c.pace.came(now.mono_ms, now.mono_ms);
  }

  // The connection brought a block of a piece that verified: it may be asked for any block,
  // not only for those of a piece of its own.
  void proven(router::TorrentPeerConn& c) const { c.last_verified_ms = now.mono_ms; }

  // An accepted stream from the peer with what it sent so far, as a SYN leaves one in the
  // manager; the engine takes it from the accept queue.
  streaming::ConnectionPtr inbound_stream(const common::Hash& peer, ByteView received) {
    return accepted_stream(*session, peer, received);
  }
  streaming::ConnectionPtr inbound_stream(std::uint8_t peer_fill, ByteView received) {
    return inbound_stream(hash_of(peer_fill), received);
  }

  // Another destination on this router whose LeaseSet2 stands in the NetDB as a peer's.
  common::Hash peer_with_lease_set() {
    r().sessions.push_back(session_without_streams("other" + std::to_string(r().sessions.size())));
    session = router::bt_find_session(r().sessions, "__torrent__");  // the list may have moved
    router::SamSession& other = r().sessions.back();
    auto ls = r().build_session_leaseset2(other, now);
    EXPECT_TRUE(ls);
    if (ls) {
      EXPECT_TRUE(r().netdb.store_lease_set2(*ls, now.wall_s()));
    }
    return other.dest_hash;
  }

  router::SamSession session_without_streams(const std::string& id) {
    auto t = router::generate_transient_destination();
    EXPECT_TRUE(t);
    router::SamSession s;
    s.id = id;
    s.destination = t->destination;
    s.dest_hash = t->destination.keys_and_cert.hash();
    s.tunnel_id = router::fresh_tunnel_id(r()).value();
    s.x25519_public = t->encryption_keypair.public_key;
    s.signing_key = crypto::ed25519_signing_key(t->signing_key).value();
    s.ratchet = ratchet::RatchetSessionManager::create(t->encryption_keypair, r().session_tag_key);
    return s;
  }

  // The stream is among the manager's connections: the engine has not let it go.
  bool in_manager(const streaming::ConnectionPtr& s) {
    const auto& all = session->streams->connections;
    return std::find(all.begin(), all.end(), s) != all.end();
  }

  // Everything the engine sent on the stream so far and what waits in the send buffer,
  // decoded; the stream's record of it is then cleared.
  std::vector<PeerMessage> sent(router::TorrentPeerConn& c) {
    Bytes all;
    for (const auto& u : stream->unacked) all.insert(all.end(), u.packet.payload.begin(), u.packet.payload.end());
    stream->unacked.clear();
    stream->outbox.clear();
    const ByteView waiting = c.send_buf.front();
    all.insert(all.end(), waiting.begin(), waiting.end());
    c.send_buf.clear();
    std::vector<PeerMessage> out;
    while (true) {
      auto m = bittorrent::decode_peer_frame(all);
      EXPECT_TRUE(m);
      if (!m || !*m) break;
      out.push_back(std::move(**m));
    }
    EXPECT_TRUE(all.empty()) << "a partial frame was sent";
    return out;
  }

  void process(router::ActiveTorrent& t, router::TorrentPeerConn& c, const std::vector<PeerMessage>& messages) {
    process_at(t, c, messages, now);
  }
  void process_at(router::ActiveTorrent& t, router::TorrentPeerConn& c, const std::vector<PeerMessage>& messages,
                  const ntcp2_net::Now& at) {
    for (const PeerMessage& m : messages) {
      const Bytes f = frame(m);
      c.recv_buf.append(f);
    }
    r().bt_process_peer_messages(engine(), *session, *stream, t, c, at);
  }

  // The block is asked of the connection, then comes.
  void deliver(router::ActiveTorrent& t, router::TorrentPeerConn& c, std::uint32_t index, std::uint32_t begin,
               Bytes block) {
    c.inflight.push_back({static_cast<std::int32_t>(index), begin, static_cast<std::uint32_t>(block.size()), 0});
    process(t, c, {PeerMessage{PeerMessage::Piece{index, begin, std::move(block)}}});
  }

  TempDir tmp;
  std::filesystem::path folder;
  std::unique_ptr<test_support::TestNetwork> net_;
  ntcp2_net::Now now;
  router::SamSession* session = nullptr;
  streaming::ConnectionPtr stream;
  Bytes content;
};

template <typename T>
std::vector<T> only(const std::vector<PeerMessage>& messages) {
  std::vector<T> out;
  for (const PeerMessage& m : messages) {
    if (const T* v = std::get_if<T>(&m.kind)) out.push_back(*v);
  }
  return out;
}

}  // namespace torrent_test
