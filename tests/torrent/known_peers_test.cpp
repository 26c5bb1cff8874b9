// The known-peer list on its own: dial turns round the sources and round each source's peers,
// the peers let go when it is full, and a peer named by a smaller source moving there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "torrent/known_peers.h"

namespace torrent_test {
namespace {

using router::KnownPeers;

// Peer `n` of source `s` ('A', 'B', ...): its hash says both, so that turns read as text.
common::Hash peer(char s, int n) {
  common::Hash h;
  h.bytes[0] = static_cast<std::uint8_t>(s);
  h.bytes[1] = static_cast<std::uint8_t>(n);
  h.bytes[31] = 0x11;
  return h;
}
common::Hash source(char s) {
  common::Hash h;
  h.bytes[0] = static_cast<std::uint8_t>(s);
  h.bytes[31] = 0x22;
  return h;
}
std::string name(char s, int n) {
  std::string out(1, s);
  out.append(std::to_string(n));
  return out;
}
std::string name(const common::Hash& h) { return name(static_cast<char>(h.bytes[0]), h.bytes[1]); }

std::string names(const std::vector<common::Hash>& peers) {
  std::string out;
  for (const common::Hash& h : peers) {
    if (!out.empty()) out.push_back(' ');
    out.append(name(h));
  }
  return out;
}

const auto kAll = [](const common::Hash&) { return true; };

TEST(KnownPeers, DialTurnsGoRoundTheSourcesAndRoundEachSourcesPeers) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, int>> added;  // (source, peer number), in this order
    std::set<std::string> undialable;
    std::vector<std::size_t> wants;  // successive calls
    std::vector<std::string> turns;  // what each call gives
  };
  const Case cases[] = {
      {"one source: its peers in the order they came, round and round",
       {{'A', 1}, {'A', 2}, {'A', 3}},
       {},
       {2, 2, 3},
       {"A1 A2", "A3 A1", "A2 A3 A1"}},
      {"three sources take turns; one that ran out leaves the round",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 5}, {'B', 1}, {'C', 1}, {'C', 2}, {'C', 3}},
       {},
       {9, 3},
       {"A1 B1 C1 A2 C2 A3 C3 A4 A5", "B1 C1 A1"}},
      {"a source that names thousands waits its turn like one that names one",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 5}, {'A', 6}, {'B', 1}},
       {},
       {1, 1, 1, 1},
       {"A1", "B1", "A2", "B1"}},
      {"peers that cannot be dialled lose their turn; a call looks at each peer once",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'B', 1}, {'B', 2}},
       {"A1", "B1", "B2"},
       {5, 5},
       {"A2 A3", "A2 A3"}},
      {"nothing to dial", {{'A', 1}, {'B', 1}}, {"A1", "B1"}, {4}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnownPeers k;
    for (const auto& [s, n] : c.added) ASSERT_TRUE(k.add(peer(s, n), source(s)));
    const auto dialable = [&](const common::Hash& h) { return !c.undialable.contains(name(h)); };
    ASSERT_EQ(c.wants.size(), c.turns.size());
    for (std::size_t i = 0; i < c.wants.size(); ++i)
      EXPECT_EQ(names(k.take_dial_turns(c.wants[i], dialable)), c.turns[i]) << i;
  }
}

