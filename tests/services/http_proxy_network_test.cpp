// The HTTP proxy of router 0 with curl as the browser: pages and a 4 MiB file served by a
// SAM accept loop of the test on router 1 arrive whole; a clear-net host, an unknown .i2p
// name, a dead destination and address-helper links get their answers. curl runs as a
// child process while the test steps the routers; nothing sleeps.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <map>
#include <memory>
#include <sstream>

#include "encoding/text.h"
#include "ntcp2_net/tcp_listener.h"
#include "router/destinations.h"
#include "services/address_book.h"
#include "services/client_sessions.h"
#include "services/http_proxy_request.h"
#include "services/remote_bridge.h"
#include "services/streams.h"
#include "tests/services/bridge_network_util.h"
#include "tests/services/http_answer_cases.h"
#include "tests/services/proxy_test_support.h"

namespace router::bridge_test {
namespace {

constexpr int kLimitMs = 120000;

// One stream the site accepted: the request is read up to its empty line, the answer
// written, and the socket closed at once (the bridge must still deliver all of it). A site
// that holds its streams keeps reading instead, as a hostile site would: a further request
// on the stream gets a forged answer, and the stream is closed once the bridge ends it, or
// once the browser is done and every byte it sent has been dealt with on the way (then any
// that the bridge passed on has arrived). The test may take a stream over (stage 6).
struct SiteConn {
  std::unique_ptr<Sock> sock;
  int stage = 0;             // 0 status line, 1 destination line, 2 request, 3 answering, 4 done, 5 held, 6 the test's
  std::string rest;          // the answer not yet written
  std::size_t head_end = 0;  // where the first request's head ends in what the site received
  bool forged = false;       // a second request was answered
};

struct ProxyNetwork {
  test_support::TestNetwork net = two_routers();
  std::unique_ptr<Sock> ctl;
  std::string site_pub, site_b32;
  std::vector<std::unique_ptr<SiteConn>> conns;
  std::map<std::string, std::string> pages;    // path -> body
  std::map<std::string, std::string> answers;  // path -> the whole answer, head included
  std::size_t answer_piece = SIZE_MAX;         // the most of an answer written per round
  std::vector<std::string> heads;              // request heads as the site got them
  std::uint64_t time_offset_ms = 0;            // added to the time passed to the routers
  int proxy_port = 0;
  std::size_t site_router = 1;
  bool hold = false;  // the site holds its streams after answering
  // Whether the browser has sent all it will; a held stream stays open until then.
  std::function<bool()> browser_done = [] { return true; };

  explicit ProxyNetwork(test_support::TestNetworkOptions options = {.routers = 2}) {
    if (options.floodfills.size() > 0 || options.public_mode) {
      auto made = test_support::TestNetwork::create(options);
      EXPECT_TRUE(made);
      if (!made) return;
      net = std::move(*made);
      for (std::size_t owner : {0u, 1u}) {
        EXPECT_TRUE(net.install_tunnel(owner, {1 - owner}, /*outbound=*/true));
        EXPECT_TRUE(net.install_tunnel(owner, {1 - owner}, /*outbound=*/false));
      }
    }
    auto listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    if (!listener) return;
    proxy_port = listener->port;
    net[0].http_proxy_listener = std::move(*listener);
  }

  // Steps the routers (and the site) until curl ends.
  bool run_until(const std::function<bool()>& condition, int limit_ms = kLimitMs) {
    return net.run_until(condition, limit_ms, [&](Router& r, const ntcp2_net::Now& now) {
      if (ctl) ctl->pump();
      serve();
      test_support::TestNetwork::full_step(r, now.after(time_offset_ms));
    });
  }

  void start_site(bool tell_router_0 = true) {
    ctl = std::make_unique<Sock>(net[site_router].sam_listener.port);
    ctl->hello();
    ctl->queue("SESSION CREATE ID=site DESTINATION=TRANSIENT\n");
    std::optional<std::string> line;
    ASSERT_TRUE(run_until([&] { return (line = ctl->take_line()).has_value(); }));
    ASSERT_TRUE(line->starts_with("SESSION STATUS RESULT=OK"));
    SamSession* site = Router::find_session_by_id(net[site_router].sessions, "site");
    ASSERT_NE(site, nullptr);
    site_pub = site->public_b64;
    site_b32 = site->b32_address;
    const ntcp2_net::Now now = ntcp2_net::read_now();
    if (site_router == 0 || !tell_router_0) return;
    auto ls = net[1].build_session_leaseset2(*site, now);
    ASSERT_TRUE(ls);
    ASSERT_TRUE(net[0].netdb.store_lease_set2(*ls, now.wall_s()));
  }

