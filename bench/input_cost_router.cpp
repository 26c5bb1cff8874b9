// What one call of a router-core handler costs on the worst input a remote party can send,
// beside a benign input of the same size (bench/input_cost.h): NetDB answers, search
// replies and stores, relayed tunnel cells, the messages queued for links, the fragments of
// tunnel messages and the tags of garlic sessions. Each case's comment says what its two
// inputs are. Every case drives the real handler (or the nearest callable function), the
// state it reads built first, outside the timed part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/input_cost.h"
#include "crypto/chacha20_poly1305.h"
#include "i2np/message.h"
#include "netdb/utc_date.h"
#include "noise/key_pair.h"
#include "ntcp2/handshake.h"
#include "ntcp2_net/clock.h"
#include "ntcp2_net/replay_cache.h"
#include "ratchet/bookkeeping.h"
#include "router/poll_set.h"
#include "router/destinations.h"
#include "router/random.h"
#include "router/router.h"
#include "services/client_sessions.h"
#include "tunnel/cell.h"

namespace {

using P = i2np::I2npPayload;
using bench_support::seconds_of;
using bench_support::worst_beside_benign;

std::unique_ptr<router::Router> start_router(bool floodfill = false) {
  router::StartOptions options;
  options.sam_port = 0;
  options.floodfill = floodfill;
  auto r = router::Router::start(options);
  if (!r) return nullptr;
  return std::make_unique<router::Router>(std::move(*r));
}

// A started router, or none once the case is marked skipped.
std::unique_ptr<router::Router> router_for(benchmark::State& state, bool floodfill = false) {
  auto r = start_router(floodfill);
  if (!r) state.SkipWithError("router did not start");
  return r;
}

common::Hash random_hash(std::mt19937_64& rng) {
  common::Hash h;
  for (auto& b : h.bytes) b = static_cast<std::uint8_t>(rng());
  return h;
}

// The most hashes a DatabaseLookup can carry: one I2NP block of an NTCP2 frame holds a
// message of 65,535 - 16 (MAC) - 3 (block head) - 9 (short header) = 65,507 body bytes, of
// which key, from, flags and the count take 67.
constexpr std::size_t kMaxExcludedInOneLookup = (65507 - 67) / 32;

// n RouterInfo entries under random hashes, every fourth a floodfill (copies of the router's
// own RouterInfo: an answer reads identities and options, not signatures).
std::vector<common::Hash> fill_netdb(router::Router& r, std::size_t n, std::mt19937_64& rng,
                                     const std::shared_ptr<const common::RouterInfo>& plain,
                                     const std::shared_ptr<const common::RouterInfo>& floodfill) {
  std::vector<common::Hash> hashes;
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(random_hash(rng));
    r.netdb.insert_unverified({hashes.back(), i % 4 == 0 ? floodfill : plain});
  }
  return hashes;
}

std::shared_ptr<const common::RouterInfo> with_options(const common::RouterInfo& base,
                                                       std::vector<std::pair<std::string, std::string>> entries) {
  auto info = std::make_shared<common::RouterInfo>(base);
  info->options = common::Mapping::from_entries(std::move(entries));
  return info;
}

// A copy of the RouterInfo without addresses: a message to such a router waits in the queue
// and starts no dial.
std::shared_ptr<const common::RouterInfo> without_addresses(const common::RouterInfo& base) {
  auto info = std::make_shared<common::RouterInfo>(base);
  info->addresses.clear();
  return info;
}

// One LeaseSet lookup (flags 0x04) of a key the NetDB lacks, answered with the closest
// floodfills; the answer waits in the router's own queue, emptied before each call.
double seconds_of_lookup(router::Router& r, const P::DatabaseLookup& lookup, const ntcp2_net::Now& now) {
  return seconds_of([&] { r.pending_sends.clear(); },
                    [&] { r.handle_database_lookup_msg(std::nullopt, lookup, now); });
}

// handle_database_lookup_msg over 10,000 RouterInfos: a lookup carrying as many excluded
// hashes as one message holds (2,045: half of them stored routers, half unknown, with
// repeats) beside one carrying 16: the benign lookup is the usual kind, not one of the same
// size, so the worst may cost its 2,045 hashes more and still keep the ratio near 1.
void BM_LookupExcludedHashes(benchmark::State& state) {
  auto r = router_for(state);
  if (!r) return;
  std::mt19937_64 rng(67);
  const auto plain = std::make_shared<const common::RouterInfo>(r->router_info);
  const auto floodfill = with_options(r->router_info, {{"caps", "XfR"}});
  const std::vector<common::Hash> stored = fill_netdb(*r, 10000, rng, plain, floodfill);
  P::DatabaseLookup worst;
  worst.key = random_hash(rng);
  worst.from = r->router_hash();
  worst.flags = 0x04;
  while (worst.excluded_peers.size() < kMaxExcludedInOneLookup) {
    const std::size_t i = worst.excluded_peers.size();
    worst.excluded_peers.push_back(i % 2 == 0 ? stored[(i * 7) % 1500] : random_hash(rng));
  }
  P::DatabaseLookup benign = worst;
  benign.excluded_peers.resize(16);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  worst_beside_benign(
      state, [&] { return seconds_of_lookup(*r, worst, now); }, [&] { return seconds_of_lookup(*r, benign, now); });
  r->close();
}

