// Hostile peers open streams to the torrent engine's destination that never send a byte, as
// fast as they like or as many as the destination lets them hold, while honest peers dial in
// one after another: each honest peer connects, and what the engine holds stays within its
// bounds. The peers are stream managers of their own joined to the engine's by hand
// (remote_peers.h), a pass every 50 ms of time passed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "streaming/budget.h"
#include "tests/torrent/engine_fixture.h"
#include "tests/torrent/remote_peers.h"

namespace torrent_test {
namespace {

constexpr std::uint64_t kPassMs = 50;
// Each envelope's way between the destination and a peer: a round trip of 1 s, as through
// tunnels.
constexpr std::uint64_t kOneWayMs = 500;
// An honest peer dials in every 4 s and is given those 4 s to connect, 10 times, after the
// hostile peers had 20 s to fill what they can (past a silent stream's bound).
constexpr std::uint64_t kTryMs = 4'000;
constexpr std::size_t kTries = 10;
constexpr std::uint64_t kFillMs = 20'000;
static_assert(kFillMs > router::kInboundSilenceMs);
// The streams a flooding peer remembers: it forgets its oldest, which it never uses anyway.
constexpr std::size_t kFloodRemembered = 32;

// How the hostile peers open their streams.
struct Hostility {
  const char* name;
  std::size_t hashes;      // peers, each its own destination hash
  std::size_t per_second;  // new streams of all of them together, taking the peers in turn
  std::size_t held;        // 0, or the streams each peer keeps open: one that ends is opened again
  std::size_t sends = 0;   // the bytes of a handshake each stream sends, the first ones
};

void PrintTo(const Hostility& h, std::ostream* os) { *os << h.name; }

class InboundFlood : public EngineFixture, public ::testing::WithParamInterface<Hostility> {
 protected:
  streaming::StreamManager& ours() { return *session->streams; }

  // The hostile peers open their streams for the pass.
  void hostile_opens(const Hostility& h, std::uint64_t at_ms) {
    for (const std::unique_ptr<Remote>& rm : hostile) rm->drop_ended();
    if (h.held > 0) {
      for (const std::unique_ptr<Remote>& rm : hostile) {
        while (rm->streams.connections.size() < h.held) {
          ASSERT_NO_FATAL_FAILURE(rm->open(session->dest_hash, first_bytes(h), at_ms));
        }
      }
      return;
    }
    for (; opened < (at_ms - now.mono_ms) * h.per_second / 1000; ++opened) {
      Remote& rm = *hostile[opened % hostile.size()];
      auto& mine = rm.streams.connections;
      if (mine.size() >= kFloodRemembered) mine.erase(mine.begin());
      ASSERT_NO_FATAL_FAILURE(rm.open(session->dest_hash, first_bytes(h), at_ms));
    }
  }

  Bytes first_bytes(const Hostility& h) {
    const Bytes hs = bittorrent::encode_handshake(engine().torrents[0].info_hash, Bytes(20, 0x66)).value();
    return Bytes(hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(h.sends));
  }

  std::vector<Remote*> everyone() {
    std::vector<Remote*> all;
    for (const std::unique_ptr<Remote>& rm : hostile) all.push_back(rm.get());
    for (const std::unique_ptr<Remote>& rm : honest) all.push_back(rm.get());
    return all;
  }

  bool connected(const router::ActiveTorrent& t, const common::Hash& peer) {
    return std::any_of(t.peers.begin(), t.peers.end(), [&](const router::TorrentPeerConn& c) {
      return c.peer == peer && router::peer_state(c) == router::PeerConnState::Connected;
    });
  }

