// Remote stream bridges between two routers of the in-process test network: SAM clients on
// real loopback sockets into router 0 connect to a session accepting on router 1, and the
// bytes pass whole both ways, survive a client that closes right after sending, and a
// client that does not read holds up nobody but itself; a server that reads nothing makes
// its router hold no more than the sending peer's share, and the sending router no more
// than its send budget. A peer that stalls, or clients that never read, leave a bridge to
// another peer its floor and that peer's share of the send budget; replies a client has not
// read are not charged to the peer.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include "services/streams.h"
#include "tests/services/bridge_network_util.h"
#include "tests/services/sam_test_util.h"
#include "tests/streaming/stream_test_util.h"

namespace router::bridge_test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kLimitMs = 120000;

struct SamNetwork {
  explicit SamNetwork(std::vector<std::size_t> floodfills = {}, std::size_t routers = 2)
      : net(routers_in_a_ring(routers, std::move(floodfills))) {}

  test_support::TestNetwork net;
  std::unique_ptr<Sock> ctl_a, ctl_b;
  std::string alice_pub, bob_pub;
  std::vector<Sock*> socks;  // pumped before every router pass
  std::size_t slow_read = SIZE_MAX;
  Sock* slow = nullptr;

  bool run(const std::function<bool()>& condition, int limit_ms = kLimitMs,
           const std::function<void()>& each_round = nullptr) {
    return net.run_until(condition, limit_ms, [&](Router& r, const ntcp2_net::Now& now) {
      for (Sock* s : socks) s->pump(s == slow ? slow_read : SIZE_MAX);
      if (each_round) each_round();
      test_support::TestNetwork::full_step(r, now);
    });
  }

  // Rounds of every router's pass at a clock the test moves, step_ms a round from clock,
  // the sockets pumped before each pass (read_limit: how much each may read, all by default),
  // until the condition holds (checked before each round) or limit_ms of that clock pass.
  // each_round runs before each round's passes.
  bool run_clocked(std::uint64_t& clock, const std::function<bool()>& condition, std::uint64_t limit_ms,
                   const std::function<std::size_t(const Sock&)>& read_limit = nullptr,
                   const std::function<void()>& each_round = nullptr) {
    constexpr std::uint64_t step_ms = 50;
    const std::uint64_t end = clock + limit_ms;
    while (!condition()) {
      if (clock >= end) return false;
      clock += step_ms;
      if (each_round) each_round();
      net.step_all(ntcp2_net::Now{clock, ntcp2_net::read_now().wall_ms}, [&](Router& r, const ntcp2_net::Now& n) {
        for (Sock* s : socks) s->pump(read_limit ? read_limit(*s) : SIZE_MAX);
        r.step_pass(n);
      });
    }
    return true;
  }
  // The same at the network's own clock, which starts at the first call and which the test
  // reads (clock_ms) between calls.
  bool run_in_passed_time(const std::function<bool()>& condition, std::uint64_t limit_ms,
                          const std::function<std::size_t(const Sock&)>& read_limit = nullptr,
                          const std::function<void()>& each_round = nullptr) {
    if (clock_ms == 0) clock_ms = ntcp2_net::read_now().mono_ms;
    return run_clocked(clock_ms, condition, limit_ms, read_limit, each_round);
  }
  std::uint64_t clock_ms = 0;  // the time run_in_passed_time passes in, once it has run

  std::optional<std::string> line(Sock& s) {
    std::optional<std::string> got;
    run([&] { return (got = s.take_line()).has_value() || s.eof; });
    return got;
  }

  Sock& add(std::unique_ptr<Sock>& owner, std::size_t router, int receive_buffer = 0) {
    owner = std::make_unique<Sock>(net[router].sam_listener.port, receive_buffer);
    owner->hello();
    socks.push_back(owner.get());
    return *owner;
  }

  // A session of the router on a control connection of its own; its public Destination.
  std::string create_session(std::unique_ptr<Sock>& control, std::size_t router, const std::string& id) {
    add(control, router).queue("SESSION CREATE ID=" + id + " DESTINATION=TRANSIENT\n");
    EXPECT_TRUE(line(*control).value_or("").starts_with("SESSION STATUS RESULT=OK DESTINATION="));
    const SamSession* session = Router::find_session_by_id(net[router].sessions, id);
    EXPECT_TRUE(session && session->streams);
    return session ? session->public_b64 : "";
  }

  // Router `to` knows the LeaseSet2 of session `id` of router `router`, as a lookup would
  // leave it.
  void tell(std::size_t router, const std::string& id, std::size_t to) {
    SamSession* session = Router::find_session_by_id(net[router].sessions, id);
    ASSERT_TRUE(session);
    const ntcp2_net::Now now = ntcp2_net::read_now();
    auto ls = net[router].build_session_leaseset2(*session, now);
    ASSERT_TRUE(ls);
    ASSERT_TRUE(net[to].netdb.store_lease_set2(*ls, now.wall_s()));
  }

  void create_sessions(bool tell_router_0 = true) {
    alice_pub = create_session(ctl_a, 0, "alice");
    bob_pub = create_session(ctl_b, 1, "bob");
    if (tell_router_0) tell(1, "bob", 0);
  }

  // An acceptor on bob and a connector from alice, past their status and destination
  // lines. first_bytes go behind the CONNECT line in the same write.
  void open_stream(std::unique_ptr<Sock>& connector, std::unique_ptr<Sock>& acceptor, int connector_rcvbuf = 0,
                   std::string_view first_bytes = "") {
    add(acceptor, 1).queue("STREAM ACCEPT ID=bob\n");
    EXPECT_EQ(line(*acceptor), "STREAM STATUS RESULT=OK");
    add(connector, 0, connector_rcvbuf)
        .queue("STREAM CONNECT ID=alice DESTINATION=" + bob_pub + "\n" + std::string(first_bytes));
    EXPECT_EQ(line(*connector), "STREAM STATUS RESULT=OK");
    // OK came only once the stream stood: bob's router has taken the SYN.
    EXPECT_FALSE(Router::find_session_by_id(net[1].sessions, "bob")->streams->connections.empty());
    EXPECT_EQ(line(*acceptor), alice_pub);
  }

  // Where streams go: from a session of one router to one of another.
  struct Route {
    std::size_t from_router = 0;
    std::string from_id, from_pub;
    std::size_t to_router = 1;
    std::string to_id, to_pub;
  };
  Route alice_to_bob() const { return {0, "alice", alice_pub, 1, "bob", bob_pub}; }

