// Whether a local client that writes without TCP_NODELAY waits for our kernel's delayed
// acknowledgement, as a peer writing a link that way does (bench_nodelay,
// BM_SmallMessageStream), and whether the router's own small writes wait for the client's
// (BM_SamStreamSplitAnswer). Nagle's algorithm holds a small write while an earlier one is
// unacknowledged, and the kernel delays acknowledgements (about 40 ms) on a connection that
// carries data both ways unless the reader asks for them at once. One router of the
// in-process test network; its loop runs in rounds (TestNetwork's run_loop_until) while the
// benchmark pumps the clients' non-blocking sockets in between.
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
// BM_SamStreamSplitAnswer: the same local bridge, the other way round. Each round the
// connecting client, an ordinary socket that never asks for quick acknowledgements, writes
// a request of 64 bytes; the accepting client, which sends at once (TCP_NODELAY), answers
// with two writes of 64 bytes 2 ms apart (a reply's head, then its body). The router writes
// the second piece to the connecting client while the first is not acknowledged yet, and that
// client's kernel delays the acknowledgement (some 40 ms), as it does on a connection that
// carries data both ways; a router socket with Nagle's algorithm on holds the piece until
// then.
//   nodelay 1: the bridge's sockets as the router makes them (TCP_NODELAY on);
//   nodelay 0: TCP_NODELAY cleared on both, the comparison this switch is for.
// After them as many rounds, back to back, over a raw loopback pair whose answering end has
// TCP_NODELAY on (1) or off (0) and whose other end never asks: what the two clients would
// see connected directly. The router's loop, the clients and the pair run without waits,
// so that a piece is seen as soon as it arrives. "stalls_per_1000" counts the rounds of
// 20 ms or more per 1,000 rounds, "median_us" is the median round, "rounds" their number;
// "floor_stalls_per_1000" and "floor_median_us" are the raw pair's. The time reported is
// the mean of the router's rounds.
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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "ntcp2_net/glue.h"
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

// ctl creates sessions a and b, acc accepts on b and con connects from a to b: the router
// then holds one local bridge, between con and acc. False, with the reason in the state,
// when it does not.
bool join_local_bridge(benchmark::State& state, TestNetwork& net, ClientSocket& ctl, ClientSocket& acc,
                       ClientSocket& con) {
  router::Router& r = net[0];
  if (!sam_exchange(net, ctl, "HELLO VERSION\nSESSION CREATE ID=a\nSESSION CREATE ID=b\n",
                    {"HELLO REPLY RESULT=OK", "SESSION STATUS RESULT=OK", "SESSION STATUS RESULT=OK"}) ||
      !sam_exchange(net, acc, "HELLO VERSION\nSTREAM ACCEPT ID=b\n",
                    {"HELLO REPLY RESULT=OK", "STREAM STATUS RESULT=OK"})) {
    state.SkipWithError("sessions failed");
    return false;
  }
  const std::string b_pub = router::Router::find_session_by_id(r.sessions, "b")->public_b64;
  if (!sam_exchange(net, con, "HELLO VERSION\nSTREAM CONNECT ID=a DESTINATION=" + b_pub + "\n",
                    {"HELLO REPLY RESULT=OK", "STREAM STATUS RESULT=OK"}) ||
      !next_line(net, acc) || r.bridges.size() != 1) {
    state.SkipWithError("stream failed");
    return false;
  }
  return true;
}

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
  if (!join_local_bridge(state, net, ctl, acc, con)) return;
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

// Router passes without waiting, pumping the clients between them, until the condition holds
// or kLimitMs pass: a piece that reaches a client is seen at once, where the loop's wait
// would sleep on the router's own sockets only.
bool spin(TestNetwork& net, const std::function<bool()>& condition, std::initializer_list<ClientSocket*> clients) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(kLimitMs);
  while (!condition()) {
    if (clock_type::now() >= deadline) return false;
    for (ClientSocket* c : clients) (void)c->pump();
    (void)net[0].step_pass(ntcp2_net::read_now());
  }
  return true;
}

// Takes from fd, without waiting, what has arrived, at most `want` bytes in all; the count
// taken so far is in got.
void take_some(int fd, std::size_t want, std::size_t& got) {
  char buf[256];
  while (got < want) {
    const ssize_t k = ::recv(fd, buf, std::min(want - got, sizeof buf), MSG_DONTWAIT);
    if (k <= 0) return;
    got += static_cast<std::size_t>(k);
  }
}

