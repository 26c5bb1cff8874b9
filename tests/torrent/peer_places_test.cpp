// Hashes cost nothing to make: scripted peers that hold a torrent's places as cheaply as they
// can, beside honest ones, whole engine passes with the time passed in. Idle hashes in every
// place give way to an honest peer that dials us, never to one that delivers or downloads
// from us; they do not stop a downloading torrent from dialling a peer it learns of; and a
// flood of made-up hashes in peer exchange does not hide a peer named later.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <span>

#include "tests/torrent/engine_fixture.h"
#include "torrent/peer_places.h"
#include "torrent/wake_deadlines.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;
using router::PeerConnState;
using router::TorrentPeerConn;

constexpr std::uint64_t kPassMs = 1'000;
constexpr std::uint64_t kHonestRetryMs = 30'000;

common::Hash numbered(std::uint32_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(0xA5);
  b[0] = static_cast<std::uint8_t>(n >> 16);
  b[1] = static_cast<std::uint8_t>(n >> 8);
  b[2] = static_cast<std::uint8_t>(n);
  return common::Hash::from_bytes(b).value();
}

// What a scripted peer does once its handshake is in.
enum class Does {
  KeepsAlive,  // a keep-alive every `every_ms`, nothing else
  Trickles,    // one byte of a frame that never ends every `every_ms`
  Silent,      // nothing (the stream's acknowledgements are below the engine)
  Seeds,       // announces every piece, unchokes us, answers one request every `every_ms`
  Leeches,     // is interested, asks for one block every `every_ms` and takes what comes
};

struct Remote {
  common::Hash hash;
  Does does = Does::Silent;
  std::uint64_t every_ms = 0;
  // Dials again this long after its stream was closed or refused; none: never again.
  std::optional<std::uint64_t> redial_ms;
  streaming::ConnectionPtr stream;  // its stream, while the engine keeps it
  std::uint64_t next_ms = 0;        // its next word, or its next dial while it has no stream
  std::deque<PeerMessage::Request> asked;
  std::uint32_t trickled = 0;
  std::uint32_t next_piece = 0;
  Bytes wire;            // what the engine sent, not yet a whole frame
  bool greeted = false;  // the engine's handshake came on its current stream
  std::size_t dials = 0;
  std::size_t refused = 0;                 // dials whose stream the engine closed before a place was taken
  std::optional<std::uint64_t> placed_ms;  // when a dial of it first took a place
};

class PeerPlaces : public EngineFixture {
 protected:
  // The only torrent, with no peer yet: 40 pieces of 2 blocks, downloading or complete on disk.
  ActiveTorrent& fresh_torrent(bool complete) {
    engine().torrents.clear();
    remotes_.clear();
    max_held_ = 0;
    return add_torrent(40 * kPieceLength, complete);
  }

  Remote& remote(const common::Hash& hash, Does does, std::uint64_t every_ms, std::optional<std::uint64_t> redial_ms) {
    Remote& p = remotes_.emplace_back();
    p.hash = hash;
    p.does = does;
    p.every_ms = every_ms;
    p.redial_ms = redial_ms;
    return p;
  }

  static void say(Remote& p, const PeerMessage& m) {
    const Bytes f = frame(m);
    p.stream->recv_buf.insert(p.stream->recv_buf.end(), f.begin(), f.end());
  }

  void dial_in(const ActiveTorrent& t, Remote& p, std::uint64_t at) {
    p.stream = inbound_stream(p.hash, bittorrent::encode_handshake(t.info_hash, Bytes(20, 0x77)).value());
    p.dials += 1;
    p.wire.clear();
    p.greeted = false;
    p.asked.clear();
    p.trickled = 0;
    p.next_ms = at + p.every_ms;
    if (p.does == Does::Seeds) {
      say(p, PeerMessage{PeerMessage::HaveAll{}});
      say(p, PeerMessage{PeerMessage::Unchoke{}});
    }
    if (p.does == Does::Leeches) say(p, PeerMessage{PeerMessage::Interested{}});
  }