  // As many streams as there are connectors, opened all at once: every acceptor waits in
  // STREAM ACCEPT, then every connector connects; past their status and destination lines.
  void open_streams(const Route& route, std::vector<std::unique_ptr<Sock>>& connectors,
                    std::vector<std::unique_ptr<Sock>>& acceptors) {
    acceptors.resize(connectors.size());
    const auto lines = [&](std::vector<std::unique_ptr<Sock>>& all, const std::string& expected) {
      std::vector<std::optional<std::string>> got(all.size());
      const bool arrived = run([&] {
        for (std::size_t i = 0; i < all.size(); ++i) {
          if (!got[i]) got[i] = all[i]->take_line();
        }
        return std::all_of(got.begin(), got.end(), [](const auto& g) { return g.has_value(); });
      });
      ASSERT_TRUE(arrived);
      for (const auto& g : got) ASSERT_EQ(g, expected);
    };
    for (auto& a : acceptors) add(a, route.to_router).queue("STREAM ACCEPT ID=" + route.to_id + "\n");
    ASSERT_NO_FATAL_FAILURE(lines(acceptors, "STREAM STATUS RESULT=OK"));
    for (auto& c : connectors) {
      add(c, route.from_router).queue("STREAM CONNECT ID=" + route.from_id + " DESTINATION=" + route.to_pub + "\n");
    }
    ASSERT_NO_FATAL_FAILURE(lines(connectors, "STREAM STATUS RESULT=OK"));
    ASSERT_NO_FATAL_FAILURE(lines(acceptors, route.from_pub));
  }

  bool all_gone() {
    for (std::size_t i : {0u, 1u}) {
      if (!net[i].remote_bridges.empty()) return false;
      for (const SamSession& s : net[i].sessions) {
        if (s.streams && !s.streams->connections.empty()) return false;
      }
    }
    return true;
  }
};

TEST(RemoteBridge, OneMebibyteEachWayBetweenSamClientsOnTwoRouters) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  const std::string up = random_text(kMiB), down = random_text(kMiB);
  con->queue(up);
  acc->queue(down);
  ASSERT_TRUE(t.run([&] { return con->received.size() >= kMiB && acc->received.size() >= kMiB; }))
      << "connector got " << con->received.size() << ", acceptor got " << acc->received.size();
  EXPECT_TRUE(con->received == down);
  EXPECT_TRUE(acc->received == up);

  // Both hang up: both bridges and both streams end.
  con->close();
  ASSERT_TRUE(t.run([&] { return acc->eof; }));
  acc->close();
  EXPECT_TRUE(t.run([&] { return t.all_gone(); }));
}

// The same exchange driven by an independent SAM client (python3, written from the
// protocol description): HELLO, STREAM ACCEPT on router 1, STREAM CONNECT on router 0, the
// acceptor's destination line, then 1 MiB each way with half-closes.
TEST(RemoteBridge, AnIndependentSamClientExchangesOneMebibyteEachWay) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  sam_test::Script client({std::string(ONDREL_SOURCE_DIR) + "/tests/services/sam_remote_client.py",
                           std::to_string(t.net[0].sam_listener.port), std::to_string(t.net[1].sam_listener.port),
                           "alice", "bob", t.bob_pub, t.alice_pub});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(t.run([&] { return client.finished(); })) << client.output;
  EXPECT_EQ(client.exit_status, 0) << client.output;
  EXPECT_NE(client.output.find("ok upload arrives whole"), std::string::npos) << client.output;
  EXPECT_NE(client.output.find("ok download arrives whole"), std::string::npos) << client.output;
  EXPECT_TRUE(t.run([&] { return t.all_gone(); }));
}

// A destination whose LeaseSet2 router 0 does not have: the connect waits for the lookup
// (answered by the floodfill, router 1) and then goes on as a remote stream.
TEST(RemoteBridge, AConnectWaitsForItsLookupAndThenStreams) {
  SamNetwork t({1});
  ASSERT_NO_FATAL_FAILURE(t.create_sessions(/*tell_router_0=*/false));
  const common::Hash bob = Router::find_session_by_id(t.net[1].sessions, "bob")->dest_hash;
  ASSERT_FALSE(t.net[0].netdb.get_lease_set2(bob, ntcp2_net::read_now().wall_s()));
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  EXPECT_TRUE(t.net[0].pending_lookups.empty());
  con->queue("ping");
  acc->queue("pong");
  ASSERT_TRUE(t.run([&] { return con->received == "pong" && acc->received == "ping"; }));
}

