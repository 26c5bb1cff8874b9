#pragma once
// Bytes on their way to or from a local socket, moved without ever waiting: a queue that
// reads what a socket holds now and sends what a socket takes now. Local clients are
// written only through such queues, each bounded by its owner, so a client that stops
// reading holds up nothing but its own queue.
#include <cstddef>

#include "encoding/bytes.h"
#include "encoding/error.h"
#include "ntcp2_net/tcp_socket.h"

namespace router {

// The most a local output queue (a SAM client's replies, one direction of a bridge) holds.
inline constexpr std::size_t kLocalQueueCapacity = 256 * 1024;
// The memory a queue keeps beyond four times what it holds when its owner sheds the rest
// (shed_spare): one pass's reads of a local socket.
inline constexpr std::size_t kKeptQueueCapacity = 64 * 1024;

// A first-in first-out byte queue; the front is bytes[start, end).
struct ByteQueue {
  Bytes bytes;
  std::size_t start = 0;

  std::size_t size() const { return bytes.size() - start; }
  bool empty() const { return size() == 0; }
  ByteView front() const { return ByteView(bytes).subspan(start); }
  void append(ByteView data);
  // Makes room for n more bytes at once, so that appending them in pieces moves nothing. The
  // room grows at least twofold, as with appends, so calls in a row cost no more than they.
  void reserve(std::size_t n);
  // Drops the first n bytes (at most size()).
  void consume(std::size_t n);
  // Keeps the first n bytes and drops the rest (nothing when n >= size()).
  void keep_first(std::size_t n);
  // Empties the queue; its memory stays for what comes next.
  void clear();
  // Gives back the memory beyond what the queue needs, so that queues that once filled do not
  // keep it all while they wait: once the capacity passes 4 x size() + kKeptQueueCapacity, an
  // empty queue frees its buffer and one that holds bytes moves them to a buffer of their size.
  void shed_spare();
};

// Sends from the front of the queue what the socket takes without waiting and drops what
// was sent. The count sent; NetError::Closed or NetError::Io when the socket failed (the
// queue then keeps what was not sent).
Result<std::size_t> send_queued(ntcp2_net::TcpSocket& socket, ByteQueue& queue);

// Appends to the queue up to max bytes the socket holds now: its own receive buffer
// first, then non-waiting receives until the socket would block (each asking for an
// immediate acknowledgement when the socket's quick_ack is on). The count appended;
// NetError::Closed at the end of the stream when nothing was appended, NetError::Io on a
// receive failure (bytes appended before it stay in the queue).
Result<std::size_t> receive_into(ntcp2_net::TcpSocket& socket, ByteQueue& queue, std::size_t max);

}  // namespace router
