// A 16 MiB download through the HTTP proxy of router 0 from a site on router 1 of the
// in-process test network (1-hop tunnels each way), beside the same 16 MiB sent over one
// raw stream between the same two destinations, in the same run. Both transfers step the
// routers alike, as rounds of their loops: every router's pass, and their shared wait only
// when no pass and no pump moved anything, so that neither waits out one router's sleep
// while the other holds the next packet. The browser and the site (non-blocking sockets)
// and the raw stream's two ends are pumped between the rounds. "proxy_MBps" and
// "stream_MBps" are the rates, "ratio" proxy over stream.
//
// BM_HttpProxyDownloadBudgetFull: the same download through the proxy with the proxy
// destination's receive budget (where the site's bytes arrive) full of other peers' unread
// bytes, 64 peer hashes of 512 KiB each (each within its share): the proxy's stream and its
// bridge's queue towards the browser hold no more than the stream's floor (kStreamFloor)
// together. Beside it in the same run, the same download with the budget empty (the case
// above), the one first that went second the time before, and the raw stream of the case
// above with the budget full. "full_MBps", "room_MBps" and "stream_full_MBps" are the
// rates, "ratio" full over room.
//
// Beside it, the relay of a site's answer on its own: a 60 KiB answer head (a thousand
// header lines) fed to the relay a byte at a time, as a site that drips its head makes the
// bridge pass it on, and the same head fed at once, in the same run. "bytewise_us" and
// "whole_us" are the times per head, "ratio" bytewise over whole: the cost of feeding in
// pieces.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/client_socket.h"
#include "bench/other_peers.h"
#include "ntcp2_net/clock.h"
#include "ntcp2_net/tcp_listener.h"
#include "router/destinations.h"
#include "router/router.h"
#include "services/http_answer_head.h"
#include "tests/support/test_network.h"

