// Streams nobody accepts, with destinations wired by hand and time passed in: hostile peers
// open streams that wait in a destination's accept queue and try to send 1 MiB on each. A
// waiting stream holds at most its floor and is reset once the accept bound passes, so an
// honest peer's stream and its SYN with data still get through, to the attacked destination
// and to another of the router's while four are attacked at once, and every byte the
// waiting streams held is given back. Peers that keep the queue full, opening a new stream
// for each one reset, leave a place to another peer's SYN.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tests/streaming/network_util.h"
#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

constexpr std::uint64_t kTickMs = 50;
constexpr std::uint64_t kResendMs = 1500;  // the router's first resend interval on its own network
constexpr std::size_t kParkedBytes = 1024 * 1024;
constexpr std::size_t kHonestBytes = 256 * 1024;
constexpr std::size_t kRequestBytes = 300;

// Destinations wired by hand: each tick the applications write and read, every destination
// runs what the router's stream pass runs (the accept bound, timed resends, due
// acknowledgements), and every envelope waiting in an outbox, of open and closing connections
// alike, reaches the destination it is addressed to.
struct Wire {
  std::uint64_t now = kT0;
  std::map<common::Hash, StreamManager*> by_hash;
  std::vector<std::function<void(std::uint64_t)>> applications;

  void add(const Identity& id, StreamManager& m) { by_hash[id.hash()] = &m; }

  void tick() {
    now += kTickMs;
    for (const auto& step : applications) step(now);
    std::vector<std::pair<StreamManager*, Bytes>> in_flight;
    for (auto& [hash, m] : by_hash) {
      (void)m->expire_unaccepted(now);  // what went is looked at by the tests
      (void)m->resend_due(now, kResendMs);
      (void)m->send_due_acks(now);
      const auto take = [&](StreamConnection& c) {
        const auto to = by_hash.find(c.peer_hash);
        for (Bytes& e : c.outbox) {
          if (to != by_hash.end()) in_flight.emplace_back(to->second, std::move(e));
        }
        c.outbox.clear();
        c.handed_on = true;
      };
      for (const ConnectionPtr& c : m->connections) take(*c);
      for (const ClosingConnection& h : m->closing) take(*h.connection);
    }
    // A packet refused (beyond a budget, a full queue) is the sender's to send again.
    for (auto& [to, e] : in_flight) (void)to->handle_incoming_i2cp(e, now);
    for (auto& [hash, m] : by_hash) (void)m->drop_finished_closes(now);
  }

  void run_for(std::uint64_t ms) {
    for (const std::uint64_t end = now + ms; now < end;) tick();
  }

  bool run_until(const std::function<bool()>& condition, std::uint64_t limit_ms) {
    for (const std::uint64_t end = now + limit_ms; !condition();) {
      if (now >= end) return false;
      tick();
    }
    return true;
  }
};

// Writes the shared bytes into the connection as far as its window takes them, and never
// reads, as a peer that parks streams does.
struct Writer {
  ConnectionPtr connection;
  const Bytes* data = nullptr;
  std::size_t sent = 0;

  void step(std::uint64_t now_ms) {
    if (connection->state != StreamState::Established || sent == data->size()) return;
    if (auto n = connection->write(ByteView(*data).subspan(sent), now_ms)) sent += *n;
  }
};

// Puts the request into the SYN of a connect that has not left yet, as peers that send their
// first bytes with the SYN do: the SYN kept for resending and the one in the outbox alike.
void put_in_syn(StreamConnection& c, const Identity& who, const Bytes& request) {
  ASSERT_EQ(c.unacked.size(), 1u);
  UnackedPacket& syn = c.unacked.front();
  syn.packet.payload = request;
  auto resigned = syn.packet.sign_ed25519(who.key);
  ASSERT_TRUE(resigned);
  syn.packet = *resigned;
  auto made = encode_i2cp_streaming(syn.packet, c.from_port, c.to_port);
  ASSERT_TRUE(made);
  syn.envelope = *made;
  c.outbox.assign(1, syn.envelope);
}

// What the destination's connections hold of the peers': their charges, which count their
// unread and out-of-order bytes.
std::size_t charged(const StreamManager& m, const std::function<bool(const StreamConnection&)>& which) {
  std::size_t n = 0;
  for (const ConnectionPtr& c : m.connections) {
    if (which(*c)) n += c->charge().bytes();
  }
  return n;
}

