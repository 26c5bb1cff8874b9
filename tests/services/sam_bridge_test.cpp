// The SAM bridge driven over loopback: by an independent python3 client, and by plain
// sockets of the test for the cases that need control over reading and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "crypto/ed25519.h"
#include "encoding/text.h"
#include "ntcp2_net/random.h"
#include "router/destinations.h"
#include "services/sam_bridge.h"
#include "tests/services/sam_test_util.h"
#include "tests/support/scratch.h"
#include "tests/support/tcp_option.h"

namespace router::sam_test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SamBridge, AnIndependentClientGetsEveryReplyItExpects) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  auto hosts_dest = generate_transient_destination();
  ASSERT_TRUE(hosts_dest);
  const std::string hosts = testing::TempDir() + "sam_bridge_hosts.txt";
  std::ofstream(hosts) << "# a hosts file\r\nexample.i2p=" << hosts_dest->public_b64 << "\r\n";
  ASSERT_EQ(r->load_hosts_file(hosts), 1u);

  Script client({std::string(ONDREL_SOURCE_DIR) + "/tests/services/sam_client.py", std::to_string(r->sam_listener.port),
                 "example.i2p", hosts_dest->public_b64});
  ASSERT_TRUE(client.started());
  // The script's own socket time-outs end it when a reply never comes; the bound here only
  // keeps a lost child from holding the test.
  const bool ended = step_until(*r, [&] { return client.finished(); }, 60'000);
  EXPECT_TRUE(ended) << client.output;

  const std::vector<std::string> lines = lines_of(client.output);
  std::size_t ok = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("ok ")) ++ok;
    EXPECT_FALSE(line.starts_with("FAIL")) << line;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done " + std::to_string(ok)) << client.output;
  EXPECT_GE(ok, 50u);
  EXPECT_EQ(client.exit_status, 0);
  // Every connection the script opened is gone, and with them their records and the
  // sessions they created.
  EXPECT_TRUE(step_until(*r, [&] { return r->sam_clients.empty() && r->bridges.empty(); }));
  EXPECT_TRUE(r->sessions.empty());
}

// Whatever a connection sends before HELLO VERSION is neither carried out nor answered,
// whether it arrives in the same read as a HELLO and a command or alone; the connection is
// closed. Checked after every pass: no session ever exists.
TEST(SamBridge, AConnectionThatDoesNotOpenWithHelloIsClosedUnanswered) {
  const std::vector<std::string> openings = {
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:7656\r\nContent-Length: 60\r\n\r\n"
      "HELLO VERSION\nSESSION CREATE ID=early DESTINATION=TRANSIENT\n",
      "SESSION CREATE ID=early DESTINATION=TRANSIENT\nHELLO VERSION\nSESSION CREATE ID=early\n",
      "PING\nHELLO VERSION\n",
      "HELLO\nHELLO VERSION\nSESSION CREATE ID=early\n",
      "hello version\nSESSION CREATE ID=early\n",
      "\"unterminated\nSESSION CREATE ID=early\n",
  };
  auto r = loopback_router();
  ASSERT_TRUE(r);
  for (const std::string& opening : openings) {
    SCOPED_TRACE(opening);
    Client c(*r, Greeting::None);
    c.send(opening);
    bool session_seen = false;
    EXPECT_TRUE(step_until(*r, [&] {
      session_seen = session_seen || !r->sessions.empty();
      c.pull();
      return c.eof;
    }));
    EXPECT_FALSE(session_seen);
    EXPECT_EQ(c.received, "");
  }
  EXPECT_TRUE(step_until(*r, [&] { return r->sam_clients.empty(); }));
  EXPECT_TRUE(r->sessions.empty());

  // Empty lines before HELLO are no command: they are dropped, as always.
  Client late(*r, Greeting::None);
  late.send("\n\r\n");
  EXPECT_EQ(late.ask("HELLO VERSION MIN=3.0 MAX=3.2"), "HELLO REPLY RESULT=OK VERSION=3.2");
  EXPECT_TRUE(late.ask("SESSION CREATE ID=late")->starts_with("SESSION STATUS RESULT=OK DESTINATION="));
}