namespace {

using clock_type = std::chrono::steady_clock;
using Sock = bench_support::ClientSocket;
constexpr std::size_t kTransfer = 16 << 20;
constexpr int kLimitMs = 300000;

std::string payload() {
  std::string s(kTransfer, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

struct Setup {
  test_support::TestNetwork net;
  std::unique_ptr<Sock> site_ctl;
  std::string site_b32;
  int proxy_port = 0;
  router::SamSession* alice = nullptr;  // raw stream ends: the proxy's session on router 0,
  router::SamSession* bob = nullptr;    // the site's on router 1
  bool ok = false;

  // pump: true when it moved anything.
  bool run(const std::function<bool()>& condition, const std::function<bool()>& pump) {
    return net.run_loop_until(condition, kLimitMs, pump);
  }

  static std::unique_ptr<Setup> create() {
    auto s = std::make_unique<Setup>();
    auto net = test_support::TestNetwork::create({.routers = 2});
    if (!net) return s;
    s->net = std::move(*net);
    for (std::size_t owner : {0u, 1u}) {
      if (!s->net.install_tunnel(owner, {1 - owner}, true) || !s->net.install_tunnel(owner, {1 - owner}, false)) {
        return s;
      }
    }
    auto listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
    if (!listener) return s;
    s->proxy_port = listener->port;
    s->net[0].http_proxy_listener = std::move(*listener);

    // The site: a SAM session on router 1 whose LeaseSet2 router 0 knows.
    s->site_ctl = std::make_unique<Sock>(s->net[1].sam_listener.port);
    s->site_ctl->queue("HELLO VERSION\nSESSION CREATE ID=site DESTINATION=TRANSIENT\n");
    std::optional<std::string> line;
    const auto session_line = [&] {
      while ((line = s->site_ctl->take_line()) && line->starts_with("HELLO REPLY RESULT=OK")) {
      }
      return line.has_value() || s->site_ctl->eof;
    };
    if (!s->run(session_line, [&] { return s->site_ctl->pump(); }) || !line ||
        !line->starts_with("SESSION STATUS RESULT=OK")) {
      return s;
    }
    router::SamSession* site = router::Router::find_session_by_id(s->net[1].sessions, "site");
    const ntcp2_net::Now now = ntcp2_net::read_now();
    auto ls = s->net[1].build_session_leaseset2(*site, now);
    if (!ls || !s->net[0].netdb.store_lease_set2(*ls, now.wall_s())) return s;
    s->site_b32 = site->b32_address;

    // The raw stream runs between the same two destinations as the proxy's streams: the
    // proxy's own session and the site's. (Garlic is matched against the sessions in list
    // order, so other sessions would change the cost of every message.)
    if (s->net[0].ensure_http_proxy_session(now) == nullptr) return s;
    s->ok = true;
    return s;
  }

  // One download through the proxy; its seconds, or a negative value when it failed.
  double proxy_download(const std::string& body) {
    const auto start = clock_type::now();
    auto acceptor = std::make_unique<Sock>(net[1].sam_listener.port);
    acceptor->queue("HELLO VERSION\nSTREAM ACCEPT ID=site SILENT=true\n");
    auto browser = std::make_unique<Sock>(proxy_port);
    browser->queue("GET http://" + site_b32 + "/file HTTP/1.1\r\nHost: " + site_b32 + "\r\n\r\n");
    bool answered = false;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::size_t expected = head.size() + body.size();
    const bool done = run([&] { return browser->received.size() >= expected || browser->eof; },
                          [&] {
                            bool moved = browser->pump();
                            if (!acceptor) return moved;
                            moved = acceptor->pump() || moved;
                            if (!answered && acceptor->received.find("\r\n\r\n") != std::string::npos) {
                              answered = true;
                              acceptor->queue(head);
                              acceptor->queue(body);
                              moved = true;
                            }
                            if (answered && acceptor->all_sent()) {
                              acceptor.reset();  // the site hangs up
                              moved = true;
                            }
                            return moved;
                          });
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const bool whole = done && browser->received.size() == expected;
    if (!whole) std::fprintf(stderr, "proxy: browser got %zu of %zu\n", browser->received.size(), expected);
    // The browser hangs up too; the closes run out before the next round.
    browser.reset();
    (void)run([&] { return net[0].remote_bridges.empty() && net[1].remote_bridges.empty(); },
              [&] { return acceptor && acceptor->pump(); });
    return whole ? seconds : -1;
  }

  // The same bytes over one raw stream from bob to alice; its seconds, or negative.
  double stream_download(const std::string& body) {
    alice = router::Router::find_session_by_id(net[0].sessions, "__http_proxy__");
    bob = router::Router::find_session_by_id(net[1].sessions, "site");
    const auto start = clock_type::now();
    auto opened = alice->streams->connect(bob->dest_hash, ntcp2_net::read_now().mono_ms, 0, 0);
    if (!opened) return -1;
    streaming::ConnectionPtr from_alice = *opened;
    streaming::ConnectionPtr at_bob;
    std::size_t sent = 0, received = 0;
    const bool done =
        run([&] { return received >= body.size(); },
            [&] {
              bool moved = false;
              const std::uint64_t now_ms = ntcp2_net::read_now().mono_ms;
              if (!at_bob && !bob->streams->accept_queue.empty()) {
                at_bob = bob->streams->accept_queue.front();
                bob->streams->accept_queue.pop_front();
                moved = true;
              }
              if (at_bob && at_bob->state == streaming::StreamState::Established && sent < body.size()) {
                auto n = at_bob->write(
                    ByteView(reinterpret_cast<const std::uint8_t*>(body.data()) + sent, body.size() - sent), now_ms);
                if (n && *n > 0) {
                  sent += *n;
                  moved = true;
                }
              }
              const std::size_t got = from_alice->read_available().size();
              received += got;
              return moved || got > 0;
            });
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!done) std::fprintf(stderr, "stream: got %zu of %zu\n", received, body.size());
    std::erase(alice->streams->connections, from_alice);
    if (at_bob) std::erase(bob->streams->connections, at_bob);
    return done ? seconds : -1;
  }
};

void BM_HttpProxyDownload(benchmark::State& state) {
  auto setup = Setup::create();
  if (!setup->ok) {
    state.SkipWithError("test network setup failed");
    return;
  }
  const std::string body = payload();
  double proxy_s = 0, stream_s = 0;
  for (auto _ : state) {
    const double p = setup->proxy_download(body);
    const double s = setup->stream_download(body);
    if (p < 0 || s < 0) {
      state.SkipWithError("a transfer did not complete");
      return;
    }
    proxy_s += p;
    stream_s += s;
  }
  const double mb = static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["proxy_MBps"] = mb / proxy_s;
  state.counters["stream_MBps"] = mb / stream_s;
  state.counters["ratio"] = stream_s / proxy_s;
}
BENCHMARK(BM_HttpProxyDownload)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HttpProxyDownloadBudgetFull(benchmark::State& state) {
  auto setup = Setup::create();
  if (!setup->ok) {
    state.SkipWithError("test network setup failed");
    return;
  }
  const std::shared_ptr<streaming::SharedBudget> budget =
      router::Router::find_session_by_id(setup->net[0].sessions, "__http_proxy__")->streams->budget;
  bench_support::OtherPeers others = bench_support::other_peers_filling({budget}, 64);
  const std::string body = payload();
  double full_s = 0, room_s = 0, stream_full_s = 0;
  bool full_first = true;
  for (auto _ : state) {
    for (const bool full : {full_first, !full_first}) {
      others.hold(full);
      if ((budget->total().room() == 0) != full) {
        state.SkipWithError(full ? "others left room in the budget" : "the budget stayed full");
        return;
      }
      const double p = setup->proxy_download(body);
      if (p < 0) {
        state.SkipWithError("a transfer did not complete");
        return;
      }
      (full ? full_s : room_s) += p;
    }
    full_first = !full_first;
    others.hold(true);
    const double s = setup->stream_download(body);
    if (s < 0) {
      state.SkipWithError("a transfer did not complete");
      return;
    }
    stream_full_s += s;
  }
  const double mb = static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["full_MBps"] = mb / full_s;
  state.counters["room_MBps"] = mb / room_s;
  state.counters["stream_full_MBps"] = mb / stream_full_s;
  state.counters["ratio"] = room_s / full_s;
}
BENCHMARK(BM_HttpProxyDownloadBudgetFull)->Iterations(3)->Unit(benchmark::kMillisecond);

// A head just under 60 KiB, and the first byte of the body after it.
std::string long_answer_head() {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
  for (int i = 0; head.size() < 60 * 1024 - 64; ++i)
    head += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  return head + "\r\nb";
}

// The browser's bytes for the answer fed in pieces of `piece` bytes; their count.
std::size_t relay_in_pieces(std::string_view answer, std::size_t piece) {
  router::HttpAnswerRelay relay = router::http_answer_relay("bench.i2p");
  router::ByteQueue out;
  std::size_t at = 0;
  for (; at < answer.size() && relay.phase == router::HttpAnswerPhase::Head; at += piece) {
    relay.pending.append(as_bytes(answer.substr(at, piece)));
    router::pass_answer_head(relay, out);
  }
  if (at < answer.size()) out.append(as_bytes(answer.substr(at)));  // the body, as it passes
  return out.size();
}

void BM_AnswerHeadFedByteByByte(benchmark::State& state) {
  const std::string answer = long_answer_head();
  double bytewise_s = 0, whole_s = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    const std::size_t a = relay_in_pieces(answer, 1);
    bytewise_s += std::chrono::duration<double>(clock_type::now() - start).count();
    start = clock_type::now();
    const std::size_t b = relay_in_pieces(answer, answer.size());
    whole_s += std::chrono::duration<double>(clock_type::now() - start).count();
    if (a != b || a < answer.size()) {
      state.SkipWithError("the relay gave different bytes");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytewise_us"] = bytewise_s / n * 1e6;
  state.counters["whole_us"] = whole_s / n * 1e6;
  state.counters["ratio"] = bytewise_s / whole_s;
}
BENCHMARK(BM_AnswerHeadFedByteByByte)->Unit(benchmark::kMillisecond);

}  // namespace
