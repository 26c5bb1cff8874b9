// A stream between two local clients of one router: a SAM STREAM CONNECT, or a request of
// the HTTP proxy, to a destination of this router joins the connecting side to the SAM client
// accepting on it. What each side receives, and in what order, over loopback sockets.
#include <poll.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ntcp2_net/tcp_listener.h"
#include "services/http_proxy_request.h"
#include "tests/services/bridge_network_util.h"
#include "tests/services/sam_test_util.h"

namespace router {
namespace {

using bridge_test::Sock;
using sam_test::Client;

std::size_t index_of(const Router& r, SamClientState state) {
  for (std::size_t i = 0; i < r.sam_clients.size(); ++i) {
    if (r.sam_clients[i].state == state && !r.sam_clients[i].closed) return i;
  }
  return r.sam_clients.size();
}

// The acceptor gets the replies it has not been sent yet, then the connecting destination on
// a line of its own unless it accepted SILENT, then what the connector sent with its command
// (the SAM client's bytes behind its STREAM CONNECT line, the proxy's rewritten request and
// the body that came with it). The connector gets its status line (a SAM client that did
// not ask SILENT), then what the acceptor sent behind its STREAM ACCEPT line (for a browser,
// the start of the site's answer, its head rewritten as every answer head is). The sessions
// both sides created end with the bridge, the connector's first.
TEST(LocalJoin, EachSideGetsWhatWaitedForItInOrder) {
  struct Case {
    const char* name;
    bool proxy;
    bool silent_accept;
    bool silent_connect;  // SAM only
  };
  const Case cases[] = {
      {"SAM connect", false, false, false},
      {"SAM connect, both silent", false, true, true},
      {"proxy request", true, false, false},
      {"proxy request, silent acceptor", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sam_test::loopback_router();
    ASSERT_TRUE(r);
    auto listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    const int proxy_port = listener->port;
    r->http_proxy_listener = std::move(*listener);

    // The SAM connector connects first, so a pass reads it before the acceptor.
    std::optional<Client> con;
    if (!c.proxy) {
      con.emplace(*r);
      ASSERT_TRUE(con->ask("SESSION CREATE STYLE=STREAM ID=a")->starts_with("SESSION STATUS RESULT=OK"));
    }
    Client acc(*r);
    ASSERT_TRUE(acc.ask("SESSION CREATE STYLE=STREAM ID=b")->starts_with("SESSION STATUS RESULT=OK"));
    const std::string early =
        std::string(c.proxy ? "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\n\r\n" : "") + "from the acceptor ";
    acc.send(std::string("STREAM ACCEPT ID=b") + (c.silent_accept ? " SILENT=true" : "") + "\n" + early);
    if (!c.silent_accept) {
      ASSERT_EQ(acc.line(), "STREAM STATUS RESULT=OK");
    }
    ASSERT_TRUE(sam_test::step_until(*r, [&] {
      const std::size_t i = index_of(*r, SamClientState::Accepting);
      return i < r->sam_clients.size() &&
             std::string(r->sam_clients[i].inbuf.begin(), r->sam_clients[i].inbuf.end()) == early;
    }));
    const SamSession& site = *Router::find_session_by_id(r->sessions, "b");
    // Replies the acceptor's socket has not taken yet, left right before the pass that joins
    // (a whole pass of the loop would send them).
    const auto leave_reply_unsent = [&] {
      r->sam_clients[index_of(*r, SamClientState::Accepting)].out.append(as_bytes("unsent reply\n"));
    };

    // One pass of the connector's service joins the two: the SAM client's command read with
    // the bytes behind it, or the browser's request.
    std::optional<Sock> browser;
    std::string connector_sent;
    if (c.proxy) {
      const std::string head = "POST http://" + site.b32_address + "/form HTTP/1.1\r\nContent-Length: 4";
      browser.emplace(proxy_port);
      ASSERT_TRUE(sam_test::step_until(*r, [&] { return r->http_proxy_conns.size() == 1; }));
      browser->queue(head + "\r\n\r\nbody");
      browser->pump();
      pollfd request{r->http_proxy_conns[0].socket.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&request, 1, 60'000), 1);
      leave_reply_unsent();
      EXPECT_TRUE(r->step_http_proxy(ntcp2_net::read_now()));
      const auto rewritten = parse_http_proxy_request(as_bytes(head));
      ASSERT_TRUE(rewritten);
      connector_sent = rewritten->head + "body";
    } else {
      const std::size_t at = index_of(*r, SamClientState::Command);
      ASSERT_LT(at, index_of(*r, SamClientState::Accepting));
      const std::string command = "STREAM CONNECT ID=a DESTINATION=" + site.public_b64 +
                                  (c.silent_connect ? " SILENT=true" : "") + "\nfrom the connector ";
      r->sam_clients[at].inbuf.assign(command.begin(), command.end());
      leave_reply_unsent();
      ASSERT_TRUE(r->step_sam_clients(ntcp2_net::read_now()));
      connector_sent = "from the connector ";
    }
    ASSERT_EQ(r->bridges.size(), 1u);
    const std::string from = c.proxy ? std::string(kHttpProxySessionId) : "a";
    EXPECT_EQ(r->bridges[0].session_a, from);
    EXPECT_EQ(r->bridges[0].session_b, "b");
    const std::vector<std::string> owned = c.proxy ? std::vector<std::string>{"b"} : std::vector<std::string>{"a", "b"};
    EXPECT_EQ(r->bridges[0].owned_sessions, owned);

    const std::string from_line = Router::find_session_by_id(r->sessions, from)->public_b64 + "\n";
    const std::string acceptor_wants = "unsent reply\n" + (c.silent_accept ? "" : from_line) + connector_sent;
    const std::string connector_wants =
        (c.proxy || c.silent_connect ? "" : "STREAM STATUS RESULT=OK\n") +
        std::string(c.proxy ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" : "") + "from the acceptor ";
    std::string& connector_got = c.proxy ? browser->received : con->received;
    sam_test::step_until(*r, [&] {
      acc.pull();
      if (c.proxy) {
        browser->pump();
      } else {
        con->pull();
      }
      return acc.received.size() >= acceptor_wants.size() && connector_got.size() >= connector_wants.size();
    });
    EXPECT_EQ(acc.received, acceptor_wants);
    EXPECT_EQ(connector_got, connector_wants);
    r->close();
  }
}

}  // namespace
}  // namespace router
