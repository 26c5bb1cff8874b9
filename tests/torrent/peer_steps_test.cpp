// One engine pass at a time with the time passed in: dialling and its caps, back-offs, the
// accept queue and inbound handshakes, the time-outs of each connection state with their
// close reasons (read from the debug lines) and back-offs, and the LeaseSet2 republication.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/ed25519.h"
#include "router/destinations.h"
#include "router/id_counters.h"
#include "tests/torrent/engine_fixture.h"
#include "torrent/block_arrival.h"
#include "torrent/serving.h"
#include "torrent/wake_deadlines.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;
using router::PeerConnState;
using router::TorrentPeerConn;

class PeerSteps : public EngineFixture {
 protected:
  // One pass at now + ms, its debug lines returned.
  std::string pass(std::uint64_t ms) {
    r().debug = true;
    testing::internal::CaptureStdout();
    r().step_torrent_engine(now.after(ms));
    r().debug = false;
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(PeerSteps, LookupTimeoutBackOffAndDialAgain) {
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  const common::Hash peer = hash_of(0x50);
  ASSERT_TRUE(router::bt_add_known_peer(t, peer, session->dest_hash));
  pass(0);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::LookingUp);
  pass(30'000);
  ASSERT_EQ(t.peers.size(), 1u) << "no LeaseSet2 for 30 s: still waiting";
  const std::string closed = pass(30'001);
  EXPECT_TRUE(t.peers.empty());
  EXPECT_NE(closed.find(" closed (ls2 lookup timeout (30s))"), std::string::npos) << closed;
  pass(40'000);
  EXPECT_TRUE(t.peers.empty()) << "backed off for 10 s";
  pass(40'001);
  EXPECT_EQ(t.peers.size(), 1u) << "dialled again after the back-off";
  EXPECT_TRUE(t.backoff.by_peer.empty()) << "expired back-offs are dropped";
}

TEST_F(PeerSteps, DialCapAndCompleteTorrents) {
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  for (std::uint8_t i = 1; i <= 20; ++i) router::bt_add_known_peer(t, hash_of(i), session->dest_hash);
  router::bt_add_known_peer(t, session->dest_hash, hash_of(0xFF));  // the own hash slips in
  pass(0);
  EXPECT_EQ(t.peers.size(), 16u);
  EXPECT_TRUE(std::none_of(t.peers.begin(), t.peers.end(),
                           [&](const TorrentPeerConn& c) { return c.peer == session->dest_hash; }));

  ActiveTorrent& done = add_torrent(kPieceLength, true);
  ASSERT_TRUE(done.completed);
  router::bt_add_known_peer(done, hash_of(0x60), session->dest_hash);
  pass(1);
  EXPECT_TRUE(engine().torrents.back().peers.empty()) << "a complete torrent dials nobody";
}

TEST_F(PeerSteps, TheDialWalkTakesTheKnownPeersInTheirOrder) {
  // 40 known peers: every third one backed off (every sixth of those only until a deadline
  // already passed), every fifth one connected, and the own hash among them. The walk dials
  // the others in the order they are known until the torrent has 16 connections.
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  const std::uint64_t at = 1'000;
  std::vector<common::Hash> expected;
  for (std::uint8_t i = 0; i < 40; ++i) {
    const common::Hash peer = hash_of(static_cast<std::uint8_t>(0xC0 - i));  // known peers out of hash order
    ASSERT_TRUE(t.known_peers.add(i == 7 ? session->dest_hash : peer));
    if (i == 7) continue;
    if (i % 5 == 0) {
      TorrentPeerConn c;
      c.peer = peer;
      c.state_since_ms = now.mono_ms + at;
      t.peers.push_back(c);
      continue;
    }
    if (i % 3 == 0) {
      const bool expired = i % 6 == 0;
      router::bt_set_peer_backoff(t.backoff, peer, now.mono_ms + (expired ? at : at + 10'000), now.mono_ms,
                                  router::BackoffScope::Dial);
      if (!expired) continue;
    }
    expected.push_back(peer);
  }
  const std::size_t before = t.peers.size();
  expected.resize(router::kMaxDialledPeers - before);
  pass(at);
  ASSERT_EQ(t.peers.size(), router::kMaxDialledPeers);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(t.peers[before + k].peer, expected[k]) << "dial " << k;
    EXPECT_EQ(router::peer_state(t.peers[before + k]), PeerConnState::LookingUp);
  }
}

TEST_F(PeerSteps, KnownPeersAndBackOffsAreBounded) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  const common::Hash own = session->dest_hash;
  for (std::size_t i = 0; i < router::kMaxKnownPeers + 5; ++i) {
    std::array<std::uint8_t, 32> b{};
    b[0] = static_cast<std::uint8_t>(i);
    b[1] = static_cast<std::uint8_t>(i >> 8);
    b[2] = 1;
    router::bt_add_known_peer(t, common::Hash::from_bytes(b).value(), own);
  }
  EXPECT_EQ(t.known_peers.size(), router::kMaxKnownPeers);
  router::TorrentBackoffs backoff;
  const auto nth = [](std::size_t i) {
    std::array<std::uint8_t, 32> b{};
    b[0] = static_cast<std::uint8_t>(i);
    b[1] = static_cast<std::uint8_t>(i >> 8);
    return common::Hash::from_bytes(b).value();
  };
  for (std::size_t i = 0; i < router::kMaxBackoffEntries + 5; ++i) {
    router::bt_set_peer_backoff(backoff, nth(i), 1000 + i, 0);
  }
  EXPECT_EQ(backoff.by_peer.size(), router::kMaxBackoffEntries);
  EXPECT_EQ(backoff.by_deadline.size(), router::kMaxBackoffEntries);
  // A full list drops its earliest deadline.
  EXPECT_FALSE(router::bt_peer_backed_off(backoff, nth(4), 0));
  EXPECT_TRUE(router::bt_peer_backed_off(backoff, nth(5), 0));
  EXPECT_EQ(router::bt_next_backoff_end_ms(backoff), 1005u);
  // A new deadline replaces the old; deadlines that passed go on the next call.
  router::bt_set_peer_backoff(backoff, hash_of(0x01), 5000, 0);
  router::bt_set_peer_backoff(backoff, hash_of(0x01), 7000, 0);
  router::bt_set_peer_backoff(backoff, hash_of(0x02), 9000, 6000);
  EXPECT_EQ(backoff.by_peer.size(), 2u);
  EXPECT_EQ(backoff.by_deadline.size(), 2u);
  EXPECT_TRUE(router::bt_peer_backed_off(backoff, hash_of(0x01), 6999));
  EXPECT_FALSE(router::bt_peer_backed_off(backoff, hash_of(0x01), 7000));
  EXPECT_EQ(router::bt_next_backoff_end_ms(backoff), 7000u);
  router::bt_drop_expired_backoffs(backoff, 7000);
  EXPECT_EQ(backoff.by_peer.size(), 1u);
  EXPECT_EQ(router::bt_next_backoff_end_ms(backoff), 9000u);
}

TEST_F(PeerSteps, AnOrdinaryFailureNeitherShortensNorNarrowsAMisbehavingPeersBackOff) {
  using router::BackoffScope;
  // A back-off set at 0 ms, then another of the same peer at 1,000 ms.
  struct Case {
    const char* name;
    BackoffScope first;
    std::uint64_t first_ms;
    BackoffScope second;
    std::uint64_t second_ms;
    std::uint64_t until;  // the deadline that stands
    bool refused;         // its inbound connections are refused until then
  };
  const Case cases[] = {
      {"misbehaving, then an ordinary failure", BackoffScope::Any, 600'000, BackoffScope::Dial, 10'000, 600'000, true},
      {"misbehaving, then an ordinary failure ending later", BackoffScope::Any, 5'000, BackoffScope::Dial, 25'000,
       26'000, true},
      {"an ordinary failure, then misbehaving", BackoffScope::Dial, 10'000, BackoffScope::Any, 600'000, 601'000, true},
      {"two ordinary failures: the later one replaces the first", BackoffScope::Dial, 25'000, BackoffScope::Dial,
       10'000, 11'000, false},
      {"misbehaving twice: the later one replaces the first", BackoffScope::Any, 600'000, BackoffScope::Any, 10'000,
       11'000, true},
  };
  const common::Hash peer = hash_of(0xE2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router::TorrentBackoffs backoff;
    router::bt_set_peer_backoff(backoff, peer, c.first_ms, 0, c.first);
    router::bt_set_peer_backoff(backoff, peer, 1'000 + c.second_ms, 1'000, c.second);
    EXPECT_EQ(backoff.by_peer.size(), 1u);
    EXPECT_EQ(router::bt_next_backoff_end_ms(backoff), c.until);
    EXPECT_TRUE(router::bt_peer_backed_off(backoff, peer, c.until - 1));
    EXPECT_FALSE(router::bt_peer_backed_off(backoff, peer, c.until));
    EXPECT_EQ(router::bt_peer_refused(backoff, peer, c.until - 1), c.refused);
    EXPECT_FALSE(router::bt_peer_refused(backoff, peer, c.until));
  }
}

TEST_F(PeerSteps, AcceptQueueEightPerPass) {
  add_torrent(kPieceLength, false);
  for (std::uint8_t i = 0; i < 9; ++i) inbound_stream(static_cast<std::uint8_t>(0x70 + i), {});
  pass(0);
  EXPECT_EQ(engine().inbound.size(), 8u);
  EXPECT_EQ(session->streams->accept_queue.size(), 1u);
  pass(1);
  EXPECT_EQ(engine().inbound.size(), 9u);
  EXPECT_TRUE(session->streams->accept_queue.empty());
}

TEST_F(PeerSteps, InboundHandshakes) {
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  const Bytes peer_id(20, 0x5A);
  Bytes good = bittorrent::encode_handshake(t.info_hash, peer_id).value();
  const Bytes unknown = bittorrent::encode_handshake(Bytes(20, 0xEE), peer_id).value();
  const Bytes bf = frame(PeerMessage{PeerMessage::Bitfield{Bytes{0x40}}});
  Bytes good_then_bitfield = good;
  good_then_bitfield.insert(good_then_bitfield.end(), bf.begin(), bf.end());

  auto quiet = inbound_stream(0x81, ByteView(good).first(67));
  auto stranger = inbound_stream(0x82, unknown);
  auto friendly = inbound_stream(0x83, good_then_bitfield);
  pass(0);
  EXPECT_FALSE(in_manager(stranger)) << "a handshake for an unknown torrent is closed at once";
  ASSERT_EQ(t.peers.size(), 1u);
  const TorrentPeerConn& c = t.peers[0];
  EXPECT_EQ(c.peer, hash_of(0x83));
  EXPECT_EQ(router::peer_state(c), PeerConnState::Connected);
  EXPECT_EQ(c.peer_bitfield, (Bytes{0, 1})) << "bytes after the handshake are handled at once";
  // It is named among the known peers only once it brings a block of a piece that verifies.
  EXPECT_FALSE(t.known_peers.contains(hash_of(0x83)));
  // Our handshake went first: our info hash and peer id.
  Bytes out;
  for (const auto& u : friendly->unacked) out.insert(out.end(), u.packet.payload.begin(), u.packet.payload.end());
  auto ours = bittorrent::decode_handshake(out);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(std::equal(ours->info_hash.begin(), ours->info_hash.end(), t.info_hash.begin()));
  EXPECT_EQ(std::string(ours->peer_id.begin(), ours->peer_id.begin() + 8), "-OI0100-");
  EXPECT_EQ(ours->peer_id, engine().peer_id);

  pass(25'000);
  EXPECT_TRUE(in_manager(quiet)) << "67 bytes: waiting up to 25 s";
  pass(25'001);
  EXPECT_FALSE(in_manager(quiet));
  EXPECT_TRUE(engine().inbound.empty());

  // A paused torrent refuses inbound peers.
  t.paused = true;
  auto late = inbound_stream(0x84, good);
  pass(25'002);
  EXPECT_FALSE(in_manager(late));
}

TEST_F(PeerSteps, APeerBackedOffForMisbehavingIsRefusedInboundUntilItsDeadline) {
  // How the peer's connection ended (or what it was found doing), then it dials us 2 s later,
  // a millisecond before the end of its back-off, and at its end.
  enum class Ends { UnaskedBlocks, FailedPieces, LyingMetadata, LookupTimeout };
  struct Case {
    const char* name;
    Ends how;
    bool refused;  // its inbound connections are refused while it is backed off
    std::uint64_t backoff_ms;
  };
  const Case cases[] = {
      {"closed for unasked blocks", Ends::UnaskedBlocks, true, router::kMisbehavingPeerBackoffMs},
      {"closed for failed pieces", Ends::FailedPieces, true, router::kMisbehavingPeerBackoffMs},
      // What the extension code does when the metadata of the size it gave fails its check.
      {"its metadata failed its check", Ends::LyingMetadata, true, 600'000},
      // Not its fault, maybe ours: an honest peer that dials us is welcome.
      {"its LeaseSet2 lookup timed out", Ends::LookupTimeout, false, 10'000},
  };
  const common::Hash peer = hash_of(0xE1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(4 * kPieceLength, false);
    std::uint64_t at = 0;  // when the back-off was set, ms after now
    switch (c.how) {
      case Ends::UnaskedBlocks: {
        t.active_pieces.push_back(router::bt_new_active_piece(0, kPieceLength));
        t.peers.push_back(connected(0xE1));
        for (std::uint32_t n = 0; n < router::kMaxUnaskedBlocksPerPeer; ++n) {
          const Bytes f = frame(PeerMessage{PeerMessage::Piece{0, 0, Bytes(16384, 7)}});
          stream->recv_buf.insert(stream->recv_buf.end(), f.begin(), f.end());
        }
        pass(at);
        break;
      }
      case Ends::FailedPieces: {
        TorrentPeerConn liar = connected(0xE1);
        for (std::uint32_t index = 0; index < router::kMaxFailedPiecesPerPeer; ++index) {
          t.active_pieces.assign(1, router::bt_new_active_piece(static_cast<std::int32_t>(index), kPieceLength));
          deliver(t, liar, index, 0, Bytes(16384, 0xEE));
          deliver(t, liar, index, 16384, Bytes(16384, 0xEE));
        }
        ASSERT_EQ(router::peer_state(liar), PeerConnState::Closed);
        break;
      }
      case Ends::LyingMetadata:
        router::bt_set_peer_backoff(t.backoff, peer, now.mono_ms + c.backoff_ms, now.mono_ms);
        break;
      case Ends::LookupTimeout:
        ASSERT_TRUE(router::bt_add_known_peer(t, peer, session->dest_hash));
        pass(0);
        at = 30'001;
        pass(at);
        break;
    }
    ASSERT_TRUE(t.peers.empty());
    ASSERT_TRUE(router::bt_peer_backed_off(t.backoff, peer, now.mono_ms + at + c.backoff_ms - 1));
    const Bytes handshake = bittorrent::encode_handshake(t.info_hash, Bytes(20, 0x5A)).value();
    for (const std::uint64_t dial_at : {at + 2'000, at + c.backoff_ms - 1, at + c.backoff_ms}) {
      SCOPED_TRACE(testing::Message() << "dials us at " << dial_at << " ms");
      const bool refused = c.refused && dial_at < at + c.backoff_ms;
      t.peers.clear();
      auto s = inbound_stream(0xE1, handshake);
      pass(dial_at);
      EXPECT_TRUE(engine().inbound.empty());
      EXPECT_EQ(in_manager(s), !refused) << "a refused stream is closed at once";
      EXPECT_EQ(t.peers.size(), refused ? 0u : 1u) << "no connection is built for a refused peer";
      if (!t.peers.empty()) {
        EXPECT_EQ(t.peers[0].peer, peer);
        EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
      }
      router::bt_close_stream(r(), *session, s->local_stream_id, now.after(dial_at));
    }
  }
}

TEST_F(PeerSteps, HandshakeAndIdleTimeOuts) {
  struct Case {
    const char* name;
    PeerConnState state;
    bool public_mode;
    bool complete;
    std::uint64_t limit;  // still there at limit, gone at limit + 1
    const char* reason;
    std::uint64_t backoff;
    bool unfinished_frame = false;  // the peer left part of a frame in the receive buffer
  };
  const Case cases[] = {
      {"handshake, local", PeerConnState::HandshakeSent, false, false, 20'000, "bt handshake timeout (20s)", 10'000},
      {"handshake, public", PeerConnState::HandshakeSent, true, false, 30'000, "bt handshake timeout (30s)", 25'000},
      // It holds a request of ours (which no scheduling withdraws: it names no piece).
      {"connected and idle", PeerConnState::Connected, false, false, 90'000, "idle 90s timeout", 15'000},
      {"connecting", PeerConnState::Connecting, false, false, 30'000, "stream connect timeout (30s)", 5'000},
      {"connecting, public", PeerConnState::Connecting, true, false, 30'000, "stream connect timeout (30s)", 20'000},
      // A complete torrent keeps its quiet peers (below), but not the bytes one leaves
      // unfinished in the receive buffer.
      {"complete, an unfinished frame waits", PeerConnState::Connected, false, true, 90'000, "idle 90s timeout", 15'000,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    r().public_mode = c.public_mode;
    ActiveTorrent& t = add_torrent(kPieceLength, c.complete);
    TorrentPeerConn conn = connected(0x90);
    router::set_peer_state(conn, c.state);
    if (c.state == PeerConnState::Connected && !c.complete) conn.inflight.push_back({0, 0, 16384, now.mono_ms});
    if (c.unfinished_frame) conn.recv_buf.append(Bytes{0, 0, 0x40, 0, 7, 1, 2});
    t.peers.push_back(conn);
    // Keep-alives and the peer's silence are the only traffic; the engine republishes
    // meanwhile, which changes nothing here.
    pass(c.limit);
    ASSERT_EQ(t.peers.size(), 1u);
    const std::string out = pass(c.limit + 1);
    EXPECT_TRUE(t.peers.empty());
    EXPECT_NE(out.find(std::string(" closed (") + c.reason + ")"), std::string::npos) << out;
    EXPECT_TRUE(router::bt_peer_backed_off(t.backoff, hash_of(0x90), now.mono_ms + c.limit + c.backoff));
    EXPECT_FALSE(router::bt_peer_backed_off(t.backoff, hash_of(0x90), now.mono_ms + c.limit + 1 + c.backoff));
  }
  r().public_mode = false;
}

TEST_F(PeerSteps, CompleteTorrentsKeepIdlePeers) {
  ActiveTorrent& t = add_torrent(kPieceLength, true);
  ASSERT_TRUE(t.completed);
  TorrentPeerConn conn = connected(0x91);
  t.peers.push_back(conn);
  pass(200'000);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
}

// A downloading torrent's silent peer that holds none of our requests is not closed for its
// silence: a seed we asked nothing yet may send a keep-alive only every two minutes. Once we
// ask it, its silence counts from our request on, and it is closed 90 s after it if nothing
// comes. A stopped torrent stands here for whatever left us nothing to ask of it (its blocks
// held by others); the peer has every piece and does not choke us all along.
TEST_F(PeerSteps, ASilentPeerIsJudgedOnlyWhileItHoldsOurRequests) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  TorrentPeerConn conn = connected(0x93);
  conn.peer_choking = false;
  conn.peer_has_all = conn.peer_has_pieces = true;
  t.peers.push_back(conn);
  t.write_failed = true;
  pass(200'000);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
  EXPECT_TRUE(t.peers[0].inflight.empty());
  t.write_failed = false;
  pass(200'001);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_FALSE(t.peers[0].inflight.empty()) << "asked now";
  // Its requests time out and are asked again meanwhile: it holds requests all along.
  pass(250'000);
  pass(290'001);
  ASSERT_EQ(t.peers.size(), 1u) << "closed within 90 s of our first request";
  EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
  const std::string out = pass(290'002);
  EXPECT_TRUE(t.peers.empty());
  EXPECT_NE(out.find(" closed (idle 90s timeout)"), std::string::npos) << out;
}

TEST_F(PeerSteps, HandshakeMismatchCloses) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  TorrentPeerConn conn = connected(0x92);
  router::set_peer_state(conn, PeerConnState::HandshakeSent);
  t.peers.push_back(conn);
  stream->recv_buf = bittorrent::encode_handshake(Bytes(20, 0xEE), Bytes(20, 0x02)).value();
  const std::string out = pass(10);
  EXPECT_TRUE(t.peers.empty());
  EXPECT_NE(out.find(" closed (bt handshake mismatch)"), std::string::npos) << out;
  EXPECT_TRUE(router::bt_peer_backed_off(t.backoff, hash_of(0x92), now.mono_ms + 10 + 14'999));
}

TEST_F(PeerSteps, RepublicationEvery120Seconds) {
  const std::int32_t gen = engine().publish_gen;
  pass(119'999);
  EXPECT_EQ(engine().publish_gen, gen);
  pass(120'000);
  EXPECT_EQ(engine().publish_gen, gen + 1);
  EXPECT_EQ(engine().last_publish_ms, now.mono_ms + 120'000);
}

}  // namespace
}  // namespace torrent_test

namespace torrent_test {
namespace {

// The router core's call does nothing without an engine, or without its session's streams.
TEST(EngineAbsent, StepDoesNoWork) {
  auto net = test_support::TestNetwork::create({.routers = 1});
  ASSERT_TRUE(net) << to_string(net.error());
  router::Router& r = (*net)[0];
  const ntcp2_net::Now now = ntcp2_net::read_now();
  EXPECT_FALSE(r.step_torrent_engine(now));
  EXPECT_EQ(router::torrent_b32_address(r.sessions), "");
  TempDir tmp;
  ASSERT_TRUE(r.enable_torrent_engine(tmp.path().string(), now));
  router::bt_find_session(r.sessions, "__torrent__")->streams.reset();
  EXPECT_FALSE(r.step_torrent_engine(now.after(200'000)));
  EXPECT_EQ(r.torrent_engine->publish_gen, 1) << "nothing ran, not even the republication";
}

}  // namespace
}  // namespace torrent_test

namespace torrent_test {
namespace {

using PeerLease = PeerSteps;

TEST_F(PeerLease, SilentPeerLosesItsLeaseSetUnlessConnectedElsewhere) {
  constexpr router::RatchetMarking kIdleMarking{.quiet_s = 15, .remove_lease_set = true, .throttle = false};
  const common::Hash peer = peer_with_lease_set();
  ASSERT_TRUE(r().netdb.get_lease_set2(peer, now.wall_s()));
  ActiveTorrent& a = add_torrent(kPieceLength, false);
  add_torrent(2 * kPieceLength, false);
  ActiveTorrent& b = engine().torrents.back();
  TorrentPeerConn silent;
  silent.peer = peer;
  TorrentPeerConn busy;
  busy.peer = peer;
  router::set_peer_state(busy, PeerConnState::Connected);
  b.peers.push_back(busy);
  r().bt_mark_peer_ratchet_stale(engine(), *session, silent, kIdleMarking, "idle 90s timeout", now);
  EXPECT_TRUE(r().netdb.get_lease_set2(peer, now.wall_s())) << "connected in another torrent: kept";
  b.peers.clear();
  (void)a;
  r().bt_mark_peer_ratchet_stale(engine(), *session, silent, kIdleMarking, "idle 90s timeout", now);
  EXPECT_FALSE(r().netdb.get_lease_set2(peer, now.wall_s()));
}

TEST_F(PeerLease, LeaseSetAttachedAfterRepublicationAndEvery180Seconds) {
  const common::Hash peer = peer_with_lease_set();
  add_torrent(kPieceLength, false);
  TorrentPeerConn conn = connected(0x99);
  conn.peer = peer;  // the flush refreshes key and gateway from the peer's LeaseSet2
  conn.last_lookup_ms = now.mono_ms;
  // True when the stream took the whole message at once.
  auto send = [&](std::uint64_t at) {
    r().bt_send_peer_wire(engine(), *session, *stream, conn, frame(PeerMessage{PeerMessage::KeepAlive{}}),
                          now.after(at));
    return conn.send_buf.empty() && conn.last_send_ms == now.mono_ms + at;
  };
  ASSERT_TRUE(send(10));
  EXPECT_EQ(conn.remote_x25519.size(), 32u);
  ASSERT_TRUE(conn.lease_gateway.has_value());
  EXPECT_EQ(conn.last_flush_ms, now.mono_ms) << "nothing new to attach";
  engine().publish_gen += 1;
  ASSERT_TRUE(send(20));
  EXPECT_EQ(conn.publish_gen, engine().publish_gen);
  EXPECT_EQ(conn.last_flush_ms, now.mono_ms + 20);
  ASSERT_TRUE(send(180'019));
  EXPECT_EQ(conn.last_flush_ms, now.mono_ms + 20);
  ASSERT_TRUE(send(180'020));
  EXPECT_EQ(conn.last_flush_ms, now.mono_ms + 180'020);
}

TEST_F(PeerSteps, InboundPeersBeyondSixteenAreAccepted) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  for (std::uint8_t i = 1; i <= 16; ++i) router::bt_add_known_peer(t, hash_of(i), session->dest_hash);
  pass(0);
  ASSERT_EQ(t.peers.size(), 16u);
  inbound_stream(0xA1, bittorrent::encode_handshake(t.info_hash, Bytes(20, 1)).value());
  pass(1);
  EXPECT_EQ(t.peers.size(), 17u);
}

// An inbound handshake meets what the torrent has: one connection per peer and torrent once
// connected, and a place by the torrent's rule: at most kMaxTorrentPeers connections whose
// handshakes are done, where an idle one (past its grace) gives its place to the newcomer. A
// dial of ours holds no place: one that has no stream yet gives way; one under way (it may
// never be answered) has the peer's connection beside it. None of it backs the peer off.
TEST_F(PeerSteps, AnInboundPeerIsTakenBesideNoConnectionOfItsOwnAndWithinTheTorrentsPlaces) {
  enum class Has { Nothing, Connected, HandshakeSent, Connecting, LookingUp, Closed, ConnectedElsewhere };
  struct Case {
    const char* name;
    Has has;               // what the torrent has of the peer when its handshake comes
    std::size_t others;    // connections of other peers whose handshakes are done
    bool taken;            // the inbound connection is taken
    bool kept;             // the connection of the peer it had stays (when it had one)
    std::size_t idle = 0;  // of the others, idle past their grace: the first of them the idlest
  };
  constexpr std::size_t kFull = router::kMaxTorrentPeers;
  const Case cases[] = {
      {"nothing of the peer", Has::Nothing, 0, true, false},
      {"connected already", Has::Connected, 0, false, true},
      {"our handshake sent", Has::HandshakeSent, 0, true, true},
      {"our stream opening", Has::Connecting, 0, true, true},
      {"our dial looks its LeaseSet2 up: it gives way", Has::LookingUp, 0, true, false},
      {"a closed connection of it", Has::Closed, 0, true, false},
      {"connected for another torrent", Has::ConnectedElsewhere, 0, true, true},
      {"one below the limit", Has::Nothing, kFull - 1, true, false},
      {"at the limit, none idle", Has::Nothing, kFull, false, false},
      {"at the limit, two idle: the idlest gives way", Has::Nothing, kFull, true, false, 2},
      {"at the limit, connected already and others idle", Has::Connected, kFull - 1, false, true, 2},
      {"at the limit but for our dial looking it up: it gives way", Has::LookingUp, kFull - 1, true, false},
      {"at the limit but for our handshake sent: taken beside it", Has::HandshakeSent, kFull - 1, true, true},
      {"at the limit with our handshake sent, none idle", Has::HandshakeSent, kFull, false, true},
  };
  // Far enough from the clock's start for a connection idle since before it.
  now = now.after(router::kPlaceGraceMs);
  const Bytes peer_id(20, 0x5B);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    add_torrent(kPieceLength, false);
    ActiveTorrent& elsewhere = add_torrent(2 * kPieceLength, false);
    ActiveTorrent& first = engine().torrents.front();
    const common::Hash peer = hash_of(0xF0);
    for (std::size_t i = 0; i < c.others; ++i) {
      TorrentPeerConn other;
      other.peer = hash_of(static_cast<std::uint8_t>(1 + i));
      router::set_peer_state(other, PeerConnState::Connected);
      other.state_since_ms = now.mono_ms;
      // In their grace, but the idle ones: placed a grace and more before now, the first longest.
      other.placed_ms = i < c.idle ? now.mono_ms - router::kPlaceGraceMs - (c.idle - i) : now.mono_ms;
      first.peers.push_back(std::move(other));
    }
    std::uint32_t had_stream = 0;
    if (c.has != Has::Nothing) {
      TorrentPeerConn had = c.has == Has::LookingUp ? TorrentPeerConn{} : connected(0xF0);
      had.peer = peer;
      had.state_since_ms = now.mono_ms;
      had_stream = had.stream_id;
      const auto state = [&] {
        switch (c.has) {
          case Has::HandshakeSent: return PeerConnState::HandshakeSent;
          case Has::Connecting: return PeerConnState::Connecting;
          case Has::LookingUp: return PeerConnState::LookingUp;
          case Has::Closed: return PeerConnState::Closed;
          default: return PeerConnState::Connected;
        }
      }();
      router::set_peer_state(had, state);
      (c.has == Has::ConnectedElsewhere ? elsewhere : first).peers.push_back(std::move(had));
    }
    // The others have no stream: the pass that takes the handshake closes them afterwards.
    const std::vector<TorrentPeerConn> before = first.peers;
    const auto s = inbound_stream(0xF0, bittorrent::encode_handshake(first.info_hash, peer_id).value());
    r().step_torrent_engine(now);
    EXPECT_TRUE(engine().inbound.empty());
    EXPECT_EQ(in_manager(s), c.taken) << "a refused stream is closed at once";
    const auto of_peer = [&](std::uint32_t stream_id) {
      return std::count_if(first.peers.begin(), first.peers.end(), [&](const TorrentPeerConn& x) {
        return x.peer == peer && x.stream_id == stream_id && router::peer_state(x) != PeerConnState::Closed;
      });
    };
    EXPECT_EQ(of_peer(s->local_stream_id), c.taken ? 1 : 0);
    if (c.has != Has::Nothing && c.has != Has::ConnectedElsewhere) {
      EXPECT_EQ(of_peer(had_stream), c.kept ? 1 : 0) << "the connection it had";
    }
    if (c.has == Has::ConnectedElsewhere) {
      EXPECT_EQ(elsewhere.peers.size(), 1u);
    }
    // The idlest gave way, backed off; no other was turned out.
    for (std::size_t i = 0; i < c.idle; ++i) {
      const bool turned_out = c.taken && i == 0;
      EXPECT_EQ(router::bt_peer_refused(first.backoff, before[i].peer, now.mono_ms + router::kTurnedOutBackoffMs - 1),
                turned_out)
          << "other " << i;
    }
    EXPECT_LE(first.backoff.by_peer.size(), c.taken && c.idle > 0 ? 1u : 0u);
    EXPECT_FALSE(router::bt_peer_backed_off(first.backoff, peer, now.mono_ms));
  }
}

// Our dial and the peer's dial to us crossed: the peer's connection was taken beside ours
// while ours waited for the peer's handshake. When that comes, both sides keep the dial of the
// destination whose hash is lower, and the other is closed without backing the peer off.
TEST_F(PeerSteps, CrossedDialsLeaveTheOneDialledByTheLowerHash) {
  const common::Hash own = session->dest_hash;
  ASSERT_LT(hash_of(0x00), own);
  ASSERT_LT(own, hash_of(0xFF));
  struct Case {
    const char* name;
    std::uint8_t peer;
    bool ours_stays;
  };
  const Case cases[] = {
      {"the peer's hash is higher: our dial stays", 0xFF, true},
      {"the peer's hash is lower: its dial stays", 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().torrents.clear();
    ActiveTorrent& t = add_torrent(kPieceLength, false);
    const Bytes hs = bittorrent::encode_handshake(t.info_hash, Bytes(20, 0x5C)).value();
    TorrentPeerConn ours = connected(c.peer);
    router::set_peer_state(ours, PeerConnState::HandshakeSent);
    const streaming::ConnectionPtr our_stream = stream;
    t.peers.push_back(ours);
    const auto theirs = inbound_stream(c.peer, hs);
    pass(0);
    ASSERT_EQ(t.peers.size(), 2u) << "taken beside our dial";
    EXPECT_EQ(router::peer_state(t.peers[1]), PeerConnState::Connected);
    our_stream->recv_buf = hs;  // the peer's answer to our dial
    pass(1);
    ASSERT_EQ(t.peers.size(), 1u);
    EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
    EXPECT_EQ(t.peers[0].stream_id, c.ours_stays ? our_stream->local_stream_id : theirs->local_stream_id);
    EXPECT_EQ(in_manager(our_stream), c.ours_stays);
    EXPECT_EQ(in_manager(theirs), !c.ours_stays);
    EXPECT_FALSE(router::bt_peer_backed_off(t.backoff, hash_of(c.peer), now.mono_ms + 1));
  }
}

// The bytes of an inbound stream's handshake are charged to the destination's budget while
// the engine waits for the rest, and the charge moves with them to the connection the
// handshake makes: the peer's tally counts each byte once, wherever it is (a copy of a record
// is a copy of its bytes, charged while it lives), and comes back to nothing when the buffer
// is handled or the connection goes. A buffer that held a large frame keeps no more than a
// queue's kept memory once it is handled.
TEST_F(PeerSteps, TheEnginesReadBuffersAreChargedOnceAndGiveTheirChargeBack) {
  ActiveTorrent& t = add_torrent(2 * kPieceLength, false);
  const streaming::SharedBudget& budget = *session->streams->budget;
  const common::Hash peer = hash_of(0x85);
  const Bytes hs = bittorrent::encode_handshake(t.info_hash, Bytes(20, 0x5A)).value();
  const auto s = inbound_stream(0x85, ByteView(hs).first(60));
  s->charge_to(session->streams->budget);
  ASSERT_EQ(budget.held_from(peer), 60u);
  pass(0);
  ASSERT_EQ(engine().inbound.size(), 1u);
  EXPECT_EQ(engine().inbound[0].recv_buf.size(), 60u);
  EXPECT_EQ(s->charge().bytes(), 0u) << "the engine read them";
  EXPECT_EQ(budget.held_from(peer), 60u) << "what the engine read is charged, once";

  // The rest of the handshake, and part of a frame of an unknown message 200,000 bytes long.
  constexpr std::uint32_t kLength = 200'000;
  const Bytes prefix{0, static_cast<std::uint8_t>(kLength >> 16), static_cast<std::uint8_t>(kLength >> 8),
                     static_cast<std::uint8_t>(kLength), 0x77};
  s->recv_buf.insert(s->recv_buf.end(), hs.begin() + 60, hs.end());
  s->recv_buf.insert(s->recv_buf.end(), prefix.begin(), prefix.end());
  s->recv_buf.resize(s->recv_buf.size() + 150'000, 0);
  pass(1);
  ASSERT_TRUE(engine().inbound.empty());
  ASSERT_EQ(t.peers.size(), 1u);
  const TorrentPeerConn& c = t.peers[0];
  EXPECT_EQ(router::peer_state(c), PeerConnState::Connected);
  EXPECT_EQ(c.recv_buf.size(), 150'005u) << "what followed the handshake was read";
  EXPECT_EQ(budget.held_from(peer), c.recv_buf.size()) << "the handshake's charge moved on, and left";
  EXPECT_EQ(budget.total().held, c.recv_buf.size());
  {
    const TorrentPeerConn copy = c;  // holds a copy of the bytes: charged as well, while it lives
    EXPECT_EQ(budget.held_from(peer), 2 * copy.recv_buf.size());
  }
  EXPECT_EQ(budget.held_from(peer), c.recv_buf.size());

  // The frame completes and is handled.
  s->recv_buf.assign(kLength - 150'001, 0);
  pass(2);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
  EXPECT_TRUE(t.peers[0].recv_buf.empty());
  EXPECT_EQ(budget.held_from(peer), 0u);
  EXPECT_LE(t.peers[0].recv_buf.bytes.capacity(), router::kKeptQueueCapacity);

  // Part of another frame waits, and the connection goes with the torrent's pause.
  s->recv_buf.assign(prefix.begin(), prefix.end());
  pass(3);
  EXPECT_EQ(budget.held_from(peer), prefix.size());
  ASSERT_TRUE(r().pause_torrent(t.info_hash_hex, now.after(4)));
  EXPECT_EQ(budget.held_from(peer), 0u);
  EXPECT_EQ(budget.total().held, 0u);
}

}  // namespace
}  // namespace torrent_test

namespace torrent_test {
namespace {

// A frame of the largest length a peer may send, 4 bytes longer than the receive buffer's
// bound: the buffer full of its first bytes still reads the rest, and the frame is handled.
TEST_F(PeerSteps, AFrameOfTheLargestLengthCompletesPastTheFullBuffer) {
  static_assert(4 + std::size_t{bittorrent::max_peer_frame} > router::kPeerRecvBufMax);
  ActiveTorrent& t = add_torrent(kPieceLength, true);
  TorrentPeerConn conn = connected(0xB3);
  constexpr std::uint32_t kLength = bittorrent::max_peer_frame;
  Bytes f{static_cast<std::uint8_t>(kLength >> 24), static_cast<std::uint8_t>(kLength >> 16),
          static_cast<std::uint8_t>(kLength >> 8), static_cast<std::uint8_t>(kLength), 0x77};  // unknown: ignored
  f.resize(4 + kLength, 0);
  conn.recv_buf.append(ByteView(f).first(router::kPeerRecvBufMax));
  stream->recv_buf.assign(f.begin() + static_cast<std::ptrdiff_t>(router::kPeerRecvBufMax), f.end());
  t.peers.push_back(conn);
  pass(1);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_TRUE(stream->recv_buf.empty()) << "the rest of the frame was not read";
  EXPECT_TRUE(t.peers[0].recv_buf.empty());
  EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
}

// A peer that asks faster than its stream takes our answers: answers are read while the send
// buffer is below its mark, requests wait beside them up to the number the peer may hold, and
// the rest in the receive buffer; a receive buffer of 2 MiB stops reading.
TEST_F(PeerSteps, BuffersAreBounded) {
  ActiveTorrent& t = add_torrent(100 * kPieceLength, true);
  ASSERT_TRUE(t.completed);
  TorrentPeerConn conn = connected(0xB1);
  for (std::uint32_t i = 0; i < 200; ++i) {
    const Bytes f = frame(PeerMessage{PeerMessage::Request{i / 2, (i % 2) * 16384, 16384}});
    conn.recv_buf.append(f);
  }
  for (int call = 0; call < 5; ++call) r().bt_process_peer_messages(engine(), *session, *stream, t, conn, now);
  EXPECT_LE(conn.send_buf.size(), router::kAnswerHighWater);
  EXPECT_GT(conn.send_buf.size(), router::kAnswerHighWater - 16397);
  EXPECT_EQ(conn.requests.size() + conn.answers.size(), static_cast<std::size_t>(router::kExtReqq));
  EXPECT_EQ(conn.recv_buf.size(), (200 - router::kExtReqq) * frame(PeerMessage{PeerMessage::Request{}}).size())
      << "the rest of the requests wait";
  EXPECT_EQ(router::peer_state(conn), PeerConnState::Connected);

  TorrentPeerConn full = connected(0xB2);
  for (std::size_t i = 0; i < router::kPeerRecvBufMax / 4; ++i) {
    const Bytes f = frame(PeerMessage{PeerMessage::KeepAlive{}});
    full.recv_buf.append(f);
  }
  stream->recv_buf = Bytes(100, 7);
  t.peers.push_back(std::move(full));
  pass(1);
  EXPECT_EQ(stream->recv_buf.size(), 100u) << "not read while the receive buffer is full";
  EXPECT_EQ(t.peers.back().recv_buf.size(), router::kPeerRecvBufMax - 64 * 4);
}

}  // namespace
}  // namespace torrent_test

namespace torrent_test {
namespace {

// A waiting stream's bounds: its first byte within 15 s of being taken, its whole handshake
// within 25 s; the loop wakes for each.
TEST_F(PeerSteps, AStreamThatSendsNothingLeavesBeforeOneThatSentPartOfItsHandshake) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  const Bytes hs = bittorrent::encode_handshake(t.info_hash, Bytes(20, 1)).value();
  const auto silent = inbound_stream(0x91, {});
  const auto partial = inbound_stream(0x92, ByteView(hs).first(1));
  pass(0);
  ASSERT_EQ(engine().inbound.size(), 2u);
  EXPECT_EQ(router::next_torrent_peers_wake_ms(r(), now), now.mono_ms + router::kInboundSilenceMs + 1);
  pass(router::kInboundSilenceMs);
  EXPECT_TRUE(in_manager(silent));
  pass(router::kInboundSilenceMs + 1);
  EXPECT_FALSE(in_manager(silent)) << "silent past its bound";
  EXPECT_TRUE(in_manager(partial));
  EXPECT_EQ(router::next_torrent_peers_wake_ms(r(), now), now.mono_ms + router::kInboundHandshakeMs + 1);
  pass(router::kInboundHandshakeMs);
  EXPECT_TRUE(in_manager(partial));
  pass(router::kInboundHandshakeMs + 1);
  EXPECT_FALSE(in_manager(partial));
  EXPECT_TRUE(engine().inbound.empty());
}

// A full waiting list turns over its silent places: a newcomer takes the place of the oldest
// silent stream of the peer holding the most places, unless its own peer holds as many. A
// stream that has sent part of its handshake keeps its place through a flood of silent
// newcomers, also when its bytes came after the last pass. Whatever leaves is closed and let
// go by the manager.
TEST_F(PeerSteps, AFullWaitingListGivesSilentPlacesToNewcomersAndKeepsStreamsThatSentBytes) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  const Bytes hs = bittorrent::encode_handshake(t.info_hash, Bytes(20, 1)).value();
  std::uint64_t at = 0;
  const auto take_all = [&] {
    while (!session->streams->accept_queue.empty()) pass(++at);
  };
  const auto waiting = [&](const streaming::ConnectionPtr& s) {
    return std::any_of(engine().inbound.begin(), engine().inbound.end(),
                       [&](const router::TorrentInboundConn& in) { return in.stream_id == s->local_stream_id; });
  };
  // One partial stream, 40 silent ones of a single peer and 23 of one peer each.
  const auto partial = inbound_stream(0x01, ByteView(hs).first(10));
  std::vector<streaming::ConnectionPtr> largest;
  for (int i = 0; i < 40; ++i) largest.push_back(inbound_stream(0x02, {}));
  for (std::uint8_t p = 0x10; p < 0x10 + 23; ++p) inbound_stream(p, {});
  take_all();
  ASSERT_EQ(engine().inbound.size(), router::kMaxInboundWaiting);

  // A newcomer of a new peer takes the largest holder's oldest place; one of that peer is
  // closed, as it holds the most.
  const auto first = inbound_stream(0x30, {});
  pass(++at);
  EXPECT_TRUE(waiting(first));
  EXPECT_FALSE(in_manager(largest[0])) << "the largest holder's oldest gave its place";
  EXPECT_TRUE(waiting(largest[1]));
  const auto own = inbound_stream(0x02, {});
  pass(++at);
  EXPECT_FALSE(in_manager(own)) << "its peer holds the most places: closed";
  EXPECT_TRUE(waiting(largest[1]));

  // Bytes reach the largest holder's oldest between passes: the next newcomer takes the
  // place of the one after it.
  largest[1]->recv_buf.assign(hs.begin(), hs.begin() + 3);
  const auto second = inbound_stream(0x31, {});
  pass(++at);
  EXPECT_TRUE(waiting(second));
  EXPECT_TRUE(waiting(largest[1])) << "a stream that has sent bytes was displaced";
  EXPECT_FALSE(in_manager(largest[2]));

  // 150 newcomers of new peers, eight a pass: each takes a silent place, the two that sent
  // bytes keep theirs.
  std::vector<streaming::ConnectionPtr> flood;
  for (std::uint8_t p = 0x40; p < 0x40 + 150; ++p) {
    flood.push_back(inbound_stream(p, {}));
    if (flood.size() % 8 == 0) pass(++at);
  }
  take_all();
  EXPECT_EQ(engine().inbound.size(), router::kMaxInboundWaiting);
  EXPECT_TRUE(waiting(partial));
  EXPECT_TRUE(waiting(largest[1]));
  EXPECT_TRUE(waiting(flood.back())) << "the last newcomer found no place";
  EXPECT_TRUE(std::none_of(largest.begin() + 2, largest.end(), [&](const auto& s) { return in_manager(s); }));
  std::size_t closed = 0;
  for (const auto& s : flood) closed += in_manager(s) ? 0 : 1;
  EXPECT_EQ(closed, 150u - (router::kMaxInboundWaiting - 2)) << "every displaced stream is closed";
  EXPECT_EQ(session->streams->connections.size(), engine().inbound.size()) << "only waiting streams are held";

  // The two complete their handshakes within their bound and connect.
  partial->recv_buf.assign(hs.begin() + 10, hs.end());
  largest[1]->recv_buf.assign(hs.begin() + 3, hs.end());
  pass(router::kInboundHandshakeMs);
  EXPECT_EQ(t.peers.size(), 2u);
  EXPECT_TRUE(engine().inbound.empty()) << "the silent ones are past their bound";
}

// When every place holds a stream that has sent part of its handshake, none of them leaves
// for a silent newcomer: the newcomer waits first in the accept queue, and connects once its
// whole handshake came (it needs no place then), as does a stream behind it whose handshake
// came first; a newcomer of a peer that holds as many places as any other is closed.
TEST_F(PeerSteps, NoSilentNewcomerDisplacesAStreamThatHasSentBytes) {
  ActiveTorrent& t = add_torrent(kPieceLength, false);
  const Bytes hs = bittorrent::encode_handshake(t.info_hash, Bytes(20, 1)).value();
  for (std::uint8_t p = 0; p < router::kMaxInboundWaiting; ++p) inbound_stream(p, ByteView(hs).first(1 + p));
  for (std::uint64_t at = 0; !session->streams->accept_queue.empty(); ++at) pass(at);
  ASSERT_EQ(engine().inbound.size(), router::kMaxInboundWaiting);
  const auto queue_front = [&] {
    const auto& queue = session->streams->accept_queue;
    return queue.empty() ? nullptr : queue.front();
  };

  const auto newcomer = inbound_stream(0xF0, {});
  pass(10);
  pass(11);
  EXPECT_EQ(queue_front(), newcomer) << "it waits in the accept queue";
  EXPECT_TRUE(in_manager(newcomer));
  EXPECT_EQ(engine().inbound.size(), router::kMaxInboundWaiting);
  EXPECT_EQ(session->streams->connections.size(), router::kMaxInboundWaiting + 1);
  EXPECT_TRUE(t.peers.empty());

  // A stream behind it whose whole handshake came is taken past it.
  const auto behind = inbound_stream(0xF1, hs);
  pass(12);
  EXPECT_EQ(queue_front(), newcomer);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_EQ(t.peers[0].stream_id, behind->local_stream_id);
  EXPECT_EQ(router::peer_state(t.peers[0]), PeerConnState::Connected);
  EXPECT_FALSE(behind->accept_by_ms) << "taken, it waits for the accept queue no more";

  newcomer->recv_buf = hs;
  pass(13);
  EXPECT_EQ(queue_front(), nullptr);
  ASSERT_EQ(t.peers.size(), 2u);
  EXPECT_EQ(t.peers[1].stream_id, newcomer->local_stream_id);
  EXPECT_EQ(router::peer_state(t.peers[1]), PeerConnState::Connected);
  EXPECT_EQ(engine().inbound.size(), router::kMaxInboundWaiting) << "the waiting streams stay";

  const auto holder = inbound_stream(5, {});
  pass(14);
  EXPECT_FALSE(in_manager(holder)) << "its peer holds as many places as any other";
  EXPECT_EQ(queue_front(), nullptr);
  EXPECT_EQ(engine().inbound.size(), router::kMaxInboundWaiting);
}

}  // namespace
}  // namespace torrent_test