// The same lookup (16 excluded) over 10,000 stored routers whose RouterInfo carries the
// longest options a stored RouterInfo can (13,000 one-letter keys in 65,000 bytes): with
// "caps" after all of them, beside the same options with "caps" first. Any router may store
// such a RouterInfo; its options keep the order they came in.
void BM_LookupFloodfillCapsLast(benchmark::State& state) {
  auto r = router_for(state);
  if (!r) return;
  const std::vector<std::pair<std::string, std::string>> filler(13000, {"a", ""});
  auto options = [&](const char* caps, bool last) {
    auto entries = filler;
    entries.insert(last ? entries.end() : entries.begin(), {"caps", caps});
    return with_options(r->router_info, std::move(entries));
  };
  const auto plain_last = options("LR", true), ff_last = options("XfR", true);
  const auto plain_first = options("LR", false), ff_first = options("XfR", false);
  std::mt19937_64 rng(67);
  (void)fill_netdb(*r, 10000, rng, plain_last, ff_last);
  netdb::NetDb worst_db = std::move(r->netdb);
  r->netdb = netdb::NetDb{};
  rng.seed(67);
  (void)fill_netdb(*r, 10000, rng, plain_first, ff_first);
  netdb::NetDb benign_db = std::move(r->netdb);

  P::DatabaseLookup lookup;
  lookup.key = random_hash(rng);
  lookup.from = r->router_hash();
  lookup.flags = 0x04;
  for (int i = 0; i < 16; ++i) lookup.excluded_peers.push_back(random_hash(rng));
  const ntcp2_net::Now now = ntcp2_net::read_now();
  auto run_with = [&](netdb::NetDb& db) {
    std::swap(r->netdb, db);
    const double s = seconds_of_lookup(*r, lookup, now);
    std::swap(r->netdb, db);
    return s;
  };
  worst_beside_benign(state, [&] { return run_with(worst_db); }, [&] { return run_with(benign_db); });
  r->close();
}

// netdb::NetDb::get_lease_set2_by_b32, which names a browser or SAM client gives are resolved
// with, over the 10,000 LeaseSet2s other routers may store: the address of the entry
// stored last (or of none) beside that of the entry stored first.
void BM_LeaseSetByB32Address(benchmark::State& state) {
  std::mt19937_64 rng(67);
  const std::uint32_t now_s = ntcp2_net::read_now().wall_s();
  auto lease_set = std::make_shared<common::LeaseSet2>();
  lease_set->published = now_s;
  lease_set->expires = 600;
  netdb::NetDb db;
  std::vector<common::Hash> stored;
  for (int i = 0; i < 10000; ++i) {
    stored.push_back(random_hash(rng));
    db.insert_unverified(netdb::LeaseSetEntry{stored.back(), lease_set});
  }
  const std::string last = stored.back().to_b32_address(), first = stored.front().to_b32_address();
  auto seconds_for = [&](const std::string& name) {
    return seconds_of([] {}, [&] { benchmark::DoNotOptimize(db.get_lease_set2_by_b32(name, now_s)); });
  };
  worst_beside_benign(state, [&] { return seconds_for(last); }, [&] { return seconds_for(first); });
}

// A TunnelData cell through handle_i2np_message to a router serving the 5,000 transit
// hops other routers may have it serve (kMaxTransitHops): the cell for the hop accepted
// last beside the cell for the hop accepted first. The layered cell waits in the router's
// queue for the next hop, emptied before each call.
void BM_TunnelDataAmongTransitHops(benchmark::State& state) {
  auto r = router_for(state);
  if (!r) return;
  std::mt19937_64 rng(67);
  const common::Hash next = random_hash(rng);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  for (std::uint32_t i = 0; i < 5000; ++i) {
    tunnel::TransitHop hop;
    hop.receive_tunnel_id = 1000 + static_cast<std::uint32_t>(rng() % 1000000) * 5000 + i;
    hop.next_tunnel_id = i + 1;
    hop.next_router = next;
    for (auto& b : hop.layer_key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : hop.iv_key) b = static_cast<std::uint8_t>(rng());
    hop.expires_s = static_cast<std::uint32_t>(now.wall_s()) + 600;
    r->tunnels.transit.push_back(hop);
  }
  Bytes cell(1024);
  for (auto& b : cell) b = static_cast<std::uint8_t>(rng());
  const P last{P::TunnelData{r->tunnels.transit.back().receive_tunnel_id, cell}};
  const P first{P::TunnelData{r->tunnels.transit.front().receive_tunnel_id, cell}};
  const common::Hash from = random_hash(rng);
  auto seconds_for = [&](const P& data) {
    const i2np::I2npShortHeader header{data.msg_type(), 1, static_cast<std::uint32_t>(now.wall_s()) + 60};
    return seconds_of([&] { r->pending_sends.clear(); }, [&] { r->handle_i2np_message(from, header, data, now); });
  };
  worst_beside_benign(state, [&] { return seconds_for(last); }, [&] { return seconds_for(first); });
  r->close();
}

