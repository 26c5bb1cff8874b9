// What the torrent engine reads of its peers and has not handled is held within the
// destination's receive budget, with the peer's share. Remote peers are stream managers of
// their own joined to the engine's by hand (remote_peers.h), each pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "services/streams.h"
#include "streaming/budget.h"
#include "tests/torrent/engine_fixture.h"
#include "tests/torrent/remote_peers.h"

namespace torrent_test {
namespace {

constexpr std::uint64_t kPassMs = 100;

class EngineBudget : public EngineFixture {
 protected:
  streaming::StreamManager& ours() { return *session->streams; }
  const streaming::SharedBudget& budget() { return *ours().budget; }

  // One pass: the remotes' clients write, then the engine and the stream passes run.
  void pass() {
    at += kPassMs;
    const ntcp2_net::Now n = now.after(at);
    for (Remote* rm : remotes) ASSERT_NO_FATAL_FAILURE(rm->write(n.mono_ms));
    link.carry(ours(), remotes, n.mono_ms);
    r().step_torrent_engine(n);
    r().step_stream_connections(n);
    link.carry(ours(), remotes, n.mono_ms);
    for (Remote* rm : remotes) rm->resend(n.mono_ms);
  }

  std::size_t engine_holds(const common::Hash& peer) { return torrent_test::engine_holds(engine(), peer); }
  std::size_t streams_hold(const common::Hash& peer) { return torrent_test::streams_hold(ours(), peer); }
  std::size_t holds(const common::Hash& peer) { return engine_holds(peer) + streams_hold(peer); }

  router::TorrentPeerConn* conn_of(router::ActiveTorrent& t, const common::Hash& peer) {
    for (router::TorrentPeerConn& c : t.peers) {
      if (c.peer == peer) return &c;
    }
    return nullptr;
  }

