// What one call of a service handler costs on the worst input a site, a peer or a local
// client can send, beside a benign input (bench/input_cost.h: "worst_us", "benign_us" and
// their "ratio"). The handlers of the HTTP proxy (a site's answer head, a browser's request
// head and chunked body), of the SAM bridge (command lines), of a remote stream bridge (a
// stream's received bytes on their way to a slow local reader) and of a streaming
// connection (data that arrives out of order). Each case says what its inputs are; a
// handler linear in its input keeps the ratio under 3.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/input_cost.h"
#include "bench/loopback_pair.h"
#include "ntcp2_net/clock.h"
#include "router/destinations.h"
#include "router/router.h"
#include "services/client_sessions.h"
#include "services/http_answer_head.h"
#include "services/http_proxy_request.h"
#include "services/http_request_body.h"
#include "services/sam_bridge.h"
#include "streaming/connection.h"
#include "streaming/datagram.h"
#include "streaming/manager.h"

namespace {

using bench_support::seconds_of;
using bench_support::worst_beside_benign;

constexpr std::size_t kHeadBound = router::kMaxAnswerHeadBytes;  // 64 KiB, a request head's bound too

ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// A site's answer head whose Connection header lists options of two letters (3,844 of them
// distinct) on three quarters of its bytes, followed by header lines "b-:" up to its size:
// every line is looked up among the options, none of which names it, and each has its
// length. At 64 KiB, 16,000 options and 4,100 lines.
std::string connection_list_head(std::size_t size) {
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string head = "HTTP/1.1 200 OK\r\nConnection: ";
  for (std::size_t i = 0; head.size() + 3 <= size * 3 / 4; ++i) {
    if (i > 0) head += ',';
    head += letters[i % letters.size()];
    head += letters[(i / letters.size()) % letters.size()];
  }
  head += "\n";
  while (head.size() + 4 + 1 <= size) head += "b-:\n";
  return head;  // the LF of the empty line ends it
}

std::string plain_head(std::size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n";
  for (std::size_t i = 0; head.size() + 40 + 2 <= size; ++i) {
    std::string line = "X-Pad-" + std::to_string(100000 + i) + ": ";
    line.append(40 - 2 - line.size(), 'v');
    head += line + "\r\n";
  }
  return head;
}

double rewrite_seconds(const std::string& head) {
  return seconds_of([] {}, [&] { benchmark::DoNotOptimize(router::rewrite_answer_head(bytes_of(head))); });
}

// rewrite_answer_head on the 64 KiB head of 16,000 options beside a head of the same size
// of plain header lines of 40 bytes. The ratio stays above 3: the options are sorted, n log
// n in their number, and each option and each line costs a constant that a head of 40-byte
// lines pays for a tenth as many items (AnswerHeadConnectionOptionsGrowth shows that what
// is left grows with the head as n log n does).
void AnswerHeadConnectionOptions(benchmark::State& state) {
  const std::string worst = connection_list_head(kHeadBound);
  const std::string benign = plain_head(worst.size());
  worst_beside_benign(state, [&] { return rewrite_seconds(worst); }, [&] { return rewrite_seconds(benign); });
  state.counters["head_bytes"] = static_cast<double>(worst.size());
}
BENCHMARK(AnswerHeadConnectionOptions)->Unit(benchmark::kMicrosecond);

// The same head of options and lines at 64 KiB beside 4 KiB, times 16.
void AnswerHeadConnectionOptionsGrowth(benchmark::State& state) {
  const std::string worst = connection_list_head(kHeadBound);
  const std::string benign = connection_list_head(kHeadBound / 16);
  worst_beside_benign(state, [&] { return rewrite_seconds(worst); }, [&] { return rewrite_seconds(benign); }, 16);
}
BENCHMARK(AnswerHeadConnectionOptionsGrowth)->Unit(benchmark::kMicrosecond);

// The relay of a site that sends interim heads ("100 Continue" with one header) back to back
// and then its final head, all at once: 64 KiB of them beside 4 KiB of them, times 16. Each
// head costs a constant more than its bytes, so the count of heads is the attack; the relay
// stays linear in it when the heads it has passed on are not moved again.
std::string interim_heads(std::size_t size) {
  std::string site;
  while (site.size() + 64 < size) site += "HTTP/1.1 100 Continue\r\nX-Progress: 1\r\n\r\n";
  site += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  return site;
}

void AnswerRelayInterimHeads(benchmark::State& state) {
  const std::string worst = interim_heads(kHeadBound);
  const std::string benign = interim_heads(kHeadBound / 16);
  auto relay = [](const std::string& site) {
    router::HttpAnswerRelay r;
    router::ByteQueue out;
    return seconds_of(
        [&] {
          r = router::http_answer_relay("site.i2p");
          r.pending.append(bytes_of(site));
          out.clear();
        },
        [&] { router::pass_answer_head(r, out); });
  };
  worst_beside_benign(state, [&] { return relay(worst); }, [&] { return relay(benign); }, 16);
}
BENCHMARK(AnswerRelayInterimHeads)->Unit(benchmark::kMicrosecond);

// A browser's request head of 64 KiB of header lines "a:b" (13,000 of them) beside the same
// at 4 KiB, times 16: per line the parser does a constant more than per byte, so the count
// of lines is the attack.
std::string short_line_request(std::size_t size) {
  std::string head = "GET http://site.i2p/ HTTP/1.1\r\nHost: site.i2p";
  while (head.size() + 5 <= size) head += "\r\na:b";
  return head;
}

void RequestHeadShortLines(benchmark::State& state) {
  const std::string worst = short_line_request(kHeadBound);
  const std::string benign = short_line_request(kHeadBound / 16);
  auto parse = [](const std::string& head) {
    return seconds_of([] {}, [&] { benchmark::DoNotOptimize(router::parse_http_proxy_request(bytes_of(head))); });
  };
  worst_beside_benign(state, [&] { return parse(worst); }, [&] { return parse(benign); }, 16);
}
BENCHMARK(RequestHeadShortLines)->Unit(benchmark::kMicrosecond);

// A chunked request body of one-byte chunks ("1\r\nx\r\n") taken a byte at a time, as a
// browser that drips it makes the bridge take it: 64 KiB beside 4 KiB, times 16.
std::string tiny_chunks(std::size_t size) {
  std::string body;
  while (body.size() + 6 + 5 <= size) body += "1\r\nx\r\n";
  body += "0\r\n\r\n";
  return body;
}

void ChunkedBodyBytewise(benchmark::State& state) {
  const std::string worst = tiny_chunks(kHeadBound);
  const std::string benign = tiny_chunks(kHeadBound / 16);
  const std::optional<router::HttpRequestBody> framing =
      router::http_request_body("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto take = [&](const std::string& body) {
    router::HttpRequestBody b;
    std::size_t taken = 0;
    const double s = seconds_of([&] { b = *framing; },
                                [&] {
                                  for (std::size_t i = 0; i < body.size(); ++i) {
                                    taken += router::take_request_body(b, bytes_of(body).subspan(i, 1));
                                  }
                                });
    if (taken != body.size()) state.SkipWithError("the body was not taken whole");
    return s;
  };
  worst_beside_benign(state, [&] { return take(worst); }, [&] { return take(benign); }, 16);
}
BENCHMARK(ChunkedBodyBytewise)->Unit(benchmark::kMicrosecond);

// A router with one SAM client that has said HELLO, its far end held here; or none.
struct SamBench {
  std::optional<router::Router> r;
  int client = -1;