  // The site on router `on`, holding its streams when `holds`, known to router 0 as site.i2p.
  void start_site_i2p(std::size_t on, bool holds) {
    site_router = on;
    hold = holds;
    ASSERT_NO_FATAL_FAILURE(start_site());
    net[0].register_alias("site.i2p", site_b32);
  }

  // The site's accept loop: one client always waits in STREAM ACCEPT.
  void serve() {
    if (site_pub.empty()) return;
    const bool waiting = std::any_of(conns.begin(), conns.end(), [](const auto& c) { return c->stage < 2; });
    if (!waiting) {
      auto c = std::make_unique<SiteConn>();
      c->sock = std::make_unique<Sock>(net[site_router].sam_listener.port);
      c->sock->hello();
      c->sock->queue("STREAM ACCEPT ID=site\n");
      conns.push_back(std::move(c));
    }
    for (auto& c : conns) {
      if (c->stage == 4) continue;
      c->sock->pump();
      if (c->stage == 0) {
        if (auto line = c->sock->take_line()) c->stage = *line == "STREAM STATUS RESULT=OK" ? 1 : 4;
      }
      if (c->stage == 1 && c->sock->take_line()) c->stage = 2;
      if (c->stage == 2) {
        const std::size_t end = c->sock->received.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::string head = c->sock->received.substr(0, end + 2);
          heads.push_back(head);
          c->head_end = end + 4;
          const std::size_t sp1 = head.find(' ');
          const std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
          const auto page = pages.find(path);
          const std::string body = page == pages.end() ? "no such page" : page->second;
          const auto answer = answers.find(path);
          c->rest =
              answer != answers.end()
                  ? answer->second
                  : std::string(page == pages.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
          c->stage = 3;
        }
      }
      if (c->stage == 3 && !c->rest.empty()) {
        const std::size_t n = std::min(answer_piece, c->rest.size());
        c->sock->queue(std::string_view(c->rest).substr(0, n));
        c->rest.erase(0, n);
        c->sock->pump();
      }
      if (c->stage == 3 && c->rest.empty() && c->sock->all_sent()) {
        c->stage = hold && !c->forged ? 5 : 4;
        if (c->stage == 4) c->sock->close();
      }
      if (c->stage == 5) {
        if (c->sock->received.find(" HTTP/1.1\r\n", c->head_end) != std::string::npos) {
          c->rest = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
          c->forged = true;
          c->stage = 3;
        } else if (c->sock->eof || (browser_done() && nothing_on_the_way())) {
          c->sock->close();
          c->stage = 4;
        }
      }
    }
  }

  // Every byte that reached the proxy from a browser has been dealt with on its way to the
  // site: the proxy's router has read all its bridges' sockets hold and holds none of it for
  // the site, its streams have had every packet acknowledged, and neither the site's router
  // nor the site's sockets (which serve() reads first) hold any of it.
  bool nothing_on_the_way() {
    const auto unread = [](int fd) {
      int n = 0;
      return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
    };
    const auto stream = [&](const Router& r, const RemoteStreamBridge& b) {
      const SamSession* session = Router::find_session_by_id(r.sessions, b.session_id);
      return session ? find_stream_by_id(session->streams->connections, b.stream_id) : nullptr;
    };
    for (const RemoteStreamBridge& b : net[0].remote_bridges) {
      const streaming::ConnectionPtr c = stream(net[0], b);
      if (unread(b.socket.fd) > 0 || !b.pending_out.empty() || (c && (!c->unacked.empty() || !c->outbox.empty())))
        return false;
    }
    for (const StreamBridge& b : net[0].bridges) {
      if (unread(b.socket_a.fd) > 0 || !b.to_b.empty()) return false;
    }
    for (const RemoteStreamBridge& b : net[1].remote_bridges) {
      const streaming::ConnectionPtr c = stream(net[1], b);
      if (!b.to_local.empty() || (c && (!c->unread().empty() || !c->out_of_order.empty()))) return false;
    }
    return std::none_of(conns.begin(), conns.end(), [](const auto& c) { return c->sock->unread() > 0; });
  }

