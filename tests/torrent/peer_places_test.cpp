// Hashes cost nothing to make: scripted peers that hold a torrent's places as cheaply as they
// can, beside honest ones, whole engine passes with the time passed in. Idle hashes in every
// place give way to an honest peer that dials us, never to one that delivers or downloads
// from us; they do not stop a downloading torrent from dialling a peer it learns of; and a
// flood of made-up hashes in peer exchange does not hide a peer named later.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

#include "tests/torrent/scripted_peers.h"
#include "torrent/peer_places.h"
#include "torrent/wake_deadlines.h"

namespace torrent_test {
namespace {

using router::ActiveTorrent;
using router::PeerConnState;
using router::TorrentPeerConn;

constexpr std::uint64_t kPassMs = 1'000;
constexpr std::uint64_t kHonestRetryMs = 30'000;

class PeerPlaces : public ScriptedPeers {
 protected:
  // The only torrent, with no peer yet: 40 pieces of 2 blocks, downloading or complete on disk.
  ActiveTorrent& fresh_torrent(bool complete) { return ScriptedPeers::fresh_torrent(40, complete); }

  void run(std::uint64_t from, std::uint64_t to, const std::function<void(std::uint64_t)>& each = {}) {
    (void)ScriptedPeers::run(from, to, kPassMs, each);
  }
};

// A full downloading torrent and a newcomer: whose place it takes, by the pace of each
// connection over the time it was counted and their grace, and how often. The connections are
// made by hand; the torrent lacks every piece.
TEST_F(PeerPlaces, ANewcomerTakesThePlaceOfTheSlowestConnectionPastItsGrace) {
  // One connection of the full torrent, the others alike.
  struct Holder {
    std::uint64_t placed_ago_ms = 0;  // its handshake, before the newcomer
    std::uint64_t moved = 0;          // bytes moved over it 10 s before the newcomer
    bool seed = false;                // it has every piece and lets us ask
    std::optional<std::uint64_t> asked_ago_ms;  // our first request of it
    std::uint64_t per_s = 0;                    // else: bytes a second since its handshake, within the window
  };
  const auto holder = [](std::uint64_t placed_ago_ms, std::uint64_t moved, bool seed = false,
                         std::optional<std::uint64_t> asked_ago_ms = std::nullopt) {
    return Holder{placed_ago_ms, moved, seed, asked_ago_ms, 0};
  };
  const auto pacing = [](std::uint64_t placed_ago_ms, std::uint64_t per_s) {
    return Holder{placed_ago_ms, 0, false, std::nullopt, per_s};
  };
  constexpr std::uint64_t kLong = 2 * router::kPlaceGraceMs;
  const Holder in_grace = holder(10'000, 0);
  const Holder idle = holder(kLong, 0);
  struct Case {
    const char* name;
    Holder others;                           // all but the last
    Holder last;                             // the last of the 64
    std::optional<std::size_t> turned_out;   // which one gives way: 63 for the last, else the first
  };
  const Case cases[] = {
      {"all in their grace", in_grace, in_grace, std::nullopt},
      {"past its grace, it moved nothing", in_grace, idle, 63},
      {"past its grace, it moved a little", in_grace, holder(kLong, 16'384), std::nullopt},
      {"past their grace: the fewest bytes goes", holder(kLong, 40'000), holder(kLong, 30'000), 63},
      {"past their grace: the fewest bytes goes, wherever it is", holder(kLong, 30'000), holder(kLong, 40'000), 0},
      {"of those that moved as little, the first placed", idle, holder(kLong + 1'000, 0), 63},
      {"of those that moved as little, one past its grace", in_grace, idle, 63},
      // A seed we never asked had no chance to deliver: it is neither taken nor compared.
      {"seeds never asked, one that moved a little past its grace", holder(kLong, 0, true), holder(kLong, 16'384), 63},
      {"seeds never asked, the last asked in its grace", holder(kLong, 0, true),
       holder(kLong, 0, true, router::kPlaceGraceMs - 1), std::nullopt},
      {"seeds never asked, the last asked a grace ago", holder(kLong, 0, true),
       holder(kLong, 0, true, router::kPlaceGraceMs), 63},
      // Paces over the time each was counted: the window (110 s here) for those placed
      // before it, since its handshake for one placed within it, a grace at least.
      {"just past its grace, faster than holders of the whole window: one of them goes", pacing(kLong, 3'300),
       pacing(router::kPlaceGraceMs, 4'100), 0},
      {"just past its grace, slower than holders of the whole window: it goes", pacing(kLong, 4'100),
       pacing(router::kPlaceGraceMs, 3'300), 63},
      {"counted for 80 s, a little faster: one of the others goes", pacing(kLong, 4'000), pacing(80'000, 4'001), 0},
      {"the same pace over a grace and over the window: the first placed goes", pacing(router::kPlaceGraceMs, 4'096),
       pacing(kLong, 4'096), 63},
      // In its grace it is counted over a whole grace: a burst does not make it look fast, and
      // as the slowest it keeps every place.
      {"in its grace after a burst, beside slow holders past theirs", pacing(kLong, 2'000), holder(11'000, 65'536),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveTorrent& t = fresh_torrent(false);
    // 10 s into a step: the window holds 110 s.
    const std::uint64_t at = (now.mono_ms / router::kMovedStepMs + 50) * router::kMovedStepMs + 10'000;
    ASSERT_EQ(at - router::MovedBytes::window_start_ms(at), 110'000u);
    for (std::uint32_t i = 0; i < router::kMaxTorrentPeers; ++i) {
      const Holder& h = i + 1 < router::kMaxTorrentPeers ? c.others : c.last;
      TorrentPeerConn x;
      x.peer = numbered(i);
      router::set_peer_state(x, PeerConnState::Connected);
      x.placed_ms = at - h.placed_ago_ms;
      if (h.moved > 0) x.moved.add(at - 10'000, h.moved);
      if (h.per_s > 0) {
        const std::uint64_t since = std::max(x.placed_ms, router::MovedBytes::window_start_ms(at));
        x.moved.add(at - 10'000, h.per_s * (at - since) / 1'000);
      }
      if (h.seed) {
        x.peer_bitfield.assign(t.have.size(), 1);
        x.peer_has_pieces = true;
        x.peer_choking = false;
      }
      if (h.asked_ago_ms) x.first_asked_ms = at - *h.asked_ago_ms;
      t.peers.push_back(std::move(x));
    }
    EXPECT_EQ(router::bt_take_place(t, nullptr, at), c.turned_out.has_value());
    for (std::size_t i = 0; i < t.peers.size(); ++i) {
      const bool out = router::peer_state(t.peers[i]) == PeerConnState::Closed;
      EXPECT_EQ(out, c.turned_out && *c.turned_out == i) << "connection " << i;
      EXPECT_EQ(router::bt_peer_refused(t.backoff, t.peers[i].peer, at + router::kTurnedOutBackoffMs - 1), out);
    }
  }
}

// A torrent turns over at most once per kTurnoverGapMs: 64 connections past their grace that
// moved nothing, and newcomers that each take a place when they may.
TEST_F(PeerPlaces, ATorrentTurnsOverAtMostOncePerGap) {
  ActiveTorrent& t = fresh_torrent(false);
  const std::uint64_t at = now.mono_ms + 10 * router::kPlaceGraceMs;
  std::uint32_t next = 0;
  const auto join = [&](std::uint64_t placed_ms) {
    TorrentPeerConn x;
    x.peer = numbered(next++);
    router::set_peer_state(x, PeerConnState::Connected);
    x.placed_ms = placed_ms;
    t.peers.push_back(std::move(x));
  };
  for (std::uint32_t i = 0; i < router::kMaxTorrentPeers; ++i) join(at - 2 * router::kPlaceGraceMs);
  // A newcomer that got a place joins; the connection it turned out goes.
  const auto newcomer = [&](std::uint64_t when) {
    if (!router::bt_take_place(t, nullptr, when)) return false;
    std::erase_if(t.peers, [](const TorrentPeerConn& x) { return router::peer_state(x) == PeerConnState::Closed; });
    join(when);
    return true;
  };
  EXPECT_TRUE(newcomer(at));
  EXPECT_FALSE(newcomer(at + router::kTurnoverGapMs - 1));
  EXPECT_TRUE(newcomer(at + router::kTurnoverGapMs));
  EXPECT_FALSE(newcomer(at + 2 * router::kTurnoverGapMs - 1));
  EXPECT_TRUE(newcomer(at + 2 * router::kTurnoverGapMs));
  EXPECT_EQ(t.peers.size(), router::kMaxTorrentPeers);
}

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
      peer(numbered(i), c.idle, c.every_ms + (i % 10) * 1'000, 0);
    }
    ScriptedPeer& honest = peer(numbered(1'000), c.complete ? Does::Leeches : Does::Seeds, 5'000, kHonestRetryMs);
    run(0, kWithinMs + 120'000);
    if (!honest.placed_ms) {
      ADD_FAILURE() << "refused " << honest.refused << " times of " << honest.dials;
      continue;
    }
    EXPECT_LE(*honest.placed_ms, kWithinMs) << "refused " << honest.refused << " times of " << honest.dials;
    EXPECT_NE(conn_of(honest.hash), nullptr) << "it kept its place";
    EXPECT_EQ(honest.dials, honest.refused + 1) << "in once, it stayed in";
    EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
    // The hashes it displaced stay out.
    std::size_t idle_in = 0;
    for (const ScriptedPeer& p : peers()) idle_in += &p != &honest && conn_of(p.hash) != nullptr;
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
    fresh_torrent(c.complete);
    ScriptedPeer& useful = peer(numbered(500), c.useful, 10'000, std::nullopt);
    dial_in(useful, 0);
    for (std::uint32_t i = 0; i + 1 < router::kMaxTorrentPeers; ++i) peer(numbered(i), Does::KeepsAlive, 80'000, 0);
    const streaming::ConnectionPtr first_stream = useful.stream;
    std::uint32_t newcomers = 0;
    run(0, 300'000, [&](std::uint64_t at) {
      if (at >= 30'000 && at % 5'000 == 0) {
        ScriptedPeer& n = peer(numbered(2'000 + newcomers++), Does::KeepsAlive, 80'000, std::nullopt);
        dial_in(n, at);
      }
    });
    ASSERT_FALSE(HasFatalFailure());
    std::size_t taken = 0;
    for (const ScriptedPeer& p : peers()) taken += p.hash >= numbered(2'000) && p.placed_ms.has_value();
    // The 63 hashes are past their grace from 68 s on: every newcomer from then is taken.
    EXPECT_GE(taken, (300'000 - 70'000) / 5'000) << "of " << newcomers << " newcomers";
    const TorrentPeerConn* u = conn_of(useful.hash);
    ASSERT_NE(u, nullptr) << "the useful peer was turned out";
    EXPECT_EQ(u->stream_id, first_stream->local_stream_id);
    EXPECT_TRUE(in_manager(first_stream));
    EXPECT_EQ(useful.dials, 1u);
    EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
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
    for (std::uint32_t i = 0; i < holders; ++i) peer(numbered(i), Does::KeepsAlive, 80'000 + (i % 10) * 1'000, 0);
    const common::Hash peer = peer_with_lease_set();
    std::optional<std::uint64_t> dialled_ms, connected_ms;
    run(0, kLearnAtMs + kWithinMs, [&](std::uint64_t at) {
      if (at == kLearnAtMs) (void)router::bt_add_known_peer(t, peer, session->dest_hash, numbered(9'999));
      for (TorrentPeerConn& c : t.peers) {
        if (c.peer != peer) continue;
        if (!dialled_ms) dialled_ms = at;
        if (router::peer_state(c) == PeerConnState::Connected && !connected_ms) connected_ms = at;
        answer_our_dial(t, c);
      }
    });
    if (!dialled_ms || !connected_ms) {
      ADD_FAILURE() << (dialled_ms ? "dialled at " + std::to_string(*dialled_ms) + " ms, never connected"
                                   : "never dialled");
      continue;
    }
    EXPECT_LE(*connected_ms, kLearnAtMs + kWithinMs);
    EXPECT_LE(swarm().max_held(), router::kMaxTorrentPeers);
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
    c.placed_ms = now.mono_ms + i;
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
      ScriptedPeer& flooder = peer(numbered(static_cast<std::uint32_t>(f)), Does::Silent, 0, std::nullopt);
      dial_in(flooder, 0);
      for (std::size_t k = 0; k < per_flooder; k += bittorrent::max_pex_peers) {
        say(flooder, pex(std::span(made_up).subspan(f * per_flooder + k, bittorrent::max_pex_peers)));
      }
    }
    ScriptedPeer& friendly = peer(numbered(50'000), Does::Silent, 0, std::nullopt);
    std::optional<std::uint64_t> dialled_ms;
    std::size_t most_known = 0, most_dialling = 0;
    run(0, kNamedAtMs + kWithinMs, [&](std::uint64_t at) {
      if (at == kNamedAtMs) {
        EXPECT_EQ(t.known_peers.size(), router::kMaxKnownPeers) << "the flood filled the list";
        dial_in(friendly, at);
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