  SamBench() {
    router::StartOptions o;
    o.sam_port = 0;
    auto started = router::Router::start(o);
    if (!started) return;
    r.emplace(std::move(*started));
    const auto [near, far] = bench_support::loopback_pair();
    if (near < 0) return;
    client = near;
    r->push_sam_client(ntcp2_net::TcpSocket(far));
    send("HELLO VERSION\n");
    pass();
    drain();
  }
  ~SamBench() {
    if (client >= 0) ::close(client);
  }
  bool ready() const { return r && client >= 0 && r->sam_clients.size() == 1 && r->sam_clients[0].greeted; }
  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t k = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (k <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(k));
    }
  }
  // The replies, dropped.
  void drain() const {
    char buf[4096];
    while (::recv(client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  void pass() { (void)r->step_sam_clients(ntcp2_net::read_now()); }  // whether it did work is of no use here
};

// The seconds of the SAM passes that take `bytes`, sent `per_pass` bytes before each pass;
// the replies are read between the passes.
double sam_passes(SamBench& b, const std::string& bytes, std::size_t per_pass) {
  double s = 0;
  for (std::size_t at = 0; at < bytes.size(); at += per_pass) {
    s += seconds_of(
        [&] {
          b.drain();
          b.send(std::string_view(bytes).substr(at, per_pass));
        },
        [&] { b.pass(); });
  }
  b.drain();
  return s;
}

// A 64 KiB command line (PING and blanks, the longest the bridge takes) dripping in 64 bytes
// a pass, beside a 4 KiB one dripping alike, times 16: the search for the line's end must
// not go over the bytes of earlier passes again.
void SamLineDripping(benchmark::State& state) {
  SamBench b;
  if (!b.ready()) {
    state.SkipWithError("no SAM client");
    return;
  }
  const auto line = [](std::size_t size) { return "PING" + std::string(size - 5, ' ') + "\n"; };
  const std::string worst = line(router::kMaxSamLine), benign = line(router::kMaxSamLine / 16);
  worst_beside_benign(
      state, [&] { return sam_passes(b, worst, 64); }, [&] { return sam_passes(b, benign, 64); }, 16);
  if (!b.ready()) state.SkipWithError("the SAM client was closed");
}
BENCHMARK(SamLineDripping)->Unit(benchmark::kMicrosecond);

// 4,096 empty lines read in one pass (the most a pass reads) beside the same lines read over
// 16 passes: lines taken from the front of the buffer must not move the rest each time.
void SamManyLinesInOnePass(benchmark::State& state) {
  SamBench b;
  if (!b.ready()) {
    state.SkipWithError("no SAM client");
    return;
  }
  const std::string lines(4096, '\n');
  worst_beside_benign(
      state, [&] { return sam_passes(b, lines, lines.size()); }, [&] { return sam_passes(b, lines, lines.size() / 16); });
  if (!b.ready()) state.SkipWithError("the SAM client was closed");
}
BENCHMARK(SamManyLinesInOnePass)->Unit(benchmark::kMicrosecond);

// A remote bridge whose local reader takes 1 KiB a pass (the bridge's socket buffer kept small),
// while the stream holds what the peer sent: 1 MiB (the stream's bound) beside 64 KiB, times
// 16. The seconds of the bridge passes until all of it is in the socket.
struct BridgeBench {
  std::optional<router::Router> r;
  bool ready = false;

  BridgeBench() {
    router::StartOptions o;
    o.sam_port = 0;
    auto started = router::Router::start(o);
    if (!started) return;
    r.emplace(std::move(*started));
    auto t = router::generate_transient_destination();
    if (!t) return;
    r->sessions.push_back(router::build_client_session(*r, "bench", *t));
    ready = r->sessions.back().streams.has_value();
  }

  double drain(std::size_t held) {
    // A local stream pair: no window or timer of TCP's between the reader's reads and the
    // room the bridge's socket gets, which its small send buffer keeps to about a read.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const int reader = pair[0], near = pair[1];
    const int small = 4096;
    (void)::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);  // a floor the kernel may raise
    streaming::StreamManager& streams = *r->sessions.back().streams;
    auto c = std::make_shared<streaming::StreamConnection>();
    c->local_stream_id = 7;
    c->remote_stream_id = 9;
    c->state = streaming::StreamState::Established;
    c->peer_known = true;
    c->last_heard_ms = ntcp2_net::read_now().mono_ms;  // no idle check falls due while it drains
    c->recv_buf.assign(held, 0x5a);
    streams.connections.push_back(c);
    router::RemoteStreamBridge bridge;
    bridge.socket = ntcp2_net::TcpSocket(near);
    bridge.session_id = "bench";
    bridge.stream_id = 7;
    bridge.state = router::RemoteBridgeState::Established;
    bridge.silent = true;
    r->remote_bridges.push_back(std::move(bridge));
    double s = 0;
    char buf[1024];
    for (int pass = 0; pass < 1000000; ++pass) {
      s += seconds_of([&] { (void)::recv(reader, buf, sizeof buf, MSG_DONTWAIT); },  // how much is of no use
                      [&] { (void)r->step_remote_bridges(ntcp2_net::read_now()); });  // likewise whether it worked
      if (c->recv_buf.empty() && (r->remote_bridges.empty() || r->remote_bridges[0].to_local.empty())) break;
    }
    r->remote_bridges.clear();
    streams.connections.clear();
    ::close(reader);
    return s;
  }
};

void BridgeSlowLocalReader(benchmark::State& state) {
  BridgeBench b;
  if (!b.ready) {
    state.SkipWithError("no session");
    return;
  }
  worst_beside_benign(
      state, [&] { return b.drain(streaming::kMaxUnreadBytes); }, [&] { return b.drain(streaming::kMaxUnreadBytes / 16); },
      16);
}
BENCHMARK(BridgeSlowLocalReader)->Unit(benchmark::kMicrosecond);

// A connection's data packets of 1,730 bytes: the most it stores out of order (127 packets,
// 3 to 129) arriving last first, then the one that fills the gap; beside 128 packets in
// order, each asking for its acknowledgement at once, so that both send one acknowledgement
// a packet. What stays out of order is bounded (less than 128 ahead), so this cost is too;
// the case shows what that bound leaves.
std::vector<streaming::StreamingPacket> data_packets(const std::vector<std::uint32_t>& seqs, bool ask_now) {
  std::vector<streaming::StreamingPacket> packets;
  for (const std::uint32_t seq : seqs) {
    streaming::StreamingPacket p;
    p.send_stream_id = 7;
    p.receive_stream_id = 9;
    p.seq = seq;
    p.payload.assign(1730, static_cast<std::uint8_t>(seq));
    if (ask_now) {
      p.flags = streaming::kDelayRequested;
      p.delay_requested = 0;
    }
    packets.push_back(std::move(p));
  }
  return packets;
}

void StreamOutOfOrderWindow(benchmark::State& state) {
  std::vector<std::uint32_t> reversed = {1}, in_order;
  for (std::uint32_t seq = 129; seq >= 3; --seq) reversed.push_back(seq);
  reversed.push_back(2);
  for (std::uint32_t seq = 1; seq <= 129; ++seq) in_order.push_back(seq);
  const std::vector<streaming::StreamingPacket> worst = data_packets(reversed, false);
  const std::vector<streaming::StreamingPacket> benign = data_packets(in_order, true);
  const auto deflater = std::make_shared<encoding::Deflater>();
  auto receive = [&](const std::vector<streaming::StreamingPacket>& packets) {
    streaming::StreamConnection c;
    return seconds_of(
        [&] {
          c = streaming::StreamConnection{};
          c.deflater = deflater;
          c.local_stream_id = 7;
          c.remote_stream_id = 9;
          c.state = streaming::StreamState::Established;
          c.peer_known = true;
          c.next_expected = 1;
        },
        [&] {
          for (const streaming::StreamingPacket& p : packets) {
            if (!c.receive(p, 0)) state.SkipWithError("a packet was refused");
          }
          benchmark::DoNotOptimize(c.read_available());
        });
  };
  worst_beside_benign(state, [&] { return receive(worst); }, [&] { return receive(benign); });
}
BENCHMARK(StreamOutOfOrderWindow)->Unit(benchmark::kMicrosecond);

// An envelope for a destination (a raw datagram) of 8 MiB of zeros, compressed into some
// 52 KB, beside an envelope of the same size whose content is random bytes and inflates to
// its own size: the content may inflate only as far as one message carries.
void StreamEnvelopeInflation(benchmark::State& state) {
  const Bytes worst = streaming::encode_i2cp_raw_datagram(Bytes(8 * 1024 * 1024, 0), 1, 2);
  std::mt19937 rng(67);
  Bytes content(worst.size());
  for (std::uint8_t& b : content) b = static_cast<std::uint8_t>(rng());
  const Bytes benign = streaming::encode_i2cp_raw_datagram(content, 1, 2);
  streaming::StreamManager manager;
  auto handle = [&](const Bytes& envelope) {
    return seconds_of([&] { manager.raw_datagrams.clear(); },
                      [&] { benchmark::DoNotOptimize(manager.handle_incoming_i2cp(envelope, 0)); });
  };
  worst_beside_benign(state, [&] { return handle(worst); }, [&] { return handle(benign); });
  state.counters["envelope_bytes"] = static_cast<double>(worst.size());
}
BENCHMARK(StreamEnvelopeInflation)->Unit(benchmark::kMicrosecond);

}  // namespace