  // The streams that received a request, in order.
  std::vector<SiteConn*> served() const {
    std::vector<SiteConn*> out;
    for (const auto& c : conns) {
      if (c->head_end > 0) out.push_back(c.get());
    }
    return out;
  }

  // Every stream that received a request is closed.
  bool streams_ended() const {
    return std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c->head_end == 0 || c->stage == 4; });
  }

  struct Fetch {
    int code = -1;
    std::string body;
    bool ended = false;
  };

  // curl through the proxy; the answer's status and body.
  Fetch curl(const std::string& url, const std::function<void()>& each_round = nullptr) {
    return curl_all({url}, each_round)[0];
  }

  // Several curls at once.
  std::vector<Fetch> curl_all(const std::vector<std::string>& urls, const std::function<void()>& each_round = nullptr) {
    proxy_test::ScratchDir dir("curl");
    std::vector<std::unique_ptr<Spawned>> children;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      children.push_back(std::make_unique<Spawned>(std::vector<std::string>{
          "curl", "-s", "-o", (dir / ("body" + std::to_string(i))).string(), "-w", "%{http_code}", "--max-time", "100",
          "-x", "http://127.0.0.1:" + std::to_string(proxy_port), urls[i]}));
      EXPECT_TRUE(children.back()->started());
    }
    const bool ended = run_until([&] {
      if (each_round) each_round();
      bool all = true;
      for (auto& c : children) all = c->finished() && all;
      return all;
    });
    std::vector<Fetch> out(urls.size());
    for (std::size_t i = 0; i < urls.size() && ended; ++i) {
      out[i].ended = true;
      out[i].code = std::atoi(children[i]->output.c_str());
      out[i].body = proxy_test::read_file(dir / ("body" + std::to_string(i)));
    }
    return out;
  }
};

TEST(HttpProxyNetwork, APageAndAFourMebibyteFileFromAnotherRouterArriveWhole) {
  ProxyNetwork t;
  ASSERT_NO_FATAL_FAILURE(t.start_site());
  t.pages["/index.html"] = "<html><body>hello from an I2P site</body></html>\n";
  t.pages["/big.bin"] = random_text(4 * 1024 * 1024);
  t.net[0].register_alias("site.i2p", t.site_b32);

  const auto page = t.curl("http://site.i2p/index.html");
  ASSERT_TRUE(page.ended);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body, t.pages["/index.html"]);
  ASSERT_EQ(t.heads.size(), 1u);
  // The site got the rewritten head: origin form, its own Host, one request per stream.
  EXPECT_TRUE(t.heads[0].starts_with("GET /index.html HTTP/1.1\r\n")) << t.heads[0];
  EXPECT_NE(t.heads[0].find("\r\nHost: site.i2p\r\n"), std::string::npos) << t.heads[0];
  EXPECT_NE(t.heads[0].find("\r\nConnection: close\r\n"), std::string::npos) << t.heads[0];

  const auto file = t.curl("http://" + t.site_b32 + "/big.bin");
  ASSERT_TRUE(file.ended);
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.body.size(), t.pages["/big.bin"].size());
  EXPECT_TRUE(file.body == t.pages["/big.bin"]);
  // Every bridge and stream ends once the exchanges are over.
  EXPECT_TRUE(t.run_until([&] { return t.net[0].remote_bridges.empty() && t.net[1].remote_bridges.empty(); }));
}

