// Joining fragments: arrival orders, repeats, gaps, the 64-entry bound and the
// separation of tunnels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "tests/tunnel/tunnel_test_util.h"
#include "tunnel/reassembler.h"

namespace tunnel {
namespace {

using tunnel_test::gateway;
using tunnel_test::pattern;

const CellSource kInbound{CellSource::Kind::OwnInbound, 4000};
const TunnelDelivery kRouter{TunnelDelivery::Router{gateway()}};

TunnelFragment first(std::uint32_t id, Bytes data, TunnelDelivery d = kRouter) {
  return {TunnelFragment::First{std::move(d), true, id, std::move(data)}};
}
TunnelFragment follow(std::uint32_t id, int number, bool last, Bytes data) {
  return {TunnelFragment::FollowOn{number, last, id, std::move(data)}};
}

// A four-fragment message: first, 1, 2, last 3.
std::array<TunnelFragment, 4> four(std::uint32_t id, unsigned seed) {
  return {first(id, pattern(5, seed)), follow(id, 1, false, pattern(6, seed + 1)),
          follow(id, 2, false, pattern(7, seed + 2)), follow(id, 3, true, pattern(8, seed + 3))};
}

Bytes joined(unsigned seed) {
  Bytes out;
  for (unsigned k = 0; k < 4; ++k) {
    const Bytes p = pattern(5 + k, seed + k);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(Reassembler, EveryArrivalOrderCompletesOnTheLastMissingFragment) {
  std::array<int, 4> order = {0, 1, 2, 3};
  int orders = 0;
  do {
    FragmentReassembler r;
    const auto parts = four(77, 10);
    for (std::size_t k = 0; k < 4; ++k) {
      auto done = r.add(kInbound, parts[static_cast<std::size_t>(order[k])]);
      if (k < 3) {
        EXPECT_FALSE(done.has_value()) << "order " << orders << " step " << k;
        EXPECT_EQ(r.pending.size(), 1u);
      } else {
        ASSERT_TRUE(done.has_value()) << "order " << orders;
        EXPECT_EQ(done->message, joined(10));
        EXPECT_EQ(done->delivery, kRouter);
        EXPECT_TRUE(r.pending.empty());
      }
    }
    ++orders;
  } while (std::ranges::next_permutation(order).found);
  EXPECT_EQ(orders, 24);
}

TEST(Reassembler, RepeatsGapsAndUnfragmentedMessages) {
  FragmentReassembler r;
  const auto parts = four(5, 20);
  EXPECT_FALSE(r.add(kInbound, parts[1]));
  // A repeated follow-on with other bytes is ignored: the first copy stays.
  EXPECT_FALSE(r.add(kInbound, follow(5, 1, false, pattern(6, 99))));
  EXPECT_FALSE(r.add(kInbound, parts[0]));
  EXPECT_FALSE(r.add(kInbound, parts[3]));
  // The middle fragment is missing: the message waits, whatever else arrives.
  EXPECT_FALSE(r.try_finish(kInbound, 5).has_value());
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].last_number, 3);
  EXPECT_EQ(r.pending[0].fragments.size(), 3u);

  // An unfragmented first fragment is a whole message and leaves the list alone.
  auto whole = r.add(kInbound, TunnelFragment{TunnelFragment::First{TunnelDelivery{}, false, 0, pattern(9, 1)}});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->message, pattern(9, 1));
  EXPECT_EQ(whole->delivery, TunnelDelivery{});
  EXPECT_EQ(r.pending.size(), 1u);

  auto done = r.add(kInbound, parts[2]);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->message, joined(20));
  EXPECT_TRUE(r.pending.empty());
}

TEST(Reassembler, WhatDoesNotComplete) {
  struct Case {
    const char* name;
    std::vector<TunnelFragment> fragments;
  };
  const Case cases[] = {
      {"no first fragment", {follow(1, 1, true, {1})}},
      {"no last fragment", {first(1, {0}), follow(1, 1, false, {1})}},
      // A follow-on numbered 0 takes the first fragment's slot but brings no delivery,
      // and a last number of 0 never completes.
      {"follow-on 0 as the last", {follow(1, 0, true, {0})}},
      {"number beyond the last", {first(1, {0}), follow(1, 5, false, {5}), follow(1, 2, true, {2})}},
  };
  for (const Case& c : cases) {
    FragmentReassembler r;
    for (const TunnelFragment& f : c.fragments) EXPECT_FALSE(r.add(kInbound, f).has_value()) << c.name;
    EXPECT_EQ(r.pending.size(), 1u) << c.name;
    EXPECT_FALSE(r.try_finish(kInbound, 1).has_value()) << c.name;
  }
}