TEST(KnownPeers, AFullListLetsGoOfTheOldestPeerNotReachedOfTheSourceThatHoldsMostOfThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, int>> added;
    std::vector<std::pair<char, int>> reached;
    std::pair<char, int> newcomer;
    bool taken;
    std::string let_go;  // empty: none
  };
  const Case cases[] = {
      {"the largest source loses its oldest", {{'A', 1}, {'A', 2}, {'A', 3}, {'B', 1}}, {}, {'C', 1}, true, "A1"},
      {"peers reached are kept: the source with the most not reached loses one",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'B', 1}, {'B', 2}},
       {{'A', 1}, {'A', 2}},
       {'C', 1},
       true,
       "B1"},
      {"a newcomer of the source that holds the most is refused",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'B', 1}},
       {{'A', 1}},
       {'A', 4},
       false,
       ""},
      {"one whose source holds as many as reached takes a place",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'B', 1}, {'B', 2}},
       {{'A', 1}, {'A', 2}, {'A', 3}},
       {'A', 4},
       true,
       "B1"},
      {"every peer reached: the newcomer is not taken",
       {{'A', 1}, {'B', 1}},
       {{'A', 1}, {'B', 1}},
       {'C', 1},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnownPeers k;
    for (const auto& [s, n] : c.added) ASSERT_TRUE(k.add(peer(s, n), source(s)));
    for (const auto& [s, n] : c.reached) k.mark_reached(peer(s, n));
    const std::size_t full = k.size();
    EXPECT_EQ(k.add(peer(c.newcomer.first, c.newcomer.second), source(c.newcomer.first), full), c.taken);
    EXPECT_EQ(k.size(), full);
    EXPECT_EQ(k.contains(peer(c.newcomer.first, c.newcomer.second)), c.taken);
    for (const auto& [s, n] : c.added) {
      const std::string who = name(s, n);
      EXPECT_EQ(k.contains(peer(s, n)), who != c.let_go) << who;
    }
    // Iteration gives each peer once.
    std::set<common::Hash> seen(k.begin(), k.end());
    EXPECT_EQ(seen.size(), k.size());
  }
}

TEST(KnownPeers, APeerReachedThatFailsOrIsTurnedOutMayBeLetGo) {
  KnownPeers k;
  ASSERT_TRUE(k.add(peer('A', 1), source('A')));
  ASSERT_TRUE(k.add(peer('A', 2), source('A')));
  k.mark_reached(peer('A', 1));
  k.mark_reached(peer('A', 2));
  EXPECT_FALSE(k.add(peer('B', 1), source('B'), 2));
  k.mark_not_reached(peer('A', 2));
  EXPECT_TRUE(k.add(peer('B', 1), source('B'), 2));
  EXPECT_FALSE(k.contains(peer('A', 2)));
  EXPECT_TRUE(k.contains(peer('A', 1)));
  ASSERT_NE(k.find(peer('A', 1)), nullptr);
  EXPECT_TRUE(k.find(peer('A', 1))->reached);
  EXPECT_FALSE(k.find(peer('B', 1))->reached);
}

TEST(KnownPeers, APeerNamedByASourceThatHoldsFewerTakesItsTurnThere) {
  KnownPeers k;
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(k.add(peer('A', n), source('A')));
  ASSERT_TRUE(k.add(peer('B', 1), source('B')));
  // A3 named by B (1 peer, A has 4): it moves; named by C then (no peer, B has 2): it moves
  // again; named by A again (3 peers, C has 1): it stays.
  EXPECT_FALSE(k.add(peer('A', 3), source('B')));
  EXPECT_EQ(k.find(peer('A', 3))->source, source('B'));
  EXPECT_FALSE(k.add(peer('A', 3), source('C')));
  EXPECT_EQ(k.find(peer('A', 3))->source, source('C'));
  EXPECT_FALSE(k.add(peer('A', 3), source('A')));
  EXPECT_EQ(k.find(peer('A', 3))->source, source('C'));
  EXPECT_EQ(k.sources(), 3u);
  EXPECT_EQ(names(k.take_dial_turns(5, kAll)), "A1 B1 A3 A2 A4");
  // Named by a source as large as its own: it stays (no back and forth).
  KnownPeers two;
  ASSERT_TRUE(two.add(peer('A', 1), source('A')));
  ASSERT_TRUE(two.add(peer('B', 1), source('B')));
  EXPECT_FALSE(two.add(peer('A', 1), source('B')));
  EXPECT_EQ(two.find(peer('A', 1))->source, source('A'));
}