// The session ids of the router's own services belong to them before the services start,
// and after: a client holding one would receive the service's traffic.
TEST(SamBridge, TheServicesSessionIdsAreRefusedWhetherOrNotTheyRun) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "services running" : "services not running");
    auto r = loopback_router();
    ASSERT_TRUE(r);
    test_support::ScratchDir downloads("downloads");
    if (running) {
      const ntcp2_net::Now now = ntcp2_net::read_now();
      ASSERT_TRUE(r->enable_torrent_engine(downloads.path().string(), now));
      ASSERT_NE(r->ensure_http_proxy_session(now), nullptr);
    }
    std::vector<std::string> before;
    for (const SamSession& s : r->sessions) before.push_back(s.id + " " + s.public_b64);
    auto keys = generate_transient_destination();
    ASSERT_TRUE(keys);
    Client c(*r);
    for (const std::string id : {"__http_proxy__", "__torrent__"}) {
      for (const std::string& destination : {std::string("TRANSIENT"), keys->private_b64, keys->public_b64}) {
        EXPECT_EQ(c.ask("SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=" + destination),
                  "SESSION STATUS RESULT=DUPLICATED_ID")
            << id;
      }
    }
    std::vector<std::string> after;
    for (const SamSession& s : r->sessions) after.push_back(s.id + " " + s.public_b64);
    EXPECT_EQ(after, before);
    EXPECT_EQ(before.size(), running ? 2u : 0u);
    // Names like them are anyone's.
    EXPECT_TRUE(c.ask("SESSION CREATE ID=__torrent")->starts_with("SESSION STATUS RESULT=OK DESTINATION="));
    EXPECT_TRUE(c.ask("SESSION CREATE ID=__HTTP_PROXY__")->starts_with("SESSION STATUS RESULT=OK DESTINATION="));
  }
}

// Two sessions "a" and "b" created on one control connection; the public Base64 of each.
struct TwoSessions {
  Router& r;
  Client ctl{r};
  std::string a_pub, b_pub;

  explicit TwoSessions(Router& router) : r(router) {
    EXPECT_TRUE(
        ctl.ask("SESSION CREATE STYLE=STREAM ID=a DESTINATION=TRANSIENT")->starts_with("SESSION STATUS RESULT=OK"));
    EXPECT_TRUE(
        ctl.ask("SESSION CREATE STYLE=STREAM ID=b DESTINATION=TRANSIENT")->starts_with("SESSION STATUS RESULT=OK"));
    a_pub =
        value_of(*ctl.ask("NAMING LOOKUP NAME=" + Router::find_session_by_id(r.sessions, "a")->b32_address), "VALUE");
    b_pub =
        value_of(*ctl.ask("NAMING LOOKUP NAME=" + Router::find_session_by_id(r.sessions, "b")->b32_address), "VALUE");
  }

  // A stream from session a to a client accepting on b, both past their status lines.
  void join(Client& connector, Client& acceptor) {
    EXPECT_EQ(acceptor.ask("STREAM ACCEPT ID=b"), "STREAM STATUS RESULT=OK");
    EXPECT_EQ(connector.ask("STREAM CONNECT ID=a DESTINATION=" + b_pub), "STREAM STATUS RESULT=OK");
    EXPECT_EQ(acceptor.line(), a_pub);
  }
};

// A SAM client's socket asks for the immediate acknowledgement after each read that took
// bytes, in command state and in a bridge, so a client writing without TCP_NODELAY never
// holds its next write for the kernel's delayed acknowledgement. The router's side of each
// socket last sent a reply, whose segment acknowledged all it had received, and is put
// into the mode in which the kernel delays acknowledgements (TCP_QUICKACK reads 0). The
// client then writes bytes the router reads without writing back on that socket (part of a
// command line; stream data for the other end). TCP_QUICKACK reads 1 after that only when
// the read asked for it: the kernel leaves that mode by itself no sooner than the delayed
// acknowledgement is due (40 ms or more after the bytes arrived).
TEST(SamBridge, ClientReadsAskForAnImmediateAcknowledgement) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  TwoSessions s(*r);
  Client con(*r), acc(*r);
  s.join(con, acc);
  Client commands(*r);
  ASSERT_EQ(r->sam_clients.back().state, SamClientState::Command);
  const auto quickack = [](int fd) { return test_support::tcp_option(fd, TCP_QUICKACK); };
  const auto inbuf_of_last = [&] {
    const Bytes& in = r->sam_clients.back().inbuf;
    return std::string(in.begin(), in.end());
  };
  struct Case {
    const char* name;
    Client& writer;
    int router_fd;
    std::string bytes;
    std::function<bool()> read;  // true once the router has read the bytes
  };
  const Case cases[] = {
      {"part of a command line", commands, r->sam_clients.back().socket.fd, "PING par",
       [&] { return inbuf_of_last() == "PING par"; }},
      {"stream data from the connector", con, r->bridges[0].socket_a.fd, "to the acceptor",
       [&] {
         acc.pull();
         return acc.received == "to the acceptor";
       }},
      {"stream data from the acceptor", acc, r->bridges[0].socket_b.fd, "to the connector",
       [&] {
         con.pull();
         return con.received == "to the connector";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ondrel_i2p_net_tcp_set_quickack(c.router_fd, 0), 0);
    ASSERT_EQ(quickack(c.router_fd), 0);
    ASSERT_EQ(c.writer.write_some(c.bytes), c.bytes.size());
    ASSERT_TRUE(step_until(*r, c.read));
    EXPECT_EQ(quickack(c.router_fd), 1);
  }
}