TEST(Reassembler, FollowOnZeroAndFirstFragmentShareASlot) {
  // Whichever of the two arrives first is kept; the first fragment still sets the delivery.
  FragmentReassembler r;
  EXPECT_FALSE(r.add(kInbound, follow(8, 0, false, {0xee})));
  EXPECT_FALSE(r.add(kInbound, first(8, {0x11})));
  auto done = r.add(kInbound, follow(8, 1, true, {0x22}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->message, (Bytes{0xee, 0x22}));
  EXPECT_EQ(done->delivery, kRouter);

  // A later first fragment replaces the delivery but not data already held.
  EXPECT_FALSE(r.add(kInbound, first(9, {0x11})));
  EXPECT_FALSE(r.add(kInbound, first(9, {0x33}, TunnelDelivery{})));
  done = r.add(kInbound, follow(9, 1, true, {0x22}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->message, (Bytes{0x11, 0x22}));
  EXPECT_EQ(done->delivery, TunnelDelivery{});
}

TEST(Reassembler, SixtyFifthMessagePushesOutTheOldest) {
  FragmentReassembler r;
  for (std::uint32_t id = 1; id <= 64; ++id) EXPECT_FALSE(r.add(kInbound, first(id, {1})));
  EXPECT_EQ(r.pending.size(), 64u);
  EXPECT_EQ(r.pending.front().msg_id, 1u);
  // Finding an existing entry does not reorder or grow the list.
  EXPECT_EQ(&r.find_or_insert(kInbound, 30), &r.pending[29]);
  EXPECT_EQ(r.pending.size(), 64u);

  EXPECT_FALSE(r.add(kInbound, follow(65, 1, true, {2})));
  ASSERT_EQ(r.pending.size(), 64u);
  EXPECT_EQ(r.pending.front().msg_id, 2u);
  EXPECT_EQ(r.pending.back().msg_id, 65u);
  // Message 1's first fragment is gone: its last fragment starts a new entry, which in
  // turn pushes out message 2.
  EXPECT_FALSE(r.add(kInbound, follow(1, 1, true, {2})));
  EXPECT_EQ(r.pending.front().msg_id, 3u);
  EXPECT_EQ(r.pending.back().msg_id, 1u);
  // Message 3 still completes.
  auto done = r.add(kInbound, follow(3, 1, true, {2}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->message, (Bytes{1, 2}));
  EXPECT_EQ(r.pending.size(), 63u);
}

TEST(Reassembler, EqualIdsOnTwoTunnelsStayApart) {
  const CellSource own_a{CellSource::Kind::OwnInbound, 10};
  const CellSource own_b{CellSource::Kind::OwnInbound, 11};
  const CellSource transit_a{CellSource::Kind::TransitEndpoint, 10};
  FragmentReassembler r;
  const auto a = four(500, 30);
  const auto b = four(500, 60);
  // Interleaved, same message id, different tunnels: two messages, each whole.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FALSE(r.add(own_a, a[k]));
    EXPECT_FALSE(r.add(own_b, b[k]));
  }
  EXPECT_EQ(r.pending.size(), 2u);
  auto done_b = r.add(own_b, b[3]);
  ASSERT_TRUE(done_b.has_value());
  EXPECT_EQ(done_b->message, joined(60));
  auto done_a = r.add(own_a, a[3]);
  ASSERT_TRUE(done_a.has_value());
  EXPECT_EQ(done_a->message, joined(30));

  // Another router's outbound tunnel that ends here, with the same number as our inbound
  // tunnel, cannot supply the first fragment (and with it the delivery) of our message.
  EXPECT_FALSE(r.add(own_a, a[1]));
  EXPECT_FALSE(r.add(own_a, a[2]));
  EXPECT_FALSE(r.add(own_a, a[3]));
  const TunnelDelivery forged{TunnelDelivery::Tunnel{1, gateway()}};
  EXPECT_FALSE(r.add(transit_a, first(500, pattern(5, 30), forged)));
  EXPECT_EQ(r.pending.size(), 2u);
  auto real = r.add(own_a, a[0]);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->delivery, kRouter);
  EXPECT_EQ(real->message, joined(30));
}

TEST(Reassembler, OutOfRangeFollowOnNumbersAreNotStored) {
  FragmentReassembler r;
  EXPECT_FALSE(r.add(kInbound, follow(3, 64, true, {1})));
  EXPECT_FALSE(r.add(kInbound, follow(3, -1, true, {1})));
  EXPECT_TRUE(r.pending.empty());
}

// The joining rules written out as plainly as they read: a list searched from the front
// for the message, its fragments searched for a number, the oldest dropped at 64.
struct ModelReassembler {
  struct Entry {
    CellSource source;
    std::uint32_t msg_id;
    std::optional<TunnelDelivery> delivery;
    std::vector<std::pair<int, Bytes>> fragments;
    int last = -1;
  };
  std::vector<Entry> pending;

  Entry& entry_of(const CellSource& source, std::uint32_t id) {
    for (Entry& e : pending) {
      if (e.source == source && e.msg_id == id) return e;
    }
    if (pending.size() >= 64) pending.erase(pending.begin());
    return pending.emplace_back(Entry{source, id, std::nullopt, {}, -1});
  }
  static bool has(const Entry& e, int number) {
    return std::any_of(e.fragments.begin(), e.fragments.end(), [&](const auto& f) { return f.first == number; });
  }
  std::optional<ReassembledMessage> finish(const CellSource& source, std::uint32_t id) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Entry& e = pending[i];
      if (!(e.source == source && e.msg_id == id)) continue;
      if (!e.delivery || e.last <= 0 || e.fragments.size() != static_cast<std::size_t>(e.last) + 1) return std::nullopt;
      Bytes out;
      for (int n = 0; n <= e.last; ++n) {
        const auto f = std::find_if(e.fragments.begin(), e.fragments.end(), [&](const auto& x) { return x.first == n; });
        if (f == e.fragments.end()) return std::nullopt;
        out.insert(out.end(), f->second.begin(), f->second.end());
      }
      ReassembledMessage done{*e.delivery, std::move(out)};
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      return done;
    }
    return std::nullopt;
  }
  std::optional<ReassembledMessage> add(const CellSource& source, const TunnelFragment& fragment) {
    if (const auto* f = std::get_if<TunnelFragment::First>(&fragment.value)) {
      if (!f->fragmented) return ReassembledMessage{f->delivery, f->data};
      Entry& e = entry_of(source, f->msg_id);
      e.delivery = f->delivery;
      if (!has(e, 0)) e.fragments.emplace_back(0, f->data);
      return finish(source, f->msg_id);
    }
    const auto& f = std::get<TunnelFragment::FollowOn>(fragment.value);
    if (f.number < 0 || f.number > 63) return std::nullopt;
    Entry& e = entry_of(source, f.msg_id);
    if (!has(e, f.number)) e.fragments.emplace_back(f.number, f.data);
    if (f.is_last) e.last = f.number;
    return finish(source, f.msg_id);
  }
};

