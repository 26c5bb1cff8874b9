/*
 * Checks the router program's start-up layer: the one-line status summary, the banner, the
 * built-in alias and reseed tables, and how start_router turns Settings into a running router or a
 * printed failure. Most cases set port 0 so the kernel picks free loopback ports, start a router,
 * inspect its fields or captured standard output, and close it so the next case can bind again.
 * Failure cases rely on a port held by the test and on a scratch folder whose listing must be
 * unchanged afterwards. The last test compares the wake time of a router from start_router with
 * one assembled by hand from Router::start.
 */
#include "cmd/router/startup.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_ports.h"
#include "ntcp2_net/clock.h"
#include "router/defaults.h"
#include "router/tunnel_checks.h"
#include "services/address_book.h"
#include "tests/support/scratch.h"

namespace cmd_router {
namespace {

TEST(StatusLine, CountsOfTheRecord) {
  router::Router r;
  const ntcp2_net::Now now{100000, 1700000000000};
  // An empty record reports every count as zero.
  EXPECT_EQ(status_line(r, now), "[public] peers=0 dials=0 netdb=0(ff=0,ls=0) tunnels=in:0/out:0 builds=0");
  // Only container sizes matter to these counts, so default-constructed entries are enough.
  r.peer_sessions.resize(3);
  r.pending_dials.resize(1);
  r.tunnels.inbound.resize(2);
  r.tunnels.outbound.resize(4);
  r.pending_builds.resize(5);
  // The caps option of this entry makes it count as a floodfill; the plain entry below has no
  // options and does not.
  auto ff = std::make_shared<common::RouterInfo>();
  ff->options = common::Mapping::from_entries({{"caps", "XfR"}});
  auto plain = std::make_shared<common::RouterInfo>();
  common::Hash second;
  // Setting one byte makes the second key differ from the first, so both router infos are kept as
  // separate entries.
  second.bytes[0] = 1;
  r.netdb.insert_unverified(netdb::RouterInfoEntry{common::Hash{}, ff});
  r.netdb.insert_unverified(netdb::RouterInfoEntry{second, plain});
  // A lease set under the same key as the first router info is still its own entry: netdb=2 counts
  // router infos only and ls=1 counts this one.
  r.netdb.insert_unverified(netdb::LeaseSetEntry{common::Hash{}, std::make_shared<common::LeaseSet2>()});
  EXPECT_EQ(status_line(r, now), "[public] peers=3 dials=1 netdb=2(ff=1,ls=1) tunnels=in:2/out:4 builds=5");

  // A tunnel through which a request has waited for its answer longer than the silence
  // limit is not in use; one whose request waited exactly that long still is.
  r.tunnels.inbound[1].waiting_since_ms = now.mono_ms - router::kTunnelSilentMs - 1;
  r.tunnels.outbound[0].waiting_since_ms = now.mono_ms - router::kTunnelSilentMs - 1;
  // With in[1] and out[0] past the limit and out[3] exactly at it, the counts become in 2-1=1 and
  // out 4-1=3.
  r.tunnels.outbound[3].waiting_since_ms = now.mono_ms - router::kTunnelSilentMs;
  EXPECT_EQ(status_line(r, now), "[public] peers=3 dials=1 netdb=2(ff=1,ls=1) tunnels=in:1/out:3 builds=5");
}

TEST(Banner, OptionalLinesOnlyWhenTheirListenersExist) {
  Settings s;
  s.sam_port = 0;
  s.hops = 2;
  router::StartOptions o;
  o.sam_port = 0;
  o.hops = 2;
  o.public_mode = true;
  // Router::start binds on ports of the kernel's choice, so the expected lines are built from the
  // ports actually bound.
  auto started = router::Router::start(o);
  ASSERT_TRUE(started);
  router::Router& r = *started;
  auto lines = banner_lines(r, s);
  // Without HTTP proxy and Torrent API listeners the banner has six lines; indexes 3 to 5 are
  // checked.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "  NTCP2:       127.0.0.1:" + std::to_string(r.ntcp2_listener.port) + " (public=true, hops=2)");
  EXPECT_EQ(lines[4], "  SAMv3:       127.0.0.1:" + std::to_string(r.sam_listener.port));
  EXPECT_EQ(lines[5], "  NetDB peers: 1 (floodfills=0)");

  s.http_proxy_host = "127.0.0.1";
  auto proxy = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
  auto api = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(proxy && api);
  r.http_proxy_listener = std::move(*proxy);
  r.torrent_api_listener = std::move(*api);
  // The session named __torrent__ supplies the b32 address printed after the Torrent API port.
  r.sessions.push_back({"__torrent__", "abc.b32.i2p", ""});
  lines = banner_lines(r, s);
  // The two optional lines are inserted before the NetDB line, which moves from index 5 to 7.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], "  HTTP Proxy:  127.0.0.1:" + std::to_string(r.http_proxy_listener->port));
  EXPECT_EQ(lines[6],
            "  Torrent API: 127.0.0.1:" + std::to_string(r.torrent_api_listener->port) + " (b32=abc.b32.i2p)");
}

TEST(ConstantTables, DefaultAliasesAndReseedServers) {
  // Every built-in alias must name a .i2p host and hold an address that parses as a b32 hash and
  // prints back unchanged.
  for (const auto& [name, address] : router::default_public_b32_aliases) {
    EXPECT_TRUE(name.ends_with(".i2p")) << name;
    auto hash = router::parse_b32_hash(address);
    ASSERT_TRUE(hash) << address;
    EXPECT_EQ(hash->to_b32_address(), address);  // 52 lower-case letters and the suffix
  }
  // The list is the collected one, in its order.
  std::ifstream collected(std::string(ONDREL_TESTDATA_DIR) + "/sam/public-aliases.txt");
  std::vector<std::pair<std::string, std::string>> expected;
  // Blank lines and lines starting with # are skipped; each other line is split at its first '='
  // into name and address.
  for (std::string line; std::getline(collected, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    expected.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  // Same length and same pairs at the same indexes, so any reordering of the built-in table fails
  // here.
  ASSERT_EQ(expected.size(), router::default_public_b32_aliases.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(router::default_public_b32_aliases[i].first, expected[i].first);
    EXPECT_EQ(router::default_public_b32_aliases[i].second, expected[i].second);
  }
  // Each reseed URL must use https and end with the su3 bundle's file name.
  for (std::string_view url : router::default_reseed_urls) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/i2pseeds.su3")) << url;
  }
}

TEST(StartRouter, PublicModeRegistersDefaultAliasesThatHostsFilesOverride) {
  const std::string other = "7tbay5p4kzeekxvyvbf6v7eauazemsnnl2aoyqhg5jzpr5eke7tq.b32.i2p";
  // The third built-in alias is the one the hosts file overrides; the assertion keeps the override
  // from being a no-op.
  const auto& [replaced_name, replaced_address] = router::default_public_b32_aliases[2];
  ASSERT_NE(replaced_address, other);
  const std::string hosts = testing::TempDir() + "startup_public_hosts.txt";
  // The hosts file holds a single name=address line.
  std::ofstream(hosts) << replaced_name << "=" << other << "\n";

  Settings s;
  s.sam_port = 0;
  s.public_mode = true;
  // A bootstrap source keeps the default reseed servers out of the test.
  s.peer_files = {std::string(ONDREL_TESTDATA_DIR) + "/routerinfo/plain-127.0.0.3.dat"};
  s.hosts_files = {hosts};
  auto r = start_router(s);
  ASSERT_TRUE(r);
  // The override replaces the address in place: the alias count and order stay those of the
  // built-in table, and only index 2 changes.
  ASSERT_EQ(r->b32_aliases.size(), router::default_public_b32_aliases.size());
  for (std::size_t i = 0; i < r->b32_aliases.size(); ++i) {
    const auto& [name, address] = router::default_public_b32_aliases[i];
    EXPECT_EQ(r->b32_aliases[i].first, name);
    EXPECT_EQ(r->b32_aliases[i].second, i == 2 ? other : std::string(address));
  }
  EXPECT_TRUE(r->dest_aliases.empty());
}

// What start_router prints to standard output, line by line, and whether it started.
struct StartOutput {
  bool started = false;
  std::vector<std::string> lines;
};

// Captures everything start_router prints, closes a started router so its ports and folders are
// released before the next case, and splits the output at newlines.
StartOutput start_and_capture(const Settings& settings) {
  testing::internal::CaptureStdout();
  std::optional<router::Router> r = start_router(settings);
  const std::string out = testing::internal::GetCapturedStdout();
  StartOutput result;
  result.started = r.has_value();
  if (r) r->close();
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

// Names of the folder's direct entries only; comparing them after a start shows whether it left
// anything behind.
std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Every start that fails prints the line of the step that failed and then the cause:
// which listener or folder, at which address or path, and the system's reason. Nothing is
// left created. Ports are taken by a listener of the test; every other listener is on a
// port of the kernel's choice.
TEST(StartRouter, AFailedStartNamesItsCause) {
  test_support::ScratchDir scratch("start_failures");
  const std::string file = (scratch / "file").string();
  test_support::write_file(file, "not a folder");
  program_test::HeldPort taken;
  ASSERT_TRUE(taken.ok());
  // busy is the loopback address of the held port, in the form the router prints inside
  // listen(...).
  const std::string busy = program_test::loopback(taken.port());
  const std::string in_use = std::strerror(EADDRINUSE);
  const std::string not_dir = std::strerror(ENOTDIR);
  // A name the resolver refuses without asking a name server (a label may not be empty),
  // so the case does not depend on the network.
  const std::string unresolvable = "nosuchhost..invalid";
  // A 300-character last component under a folder named new that does not exist yet: mkdir_p must
  // fail without leaving new behind.
  const std::string too_long_folder = (scratch / "new" / std::string(300, 'd')).string();

  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "--sam 127.0.0.1:0"
    std::vector<std::string> lines;
  };
  // SAM and NTCP2 failures print this general line first; the HTTP proxy and Torrent API cases
  // print their own bind line instead, each followed by the cause.
  const std::string start_failed = "error: failed to start ondrel-i2p router";
  const std::string api_failed = "error: failed to bind Torrent API on ";
  const Case cases[] = {
      {"SAM port taken (a second router on the same ports)",
       {"--sam", busy},
       {start_failed, "error: SAM listener: listen(" + busy + ") failed: " + in_use}},
      {"NTCP2 port taken",
       {"--ntcp2-port", std::to_string(taken.port())},
       {start_failed, "error: NTCP2 listener: listen(" + busy + ") failed: " + in_use}},
      {"NTCP2 address not on this machine",
       {"--ntcp2-host", "192.0.2.1"},
       {start_failed, "error: NTCP2 listener: listen(192.0.2.1:0) failed: " + std::string(std::strerror(EADDRNOTAVAIL))}},
      {"SAM host that does not resolve",
       {"--sam", unresolvable + ":27656"},
       {start_failed, "error: SAM listener: listen(" + unresolvable + ":27656) failed: " + gai_strerror(EAI_NONAME)}},
      {"SAM on an IPv6 address",
       {"--sam", "[::1]:27656"},
       {start_failed, "error: SAM listener: listen([::1]:27656) failed: IPv6 addresses are not supported (IPv4 only)"}},
      {"HTTP proxy port taken",
       {"--http-proxy", busy},
       {"error: failed to bind HTTP proxy on " + busy,
        "error: HTTP proxy listener: listen(" + busy + ") failed: " + in_use}},
      {"Torrent API port taken",
       {"--torrent-api", busy, "--download-dir", (scratch / "downloads").string()},
       {api_failed + busy, "error: Torrent API listener: listen(" + busy + ") failed: " + in_use}},
      {"a file in the way of the download folder",
       {"--torrent-api", "127.0.0.1:0", "--download-dir", file},
       {api_failed + "127.0.0.1:0", "error: torrent engine: mkdir_p(" + file + ") failed: " + not_dir}},
      {"download folder under a file",
       {"--torrent-api", "127.0.0.1:0", "--download-dir", file + "/ondrel-i2p"},
       {api_failed + "127.0.0.1:0", "error: torrent engine: mkdir_p(" + file + "/ondrel-i2p) failed: " + not_dir}},
      {"download folder name too long, in a folder still to be made",
       {"--torrent-api", "127.0.0.1:0", "--download-dir", too_long_folder},
       {api_failed + "127.0.0.1:0",
        "error: torrent engine: mkdir_p(" + too_long_folder + ") failed: " + std::strerror(ENAMETOOLONG)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's arguments follow a SAM listener on a free port; the SAM cases show a later --sam
    // is the one used.
    std::vector<std::string> args{"--sam", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandLine cl = parse_command_line(args);
    // The arguments must parse without a message, so any failure below comes from the start
    // itself.
    ASSERT_TRUE(cl.lines.empty()) << cl.lines.front();
    const StartOutput out = start_and_capture(cl.settings);
    EXPECT_FALSE(out.started);
    EXPECT_EQ(out.lines, c.lines);
    // Only the file made before the loop may remain, whatever step failed.
    EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"file"});
  }
}

// A download folder in a folder the user may not write in; root may write anywhere.
TEST(StartRouter, ADownloadFolderWithoutPermissionNamesTheReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root may create a folder anywhere: this case needs another user";
  test_support::ScratchDir scratch("start_without_permission");
  const std::filesystem::path locked = scratch / "locked";
  std::filesystem::create_directory(locked);
  // Owner read and execute without write: creating downloads inside fails with EACCES.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string folder = (locked / "downloads").string();
  const StartOutput out =
      start_and_capture(parse_command_line({"--sam", "127.0.0.1:0", "--torrent-api", "127.0.0.1:0", "--download-dir",
                                            folder})
                            .settings);
  // Write permission is restored before any check, so the scratch folder can be removed
  // afterwards.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_FALSE(out.started);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"error: failed to bind Torrent API on 127.0.0.1:0",
                                                 "error: torrent engine: mkdir_p(" + folder +
                                                     ") failed: " + std::strerror(EACCES)}));
  // The failed start leaves locked as it was, with no partial downloads folder.
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// The URLs a public router reseeds from again when it cannot join are those its start used;
// files are not read again. A stand-in named curl, first in PATH, keeps the start's
// downloads on this machine.
TEST(StartRouter, APublicRouterKeepsTheReseedUrlsOfItsStart) {
  test_support::ScratchDir bin("bin");
  std::filesystem::create_symlink(std::string(ONDREL_SOURCE_DIR) + "/tests/support/curl_stand_in.sh",
                                  bin.path() / "curl");
  // Saves PATH and puts it back when the test ends, also when a failed ASSERT returns early.
  struct RestorePath {
    std::string value = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~RestorePath() { setenv("PATH", value.c_str(), 1); }
  } old_path;
  // The scratch bin folder goes first, so the program named curl is found there.
  ASSERT_EQ(setenv("PATH", (bin.path().string() + ":" + old_path.value).c_str(), 1), 0);

  // A host under .invalid cannot resolve, so no request leaves the machine.
  const std::string url = "https://stand-in.invalid/exit/6";
  const std::string peer = std::string(ONDREL_TESTDATA_DIR) + "/routerinfo/plain-127.0.0.3.dat";
  // A path to a file that is never created; the start still succeeds with it.
  const std::string su3 = (bin.path() / "missing.su3").string();
  const std::vector<std::string> defaults(router::default_reseed_urls.begin(), router::default_reseed_urls.end());
  struct Case {
    const char* name;
    bool public_mode;
    std::vector<std::string> peer_files, su3_files, reseed_urls;
    std::vector<std::string> kept;
  };
  // Only a public router with no bootstrap option keeps the built-in URLs; a given --reseed list
  // is kept as given, duplicates included; a router that is not public, or that bootstraps only
  // from files, keeps none.
  const Case cases[] = {
      {"public without a bootstrap option", true, {}, {}, {}, defaults},
      {"public with --reseed and --peer", true, {peer}, {}, {url, url}, {url, url}},
      {"public with --su3 only", true, {}, {su3}, {}, {}},
      {"public with --peer only", true, {peer}, {}, {}, {}},
      {"not public", false, {}, {}, {url}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.sam_port = 0;
    s.public_mode = c.public_mode;
    s.peer_files = c.peer_files;
    s.su3_files = c.su3_files;
    s.reseed_urls = c.reseed_urls;
    testing::internal::CaptureStdout();
    auto r = start_router(s);
    (void)testing::internal::GetCapturedStdout();  // the start's own lines are tested elsewhere
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reseed_retry.urls, c.kept);
    // The retry runs whatever program PATH resolves as curl.
    EXPECT_EQ(r->reseed_retry.program, "curl");
    r->close();
  }
}

// A proxy connection's time limit and the torrent engine's publication end the loop's wait
// alike in the program's router and in a record started by Router::start alone, as tests and
// benchmarks start theirs: nothing beyond the start makes the loop wait for them.
TEST(StartRouter, TheLoopWaitsForTheTimersOfTheServicesAndTheTorrentEngine) {
  test_support::ScratchDir downloads("downloads");
  Settings s;
  s.sam_port = 0;
  s.http_proxy_enabled = true;
  s.http_proxy_port = 0;
  s.torrent_api_enabled = true;
  s.torrent_api_port = 0;
  s.download_dir = downloads.path().string();
  // A router started the program's way, with proxy and Torrent API on kernel-chosen ports and
  // downloads in the scratch folder.
  auto program = start_router(s);
  ASSERT_TRUE(program);

  router::StartOptions o;
  o.sam_port = 0;
  // The same services attached by hand to a bare Router::start record.
  auto bare = router::Router::start(o);
  ASSERT_TRUE(bare);
  // One clock reading serves every set-up and every expectation, so the offsets are exact.
  const ntcp2_net::Now now = ntcp2_net::read_now();
  auto proxy = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(proxy);
  bare->http_proxy_listener = std::move(*proxy);
  ASSERT_TRUE(bare->enable_torrent_engine(downloads.path().string(), now));

  // Each case adds its records to those of the cases before it, in both routers.
  struct Case {
    const char* name;
    // A capture-less lambda converted to a function pointer, run once on each router.
    void (*set_up)(router::Router&, const ntcp2_net::Now&);
    std::uint64_t want;  // ms after now
  };
  const Case cases[] = {
      {"nothing due", [](router::Router&, const ntcp2_net::Now&) {}, router::kIdleWakeCapMs},
      {"a proxy connection's request limit",
       [](router::Router& r, const ntcp2_net::Now& n) {
         r.http_proxy_conns.emplace_back();
         // Accepted 14,700 ms ago and expected to wake 301 ms from now: the request limit ends
         // 15,001 ms after acceptance.
         r.http_proxy_conns.back().accepted_ms = n.mono_ms - 14'700;
       },
       301},
      {"the torrent engine's publication once inbound tunnels appear",
       [](router::Router& r, const ntcp2_net::Now& n) {
         r.tunnels.inbound.emplace_back();
         // An inbound tunnel valid for another 600 s makes the engine's publication due at once,
         // so the wake is now itself, ahead of the proxy's 301.
         r.tunnels.inbound.back().expires_s = static_cast<std::uint32_t>(n.wall_s() + 600);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up(*program, now);
    c.set_up(*bare, now);
    // Both routers must give the same wake time, each case adding to the records of those before
    // it.
    EXPECT_EQ(program->next_wake_ms(now), now.mono_ms + c.want);
    EXPECT_EQ(bare->next_wake_ms(now), now.mono_ms + c.want);
  }
  program->close();
  bare->close();
}

}  // namespace
}  // namespace cmd_router