TEST(SamBridge, AClosedControlConnectionEndsItsSessionsAndTheirStreams) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  Client ctl_a(*r), ctl_b(*r);
  ASSERT_TRUE(ctl_a.ask("SESSION CREATE ID=a")->starts_with("SESSION STATUS RESULT=OK DESTINATION="));
  ASSERT_TRUE(ctl_b.ask("SESSION CREATE ID=b")->starts_with("SESSION STATUS RESULT=OK DESTINATION="));
  const common::Hash a_hash = Router::find_session_by_id(r->sessions, "a")->dest_hash;
  const std::string a_pub = Router::find_session_by_id(r->sessions, "a")->public_b64;
  const std::string b_pub = Router::find_session_by_id(r->sessions, "b")->public_b64;
  EXPECT_TRUE(r->netdb.get_lease_set2(a_hash, ntcp2_net::read_now().wall_s()));

  Client acc(*r), con(*r), waiting(*r);
  ASSERT_EQ(acc.ask("STREAM ACCEPT ID=b"), "STREAM STATUS RESULT=OK");
  ASSERT_EQ(con.ask("STREAM CONNECT ID=a DESTINATION=" + b_pub), "STREAM STATUS RESULT=OK");
  ASSERT_EQ(acc.line(), a_pub);
  ASSERT_EQ(waiting.ask("STREAM ACCEPT ID=a"), "STREAM STATUS RESULT=OK");
  con.send("before");
  EXPECT_TRUE(step_until(*r, [&] { return acc.pull() && acc.received == "before"; }));
  EXPECT_EQ(r->bridges.size(), 1u);
  EXPECT_EQ(r->sam_clients.size(), 3u);  // the bridged clients' records are gone

  ctl_a.close();
  EXPECT_TRUE(step_until(*r, [&] { return Router::find_session_by_id(r->sessions, "a") == nullptr; }));
  EXPECT_FALSE(r->netdb.get_lease_set2(a_hash, ntcp2_net::read_now().wall_s()));
  // The stream of the session and the client accepting on it are closed.
  EXPECT_TRUE(con.closed_by_router());
  EXPECT_TRUE(acc.closed_by_router());
  EXPECT_TRUE(waiting.closed_by_router());
  EXPECT_TRUE(r->bridges.empty());
  EXPECT_TRUE(Router::find_session_by_id(r->sessions, "b") != nullptr);
  EXPECT_EQ(r->sam_clients.size(), 1u);  // ctl_b

  // The id is free again.
  Client again(*r);
  EXPECT_TRUE(again.ask("SESSION CREATE ID=a")->starts_with("SESSION STATUS RESULT=OK DESTINATION="));
  EXPECT_EQ(again.ask("SESSION CREATE ID=b"), "SESSION STATUS RESULT=DUPLICATED_ID");
}

TEST(SamBridge, AClientThatStopsReadingHoldsUpOnlyItsOwnBridge) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  TwoSessions s(*r);
  Client con1(*r, 0, 65536), acc1(*r, 4096), con2(*r), acc2(*r);
  s.join(con1, acc1);
  s.join(con2, acc2);
  ASSERT_EQ(r->bridges.size(), 2u);
  acc1.received.clear();

  // acc1 reads nothing from here on while con1 writes all it can; 4 MiB go through the
  // other bridge meanwhile.
  std::string payload(4 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 31 + 7) % 253);
  const std::string chunk(64 * 1024, 'z');
  std::size_t con1_written = 0, sent = 0;
  int passes = 0;
  // Writes all that con1's socket takes now; the count.
  auto fill_con1 = [&] {
    std::size_t total = 0;
    for (std::size_t n = 1; n > 0; total += n) n = con1.write_some(chunk);
    con1_written += total;
    return total;
  };
  EXPECT_TRUE(step_until(*r, [&] {
    fill_con1();
    sent += con2.write_some(std::string_view(payload).substr(sent));
    acc2.pull();
    ++passes;
    return acc2.received.size() >= payload.size();
  }));
  EXPECT_EQ(acc2.received, payload) << "after " << passes << " passes";

  // The stalled bridge stops taking bytes from its writer once its queue is full, and the
  // writer then fills its socket buffers and is held back by them: the router reads con1
  // only while the queue has room, so from there nothing moves while acc1 does not read.
  EXPECT_TRUE(step_until(*r, [&] { return fill_con1() == 0 && r->bridges[0].to_b.size() >= kLocalQueueCapacity; }))
      << r->bridges[0].to_b.size() << " bytes queued for acc1";
  EXPECT_EQ(r->bridges[0].to_b.size(), kLocalQueueCapacity);
  EXPECT_GT(con1_written, kLocalQueueCapacity);

  // Once acc1 reads again, every byte con1 wrote arrives.
  EXPECT_TRUE(step_until(*r, [&] {
    acc1.pull();
    return acc1.received.size() >= con1_written;
  }));
  EXPECT_EQ(acc1.received, std::string(con1_written / chunk.size() * chunk.size(), 'z') +
                               std::string(con1_written % chunk.size(), 'z'));
}

