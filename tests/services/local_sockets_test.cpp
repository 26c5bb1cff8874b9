// The router's side of every socket to a local client sends small writes at once
// (TCP_NODELAY): a SAM client in command state, both ends of a local bridge, a browser's
// connection to the HTTP proxy before and after its request joins a local site, and a
// connection to the torrent API. Without it a small write that follows another before the
// client acknowledged the first waits for the client's delayed acknowledgement (some 40 ms)
// when the client does not ask for quick acknowledgements, as ordinary clients do not
// (bench_local_ack, BM_SamStreamSplitAnswer, measures the wait). The clients here are plain
// sockets with the system's settings; the option is read back from the kernel, so nothing
// depends on timing.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntcp2_net/tcp_listener.h"
#include "tests/services/bridge_network_util.h"
#include "tests/services/sam_test_util.h"
#include "tests/support/tcp_option.h"

namespace router {
namespace {

using bridge_test::Sock;
using sam_test::Client;
using sam_test::step_until;
using test_support::tcp_option;

TEST(LocalSockets, TheRouterSendsSmallWritesToEveryLocalClientAtOnce) {
  auto r = sam_test::loopback_router();
  ASSERT_TRUE(r);
  auto proxy_listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
  auto api_listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(proxy_listener && api_listener);
  const int proxy_port = proxy_listener->port, api_port = api_listener->port;
  r->http_proxy_listener = std::move(*proxy_listener);
  r->torrent_api_listener = std::move(*api_listener);

  struct Case {
    std::string name;
    int router_fd;
  };
  std::vector<Case> cases;

  Client ctl(*r);
  ASSERT_TRUE(ctl.ask("SESSION CREATE ID=a")->starts_with("SESSION STATUS RESULT=OK"));
  ASSERT_TRUE(ctl.ask("SESSION CREATE ID=b")->starts_with("SESSION STATUS RESULT=OK"));
  ASSERT_EQ(r->sam_clients.size(), 1u);
  cases.push_back({"SAM client in command state", r->sam_clients[0].socket.fd});

  const SamSession& a = *Router::find_session_by_id(r->sessions, "a");
  const SamSession& b = *Router::find_session_by_id(r->sessions, "b");
  Client acc(*r), con(*r);
  ASSERT_EQ(acc.ask("STREAM ACCEPT ID=b"), "STREAM STATUS RESULT=OK");
  ASSERT_EQ(con.ask("STREAM CONNECT ID=a DESTINATION=" + b.public_b64), "STREAM STATUS RESULT=OK");
  ASSERT_EQ(acc.line(), a.public_b64);
  ASSERT_EQ(r->bridges.size(), 1u);
  cases.push_back({"SAM bridge, the connector's end", r->bridges[0].socket_a.fd});
  cases.push_back({"SAM bridge, the acceptor's end", r->bridges[0].socket_b.fd});

  Client site(*r);
  ASSERT_EQ(site.ask("STREAM ACCEPT ID=b"), "STREAM STATUS RESULT=OK");
  Sock browser(proxy_port);
  ASSERT_TRUE(step_until(*r, [&] { return r->http_proxy_conns.size() == 1; }));
  cases.push_back({"HTTP proxy, the browser before its request", r->http_proxy_conns[0].socket.fd});
  browser.queue("GET http://" + b.b32_address + "/ HTTP/1.1\r\nHost: " + b.b32_address + "\r\n\r\n");
  ASSERT_TRUE(step_until(*r, [&] {
    browser.pump();
    return r->bridges.size() == 2;
  }));
  cases.push_back({"HTTP proxy bridge, the browser's end", r->bridges[1].socket_a.fd});
  cases.push_back({"HTTP proxy bridge, the site's end", r->bridges[1].socket_b.fd});

  Sock api(api_port);
  ASSERT_TRUE(step_until(*r, [&] { return r->torrent_api_conns.size() == 1; }));
  cases.push_back({"torrent API", r->torrent_api_conns[0].socket.fd});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.router_fd, 0);
    EXPECT_EQ(tcp_option(c.router_fd, TCP_NODELAY), 1);
  }
  r->close();
}

}  // namespace
}  // namespace router
