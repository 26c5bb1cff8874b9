// Whether a local client that writes without TCP_NODELAY waits for our kernel's delayed
// acknowledgement, as a peer writing a link that way does (bench_nodelay,
// BM_SmallMessageStream). Nagle's algorithm holds a client's small write while an earlier
// one is unacknowledged, and the kernel delays acknowledgements (about 40 ms) on a
// connection that carries data both ways unless the reader asks for them at once. One
// router of the in-process test network; its loop runs in rounds (TestNetwork's
// run_loop_until) while the benchmark pumps the clients' non-blocking sockets in between.
//
// BM_SamStreamRounds: a SAM STREAM CONNECT to another session of the same router (a local
// bridge; a remote bridge reads its client through the same receive_into). Each round the
// connecting client writes `writes` chunks of 64 bytes, each in a send of its own, the
// accepting client reads them all and answers with 64 bytes, and the connecting client reads
// the answer: a request written in pieces and its reply, as an interactive session over SAM
// makes them.
//   quickack 1: both sockets of the bridge ask for the immediate acknowledgement after each
//               read that took bytes (TcpSocket::quick_ack, as SAM clients' sockets have it);
//   quickack 0: neither asks, the comparison the switch is cleared for.
// Beside it the same rounds over a raw loopback pair (Nagle on at both ends) whose reader
// asks after each read (quickack 1) or never (0).
//
// BM_SamCommandInPieces: a SAM client in command state writes "PING " and "round\n" in two
// writes and reads the PONG, round after round (a command written in pieces).
// quickack 1 and 0 as above, for the client's socket; the raw pair likewise.
//
// BM_HttpProxyRequestBody: a POST through the HTTP proxy to a site that is a SAM session of
// the same router; each request on a connection of its own, as the proxy serves one request
// per connection. The browser writes the head, then the body in `pieces` writes of 64 bytes,
// measured until the site holds the whole body. The proxy's socket is as it is (it does not
// ask). Beside it the same writes over a fresh raw loopback pair whose reader does not ask.
//
// "us_per_round" is the mean time of a round (a request); "stalls" the number of rounds in
// the run that took 20 ms or more, of "rounds"; "floor_us_per_round" and "floor_stalls" the
// raw pair's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/client_socket.h"
#include "bench/loopback_pair.h"
#include "ntcp2_net/clock.h"
#include "ntcp2_net/tcp_listener.h"
#include "router/router.h"
#include "tests/support/test_network.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bench_support::ClientSocket;
using bench_support::loopback_pair;
using bench_support::raw_exchange;
using test_support::TestNetwork;

constexpr std::size_t kChunk = 64;
constexpr double kStallS = 0.020;
constexpr int kLimitMs = 10000;

// One router, or none (the state carries the reason).
std::optional<TestNetwork> one_router(benchmark::State& state) {
  auto created = TestNetwork::create({.routers = 1});
  if (!created) {
    state.SkipWithError("router failed to start");
    return std::nullopt;
  }
  return std::move(*created);
}

// Rounds of the router's loop, pumping the clients between them, until the condition holds.
bool run(TestNetwork& net, const std::function<bool()>& condition, std::initializer_list<ClientSocket*> clients) {
  return net.run_loop_until(condition, kLimitMs, [&] {
    bool moved = false;
    for (ClientSocket* c : clients) moved = c->pump() || moved;
    return moved;
  });
}

// The client's next line, read while the router runs; none when it did not come.
std::optional<std::string> next_line(TestNetwork& net, ClientSocket& c) {
  std::optional<std::string> line;
  if (!run(net, [&] { return (line = c.take_line()).has_value() || c.eof; }, {&c})) return std::nullopt;
  return line;
}

