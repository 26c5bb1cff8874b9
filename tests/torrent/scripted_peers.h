#pragma once
// The engine fixture with a swarm of scripted peers around its one torrent
// (tests/torrent/scripted_swarm.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "tests/torrent/engine_fixture.h"
#include "tests/torrent/scripted_swarm.h"

namespace torrent_test {

class ScriptedPeers : public EngineFixture {
 protected:
  // The only torrent, with no peer yet, of `pieces` pieces of `piece_length`: downloading,
  // or complete on disk. Its swarm is empty, and no stream of an earlier swarm is left to name
  // it (the same content has the same info hash).
  router::ActiveTorrent& fresh_torrent(std::int64_t pieces, bool complete, std::int64_t piece_length = kPieceLength) {
    engine().torrents.clear();
    engine().inbound.clear();
    session->streams->accept_queue.clear();
    session->streams->connections.clear();
    swarm_.reset();
    std::filesystem::remove_all(folder);
    router::ActiveTorrent& t = add_torrent(pieces * piece_length, complete, piece_length);
    swarm_ = std::make_unique<ScriptedSwarm>(r(), now, t, content);
    return t;
  }

  ScriptedSwarm& swarm() { return *swarm_; }
  std::deque<ScriptedPeer>& peers() { return swarm_->peers(); }

  ScriptedPeer& peer(const common::Hash& hash, Does does, std::uint64_t every_ms,
                     std::optional<std::uint64_t> redial_ms) {
    return swarm_->peer(hash, does, every_ms, redial_ms);
  }
  void dial_in(ScriptedPeer& p, std::uint64_t at) { swarm_->dial_in(p, at); }
  static void say(ScriptedPeer& p, const PeerMessage& m) { ScriptedSwarm::say(p, m); }
  const router::TorrentPeerConn* conn_of(const common::Hash& hash) const { return swarm_->conn_of(hash); }

  // Plays the peer's side of our dial of it: our SYN and our handshake are answered at once.
  void answer_our_dial(const router::ActiveTorrent& t, const router::TorrentPeerConn& c) {
    const streaming::ConnectionPtr s = router::find_stream_by_id(session->streams->connections, c.stream_id);
    if (!s || s->state != streaming::StreamState::SynSent) return;
    s->state = streaming::StreamState::Established;
    s->remote_stream_id = 99;
    const Bytes hs = bittorrent::encode_handshake(t.info_hash, Bytes(20, 0x42)).value();
    s->recv_buf.assign(hs.begin(), hs.end());
  }

  // Passes every pass_ms from `from` to `to` (see ScriptedSwarm::run); a broken wire fails the
  // test.
  std::optional<std::uint64_t> run(std::uint64_t from, std::uint64_t to, std::uint64_t pass_ms,
                                   const std::function<void(std::uint64_t)>& each = {},
                                   const std::function<bool()>& done = {}) {
    const std::optional<std::uint64_t> at = swarm_->run(from, to, pass_ms, each, done);
    EXPECT_FALSE(swarm_->broken()) << "the engine sent a frame that does not decode";
    return at;
  }

 private:
  std::unique_ptr<ScriptedSwarm> swarm_;
};

}  // namespace torrent_test