// A DatabaseSearchReply naming 255 routers the NetDB knows (the most a reply holds) to a
// lookup that asked its sender, through handle_database_search_reply_msg: to a lookup that
// earlier replies have given 9,745 other routers as candidates (the NetDB holds 10,000),
// beside the same reply to a lookup of another key with none. The reply's routers become
// candidates and the first is asked; each lookup is put back before each call.
void BM_SearchReplyToManyCandidates(benchmark::State& state) {
  auto r = router_for(state);
  if (!r) return;
  std::mt19937_64 rng(67);
  const auto plain = without_addresses(r->router_info);
  const std::vector<common::Hash> known = fill_netdb(*r, 10000, rng, plain, plain);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  const common::Hash worst_key = random_hash(rng), benign_key = random_hash(rng);
  if (!r->start_polled_lease_set_lookup(worst_key, now) || !r->start_polled_lease_set_lookup(benign_key, now) ||
      r->pending_lookups.size() != 2) {
    state.SkipWithError("lookups did not start");
    return;
  }
  const std::vector<common::Hash> many(known.begin(), known.end() - 255);
  const std::vector<common::Hash> named(known.end() - 255, known.end());
  auto seconds_with = [&](std::size_t which, const common::Hash& key, const std::vector<common::Hash>& candidates) {
    router::PendingNetDbLookup& l = r->pending_lookups[which];
    const common::Hash asked = l.queried.at(0);
    const P::DatabaseSearchReply reply{key, named, asked};
    return seconds_of(
        [&] {
          l.queried = {asked};
          l.candidates = candidates;
          r->pending_sends.clear();
        },
        [&] { r->handle_database_search_reply_msg(router::Arrival{asked}, reply, now); });
  };
  worst_beside_benign(
      state, [&] { return seconds_with(0, worst_key, many); }, [&] { return seconds_with(1, benign_key, {}); });
  r->close();
}

// A DatabaseStore of a floodfill's RouterInfo new to the NetDB, through handle_i2np_message,
// while 8 LeaseSet lookups are pending: when each holds 9,998 candidates (what search
// replies can make of a full NetDB), beside lookups holding none. The stored floodfill
// becomes a candidate of each; it is forgotten again before each call, so that each call
// stores it anew.
void BM_StoredFloodfillAmongManyCandidates(benchmark::State& state) {
  auto r = router_for(state);
  auto other = router_for(state, /*floodfill=*/true);
  if (!r || !other) return;
  std::mt19937_64 rng(67);
  const auto plain = without_addresses(r->router_info);
  // With the router's own entry, one short of the NetDB's 10,000.
  const std::vector<common::Hash> known = fill_netdb(*r, 9998, rng, plain, plain);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  for (int i = 0; i < 8; ++i) {
    if (!r->start_polled_lease_set_lookup(random_hash(rng), now)) {
      state.SkipWithError("lookup did not start");
      return;
    }
  }
  // The other router's own RouterInfo, a floodfill's.
  const common::RouterInfo info = other->router_info;
  other->close();
  if (!netdb::is_floodfill(info)) {
    state.SkipWithError("the other router is no floodfill");
    return;
  }
  const common::Hash hash = info.identity.keys_and_cert.hash();
  auto bytes = info.to_bytes();
  if (!bytes) {
    state.SkipWithError("RouterInfo did not encode");
    return;
  }
  P::DatabaseStore store;
  store.key = hash;
  store.store_type = 0;
  store.data = *bytes;
  const P message{store};
  const i2np::I2npShortHeader header{message.msg_type(), 1, static_cast<std::uint32_t>(now.wall_s()) + 60};
  auto seconds_with = [&](const std::vector<common::Hash>& candidates) {
    return seconds_of(
        [&] {
          r->netdb.remove_router_info(hash);
          for (router::PendingNetDbLookup& l : r->pending_lookups) l.candidates = candidates;
        },
        [&] { r->handle_i2np_message(std::nullopt, header, message, now); });
  };
  worst_beside_benign(state, [&] { return seconds_with(known); }, [&] { return seconds_with({}); });
  if (!r->netdb.get_router_info(hash)) state.SkipWithError("the floodfill was not stored");
  r->close();
}