// A site of the proxy's own router: the browser is joined to the accepting SAM client
// directly, which first gets the proxy's destination line, then the request.
TEST(HttpProxyNetwork, ASiteOnTheProxysOwnRouterIsServedThroughALocalBridge) {
  ProxyNetwork t;
  t.site_router = 0;
  ASSERT_NO_FATAL_FAILURE(t.start_site());
  t.pages["/local.html"] = random_text(300 * 1024);
  t.net[0].register_alias("local.i2p", t.site_b32);
  const auto page = t.curl("http://local.i2p/local.html");
  ASSERT_TRUE(page.ended);
  EXPECT_EQ(page.code, 200);
  EXPECT_TRUE(page.body == t.pages["/local.html"]);
  EXPECT_TRUE(t.net[0].remote_bridges.empty());
  ASSERT_EQ(t.heads.size(), 1u);
  EXPECT_NE(t.heads[0].find("\r\nHost: local.i2p\r\n"), std::string::npos) << t.heads[0];
}

// The answers of the table, written by the site a few bytes at a time so that their heads
// reach the proxy in many pieces, come to a browser that asked to keep its connection alive
// as the table says: with "Connection: close" and without the site's hop-by-hop headers,
// the body untouched. An answer that is not HTTP/1.x comes as the 502 page. Both ways an
// answer takes: from a site on another router (remote bridge) and from one on the proxy's
// own router (local bridge).
TEST(HttpProxyNetwork, EveryAnswerTellsTheBrowserThatTheConnectionCloses) {
  std::vector<http_answer_test::AnswerCase> cases = http_answer_test::answer_cases();
  const std::size_t with_heads = cases.size();
  cases.push_back({"not HTTP/1.x", "<html>no head</html>\r\n\r\n",
                   http_answer_test::bad_gateway_page("The answer from site.i2p is not HTTP/1.x."), std::nullopt});
  for (const std::size_t site_router : {1u, 0u}) {
    SCOPED_TRACE(site_router == 1 ? "site on another router" : "site on the proxy's router");
    ProxyNetwork t;
    t.site_router = site_router;
    t.answer_piece = 3;
    ASSERT_NO_FATAL_FAILURE(t.start_site());
    t.net[0].register_alias("site.i2p", t.site_b32);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const std::string path = "/" + std::to_string(i);
      t.answers[path] = cases[i].site;
      Sock browser(t.proxy_port);
      browser.queue("GET http://site.i2p" + path + " HTTP/1.1\r\nHost: site.i2p\r\nConnection: keep-alive\r\n\r\n");
      // The relay held a head begun and not complete between two passes (an answer that is
      // not HTTP/1.x is refused on its first byte).
      bool head_in_pieces = false;
      const auto relays_partial_head = [](const HttpAnswerRelay& a) {
        return a.phase == HttpAnswerPhase::Head && !a.pending.empty();
      };
      ASSERT_TRUE(t.run_until([&] {
        browser.pump();
        for (const RemoteStreamBridge& b : t.net[0].remote_bridges) head_in_pieces |= relays_partial_head(b.answer);
        for (const StreamBridge& b : t.net[0].bridges) head_in_pieces |= relays_partial_head(b.answer);
        return browser.eof;
      }));
      EXPECT_EQ(browser.received, cases[i].browser);
      EXPECT_TRUE(head_in_pieces || i >= with_heads);
    }
    EXPECT_TRUE(t.run_until([&] { return t.net[0].remote_bridges.empty() && t.net[0].bridges.empty(); }));
  }
}

// A site whose LeaseSet2 router 0 does not have: two requests wait on one lookup, which the
// floodfill (router 1) answers, and both are served.
TEST(HttpProxyNetwork, TwoRequestsShareOneLookupAndAreBothServed) {
  ProxyNetwork t({.routers = 2, .floodfills = {1}});
  ASSERT_NO_FATAL_FAILURE(t.start_site(/*tell_router_0=*/false));
  t.pages["/a"] = "page a";
  t.pages["/b"] = "page b";
  ASSERT_FALSE(t.net[0].netdb.get_lease_set2(*parse_b32_hash(t.site_b32), ntcp2_net::read_now().wall_s()));
  std::size_t most_lookups = 0, most_waiting = 0;
  const auto got = t.curl_all({"http://" + t.site_b32 + "/a", "http://" + t.site_b32 + "/b"}, [&] {
    most_lookups = std::max(most_lookups, t.net[0].pending_lookups.size());
    std::size_t waiting = 0;
    for (const HttpProxyConn& c : t.net[0].http_proxy_conns) {
      waiting += c.state == HttpProxyConnState::AwaitingLeaseSet ? 1 : 0;
    }
    most_waiting = std::max(most_waiting, waiting);
  });
  ASSERT_TRUE(got[0].ended && got[1].ended);
  EXPECT_EQ(got[0].code, 200);
  EXPECT_EQ(got[0].body, "page a");
  EXPECT_EQ(got[1].code, 200);
  EXPECT_EQ(got[1].body, "page b");
  EXPECT_GE(most_waiting, 1u);
  EXPECT_EQ(most_lookups, 1u);
}