// Hostile peers (by_target per attacked destination, 8 streams each, 1 MiB written on every
// stream) open streams to the attacked destinations of one router, whose applications never
// take them. Alice, honest, has a stream that the honest destination's application accepted
// before the attack; 5 s into it (the waiting streams still wait) she writes 256 KiB on it
// and opens a second stream with a 300-byte request in its SYN. The router's destinations
// share its 128 MiB; each may hold 32 MiB, a peer 8 MiB of that.
//
// Every waiting stream holds at most its floor while it waits, so the destinations hold a
// few MiB in all. Alice's 256 KiB arrive whole and her SYN with data is taken while the
// waiting streams are there. Once the accept bound has passed since they came, none is left:
// their RESETs have reached the peers, and the destinations hold nothing of theirs any more:
// the destinations' tallies and the router's count alice's bytes alone. The application then takes
// alice's second stream, the first in its queue, with the request.
TEST(StreamAccept, StreamsNobodyAcceptsLeaveAndAnHonestPeerGetsThrough) {
  struct Case {
    const char* name;
    std::size_t attacked;   // destinations
    std::size_t by_target;  // hostile peers per attacked destination
    bool honest_attacked;   // alice's streams go to the first attacked destination, else to another
  };
  const Case cases[] = {
      {"four peers against the destination alice streams to", 1, 4, true},
      {"sixteen peers against four destinations, alice to a fifth", 4, 4, false},
  };
  constexpr std::size_t kStreamsEach = 8;
  const Bytes parked_data = streaming_test::random_of(kParkedBytes);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Wire wire;
    auto router_total = std::make_shared<ByteTally>(ByteTally{kRouterReceiveBudget});
    const auto seed = [](std::size_t n) { return static_cast<std::uint8_t>(n); };
    std::vector<Identity> targets_id;
    std::vector<std::unique_ptr<StreamManager>> targets;
    for (std::size_t i = 0; i < k.attacked + (k.honest_attacked ? 0 : 1); ++i) {
      targets_id.push_back(identity(seed(0x20 + i)));
      targets.push_back(std::make_unique<StreamManager>(StreamManager::create(
          targets_id.back().destination, targets_id.back().key, test_support::counting_stream_ids(500), router_total)));
      wire.add(targets_id.back(), *targets.back());
    }
    StreamManager& honest_target = k.honest_attacked ? *targets.front() : *targets.back();
    const Identity& honest_target_id = k.honest_attacked ? targets_id.front() : targets_id.back();

    const Identity alice = identity(0x11);
    StreamManager a = StreamManager::create(alice.destination, alice.key, test_support::counting_stream_ids(100));
    wire.add(alice, a);
    streaming_test::Pump alice_first, alice_second, target_first, target_second;
    for (streaming_test::Pump* p : {&alice_first, &alice_second, &target_first, &target_second}) {
      wire.applications.push_back([p](std::uint64_t now) { p->step(now); });
    }
    auto first = a.connect(honest_target_id.hash(), wire.now, 0, 0);
    ASSERT_TRUE(first);
    alice_first.connection = *first;
    ASSERT_TRUE(wire.run_until([&] { return !honest_target.accept_queue.empty(); }, 1000));
    target_first.connection = honest_target.accept_queue.front();
    honest_target.accept_queue.pop_front();
    ASSERT_TRUE(wire.run_until([&] { return (*first)->state == StreamState::Established; }, 1000));

    std::vector<Identity> hostile_id;
    std::vector<std::unique_ptr<StreamManager>> hostile;
    std::vector<Writer> writers;
    writers.reserve(k.attacked * k.by_target * kStreamsEach);
    std::set<common::Hash> hostile_hashes;
    const std::uint64_t attack_began = wire.now;
    for (std::size_t t = 0; t < k.attacked; ++t) {
      for (std::size_t p = 0; p < k.by_target; ++p) {
        hostile_id.push_back(identity(seed(0x40 + hostile_id.size())));
        hostile_hashes.insert(hostile_id.back().hash());
        hostile.push_back(std::make_unique<StreamManager>(StreamManager::create(
            hostile_id.back().destination, hostile_id.back().key, test_support::counting_stream_ids(7000))));
        wire.add(hostile_id.back(), *hostile.back());
        for (std::size_t s = 0; s < kStreamsEach; ++s) {
          auto opened = hostile.back()->connect(targets_id[t].hash(), wire.now, 0, 0);
          ASSERT_TRUE(opened);
          writers.push_back(Writer{*opened, &parked_data, 0});
        }
      }
    }
    wire.applications.push_back([&](std::uint64_t now) {
      for (Writer& w : writers) w.step(now);
    });
    const auto hostile_peer = [&](const StreamConnection& c) { return hostile_hashes.contains(c.peer_hash); };
    const auto waiting = [&] {
      std::size_t n = 0;
      for (const auto& m : targets)
        n += static_cast<std::size_t>(std::count_if(m->connections.begin(), m->connections.end(),
                                                    [&](const ConnectionPtr& c) { return hostile_peer(*c); }));
      return n;
    };
    std::size_t most_waiting_stream = 0, most_router = 0;
    wire.applications.push_back([&](std::uint64_t) {
      for (const auto& m : targets) {
        for (const ConnectionPtr& c : m->connections) {
          if (hostile_peer(*c)) most_waiting_stream = std::max(most_waiting_stream, c->charge().bytes());
        }
      }
      most_router = std::max(most_router, router_total->held);
    });

    // The attack for 5 s: every hostile stream stands and its peer sends all it can.
    wire.run_for(5000);
    EXPECT_EQ(waiting(), writers.size()) << "hostile streams taken";
    EXPECT_LE(most_waiting_stream, kStreamFloor) << "a waiting stream held " << most_waiting_stream << " bytes";
    EXPECT_LE(most_router, writers.size() * kStreamFloor + kHonestBytes)
        << "the router held " << most_router / 1024 << " KiB";

    alice_first.to_send = streaming_test::random_of(kHonestBytes);
    const Bytes request = streaming_test::random_of(kRequestBytes);
    auto second = a.connect(honest_target_id.hash(), wire.now, 0, 0);
    ASSERT_TRUE(second);
    ASSERT_NO_FATAL_FAILURE(put_in_syn(**second, alice, request));
    alice_second.connection = *second;
    const std::uint64_t honest_began = wire.now;
    const bool arrived =
        wire.run_until([&] { return target_first.received.size() == kHonestBytes; }, attack_began + 7000 - wire.now);
    EXPECT_TRUE(arrived) << "of alice's 256 KiB " << target_first.received.size() << " bytes arrived in "
                         << wire.now - honest_began << " ms";
    EXPECT_TRUE(target_first.received == alice_first.to_send);
    EXPECT_EQ(waiting(), writers.size()) << "the waiting streams left before alice's bytes arrived";
    EXPECT_EQ((*second)->state, StreamState::Established) << "alice's SYN with data was not taken";
    const auto from_alice = std::find_if(honest_target.accept_queue.begin(), honest_target.accept_queue.end(),
                                         [&](const ConnectionPtr& c) { return c->peer_hash == alice.hash(); });
    ASSERT_NE(from_alice, honest_target.accept_queue.end()) << "alice's SYN with data was not taken";
    const ConnectionPtr taken_second = *from_alice;
    EXPECT_TRUE(taken_second->unread().size() == request.size() &&
                std::equal(request.begin(), request.end(), taken_second->unread().begin()))
        << "the SYN's data";

    // The accept bound passes: the waiting streams are reset, and their RESETs reach the
    // peers, which hold nothing of the destinations any more.
    const std::uint64_t bound = attack_began + kAcceptTimeoutMs + kTickMs;
    EXPECT_TRUE(wire.run_until([&] { return waiting() == 0; }, bound - wire.now))
        << waiting() << " hostile streams still stand " << wire.now - attack_began << " ms into the attack";
    EXPECT_TRUE(wire.run_until(
        [&] {
          return std::all_of(writers.begin(), writers.end(),
                             [](const Writer& w) { return w.connection->state == StreamState::Reset; });
        },
        kTickMs))
        << "a hostile peer's stream did not learn of its reset";
    for (const auto& m : targets) {
      for (const Identity& h : hostile_id) EXPECT_EQ(m->budget->held_from(h.hash()), 0u);
      EXPECT_EQ(m->budget->total().held, charged(*m, [](const StreamConnection&) { return true; }));
    }
    EXPECT_EQ(router_total->held,
              charged(honest_target, [&](const StreamConnection& c) { return c.peer_hash == alice.hash(); }));

    // Alice's second stream is the first in the queue now: the application takes it and
    // reads the request.
    ASSERT_FALSE(honest_target.accept_queue.empty());
    EXPECT_EQ(honest_target.accept_queue.front(), taken_second);
    target_second.connection = honest_target.accept_queue.front();
    honest_target.accept_queue.pop_front();
    wire.tick();
    EXPECT_TRUE(target_second.received == request);
  }
}