// Fills the router's queue of messages waiting for links with answers to 40 routers it has
// no link to, as lookups naming them would, until 64 KiB short of its 8 MiB. They are
// queued 20 s after `now`, so that what a call queues at `now` leaves first.
void fill_send_queue(router::Router& r, const ntcp2_net::Now& now, std::mt19937_64& rng) {
  P answer{P::DatabaseSearchReply{random_hash(rng), {random_hash(rng), random_hash(rng), random_hash(rng)},
                                  random_hash(rng)}};
  const std::size_t bytes = sizeof(router::PendingPeerSend) + answer.encode_body().value().size();
  std::vector<common::Hash> peers;
  for (int i = 0; i < 40; ++i) peers.push_back(random_hash(rng));
  const std::size_t count = (router::kMaxQueuedBytesTotal - 65536) / bytes;
  for (std::size_t i = 0; i < count; ++i) {
    r.pending_sends.push_back(router::PendingPeerSend{peers[i % peers.size()], static_cast<std::uint32_t>(i), 0,
                                                      answer, now.mono_ms + 20000, bytes});
  }
  (void)r.step_ntcp2_peers(now);  // counts what the queue holds; nothing is due
}

// A DatabaseLookup that came out of a tunnel (no link names its sender), naming as the
// router to answer one this router has no link to, through handle_i2np_message: the answer
// is queued while 8 MiB of such answers wait (what some 24,000 earlier lookups of the same
// kind leave for 15 s), beside the same lookup while nothing waits. The NetDB holds 100
// routers. What a call queues is dropped again before the next (as expired).
void BM_LookupAnswerQueuedBehindMany(benchmark::State& state) {
  auto full = router_for(state);
  auto idle = router_for(state);
  if (!full || !idle) return;
  std::mt19937_64 rng(67);
  const auto plain = without_addresses(full->router_info);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  for (router::Router* r : {full.get(), idle.get()}) {
    rng.seed(67);
    (void)fill_netdb(*r, 100, rng, plain, plain);
  }
  fill_send_queue(*full, now, rng);
  P::DatabaseLookup lookup;
  lookup.key = random_hash(rng);
  lookup.from = random_hash(rng);
  lookup.flags = 0x0C;
  const P message{lookup};
  const i2np::I2npShortHeader header{message.msg_type(), 1, static_cast<std::uint32_t>(now.wall_s()) + 60};
  auto seconds_on = [&](router::Router& r) {
    return seconds_of([&] { (void)r.step_ntcp2_peers(now.after(15001)); },
                      [&] { r.handle_i2np_message(std::nullopt, header, message, now); });
  };
  worst_beside_benign(state, [&] { return seconds_on(*full); }, [&] { return seconds_on(*idle); });
  if (full->pending_sends.size() < 20000) state.SkipWithError("the queue did not fill");
  full->close();
  idle->close();
}

// What every pass of the loop does for its links when none of the messages waiting for them
// is due and no link exists (step_ntcp2_peers, and next_peers_wake_ms for the wait): while
// 8 MiB wait, beside while nothing waits.
void BM_LoopPassBesideAFullSendQueue(benchmark::State& state) {
  auto full = router_for(state);
  auto idle = router_for(state);
  if (!full || !idle) return;
  std::mt19937_64 rng(67);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  fill_send_queue(*full, now, rng);
  std::uint64_t wake = 0;
  auto seconds_on = [&](router::Router& r) {
    return seconds_of([] {}, [&] {
      benchmark::DoNotOptimize(r.step_ntcp2_peers(now));
      wake += router::next_peers_wake_ms(r, now);
    });
  };
  worst_beside_benign(state, [&] { return seconds_on(*full); }, [&] { return seconds_on(*idle); });
  benchmark::DoNotOptimize(wake);
  if (full->pending_sends.size() < 20000) state.SkipWithError("the queue did not fill");
  full->close();
  idle->close();
}

// The choice of peers for new links (pick_usable_peers, which the public maintenance runs
// while the router has fewer than 6 links, and tunnel builds run for a hop) over a NetDB of
// 10,000 routers none of which it can dial (RouterInfos without addresses, which anyone may
// store): while 512 peers are backed off (the list's bound; failed dials fill it), beside
// while none is. Every router is looked at either way.
void BM_PeerChoiceBesideBackoffs(benchmark::State& state) {
  auto r = router_for(state);
  if (!r) return;
  std::mt19937_64 rng(67);
  const auto plain = without_addresses(r->router_info);
  (void)fill_netdb(*r, 10000, rng, plain, plain);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  std::vector<router::PeerBackoff> full;
  for (std::size_t i = 0; i < router::kPeerBackoffCapacity; ++i) full.push_back({random_hash(rng), now.mono_ms + 60000});
  auto seconds_with = [&](const std::vector<router::PeerBackoff>& backoffs) {
    return seconds_of([&] { r->peer_backoff = backoffs; },
                      [&] { benchmark::DoNotOptimize(r->pick_usable_peers(6, {}, now)); });
  };
  worst_beside_benign(state, [&] { return seconds_with(full); }, [&] { return seconds_with({}); });
  r->close();
}

