// A stream the torrent engine ends is ended at the peer too. Router 0's engine dials a
// BitTorrent peer on router 1 (a client session scripted here as a client behaves on its
// streams); the garlic arriving at router 1 is lost as a test says; time is passed in. A
// pause whose first CLOSE is lost still reaches the peer, within the close's bound; a peer
// that never answers holds the stream until that bound and no longer; a torrent resumed at
// once dials at once, and a peer that refuses a second connection from us while the first
// stands open takes one as soon as it has learnt of the close. Last, a peer whose many
// streams the engine closes, none of the CLOSEs arriving, makes the router hold no more
// closing streams than one peer's share of their bound, and those it holds still reach the
// peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "services/streams.h"
#include "services/wake_deadlines.h"
#include "tests/streaming/stream_test_util.h"
#include "tests/torrent/engine_fixture.h"
#include "tests/torrent/torrent_net.h"
#include "torrent/api_endpoints.h"

namespace torrent_test {
namespace {

using ntcp2_net::Now;
using streaming::ConnectionPtr;
using streaming::StreamState;

constexpr std::uint64_t kRoundMs = 50;
constexpr std::uint64_t kHandshakeBackoffLocalMs = 10'000;  // "stream eof before bt handshake"

// The streams the manager holds closing, oldest first.
std::vector<ConnectionPtr> closing_streams(const streaming::StreamManager& m) {
  std::vector<ConnectionPtr> out;
  for (const streaming::ClosingConnection& h : m.closing) out.push_back(h.connection);
  return out;
}

bool holds(const std::vector<ConnectionPtr>& list, const ConnectionPtr& c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

bool settled(const streaming::StreamConnection& c) { return c.unacked.empty() && c.outbox.empty() && !c.ack_due_ms(); }

// A BitTorrent client as its streams show it: it takes every stream, answers a handshake
// with its own, and closes a stream the other side closed. One that refuses duplicates
// closes, unanswered, a stream whose handshake comes from a destination that already has an
// open connection with it (a client takes a second connection for one torrent from one
// peer as a duplicate).
struct ScriptedPeer {
  struct Conn {
    ConnectionPtr stream;
    Bytes got;
    bool answered = false;
    bool refused = false;
    std::optional<std::uint64_t> learnt_close_ms;  // when it saw the other side's close
  };
  streaming::StreamManager* streams = nullptr;
  Bytes info_hash;
  bool refuses_duplicates = false;
  std::vector<Conn> conns;
  std::size_t refusals = 0;

  bool open(const Conn& c) const {
    return c.answered && c.stream->state == StreamState::Established && !c.stream->peer_closed;
  }

  void step(const Now& now) {
    while (!streams->accept_queue.empty()) {
      conns.push_back(Conn{.stream = streams->accept_queue.front(), .got = {}, .learnt_close_ms = std::nullopt});
      streams->accept_queue.pop_front();
    }
    for (Conn& c : conns) {
      const Bytes got = c.stream->read_available();
      c.got.insert(c.got.end(), got.begin(), got.end());
      if (c.stream->peer_closed && !c.learnt_close_ms) {
        c.learnt_close_ms = now.mono_ms;
        ASSERT_TRUE(c.stream->close(now.mono_ms));
      }
      if (c.answered || c.refused || c.got.size() < bittorrent::handshake_size) continue;
      const bool duplicate = refuses_duplicates && std::any_of(conns.begin(), conns.end(), [&](const Conn& other) {
                               return &other != &c && open(other) && other.stream->peer_hash == c.stream->peer_hash;
                             });
      if (duplicate) {
        c.refused = true;
        ++refusals;
        ASSERT_TRUE(c.stream->close(now.mono_ms));
        continue;
      }
      auto hs = bittorrent::encode_handshake(info_hash, Bytes(20, 0x50));
      ASSERT_TRUE(hs);
      auto taken = c.stream->write(*hs, now.mono_ms);
      ASSERT_TRUE(taken && *taken == hs->size());
      c.answered = true;
    }
  }
};

// Garlic arriving at a router: all of it passes, the next message is lost, or all is lost.
struct Loss {
  enum class Mode { None, Next, All };
  Mode mode = Mode::None;
  std::size_t dropped = 0;
};

class StreamClose : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = TorrentNet::create(2);
    ASSERT_TRUE(net_);
    router::Router& r1 = net_->net[1];
    r1.sessions.push_back(stream_session(r1, "peer"));
    peer_session_ = &r1.sessions.back();
    net_->share_lease_set(1, *peer_session_);
    peer.streams = &*peer_session_->streams;
    peer.info_hash = Bytes(20, 0xAA);
    clock_ms_ = ntcp2_net::read_now().mono_ms;
    // A torrent without its metadata yet: it dials its known peer and asks it for nothing.
    auto hex = r0().add_torrent_magnet("magnet:?xt=urn:btih:" + std::string(40, 'a'), "", now());
    ASSERT_TRUE(hex) << to_string(hex.error());
    hex_ = *hex;
    ASSERT_TRUE(router::bt_add_known_peer(torrent(), peer_dest(), net_->dest(0)));
    auto loss = loss_;
    r1.garlic_arrival_tap = [loss](const router::Arrival& arrival, ByteView garlic) {
      using Passed = std::vector<router::Router::TappedGarlic>;
      if (loss->mode == Loss::Mode::None) return Passed{{arrival, Bytes(garlic.begin(), garlic.end())}};
      if (loss->mode == Loss::Mode::Next) loss->mode = Loss::Mode::None;
      ++loss->dropped;
      return Passed{};
    };
  }