  Remote hostile{0x77};
  Remote honest{0x78};
  std::vector<Remote*> remotes{&hostile, &honest};
  Link link;
  std::uint64_t at = 0;
};

// One peer opens a stream for each of six torrents and on each sends its handshake and then
// all but the last byte of a frame of the largest length the engine takes (2 MiB): 12 MiB
// in all that the engine cannot handle. What the engine and the streams hold of it stays
// within the peer's share of the destination's budget (8 MiB): the engine's buffers count
// against the same share as the streams' (the floors do not go beyond a peer's share), so
// the streams stop taking the peer's data once the share is full. The budget's tallies are
// what the holders hold, counted here from their buffers.
//
// Then the destination's tallies are filled to the brim (a charge of another peer's stands
// in for other peers' holders), and a second peer still connects, handshakes and sends a
// block of 16 KiB that the engine asked for: its stream's floor holds a block message.
// Last, every connection goes and every tally is back at 0.
TEST_F(EngineBudget, OnePeersUnfinishedFramesStayWithinItsShareAndASecondPeerStillConnects) {
  constexpr std::size_t kTorrents = 6;
  for (std::size_t i = 0; i < kTorrents; ++i) add_torrent(2 * kPieceLength, false);
  for (std::size_t i = 0; i < kTorrents; ++i) {
    Bytes data = bittorrent::encode_handshake(engine().torrents[i].info_hash, Bytes(20, 0x51)).value();
    const std::uint32_t length = bittorrent::max_peer_frame;
    const Bytes prefix{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 20};
    data.insert(data.end(), prefix.begin(), prefix.end());
    data.resize(data.size() + length - 2, 0);  // the frame but its last byte
    ASSERT_NO_FATAL_FAILURE(hostile.open(session->dest_hash, std::move(data), now.after(at).mono_ms));
  }
  const common::Hash bad = hostile.hash();

  // Passes until what the peer's bytes fill stays the same for a minute (the peer's resends
  // of refused packets come at most a minute apart), at most ten minutes.
  std::size_t most = 0;
  std::uint64_t still_since = at;
  std::size_t last = 0;
  std::size_t passes_charged_otherwise = 0;  // the peer's tally was not what its holders hold
  while (at - still_since < 60'000 && at < 600'000) {
    ASSERT_NO_FATAL_FAILURE(pass());
    const std::size_t held = holds(bad);
    most = std::max(most, held);
    if (held != last) still_since = at;
    last = held;
    if (budget().held_from(bad) != held) ++passes_charged_otherwise;
  }
  EXPECT_EQ(passes_charged_otherwise, 0u) << "tally " << budget().held_from(bad) << ", held " << last;
  std::size_t connected = 0;
  for (router::ActiveTorrent& t : engine().torrents) {
    const router::TorrentPeerConn* c = conn_of(t, bad);
    if (c != nullptr && router::peer_state(*c) == router::PeerConnState::Connected) ++connected;
  }
  EXPECT_EQ(connected, kTorrents) << "every handshake was taken";
  EXPECT_LE(most, streaming::kPeerReceiveShare) << "engine " << engine_holds(bad) << ", streams " << streams_hold(bad);
  // The share is what stopped the peer: no packet of its fits any more.
  EXPECT_GT(last, streaming::kPeerReceiveShare - static_cast<std::size_t>(streaming::kDefaultMaxPayload));
  EXPECT_EQ(budget().total().held, holds(bad) + holds(honest.hash()));
  EXPECT_EQ(budget().router_total().held, budget().total().held) << "no other destination holds anything";

  // Others fill the destination; the second peer connects on its stream's floor.
  const auto shared_budget = ours().budget;
  streaming::HeldBytes others(shared_budget, hash_of(0xEE));
  others.set(streaming::kDestinationReceiveBudget - budget().total().held);
  ASSERT_EQ(budget().total().room(), 0u);
  router::ActiveTorrent& first = engine().torrents[0];
  Bytes hello = bittorrent::encode_handshake(first.info_hash, Bytes(20, 0x52)).value();
  const Bytes both_pieces = frame(PeerMessage{PeerMessage::Bitfield{Bytes{0xC0}}});
  const Bytes unchoke = frame(PeerMessage{PeerMessage::Unchoke{}});
  hello.insert(hello.end(), both_pieces.begin(), both_pieces.end());
  hello.insert(hello.end(), unchoke.begin(), unchoke.end());
  ASSERT_NO_FATAL_FAILURE(honest.open(session->dest_hash, hello, now.after(at).mono_ms));
  Bytes from_us;
  std::optional<PeerMessage::Request> asked;
  for (int i = 0; i < 50 && !asked; ++i) {
    ASSERT_NO_FATAL_FAILURE(pass());
    const Bytes got = honest.writing.front().stream->read_available();
    from_us.insert(from_us.end(), got.begin(), got.end());
    if (from_us.size() < bittorrent::handshake_size) continue;
    Bytes frames(from_us.begin() + bittorrent::handshake_size, from_us.end());
    while (auto m = bittorrent::decode_peer_frame(frames)) {
      if (!*m) break;
      if (auto* q = std::get_if<PeerMessage::Request>(&(*m)->kind)) asked = *q;
    }
  }
  ASSERT_GE(from_us.size(), bittorrent::handshake_size) << "our handshake did not reach the second peer";
  EXPECT_TRUE(std::equal(first.info_hash.begin(), first.info_hash.end(), from_us.begin() + 28));
  ASSERT_TRUE(asked) << "the engine asked the second peer for nothing";
  ASSERT_EQ(asked->length, router::kBlockSize);
  const std::size_t offset = asked->index * kPieceLength + asked->begin;
  const Bytes block(content.begin() + static_cast<std::ptrdiff_t>(offset),
                    content.begin() + static_cast<std::ptrdiff_t>(offset + asked->length));
  const Bytes piece = frame(PeerMessage{PeerMessage::Piece{asked->index, asked->begin, block}});
  honest.writing.front().data.insert(honest.writing.front().data.end(), piece.begin(), piece.end());
  router::TorrentPeerConn* good = conn_of(first, honest.hash());
  ASSERT_NE(good, nullptr);
  for (int i = 0; i < 50 && good->blocks_recv == 0; ++i) {
    ASSERT_NO_FATAL_FAILURE(pass());
    good = conn_of(first, honest.hash());
    ASSERT_NE(good, nullptr);
  }
  EXPECT_EQ(good->blocks_recv, 1u) << "the block did not come through the full destination";
  EXPECT_EQ(router::peer_state(*good), router::PeerConnState::Connected);
  EXPECT_GE(budget().total().held, streaming::kDestinationReceiveBudget) << "the destination was full throughout";
  EXPECT_LE(holds(bad), streaming::kPeerReceiveShare);
  EXPECT_EQ(budget().held_from(bad), holds(bad));
  EXPECT_EQ(budget().held_from(honest.hash()), holds(honest.hash()));

  // The peer resets its streams and the second peer closes its own: the engine lets go of
  // their connections, and nothing is held any more.
  others.set(0);
  for (const Remote::Writing& w : hostile.writing) w.stream->reset(now.after(at).mono_ms);
  ASSERT_TRUE(honest.writing.front().stream->close(now.after(at).mono_ms));
  const auto gone = [&] {
    return ours().connections.empty() && ours().closing.empty() &&
           std::all_of(engine().torrents.begin(), engine().torrents.end(),
                       [](const router::ActiveTorrent& t) { return t.peers.empty(); });
  };
  for (int i = 0; i < 400 && !gone(); ++i) ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_TRUE(gone());
  others = streaming::HeldBytes();
  EXPECT_EQ(budget().total().held, 0u);
  EXPECT_EQ(budget().router_total().held, 0u);
  EXPECT_EQ(budget().held_from(bad), 0u);
  EXPECT_EQ(budget().peer_entries(), 0u) << "a record kept its charge";
}

}  // namespace
}  // namespace torrent_test