  std::vector<std::unique_ptr<Remote>> hostile;
  std::vector<std::unique_ptr<Remote>> honest;
  std::uint64_t opened = 0;  // streams the flooding peers opened
  std::mt19937 order{82};
  Link link{kOneWayMs, &order};
};

TEST_P(InboundFlood, NearlyEveryHonestPeerConnects) {
  const Hostility& h = GetParam();
  const router::ActiveTorrent& t = add_torrent(kPieceLength, true);
  ASSERT_TRUE(t.completed);
  for (std::size_t i = 0; i < h.hashes; ++i)
    hostile.push_back(std::make_unique<Remote>(static_cast<std::uint8_t>(0x80 + i)));
  const Bytes hello = bittorrent::encode_handshake(t.info_hash, Bytes(20, 0x48)).value();

  std::size_t connects = 0;
  std::uint64_t slowest_ms = 0;
  std::size_t passes_beyond_bounds = 0;  // the waiting list or a handshake's bytes beyond their bounds
  std::size_t most_waiting = 0;
  std::size_t most_connections = 0;  // of the destination's, open
  bool trying = false;               // an honest peer that has not connected yet tries
  std::uint64_t started_ms = 0;
  for (std::uint64_t at = kPassMs; at <= kFillMs + kTries * kTryMs; at += kPassMs) {
    const ntcp2_net::Now n = now.after(at);
    if (at > kFillMs && (at - kFillMs) % kTryMs == kPassMs) {
      honest.push_back(std::make_unique<Remote>(static_cast<std::uint8_t>(0x10 + honest.size())));
      ASSERT_NO_FATAL_FAILURE(honest.back()->open(session->dest_hash, hello, n.mono_ms));
      started_ms = at;
      trying = true;
    }
    ASSERT_NO_FATAL_FAILURE(hostile_opens(h, n.mono_ms));
    const std::vector<Remote*> all = everyone();
    for (Remote* rm : all) ASSERT_NO_FATAL_FAILURE(rm->write(n.mono_ms));
    link.carry(ours(), all, n.mono_ms);
    r().step_torrent_engine(n);
    r().step_stream_connections(n);
    link.carry(ours(), all, n.mono_ms);
    for (Remote* rm : all) rm->resend(n.mono_ms);

    most_waiting = std::max(most_waiting, engine().inbound.size());
    most_connections = std::max(most_connections, ours().connections.size());
    if (engine().inbound.size() > router::kMaxInboundWaiting ||
        std::any_of(engine().inbound.begin(), engine().inbound.end(), [](const router::TorrentInboundConn& in) {
          return in.recv_buf.size() > bittorrent::handshake_size;
        })) {
      ++passes_beyond_bounds;
    }
    if (trying && connected(t, honest.back()->hash())) {
      ++connects;
      slowest_ms = std::max(slowest_ms, at - started_ms);
      trying = false;
    }
  }
  EXPECT_GE(connects, kTries - 1) << h.name << ": " << connects << " of " << kTries << " honest peers connected";
  EXPECT_LE(slowest_ms, 2'000u) << h.name;
  EXPECT_EQ(passes_beyond_bounds, 0u);
  EXPECT_EQ(most_waiting, router::kMaxInboundWaiting) << "the hostile peers filled the waiting list";

  // What the destination holds is what its holders hold, and a connection slot is held by each
  // connection a SYN made, no more.
  std::size_t held = 0;
  for (Remote* rm : everyone()) held += engine_holds(engine(), rm->hash()) + streams_hold(ours(), rm->hash());
  EXPECT_EQ(ours().budget->total().held, held);
  const auto made_by_syn = std::count_if(ours().connections.begin(), ours().connections.end(),
                                         [](const streaming::ConnectionPtr& c) { return c->inbound; });
  EXPECT_EQ(ours().inbound_slots->total().held, static_cast<std::size_t>(made_by_syn));
  std::printf("[ figures  ] %s: %zu of %zu honest peers connected, the slowest in %llu ms; at most %zu connections\n",
              h.name, connects, kTries, static_cast<unsigned long long>(slowest_ms), most_connections);
}

INSTANTIATE_TEST_SUITE_P(Hostile, InboundFlood,
                         ::testing::Values(Hostility{"one hash, 100 silent streams a second", 1, 100, 0},
                                           Hostility{"one hash, 10 silent streams a second", 1, 10, 0},
                                           Hostility{"100 hashes in turn, 40 silent streams a second", 100, 40, 0},
                                           Hostility{"4 hashes of 256 silent streams, reopened as they end", 4, 0, 256},
                                           Hostility{"one hash, 100 streams a second that send one byte", 1, 100, 0, 1},
                                           Hostility{"100 hashes in turn, 10 streams a second that send one byte", 100,
                                                     10, 0, 1}),
                         [](const ::testing::TestParamInfo<Hostility>& param) {
                           std::string name;
                           for (const char* c = param.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace torrent_test