  router::Router& r0() { return net_->net[0]; }
  router::ActiveTorrent& torrent() { return net_->engine(0).torrents.front(); }
  streaming::StreamManager& ours() { return *net_->session(0)->streams; }
  common::Hash peer_dest() const { return peer_session_->dest_hash; }
  Now now() const { return Now{clock_ms_, ntcp2_net::read_now().wall_ms}; }

  router::TorrentPeerConn* conn() {
    for (router::TorrentPeerConn& c : torrent().peers) {
      if (c.peer == peer_dest()) return &c;
    }
    return nullptr;
  }

  // One round: the peer's client, then each router's links, engine and stream pass, at
  // the round's time.
  void round() {
    clock_ms_ += kRoundMs;
    net_->net.step_all(now(), [&](router::Router& r, const Now& n) {
      if (&r == &net_->net[1]) peer.step(n);
      r.step_ntcp2_peers(n);
      if (&r == &net_->net[0]) r.step_torrent_engine(n);
      r.step_stream_connections(n);
    });
  }
  // Rounds until the condition holds (checked before each) or limit_ms of the network's
  // time pass; true when it held.
  bool run_until(const std::function<bool()>& condition, std::uint64_t limit_ms) {
    const std::uint64_t end = clock_ms_ + limit_ms;
    while (!condition()) {
      if (clock_ms_ >= end || ::testing::Test::HasFatalFailure()) return false;
      round();
    }
    return true;
  }