// STREAM CONNECT by what libraries pass instead of a full Destination: a host name (a b32
// alias, or an address-book Destination), a b32 address, a Destination without its "="
// padding. Router 0 holds no LeaseSet2 for bob: each connect looks it up through the
// floodfill (router 1) and then streams, driven by the independent SAM client.
TEST(RemoteBridge, AnIndependentSamClientConnectsByNameAndByB32) {
  struct Case {
    std::string name;
    std::function<std::string(Router&, const SamSession& bob)> value;
  };
  const std::vector<Case> cases = {
      {"b32 alias",
       [](Router& r, const SamSession& bob) {
         r.register_alias("bob.i2p", bob.b32_address);
         return std::string("bob.i2p");
       }},
      {"address-book Destination",
       [](Router& r, const SamSession& bob) {
         r.register_alias("Bob-Dest.i2p", bob.public_b64);
         return std::string("bob-dest.I2P");
       }},
      {"b32 address in capitals",
       [](Router&, const SamSession& bob) {
         std::string upper = bob.b32_address;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }},
      {"unpadded Destination",
       [](Router&, const SamSession& bob) { return bob.public_b64.substr(0, bob.public_b64.find('=')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamNetwork t({1});
    ASSERT_NO_FATAL_FAILURE(t.create_sessions(/*tell_router_0=*/false));
    const SamSession& bob = *Router::find_session_by_id(t.net[1].sessions, "bob");
    const std::string value = c.value(t.net[0], bob);
    ASSERT_FALSE(t.net[0].netdb.get_lease_set2(bob.dest_hash, ntcp2_net::read_now().wall_s()));
    sam_test::Script client({std::string(ONDREL_SOURCE_DIR) + "/tests/services/sam_remote_client.py",
                             std::to_string(t.net[0].sam_listener.port), std::to_string(t.net[1].sam_listener.port),
                             "alice", "bob", value, t.alice_pub});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(t.run([&] { return client.finished(); })) << client.output;
    EXPECT_EQ(client.exit_status, 0) << client.output;
    EXPECT_NE(client.output.find("ok upload arrives whole"), std::string::npos) << client.output;
    EXPECT_NE(client.output.find("ok download arrives whole"), std::string::npos) << client.output;
    // The connect went through a lookup: router 0 holds bob's LeaseSet2 now.
    EXPECT_TRUE(t.net[0].netdb.get_lease_set2(bob.dest_hash, ntcp2_net::read_now().wall_s()));
    EXPECT_TRUE(t.run([&] { return t.all_gone(); }));
  }
}

// A client that hangs up while its connect by b32 waits for the lookup: the lookup ends
// when the LeaseSet2 arrives, and no stream is opened for nobody.
TEST(RemoteBridge, AClientGoneDuringItsConnectsLookupOpensNothing) {
  SamNetwork t({1});
  ASSERT_NO_FATAL_FAILURE(t.create_sessions(/*tell_router_0=*/false));
  const SamSession& bob = *Router::find_session_by_id(t.net[1].sessions, "bob");
  std::unique_ptr<Sock> acc, con;
  t.add(acc, 1).queue("STREAM ACCEPT ID=bob\n");
  EXPECT_EQ(t.line(*acc), "STREAM STATUS RESULT=OK");
  t.add(con, 0).queue("STREAM CONNECT ID=alice DESTINATION=" + bob.b32_address + "\n");
  ASSERT_TRUE(t.run([&] { return !t.net[0].pending_lookups.empty(); }));
  EXPECT_EQ(t.net[0].pending_lookups[0].purpose, kLookupForStreamConnect);
  EXPECT_EQ(t.net[0].pending_lookups[0].key, bob.dest_hash);
  con->close();
  ASSERT_TRUE(t.run([&] {
    return t.net[0].pending_lookups.empty() &&
           t.net[0].netdb.get_lease_set2(bob.dest_hash, ntcp2_net::read_now().wall_s()) != nullptr;
  }));
  EXPECT_TRUE(t.net[0].remote_bridges.empty());
  EXPECT_TRUE(t.all_gone());
  EXPECT_FALSE(acc->eof);
  EXPECT_EQ(acc->received, "");
}

// The mended close: everything a client sent before it hung up reaches the peer before the
// end of the stream, also beyond what the stream's window takes at once; bytes written
// behind the CONNECT line come first.
TEST(RemoteBridge, AClientThatSendsAndClosesAtOnceLosesNothing) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  const std::string head = "first bytes behind the command line|";
  const std::string data = random_text(kMiB);
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc, 0, head));
  con->queue(data);
  ASSERT_TRUE(t.run([&] { return con->all_sent(); }));
  con->close();
  ASSERT_TRUE(t.run([&] { return acc->eof; })) << "acceptor got " << acc->received.size();
  EXPECT_EQ(acc->received.size(), head.size() + data.size());
  EXPECT_TRUE(acc->received == head + data);
  acc->close();
  EXPECT_TRUE(t.run([&] { return t.all_gone(); }));
}

// A client that reads nothing: its bridge keeps at most 256 KiB queued for it and leaves
// the rest in the stream, while another bridge of the same routers carries 1 MiB; the
// sender's bridge holds at most 256 KiB the stream has not taken. Then the client reads and
// gets every byte.
TEST(RemoteBridge, ASlowReaderGetsEverythingWhileAnotherBridgeFlows) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> slow, slow_peer, fast, fast_peer;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(slow, slow_peer, 4096));
  ASSERT_NO_FATAL_FAILURE(t.open_stream(fast, fast_peer));
  ASSERT_EQ(t.net[0].remote_bridges.size(), 2u);
  // The router's side of the slow client takes little into the kernel, so that the
  // bridge's own queue is what holds the data back.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(t.net[0].remote_bridges[0].socket.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  // More than the slow side's stream, queue and kernel hold: the sending side's stream
  // stalls too, and its bridge stops reading the sender once pending_out is full.
  const std::string to_slow = random_text(3 * kMiB), to_fast = random_text(kMiB);
  slow_peer->queue(to_slow);
  fast->queue(to_fast);
  t.slow = slow.get();
  t.slow_read = 0;
  std::size_t most_queued = 0, most_held_in_stream = 0, most_pending = 0;
  const std::uint32_t slow_id = t.net[0].remote_bridges[0].stream_id;
  auto watch = [&] {
    // The sending side: what the stalled stream does not take waits within its bound.
    for (const RemoteStreamBridge& b : t.net[1].remote_bridges)
      most_pending = std::max(most_pending, b.pending_out.size());
    for (const RemoteStreamBridge& b : t.net[0].remote_bridges) {
      if (b.stream_id != slow_id) continue;
      most_queued = std::max(most_queued, b.to_local.size());
      const SamSession* alice = Router::find_session_by_id(t.net[0].sessions, "alice");
      if (auto c = find_stream_by_id(alice->streams->connections, slow_id)) {
        most_held_in_stream = std::max(most_held_in_stream, c->recv_buf.size());
      }
    }
  };
  ASSERT_TRUE(t.run([&] { return fast_peer->received.size() >= kMiB; }, kLimitMs, watch));
  EXPECT_TRUE(fast_peer->received == to_fast);
  EXPECT_TRUE(slow->received.empty());
  // Wait until the slow side's queue is full and the stream holds the rest.
  ASSERT_TRUE(t.run(
      [&] {
        return most_held_in_stream > 0 && most_queued == kLocalQueueCapacity && most_pending == kLocalQueueCapacity;
      },
      kLimitMs, watch))
      << "queued " << most_queued << ", held in stream " << most_held_in_stream << ", pending " << most_pending;
  EXPECT_LE(most_queued, kLocalQueueCapacity);

  t.slow_read = SIZE_MAX;
  ASSERT_TRUE(t.run([&] { return slow->received.size() >= to_slow.size(); }, kLimitMs, watch))
      << "slow reader got " << slow->received.size();
  EXPECT_TRUE(slow->received == to_slow);
  EXPECT_LE(most_queued, kLocalQueueCapacity);
  EXPECT_LE(most_pending, kLocalQueueCapacity);
}