// A b32 host nobody publishes: the floodfill does not know it, the lookup ends, and the
// browser gets the 504 page naming host and address.
TEST(HttpProxyNetwork, AHostThatCannotBeLookedUpGetsTheLookupTimeoutPage) {
  ProxyNetwork t({.routers = 2, .floodfills = {1}});
  auto nobody = generate_transient_destination();
  ASSERT_TRUE(nobody);
  const std::string b32 = nobody->destination.keys_and_cert.hash().to_b32_address();
  bool waited = false;
  const auto page = t.curl("http://" + b32 + "/", [&] {
    if (!waited && !t.net[0].http_proxy_conns.empty() &&
        t.net[0].http_proxy_conns[0].state == HttpProxyConnState::AwaitingLeaseSet) {
      waited = true;
      t.time_offset_ms = 10001;  // past the proxy's wait for the LeaseSet2
    }
  });
  ASSERT_TRUE(page.ended);
  EXPECT_TRUE(waited);
  EXPECT_EQ(page.code, 504);
  EXPECT_NE(page.body.find("Could not resolve LeaseSet2 for " + b32 + " (" + b32 + ") in I2P NetDB."),
            std::string::npos)
      << page.body;
}

// In public mode without tunnels every request gets the bootstrapping page, with
// Retry-After 3.
TEST(HttpProxyNetwork, PublicModeWithoutTunnelsAnswersBootstrapping) {
  ProxyNetwork t({.routers = 2, .public_mode = true});
  t.net[0].tunnels.inbound.clear();
  t.net[0].tunnels.outbound.clear();
  const auto page = t.curl("http://nosuchsite.i2p/");
  ASSERT_TRUE(page.ended);
  EXPECT_EQ(page.code, 503);
  EXPECT_NE(page.body.find("I2P router is still bootstrapping tunnels (inbound=0, outbound=0, peers="),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"3\">"), std::string::npos) << page.body;
}

TEST(HttpProxyNetwork, RefusalsComeAsPages) {
  ProxyNetwork t;
  const auto clear = t.curl("http://example.com/");
  ASSERT_TRUE(clear.ended);
  EXPECT_EQ(clear.code, 403);

  const auto unknown = t.curl("http://nosuchsite.i2p/");
  ASSERT_TRUE(unknown.ended);
  EXPECT_EQ(unknown.code, 502);
  EXPECT_NE(unknown.body.find("Unknown .i2p host 'nosuchsite.i2p'. Use its .b32.i2p address, add it via --hosts "
                              "&lt;file&gt;, or visit an ?i2paddresshelper= jump URL."),
            std::string::npos)
      << unknown.body;
  EXPECT_TRUE(t.net[0].http_proxy_conns.empty() || t.run_until([&] { return t.net[0].http_proxy_conns.empty(); }));
}