// One cleartext cell at the end of a tunnel, through consume_cleartext_cell: 142 empty
// follow-on fragments (as many as a cell body holds), each of a message the reassembler
// already holds fragment 63 of, while it holds the 64 messages it keeps with 63 fragments
// each; beside a cell of one 996-byte follow-on fragment of such a message. Neither adds
// anything (every fragment is there already), so each call finds the same state.
// The ratio stays above 3 (about 9): the worst cell carries 142 fragments where the benign
// one carries one, and each costs its parse and a look-up among the 64 messages kept, some
// 57 ns together. That cost per fragment is fixed -- the look-up is one pass over the 64
// ids, and whether a number is there one bit -- so it grows with nothing a peer can grow
// past the bound of 64.
void BM_TunnelCellOfManyFragments(benchmark::State& state) {
  auto r = router_for(state);
  if (!r) return;
  const tunnel::CellSource source{tunnel::CellSource::Kind::TransitEndpoint, 4242};
  auto follow_on = [](int number, std::uint32_t msg_id, std::size_t size) {
    tunnel::TunnelFragment f;
    auto& v = f.value.emplace<tunnel::TunnelFragment::FollowOn>();
    v.number = number;
    v.msg_id = msg_id;
    v.data.assign(size, 0x5A);
    return f;
  };
  for (std::uint32_t id = 0; id < tunnel::FragmentReassembler::kMaxPending; ++id) {
    for (int number = 1; number <= 63; ++number) {
      (void)r->reassembler.add(source, follow_on(number, 1000 + id, number == 5 ? 996 : 0));  // completes nothing
    }
  }
  std::vector<tunnel::TunnelFragment> many, one;
  while (many.size() < 142) many.push_back(follow_on(63, 1000 + static_cast<std::uint32_t>(many.size() % 64), 0));
  one.push_back(follow_on(5, 1000 + 63, 996));
  const Bytes iv(16, 0x11), padding(1024, 0x22);
  auto worst_cell = tunnel::pack_tunnel_cell(iv, many, padding);
  auto benign_cell = tunnel::pack_tunnel_cell(iv, one, padding);
  if (!worst_cell || !benign_cell) {
    state.SkipWithError("cells did not pack");
    return;
  }
  const ntcp2_net::Now now = ntcp2_net::read_now();
  auto seconds_for = [&](const Bytes& cell) {
    return seconds_of([] {}, [&] { r->consume_cleartext_cell(source, cell, 0, now); });
  };
  worst_beside_benign(state, [&] { return seconds_for(*worst_cell); }, [&] { return seconds_for(*benign_cell); });
  if (r->reassembler.pending.size() != tunnel::FragmentReassembler::kMaxPending) {
    state.SkipWithError("the reassembler changed");
  }
  r->close();
}

ratchet::Key32 random_key32(std::mt19937_64& rng) {
  ratchet::Key32 k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return k;
}

// Adds n sessions of random keys and tag sets to the manager, as NewSessionReplies would.
// With `widest`, each window then holds the most it can: every second message below 512
// opened at now_s, which leaves 256 gaps (none aged while now_s is passed in), and the 64
// tags past them. False when a tag set or a window could not be made.
bool add_sessions(ratchet::RatchetSessionManager& m, std::size_t n, bool widest, std::uint32_t now_s,
                  std::mt19937_64& rng) {
  for (std::size_t i = 0; i < n; ++i) {
    auto send = ratchet::dh_initialize(random_key32(rng), random_key32(rng));
    auto recv = ratchet::dh_initialize(random_key32(rng), random_key32(rng));
    if (!send || !recv) return false;
    auto added = ratchet::bookkeeping::add_session(
        m, ratchet::bookkeeping::new_session(random_key32(rng), send->next_root_key, send->tag_set, recv->next_root_key,
                                             recv->tag_set, now_s));
    if (!added) return false;
    ratchet::RatchetPeerSession& s = m.sessions.back();
    for (std::uint32_t opened = 1; widest && opened < 2 * ratchet::kMaxRecvGaps; opened += 2) {
      const auto entry = std::ranges::lower_bound(s.recv_window, opened, {}, &ratchet::TagSetEntry::index);
      if (entry == s.recv_window.end() || entry->index != opened) return false;
      const auto at = static_cast<std::size_t>(entry - s.recv_window.begin());
      if (!s.consume_window_entry(at, now_s, m.tag_index)) return false;
    }
    if (widest && s.recv_window.size() != ratchet::kMaxRecvGaps + ratchet::kRecvWindowSize) return false;
  }
  return true;
}