// Two clients accept on one session and three streams come in: each client takes one, the
// third waits in the queue until a third client accepts. A SILENT acceptor gets no
// destination line, only the bytes.
TEST(RemoteBridge, EachAcceptingClientTakesOneInboundStream) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> acc1, acc2, acc3, con[3];
  t.add(acc1, 1).queue("STREAM ACCEPT ID=bob\n");
  EXPECT_EQ(t.line(*acc1), "STREAM STATUS RESULT=OK");
  t.add(acc2, 1).queue("STREAM ACCEPT ID=bob SILENT=true\n");
  for (int i = 0; i < 3; ++i) {
    t.add(con[i], 0).queue("STREAM CONNECT ID=alice DESTINATION=" + t.bob_pub + "\n");
    EXPECT_EQ(t.line(*con[i]), "STREAM STATUS RESULT=OK");
    con[i]->queue("from connector " + std::to_string(i) + "|");
  }
  SamSession* bob = Router::find_session_by_id(t.net[1].sessions, "bob");
  ASSERT_TRUE(t.run(
      [&] { return acc1->received.find('|') != std::string::npos && acc2->received.find('|') != std::string::npos; }));
  EXPECT_EQ(t.line(*acc1), t.alice_pub);
  EXPECT_TRUE(acc2->received.starts_with("from connector ")) << acc2->received;  // no line first
  EXPECT_EQ(bob->streams->accept_queue.size(), 1u);
  EXPECT_EQ(t.net[1].remote_bridges.size(), 2u);

  t.add(acc3, 1).queue("STREAM ACCEPT ID=bob SILENT=true\n");
  ASSERT_TRUE(t.run([&] { return acc3->received.find('|') != std::string::npos; }));
  EXPECT_TRUE(bob->streams->accept_queue.empty());
  std::set<std::string> got = {acc1->received, acc2->received, acc3->received};
  EXPECT_EQ(got, (std::set<std::string>{"from connector 0|", "from connector 1|", "from connector 2|"}));
}

// A stream whose peer reset it while it waited in the accept queue (carol's session ended) is
// not handed to the next acceptor, which gets the stream that comes after it.
TEST(RemoteBridge, AStreamResetWhileItWaitedIsNotHandedOver) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> acc0, acc1, ctl_c, con_c, con0, con1;
  // An accept made once: bob's session takes inbound streams from then on.
  t.add(acc0, 1).queue("STREAM ACCEPT ID=bob\n");
  EXPECT_EQ(t.line(*acc0), "STREAM STATUS RESULT=OK");
  t.add(con0, 0).queue("STREAM CONNECT ID=alice DESTINATION=" + t.bob_pub + "\n");
  EXPECT_EQ(t.line(*con0), "STREAM STATUS RESULT=OK");
  EXPECT_EQ(t.line(*acc0), t.alice_pub);

  const std::string carol_pub = t.create_session(ctl_c, 0, "carol");
  t.add(con_c, 0).queue("STREAM CONNECT ID=carol DESTINATION=" + t.bob_pub + "\n");
  SamSession* bob = Router::find_session_by_id(t.net[1].sessions, "bob");
  const SamSession* carol = Router::find_session_by_id(t.net[0].sessions, "carol");
  ASSERT_TRUE(carol);
  // Carol's stream has bob's SYN-ACK, so that her reset can name bob's stream.
  ASSERT_TRUE(t.run([&] {
    return bob->streams->accept_queue.size() == 1 && carol->streams->connections.size() == 1 &&
           carol->streams->connections[0]->state == streaming::StreamState::Established;
  }));
  const streaming::ConnectionPtr waiting = bob->streams->accept_queue.front();
  ctl_c->close();  // carol's session ends, and its streams are reset
  ASSERT_TRUE(t.run([&] { return waiting->state == streaming::StreamState::Reset; }));
  ASSERT_EQ(bob->streams->accept_queue.size(), 1u) << "reset by carol, not for its wait";

  t.add(acc1, 1).queue("STREAM ACCEPT ID=bob\n");
  EXPECT_EQ(t.line(*acc1), "STREAM STATUS RESULT=OK");
  t.add(con1, 0).queue("STREAM CONNECT ID=alice DESTINATION=" + t.bob_pub + "\n");
  EXPECT_EQ(t.line(*con1), "STREAM STATUS RESULT=OK");
  const std::optional<std::string> first = t.line(*acc1);
  EXPECT_EQ(first, t.alice_pub) << (first == carol_pub ? "the reset stream was handed over" : "");
  EXPECT_EQ(find_stream_by_id(bob->streams->connections, waiting->local_stream_id), nullptr);
}

// What the loop's wait watches on a bridge's socket: reads while pending_out has room,
// writes while bytes wait for the client.
TEST(RemoteBridge, TheSocketIsWatchedOnlyWhenAStepWouldUseIt) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  RemoteStreamBridge& b = t.net[0].remote_bridges.at(0);
  auto want = [&]() -> std::optional<SocketWant> {
    std::vector<SocketWant> wants;
    t.net[0].append_services_socket_wants(wants);
    for (const SocketWant& w : wants) {
      if (w.fd == b.socket.fd) return w;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(want());
  EXPECT_TRUE(want()->read);
  EXPECT_FALSE(want()->write);
  b.to_local.append(ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1));
  EXPECT_TRUE(want()->write);
  b.to_local.clear();
  b.pending_out.append(Bytes(kLocalQueueCapacity, 0));
  EXPECT_FALSE(want());  // full: not read, nothing to write
  b.pending_out.clear();
  b.local_done = true;
  EXPECT_FALSE(want());
}

// A peer that closes shuts down only the client's write side: the client can still send,
// and the bridge goes once it hangs up too.
TEST(RemoteBridge, ThePeersCloseIsAHalfClose) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  acc->queue("reply");
  ASSERT_TRUE(t.run([&] { return acc->all_sent(); }));
  acc->close();
  ASSERT_TRUE(t.run([&] { return con->eof; }));
  EXPECT_EQ(con->received, "reply");
  EXPECT_FALSE(t.all_gone());
  con->close();
  EXPECT_TRUE(t.run([&] { return t.all_gone(); }));
}

// A client that hangs up while the peer is still sending: what it sent arrives, and once
// its bridge cannot write to it any more the peer's stream is reset, so both bridges end
// although the peer's client never stops sending.
TEST(RemoteBridge, AClientGoneWhileThePeerSendsEndsBothSides) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  acc->queue(random_text(4 * kMiB));
  ASSERT_TRUE(t.run([&] { return con->received.size() > 64 * 1024; }));
  con->queue("bye");
  ASSERT_TRUE(t.run([&] { return con->all_sent(); }));
  con->close();
  ASSERT_TRUE(t.run([&] { return t.all_gone(); })) << "acceptor got " << acc->received.size();
  EXPECT_EQ(acc->received, "bye");
  // The acceptor never hung up: its bridge went because the peer reset the stream.
  ASSERT_TRUE(t.run([&] { return acc->eof; }));
}

// Ending the session of an open stream resets it: the peer's bridge goes at once, its
// client is closed, instead of resending into a destination that is gone.
TEST(RemoteBridge, AnEndedSessionResetsItsStreams) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  t.ctl_b->close();  // bob's control connection: the session ends
  ASSERT_TRUE(t.run([&] { return acc->eof && con->eof; }));
  EXPECT_TRUE(t.run([&] { return t.net[0].remote_bridges.empty() && t.net[1].remote_bridges.empty(); }));
  const SamSession* alice = Router::find_session_by_id(t.net[0].sessions, "alice");
  EXPECT_TRUE(alice->streams->connections.empty());
}