// Rounds of 20 ms or more per 1,000, and the median, of a run's round times.
struct RoundTimes {
  std::vector<double> seconds;

  double stalls_per_1000() const {
    const auto stalls = std::count_if(seconds.begin(), seconds.end(), [](double t) { return t >= kStallS; });
    return seconds.empty() ? 0 : 1000.0 * static_cast<double>(stalls) / static_cast<double>(seconds.size());
  }
  double median_us() {
    if (seconds.empty()) return 0;
    const auto mid = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
    std::nth_element(seconds.begin(), mid, seconds.end());
    return *mid * 1e6;
  }
};

constexpr auto kAnswerGap = std::chrono::milliseconds(2);

// One round over a raw pair: the request from connector, then the answer from answerer in two
// pieces kAnswerGap apart, while connector takes what arrives; its seconds.
double pair_round(int connector, int answerer, std::string_view request, std::string_view piece) {
  const auto t0 = clock_type::now();
  (void)::send(connector, request.data(), request.size(), MSG_NOSIGNAL);
  bench_support::spin_read(answerer, request.size());
  (void)::send(answerer, piece.data(), piece.size(), MSG_NOSIGNAL);
  const auto first = clock_type::now();
  std::size_t got = 0;
  while (clock_type::now() - first < kAnswerGap) take_some(connector, 2 * piece.size(), got);
  (void)::send(answerer, piece.data(), piece.size(), MSG_NOSIGNAL);
  while (got < 2 * piece.size()) take_some(connector, 2 * piece.size(), got);
  return seconds_since(t0);
}

void BM_SamStreamSplitAnswer(benchmark::State& state) {
  auto created = one_router(state);
  if (!created) return;
  TestNetwork& net = *created;
  const int sam_port = net[0].sam_listener.port;
  ClientSocket ctl(sam_port), acc(sam_port), con(sam_port);
  (void)ondrel_i2p_net_tcp_set_nodelay(acc.fd(), 1);  // the accepting client sends at once
  if (!join_local_bridge(state, net, ctl, acc, con)) return;
  const bool nodelay = state.range(0) != 0;
  if (!nodelay) {
    for (const ntcp2_net::TcpSocket* s : {&net[0].bridges[0].socket_a, &net[0].bridges[0].socket_b}) {
      (void)ondrel_i2p_net_tcp_set_nodelay(s->fd, 0);
    }
  }
  // connector: the system's settings; answerer: TCP_NODELAY as the switch says.
  const auto [connector, answerer] = loopback_pair();
  if (connector < 0) {
    state.SkipWithError("loopback pair failed");
    return;
  }
  (void)ondrel_i2p_net_tcp_set_nodelay(answerer, nodelay ? 1 : 0);

  const std::string request(kChunk, 'q'), piece(kChunk, 'a');
  RoundTimes ours, floor;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    con.write(request);
    bool ok = spin(net, [&] { return acc.received.size() >= request.size(); }, {&acc, &con});
    acc.received.clear();
    acc.write(piece);
    const auto first = clock_type::now();
    ok = ok && spin(net, [&] { return clock_type::now() - first >= kAnswerGap; }, {&acc, &con});
    acc.write(piece);
    ok = ok && spin(net, [&] { return con.received.size() >= 2 * piece.size(); }, {&acc, &con});
    con.received.clear();
    if (!ok || con.failed || acc.failed) {
      state.SkipWithError("round failed");
      break;
    }
    ours.seconds.push_back(seconds_since(t0));
  }
  // As many rounds over the raw pair as the router's, back to back.
  for (std::size_t i = 0; i < ours.seconds.size(); ++i) {
    floor.seconds.push_back(pair_round(connector, answerer, request, piece));
  }
  ::close(connector);
  ::close(answerer);
  state.counters["stalls_per_1000"] = ours.stalls_per_1000();
  state.counters["median_us"] = ours.median_us();
  state.counters["floor_stalls_per_1000"] = floor.stalls_per_1000();
  state.counters["floor_median_us"] = floor.median_us();
  state.counters["rounds"] = static_cast<double>(ours.seconds.size());
}
BENCHMARK(BM_SamStreamSplitAnswer)
    ->ArgName("nodelay")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1000);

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
