// The reseed of a public router that cannot join, on the in-process test network: when rounds
// come (time passed in), what stops them, what one round does, and that the loop goes on
// serving while a download runs. A stand-in (tests/support/curl_stand_in.sh) takes curl's
// place; while it runs, time stands still and the loop waits on its pipes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntcp2_net/clock.h"
#include "ntcp2_net/https.h"
#include "ntcp2_net/poll_set.h"
#include "peers_test_util.h"
#include "router/router.h"
#include "tests/support/python_zip.h"
#include "tests/support/scratch.h"
#include "tests/support/su3_fixture.h"
#include "tests/support/test_network.h"

namespace router {
namespace {

using ntcp2_net::Now;
using test_support::TestNetwork;

const std::string kStandIn = std::string(ONDREL_SOURCE_DIR) + "/tests/support/curl_stand_in.sh";

std::string stand_in_url(const std::string& what) { return "https://stand-in.invalid/" + what; }

// One public router (or not) that knows no other, reseeding from the URLs through the stand-in.
TestNetwork lone_router(const std::vector<std::string>& urls, bool public_mode = true) {
  auto net = TestNetwork::create({.routers = 1, .public_mode = public_mode});
  EXPECT_TRUE(net) << to_string(net.error());
  if (!net) return TestNetwork();
  (*net)[0].reseed_retry.urls = urls;
  (*net)[0].reseed_retry.program = kStandIn;
  return std::move(*net);
}

// Passes of the router's loop at the instant now until done() holds; each idle pass waits on
// the router's sockets and the download's pipes. False when done() did not hold within 10 s of
// real time.
bool pass_until(Router& r, const Now& now, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    r.step(now, now.mono_ms + 100);
  }
  return true;
}

bool pass_until_download_ends(Router& r, const Now& now) {
  return pass_until(r, now, [&] { return !r.reseed_retry.download; });
}

// The router's first pass, then its pass a minute later, when its first round starts: that
// instant.
Now pass_to_first_round(Router& r) {
  const Now t0 = ntcp2_net::read_now();
  r.step_pass(t0);
  const Now at = t0.after(60'000);
  r.step_pass(at);
  return at;
}

// The lines the router prints while f runs.
std::vector<std::string> lines_while(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_of_text(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True once the process is no child of this one any more: its end was collected.
bool collected(int pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// An SU3 reseed bundle of RouterInfos signed here, on 127.0.0.<first_octet + i>.
Bytes bundle_of(std::size_t count, int first_octet) {
  std::vector<std::pair<std::string, Bytes>> files;
  std::string script;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "ri" + std::to_string(i) + ".dat";
    const std::string host = "127.0.0." + std::to_string(first_octet + static_cast<int>(i));
    files.emplace_back(name, peers_test::signed_router_info(host).to_bytes().value());
    script +=
        "z.write('" + name + "', 'routerInfo-" + std::to_string(i) + ".dat', compress_type=zipfile.ZIP_DEFLATED)\n";
  }
  const Bytes zip = test_support::python_zip(script, files);
  EXPECT_FALSE(zip.empty()) << "python3 could not write the archive";
  return test_support::make_su3(zip);
}

TEST(ReseedRetry, ARouterWithoutPeersReseedsAfterAMinuteThenEverTwiceAsLateUpToHalfAnHour) {
  const std::string url = stand_in_url("exit/6");
  TestNetwork net = lone_router({url});
  ASSERT_EQ(net.size(), 1u);
  Router& r = net[0];
  const Now t0 = ntcp2_net::read_now();
  // Seconds after the first pass at which a round starts, and the wait its line announces.
  struct Round {
    std::uint64_t at_s;
    std::uint64_t next_s;
  };
  const std::vector<Round> rounds = {{60, 120},    {180, 240},   {420, 480},  {900, 960},
                                     {1860, 1800}, {3660, 1800}, {5460, 1800}};
  const auto lines = lines_while([&] {
    r.step_pass(t0);
    for (const Round& round : rounds) {
      r.step_pass(t0.after(round.at_s * 1000 - 1));
      EXPECT_FALSE(r.reseed_retry.download) << round.at_s;
      const Now at = t0.after(round.at_s * 1000);
      r.step_pass(at);
      EXPECT_TRUE(r.reseed_retry.download) << round.at_s;
      EXPECT_TRUE(pass_until_download_ends(r, at)) << round.at_s;
    }
  });
  ASSERT_EQ(lines.size(), rounds.size());
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    EXPECT_EQ(lines[i], "[public] Reseed skipped (" + url + "): exit status 6: stand-in: (6) failed on purpose" +
                            "; next attempt in " + std::to_string(rounds[i].next_s) + " s");
  }
}

// Every reseed download, the start's and a round's, runs curl with the same arguments: "-q"
// first (no curl configuration file is read), "--globoff", and the bounds of the reseed.
TEST(ReseedRetry, StartAndRoundRunCurlWithTheReseedBounds) {
  EXPECT_EQ(kReseedDownloadLimits.max_bytes, 2'097'152u);
  EXPECT_EQ(kReseedDownloadLimits.max_ms, 25'000u);
  const std::string url = stand_in_url("args");
  const std::vector<std::string> expected = {"-q",          "--globoff",  "-fsSL",  "-A",
                                             "Wget/1.11.4", "--max-time", "25",     "--max-filesize",
                                             "2097152",     "--proto",    "=https", "--proto-redir",
                                             "=https",      url};
  TestNetwork net = lone_router({url});
  ASSERT_EQ(net.size(), 1u);
  Router& r = net[0];

  // The start's download, waited for; reseed_from_url runs the same and finds no SU3 bundle.
  auto body = ntcp2_net::fetch_https(url, kReseedDownloadLimits, r.reseed_retry.program);
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(lines_of_text(std::string(body->begin(), body->end())), expected);
  auto started = r.reseed_from_url(url);
  ASSERT_FALSE(started);
  EXPECT_EQ(reseed_failure_reason(started.error()), "invalid SU3 magic header (expected 'I2Psu3')");

  // A round's download, stepped here to its end before the router would import it.
  const Now at = pass_to_first_round(r);
  ASSERT_TRUE(r.reseed_retry.download);
  ntcp2_net::HttpsDownload& d = *r.reseed_retry.download;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!d.finished() && std::chrono::steady_clock::now() < limit) {
    if (d.step(at)) continue;
    ntcp2_net::PollSet set;
    d.add_pipes(set, 0);
    ASSERT_TRUE(set.wait(100));
  }
  ASSERT_TRUE(d.finished());
  ASSERT_TRUE(*d.outcome) << to_string(d.outcome->error());
  EXPECT_EQ(lines_of_text(std::string((*d.outcome)->begin(), (*d.outcome)->end())), expected);
}

TEST(ReseedRetry, NoneWithoutPublicMode) {
  TestNetwork net = lone_router({stand_in_url("exit/6")}, false);
  ASSERT_EQ(net.size(), 1u);
  Router& r = net[0];
  const Now t0 = ntcp2_net::read_now();
  for (std::uint64_t ms : {0, 60'000, 3'600'000, 86'400'000}) {
    r.step_pass(t0.after(ms));
    EXPECT_FALSE(r.reseed_retry.download) << ms;
  }
  EXPECT_EQ(next_reseed_wake_ms(r, t0), kNoWakeDeadline);
}

TEST(ReseedRetry, NoneWhileALinkIsUpAndAMinuteAfterItIsLost) {
  auto created = TestNetwork::create({.routers = 2, .public_mode = true});
  ASSERT_TRUE(created) << to_string(created.error());
  TestNetwork net = std::move(*created);
  Router& r = net[0];
  r.reseed_retry.urls = {stand_in_url("exit/6")};
  r.reseed_retry.program = kStandIn;
  ASSERT_TRUE(net.run_until([&] { return !r.peer_sessions.empty() && r.pending_dials.empty(); }, 10'000));

  // The link is all that holds it back: one other router known, no dial.
  const Now t = ntcp2_net::read_now();
  for (std::uint64_t ms : {0, 60'000, 3'600'000}) {
    EXPECT_FALSE(r.step_reseed_retry(t.after(ms))) << ms;
    EXPECT_FALSE(r.reseed_retry.download) << ms;
  }
  EXPECT_EQ(next_reseed_wake_ms(r, t), kNoWakeDeadline);

  r.peer_sessions.clear();
  const Now lost = t.after(3'600'000);
  r.step_reseed_retry(lost);
  EXPECT_EQ(next_reseed_wake_ms(r, lost), lost.mono_ms + 60'000);
  r.step_reseed_retry(lost.after(59'999));
  EXPECT_FALSE(r.reseed_retry.download);
  const auto lines = lines_while([&] {
    EXPECT_TRUE(r.step_reseed_retry(lost.after(60'000)));
    EXPECT_TRUE(r.reseed_retry.download);
    EXPECT_TRUE(pass_until_download_ends(r, lost.after(60'000)));
  });
  EXPECT_EQ(lines.size(), 1u);
}

TEST(ReseedRetry, ADueRoundWaitsForADialAndIsNotNeededWithTwentyRoutersToDial) {
  struct Case {
    const char* name;
    std::size_t dialable;   // routers on 127.0.0.x
    std::size_t elsewhere;  // routers on IPv6 addresses, which are never dialled
    bool dialling;
    bool round;
  };
  const Case cases[] = {
      {"nothing known", 0, 0, false, true},
      {"a dial in progress", 0, 0, true, false},
      {"19 routers to dial", 19, 0, false, true},
      {"20 routers to dial", 20, 0, false, false},
      {"20 routers, none to dial", 0, 20, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net = lone_router({stand_in_url("hang")});
    ASSERT_EQ(net.size(), 1u);
    Router& r = net[0];
    for (std::size_t i = 0; i < c.dialable; ++i) {
      ASSERT_TRUE(r.netdb.store_router_info(peers_test::signed_router_info("127.0.0." + std::to_string(10 + i))));
    }
    for (std::size_t i = 0; i < c.elsewhere; ++i) {
      ASSERT_TRUE(r.netdb.store_router_info(peers_test::signed_router_info("2a00:1450::" + std::to_string(10 + i))));
    }
    if (c.dialling) r.pending_dials.emplace_back();
    const Now t0 = ntcp2_net::read_now();
    r.step_reseed_retry(t0);
    EXPECT_EQ(r.step_reseed_retry(t0.after(60'000)), c.round);
    EXPECT_EQ(r.reseed_retry.download.has_value(), c.round);
    if (c.dialling) {
      // The round looks again a moment later, and comes once the dial is over.
      EXPECT_EQ(next_reseed_wake_ms(r, t0.after(60'000)), t0.mono_ms + 61'500);
      r.pending_dials.clear();
      r.step_reseed_retry(t0.after(61'499));
      EXPECT_FALSE(r.reseed_retry.download);
      r.step_reseed_retry(t0.after(61'500));
      EXPECT_TRUE(r.reseed_retry.download);
    }
  }
}

TEST(ReseedRetry, ARoundTriesTheUrlsInOrderUntilTwentyRoutersCameIn) {
  test_support::ScratchDir dir("bundles");
  const std::string few = (dir.path() / "few.su3").string();
  const std::string many = (dir.path() / "many.su3").string();
  for (const auto& [path, bundle] : {std::pair{few, bundle_of(3, 10)}, std::pair{many, bundle_of(20, 20)}}) {
    test_support::write_file(path, std::string(bundle.begin(), bundle.end()));
  }
  const std::string failing = stand_in_url("exit/6");
  const std::string too_long = stand_in_url("bytes/2097153");
  const std::string not_su3 = stand_in_url("bytes/2097152");  // the longest body taken
  const std::string few_url = stand_in_url("file" + few);
  const std::string many_url = stand_in_url("file" + many);

  TestNetwork net = lone_router({failing, too_long, not_su3, few_url, few_url});
  ASSERT_EQ(net.size(), 1u);
  Router& r = net[0];
  const Now t0 = ntcp2_net::read_now();
  r.step_pass(t0);
  const Now first = t0.after(60'000);
  auto lines = lines_while([&] {
    r.step_pass(first);
    EXPECT_TRUE(pass_until_download_ends(r, first));
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[public] Reseed skipped (" + failing + "): exit status 6: stand-in: (6) failed on purpose",
                       "[public] Reseed skipped (" + too_long + "): more than 2097152 bytes",
                       "[public] Reseed skipped (" + not_su3 + "): invalid SU3 magic header (expected 'I2Psu3')",
                       "[public] Reseeded 3 peer(s) from " + few_url,
                       "[public] Reseeded 0 peer(s) from " + few_url + "; next attempt in 120 s",
                   }));
  EXPECT_EQ(r.netdb.router_infos().size(), 4u);

  // The next round stops once 20 came in; with that many to dial no round follows. (The
  // passes above dialled the three new routers, where nobody listens; such a dial would hold
  // the round back.)
  r.pending_dials.clear();
  r.reseed_retry.urls = {many_url, failing};
  const Now second = first.after(120'000);
  lines = lines_while([&] {
    r.step_reseed_retry(second);
    EXPECT_TRUE(pass_until_download_ends(r, second));
    r.step_reseed_retry(second.after(240'000));
  });
  EXPECT_EQ(lines, std::vector<std::string>{"[public] Reseeded 20 peer(s) from " + many_url});
  EXPECT_EQ(r.netdb.router_infos().size(), 24u);
  EXPECT_FALSE(r.reseed_retry.download);
}

TEST(ReseedRetry, TheLoopServesASamClientWhileADownloadHangs) {
  const std::string url = stand_in_url("hang");
  TestNetwork net = lone_router({url});
  ASSERT_EQ(net.size(), 1u);
  Router& r = net[0];
  const Now at = pass_to_first_round(r);
  ASSERT_TRUE(r.reseed_retry.download);
  const int pid = r.reseed_retry.download->program.pid();

  // The wait watches both pipes, and ends at the download's deadline at the latest.
  ntcp2_net::PollSet set;
  r.collect_poll_fds(set);
  std::size_t pipes = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set.tags[i] == static_cast<std::uint8_t>(PollKind::ReseedDownload)) ++pipes;
  }
  EXPECT_EQ(pipes, 2u);
  EXPECT_EQ(next_reseed_wake_ms(r, at), at.mono_ms + 25'000);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(r.sam_listener.port));
  a.sin_addr.s_addr = htonl(0x7f000001);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string hello = "HELLO VERSION MIN=3.0 MAX=3.3\n";
  ASSERT_EQ(::send(client, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  std::string reply;
  EXPECT_TRUE(pass_until(r, at, [&] {
    char buf[256];
    const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
    return reply.find('\n') != std::string::npos;
  }));
  ::close(client);
  EXPECT_EQ(reply, "HELLO REPLY RESULT=OK VERSION=3.3\n");
  ASSERT_TRUE(r.reseed_retry.download);
  EXPECT_FALSE(r.reseed_retry.download->finished());

  r.step_pass(at.after(24'999));
  EXPECT_TRUE(r.reseed_retry.download);
  const Now late = at.after(25'000);
  const auto lines = lines_while([&] {
    r.step_pass(late);
    EXPECT_TRUE(pass_until_download_ends(r, late));
  });
  EXPECT_EQ(lines, std::vector<std::string>{"[public] Reseed skipped (" + url +
                                            "): still running after 25 s; next attempt in 120 s"});
  EXPECT_TRUE(collected(pid));
}

// A program that closed its pipes wakes nothing: the loop's wait ends for the download's own
// look at it, well before the maintenance's.
TEST(ReseedRetry, TheWaitEndsForTheDownloadsOwnTimer) {
  TestNetwork net = lone_router({stand_in_url("quiet")});
  ASSERT_EQ(net.size(), 1u);
  Router& r = net[0];
  const Now at = pass_to_first_round(r);
  ASSERT_TRUE(r.reseed_retry.download);
  const ntcp2_net::HttpsDownload& d = *r.reseed_retry.download;
  ASSERT_TRUE(pass_until(r, at, [&] { return !d.body_pipe.is_open() && !d.message_pipe.is_open(); }));
  ASSERT_TRUE(r.reseed_retry.download->next_wake_ms());
  const std::uint64_t look = *r.reseed_retry.download->next_wake_ms();
  EXPECT_LT(look, at.mono_ms + 1'500);
  EXPECT_EQ(r.next_wake_ms(at), look);
}

TEST(ReseedRetry, CloseEndsARunningDownload) {
  TestNetwork net = lone_router({stand_in_url("hang")});
  ASSERT_EQ(net.size(), 1u);
  Router& r = net[0];
  pass_to_first_round(r);
  ASSERT_TRUE(r.reseed_retry.download);
  const int pid = r.reseed_retry.download->program.pid();
  EXPECT_FALSE(collected(pid));
  r.close();
  EXPECT_FALSE(r.reseed_retry.download);
  EXPECT_TRUE(collected(pid));
}

}  // namespace
}  // namespace router