// A destination whose LeaseSet2 is known but that nobody runs: the browser gets the 504
// page once the connect time-out has passed (time passed in), and the bridge goes.
TEST(HttpProxyNetwork, ADeadDestinationGetsTheTimeoutPage) {
  ProxyNetwork t;
  auto dead = generate_transient_destination();
  ASSERT_TRUE(dead);
  SamSession ghost = build_client_session(t.net[1], "ghost", dead->destination, dead->public_b64,
                                          ClientSessionKeys{dead->encryption_keypair, dead->signing_key});
  const ntcp2_net::Now now = ntcp2_net::read_now();
  auto ls = t.net[1].build_session_leaseset2(ghost, now);
  ASSERT_TRUE(ls);
  ASSERT_TRUE(t.net[0].netdb.store_lease_set2(*ls, now.wall_s()));
  t.net[1].netdb.remove_lease_set2(ghost.dest_hash);

  bool jumped = false;
  const auto page = t.curl("http://" + ghost.b32_address + "/", [&] {
    if (!jumped && !t.net[0].remote_bridges.empty()) {
      // The SYN is out; let the connect time-out pass.
      EXPECT_EQ(t.net[0].remote_bridges[0].state, RemoteBridgeState::Connecting);
      t.time_offset_ms = 12001;
      jumped = true;
    }
  });
  ASSERT_TRUE(page.ended);
  EXPECT_TRUE(jumped);
  EXPECT_EQ(page.code, 504);
  EXPECT_NE(page.body.find("Timed out establishing an I2P Streaming connection to " + ghost.b32_address + " (" +
                           ghost.b32_address + ")."),
            std::string::npos)
      << page.body;
  EXPECT_TRUE(t.run_until([&] { return t.net[0].remote_bridges.empty(); }));
}

// Address-helper links: a new name is saved and the browser redirected; a link that would
// re-point a known name gets the 409 page and the address book keeps its entry.
TEST(HttpProxyNetwork, AddressHelperLinksSaveNewNamesAndNeverRepointKnownOnes) {
  ProxyNetwork t;
  auto a = generate_transient_destination();
  auto b = generate_transient_destination();
  ASSERT_TRUE(a && b);
  const std::string a_b32 = a->destination.keys_and_cert.hash().to_b32_address();
  t.net[0].register_alias("known.i2p", a_b32);

  const auto hijack = t.curl("http://known.i2p/?i2paddresshelper=" + b->public_b64);
  ASSERT_TRUE(hijack.ended);
  EXPECT_EQ(hijack.code, 409);
  ASSERT_EQ(t.net[0].b32_aliases.size(), 1u);
  EXPECT_EQ(t.net[0].b32_aliases[0].second, a_b32);

  const auto fresh = t.curl("http://fresh.i2p/x?i2paddresshelper=" + b->public_b64);
  ASSERT_TRUE(fresh.ended);
  EXPECT_EQ(fresh.code, 302);
  EXPECT_EQ(t.net[0].resolve_name_local("fresh.i2p", std::nullopt, ntcp2_net::read_now()), b->public_b64);
}

// A site whose answer head holds a line that is not `name: value` before where the proxy
// used to put "Connection: close" made python's http.client stop reading the head there and
// send its next request, for another site and with that site's cookie, on the same
// connection, into the site's stream. Each such line is dropped and "Connection: close"
// comes first: http.client sees the close, opens a new connection for the second request
// (here to a name nobody knows: the proxy's 502 page), and the site, which keeps reading
// its stream, gets not a byte of it. Both ways an answer takes.
TEST(HttpProxyNetwork, ASiteNeverReceivesTheNextRequestOfItsBrowser) {
  const std::vector<std::string> lines = {"no colon here", "X Y: z", "Name : v"};
  for (const std::size_t site_router : {1u, 0u}) {
    SCOPED_TRACE(site_router == 1 ? "site on another router" : "site on the proxy's router");
    ProxyNetwork t;
    ASSERT_NO_FATAL_FAILURE(t.start_site_i2p(site_router, /*holds=*/true));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const std::string path = "/" + std::to_string(i);
      t.answers[path] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + lines[i] + "\r\n\r\nhello";
      Spawned python({proxy_test::python(), ONDREL_SOURCE_DIR "/tests/services/http_two_requests.py",
                      std::to_string(t.proxy_port), "http://site.i2p" + path, "http://victim.i2p/account"});
      ASSERT_TRUE(python.started());
      t.browser_done = [&] { return python.finished(); };
      ASSERT_TRUE(t.run_until([&] { return python.finished(); }));
      EXPECT_EQ(python.exit_status, 0);
      std::istringstream out(python.output);
      std::string status, close, reused, body;
      out >> status >> close >> reused >> body;
      EXPECT_EQ(status + " " + close + " " + body, "200 1 v" + encoding::hex_encode(as_bytes("hello")));
      out >> status >> close >> reused >> body;
      EXPECT_EQ(status + " " + reused, "502 0") << python.output;
      // Every stream of the site ends; none received more than its request's head.
      ASSERT_TRUE(t.run_until([&] { return t.streams_ended(); }));
      for (const auto& c : t.conns) {
        EXPECT_EQ(c->sock->received.size(), c->head_end) << c->sock->received;
        EXPECT_FALSE(c->forged);
      }
    }
  }
}