  // The connection of the peer whose handshake is done, if any.
  static const TorrentPeerConn* conn_of(const ActiveTorrent& t, const common::Hash& peer) {
    for (const TorrentPeerConn& c : t.peers) {
      if (c.peer == peer && router::peer_state(c) == PeerConnState::Connected) return &c;
    }
    return nullptr;
  }

  static std::size_t places_held(const ActiveTorrent& t) {
    return static_cast<std::size_t>(std::count_if(t.peers.begin(), t.peers.end(), [](const TorrentPeerConn& c) {
      return router::peer_state(c) == PeerConnState::Connected;
    }));
  }

  // The peer reads what the engine sent it (and takes back what it was told to forget), then
  // speaks as it does.
  void read_and_speak(Remote& p, std::uint64_t at) {
    for (const auto& u : p.stream->unacked)
      p.wire.insert(p.wire.end(), u.packet.payload.begin(), u.packet.payload.end());
    p.stream->unacked.clear();
    p.stream->outbox.clear();
    // Our handshake leads what the engine sends on an inbound connection.
    if (!p.greeted && p.wire.size() >= bittorrent::handshake_size) {
      ASSERT_TRUE(bittorrent::decode_handshake(ByteView(p.wire).first(bittorrent::handshake_size)));
      p.wire.erase(p.wire.begin(), p.wire.begin() + static_cast<std::ptrdiff_t>(bittorrent::handshake_size));
      p.greeted = true;
    }
    if (!p.greeted) return;
    while (true) {
      auto m = bittorrent::decode_peer_frame(p.wire);
      ASSERT_TRUE(m);
      if (!*m) break;
      if (const auto* q = std::get_if<PeerMessage::Request>(&(*m)->kind)) p.asked.push_back(*q);
      if (const auto* x = std::get_if<PeerMessage::Cancel>(&(*m)->kind)) {
        std::erase_if(p.asked,
                      [&](const PeerMessage::Request& q) { return q.index == x->index && q.begin == x->begin; });
      }
    }
    if (at < p.next_ms) return;
    switch (p.does) {
      case Does::KeepsAlive: say(p, PeerMessage{PeerMessage::KeepAlive{}}); break;
      case Does::Trickles: {
        // A frame of 1 MiB (within the largest a peer may send), which never completes.
        const Bytes prefix{0x00, 0x10, 0x00, 0x00};
        const std::uint8_t b = p.trickled < prefix.size() ? prefix[p.trickled] : 0;
        p.stream->recv_buf.push_back(b);
        p.trickled += 1;
        break;
      }
      case Does::Silent: break;
      case Does::Seeds: {
        if (p.asked.empty()) return;
        const PeerMessage::Request q = p.asked.front();
        p.asked.pop_front();
        const auto from = static_cast<std::ptrdiff_t>(q.index * kPieceLength + q.begin);
        say(p, PeerMessage{PeerMessage::Piece{q.index, q.begin,
                                              Bytes(content.begin() + from, content.begin() + from + q.length)}});
        break;
      }
      case Does::Leeches: say(p, PeerMessage{PeerMessage::Request{p.next_piece++ % 40, 0, 16384}}); break;
    }
    p.next_ms = at + p.every_ms;
  }