  // The engine's connection to the peer stands, handshakes exchanged, and nothing moves on
  // its stream either way.
  void connect_and_settle() {
    ASSERT_TRUE(run_until(
        [&] { return conn() != nullptr && router::peer_state(*conn()) == router::PeerConnState::Connected; }, 20'000));
    const auto quiet = [&] {
      const ConnectionPtr s = router::find_stream_by_id(ours().connections, conn()->stream_id);
      return s && settled(*s) && !peer.conns.empty() && settled(*peer.conns.back().stream);
    };
    ASSERT_TRUE(run_until(quiet, 10'000));
    for (int i = 0; i < 10; ++i) round();
    ASSERT_TRUE(quiet());
    stream_ = router::find_stream_by_id(ours().connections, conn()->stream_id);
  }

  router::ApiPost post() const { return router::ApiPost{"application/json", as_bytes(body_), body_}; }
  void pause() {
    body_ = "{\"info_hash\":\"" + hex_ + "\"}";
    ASSERT_EQ(router::api_post_pause(r0(), post(), now()).status, 200);
    paused_ms_ = clock_ms_;
  }
  void resume() { ASSERT_EQ(router::api_post_resume(r0(), post(), now()).status, 200); }

  std::unique_ptr<TorrentNet> net_;
  router::SamSession* peer_session_ = nullptr;
  ScriptedPeer peer;
  std::shared_ptr<Loss> loss_ = std::make_shared<Loss>();
  std::uint64_t clock_ms_ = 0;
  std::uint64_t paused_ms_ = 0;
  std::string hex_;
  std::string body_;
  ConnectionPtr stream_;  // the engine's stream to the peer, once settled
};

// The first CLOSE is lost: its resend tells the peer within the close's bound, and once the
// peer has acknowledged it the stream leaves the engine's manager.
TEST_F(StreamClose, APauseWhoseFirstCloseIsLostStillEndsTheStreamAtThePeer) {
  ASSERT_NO_FATAL_FAILURE(connect_and_settle());
  ASSERT_EQ(peer.conns.size(), 1u);
  const ScriptedPeer::Conn& theirs = peer.conns.front();
  loss_->mode = Loss::Mode::Next;
  ASSERT_NO_FATAL_FAILURE(pause());
  EXPECT_TRUE(torrent().peers.empty());
  EXPECT_EQ(router::find_stream_by_id(ours().connections, stream_->local_stream_id), nullptr);

  ASSERT_TRUE(run_until([&] { return loss_->dropped == 1; }, 1'000)) << "the CLOSE never left";
  EXPECT_FALSE(theirs.learnt_close_ms) << "the lost CLOSE told the peer";
  EXPECT_TRUE(run_until([&] { return theirs.learnt_close_ms.has_value(); }, streaming::kCloseLingerMs))
      << "the peer still holds the stream " << clock_ms_ - paused_ms_ << " ms after the pause";
  EXPECT_TRUE(
      run_until([&] { return closing_streams(ours()).empty(); }, paused_ms_ + streaming::kCloseLingerMs - clock_ms_))
      << "the stream is still held " << clock_ms_ - paused_ms_ << " ms after the pause";
  EXPECT_TRUE(ours().connections.empty());
  EXPECT_EQ(loss_->dropped, 1u);
  EXPECT_EQ(theirs.stream->state, StreamState::Closed);
}

// Nothing reaches the peer: the CLOSE goes again and again while the stream is held, the
// stream goes at the close's bound, and then nothing of it is left, not even a timer.
TEST_F(StreamClose, APeerThatNeverAnswersHoldsTheStreamUntilTheBoundAndNoLonger) {
  ASSERT_NO_FATAL_FAILURE(connect_and_settle());
  loss_->mode = Loss::Mode::All;
  ASSERT_NO_FATAL_FAILURE(pause());
  const std::uint64_t bound = paused_ms_ + streaming::kCloseLingerMs;
  std::uint64_t held_until = paused_ms_;
  while (clock_ms_ + kRoundMs < bound) {
    round();
    if (holds(closing_streams(ours()), stream_)) held_until = clock_ms_;
  }
  EXPECT_EQ(held_until, clock_ms_) << "the stream was held until " << held_until - paused_ms_ << " ms after the pause";
  // The CLOSE and its resends after 1.5, 4.5, 10.5 and 22.5 s.
  EXPECT_GE(loss_->dropped, 4u) << "the CLOSE was not sent again";
  for (int i = 0; i < 3; ++i) round();
  EXPECT_TRUE(closing_streams(ours()).empty());
  EXPECT_TRUE(ours().connections.empty());
  EXPECT_EQ(router::next_streams_wake_ms(r0(), now()), router::kNoWakeDeadline);
  EXPECT_FALSE(peer.conns.front().learnt_close_ms);
}

// Resumed at once, the torrent dials the peer in its next pass while the old stream is
// still closing. The peer refuses that dial while it has not learnt of the close, and takes
// the next one once the CLOSE's resend has told it.
TEST_F(StreamClose, AResumeDialsAtOnceAndThePeerTakesTheNewConnectionOnceItLearntOfTheClose) {
  peer.refuses_duplicates = true;
  ASSERT_NO_FATAL_FAILURE(connect_and_settle());
  const std::uint32_t old_id = stream_->local_stream_id;
  loss_->mode = Loss::Mode::Next;
  ASSERT_NO_FATAL_FAILURE(pause());
  ASSERT_NO_FATAL_FAILURE(resume());
  round();
  ASSERT_NE(conn(), nullptr) << "the resumed torrent did not dial the peer";
  EXPECT_NE(conn()->stream_id, old_id);
  EXPECT_NE(conn()->stream_id, 0u) << "the peer's LeaseSet2 is known: the stream opens in the same pass";
  EXPECT_TRUE(holds(closing_streams(ours()), stream_)) << "the old stream is not closing";

  const bool connected =
      run_until([&] { return conn() != nullptr && router::peer_state(*conn()) == router::PeerConnState::Connected; },
                streaming::kCloseLingerMs + kHandshakeBackoffLocalMs);
  EXPECT_TRUE(connected) << peer.refusals << " dials refused in " << clock_ms_ - paused_ms_ << " ms";
  EXPECT_TRUE(peer.conns.front().learnt_close_ms);
}

// A peer churns through streams that the engine closes (handshakes for a torrent it does
// not have), and none of the CLOSEs arrives. The engine's manager is joined to the peer's by
// hand, time passed in; the peer's LeaseSet2 is unknown, so what the router sends waits in
// the outboxes for the link.
class StreamCloseChurn : public EngineFixture {
 protected:
  static bool is_close(const Bytes& envelope) {
    auto opened = encoding::i2cp_gzip_unwrap(envelope);
    if (!opened) return false;
    auto p = streaming::StreamingPacket::decode(opened->payload);
    return p && p->has(streaming::kClose);
  }

  // Every envelope waiting on one side goes to the other; ours' CLOSEs are lost while
  // closes_lost is set.
  void carry(std::uint64_t at_ms) {
    std::vector<Bytes> to_peer;
    const auto take = [&](streaming::StreamConnection& c) {
      for (Bytes& e : c.outbox) {
        if (closes_lost && is_close(e)) {
          ++closes_dropped;
          continue;
        }
        to_peer.push_back(std::move(e));
      }
      c.outbox.clear();
    };
    streaming::StreamManager& ours = *session->streams;
    for (const ConnectionPtr& c : ours.connections) take(*c);
    for (const ConnectionPtr& c : closing_streams(ours)) take(*c);
    for (const Bytes& e : to_peer) (void)their_streams.handle_incoming_i2cp(e, at_ms);
    std::vector<Bytes> to_us;
    for (const ConnectionPtr& c : their_streams.connections) {
      for (Bytes& e : c->outbox) to_us.push_back(std::move(e));
      c->outbox.clear();
    }
    for (const Bytes& e : to_us) (void)ours.handle_incoming_i2cp(e, at_ms);
  }

  streaming::test::Identity them = streaming::test::identity(0x77);
  streaming::StreamManager their_streams =
      streaming::StreamManager::create(them.destination, them.key, test_support::counting_stream_ids(7000));
  bool closes_lost = true;
  std::size_t closes_dropped = 0;
};

TEST_F(StreamCloseChurn, ManyClosesFromOnePeersChurnStayWithinTheirBoundAndStillReachThePeer) {
  constexpr std::size_t kStreams = 600;
  constexpr std::uint64_t kPassMs = 100;
  streaming::StreamManager& ours = *session->streams;
  const Bytes unknown_torrent = *bittorrent::encode_handshake(Bytes(20, 0x99), Bytes(20, 0x51));
  std::vector<ConnectionPtr> opened;
  std::vector<bool> written;
  std::size_t most_closing = 0, most_connections = 0;
  std::uint64_t at = 0;
  const auto pass = [&] {
    at += kPassMs;
    const Now n = now.after(at);
    for (std::size_t i = 0; i < opened.size(); ++i) {
      if (written[i] || opened[i]->state != StreamState::Established) continue;
      ASSERT_TRUE(opened[i]->write(unknown_torrent, n.mono_ms));
      written[i] = true;
    }
    carry(n.mono_ms);
    r().step_torrent_engine(n);
    r().step_stream_connections(n);
    carry(n.mono_ms);
    their_streams.resend_due(n.mono_ms, 1500);
    their_streams.send_due_acks(n.mono_ms);
    most_closing = std::max(most_closing, closing_streams(ours).size());
    most_connections = std::max(most_connections, ours.connections.size());
  };
  while (opened.size() < kStreams || !engine().inbound.empty() || !ours.accept_queue.empty()) {
    ASSERT_LT(at, 120'000u) << opened.size() << " opened";
    for (int k = 0; k < 8 && opened.size() < kStreams; ++k) {
      auto c = their_streams.connect(session->dest_hash, now.after(at).mono_ms, 0, 0);
      ASSERT_TRUE(c) << to_string(c.error());
      opened.push_back(*c);
      written.push_back(false);
    }
    ASSERT_NO_FATAL_FAILURE(pass());
  }
  EXPECT_LE(most_closing, streaming::kMaxClosingPerPeer);
  EXPECT_LE(most_connections, 3 * router::kMaxInboundPerPass);
  const std::size_t held = closing_streams(ours).size();
  EXPECT_EQ(held, streaming::kMaxClosingPerPeer) << "the share was not reached, or the closing streams went";
  EXPECT_GE(closes_dropped, kStreams);

  // The way to the peer mends: every stream still held tells the peer by its next resend.
  closes_lost = false;
  const std::uint64_t healed = at;
  while (!closing_streams(ours).empty() && at < healed + streaming::kCloseLingerMs) ASSERT_NO_FATAL_FAILURE(pass());
  const auto learnt =
      std::count_if(opened.begin(), opened.end(), [](const ConnectionPtr& c) { return c->peer_closed; });
  EXPECT_EQ(static_cast<std::size_t>(learnt), streaming::kMaxClosingPerPeer) << "of the streams held, the peer learnt";
  EXPECT_TRUE(closing_streams(ours).empty());
  EXPECT_LE(most_closing, streaming::kMaxClosingPerPeer);
}

}  // namespace
}  // namespace torrent_test