TEST(SamBridge, AClientThatDoesNotReadItsRepliesIsClosed) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  Client flood(*r, 4096);
  Client other(*r);
  const std::string ping = "PING K=" + std::string(60000, 'x') + "\n";
  std::size_t written = 0;
  int passes = 0;
  const bool closed = step_until(*r, [&] {
    ++passes;
    written += flood.write_some(std::string_view(ping).substr(written % ping.size()));
    return r->sam_clients.size() == 1;
  });
  EXPECT_TRUE(closed) << "written " << written << " in " << passes << " passes";
  // Meanwhile and afterwards other clients are answered.
  EXPECT_EQ(other.ask("PING still"), "PONG still");
}

TEST(SamBridge, LinesUpTo64KiBAreAnsweredLongerOnesCloseTheClient) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  const std::string longest = "PING K=" + std::string(kMaxSamLine - 7, 'v');
  ASSERT_EQ(longest.size(), kMaxSamLine);
  Client fits(*r);
  EXPECT_EQ(fits.ask(longest), "PONG K=" + std::string(kMaxSamLine - 7, 'v'));

  for (const std::string& sent : {std::string(kMaxSamLine + 1, 'a'), longest + "w\n"}) {
    Client too_long(*r);
    too_long.send(sent);
    EXPECT_TRUE(too_long.closed_by_router());
    EXPECT_EQ(too_long.received, "");
  }
  EXPECT_EQ(fits.ask("PING"), "PONG");
}

TEST(SamBridge, BytesBehindTheCommandLinesGoFirst) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  TwoSessions s(*r);
  Client acc(*r), con(*r);
  acc.send("STREAM ACCEPT ID=b\nfrom the acceptor ");
  ASSERT_EQ(acc.line(), "STREAM STATUS RESULT=OK");
  // Read together with the command line, the bytes wait in the client's record.
  auto waiting_bytes = [&] {
    for (const SamClientConn& c : r->sam_clients) {
      if (c.state == SamClientState::Accepting) return std::string(c.inbuf.begin(), c.inbuf.end());
    }
    return std::string("<no accepting client>");
  };
  ASSERT_TRUE(step_until(*r, [&] { return waiting_bytes() == "from the acceptor "; })) << waiting_bytes();
  con.send("STREAM CONNECT ID=a DESTINATION=" + s.b_pub + "\nfrom the connector ");
  ASSERT_EQ(con.line(), "STREAM STATUS RESULT=OK");
  ASSERT_EQ(acc.line(), s.a_pub);
  acc.send("and later");
  con.send("and later");
  EXPECT_TRUE(step_until(*r, [&] {
    acc.pull();
    con.pull();
    return acc.received.size() >= 28 && con.received.size() >= 27;
  }));
  EXPECT_EQ(con.received, "from the acceptor and later");
  EXPECT_EQ(acc.received, "from the connector and later");
}

TEST(SamBridge, AHalfClosedStreamFlowsTheOtherWayUntilBothEnd) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  TwoSessions s(*r);
  Client con(*r), acc(*r);
  s.join(con, acc);
  con.send("last words");
  con.shutdown_write();
  EXPECT_TRUE(acc.closed_by_router());  // the end of con's input reaches acc
  EXPECT_EQ(acc.received, "last words");
  acc.send("an answer");
  EXPECT_TRUE(step_until(*r, [&] {
    con.pull();
    return con.received == "an answer";
  }));
  EXPECT_EQ(r->bridges.size(), 1u);
  acc.close();
  EXPECT_TRUE(con.closed_by_router());
  EXPECT_TRUE(step_until(*r, [&] { return r->bridges.empty(); }));
}

TEST(SamBridge, TheFirstAcceptingClientIsPairedAndSilentOnesHearNothing) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  TwoSessions s(*r);
  Client first(*r), second(*r), con(*r);
  first.send("STREAM ACCEPT ID=b SILENT=TRUE\n");
  ASSERT_EQ(second.ask("STREAM ACCEPT ID=b"), "STREAM STATUS RESULT=OK");
  ASSERT_EQ(con.ask("STREAM CONNECT ID=a DESTINATION=" + s.b_pub), "STREAM STATUS RESULT=OK");
  con.send("data");
  EXPECT_TRUE(step_until(*r, [&] {
    first.pull();
    return first.received.size() >= 4;
  }));
  EXPECT_EQ(first.received, "data");  // no status line, no destination line
  second.pull();
  EXPECT_EQ(second.received, "");
  ASSERT_EQ(r->sam_clients.size(), 2u);  // the control connection and the second acceptor
  EXPECT_EQ(r->sam_clients[1].state, SamClientState::Accepting);
}

