// Streams nobody accepts on two routers of the in-process test network, with real SAM
// clients and the HTTP proxy, time passed in: four hostile peers on router 1 keep 8 streams
// each open to a destination of router 0 whose clients take none of them, try to send 1 MiB on
// every one, and open a new stream for each that ends. Meanwhile a client of that destination
// fetches a 256 KiB answer from a server on router 1. The destination refuses the SYNs at once
// when it takes no inbound streams, or holds each stream at most its floor until the accept
// bound resets it; the answer arrives within moments either way, and a minute after the peers
// hung up the destination and the router hold what honest streams hold, nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "ntcp2_net/tcp_listener.h"
#include "router/session_records.h"
#include "services/streams.h"
#include "tests/services/bridge_network_util.h"
#include "tests/streaming/network_util.h"

namespace router::bridge_test {
namespace {

constexpr std::uint64_t kStepMs = 50;
constexpr std::size_t kHostilePeers = 4;
constexpr std::size_t kStreamsEach = 8;
constexpr std::size_t kHostileBytes = 1024 * 1024;
constexpr std::size_t kAnswerBytes = 256 * 1024;

// A hostile peer's stream: it writes all it can of the shared bytes and never reads.
struct HostileStream {
  std::string session_id;
  streaming::ConnectionPtr connection;
  std::uint64_t opened_ms = 0;
  std::size_t sent = 0;
};

// Routers 0 and 1, SAM clients on real sockets, and hostile peers: destinations of router 1
// made as client services make them, whose streams the test writes.
struct AttackedRouters {
  test_support::TestNetwork net = two_routers();
  std::vector<std::unique_ptr<Sock>> socks;  // pumped before every router pass
  std::uint64_t clock_ms = ntcp2_net::read_now().mono_ms;
  const Bytes hostile_data = streaming_test::random_of(kHostileBytes);
  std::vector<std::string> hostile_ids;
  std::set<common::Hash> hostile_hashes;
  std::vector<HostileStream> hostile;
  common::Hash victim_hash{};
  bool reopen = true;                // a hostile stream that ends is replaced by a new one
  std::function<void()> each_round;  // after every round

  ntcp2_net::Now now() const { return ntcp2_net::Now{clock_ms, ntcp2_net::read_now().wall_ms}; }

  // Rounds of both routers' passes, kStepMs of the test's clock a round, until the condition
  // holds (checked before each round) or limit_ms of that clock pass. Before each pass the
  // SAM sockets are pumped and, on router 1, the hostile peers write.
  bool run(const std::function<bool()>& condition, std::uint64_t limit_ms) {
    return net.run_clocked(
        clock_ms, kStepMs, condition, limit_ms,
        [&](Router& r, const ntcp2_net::Now& n) {
          for (const auto& s : socks) s->pump();
          if (&r == &net[1]) step_hostile(n.mono_ms);
          r.step_pass(n);
        },
        each_round);
  }
  void run_for(std::uint64_t ms) {
    const std::uint64_t end = clock_ms + ms;
    (void)run([&] { return clock_ms >= end; }, ms);  // ends at the limit either way
  }

  void step_hostile(std::uint64_t now_ms) {
    for (HostileStream& h : hostile) {
      if (h.connection->state == streaming::StreamState::Reset && reopen) {
        streaming::StreamManager& streams = *session(1, h.session_id).streams;
        (void)streams.release(h.connection->local_stream_id, now_ms);  // gone either way
        auto opened = streams.connect(victim_hash, now_ms, 0, 0);
        ASSERT_TRUE(opened);
        h = HostileStream{h.session_id, *opened, now_ms, 0};
      }
      if (h.connection->state != streaming::StreamState::Established || h.sent == hostile_data.size()) continue;
      if (auto taken = h.connection->write(ByteView(hostile_data).subspan(h.sent), now_ms)) h.sent += *taken;
    }
  }