TEST(Reassembler, JoinsAsThePlainRulesDoUnderEveryMixOfMessages) {
  // Few ids on several tunnels of both kinds, so that equal ids meet; few numbers, so that
  // messages complete, repeat and linger; more messages than the 64 kept.
  const std::array<CellSource, 4> sources = {CellSource{CellSource::Kind::OwnInbound, 1},
                                             CellSource{CellSource::Kind::TransitEndpoint, 1},
                                             CellSource{CellSource::Kind::OwnInbound, 2},
                                             CellSource{CellSource::Kind::TransitEndpoint, 0xFFFFFFFF}};
  for (std::uint32_t ids : {3u, 40u, 300u}) {
    FragmentReassembler r;
    ModelReassembler model;
    std::uint32_t x = ids;
    auto next = [&](std::uint32_t n) {
      x = x * 1664525u + 1013904223u;
      return (x >> 8) % n;
    };
    for (int step = 0; step < 20000; ++step) {
      const CellSource& source = sources[next(4)];
      const std::uint32_t id = next(ids);
      const Bytes data = pattern(next(5), static_cast<unsigned>(step));
      TunnelFragment f;
      switch (next(8)) {
        case 0: f = first(id, data); break;
        case 1: f = {TunnelFragment::First{kRouter, false, id, data}}; break;
        case 2: f = follow(id, static_cast<int>(next(4)), true, data); break;
        case 3: f = follow(id, static_cast<int>(next(70)), next(2) == 0, data); break;
        default: f = follow(id, 1 + static_cast<int>(next(3)), false, data); break;
      }
      const auto want = model.add(source, f);
      const auto got = r.add(source, f);
      ASSERT_EQ(got.has_value(), want.has_value()) << ids << " step " << step;
      if (got) {
        ASSERT_EQ(*got, *want) << ids << " step " << step;
      }
      ASSERT_EQ(r.pending.size(), model.pending.size()) << ids << " step " << step;
      for (std::size_t i = 0; i < model.pending.size(); ++i) {
        ASSERT_EQ(r.pending[i].msg_id, model.pending[i].msg_id) << ids << " step " << step;
        ASSERT_EQ(r.pending[i].source, model.pending[i].source) << ids << " step " << step;
        ASSERT_EQ(r.pending[i].fragments, model.pending[i].fragments) << ids << " step " << step;
        ASSERT_EQ(r.pending[i].last_number, model.pending[i].last) << ids << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace tunnel