// At a full list, the source that holds the most peers not reached takes no newcomer, but a
// peer it names still moves to it from a source that holds two more: the refusal that skips
// looking the peer up must not skip the move.
TEST(KnownPeers, AFullListsLargestSourceTakesNoNewcomerButStillTakesAPeerFromALargerSource) {
  KnownPeers k;
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(k.add(peer('A', n), source('A')));
    k.mark_reached(peer('A', n));
  }
  ASSERT_TRUE(k.add(peer('B', 1), source('B')));
  ASSERT_TRUE(k.add(peer('B', 2), source('B')));
  const std::size_t full = k.size();
  // B holds the most not reached (2 against 0), A holds 4 peers against B's 2.
  EXPECT_FALSE(k.add(peer('B', 3), source('B'), full));
  EXPECT_FALSE(k.contains(peer('B', 3)));
  EXPECT_FALSE(k.add(peer('A', 1), source('B'), full));
  EXPECT_EQ(k.find(peer('A', 1))->source, source('B')) << "named by a source that holds two fewer: it moves";
  // Now A holds 3 and B holds 3: a peer of A named by B stays, and a newcomer of B is refused.
  EXPECT_FALSE(k.add(peer('A', 2), source('B'), full));
  EXPECT_EQ(k.find(peer('A', 2))->source, source('A'));
  EXPECT_FALSE(k.add(peer('B', 4), source('B'), full));
  // A newcomer of another source lets go of B's oldest not reached.
  EXPECT_TRUE(k.add(peer('C', 1), source('C'), full));
  EXPECT_FALSE(k.contains(peer('B', 1)));
  EXPECT_EQ(k.size(), full);
  // B holds 1 not reached, as C does, and C's hash is the greater: a newcomer of B takes C's place.
  EXPECT_TRUE(k.add(peer('B', 5), source('B'), full));
  EXPECT_FALSE(k.contains(peer('C', 1)));
}

// Sources go round, and tie for the place to let go, in the order of their whole hash, its
// first byte counting most; peers are told apart by every byte. Each pair of hashes differs in
// two bytes that disagree (the first byte says low < high, the later one the reverse), and at
// 0x7F against 0x80, so that an order that weighs bytes wrongly, skips a part or reads them
// signed puts the two the wrong way round.
TEST(KnownPeers, TheWholeHashOrdersSourcesAndTellsPeersApart) {
  const std::pair<std::size_t, std::size_t> positions[] = {{0, 1},   {0, 7},   {6, 7},   {7, 8},   {8, 15},
                                                           {15, 16}, {16, 23}, {23, 24}, {24, 31}, {0, 31}};
  for (const auto& [first, later] : positions) {
    SCOPED_TRACE(std::to_string(first) + "," + std::to_string(later));
    const auto pair_of = [&](std::uint8_t fill) {
      common::Hash low, high;
      low.bytes.fill(fill);
      high.bytes.fill(fill);
      low.bytes[first] = 0x7F;
      high.bytes[first] = 0x80;
      low.bytes[later] = 0xFF;
      high.bytes[later] = 0x00;
      return std::pair{low, high};
    };
    const auto [low, high] = pair_of(0x5A);           // two sources
    const auto [low_peer, high_peer] = pair_of(0xC3);  // two peers
    ASSERT_LT(low, high);
    KnownPeers k;
    ASSERT_TRUE(k.add(high_peer, high, 3));
    ASSERT_TRUE(k.add(low_peer, low, 3));
    EXPECT_TRUE(k.contains(low_peer));
    EXPECT_TRUE(k.contains(high_peer));
    ASSERT_NE(k.find(low_peer), nullptr);
    EXPECT_EQ(k.find(low_peer)->source, low);
    // The first call starts at the lowest source.
    EXPECT_EQ(k.take_dial_turns(2, kAll), (std::vector<common::Hash>{low_peer, high_peer}));
    // Full, the two sources each hold one peer not reached: the greater loses its peer, and a
    // newcomer of the lesser is taken for it.
    const common::Hash newcomer = peer('N', 1);
    ASSERT_TRUE(k.add(newcomer, router::kDirectSource, 3));
    k.mark_reached(newcomer);
    EXPECT_TRUE(k.add(peer('N', 2), low, 3));
    EXPECT_FALSE(k.contains(high_peer));
    EXPECT_TRUE(k.contains(low_peer));
    // Now the lesser holds the most not reached: its next newcomer is refused.
    EXPECT_FALSE(k.add(peer('N', 3), low, 3));
    EXPECT_EQ(k.size(), 3u);
  }
}

