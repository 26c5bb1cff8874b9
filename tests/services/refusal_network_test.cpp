// A SYN that finds no place at a destination is refused with a RESET, and the SAM client whose
// STREAM CONNECT sent it has its answer at once, on two routers of the in-process test network
// with time passed in (50 ms a round). The server, on router 0, is a destination whose
// application takes every stream; the client is a SAM session on router 1, whose own streams
// the test opens beside its SAM client's connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "router/session_records.h"
#include "services/streams.h"
#include "tests/services/bridge_network_util.h"
#include "tests/streaming/network_util.h"

namespace router::bridge_test {
namespace {

using streaming::ConnectionPtr;
using streaming::StreamState;

constexpr std::uint64_t kStepMs = 50;

struct ServerAndClient {
  test_support::TestNetwork net = two_routers();
  std::vector<std::unique_ptr<Sock>> socks;  // pumped before every router pass
  std::uint64_t clock_ms = ntcp2_net::read_now().mono_ms;
  std::vector<ConnectionPtr> served;  // the server's application: every stream it took
  std::vector<ConnectionPtr> opened;  // the client's streams the test opened

  ntcp2_net::Now now() const { return ntcp2_net::Now{clock_ms, ntcp2_net::read_now().wall_ms}; }
  SamSession& server() { return *Router::find_session_by_id(net[0].sessions, "server"); }
  SamSession& client() { return *Router::find_session_by_id(net[1].sessions, "client"); }

  bool run(const std::function<bool()>& condition, std::uint64_t limit_ms) {
    return net.run_clocked(clock_ms, kStepMs, condition, limit_ms, [&](Router& r, const ntcp2_net::Now& n) {
      for (const auto& s : socks) s->pump();
      if (&r == &net[0]) {
        streaming::StreamManager& m = *server().streams;
        for (; !m.accept_queue.empty(); m.accept_queue.pop_front()) served.push_back(m.accept_queue.front());
      }
      r.step_pass(n);
    });
  }

  Sock& sam(std::size_t router) {
    Sock& s = *socks.emplace_back(std::make_unique<Sock>(net[router].sam_listener.port));
    s.hello();
    return s;
  }
  std::optional<std::string> line(Sock& s, std::uint64_t limit_ms) {
    std::optional<std::string> got;
    run([&] { return (got = s.take_line()).has_value() || s.eof; }, limit_ms);
    return got;
  }

  // The server on router 0, as client services make a destination; the client a SAM session
  // of router 1, whose control connection stays open; each router holds the other's LeaseSet2.
  void create() {
    net[0].sessions.push_back(streaming_test::stream_session(net[0], "server"));
    Sock& control = sam(1);
    control.queue("SESSION CREATE ID=client DESTINATION=TRANSIENT\n");
    ASSERT_TRUE(line(control, 10'000).value_or("").starts_with("SESSION STATUS RESULT=OK DESTINATION="));
    for (std::size_t to : {0u, 1u}) {
      SamSession& s = to == 1 ? server() : client();
      auto ls = net[1 - to].build_session_leaseset2(s, now());
      ASSERT_TRUE(ls);
      ASSERT_TRUE(net[to].netdb.store_lease_set2(*ls, now().wall_s()));
    }
  }

  // The client's own streams to the server, n of them, established.
  void open_client_streams(std::size_t n) {
    streaming::StreamManager& m = *client().streams;
    for (std::size_t i = 0; i < n; ++i) {
      auto c = m.connect(server().dest_hash, clock_ms, 0, 0);
      ASSERT_TRUE(c);
      opened.push_back(*c);
    }
    ASSERT_TRUE(run(
        [&] {
          return std::all_of(opened.begin(), opened.end(),
                             [](const ConnectionPtr& c) { return c->state == StreamState::Established; });
        },
        30'000));
  }
};

// The server has no place for the client's SYN, because the client holds its 256 or because the
// server's 1,024 connections are its own connects (a peer has nothing to displace there): the
// SYN is refused with a RESET, and the client's STREAM CONNECT fails at once with the answer a
// failed connect gets. Beside them, the client at 255 gets its stream.
TEST(SynRefusalOnTwoRouters, AStreamConnectWhoseSynFindsNoPlaceFailsAtOnce) {
  enum class Full { Nothing, ClientsShare, OwnConnects };
  struct Case {
    const char* name;
    Full full;
    const char* answer;
  };
  const Case cases[] = {
      {"the client holds 255 of its 256", Full::Nothing, "STREAM STATUS RESULT=OK"},
      {"the client holds its 256", Full::ClientsShare, "STREAM STATUS RESULT=CANT_REACH_PEER"},
      {"the server's 1,024 are its own connects", Full::OwnConnects, "STREAM STATUS RESULT=CANT_REACH_PEER"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerAndClient t;
    ASSERT_NO_FATAL_FAILURE(t.create());
    switch (k.full) {
      case Full::Nothing: ASSERT_NO_FATAL_FAILURE(t.open_client_streams(streaming::kMaxConnectionsPerPeer - 1)); break;
      case Full::ClientsShare: ASSERT_NO_FATAL_FAILURE(t.open_client_streams(streaming::kMaxConnectionsPerPeer)); break;
      case Full::OwnConnects: {
        // To a destination nobody knows: they wait for its LeaseSet2, their SYNs never sent.
        const common::Hash nobody = streaming_test::stream_session(t.net[0], "nobody").dest_hash;
        for (std::size_t i = 0; i < streaming::kMaxConnections; ++i) {
          ASSERT_TRUE(t.server().streams->connect(nobody, t.clock_ms, 0, 0));
        }
        break;
      }
    }
    const std::size_t held = t.server().streams->connections.size();
    Sock& connecting = t.sam(1);
    connecting.queue("STREAM CONNECT ID=client DESTINATION=" + t.server().public_b64 + "\n");
    const std::uint64_t asked = t.clock_ms;
    const std::optional<std::string> answer = t.line(connecting, 15'000);
    EXPECT_EQ(answer.value_or("(none)"), k.answer);
    EXPECT_LE(t.clock_ms - asked, 2'000u) << "ms until the client's answer";
    std::printf("[ info ] %s: \"%s\" after %llu ms\n", k.name, answer.value_or("(none)").c_str(),
                static_cast<unsigned long long>(t.clock_ms - asked));
    if (k.full != Full::Nothing) {
      EXPECT_EQ(t.server().streams->connections.size(), held) << "the refused SYN took a place";
    }
  }
}

}  // namespace
}  // namespace router::bridge_test
