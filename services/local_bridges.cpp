// Local bridges: two local sockets joined (a STREAM CONNECT to a session of this router, or
// a browser's request through the HTTP proxy, and the client accepting on it). Each
// direction runs through a bounded queue written when its socket takes bytes; while a queue
// is full its source is not read, so a side that stops reading slows its own bridge only.
// A browser's bridge carries one request: of the browser's bytes only its request's body
// reaches the site (what follows is read and dropped), and the bridge ends once the site's
// answer is written out.
#include "ntcp2_net/glue.h"
#include "router/router.h"
#include "services/http_answer_head.h"
#include "services/http_request_body.h"

namespace router {

namespace {

// Sends what the destination takes; a failed send ends the direction towards it.
[[nodiscard]] bool flush(ntcp2_net::TcpSocket& to, ByteQueue& queue, bool& to_failed) {
  if (to_failed || queue.empty()) return false;
  auto sent = send_queued(to, queue);
  if (!sent) {
    to_failed = true;
    queue.clear();
    return true;
  }
  return *sent > 0;
}

// Reads what the source has, as far as the queue has room; the end of the stream or a
// receive failure ends the source's input.
[[nodiscard]] bool feed(ntcp2_net::TcpSocket& from, bool& from_done, ByteQueue& queue, bool to_failed) {
  if (from_done || to_failed || queue.size() >= kLocalQueueCapacity) return false;
  auto got = receive_into(from, queue, kLocalQueueCapacity - queue.size());
  if (!got) {
    from_done = true;
    return true;
  }
  return *got > 0;
}

// Once a side's input has ended and everything it sent was delivered, the other side
// learns of the end: its write direction is shut down.
[[nodiscard]] bool shut_when_drained(bool from_done, const ByteQueue& queue, ntcp2_net::TcpSocket& to, bool to_failed,
                                     bool& to_shut) {
  if (!from_done || !queue.empty() || to_failed || to_shut) return false;
  // A shutdown that fails leaves the socket's close, which ends every bridge, to tell the
  // other side.
  if (to.fd >= 0) (void)ondrel_i2p_net_tcp_shutdown_write(to.fd);
  to_shut = true;
  return true;
}

// Reads side A towards B; of a browser's bytes only its request's body is kept.
[[nodiscard]] bool feed_a(StreamBridge& b) {
  const std::size_t before = b.to_b.size();
  const bool moved = feed(b.socket_a, b.a_done, b.to_b, b.b_failed);
  keep_request_body(b.request_body, b.to_b, before);
  return moved;
}

// Reads side B towards A, while answer_read_room gives room. A site's answer to a browser
// goes through its relay while its head is read, and straight into the queue after; once
// the relay has refused the answer, B is read no more.
[[nodiscard]] bool feed_b(StreamBridge& b) {
  HttpAnswerRelay& answer = b.answer;
  if (b.b_done || b.a_failed) return false;
  if (answer.phase == HttpAnswerPhase::Refused) {
    b.b_done = true;
    return true;
  }
  const std::size_t room = answer_read_room(answer, b.to_a.size());
  if (room == 0) return false;
  const bool head = answer.phase == HttpAnswerPhase::Head;
  auto got = receive_into(b.socket_b, head ? answer.pending : b.to_a, room);
  if (head) pass_answer_head(answer, b.to_a);
  if (!got) {
    b.b_done = true;
    end_answer(answer, b.to_a);
    return true;
  }
  if (answer.phase == HttpAnswerPhase::Refused) {
    b.b_done = true;
    return true;
  }
  return *got > 0;
}

[[nodiscard]] bool pump(StreamBridge& b) {
  bool moved = false;
  moved |= flush(b.socket_b, b.to_b, b.b_failed);
  moved |= flush(b.socket_a, b.to_a, b.a_failed);
  const bool read_a = feed_a(b);
  const bool read_b = feed_b(b);
  moved |= read_a || read_b;
  if (read_a) moved |= flush(b.socket_b, b.to_b, b.b_failed);
  if (read_b) moved |= flush(b.socket_a, b.to_a, b.a_failed);
  moved |= shut_when_drained(b.a_done, b.to_b, b.socket_b, b.b_failed, b.b_shut);
  moved |= shut_when_drained(b.b_done, b.to_a, b.socket_a, b.a_failed, b.a_shut);
  return moved;
}

bool finished(const StreamBridge& b) {
  const bool a_to_b_over = b.b_failed || (b.a_done && b.to_b.empty());
  const bool b_to_a_over = b.a_failed || (b.b_done && b.to_a.empty());
  // A browser's connection ends with the site's answer.
  if (b.request_body && b_to_a_over) return true;
  return a_to_b_over && b_to_a_over;
}

}  // namespace

bool Router::step_bridges(const Now& now) {
  bool did_work = false;
  std::vector<std::string> ending;
  for (std::size_t i = 0; i < bridges.size();) {
    StreamBridge& b = bridges[i];
    if (pump(b)) did_work = true;
    if (!finished(b)) {
      ++i;
      continue;
    }
    b.socket_a.close();
    b.socket_b.close();
    for (std::string& s : b.owned_sessions) ending.push_back(std::move(s));
    bridges.erase(bridges.begin() + static_cast<std::ptrdiff_t>(i));
    did_work = true;
  }
  for (const std::string& id : ending) end_session(id, now);
  return did_work;
}

}  // namespace router