// A browser that sends a second request right behind its first, in the same write or while
// the answer is on its way: the site receives the first request's head and the body it
// declares (none, a length, chunks), and nothing of the second, whose bytes the bridge drops.
TEST(HttpProxyNetwork, BytesAfterTheDeclaredBodyNeverReachTheSite) {
  const std::string second =
      "GET http://victim.i2p/account HTTP/1.1\r\nHost: victim.i2p\r\nCookie: session=SECRET\r\n\r\n";
  struct Case {
    const char* name;
    std::string head_lines;  // of the browser's first request, after its request line
    std::string body;
    bool second_later;  // sent once the answer has begun to arrive
  };
  const std::vector<Case> cases = {
      {"no body", "Host: site.i2p\r\n", "", false},
      {"a Content-Length body", "Host: site.i2p\r\nContent-Length: 11\r\n", "name=value\n", false},
      {"a chunked body", "Host: site.i2p\r\nTransfer-Encoding: chunked\r\n",
       "4;x=y\r\nname\r\n7\r\n=value\n\r\n0\r\nX-Sum: 1\r\n\r\n", false},
      {"a chunked body, the second request later", "Host: site.i2p\r\nTransfer-Encoding: chunked\r\n",
       "4\r\nname\r\n0\r\n\r\n", true},
  };
  for (const std::size_t site_router : {1u, 0u}) {
    SCOPED_TRACE(site_router == 1 ? "site on another router" : "site on the proxy's router");
    ProxyNetwork t;
    ASSERT_NO_FATAL_FAILURE(t.start_site_i2p(site_router, /*holds=*/true));
    t.pages["/form"] = "thanks";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t served_before = t.served().size();
      const std::string head = "POST http://site.i2p/form HTTP/1.1\r\n" + c.head_lines;
      const auto rewritten = parse_http_proxy_request(as_bytes(head.substr(0, head.size() - 2)));
      ASSERT_TRUE(rewritten);
      Sock browser(t.proxy_port);
      browser.queue(head + "\r\n" + c.body + (c.second_later ? "" : second));
      bool second_sent = !c.second_later;
      t.browser_done = [&] { return second_sent && browser.all_sent(); };
      ASSERT_TRUE(t.run_until([&] {
        browser.pump();
        if (!second_sent && browser.received.starts_with("HTTP/1.1 200 OK\r\n")) {
          browser.queue(second);
          second_sent = true;
        }
        return browser.eof;
      }));
      EXPECT_TRUE(second_sent);
      EXPECT_TRUE(browser.received.starts_with("HTTP/1.1 200 OK\r\nConnection: close\r\n")) << browser.received;
      EXPECT_TRUE(browser.received.ends_with("\r\n\r\nthanks")) << browser.received;
      ASSERT_TRUE(t.run_until([&] { return t.streams_ended(); }));
      ASSERT_EQ(t.served().size(), served_before + 1);
      const SiteConn& site = *t.served().back();
      EXPECT_EQ(site.sock->received, rewritten->head + c.body);
      EXPECT_FALSE(site.forged);
    }
  }
}

