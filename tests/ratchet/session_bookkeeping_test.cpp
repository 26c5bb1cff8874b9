// Expiry, the sweeps and the caps of one destination's session lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "noise/key_pair.h"
#include "ratchet/bookkeeping.h"
#include "ratchet/session_manager.h"
#include "tests/ratchet/test_util.h"

namespace ratchet {
namespace {

using test::fixed;

Key32 peer(std::uint32_t n) {
  Key32 k{};
  k[0] = static_cast<std::uint8_t>(n);
  k[1] = static_cast<std::uint8_t>(n >> 8);
  k[31] = 0x01;
  return k;
}

// A session record as the lists hold it; its window is left empty, which nothing here reads.
RatchetPeerSession session(const Key32& key, std::uint32_t last_activity, std::uint32_t last_recv = 0,
                           bool confirmed = true, bool send_enabled = true) {
  RatchetPeerSession s;
  s.peer_key = key;
  s.last_activity = last_activity;
  s.last_recv = last_recv;
  s.confirmed = confirmed;
  s.send_enabled = send_enabled;
  return s;
}

RatchetSessionManager manager() {
  return RatchetSessionManager::create(*noise::KeyPair::from_private(fixed(0x50, 32)), test::tag_key());
}

TEST(RatchetExpiry, RulesAtNow1000) {
  const struct {
    const char* name;
    std::uint32_t last_activity, last_recv;
    bool confirmed;
    std::uint32_t sent;
    std::uint32_t now;
    bool expired;
  } cases[] = {
      {"unconfirmed, active 45 s ago, nothing received", 955, 0, false, 0, 1000, false},
      {"unconfirmed, active and received 45 s ago", 955, 955, false, 0, 1000, false},
      {"unconfirmed, active 46 s ago", 954, 0, false, 0, 1000, true},
      {"unconfirmed, received 46 s ago", 955, 954, false, 0, 1000, true},
      {"confirmed, received 180 s ago", 1000, 820, true, 0, 1000, false},
      {"confirmed, received 181 s ago", 1000, 819, true, 0, 1000, true},
      {"confirmed, never received, active 300 s ago", 700, 0, true, 0, 1000, false},
      {"confirmed, active 301 s ago", 699, 0, true, 0, 1000, true},
      {"unconfirmed, active 301 s ago", 699, 699, false, 0, 1000, true},
      {"59,999 sent", 1000, 1000, true, 59999, 1000, false},
      {"60,000 sent", 1000, 1000, true, 60000, 1000, true},
      {"time unknown", 1, 1, false, 60000, 0, false},
      {"never active", 0, 0, false, 60000, 1000, false},
      {"times near the end of the u32 range do not wrap", 0xffffff00u, 0xffffff00u, true, 0, 0xffffff10u, false},
  };
  for (const auto& c : cases) {
    RatchetPeerSession s = session(peer(1), c.last_activity, c.last_recv, c.confirmed);
    s.send_tag_set.next_index = c.sent;
    EXPECT_EQ(is_ratchet_session_expired(s, c.now), c.expired) << c.name;
  }
}

// A send to peer 0, which has a send-enabled session; the sweep runs first.
void send_to_peer0(RatchetSessionManager& m, std::uint32_t now) {
  ASSERT_TRUE(m.encrypt_to_peer(peer(0), {}, now, test::counting_random(1)));
}

TEST(RatchetSweep, ExpiredSessionsGoOnlyAbove128) {
  const std::uint32_t now = 10000;
  for (std::size_t total : {128u, 129u}) {
    RatchetSessionManager m = manager();
    m.sessions.push_back(session(peer(0), now));
    for (std::uint32_t i = 1; i < total; ++i) m.sessions.push_back(session(peer(i), i % 4 == 0 ? now - 400 : now));
    const auto expired = static_cast<std::size_t>(std::ranges::count_if(
        m.sessions, [&](const RatchetPeerSession& s) { return is_ratchet_session_expired(s, now); }));
    ASSERT_EQ(expired, (total - 1) / 4);
    send_to_peer0(m, now);
    EXPECT_EQ(m.sessions.size(), total == 129 ? total - expired : total) << total;
  }
  // With time unknown nothing expires.
  RatchetSessionManager m = manager();
  m.sessions.push_back(session(peer(0), now));
  for (std::uint32_t i = 1; i < 200; ++i) m.sessions.push_back(session(peer(i), 5));
  send_to_peer0(m, 0);
  EXPECT_EQ(m.sessions.size(), 200u);
}

TEST(RatchetSweep, Above512TheLeastRecentlyActiveGoFrontFirst) {
  const std::uint32_t now = 2000;
  RatchetSessionManager m = manager();
  for (std::uint32_t i = 0; i < 513; ++i) m.sessions.push_back(session(peer(i), i == 10 || i == 20 ? 1900 : 1950));
  send_to_peer0(m, now);
  ASSERT_EQ(m.sessions.size(), 512u);
  const auto has = [&](std::uint32_t n) {
    return std::ranges::any_of(m.sessions, [&](const RatchetPeerSession& s) { return s.peer_key == peer(n); });
  };
  EXPECT_FALSE(has(10));
  EXPECT_TRUE(has(20));

  // Far above the bound (replies received between sends only add), one send brings it back.
  for (std::uint32_t i = 600; i < 1100; ++i) m.sessions.push_back(session(peer(i), 1960 + i % 7));
  send_to_peer0(m, now);
  EXPECT_EQ(m.sessions.size(), 512u);
  EXPECT_FALSE(has(20));
}

TEST(RatchetSweep, ExpiredSessionsOfTheAddressedPeerGoAtAnyCount) {
  const std::uint32_t now = 2000;
  RatchetSessionManager m = manager();
  m.sessions.push_back(session(peer(0), now - 400));
  m.sessions.push_back(session(peer(1), now - 400));
  m.sessions.push_back(session(peer(0), now));
  send_to_peer0(m, now);
  ASSERT_EQ(m.sessions.size(), 2u);
  EXPECT_EQ(m.sessions[0].peer_key, peer(1));
  // The ExistingSession left on the remaining session of peer 0.
  EXPECT_TRUE(m.sessions[1].es_sent);
  EXPECT_EQ(m.sessions[1].send_tag_set.next_index, 1u);
}

TEST(RatchetPeerCap, APeerKeepsAtMostKMaxSessionsPerPeer) {
  constexpr std::size_t kOver = kMaxSessionsPerPeer + 1;
  {
    RatchetSessionManager m = manager();
    for (std::size_t i = 0; i < kOver; ++i) m.sessions.push_back(session(peer(7), 100, 0, true, i != 1 && i != 3));
    m.sessions.insert(m.sessions.begin(), session(peer(8), 100));
    m.cap_peer_sessions(peer(7));
    ASSERT_EQ(m.sessions.size(), kOver);
    // The first send-disabled session of the peer went; the second stays.
    EXPECT_EQ(std::ranges::count_if(m.sessions, [](const RatchetPeerSession& s) { return !s.send_enabled; }), 1);
  }
  {
    RatchetSessionManager m = manager();
    for (std::uint32_t i = 0; i < kOver; ++i) m.sessions.push_back(session(peer(7), 100 + i));
    m.cap_peer_sessions(peer(7));
    ASSERT_EQ(m.sessions.size(), kMaxSessionsPerPeer);
    EXPECT_EQ(m.sessions.front().last_activity, 101u);  // the oldest went
  }
  {
    // One out of sends cannot send, send-enabled or not: it goes before the oldest.
    RatchetSessionManager m = manager();
    for (std::uint32_t i = 0; i < kOver; ++i) m.sessions.push_back(session(peer(7), 100 + i));
    m.sessions[2].send_tag_set.next_index = kMaxSendsPerSession;
    m.cap_peer_sessions(peer(7));
    ASSERT_EQ(m.sessions.size(), kMaxSessionsPerPeer);
    EXPECT_EQ(m.sessions.front().last_activity, 100u);
    EXPECT_TRUE(std::ranges::none_of(m.sessions, [](const RatchetPeerSession& s) { return s.last_activity == 102; }));
  }
}

// From the 50,000th send on, every 1,024th send of a session is due to leave as a
// NewSession; a session out of sends stays while it is in time, and is never active.
TEST(RatchetExpiry, RetiringAndOutOfSends) {
  const struct {
    std::uint32_t sent, renewal_sent_at;
    bool retiring, due, exhausted;
  } cases[] = {
      {49999, 0, false, false, false},    {50000, 0, true, true, false},     {50000, 50000, true, false, false},
      {51023, 50000, true, false, false}, {51024, 50000, true, true, false}, {59999, 59000, true, false, false},
      {60000, 59000, true, false, true},
  };
  for (const auto& c : cases) {
    RatchetPeerSession s = session(peer(1), 1000, 1000);
    s.send_tag_set.next_index = c.sent;
    s.renewal_sent_at = c.renewal_sent_at;
    EXPECT_EQ(is_send_retiring(s), c.retiring) << c.sent;
    EXPECT_EQ(is_renewal_due(s), c.due) << c.sent << " after " << c.renewal_sent_at;
    EXPECT_EQ(is_send_exhausted(s), c.exhausted) << c.sent;
    EXPECT_EQ(is_ratchet_session_expired(s, 1000), c.exhausted) << c.sent;
    EXPECT_FALSE(is_ratchet_session_timed_out(s, 1000)) << c.sent;
  }
  // The sweep keeps a session out of sends while it is in time, and drops it after.
  RatchetSessionManager m = manager();
  m.sessions.push_back(session(peer(0), 1000, 1000));
  m.sessions.back().send_tag_set.next_index = kMaxSendsPerSession;
  m.sessions.back().es_sent = true;
  EXPECT_FALSE(m.has_active_session(peer(0), 1000));
  send_to_peer0(m, 1000);  // a NewSession: the session cannot send
  ASSERT_EQ(m.sessions.size(), 1u);
  EXPECT_EQ(m.outbound_pending.size(), 6u);
  send_to_peer0(m, 1181);  // nothing received for 181 s
  EXPECT_TRUE(m.sessions.empty());
}

TEST(RatchetPeerQueries, LastReceiptActiveAndStale) {
  RatchetSessionManager m = manager();
  EXPECT_EQ(m.last_recv_sec(peer(3)), 0u);
  EXPECT_FALSE(m.has_active_session(peer(3), 1000));
  m.sessions.push_back(session(peer(3), 990, 950));
  m.sessions.push_back(session(peer(3), 995, 980));
  m.sessions.push_back(session(peer(4), 999, 999));
  EXPECT_EQ(m.last_recv_sec(peer(3)), 980u);
  EXPECT_EQ(m.last_recv_sec(Bytes(31)), 0u);  // a key of another length matches nothing
  EXPECT_TRUE(m.has_active_session(peer(3), 1000));
  EXPECT_FALSE(m.has_active_session(peer(3), 1200));  // last receipt 220 s ago: expired
  m.mark_send_stale(peer(3));
  EXPECT_FALSE(m.has_active_session(peer(3), 1000));
  EXPECT_TRUE(m.has_active_session(peer(4), 1000));
}

// Three peers talk with B, their messages lost, copied, delayed and reordered both ways;
// sessions are made stale, and a peer makes more than its cap of them; B's NewSessions to silent peers pile up reply
// tags to their caps and age; sessions from many other peers push B past 512 and are swept
// or time out; gaps open and age. After every step each manager's tag index holds exactly
// its windows and reply tags.
TEST(RatchetTagIndex, FollowsEveryChangeOfTheWindowsAndLists) {
  std::mt19937 rng(11);
  const noise::KeyPair b_key = *noise::KeyPair::from_private(fixed(0x50, 32));
  RatchetSessionManager b = manager();
  const RandomSource b_random = test::counting_random(9);
  struct Peer {
    noise::KeyPair key;
    RatchetSessionManager m;
    RandomSource random;
  };
  std::vector<Peer> peers;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const noise::KeyPair k = *noise::KeyPair::from_private(fixed(static_cast<std::uint8_t>(0x60 + i), 32));
    peers.push_back({k, RatchetSessionManager::create(k, test::tag_key()), test::counting_random(20 + i)});
  }
  std::vector<Key32> silent;
  for (std::uint8_t i = 0; i < 8; ++i) {
    silent.push_back(noise::KeyPair::from_private(fixed(static_cast<std::uint8_t>(0x80 + i), 32))->public_key);
  }
  constexpr std::size_t kToB = 3;
  struct OnTheWay {
    Bytes message;
    std::size_t to;
  };
  std::vector<OnTheWay> wire;
  std::uint32_t now = 1700000000;
  std::size_t opened = 0, most_sessions = 0, most_reply_tags = 0, aged_gaps_seen = 0;
  bool capped = false;
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  for (int step = 0; step < 4000; ++step) {
    const std::size_t what = pick(100), p = pick(peers.size());
    if (what < 30) {
      auto m = peers[p].m.encrypt_to_peer(b_key.public_key, {}, now, peers[p].random);
      ASSERT_TRUE(m);
      if (pick(8) != 0) wire.push_back({std::move(*m), kToB});
    } else if (what < 42) {
      auto m = b.encrypt_to_peer(peers[p].key.public_key, {}, now, b_random);
      ASSERT_TRUE(m);
      if (pick(8) != 0) wire.push_back({std::move(*m), p});
    } else if (what < 45) {
      ASSERT_TRUE(b.encrypt_to_peer(silent[pick(silent.size())], {}, now, b_random));
    } else if (what < 80) {
      if (!wire.empty()) {
        const std::size_t k = pick(wire.size());
        const OnTheWay arrived = wire[k];
        if (pick(10) != 0) wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(k));  // else a copy comes later
        if (arrived.to == kToB) {
          opened += b.decrypt_incoming(arrived.message, now).has_value() ? 1 : 0;
        } else {
          (void)peers[arrived.to].m.decrypt_incoming(arrived.message, now);  // a copy or a stale one fails
        }
      }
    } else if (what < 92) {
      now += static_cast<std::uint32_t>(pick(6));
      // A message nobody expects opens nothing, but the gaps that aged meanwhile go.
      const auto gaps = [&] {
        std::size_t n = 0;
        for (const RatchetPeerSession& s : b.sessions) n += test::window_gaps(s).size();
        return n;
      };
      const std::size_t before = gaps();
      ASSERT_FALSE(b.decrypt_incoming(Bytes(24, 0xee), now));
      if (gaps() < before) ++aged_gaps_seen;
    } else {
      if (pick(2) == 0) {
        b.mark_send_stale(peers[p].key.public_key);
      } else {
        peers[p].m.mark_send_stale(b_key.public_key);
      }
    }
    if (step == 1000) {
      // Sessions of 520 other peers at once, as replies between two sends add them.
      for (int i = 0; i < 520; ++i) {
        auto init = dh_initialize(*b_random(), *b_random());
        ASSERT_TRUE(init);
        Key32 other{};
        for (auto& x : other) x = static_cast<std::uint8_t>(rng());
        ASSERT_TRUE(bookkeeping::add_session(b, bookkeeping::new_session(other, init->next_root_key, init->tag_set,
                                                                         init->next_root_key, init->tag_set, now)));
      }
    }
    if (step == 2500) {
      // NewSessions to silent peers, enough to fill the reply-tag list past its bound.
      for (std::size_t i = 0; i < kMaxOutboundPending / kReplyTagsPerNewSession + 10; ++i) {
        ASSERT_TRUE(b.encrypt_to_peer(silent[i % silent.size()], {}, now, b_random));
      }
    }
    if (step % 2000 == 1500) {
      // Handshakes with one peer past its cap on both sides, each started anew.
      Peer& busy = peers[p];
      for (std::size_t i = 0; i <= kMaxSessionsPerPeer; ++i) {
        busy.m.mark_send_stale(b_key.public_key);
        b.mark_send_stale(busy.key.public_key);
        auto ns = busy.m.encrypt_to_peer(b_key.public_key, {}, now, busy.random);
        ASSERT_TRUE(ns && b.decrypt_incoming(*ns, now));
        auto reply = b.encrypt_to_peer(busy.key.public_key, {}, now, b_random);
        ASSERT_TRUE(reply && busy.m.decrypt_incoming(*reply, now));
      }
      capped = true;
    }
    most_sessions = std::max(most_sessions, b.sessions.size());
    most_reply_tags = std::max(most_reply_tags, b.outbound_pending.size());
    // Each manager is checked every step while its index is small, every 32nd while it is
    // larger: an entry missed or left over stays so until the check.
    for (const RatchetSessionManager* m : {&b, &peers[0].m, &peers[1].m, &peers[2].m}) {
      if (m->tag_index.size() <= 2048 || step % 32 == 0) {
        ASSERT_TRUE(test::index_matches(*m)) << "step " << step;
      }
    }
  }
  ASSERT_TRUE(test::index_matches(b));
  for (const Peer& peer : peers) ASSERT_TRUE(test::index_matches(peer.m));
  // The trace reached what it is meant to cover.
  EXPECT_GT(opened, 300u);
  EXPECT_GT(most_sessions, kMaxSessions);
  EXPECT_EQ(most_reply_tags, kMaxOutboundPending);
  EXPECT_GT(aged_gaps_seen, 0u);
  EXPECT_TRUE(capped);
}

}  // namespace
}  // namespace ratchet