ratchet::TagIndexKey random_tag_key(std::mt19937_64& rng) {
  ratchet::TagIndexKey k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return k;
}

// An ExistingSession message of a destination's garlic (RatchetSessionManager::decrypt_tagged,
// which every garlic message to a destination meets first), while the destination holds the
// 512 sessions it keeps: tagged for the session at the front of the list, beside one tagged
// for the session at its end. Each call opens a fresh message, sealed beforehand under the
// next tag of that session.
// The ratio stays above 3 (about 5.4: 12 us against 2.2 us): the tag is found by one lookup
// in the tag index either way, but the session that opens is then moved to the end of the
// list, which moves the 511 sessions after it (some 0.4 KiB each), and its serial is looked
// for from the end of the list; the message itself, the two HKDF calls of the window's next
// tag and the index's updates cost the 2.2 us. The move is bounded by the 512 sessions;
// taking it away needs a session list that keeps its order of use otherwise.
void BM_GarlicTagAmongSessions(benchmark::State& state) {
  std::mt19937_64 rng(67);
  auto keys = noise::KeyPair::from_private(Bytes(32, 0x42));
  if (!keys) {
    state.SkipWithError("no key pair");
    return;
  }
  ratchet::RatchetSessionManager m = ratchet::RatchetSessionManager::create(*keys, random_tag_key(rng));
  const std::uint32_t now_s = ntcp2_net::read_now().wall_s();
  if (!add_sessions(m, ratchet::kMaxSessions, false, now_s, rng)) {
    state.SkipWithError("no sessions");
    return;
  }
  // A message under the first tag of the session's window: the tag, then the sealed payload
  // of one Padding block.
  const Bytes plain = {254, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes message;
  auto seal_for = [&](const ratchet::RatchetPeerSession& s) {
    const ratchet::TagSetEntry& entry = s.recv_window.front();
    auto sealed = crypto::aead_chacha20_poly1305_encrypt(entry.key, ratchet::make_ecies_nonce(entry.index), entry.tag,
                                                         plain);
    message.assign(entry.tag.begin(), entry.tag.end());
    if (sealed) message.insert(message.end(), sealed->begin(), sealed->end());
  };
  bool opened = true;
  auto seconds_for = [&](bool front) {
    return seconds_of([&] { seal_for(front ? m.sessions.front() : m.sessions.back()); },
                      [&] {
                        auto got = m.decrypt_tagged(message, now_s);
                        opened = opened && got && *got;
                      });
  };
  worst_beside_benign(state, [&] { return seconds_for(true); }, [&] { return seconds_for(false); });
  if (!opened) state.SkipWithError("a message did not open");
}

// A garlic message that nothing opens, through RatchetSessionManager::decrypt_tagged (the
// tag search every garlic message meets at each destination): while the destination holds
// 512 sessions of the widest windows (64 tags past 256 gaps each, what a peer makes of its
// own sessions by skipping indexes), beside while it holds one session; "first_tag_us" is
// the same message among 512 sessions of first-tag windows (64 tags). Each call's tag is a
// fresh random one, so each looks at another part of the index.
// The ratio stays under 2 (about 1.2: 0.06 us against 0.05 us): the tag is found, or not, by
// one lookup in the tag index, whatever the number of sessions and the width of their
// windows; what grows is only the index (4.25 MiB at most, for 512 x 320 tags), of which a
// tag that is not there reads one line of the quarter MiB of slot marks. A scan of every
// window cost some 60 us here with the widest windows and 12 us with first-tag windows.
void BM_UnknownTagAmongSessions(benchmark::State& state) {
  std::mt19937_64 rng(73);
  auto keys = noise::KeyPair::from_private(Bytes(32, 0x43));
  if (!keys) {
    state.SkipWithError("no key pair");
    return;
  }
  const std::uint32_t now_s = ntcp2_net::read_now().wall_s();
  auto made = [&](std::size_t n, bool widest) {
    auto m = ratchet::RatchetSessionManager::create(*keys, random_tag_key(rng));
    if (!add_sessions(m, n, widest, now_s, rng)) state.SkipWithError("no sessions");
    return m;
  };
  ratchet::RatchetSessionManager one = made(1, false), first_tag = made(ratchet::kMaxSessions, false),
                                 widest = made(ratchet::kMaxSessions, true);
  // A tag, then as many bytes as the shortest ExistingSession has.
  Bytes message(24, 0);
  bool opened = false;
  auto seconds_for = [&](ratchet::RatchetSessionManager& m) {
    return seconds_of(
        [&] {
          const std::uint64_t tag = rng();
          std::memcpy(message.data(), &tag, sizeof tag);
        },
        [&] { opened = opened || m.decrypt_tagged(message, now_s).has_value(); });
  };
  double first_tag_s = 0;
  worst_beside_benign(
      state,
      [&] {
        first_tag_s += seconds_for(first_tag);
        return seconds_for(widest);
      },
      [&] { return seconds_for(one); });
  if (state.iterations() > 0) {
    state.counters["first_tag_us"] = first_tag_s / static_cast<double>(state.iterations()) * 1e6;
  }
  if (opened) state.SkipWithError("a random tag opened");
}

// A NewSessionReply through Router::handle_garlic while 128 garlic messages wait as early
// garlic (router/early_garlic.h; 100 bytes each, under tags no session expects): the reply
// makes a session, and every kept message is looked up again at its destination. While the
// destination holds 512 sessions of the widest windows, beside while it holds one session.
// Before each call, untimed: the destination's sessions as prepared, a NewSession of it to
// the peer and the peer's reply, and the 128 messages kept anew.
// The ratio stays under 2 (about 1.05: 165 us against 160 us): the reply's two X25519
// operations and its new window's 64 tags cost the same either way, and each kept message
// costs one lookup in the tag index. A scan of every window for each kept message cost some
// 7.5 ms here.
void BM_EarlyGarlicRetryAmongSessions(benchmark::State& state) {
  auto r = router_for(state);
  if (!r) return;
  auto t = router::generate_transient_destination();
  if (!t) {
    state.SkipWithError("no destination");
    return;
  }
  r->sessions.push_back(router::build_client_session(*r, "bench", *t));
  const ntcp2_net::Now now = ntcp2_net::read_now();
  std::mt19937_64 rng(79);
  ratchet::RatchetSessionManager one = *r->sessions.back().ratchet, widest = one;
  if (!add_sessions(one, 1, false, now.wall_s(), rng) ||
      !add_sessions(widest, ratchet::kMaxSessions, true, now.wall_s(), rng)) {
    state.SkipWithError("no sessions");
    return;
  }
  auto peer_keys = noise::KeyPair::from_private(Bytes(32, 0x61));
  if (!peer_keys) {
    state.SkipWithError("no key pair");
    return;
  }
  const ratchet::RatchetSessionManager no_session = ratchet::RatchetSessionManager::create(*peer_keys, {});
  std::vector<Bytes> kept;
  for (std::size_t i = 0; i < router::kMaxEarlyGarlic; ++i) {
    Bytes garlic(100);
    for (auto& b : garlic) b = static_cast<std::uint8_t>(rng());
    kept.push_back(std::move(garlic));
  }
  const router::Arrival arrival{std::nullopt, router::MessageOrigin::OwnInbound, 0};
  const ratchet::RandomSource random = router::next_rand_32;
  ratchet::RatchetSessionManager& dest = *r->sessions.back().ratchet;
  Bytes reply;
  bool retried = true;
  auto seconds_with = [&](const ratchet::RatchetSessionManager& prepared) {
    return seconds_of(
        [&] {
          dest = prepared;
          ratchet::RatchetSessionManager peer = no_session;
          reply.clear();
          auto ns = dest.encrypt_to_peer(peer_keys->public_key, {}, now.wall_s(), random);
          if (ns && peer.decrypt_incoming(*ns, now.wall_s())) {
            auto sealed = peer.encrypt_to_peer(t->encryption_keypair.public_key, {}, now.wall_s(), random);
            if (sealed) reply = std::move(*sealed);
          }
          (void)r->early_garlic.take_all();
          for (const Bytes& garlic : kept) {
            (void)r->early_garlic.keep({arrival, garlic, now.mono_ms + router::kEarlyGarlicMs}, now.mono_ms);
          }
        },
        [&] { r->handle_garlic(arrival, reply, now); });
  };
  auto checked = [&](const ratchet::RatchetSessionManager& prepared) {
    const double s = seconds_with(prepared);
    // The reply made its session, and every kept message was tried and kept again.
    retried = retried && dest.sessions.size() == prepared.sessions.size() + 1 &&
              r->early_garlic.size() == router::kMaxEarlyGarlic;
    return s;
  };
  worst_beside_benign(state, [&] { return checked(widest); }, [&] { return checked(one); });
  if (!retried) state.SkipWithError("the reply made no session, or a kept message went");
  r->close();
}

// The first 64 bytes of an NTCP2 SessionRequest as an inbound handshake reads them
// (read_session_request_head, then the replay check of its ephemeral key): while the replay
// cache holds the 1,024 keys it keeps, beside while it holds none. The cache is a list,
// walked per handshake with a comparison in constant time per key; its bound keeps the walk
// below the X25519 of the same step.
void BM_SessionRequestBesideAFullReplayCache(benchmark::State& state) {
  auto responder = noise::KeyPair::from_private(Bytes(32, 0x31));
  auto initiator = noise::KeyPair::from_private(Bytes(32, 0x32));
  auto ephemeral = noise::KeyPair::from_private(Bytes(32, 0x33));
  if (!responder || !initiator || !ephemeral) {
    state.SkipWithError("no key pairs");
    return;
  }
  const Bytes router_hash(32, 0x44), iv(16, 0x55);
  auto sender = ntcp2::Ntcp2Handshake::new_initiator(*initiator, responder->public_key, router_hash, iv);
  if (!sender) {
    state.SkipWithError("no initiator");
    return;
  }
  sender->local_ephemeral = *ephemeral;
  auto request = sender->write_session_request({}, 600, 1700000000000);
  if (!request || request->size() < 64) {
    state.SkipWithError("no SessionRequest");
    return;
  }
  const ByteView head = ByteView(*request).first(64);
  std::mt19937_64 rng(67);
  ntcp2_net::ReplayCache full;
  for (std::size_t i = 0; i < full.capacity; ++i) {
    Bytes key(32);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    full.entries.emplace_back(std::move(key), 1000);
  }
  ntcp2_net::ReplayCache empty;
  std::optional<ntcp2::Ntcp2Handshake> reader;
  bool read = true;
  auto seconds_with = [&](ntcp2_net::ReplayCache& cache, bool keep) {
    return seconds_of(
        [&] {
          reader = ntcp2::Ntcp2Handshake::new_responder(*responder, router_hash, iv).value();
          if (!keep) cache.entries.clear();
          // The key read last goes again, so that the full cache stays full of others.
          if (keep && cache.entries.size() > cache.capacity - 1) cache.entries.pop_back();
        },
        [&] {
          auto options = reader->read_session_request_head(head);
          read = read && options && reader->remote_ephemeral;
          if (reader->remote_ephemeral) benchmark::DoNotOptimize(cache.seen_or_record(*reader->remote_ephemeral, 1000));
        });
  };
  worst_beside_benign(state, [&] { return seconds_with(full, true); }, [&] { return seconds_with(empty, false); });
  if (!read) state.SkipWithError("the head did not read");
}

// The same choice of peers over 10,000 routers none of which it can dial, no peer backed
// off: each RouterInfo with 255 NTCP2 addresses of 50 one-letter options and no key (the
// most a stored RouterInfo holds), beside RouterInfos of one such address. Each router has
// its NetDB and has walked it once before: a RouterInfo's addresses are read when a walk
// first meets it, a cost linear in what its sender stored, and not again.
void BM_PeerChoiceOverManyAddresses(benchmark::State& state) {
  auto worst = router_for(state);
  auto benign = router_for(state);
  if (!worst || !benign) return;
  const common::Mapping filler =
      common::Mapping::from_entries(std::vector<std::pair<std::string, std::string>>(50, {"a", ""}));
  auto many = std::make_shared<common::RouterInfo>(worst->router_info);
  many->addresses.assign(255, common::RouterAddress{5, 0, "NTCP2", filler});
  auto few = std::make_shared<common::RouterInfo>(worst->router_info);
  few->addresses.assign(1, common::RouterAddress{5, 0, "NTCP2", filler});
  std::mt19937_64 rng(67);
  (void)fill_netdb(*worst, 10000, rng, many, many);
  (void)fill_netdb(*benign, 10000, rng, few, few);
  const ntcp2_net::Now now = ntcp2_net::read_now();
  auto seconds_on = [&](router::Router& r) {
    return seconds_of([] {}, [&] { benchmark::DoNotOptimize(r.pick_usable_peers(6, {}, now)); });
  };
  (void)seconds_on(*worst);
  (void)seconds_on(*benign);
  worst_beside_benign(state, [&] { return seconds_on(*worst); }, [&] { return seconds_on(*benign); });
  worst->close();
  benign->close();
}

}  // namespace

BENCHMARK(BM_LookupExcludedHashes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupFloodfillCapsLast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LeaseSetByB32Address)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelDataAmongTransitHops)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchReplyToManyCandidates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoredFloodfillAmongManyCandidates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupAnswerQueuedBehindMany)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopPassBesideAFullSendQueue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerChoiceBesideBackoffs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerChoiceOverManyAddresses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelCellOfManyFragments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GarlicTagAmongSessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnknownTagAmongSessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EarlyGarlicRetryAmongSessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionRequestBesideAFullReplayCache)->Unit(benchmark::kMicrosecond);