// Hostile peers keep the accept queue of a destination whose application takes nothing full
// (64 streams, of one peer or of four), writing 1 MiB on each and opening a new stream for
// each one reset. Alice's SYN with data, 3 s in, is taken at once, and her stream waits
// through its whole accept bound while they go on: no SYN of theirs takes its place, though
// theirs take each other's. Then it is reset as theirs are.
TEST(StreamAccept, PeersThatKeepTheQueueFullLeaveAnotherPeerAPlace) {
  struct Case {
    const char* name;
    std::size_t peers;
  };
  const Case cases[] = {{"one peer", 1}, {"four peers", 4}};
  const Bytes parked_data = streaming_test::random_of(kParkedBytes);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Wire wire;
    const Identity bob = identity(0x22), alice = identity(0x11);
    StreamManager b = StreamManager::create(bob.destination, bob.key, test_support::counting_stream_ids(500));
    StreamManager a = StreamManager::create(alice.destination, alice.key, test_support::counting_stream_ids(100));
    wire.add(bob, b);
    wire.add(alice, a);
    std::vector<Identity> hostile_id;
    std::vector<std::unique_ptr<StreamManager>> hostile;
    std::vector<std::pair<StreamManager*, Writer>> writers;
    for (std::size_t p = 0; p < k.peers; ++p) {
      hostile_id.push_back(identity(static_cast<std::uint8_t>(0x40 + p)));
      hostile.push_back(std::make_unique<StreamManager>(StreamManager::create(
          hostile_id.back().destination, hostile_id.back().key, test_support::counting_stream_ids(7000))));
      wire.add(hostile_id.back(), *hostile.back());
      for (std::size_t s = 0; s < kMaxAcceptQueue / k.peers; ++s) {
        auto opened = hostile.back()->connect(bob.hash(), wire.now, 0, 0);
        ASSERT_TRUE(opened);
        writers.emplace_back(hostile.back().get(), Writer{*opened, &parked_data, 0});
      }
    }
    std::size_t reopened = 0;
    wire.applications.push_back([&](std::uint64_t now) {
      for (auto& [m, w] : writers) {
        if (w.connection->state == StreamState::Reset) {
          (void)m->release(w.connection->local_stream_id, now);  // gone either way
          auto opened = m->connect(bob.hash(), now, 0, 0);
          ASSERT_TRUE(opened);
          w = Writer{*opened, &parked_data, 0};
          ++reopened;
        }
        w.step(now);
      }
    });
    wire.run_for(3000);
    ASSERT_EQ(b.accept_queue.size(), kMaxAcceptQueue);

    auto made = a.connect(bob.hash(), wire.now, 0, 0);
    ASSERT_TRUE(made);
    const ConnectionPtr mine = *made;
    const Bytes request = streaming_test::random_of(kRequestBytes);
    ASSERT_NO_FATAL_FAILURE(put_in_syn(*mine, alice, request));
    const std::uint64_t sent = wire.now;
    ASSERT_TRUE(wire.run_until([&] { return mine->state == StreamState::Established; }, 500))
        << "alice's SYN was not taken into the full queue";
    const auto waiting_of_alice = [&]() -> ConnectionPtr {
      const auto found = std::find_if(b.accept_queue.begin(), b.accept_queue.end(),
                                      [&](const ConnectionPtr& c) { return c->peer_hash == alice.hash(); });
      return found == b.accept_queue.end() ? nullptr : *found;
    };
    const ConnectionPtr theirs = waiting_of_alice();
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(theirs->unread().size() == request.size() &&
                std::equal(request.begin(), request.end(), theirs->unread().begin()));
    const std::size_t reopened_before = reopened;
    EXPECT_FALSE(wire.run_until([&] { return waiting_of_alice() != theirs; }, sent + kAcceptTimeoutMs - wire.now))
        << "alice's stream left the queue " << wire.now - sent << " ms after her SYN";
    EXPECT_GT(reopened, reopened_before) << "the hostile peers opened no stream while alice's waited";
    EXPECT_EQ(b.accept_queue.size(), kMaxAcceptQueue);
    EXPECT_TRUE(wire.run_until([&] { return mine->state == StreamState::Reset; }, 3 * kTickMs))
        << "alice's stream was not reset at its accept bound";
  }
}

}  // namespace
}  // namespace streaming::test