  // One engine pass at `at` ms; then each peer notes whether its dial took a place, reads and
  // speaks, and dials again when its stream is gone and its time has come.
  void pass(const ActiveTorrent& t, std::uint64_t at) {
    r().step_torrent_engine(now.after(at));
    max_held_ = std::max(max_held_, places_held(t));
    for (Remote& p : remotes_) {
      if (p.stream && in_manager(p.stream)) {
        const TorrentPeerConn* c = conn_of(t, p.hash);
        if (c != nullptr && c->stream_id == p.stream->local_stream_id && !p.placed_ms) p.placed_ms = at;
        read_and_speak(p, at);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      if (p.stream) {
        if (conn_of(t, p.hash) == nullptr && !p.placed_ms) p.refused += 1;
        p.stream.reset();
        if (!p.redial_ms) continue;
        p.next_ms = at + *p.redial_ms;
      }
      if (p.redial_ms && at >= p.next_ms) dial_in(t, p, at);
    }
  }

  void run(const ActiveTorrent& t, std::uint64_t from, std::uint64_t to,
           const std::function<void(std::uint64_t)>& each = {}) {
    for (std::uint64_t at = from; at <= to; at += kPassMs) {
      if (each) each(at);
      pass(t, at);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  std::deque<Remote> remotes_;  // a deque: peers keep their places as more are added
  std::size_t max_held_ = 0;
};

// 64 hashes take every place and stay as cheaply as they can; an honest peer dials us every
// 30 s until it is in. Once in, it is worth its place: it delivers (downloading torrent) or
// downloads from us (complete one), and keeps the place.
TEST_F(PeerPlaces, IdleHashesInEveryPlaceGiveWayToAnHonestPeerThatDialsUs) {
  struct Case {
    const char* name;
    bool complete;
    Does idle;
    std::uint64_t every_ms;  // of the idle hashes' words
  };
  const Case cases[] = {
      {"downloading, keep-alives every 80-89 s", false, Does::KeepsAlive, 80'000},
      {"downloading, a byte of an unfinished frame every 80 s", false, Does::Trickles, 80'000},
      {"complete, keep-alives every 80-89 s", true, Does::KeepsAlive, 80'000},
      {"complete, silent", true, Does::Silent, 80'000},
  };
  constexpr std::uint64_t kWithinMs = 180'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(c.complete);
    ASSERT_EQ(t.completed, c.complete);
    for (std::uint32_t i = 0; i < router::kMaxTorrentPeers; ++i) {
      // Each dials again at once when it is closed.
      remote(numbered(i), c.idle, c.every_ms + (i % 10) * 1'000, 0);
    }
    Remote& honest = remote(numbered(1'000), c.complete ? Does::Leeches : Does::Seeds, 5'000, kHonestRetryMs);
    run(t, 0, kWithinMs + 120'000);
    if (!honest.placed_ms) {
      ADD_FAILURE() << "refused " << honest.refused << " times of " << honest.dials;
      continue;
    }
    EXPECT_LE(*honest.placed_ms, kWithinMs) << "refused " << honest.refused << " times of " << honest.dials;
    EXPECT_NE(conn_of(t, honest.hash), nullptr) << "it kept its place";
    EXPECT_EQ(honest.dials, honest.refused + 1) << "in once, it stayed in";
    EXPECT_LE(max_held_, router::kMaxTorrentPeers);
    // The hashes it displaced stay out.
    std::size_t idle_in = 0;
    for (const Remote& p : remotes_) idle_in += &p != &honest && conn_of(t, p.hash) != nullptr;
    EXPECT_LT(idle_in, router::kMaxTorrentPeers);
  }
}

// A full torrent: one peer worth its place (it brings a block every 10 s, or takes one), 63
// idle hashes, and a stream of newcomers, one every 5 s, each dialling once. The newcomers take
// the idle places, in turn each other's, never the useful peer's.
TEST_F(PeerPlaces, APeerWorthItsPlaceIsNotTurnedOutByAStreamOfNewcomers) {
  struct Case {
    const char* name;
    bool complete;
    Does useful;
  };
  const Case cases[] = {
      {"downloading: it delivers blocks", false, Does::Seeds},
      {"complete: it downloads from us", true, Does::Leeches},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(c.complete);
    Remote& useful = remote(numbered(500), c.useful, 10'000, std::nullopt);
    dial_in(t, useful, 0);
    for (std::uint32_t i = 0; i + 1 < router::kMaxTorrentPeers; ++i) remote(numbered(i), Does::KeepsAlive, 80'000, 0);
    const streaming::ConnectionPtr first_stream = useful.stream;
    std::uint32_t newcomers = 0;
    run(t, 0, 300'000, [&](std::uint64_t at) {
      if (at >= 30'000 && at % 5'000 == 0) {
        Remote& n = remote(numbered(2'000 + newcomers++), Does::KeepsAlive, 80'000, std::nullopt);
        dial_in(t, n, at);
      }
    });
    ASSERT_FALSE(HasFatalFailure());
    std::size_t taken = 0;
    for (const Remote& p : remotes_) taken += p.hash >= numbered(2'000) && p.placed_ms.has_value();
    // The 63 hashes are past their grace from 68 s on: every newcomer from then is taken.
    EXPECT_GE(taken, (300'000 - 70'000) / 5'000) << "of " << newcomers << " newcomers";
    const TorrentPeerConn* u = conn_of(t, useful.hash);
    ASSERT_NE(u, nullptr) << "the useful peer was turned out";
    EXPECT_EQ(u->stream_id, first_stream->local_stream_id);
    EXPECT_TRUE(in_manager(first_stream));
    EXPECT_EQ(useful.dials, 1u);
    EXPECT_LE(max_held_, router::kMaxTorrentPeers);
  }
}

// 16 or 64 hashes dialled us and stay with keep-alives; 10 s later a downloading torrent
// learns of a peer that answers (its LeaseSet2 is known; the test plays its side of the
// stream). The torrent dials it and the connection takes a place.
TEST_F(PeerPlaces, IdleHashesDoNotStopADownloadingTorrentFromDialling) {
  constexpr std::uint64_t kLearnAtMs = 10'000;
  constexpr std::uint64_t kWithinMs = 180'000;
  for (const std::uint32_t holders : {16u, 64u}) {
    SCOPED_TRACE(testing::Message() << holders << " idle hashes");
    ActiveTorrent& t = fresh_torrent(false);
    for (std::uint32_t i = 0; i < holders; ++i) remote(numbered(i), Does::KeepsAlive, 80'000 + (i % 10) * 1'000, 0);
    const common::Hash peer = peer_with_lease_set();
    std::optional<std::uint64_t> dialled_ms, connected_ms;
    run(t, 0, kLearnAtMs + kWithinMs, [&](std::uint64_t at) {
      if (at == kLearnAtMs) (void)router::bt_add_known_peer(t, peer, session->dest_hash, numbered(9'999));
      for (TorrentPeerConn& c : t.peers) {
        if (c.peer != peer) continue;
        if (!dialled_ms) dialled_ms = at;
        if (router::peer_state(c) == PeerConnState::Connected && !connected_ms) connected_ms = at;
        // The peer answers our SYN and our handshake at once.
        const streaming::ConnectionPtr s = router::find_stream_by_id(session->streams->connections, c.stream_id);
        if (s && s->state == streaming::StreamState::SynSent) {
          s->state = streaming::StreamState::Established;
          s->remote_stream_id = 99;
          const Bytes hs = bittorrent::encode_handshake(t.info_hash, Bytes(20, 0x42)).value();
          s->recv_buf.assign(hs.begin(), hs.end());
        }
      }
    });
    if (!dialled_ms || !connected_ms) {
      ADD_FAILURE() << (dialled_ms ? "dialled at " + std::to_string(*dialled_ms) + " ms, never connected"
                                   : "never dialled");
      continue;
    }
    EXPECT_LE(*connected_ms, kLearnAtMs + kWithinMs);
    EXPECT_LE(max_held_, router::kMaxTorrentPeers);
  }
}

// A downloading torrent whose 64 places are held by connections in their grace, and a peer
// it knows: the loop's wait ends when the first of them goes idle, the instant the torrent's
// pass dials the peer, and not a millisecond before.
TEST_F(PeerPlaces, TheLoopWakesWhenAConnectionGoesIdleAndTheTorrentDialsThen) {
  ActiveTorrent& t = fresh_torrent(false);
  for (std::uint8_t i = 1; i <= router::kMaxTorrentPeers; ++i) {
    TorrentPeerConn c = connected(i);
    // Their handshakes came one millisecond apart; their other timers fall later.
    c.useful_ms = now.mono_ms + i;
    c.last_send_ms = c.last_lookup_ms = c.last_recv_ms = now.mono_ms + router::kPlaceGraceMs;
    t.peers.push_back(std::move(c));
  }
  const common::Hash peer = hash_of(0xEE);
  ASSERT_TRUE(router::bt_add_known_peer(t, peer, session->dest_hash));
  const std::uint64_t idle_at = now.mono_ms + 1 + router::kPlaceGraceMs;
  EXPECT_EQ(router::next_torrent_peers_wake_ms(r(), now), idle_at);
  const auto dialled = [&] {
    return std::any_of(t.peers.begin(), t.peers.end(), [&](const TorrentPeerConn& c) { return c.peer == peer; });
  };
  r().step_torrent_engine(now.after(idle_at - now.mono_ms - 1));
  EXPECT_FALSE(dialled());
  r().step_torrent_engine(now.after(idle_at - now.mono_ms));
  EXPECT_TRUE(dialled());
}

// A peer that speaks peer exchange names 2,000 made-up hashes in 40 messages of 50 (one peer,
// or 40 peers one message each); 20 s later an honest peer is named. The torrent dials it
// within a few minutes, while its known-peer list stays within its bound and no more than
// kMaxDialledPeers dials are under way.
TEST_F(PeerPlaces, APexFloodDoesNotHideAPeerNamedLater) {
  struct Case {
    const char* name;
    std::size_t flooders;  // the 2,000 hashes are shared among these peers
    bool honest_in_flood;  // the flood names the honest peer too, among its hashes
  };
  const Case cases[] = {
      {"one peer floods, another names it later", 1, false},
      {"one peer floods, naming it too; another names it later", 1, true},
      {"40 peers flood, another names it later", 40, false},
  };
  constexpr std::uint64_t kNamedAtMs = 20'000;
  constexpr std::uint64_t kWithinMs = 180'000;
  constexpr std::uint32_t kFlood = 2'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(false);
    const common::Hash honest = peer_with_lease_set();
    std::vector<common::Hash> made_up;
    for (std::uint32_t i = 0; i < kFlood; ++i) made_up.push_back(numbered(100'000 + i));
    if (c.honest_in_flood) made_up[kFlood / 2] = honest;
    const auto pex = [](std::span<const common::Hash> peers) {
      return PeerMessage{PeerMessage::Extended{router::kExtIdI2pPex, bittorrent::encode_i2p_pex(peers)}};
    };
    const std::size_t per_flooder = kFlood / c.flooders;
    for (std::size_t f = 0; f < c.flooders; ++f) {
      Remote& flooder = remote(numbered(static_cast<std::uint32_t>(f)), Does::Silent, 0, std::nullopt);
      dial_in(t, flooder, 0);
      for (std::size_t k = 0; k < per_flooder; k += bittorrent::max_pex_peers) {
        say(flooder, pex(std::span(made_up).subspan(f * per_flooder + k, bittorrent::max_pex_peers)));
      }
    }
    Remote& friendly = remote(numbered(50'000), Does::Silent, 0, std::nullopt);
    std::optional<std::uint64_t> dialled_ms;
    std::size_t most_known = 0, most_dialling = 0;
    run(t, 0, kNamedAtMs + kWithinMs, [&](std::uint64_t at) {
      if (at == kNamedAtMs) {
        EXPECT_EQ(t.known_peers.size(), router::kMaxKnownPeers) << "the flood filled the list";
        dial_in(t, friendly, at);
        say(friendly, pex(std::span(&honest, 1)));
      }
      most_known = std::max(most_known, t.known_peers.size());
      std::size_t dialling = 0;
      for (const TorrentPeerConn& x : t.peers) {
        if (x.peer == honest && !dialled_ms) dialled_ms = at;
        dialling += router::peer_state(x) != PeerConnState::Connected && router::peer_state(x) != PeerConnState::Closed;
      }
      most_dialling = std::max(most_dialling, dialling);
    });
    if (!dialled_ms) {
      ADD_FAILURE() << "not dialled in " << kWithinMs << " ms; it is " << (t.known_peers.contains(honest) ? "" : "not ")
                    << "known";
      continue;
    }
    EXPECT_LE(*dialled_ms, kNamedAtMs + kWithinMs);
    EXPECT_LE(most_known, router::kMaxKnownPeers);
    EXPECT_LE(most_dialling, router::kMaxDialledPeers);
  }
}

}  // namespace
}  // namespace torrent_test