  Sock& connect(int port) { return *socks.emplace_back(std::make_unique<Sock>(port)); }
  Sock& sam(std::size_t router) {
    Sock& s = connect(net[router].sam_listener.port);
    s.hello();
    return s;
  }
  std::optional<std::string> line(Sock& s) {
    std::optional<std::string> got;
    run([&] { return (got = s.take_line()).has_value() || s.eof; }, 20'000);
    return got;
  }
  SamSession& session(std::size_t router, std::string_view id) {
    SamSession* s = Router::find_session_by_id(net[router].sessions, id);
    EXPECT_NE(s, nullptr) << id;
    return *s;
  }
  // A SAM session made by its client on the router; the control connection stays open.
  void create_session(std::size_t router, const std::string& id) {
    sam(router).queue("SESSION CREATE ID=" + id + " DESTINATION=TRANSIENT\n");
    EXPECT_TRUE(line(*socks.back()).value_or("").starts_with("SESSION STATUS RESULT=OK DESTINATION="));
  }
  // The router `to` holds the LeaseSet2 of the session, as a lookup would leave it.
  void tell(std::size_t to, std::size_t router, std::string_view id) {
    auto ls = net[router].build_session_leaseset2(session(router, id), now());
    ASSERT_TRUE(ls);
    ASSERT_TRUE(net[to].netdb.store_lease_set2(*ls, now().wall_s()));
  }

  // The hostile peers on router 1 open their streams to the destination.
  void attack(const common::Hash& victim) {
    victim_hash = victim;
    for (std::size_t p = 0; p < kHostilePeers; ++p) {
      hostile_ids.push_back("hostile" + std::to_string(p));
      net[1].sessions.push_back(streaming_test::stream_session(net[1], hostile_ids.back()));
      streaming::StreamManager& streams = *net[1].sessions.back().streams;
      hostile_hashes.insert(net[1].sessions.back().dest_hash);
      for (std::size_t s = 0; s < kStreamsEach; ++s) {
        auto opened = streams.connect(victim, clock_ms, 0, 0);
        ASSERT_TRUE(opened);
        hostile.push_back(HostileStream{hostile_ids.back(), *opened, clock_ms, 0});
      }
    }
  }
  // The hostile peers hang up: they open nothing more and their sessions end.
  void hang_up() {
    reopen = false;
    for (const std::string& id : hostile_ids) net[1].end_session(id, now());
    hostile.clear();
  }

  bool is_hostile(const streaming::StreamConnection& c) const { return hostile_hashes.contains(c.peer_hash); }
  std::size_t hostile_standing(const SamSession& victim) const {
    return static_cast<std::size_t>(std::count_if(victim.streams->connections.begin(),
                                                  victim.streams->connections.end(),
                                                  [&](const streaming::ConnectionPtr& c) { return is_hostile(*c); }));
  }
  // What the honest streams of router 0 hold of their peers' bytes: their charges, and those
  // of the bridges the bytes moved to.
  std::size_t honest_held(const SamSession& victim) {
    std::size_t n = 0;
    for (const streaming::ConnectionPtr& c : victim.streams->connections) n += is_hostile(*c) ? 0 : c->charge().bytes();
    for (const RemoteStreamBridge& b : net[0].remote_bridges) {
      if (b.session_id == victim.id) n += b.held_for_local.bytes();
    }
    return n;
  }
};

// The server on router 1: one client accepting on bob reads a request up to its empty line
// and answers it with 256 KiB.
struct Server {
  Sock* sock = nullptr;
  std::string answer;
  bool answered = false;