// A destination of another router whose LeaseSet2 is known but which never answers: the
// connect is not answered OK, and once the connect time-out has passed (time passed in)
// the client gets CANT_REACH_PEER and is closed; with SILENT=true only closed.
TEST(SamBridge, RemoteConnectToADeadDestinationTimesOut) {
  for (const bool silent : {false, true}) {
    auto r = loopback_router();
    ASSERT_TRUE(r);
    TwoSessions s(*r);
    // Built and stored by the router itself for a session that is then ended.
    Client ctl(*r);
    ASSERT_TRUE(ctl.ask("SESSION CREATE ID=remote")->starts_with("SESSION STATUS RESULT=OK"));
    SamSession remote = *Router::find_session_by_id(r->sessions, "remote");
    auto ls = r->build_session_leaseset2(remote, ntcp2_net::read_now());
    ASSERT_TRUE(ls);
    ctl.close();
    ASSERT_TRUE(step_until(*r, [&] { return Router::find_session_by_id(r->sessions, "remote") == nullptr; }));
    ASSERT_TRUE(r->netdb.store_lease_set2(*ls, ntcp2_net::read_now().wall_s()));

    Client con(*r);
    con.send(std::string("STREAM CONNECT ID=a DESTINATION=") + remote.public_b64 + (silent ? " SILENT=true" : "") +
             "\n");
    ASSERT_TRUE(step_until(*r, [&] { return r->remote_bridges.size() == 1; }));
    // The SYN is out: nothing but the peer's answer or the connect limit moves the bridge on.
    ASSERT_TRUE(step_until(*r, [&] {
      const std::vector<streaming::ConnectionPtr>& opened =
          Router::find_session_by_id(r->sessions, "a")->streams->connections;
      return opened.size() == 1 && opened[0]->handed_on;
    }));
    con.pull();
    EXPECT_EQ(con.received, "");  // no OK before the stream stands
    EXPECT_FALSE(con.eof);
    EXPECT_EQ(r->remote_bridges[0].state, RemoteBridgeState::Connecting);

    const ntcp2_net::Now later = ntcp2_net::read_now().after(12001);
    const auto at_later = [&] { return later; };
    EXPECT_TRUE(step_until(
        *r,
        [&] {
          con.pull();
          return con.eof;
        },
        kStepLimitMs, at_later));
    EXPECT_EQ(con.received, silent ? "" : "STREAM STATUS RESULT=CANT_REACH_PEER\n");
    EXPECT_TRUE(r->sessions[0].streams->connections.empty() && r->sessions[1].streams->connections.empty());
    // The socket goes once the client has hung up.
    con.close();
    EXPECT_TRUE(step_until(*r, [&] { return r->remote_bridges.empty(); }, kStepLimitMs, at_later));
  }
}

// A private key is the Destination, its 32-byte X25519 key and its 32-byte Ed25519 seed, for
// every kind of key DEST GENERATE makes. Anything shorter, down to the public Destination
// alone (which anyone can read from the NetDB), is no private key: INVALID_KEY, and no session
// claims the Destination. The whole key gives a session with its keys.
TEST(SamBridge, APrivateKeyShorterThanItsLayoutIsRefused) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  Client c(*r);
  // Every SIGNATURE_TYPE DEST GENERATE answers with a key; the others are refused (below).
  for (const std::string asked : {"", " SIGNATURE_TYPE=7", " SIGNATURE_TYPE=EdDSA_SHA512_Ed25519"}) {
    SCOPED_TRACE("DEST GENERATE" + asked);
    const std::string dest = *c.ask("DEST GENERATE" + asked);
    const Bytes pub = encoding::base64_decode(value_of(dest, "PUB")).value();
    const Bytes priv = encoding::base64_decode(value_of(dest, "PRIV")).value();
    ASSERT_EQ(priv.size(), pub.size() + 64);
    ASSERT_TRUE(std::equal(pub.begin(), pub.end(), priv.begin()));
    for (std::size_t key_bytes = 0; key_bytes < 64; ++key_bytes) {
      SCOPED_TRACE(key_bytes);
      const std::string value = encoding::base64_encode(ByteView(priv).first(pub.size() + key_bytes));
      EXPECT_EQ(c.ask("SESSION CREATE STYLE=STREAM ID=claim DESTINATION=" + value),
                "SESSION STATUS RESULT=INVALID_KEY");
      EXPECT_TRUE(r->sessions.empty());
    }
    EXPECT_EQ(c.ask("NAMING LOOKUP NAME=ME"), "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=ME");
  }
  auto t = generate_transient_destination();
  ASSERT_TRUE(t);
  EXPECT_EQ(c.ask("SESSION CREATE STYLE=STREAM ID=claim DESTINATION=" + t->public_b64),
            "SESSION STATUS RESULT=INVALID_KEY");
  EXPECT_TRUE(r->sessions.empty());

  ASSERT_EQ(c.ask("SESSION CREATE ID=private DESTINATION=" + t->private_b64),
            "SESSION STATUS RESULT=OK DESTINATION=" + t->private_b64);
  const SamSession* s = Router::find_session_by_id(r->sessions, "private");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->public_b64, t->public_b64);
  // The seed read back from the private key: the session signs as the seed does.
  ASSERT_TRUE(s->signing_key);
  EXPECT_EQ(crypto::ed25519_sign(*s->signing_key, as_bytes("leaseset")),
            crypto::ed25519_sign(t->signing_key, as_bytes("leaseset")).value());
  EXPECT_EQ(s->x25519_public, t->encryption_keypair.public_key);
  ASSERT_TRUE(s->ratchet);
  EXPECT_EQ(s->ratchet->static_keypair.public_key, t->encryption_keypair.public_key);
  EXPECT_EQ(s->b32_address, s->dest_hash.to_b32_address());
  EXPECT_TRUE(r->netdb.get_lease_set2(s->dest_hash, ntcp2_net::read_now().wall_s()));
}