// A site that answers a browser that does not read with endless "100 Continue" heads: the
// browser's queue stays within its bound in the head phase as in the body phase, and the
// router stops reading the site, which can then send no more.
TEST(HttpProxyNetwork, EndlessInterimHeadsToABrowserThatDoesNotReadStayWithinTheBound) {
  for (const std::size_t site_router : {1u, 0u}) {
    SCOPED_TRACE(site_router == 1 ? "site on another router" : "site on the proxy's router");
    ProxyNetwork t;
    ASSERT_NO_FATAL_FAILURE(t.start_site_i2p(site_router, /*holds=*/false));
    std::string flood;
    while (flood.size() < 64 * 1024) flood += "HTTP/1.1 100 Continue\r\n\r\n";
    // Written a flood at a time, two a round, so that the stream is still answering when the
    // test takes it over, in the round after the request came: from then on it floods as long
    // as its socket takes bytes. (A socket may take all of a few MiB at once; a site that had
    // written its whole answer would have closed its stream.)
    std::string first;
    while (first.size() < (4u << 20)) first += flood;
    t.answers["/flood"] = first;
    t.answer_piece = flood.size();
    Sock browser(t.proxy_port, /*receive_buffer=*/4096);
    browser.queue("GET http://site.i2p/flood HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
    // The flood is held back all the way to the site, as the routers' own records show: the
    // bridge towards the browser reads no more of the answer, its queue being full; with the
    // site on another router, the stream holds all that a reader who does not read may leave
    // in it, and the bridge of the site's router reads no more of the site. From there nothing
    // moves while the browser does not read, however fast or slow the machine. `holders` says
    // what each holder on the way holds and may still take, for the failure message.
    std::string holders;
    const auto held_back = [&] {
      if (site_router == 0) {
        const std::vector<StreamBridge>& local = t.net[0].bridges;
        if (local.size() != 1) return false;
        const std::size_t room = answer_read_room(local[0].answer, local[0].to_a.size());
        holders = "browser's queue " + std::to_string(local[0].to_a.size()) + ", room " + std::to_string(room);
        return room == 0;
      }
      const std::vector<RemoteStreamBridge>& to_browser = t.net[0].remote_bridges;
      const std::vector<RemoteStreamBridge>& from_site = t.net[1].remote_bridges;
      holders = std::to_string(to_browser.size()) + " and " + std::to_string(from_site.size()) + " bridges";
      if (to_browser.size() != 1 || from_site.size() != 1) return false;
      const RemoteStreamBridge& b = to_browser[0];
      const SamSession* session = Router::find_session_by_id(t.net[0].sessions, b.session_id);
      const streaming::ConnectionPtr stream =
          session ? find_stream_by_id(session->streams->connections, b.stream_id) : nullptr;
      const std::size_t room = answer_read_room(b.answer, b.to_local.size());
      const std::size_t unread = stream ? stream->unread().size() : 0;
      const std::size_t site_room = local_read_room(from_site[0], t.net[1].stream_send_budget);
      holders = "browser's queue " + std::to_string(b.to_local.size()) + ", room " + std::to_string(room) +
                "; stream " + (stream ? std::to_string(static_cast<int>(stream->state)) : "gone") + ", unread " +
                std::to_string(unread) + "; site's bridge " + std::to_string(from_site[0].pending_out.size()) +
                ", room " + std::to_string(site_room);
      return room == 0 && stream &&
             unread + static_cast<std::size_t>(stream->max_payload) > streaming::kMaxUnreadBytes && site_room == 0;
    };
    std::size_t most_queued = 0, sent = 0;
    constexpr std::size_t kEnough = 32u << 20;  // far beyond every buffer on the way
    const bool ended = t.run_until([&] {
      browser.pump(/*max_read=*/0);
      for (const RemoteStreamBridge& b : t.net[0].remote_bridges)
        most_queued = std::max(most_queued, b.to_local.size());
      for (const StreamBridge& b : t.net[0].bridges) most_queued = std::max(most_queued, b.to_a.size());
      const std::vector<SiteConn*> served = t.served();
      if (served.empty()) return false;
      SiteConn* site = served.front();
      site->stage = 6;  // the test writes the rest of the answer
      site->sock->pump(/*max_read=*/0);
      sent = site->sock->sent();
      if (sent > kEnough || most_queued > kLocalQueueCapacity) return true;  // past a bound: failed below
      if (site->sock->all_sent()) {
        site->sock->queue(flood);
        return false;
      }
      return held_back();  // the site's socket takes no more
    });
    ASSERT_TRUE(ended) << "sent " << sent << ", most queued " << most_queued << "; " << holders;
    EXPECT_LE(sent, kEnough) << "the router kept reading the site";
    EXPECT_GT(most_queued, kLocalQueueCapacity / 2) << "the flood reached the browser's queue";
    EXPECT_LE(most_queued, kLocalQueueCapacity);
  }
}

}  // namespace
}  // namespace router::bridge_test