// A connect given up while its SYN-ACK was on its way: bob's router took the SYN and bob's
// acceptor has the stream, but every SYN-ACK is lost until alice's client has had
// CANT_REACH_PEER. The SYN-ACK that bob's router sends again then reaches alice's stream,
// which answers it with its CLOSE: bob's acceptor sees the end of the stream within the
// close's bound, not once bob's resends give up. A first stream, ended before, leaves the
// ratchet sessions of both routers standing. Time is passed in.
TEST(RemoteBridge, ASynAckAfterTheConnectWasGivenUpIsAnsweredWithTheClose) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> first_con, first_acc;  // pumped until the end, like every socket of the network
  ASSERT_NO_FATAL_FAILURE(t.open_stream(first_con, first_acc));
  first_con->close();
  ASSERT_TRUE(t.run([&] { return first_acc->eof; }));
  first_acc->close();
  ASSERT_TRUE(t.run([&] { return t.all_gone(); }));
  std::unique_ptr<Sock> con, acc;
  t.add(acc, 1).queue("STREAM ACCEPT ID=bob\n");
  ASSERT_EQ(t.line(*acc), "STREAM STATUS RESULT=OK");
  bool lost = true;
  t.net[0].garlic_arrival_tap = [&](const Arrival& arrival, ByteView garlic) {
    using Passed = std::vector<Router::TappedGarlic>;
    return lost ? Passed{} : Passed{{arrival, Bytes(garlic.begin(), garlic.end())}};
  };
  t.add(con, 0).queue("STREAM CONNECT ID=alice DESTINATION=" + t.bob_pub + "\n");

  const auto run = [&](const std::function<bool()>& condition, std::uint64_t limit_ms) {
    return t.run_in_passed_time(condition, limit_ms);
  };
  std::optional<std::string> status;
  ASSERT_TRUE(run([&] { return (status = con->take_line()).has_value(); }, 20'000));
  EXPECT_EQ(status, "STREAM STATUS RESULT=CANT_REACH_PEER");
  EXPECT_EQ(acc->take_line(), t.alice_pub) << "bob's router never took the SYN";
  const std::uint64_t given_up = t.clock_ms;
  lost = false;
  EXPECT_TRUE(run([&] { return acc->eof; }, streaming::kCloseLingerMs))
      << "bob's acceptor still holds the stream " << t.clock_ms - given_up << " ms after the connect was given up";
  const SamSession* alice = Router::find_session_by_id(t.net[0].sessions, "alice");
  EXPECT_TRUE(run([&] { return alice->streams->closing.empty(); }, given_up + streaming::kCloseLingerMs - t.clock_ms));
  EXPECT_TRUE(alice->streams->connections.empty());
}

// An inbound bridge on bob's router that has no key of alice's (as when her LeaseSet2 came
// only after the hand-over): bob's client hangs up while alice's client still sends, so once
// bob's CLOSE is acknowledged his bridge resets the stream and ends. The RESET waits in the
// released stream until the stream pass hands it on (with the LeaseSet2 that came): alice's
// stream is reset and her bridge ends at once, not once her resends to an id that no longer
// answers give up. Time is passed in.
TEST(RemoteBridge, AResetQueuedBeforeReleaseLeaves) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  ASSERT_EQ(t.net[1].remote_bridges.size(), 1u);
  t.net[1].remote_bridges[0].peer_x25519.clear();
  con->queue(random_text(4 * kMiB));
  ASSERT_TRUE(t.run_in_passed_time([&] { return acc->received.size() > 64 * 1024; }, 20'000));
  acc->close();
  ASSERT_TRUE(t.run_in_passed_time([&] { return t.net[1].remote_bridges.empty(); }, 20'000))
      << "bob's bridge did not end";
  const std::uint64_t ended = t.clock_ms;
  EXPECT_TRUE(t.run_in_passed_time([&] { return t.net[0].remote_bridges.empty(); }, streaming::kCloseLingerMs))
      << "alice's bridge still stands " << t.clock_ms - ended << " ms after bob's ended";
  EXPECT_TRUE(con->eof);
  const SamSession* bob = Router::find_session_by_id(t.net[1].sessions, "bob");
  EXPECT_TRUE(bob->streams->closing.empty()) << "bob's stream is still held once its RESET left";
}

// What router 1 holds of alice's bytes for bob: unread and out of order in bob's streams,
// and queued (or in an answer head being read) for bob's clients in its bridges, behind the
// router's own bytes.
std::size_t held_for_bob(Router& r) {
  std::size_t n = 0;
  for (const streaming::ConnectionPtr& c : Router::find_session_by_id(r.sessions, "bob")->streams->connections) {
    n += c->unread().size();
    for (const auto& [seq, bytes] : c->out_of_order) n += bytes.size();
  }
  for (const RemoteStreamBridge& b : r.remote_bridges) n += b.to_local.size() - b.own_ahead + b.answer.pending.size();
  return n;
}

// What router 0 holds of what alice's clients wrote: in the bridges' pending_out, and in the
// streams until bob acknowledges it (payloads of the unacknowledged packets, envelopes
// waiting to be sent).
std::size_t written_by_alices_clients(Router& r) {
  std::size_t n = 0;
  const SamSession* alice = Router::find_session_by_id(r.sessions, "alice");
  for (const RemoteStreamBridge& b : r.remote_bridges) {
    n += b.pending_out.size();
    if (auto c = find_stream_by_id(alice->streams->connections, b.stream_id)) {
      for (const streaming::UnackedPacket& u : c->unacked) n += u.packet.payload.size();
      for (const Bytes& envelope : c->outbox) n += envelope.size();
    }
  }
  return n;
}

// Sixteen SAM clients of alice on router 0 each write 1.5 MiB at once to bob on router 1,
// whose server accepts every stream and reads nothing (its sockets take little into the
// kernel, so that the routers hold the rest). Router 1 holds at most alice's share of bob's
// budget, its bridges included, where the streams' and queues' own bounds allow 20 MiB; router
// 0, whose send tally is lowered to 2 MiB, holds at most that and each bridge's floor of what
// its clients wrote: they are held back. Then the server reads, and every byte each client
// wrote arrives once, in order. Time is passed in.
TEST(RemoteBridge, AServerThatNeverReadsHoldsAPeerWithinItsShareAndLosesNothing) {
  constexpr std::size_t kStreams = 16, kEach = 3 * kMiB / 2, kSendLimit = 2 * kMiB;
  // What the tally may be passed by: a bridge reads its client up to its floor whatever the
  // tally says.
  constexpr std::size_t kMostWritten = kSendLimit + kStreams * streaming::kStreamFloor;
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  t.net[0].stream_send_total->limit = kSendLimit;
  std::vector<std::unique_ptr<Sock>> con(kStreams), acc(kStreams);
  std::vector<std::string> data(kStreams);
  for (std::size_t i = 0; i < kStreams; ++i) {
    ASSERT_NO_FATAL_FAILURE(t.open_stream(con[i], acc[i]));
    const int small = 4096;
    ASSERT_EQ(::setsockopt(t.net[1].remote_bridges.back().socket.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    data[i] = random_text(kEach);
    con[i]->queue(data[i]);
  }
  std::set<const Sock*> server;
  for (const auto& a : acc) server.insert(a.get());
  bool server_reads = false;
  const auto read_limit = [&](const Sock& s) { return server_reads || !server.contains(&s) ? SIZE_MAX : 0; };
  std::size_t most_held = 0, most_written = 0;
  const auto watch = [&] {
    most_held = std::max(most_held, held_for_bob(t.net[1]));
    most_written = std::max(most_written, written_by_alices_clients(t.net[0]));
    return false;
  };
  std::uint64_t clock_ms = ntcp2_net::read_now().mono_ms;

  // Until bob's side is full and alice's clients are held back, then a while longer.
  const std::size_t share = streaming::kPeerReceiveShare;
  ASSERT_TRUE(t.run_clocked(
      clock_ms, [&] { return watch() || (held_for_bob(t.net[1]) + 64 * 1024 >= share &&
                                          written_by_alices_clients(t.net[0]) + 64 * 1024 >= kSendLimit); },
      60'000, read_limit))
      << "bob's side holds " << held_for_bob(t.net[1]) << ", alice's " << written_by_alices_clients(t.net[0]);
  (void)t.run_clocked(clock_ms, watch, 5'000, read_limit);
  EXPECT_LE(most_held, share) << "router 1 held " << most_held / 1024 << " KiB of alice's bytes";
  EXPECT_LE(most_written, kMostWritten) << "router 0 held " << most_written / 1024 << " KiB its clients wrote";
  // The tallies count what the streams and bridges hold, no more and no less.
  EXPECT_EQ(Router::find_session_by_id(t.net[1].sessions, "bob")->streams->budget->total().held,
            held_for_bob(t.net[1]));
  EXPECT_EQ(t.net[1].stream_receive_total->held, held_for_bob(t.net[1]));

  server_reads = true;
  ASSERT_TRUE(t.run_clocked(
      clock_ms,
      [&] {
        watch();
        return std::all_of(acc.begin(), acc.end(), [&](const auto& a) { return a->received.size() >= kEach; });
      },
      300'000, read_limit))
      << "bob's server got " << [&] {
           std::size_t n = 0;
           for (const auto& a : acc) n += a->received.size();
           return n;
         }() << " of " << kStreams * kEach;
  for (std::size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(acc[i]->received == data[i]) << "stream " << i;
  EXPECT_LE(most_held, share);
  EXPECT_LE(most_written, kMostWritten);

  // Everyone hangs up: the bridges and streams go, and with them every charge.
  for (auto& c : con) c->close();
  ASSERT_TRUE(t.run_clocked(
      clock_ms, [&] { return std::all_of(acc.begin(), acc.end(), [](const auto& a) { return a->eof; }); }, 60'000));
  for (auto& a : acc) a->close();
  ASSERT_TRUE(t.run_clocked(clock_ms, [&] { return t.all_gone(); }, 60'000));
  EXPECT_EQ(t.net[1].stream_receive_total->held, 0u);
  EXPECT_EQ(t.net[0].stream_send_total->held, 0u);
}

// A full router send tally leaves a bridge its floor: its client's bytes pass. While the share
// of the bridge's peer has no room, though, the bridge neither reads its client nor watches its
// socket for reading (the loop's wait does not end for it); the client's bytes wait in its
// socket, and pass once room is made. Time is passed in.
TEST(RemoteBridge, AFullPeerShareLeavesTheClientsBytesInItsSocket) {
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  ASSERT_NO_FATAL_FAILURE(t.open_stream(con, acc));
  std::uint64_t clock_ms = ntcp2_net::read_now().mono_ms;
  {
    streaming::HeldBytes everyone(t.net[0].stream_send_total);
    everyone.set(t.net[0].stream_send_total->room());
    con->queue("within the floor|");
    EXPECT_TRUE(t.run_clocked(
        clock_ms,
        [&] { return acc->received == "within the floor|" && t.net[0].stream_send_total->held == everyone.bytes(); },
        2'000))
        << acc->received;
  }
  const common::Hash bob = Router::find_session_by_id(t.net[1].sessions, "bob")->dest_hash;
  streaming::HeldBytes others(t.net[0].stream_send_budget, bob);
  others.set(others.room());
  EXPECT_EQ(t.net[0].stream_send_budget->held_from(bob), streaming::kPeerSendShare);
  acc->received.clear();
  con->queue("held back");
  EXPECT_FALSE(t.run_clocked(clock_ms, [&] { return !acc->received.empty(); }, 2'000));
  const RemoteStreamBridge& b = t.net[0].remote_bridges.at(0);
  EXPECT_TRUE(b.pending_out.empty());
  std::vector<SocketWant> wants;
  t.net[0].append_services_socket_wants(wants);
  EXPECT_TRUE(std::none_of(wants.begin(), wants.end(), [&](const SocketWant& w) { return w.fd == b.socket.fd; }));
  others.set(0);
  EXPECT_TRUE(t.run_clocked(clock_ms, [&] { return acc->received == "held back"; }, 10'000)) << acc->received;
}

// Streams of a peer that stops acknowledging hold what many bridges' clients write, up to the
// router's send tally (lowered to 2 MiB, below the peer's share, so that it is the tally that
// fills). A bridge opened then to another peer still reads its client up to its floor: its
// first bytes arrive within a second or two of network time, not once the stalled streams
// give up. Likewise with a peer that takes a packet now and then (one per stream every 30 s).
// Router 1 plays the stalled peer (the garlic that reaches it is dropped, or one passed in a
// while); router 2 holds the other. Time is passed in.
TEST(RemoteBridge, AStalledPeerLeavesABridgeToAnotherPeerItsFloor) {
  constexpr std::size_t kStalled = 16, kEach = kMiB / 2, kSendLimit = 2 * kMiB;
  struct Case {
    const char* name;
    std::uint64_t pass_every_ms;  // 0: router 1 takes no garlic at all
  };
  for (const Case& c :
       {Case{"never acknowledges", 0}, Case{"takes a packet per stream every 30 s", 30'000 / kStalled}}) {
    SCOPED_TRACE(c.name);
    SamNetwork t({}, 3);
    ASSERT_NO_FATAL_FAILURE(t.create_sessions());
    std::unique_ptr<Sock> ctl_d;
    const std::string dave_pub = t.create_session(ctl_d, 2, "dave");
    ASSERT_NO_FATAL_FAILURE(t.tell(2, "dave", 0));
    std::vector<std::unique_ptr<Sock>> con(kStalled), acc;
    ASSERT_NO_FATAL_FAILURE(t.open_streams(t.alice_to_bob(), con, acc));
    std::unique_ptr<Sock> honest_acc, honest;
    t.add(honest_acc, 2).queue("STREAM ACCEPT ID=dave\n");
    ASSERT_EQ(t.line(*honest_acc), "STREAM STATUS RESULT=OK");

    std::uint64_t next_passed_ms = 0;
    t.net[1].garlic_arrival_tap = [&](const Arrival& arrival, ByteView garlic) {
      std::vector<Router::TappedGarlic> passed;
      if (c.pass_every_ms != 0 && t.clock_ms >= next_passed_ms) {
        next_passed_ms = t.clock_ms + c.pass_every_ms;
        passed.push_back({arrival, Bytes(garlic.begin(), garlic.end())});
      }
      return passed;
    };
    t.net[0].stream_send_total->limit = kSendLimit;
    for (auto& s : con) s->queue(random_text(kEach));
    const auto tally_full = [&] { return t.net[0].stream_send_total->held + 64 * 1024 >= kSendLimit; };
    ASSERT_TRUE(t.run_in_passed_time(tally_full, 20'000)) << "router 0 holds " << t.net[0].stream_send_total->held;

    t.add(honest, 0).queue("STREAM CONNECT ID=alice DESTINATION=" + dave_pub + "\n");
    std::optional<std::string> status, from;
    ASSERT_TRUE(t.run_in_passed_time([&] { return (status = honest->take_line()).has_value(); }, 10'000));
    ASSERT_EQ(status, "STREAM STATUS RESULT=OK");
    ASSERT_TRUE(t.run_in_passed_time([&] { return (from = honest_acc->take_line()).has_value(); }, 10'000));
    EXPECT_EQ(from, t.alice_pub);
    EXPECT_TRUE(tally_full()) << "the stalled streams no longer hold the tally";

    const std::uint64_t written_ms = t.clock_ms;
    honest->queue("first");
    EXPECT_TRUE(t.run_in_passed_time([&] { return honest_acc->received == "first"; }, 2'000))
        << "nothing after " << t.clock_ms - written_ms << " ms; the tally holds " << t.net[0].stream_send_total->held;
    EXPECT_TRUE(tally_full());
  }
}

// A server on router 1 writes 2 MiB on each of many streams to clients on router 0 that never
// read them. Another client of router 1 writes to another peer (dave on router 0, whose client
// sends back what it gets), again and again while the streams stay full: each time its bytes
// go out and come back at once, within a few seconds of network time (the full streams' resends
// share the links, which an echo waits behind). Alice, the peer that holds the full streams,
// holds at most her share of router 1's send budget, floors included. The budgets are the
// router's own. Time is passed in.
TEST(RemoteBridge, ClientsThatNeverReadLeaveAnotherPeerItsShare) {
  constexpr std::size_t kStreams = 160, kEach = 2 * kMiB, kChunk = 64 * 1024, kEcho = 4096;
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> ctl_c, ctl_d;
  const std::string carol_pub = t.create_session(ctl_c, 1, "carol");
  const std::string dave_pub = t.create_session(ctl_d, 0, "dave");
  ASSERT_NO_FATAL_FAILURE(t.tell(0, "dave", 1));
  std::vector<std::unique_ptr<Sock>> clients(kStreams), server;
  ASSERT_NO_FATAL_FAILURE(t.open_streams(t.alice_to_bob(), clients, server));
  std::vector<std::unique_ptr<Sock>> writer(1), echo;
  ASSERT_NO_FATAL_FAILURE(t.open_streams({1, "carol", carol_pub, 0, "dave", dave_pub}, writer, echo));

  std::set<const Sock*> never_read;
  for (const auto& s : clients) never_read.insert(s.get());
  const auto read_limit = [&](const Sock& s) { return never_read.contains(&s) ? 0 : SIZE_MAX; };
  const std::string chunk = random_text(kChunk);
  const auto each_round = [&] {
    for (auto& s : server) {
      if (s->all_sent() && s->sent() < kEach) s->queue(chunk);
    }
    echo[0]->queue(echo[0]->received);  // dave's client sends back what it got
    echo[0]->received.clear();
  };
  const common::Hash alice = Router::find_session_by_id(t.net[0].sessions, "alice")->dest_hash;
  std::size_t most_for_alice = 0;
  const auto held_for_alice = [&] {
    const std::size_t held = t.net[1].stream_send_budget->held_from(alice);
    most_for_alice = std::max(most_for_alice, held);
    return held;
  };
  const auto run = [&](const std::function<bool()>& condition, std::uint64_t limit_ms) {
    return t.run_in_passed_time([&] { return held_for_alice(), condition(); }, limit_ms, read_limit, each_round);
  };

  // Until router 1 holds alice's share, then a while longer.
  ASSERT_TRUE(run([&] { return t.net[1].stream_send_total->held + 64 * 1024 >= streaming::kPeerSendShare; }, 60'000))
      << "router 1 holds " << t.net[1].stream_send_total->held;
  (void)run([] { return false; }, 5'000);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string data = random_text(kEcho);
    const std::uint64_t written_ms = t.clock_ms;
    writer[0]->queue(data);
    EXPECT_TRUE(run([&] { return writer[0]->received.size() >= kEcho; }, 3'000))
        << "back after " << t.clock_ms - written_ms << " ms: " << writer[0]->received.size()
        << " bytes; router 1 holds " << t.net[1].stream_send_total->held;
    EXPECT_TRUE(writer[0]->received == data);
    writer[0]->received.clear();
    (void)run([] { return false; }, 5'000);
  }
  EXPECT_LE(most_for_alice, streaming::kPeerSendShare);
  EXPECT_TRUE(std::all_of(clients.begin(), clients.end(), [](const auto& s) { return s->received.empty(); }));
}

// Replies a client has not read when its socket goes to a bridge are the router's own bytes:
// they reach it first, and they are not charged to the peer, whose share and floor they would
// take. What the peer then sends is.
TEST(RemoteBridge, RepliesTheClientHasNotReadAreNotChargedToThePeer) {
  constexpr int kGenerated = 64;  // some 1.5 KiB a reply
  SamNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.create_sessions());
  std::unique_ptr<Sock> con, acc;
  t.add(acc, 1).queue("STREAM ACCEPT ID=bob\n");
  ASSERT_EQ(t.line(*acc), "STREAM STATUS RESULT=OK");
  const std::size_t clients_before = t.net[0].sam_clients.size();
  t.add(con, 0, 4096);
  ASSERT_TRUE(t.run([&] { return t.net[0].sam_clients.size() > clients_before; }));
  // The router's side takes little into the kernel: the replies wait in its queue.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(t.net[0].sam_clients.back().socket.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  t.slow = con.get();
  t.slow_read = 0;
  for (int i = 0; i < kGenerated; ++i) con->queue("DEST GENERATE SIGNATURE_TYPE=7\n");
  con->queue("STREAM CONNECT ID=alice DESTINATION=" + t.bob_pub + "\n");
  ASSERT_TRUE(t.run([&] { return acc->take_line() == t.alice_pub; }));
  ASSERT_TRUE(t.run([&] {
    return t.net[0].remote_bridges.size() == 1 && t.net[0].remote_bridges[0].state == RemoteBridgeState::Established;
  }));
  const RemoteStreamBridge& b = t.net[0].remote_bridges[0];
  const common::Hash bob = Router::find_session_by_id(t.net[1].sessions, "bob")->dest_hash;
  const std::shared_ptr<streaming::SharedBudget>& budget =
      Router::find_session_by_id(t.net[0].sessions, "alice")->streams->budget;
  EXPECT_GT(b.to_local.size(), streaming::kStreamFloor);
  EXPECT_EQ(budget->held_from(bob), 0u);

  acc->queue("from bob");
  ASSERT_TRUE(t.run([&] { return budget->held_from(bob) >= 8; }));
  EXPECT_EQ(budget->held_from(bob), 8u);
  t.slow_read = SIZE_MAX;
  ASSERT_TRUE(t.run([&] { return con->received.ends_with("from bob"); }));
  std::size_t replies = 0;
  while (auto line = con->take_line()) {
    if (line->starts_with("DEST REPLY PUB=")) {
      ++replies;
      continue;
    }
    EXPECT_EQ(replies, static_cast<std::size_t>(kGenerated));
    EXPECT_EQ(*line, "STREAM STATUS RESULT=OK");
    break;
  }
  EXPECT_EQ(con->received, "from bob");
  EXPECT_TRUE(t.run([&] { return budget->held_from(bob) == 0; }));
}

// Received bytes taken in bites of any size, while the peer's data keeps arriving, come out
// whole and in order; the bytes taken leave the connection's buffer once they are
// kMinReadDrop or more, or once it is all taken, so that what it holds beyond the untaken
// bytes stays below that plus one bite.
TEST(TakeReceived, BitesOfAnySizeComeOutWholeAndInOrder) {
  std::mt19937 rng(67);
  for (const std::size_t most_bite : {std::size_t{1}, std::size_t{700}, std::size_t{70000}, std::size_t{300000}}) {
    streaming::StreamConnection c;
    ByteQueue out;
    Bytes sent;
    while (sent.size() < 3 * streaming::kMinReadDrop + 12345) {
      // The peer delivers, as deliver_in_order appends.
      const std::size_t arriving = rng() % 5000;
      for (std::size_t i = 0; i < arriving; ++i) {
        sent.push_back(static_cast<std::uint8_t>(rng()));
        c.recv_buf.push_back(sent.back());
      }
      const std::size_t bite = 1 + rng() % most_bite;
      const std::size_t untaken = c.unread().size();
      EXPECT_EQ(take_received(c, out, bite), std::min(bite, untaken));
      EXPECT_LT(c.recv_buf.size() - c.unread().size(), streaming::kMinReadDrop + bite);
      EXPECT_EQ(c.unread().size(), untaken - std::min(bite, untaken));
    }
    while (holds_untaken(c)) (void)take_received(c, out, most_bite);  // what it moved is compared below
    EXPECT_TRUE(c.recv_buf.empty());
    const ByteView got = out.front();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin(), sent.end())) << "bites of up to " << most_bite;
  }
}

// A slow local side: the peer sends in order until the connection's unread bound refuses a
// packet, then the bridge takes a bite below kMinReadDrop, and again. Each packet is taken
// exactly when it and the bytes not yet taken fit the bound, whatever taken bytes still lie
// in the buffer: one dropped although it fits would have to come again, and would stall a
// stream whose reader is the slow side. What was taken comes out whole and in order.
TEST(TakeReceived, APacketThatFitsTheUnreadBoundIsTaken) {
  using streaming::test::envelope;
  using streaming::test::kT0;
  streaming::test::Pair p;
  ASSERT_NO_FATAL_FAILURE(p.establish());
  std::mt19937 rng(70);
  ByteQueue out;
  Bytes delivered;
  std::uint32_t seq = 1;
  std::size_t refused = 0, refused_fitting = 0, taken_beyond = 0, most_held = 0;
  for (int bite_count = 0; bite_count < 60; ++bite_count) {
    for (;;) {
      Bytes payload(1 + rng() % streaming::kDefaultMaxPayload);
      for (std::uint8_t& byte : payload) byte = static_cast<std::uint8_t>(rng());
      const bool fits = p.bc->unread().size() + payload.size() <= streaming::kMaxUnreadBytes;
      ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq, payload)), kT0));
      p.bc->outbox.clear();
      most_held = std::max(most_held, p.bc->recv_buf.size());
      if (p.bc->next_expected != seq + 1) {
        ++refused;
        if (fits) ++refused_fitting;
        break;
      }
      if (!fits) ++taken_beyond;
      delivered.insert(delivered.end(), payload.begin(), payload.end());
      ++seq;
    }
    (void)take_received(*p.bc, out, 1 + rng() % (streaming::kMinReadDrop - 1));  // compared below
  }
  EXPECT_EQ(refused_fitting, 0u) << "of " << refused << " packets refused, after " << seq - 1 << " taken";
  EXPECT_EQ(taken_beyond, 0u);
  EXPECT_LE(most_held, streaming::kMaxUnreadBytes + streaming::kMinReadDrop);
  while (holds_untaken(*p.bc)) (void)take_received(*p.bc, out, streaming::kMinReadDrop - 1);
  const ByteView got = out.front();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), delivered.begin(), delivered.end()));
}

}  // namespace
}  // namespace router::bridge_test