// The signing type a Destination's certificate names, read from its bytes: a Key
// certificate (type 5) carries it in its first two payload bytes; any other certificate
// means DSA_SHA1 (0). -1 when the text is no Destination.
int certificate_signing_type(const std::string& b64) {
  const auto bytes = encoding::base64_decode(b64);
  if (!bytes || bytes->size() < 387) return -1;
  const Bytes& b = *bytes;
  if (b[384] != 5) return 0;
  if (b.size() < 389) return -1;
  return b[387] * 256 + b[388];
}

// DEST GENERATE and SESSION CREATE with a transient destination make Ed25519 keys only:
// asked for that type, by code or by name, or for no type, they answer OK with a key
// whose certificate names type 7; asked for any other type they answer I2P_ERROR naming
// it, and no session is made.
TEST(SamBridge, SignatureTypeOtherThanEd25519IsRefusedByBothCommands) {
  const std::string only = " is not supported; only EdDSA_SHA512_Ed25519 (7) is\"";
  struct Case {
    std::string pair;     // the SIGNATURE_TYPE pair as written, "" for none
    std::string message;  // the quoted MESSAGE of the refusal, "" for OK
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"SIGNATURE_TYPE=7", ""},
      {"SIGNATURE_TYPE=EdDSA_SHA512_Ed25519", ""},
      {"SIGNATURE_TYPE=0", "\"SIGNATURE_TYPE=0 (DSA_SHA1)" + only},
      {"SIGNATURE_TYPE=1", "\"SIGNATURE_TYPE=1 (ECDSA_SHA256_P256)" + only},
      {"SIGNATURE_TYPE=ECDSA_SHA256_P256", "\"SIGNATURE_TYPE=ECDSA_SHA256_P256 (1)" + only},
      {"SIGNATURE_TYPE=2", "\"SIGNATURE_TYPE=2 (ECDSA_SHA384_P384)" + only},
      {"SIGNATURE_TYPE=3", "\"SIGNATURE_TYPE=3 (ECDSA_SHA512_P521)" + only},
      {"SIGNATURE_TYPE=4", "\"SIGNATURE_TYPE=4 (RSA_SHA256_2048)" + only},
      {"SIGNATURE_TYPE=5", "\"SIGNATURE_TYPE=5 (RSA_SHA384_3072)" + only},
      {"SIGNATURE_TYPE=6", "\"SIGNATURE_TYPE=6 (RSA_SHA512_4096)" + only},
      {"SIGNATURE_TYPE=8", "\"SIGNATURE_TYPE=8 (EdDSA_SHA512_Ed25519ph)" + only},
      {"SIGNATURE_TYPE=11", "\"SIGNATURE_TYPE=11 (RedDSA_SHA512_Ed25519)" + only},
      {"SIGNATURE_TYPE=eddsa_sha512_ed25519", "\"SIGNATURE_TYPE=eddsa_sha512_ed25519" + only},
      {"SIGNATURE_TYPE=99", "\"SIGNATURE_TYPE=99" + only},
      {"SIGNATURE_TYPE=foo", "\"SIGNATURE_TYPE=foo" + only},
      // The value comes back in the message, escaped as SAM escapes quotes.
      {"SIGNATURE_TYPE=\"a\\\"b\"", "\"SIGNATURE_TYPE=a\\\"b" + only},
  };
  auto r = loopback_router();
  ASSERT_TRUE(r);
  Client c(*r);
  int n = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.pair);
    const std::string dest = *c.ask("DEST GENERATE " + t.pair);
    std::string id = "s";
    id += std::to_string(n++);
    const std::string session = *c.ask("SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT " + t.pair);
    if (!t.message.empty()) {
      EXPECT_EQ(dest, "DEST REPLY RESULT=I2P_ERROR MESSAGE=" + t.message);
      EXPECT_EQ(session, "SESSION STATUS RESULT=I2P_ERROR MESSAGE=" + t.message);
      EXPECT_EQ(Router::find_session_by_id(r->sessions, id), nullptr);
      continue;
    }
    ASSERT_TRUE(dest.starts_with("DEST REPLY PUB=")) << dest;
    EXPECT_EQ(certificate_signing_type(value_of(dest, "PUB")), 7);
    EXPECT_EQ(certificate_signing_type(value_of(dest, "PRIV")), 7);
    ASSERT_TRUE(session.starts_with("SESSION STATUS RESULT=OK DESTINATION=")) << session;
    EXPECT_EQ(certificate_signing_type(value_of(session, "DESTINATION")), 7);
    EXPECT_NE(Router::find_session_by_id(r->sessions, id), nullptr);
  }
  // Without DESTINATION the session is transient too, and of type 7.
  const std::string bare = *c.ask("SESSION CREATE ID=bare");
  EXPECT_EQ(certificate_signing_type(value_of(bare, "DESTINATION")), 7) << bare;
  EXPECT_TRUE(c.ask("SESSION CREATE ID=bare2 SIGNATURE_TYPE=1")->starts_with("SESSION STATUS RESULT=I2P_ERROR"));
}