// Sends SAM commands and checks that the replies start as expected, in order.
bool sam_exchange(TestNetwork& net, ClientSocket& c, std::string_view commands,
                  std::initializer_list<std::string_view> replies) {
  c.write(commands);
  for (std::string_view want : replies) {
    const auto line = next_line(net, c);
    if (!line || !line->starts_with(want)) return false;
  }
  return !c.failed;
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// The rounds' times through the router and over the raw pair, and the counters made of them.
struct Figures {
  double ours_s = 0, floor_s = 0, stalls = 0, floor_stalls = 0;

  void add(double ours, double floor) {
    ours_s += ours;
    floor_s += floor;
    stalls += ours >= kStallS ? 1 : 0;
    floor_stalls += floor >= kStallS ? 1 : 0;
  }
  // A round over the raw pair: the pieces, then the answer (see raw_exchange).
  void add_pair_round(double ours, int writer, int reader, const std::vector<std::string>& pieces,
                      std::string_view answer, bool quick_ack) {
    const auto t0 = clock_type::now();
    raw_exchange(writer, reader, pieces, answer, quick_ack);
    add(ours, seconds_since(t0));
  }
  void report(benchmark::State& state) const {
    const double rounds = static_cast<double>(state.iterations());
    state.counters["us_per_round"] = ours_s / rounds * 1e6;
    state.counters["floor_us_per_round"] = floor_s / rounds * 1e6;
    state.counters["stalls"] = stalls;
    state.counters["floor_stalls"] = floor_stalls;
    state.counters["rounds"] = rounds;
  }
};

void BM_SamStreamRounds(benchmark::State& state) {
  const bool quick_ack = state.range(0) != 0;
  const int writes = static_cast<int>(state.range(1));
  auto created = one_router(state);
  if (!created) return;
  TestNetwork& net = *created;
  router::Router& r = net[0];
  const int sam_port = r.sam_listener.port;
  ClientSocket ctl(sam_port), acc(sam_port), con(sam_port);
  if (!sam_exchange(net, ctl, "HELLO VERSION\nSESSION CREATE ID=a\nSESSION CREATE ID=b\n",
                    {"HELLO REPLY RESULT=OK", "SESSION STATUS RESULT=OK", "SESSION STATUS RESULT=OK"}) ||
      !sam_exchange(net, acc, "HELLO VERSION\nSTREAM ACCEPT ID=b\n",
                    {"HELLO REPLY RESULT=OK", "STREAM STATUS RESULT=OK"})) {
    state.SkipWithError("sessions failed");
    return;
  }
  const std::string b_pub = router::Router::find_session_by_id(r.sessions, "b")->public_b64;
  if (!sam_exchange(net, con, "HELLO VERSION\nSTREAM CONNECT ID=a DESTINATION=" + b_pub + "\n",
                    {"HELLO REPLY RESULT=OK", "STREAM STATUS RESULT=OK"}) ||
      !next_line(net, acc) || r.bridges.size() != 1) {
    state.SkipWithError("stream failed");
    return;
  }
  r.bridges[0].socket_a.quick_ack = quick_ack;
  r.bridges[0].socket_b.quick_ack = quick_ack;
  const auto [writer, reader] = loopback_pair();
  if (writer < 0) {
    state.SkipWithError("loopback pair failed");
    return;
  }

  const std::vector<std::string> pieces(static_cast<std::size_t>(writes), std::string(kChunk, 'p'));
  const std::string answer(kChunk, 'a');
  const std::size_t request = kChunk * pieces.size();
  Figures figures;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    for (const std::string& piece : pieces) con.write(piece);
    const bool forwarded = run(net, [&] { return acc.received.size() >= request; }, {&acc, &con});
    acc.received.clear();
    acc.write(answer);
    const bool answered = run(net, [&] { return con.received.size() >= answer.size(); }, {&acc, &con});
    con.received.clear();
    const double ours = seconds_since(t0);
    if (!forwarded || !answered || con.failed || acc.failed) {
      state.SkipWithError("round failed");
      break;
    }
    figures.add_pair_round(ours, writer, reader, pieces, answer, quick_ack);
  }
  ::close(writer);
  ::close(reader);
  figures.report(state);
}
BENCHMARK(BM_SamStreamRounds)
    ->ArgNames({"quickack", "writes"})
    ->Args({1, 2})
    ->Args({0, 2})
    ->Args({1, 8})
    ->Args({0, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_SamCommandInPieces(benchmark::State& state) {
  const bool quick_ack = state.range(0) != 0;
  auto created = one_router(state);
  if (!created) return;
  TestNetwork& net = *created;
  router::Router& r = net[0];
  ClientSocket c(r.sam_listener.port);
  if (!sam_exchange(net, c, "HELLO VERSION\n", {"HELLO REPLY RESULT=OK"}) || r.sam_clients.size() != 1) {
    state.SkipWithError("hello failed");
    return;
  }
  r.sam_clients[0].socket.quick_ack = quick_ack;
  const auto [writer, reader] = loopback_pair();
  if (writer < 0) {
    state.SkipWithError("loopback pair failed");
    return;
  }
  const std::vector<std::string> pieces = {"PING ", "round\n"};
  const std::string reply = "PONG round\n";
  Figures figures;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    for (const std::string& piece : pieces) c.write(piece);
    const auto line = next_line(net, c);
    const double ours = seconds_since(t0);
    if (!line || *line + "\n" != reply || c.failed) {
      state.SkipWithError("ping failed");
      break;
    }
    figures.add_pair_round(ours, writer, reader, pieces, reply, quick_ack);
  }
  ::close(writer);
  ::close(reader);
  figures.report(state);
}
BENCHMARK(BM_SamCommandInPieces)
    ->ArgNames({"quickack"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_HttpProxyRequestBody(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto created = one_router(state);
  if (!created) return;
  TestNetwork& net = *created;
  router::Router& r = net[0];
  auto listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
  if (!listener || r.ensure_http_proxy_session(ntcp2_net::read_now()) == nullptr) {
    state.SkipWithError("proxy failed to start");
    return;
  }
  const int proxy_port = listener->port;
  r.http_proxy_listener = std::move(*listener);
  const int sam_port = r.sam_listener.port;
  ClientSocket ctl(sam_port);
  if (!sam_exchange(net, ctl, "HELLO VERSION\nSESSION CREATE ID=site\n",
                    {"HELLO REPLY RESULT=OK", "SESSION STATUS RESULT=OK"})) {
    state.SkipWithError("site session failed");
    return;
  }
  const std::string site = router::Router::find_session_by_id(r.sessions, "site")->b32_address;
  const std::size_t body = kChunk * static_cast<std::size_t>(count);
  // The head in one write, then the body's pieces.
  std::vector<std::string> writes = {"POST http://" + site + "/upload HTTP/1.1\r\nHost: " + site +
                                     "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n"};
  writes.resize(writes.size() + static_cast<std::size_t>(count), std::string(kChunk, 'p'));
  // The site holds the whole body: everything after the end of the head it received.
  const auto body_in = [&](const ClientSocket& c) {
    const std::size_t end = c.received.find("\r\n\r\n");
    return end != std::string::npos && c.received.size() - (end + 4) >= body;
  };
  Figures figures;
  for (auto _ : state) {
    auto acceptor = std::make_unique<ClientSocket>(sam_port);
    // SILENT: no status line; the accept is in place once HELLO is answered (one pass
    // answers both lines).
    if (!sam_exchange(net, *acceptor, "HELLO VERSION\nSTREAM ACCEPT ID=site SILENT=true\n",
                      {"HELLO REPLY RESULT=OK"})) {
      state.SkipWithError("accept failed");
      break;
    }
    auto browser = std::make_unique<ClientSocket>(proxy_port);
    const auto t0 = clock_type::now();
    for (const std::string& w : writes) browser->write(w);
    const bool delivered = run(net, [&] { return body_in(*acceptor); }, {acceptor.get(), browser.get()});
    const double ours = seconds_since(t0);
    if (!delivered || browser->failed) {
      state.SkipWithError("request failed");
      break;
    }
    // The site answers and hangs up, the browser reads the answer and hangs up, and the
    // bridge is gone before the next request.
    acceptor->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    acceptor.reset();
    (void)run(net, [&] { return browser->eof; }, {browser.get()});
    browser.reset();
    (void)run(net, [&] { return r.bridges.empty(); }, {});

    const auto [writer, reader] = loopback_pair();
    if (writer < 0) {
      state.SkipWithError("loopback pair failed");
      break;
    }
    figures.add_pair_round(ours, writer, reader, writes, "", false);
    ::close(writer);
    ::close(reader);
  }
  figures.report(state);
}
BENCHMARK(BM_HttpProxyRequestBody)
    ->ArgNames({"pieces"})
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
