#include "cmd/router/startup.h"

#include "cmd/router/console_text.h"
#include "common/hash.h"
#include "encoding/text.h"
#include "ntcp2_net/clock.h"
#include "ntcp2_net/files.h"
#include "router/defaults.h"
#include "router/reseed_retry.h"
#include "router/tunnel_checks.h"

namespace cmd_router {

namespace {

constexpr std::uint64_t kStatusIntervalMs = 5000;
constexpr std::size_t kDefaultReseedTarget = 20;

std::string endpoint(std::string_view host, int port) { return std::string(host) + ":" + std::to_string(port); }

// The line after a start-up error line: what failed and the reason, from the innermost
// error's text (the platform's texts name the address or folder and give the system's
// reason: "listen(127.0.0.1:7656) failed: Address already in use").
std::string cause_line(std::string_view what, const Error& e) {
  const Error& innermost = e.innermost();
  return "error: " + std::string(what) + (innermost.has_message() ? std::string(innermost.message()) : to_string(e));
}

// A reseed download of the start that failed: its line, then one line with why, as the
// retry's line gives it (curl's exit status and message, the limit that ended it, or what the
// SU3 reader found wrong), indented under it.
void print_reseed_failure(const std::string& line, const Error& e) {
  print_line(line);
  print_line("    " + router::reseed_failure_reason(e));
}

router::StartOptions start_options(const Settings& s) {
  router::StartOptions o;
  o.ntcp2_host = s.ntcp2_host;
  o.ntcp2_port = s.ntcp2_port;
  o.sam_host = s.sam_host;
  o.sam_port = s.sam_port;
  o.public_mode = s.public_mode;
  o.floodfill = s.floodfill;
  o.check_clock_skew = s.check_clock_skew;
  o.hops = s.hops;
  o.debug = s.debug;
  return o;
}

void import_bootstrap_sources(router::Router& r, const Settings& s) {
  for (const std::string& path : s.peer_files) {
    if (!r.load_peer_file(path)) print_line("warning: failed to load peer RouterInfo from " + path);
  }
  for (const std::string& folder : s.peer_dirs) {
    if (auto n = r.load_peer_dir(folder)) {
      print_line("  Loaded " + std::to_string(*n) + " peer(s) from " + folder);
    } else {
      print_line("warning: failed to load peer dir " + folder);
    }
  }
  for (const std::string& path : s.su3_files) {
    auto bytes = ntcp2_net::read_file_bytes(path);
    auto n = bytes ? r.load_reseed_su3_bytes(*bytes) : Result<std::size_t>(std::unexpected(bytes.error()));
    if (n) {
      print_line("  Imported " + std::to_string(*n) + " peer(s) from " + path);
    } else {
      print_line("warning: failed to load reseed .su3 from " + path);
    }
  }
  for (const std::string& url : s.reseed_urls) {
    if (auto n = r.reseed_from_url(url)) {
      print_line("  Reseeded " + std::to_string(*n) + " peer(s) from " + url);
    } else {
      print_reseed_failure("warning: reseed fetch failed for " + url, n.error());
    }
  }
  const bool any_source =
      !s.reseed_urls.empty() || !s.su3_files.empty() || !s.peer_files.empty() || !s.peer_dirs.empty();
  // A public router that cannot join reseeds again from the same URLs while it runs.
  if (s.public_mode) {
    r.reseed_retry.urls =
        any_source ? s.reseed_urls
                   : std::vector<std::string>(router::default_reseed_urls.begin(), router::default_reseed_urls.end());
  }
  if (s.public_mode && !any_source) {
    print_line("Reseeding from public I2P network...");
    std::size_t total = 0;
    for (std::string_view url : router::default_reseed_urls) {
      if (auto n = r.reseed_from_url(url)) {
        print_line("  Reseeded " + std::to_string(*n) + " peer(s) from " + std::string(url));
        total += *n;
        if (total >= kDefaultReseedTarget) break;
      } else {
        print_reseed_failure("  Reseed skipped (" + std::string(url) + ")", n.error());
      }
    }
  }
}

}  // namespace

void init_constants() {
  // The constant tables of this program (the default aliases and reseed servers, the AES
  // tables, the Elligator2 exponent) are compile-time constants; nothing is left to fill at
  // run time.
}

std::optional<router::Router> start_router(const Settings& s) {
  auto started = router::Router::start(start_options(s));
  if (!started) {
    print_line("error: failed to start ondrel-i2p router");
    print_line(cause_line("", started.error()));
    return std::nullopt;
  }
  router::Router r = std::move(*started);

  if (s.public_mode) {
    for (const auto& [name, address] : router::default_public_b32_aliases) r.register_alias(name, address);
  }

  if (s.http_proxy_enabled) {
    auto listener = ntcp2_net::TcpListener::bind(s.http_proxy_host, s.http_proxy_port);
    if (!listener) {
      r.close();
      print_line("error: failed to bind HTTP proxy on " + endpoint(s.http_proxy_host, s.http_proxy_port));
      print_line(cause_line("HTTP proxy listener: ", listener.error()));
      return std::nullopt;
    }
    r.http_proxy_listener = std::move(*listener);
  }

  if (s.torrent_api_enabled) {
    // One first line for both failures; the second says which it was.
    const auto fail = [&](const std::string& cause) {
      r.close();
      print_line("error: failed to bind Torrent API on " + endpoint(s.torrent_api_host, s.torrent_api_port));
      print_line(cause);
      return std::nullopt;
    };
    // The listener is bound before the engine makes the download folder, so that a start
    // that fails leaves no folder behind.
    auto listener = ntcp2_net::TcpListener::bind(s.torrent_api_host, s.torrent_api_port);
    if (!listener) return fail(cause_line("Torrent API listener: ", listener.error()));
    r.torrent_api_listener = std::move(*listener);
    if (auto enabled = r.enable_torrent_engine(s.download_dir, ntcp2_net::read_now()); !enabled) {
      return fail(cause_line("torrent engine: ", enabled.error()));
    }
  }

  import_bootstrap_sources(r, s);

  for (const std::string& path : s.hosts_files) {
    if (auto n = r.load_hosts_file(path)) {
      print_line("  Loaded " + std::to_string(*n) + " host alias(es) from " + path);
    } else {
      print_line("warning: failed to load hosts file " + path);
    }
  }

  for (const std::string& line : banner_lines(r, s)) print_line(line);
  flush_output();
  return r;
}

std::vector<std::string> banner_lines(const router::Router& r, const Settings& s) {
  const common::Hash hash = r.router_hash();
  std::vector<std::string> lines;
  lines.push_back("ondrel-i2p router started (transient identity)");
  lines.push_back("  Router Hash: " + encoding::base64_encode(hash.view()));
  lines.push_back("  Router B32:  " + hash.to_b32_address());
  lines.push_back("  NTCP2:       " + endpoint(s.ntcp2_host, r.ntcp2_listener.port) +
                  " (public=" + (r.public_mode ? "true" : "false") + ", hops=" + std::to_string(r.tunnel_hops) + ")");
  lines.push_back("  SAMv3:       " + endpoint(s.sam_host, r.sam_listener.port));
  if (r.http_proxy_listener) {
    lines.push_back("  HTTP Proxy:  " + endpoint(s.http_proxy_host, r.http_proxy_listener->port));
  }
  if (r.torrent_api_listener) {
    lines.push_back("  Torrent API: " + endpoint(s.torrent_api_host, r.torrent_api_listener->port) +
                    " (b32=" + router::torrent_b32_address(r.sessions) + ")");
  }
  lines.push_back("  NetDB peers: " + std::to_string(r.netdb.router_infos().size()) +
                  " (floodfills=" + std::to_string(r.netdb.floodfill_count()) + ")");
  return lines;
}

std::string status_line(const router::Router& r, const ntcp2_net::Now& now) {
  return "[public] peers=" + std::to_string(r.peer_sessions.size()) +
         " dials=" + std::to_string(r.pending_dials.size()) +
         " netdb=" + std::to_string(r.netdb.router_infos().size()) +
         "(ff=" + std::to_string(r.netdb.floodfill_count()) + ",ls=" + std::to_string(r.netdb.lease_sets().size()) +
         ") tunnels=in:" + std::to_string(router::count_in_use(r.tunnels.inbound, now)) +
         "/out:" + std::to_string(router::count_in_use(r.tunnels.outbound, now)) +
         " builds=" + std::to_string(r.pending_builds.size());
}

int run(int argc, char** argv) {
  init_constants();
  const CommandLine cl = parse_command_line(decode_arguments(argc, argv));
  for (const std::string& line : cl.lines) print_line(line);
  if (cl.show_help) {
    for (std::string_view line : usage_lines()) print_line(line);
    flush_output();
    return 0;
  }

  std::optional<router::Router> started = start_router(cl.settings);
  if (!started) {
    // The error line is printed; the status tells scripts and service managers too.
    flush_output();
    return 1;
  }
  router::Router& r = *started;

  // The clocks are read once per pass; the status period runs on the monotonic clock.
  std::uint64_t last_status_ms = ntcp2_net::read_now().mono_ms;
  for (;;) {
    const ntcp2_net::Now now = ntcp2_net::read_now();
    // An idle pass waits for the router's sockets and timers, and for the status line's.
    r.step(now, r.public_mode ? last_status_ms + kStatusIntervalMs : router::kNoWakeDeadline);
    if (r.public_mode && now.mono_ms >= last_status_ms + kStatusIntervalMs) {
      print_line(status_line(r, now));
      flush_output();
      last_status_ms = now.mono_ms;
    }
  }
}

}  // namespace cmd_router