// A saved private key is the Destination, its 32-byte X25519 key and its 32-byte Ed25519
// seed. A key of another signature type is refused with its type named, and bytes in
// another layout (a 256-byte encryption key before the seed, an offline-signed key) are
// refused as a key that does not match its Destination; none is read into a session.
TEST(SamBridge, SavedKeysOfAnotherTypeOrLayoutAreRefusedNotMisread) {
  auto t = generate_transient_destination();
  ASSERT_TRUE(t);
  const Bytes ours = encoding::base64_decode(t->private_b64).value();
  const std::size_t dest_size = ours.size() - 64;
  const Bytes dest(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(dest_size));
  const Bytes seed(ours.end() - 32, ours.end());
  const Bytes filler = ntcp2_net::random_bytes(384 + 256 + 32).value();
  const auto cat = [](std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return encoding::base64_encode(out);
  };
  const ByteView keys_area = ByteView(filler).first(384);
  const Bytes null_cert = {0, 0, 0};
  const Bytes ecdsa_cert = {5, 0, 4, 0, 1, 0, 0};
  const Bytes ed25519_elgamal_cert = {5, 0, 4, 0, 7, 0, 0};
  const std::string only = " is not supported; only EdDSA_SHA512_Ed25519 (7) is\"";
  struct Case {
    const char* name;
    std::string key;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"DSA_SHA1: ElGamal key and 20-byte DSA key", cat({keys_area, null_cert, ByteView(filler).subspan(384, 276)}),
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"a private key of signature type DSA_SHA1 (0)" + only},
      {"ECDSA_SHA256_P256", cat({keys_area, ecdsa_cert, ByteView(filler).subspan(384, 288)}),
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"a private key of signature type ECDSA_SHA256_P256 (1)" + only},
      {"Ed25519 after a 256-byte ElGamal key", cat({dest, ByteView(filler).subspan(384, 256), seed}),
       "SESSION STATUS RESULT=INVALID_KEY MESSAGE=\"the Ed25519 seed of the private key does not belong to its "
       "Destination\""},
      {"Ed25519 with a key area of another seed", cat({keys_area, ed25519_elgamal_cert, ByteView(ours).last(64)}),
       "SESSION STATUS RESULT=INVALID_KEY MESSAGE=\"the Ed25519 seed of the private key does not belong to its "
       "Destination\""},
      // An offline-signed key: its signing key is all zeros, and the offline section follows
      // (expiry, transient type 7, transient public key, signature, transient private key).
      {"Ed25519 offline-signed",
       cat({dest, ByteView(ours).subspan(dest_size, 32), Bytes(32, 0), Bytes{0x7f, 0, 0, 0, 0, 7},
            ByteView(filler).first(32 + 64 + 32)}),
       "SESSION STATUS RESULT=INVALID_KEY MESSAGE=\"the Ed25519 seed of the private key does not belong to its "
       "Destination\""},
  };
  auto r = loopback_router();
  ASSERT_TRUE(r);
  Client c(*r);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.ask("SESSION CREATE STYLE=STREAM ID=saved DESTINATION=" + k.key), k.reply);
    EXPECT_TRUE(r->sessions.empty());
  }
  // The layout this bridge hands out is read.
  EXPECT_EQ(c.ask("SESSION CREATE STYLE=STREAM ID=saved DESTINATION=" + t->private_b64),
            "SESSION STATUS RESULT=OK DESTINATION=" + t->private_b64);
}