  void step() {
    if (answered || sock->received.find("\r\n\r\n") == std::string::npos) return;
    sock->queue(answer);
    answered = true;
  }
};

// Victims of the table, all on router 0: a SAM session whose client only connects out, one
// whose client accepted once (so it takes inbound streams, which nobody takes now: that client
// serves the stream it got), and the HTTP proxy's session. The hostile peers are at it until
// the victim is full or 10 s have passed; then the victim's client fetches 256 KiB from bob on
// router 1 (a SAM client, or a browser through the proxy), and the answer must arrive within
// 5 s. Throughout, a refusing victim never holds a hostile stream, and its peer learns of the
// refusal within a second; an accepting one holds each at most its floor, and resets each
// within the accept bound. Then the peers hang up, and a minute later the victim's budget and
// the router's tally hold what honest streams hold; the victim that accepts takes bob's next
// stream, not one of theirs.
TEST(AcceptOnTwoRouters, StreamsNobodyAcceptsHoldNothingAndTheClientsAnswerArrives) {
  enum class Victim { ConnectsOut, AcceptedOnce, Proxy };
  struct Case {
    const char* name;
    Victim victim;
  };
  const Case cases[] = {
      {"a SAM session whose client only connects out", Victim::ConnectsOut},
      {"a SAM session whose client accepted once", Victim::AcceptedOnce},
      {"the HTTP proxy's session", Victim::Proxy},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AttackedRouters t;
    ASSERT_NO_FATAL_FAILURE(t.create_session(1, "bob"));
    std::string victim_id = "alice";
    int proxy_port = 0;
    if (k.victim == Victim::Proxy) {
      auto listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
      ASSERT_TRUE(listener);
      proxy_port = listener->port;
      t.net[0].http_proxy_listener = std::move(*listener);
      ASSERT_NE(t.net[0].ensure_http_proxy_session(t.now()), nullptr);
      victim_id = std::string(kHttpProxySessionId);
      t.net[0].register_alias("site.i2p", t.session(1, "bob").b32_address);
    } else {
      ASSERT_NO_FATAL_FAILURE(t.create_session(0, "alice"));
    }
    ASSERT_NO_FATAL_FAILURE(t.tell(1, 0, victim_id));
    ASSERT_NO_FATAL_FAILURE(t.tell(0, 1, "bob"));
    const std::string bob_line = t.session(1, "bob").public_b64 + "\n";
    if (k.victim == Victim::AcceptedOnce) {
      Sock& once = t.sam(0);
      once.queue("STREAM ACCEPT ID=alice\n");
      ASSERT_EQ(t.line(once), "STREAM STATUS RESULT=OK");
      t.sam(1).queue("STREAM CONNECT ID=bob DESTINATION=" + t.session(0, "alice").public_b64 + "\nfirst");
      ASSERT_TRUE(t.run([&] { return once.received.ends_with("first"); }, 10'000));
      ASSERT_TRUE(once.received == bob_line + "first");
    }
    const bool refuses = k.victim != Victim::AcceptedOnce;

    // Watched every round: the most a waiting hostile stream held, the most hostile streams
    // the victim held, the longest one stood there, and the longest a hostile stream went
    // unanswered (its peer's end not reset).
    std::size_t most_held_waiting = 0, most_standing = 0;
    std::uint64_t longest_standing = 0, longest_unanswered = 0;
    std::map<streaming::ConnectionPtr, std::uint64_t> first_seen;
    t.each_round = [&] {
      const SamSession& victim = t.session(0, victim_id);
      std::map<streaming::ConnectionPtr, std::uint64_t> seen;
      for (const streaming::ConnectionPtr& c : victim.streams->connections) {
        if (!t.is_hostile(*c)) continue;
        most_held_waiting = std::max(most_held_waiting, c->charge().bytes());
        const auto before = first_seen.find(c);
        seen[c] = before == first_seen.end() ? t.clock_ms : before->second;
        longest_standing = std::max(longest_standing, t.clock_ms - seen[c]);
      }
      first_seen = std::move(seen);
      most_standing = std::max(most_standing, t.hostile_standing(victim));
      for (const HostileStream& h : t.hostile) {
        if (h.connection->state != streaming::StreamState::Reset) {
          longest_unanswered = std::max(longest_unanswered, t.clock_ms - h.opened_ms);
        }
      }
    };
    const auto attack_within_bounds = [&] {
      if (refuses) {
        EXPECT_EQ(most_standing, 0u) << "hostile streams the victim took";
        EXPECT_LE(longest_unanswered, 1000u) << "ms a hostile peer waited for the refusal";
      } else {
        EXPECT_LE(most_held_waiting, streaming::kStreamFloor) << "bytes a waiting stream held";
        EXPECT_LE(longest_standing, streaming::kAcceptTimeoutMs + kStepMs) << "ms a waiting stream stood";
        EXPECT_LE(longest_unanswered, streaming::kAcceptTimeoutMs + 1000) << "ms a hostile peer waited for the reset";
      }
    };

    ASSERT_NO_FATAL_FAILURE(t.attack(t.session(0, victim_id).dest_hash));
    const std::uint64_t attack_began = t.clock_ms;
    (void)t.run([&] { return t.session(0, victim_id).streams->budget->total().room() < 64 * 1024; },
                10'000);  // the victim full, or 10 s of the attack
    const std::uint64_t attack_ms = t.clock_ms - attack_began;
    attack_within_bounds();

    // The fetch: bob's server accepts, the victim's client asks and reads.
    Server server;
    server.sock = &t.sam(1);
    server.sock->queue("STREAM ACCEPT ID=bob\n");
    ASSERT_EQ(t.line(*server.sock), "STREAM STATUS RESULT=OK");
    const std::string body = random_text(kAnswerBytes);
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswerBytes) + "\r\n\r\n" + body;
    Sock& client = k.victim == Victim::Proxy ? t.connect(proxy_port) : t.sam(0);
    if (k.victim == Victim::Proxy) {
      client.queue("GET http://site.i2p/ HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
    } else {
      client.queue("STREAM CONNECT ID=alice DESTINATION=" + t.session(1, "bob").public_b64 +
                   "\nGET / HTTP/1.1\r\n\r\n");
    }
    const std::uint64_t asked = t.clock_ms;
    const bool arrived = t.run(
        [&] {
          server.step();
          return client.received.ends_with(body);
        },
        5000);
    EXPECT_TRUE(arrived) << client.received.size() << " bytes of the answer arrived in " << t.clock_ms - asked
                         << " ms, after " << attack_ms << " ms of the attack";
    EXPECT_TRUE(client.received.starts_with(
        k.victim == Victim::Proxy ? "HTTP/1.1 200 OK\r\n" : "STREAM STATUS RESULT=OK\nHTTP/1.1 200 OK\r\n"));
    if (!refuses) {
      EXPECT_GT(t.hostile_standing(t.session(0, victim_id)), 0u) << "no waiting streams were there";
    }
    attack_within_bounds();

    // The hostile peers hang up; a minute later nothing of theirs is held.
    t.hang_up();
    t.each_round = nullptr;
    t.run_for(60'000);
    const SamSession& victim = t.session(0, victim_id);
    EXPECT_EQ(t.hostile_standing(victim), 0u);
    EXPECT_EQ(victim.streams->budget->total().held, t.honest_held(victim)) << "a minute after the peers hung up";
    EXPECT_EQ(t.net[0].stream_receive_total->held, t.honest_held(victim));

    if (k.victim == Victim::AcceptedOnce) {
      // A client accepts again: it gets bob's second stream.
      Sock& acceptor = t.sam(0);
      acceptor.queue("STREAM ACCEPT ID=alice\n");
      ASSERT_EQ(t.line(acceptor), "STREAM STATUS RESULT=OK");
      t.sam(1).queue("STREAM CONNECT ID=bob DESTINATION=" + victim.public_b64 + "\nsecond");
      EXPECT_TRUE(t.run([&] { return acceptor.received.ends_with("second"); }, 10'000));
      EXPECT_TRUE(acceptor.received == bob_line + "second") << "the acceptor got another stream first";
    }
  }
}

}  // namespace
}  // namespace router::bridge_test