// Random adds, reaches, failures and turns against a plain model of the rule: every answer,
// the peers held and the turns are the model's.
TEST(KnownPeers, RandomSequencesFollowThePlainRule) {
  struct Model {
    struct E {
      common::Hash peer, source;
      std::uint64_t seq;
      bool reached;
    };
    std::vector<E> list;  // any order
    std::map<common::Hash, std::uint64_t> cursor;
    std::optional<common::Hash> last_source;
    std::uint64_t next_seq = 1;

    std::vector<E*> of(const common::Hash& s) {
      std::vector<E*> out;
      for (E& e : list) {
        if (e.source == s) out.push_back(&e);
      }
      std::sort(out.begin(), out.end(), [](E* a, E* b) { return a->seq < b->seq; });
      return out;
    }
    E* find(const common::Hash& p) {
      for (E& e : list) {
        if (e.peer == p) return &e;
      }
      return nullptr;
    }
    bool add(const common::Hash& p, const common::Hash& s, std::size_t cap) {
      if (E* e = find(p)) {
        if (e->source != s && of(s).size() + 1 < of(e->source).size()) {
          e->source = s;
          e->seq = next_seq++;
        }
        return false;
      }
      if (list.size() >= cap) {
        // The source with the most not reached (of two alike, the greater hash), its oldest.
        std::map<common::Hash, std::size_t> unreached;
        for (const E& e : list) {
          if (!e.reached) unreached[e.source] += 1;
        }
        if (unreached.empty()) return false;
        auto most = unreached.begin();
        for (auto it = unreached.begin(); it != unreached.end(); ++it) {
          if (it->second >= most->second) most = it;
        }
        if (most->first == s) return false;  // it would take its own source's place
        E* oldest = nullptr;
        for (E* e : of(most->first)) {
          if (!e->reached && oldest == nullptr) oldest = e;
        }
        list.erase(list.begin() + (oldest - list.data()));
      }
      list.push_back({p, s, next_seq++, false});
      return true;
    }
    std::vector<common::Hash> turns(std::size_t want, const std::function<bool(const common::Hash&)>& ok) {
      std::set<common::Hash> sources;
      for (const E& e : list) sources.insert(e.source);
      std::vector<common::Hash> round;
      for (const common::Hash& s : sources) {
        if (!last_source || *last_source < s) round.push_back(s);
      }
      for (const common::Hash& s : sources) {
        if (last_source && !(*last_source < s)) round.push_back(s);
      }
      std::map<common::Hash, std::size_t> looked;
      std::vector<common::Hash> out;
      while (out.size() < want && !round.empty()) {
        std::vector<common::Hash> next;
        for (const common::Hash& s : round) {
          if (out.size() >= want) break;
          std::vector<E*> peers = of(s);
          while (looked[s] < peers.size()) {
            looked[s] += 1;
            auto it = std::find_if(peers.begin(), peers.end(), [&](E* e) { return e->seq > cursor[s]; });
            E* e = it == peers.end() ? peers.front() : *it;
            cursor[s] = e->seq;
            if (!ok(e->peer)) continue;
            out.push_back(e->peer);
            last_source = s;
            next.push_back(s);
            break;
          }
        }
        round = next;
      }
      return out;
    }
  };
  std::mt19937 gen(20240602);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    KnownPeers k;
    Model m;
    const std::size_t cap = 5 + gen() % 40;
    for (int step = 0; step < 400; ++step) {
      const common::Hash p = peer('a', static_cast<int>(gen() % 90));
      const common::Hash s = source(static_cast<char>('A' + gen() % 5));
      switch (gen() % 6) {
        case 0:
        case 1:
        case 2: ASSERT_EQ(k.add(p, s, cap), m.add(p, s, cap)) << step; break;
        case 3:
          k.mark_reached(p);
          if (auto* e = m.find(p)) e->reached = true;
          break;
        case 4:
          k.mark_not_reached(p);
          if (auto* e = m.find(p)) e->reached = false;
          break;
        case 5: {
          const std::size_t want = gen() % 6;
          const int skip = static_cast<int>(gen() % 4);
          const auto ok = [&](const common::Hash& h) { return h.bytes[1] % 4 != skip; };
          ASSERT_EQ(names(k.take_dial_turns(want, ok)), names(m.turns(want, ok))) << step;
          break;
        }
      }
      ASSERT_EQ(k.size(), m.list.size()) << step;
      ASSERT_LE(k.size(), cap);
      for (const auto& e : m.list) {
        const KnownPeers::Entry* got = k.find(e.peer);
        ASSERT_NE(got, nullptr) << step;
        ASSERT_EQ(got->source, e.source) << step;
        ASSERT_EQ(got->reached, e.reached) << step;
      }
    }
  }
}

}  // namespace
}  // namespace torrent_test