TEST(SamBridge, SocketWantsNameOnlySocketsAStepCouldMoveOn) {
  auto r = loopback_router();
  ASSERT_TRUE(r);
  TwoSessions s(*r);
  Client acc(*r), con(*r), waiting(*r, 4096);
  s.join(con, acc);
  ASSERT_EQ(waiting.ask("STREAM ACCEPT ID=b"), "STREAM STATUS RESULT=OK");
  auto wants = [&] {
    std::vector<SocketWant> out;
    r->append_services_socket_wants(out);
    return out;
  };
  // The control connection is read; the accepting client is not; both bridge sides are.
  std::vector<SocketWant> w = wants();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].fd, r->sam_clients[0].socket.fd);
  EXPECT_TRUE(w[0].read && !w[0].write);
  EXPECT_EQ(w[1].fd, r->bridges[0].socket_a.fd);
  EXPECT_EQ(w[2].fd, r->bridges[0].socket_b.fd);
  EXPECT_TRUE(w[1].read && !w[1].write && w[2].read && !w[2].write);

  // Bytes queued for B make it wanted for writing; a full queue stops A being read.
  StreamBridge& b = r->bridges[0];
  b.to_b.append(Bytes(kLocalQueueCapacity, 1));
  w = wants();
  ASSERT_EQ(w.size(), 2u);  // A is neither read nor written
  EXPECT_EQ(w[1].fd, b.socket_b.fd);
  EXPECT_TRUE(w[1].read && w[1].write);
  b.to_b.clear();
  b.a_done = true;
  w = wants();
  ASSERT_EQ(w.size(), 2u);  // A has nothing more to give and nothing to take
  EXPECT_EQ(w[1].fd, b.socket_b.fd);
}

TEST(SamLines, PopLineFromBuf) {
  struct Case {
    std::string buffer;
    std::optional<std::string> line;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"no line feed", std::nullopt, "no line feed"},
      {"one\ntwo\n", "one", "two\n"},
      {"crlf\r\nx", "crlf", "x"},
      {"two crs\r\r\n", "two crs\r", ""},
      {"\n", "", ""},
      {"\r\n", "", ""},
      {"bad \xff utf8\nnext", "", "next"},
      {"caf\xc3\xa9\n", "caf\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    Bytes buf(c.buffer.begin(), c.buffer.end());
    EXPECT_EQ(pop_line_from_buf(buf), c.line) << c.buffer;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), c.rest) << c.buffer;
  }
}

// Lines taken at a cursor as the bytes arrive in pieces, the taken ones dropped after each
// piece, are the lines pop_line_from_buf takes from all the bytes, and what stays after a
// piece is what follows its last LF.
TEST(SamLines, ACursorTakesTheLinesPopLineFromBufTakes) {
  std::mt19937 rng(67);
  const std::string_view alphabet = "ab\r\n\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(rng() % 40, 'a');
    for (char& c : bytes) c = alphabet[rng() % alphabet.size()];
    Bytes whole(bytes.begin(), bytes.end());
    std::vector<std::string> popped;
    while (auto line = pop_line_from_buf(whole)) popped.push_back(*line);

    Bytes buf;
    SamLineCursor cursor;
    std::vector<std::string> taken;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 5, bytes.size() - at);
      buf.insert(buf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      while (const std::optional<std::size_t> lf = find_sam_line_end(buf, cursor)) {
        taken.push_back(take_sam_line(buf, cursor, *lf));
      }
      drop_taken_sam_lines(buf, cursor);
      const std::size_t last_lf = bytes.substr(0, at).rfind('\n');
      const std::string rest = last_lf == std::string::npos ? bytes.substr(0, at) : bytes.substr(last_lf + 1, at - last_lf - 1);
      ASSERT_EQ(std::string(buf.begin(), buf.end()), rest) << encoding::hex_encode(as_bytes(bytes));
    }
    EXPECT_EQ(taken, popped) << encoding::hex_encode(as_bytes(bytes));
    EXPECT_EQ(std::string(whole.begin(), whole.end()), std::string(buf.begin(), buf.end()));
  }
}

TEST(SamLines, ParseSamPort) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint32_t>> cases = {
      {std::nullopt, 0}, {"", 0},    {"80", 80}, {"0080", 80}, {"65535", 65535},   {"65536", 0},
      {"-1", 0},         {"80a", 0}, {" 80", 0}, {"0", 0},     {"99999999999", 0}, {"1", 1},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_sam_port(text), port) << text.value_or("<none>");
}

}  // namespace
}  // namespace router::sam_test
