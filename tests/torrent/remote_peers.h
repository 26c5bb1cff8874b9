#pragma once
// Remote peers of the torrent engine's destination as stream managers of their own, joined to
// the engine's by hand: every envelope waiting on one side is handed to the other, time
// passed in. What a connection holds of its peer's bytes is counted from its buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "streaming/manager.h"
#include "tests/streaming/stream_test_util.h"
#include "torrent/engine_records.h"

namespace torrent_test {

// A remote destination with its streams, each with what its client still has to write.
struct Remote {
  struct Writing {
    streaming::ConnectionPtr stream;
    Bytes data;
    std::size_t written = 0;
  };
  streaming::test::Identity id;
  common::Hash own_hash;
  streaming::StreamManager streams;
  std::vector<Writing> writing;

  explicit Remote(std::uint8_t seed)
      : id(streaming::test::identity(seed)),
        own_hash(id.hash()),
        streams(streaming::StreamManager::create(id.destination, id.key, test_support::counting_stream_ids(7000))) {}
  const common::Hash& hash() const { return own_hash; }

  // A stream to the destination whose client will write the data (none: it never writes).
  void open(const common::Hash& to, Bytes data, std::uint64_t now_ms) {
    auto c = streams.connect(to, now_ms, 0, 0);
    ASSERT_TRUE(c) << to_string(c.error());
    if (!data.empty()) writing.push_back(Writing{*c, std::move(data)});
  }

  // Every stream writes what its window takes of what is left.
  void write(std::uint64_t now_ms) {
    for (Writing& w : writing) {
      if (w.written == w.data.size() || w.stream->state != streaming::StreamState::Established) continue;
      auto taken = w.stream->write(ByteView(w.data).subspan(w.written), now_ms);
      ASSERT_TRUE(taken) << to_string(taken.error());
      w.written += *taken;
    }
  }

  // The streams the other side closed or reset, or whose SYN was given up, are let go at once:
  // the number let go.
  std::size_t drop_ended() {
    const auto ended = [](const streaming::ConnectionPtr& c) {
      return c->peer_closed || c->state == streaming::StreamState::Reset || c->state == streaming::StreamState::Closed;
    };
    const std::size_t before = streams.connections.size();
    std::erase_if(writing, [&](const Writing& w) { return ended(w.stream); });
    std::erase_if(streams.connections, ended);
    return before - streams.connections.size();
  }

  // The timed resends (at the local base interval) and the delayed acknowledgements.
  void resend(std::uint64_t now_ms) {
    streams.resend_due(now_ms, 1500);
    streams.send_due_acks(now_ms);
  }
};

// The envelopes between the destination and the remotes. Each carry takes what waits on
// either side and delivers what is due: ours to the remote its connection is with, then the
// remotes' to us. An envelope is due delay_ms after the carry that took it (0: in that same
// carry, with the remotes' answers to ours). With an order given, what is due to us arrives in
// an order it shuffles, as envelopes of many senders do.
class Link {
 public:
  explicit Link(std::uint64_t delay_ms = 0, std::mt19937* order = nullptr) : delay_ms_(delay_ms), order_(order) {}

  void carry(streaming::StreamManager& ours, const std::vector<Remote*>& remotes, std::uint64_t at_ms) {
    const auto take = [&](streaming::StreamConnection& c) {
      Remote* to = nullptr;
      for (Remote* rm : remotes) {
        if (rm->hash() == c.peer_hash) to = rm;
      }
      for (Bytes& e : c.outbox) {
        if (to != nullptr) to_them_.push_back(Flying{at_ms + delay_ms_, to, std::move(e)});
      }
      c.outbox.clear();
    };
    for (const streaming::ConnectionPtr& c : ours.connections) take(*c);
    for (const streaming::ClosingConnection& h : ours.closing) take(*h.connection);
    for (; !to_them_.empty() && to_them_.front().due_ms <= at_ms; to_them_.pop_front()) {
      (void)to_them_.front().to->streams.handle_incoming_i2cp(to_them_.front().envelope, at_ms);
    }
    for (Remote* rm : remotes) {
      for (const streaming::ConnectionPtr& c : rm->streams.connections) {
        for (Bytes& e : c->outbox) to_us_.push_back(Flying{at_ms + delay_ms_, nullptr, std::move(e)});
        c->outbox.clear();
      }
    }
    std::vector<Bytes> due;
    for (; !to_us_.empty() && to_us_.front().due_ms <= at_ms; to_us_.pop_front()) {
      due.push_back(std::move(to_us_.front().envelope));
    }
    if (order_ != nullptr) std::shuffle(due.begin(), due.end(), *order_);
    for (const Bytes& e : due) (void)ours.handle_incoming_i2cp(e, at_ms);
  }

 private:
  struct Flying {
    std::uint64_t due_ms = 0;
    Remote* to = nullptr;
    Bytes envelope;
  };
  std::uint64_t delay_ms_ = 0;
  std::mt19937* order_ = nullptr;
  std::deque<Flying> to_them_;  // by due time: every envelope waits as long
  std::deque<Flying> to_us_;
};

// What a connection holds of its peer's bytes, counted from its buffers: unread in-order data
// and stored out-of-order data.
inline std::size_t stream_holds(const streaming::StreamConnection& c) {
  std::size_t n = c.unread().size();
  for (const auto& [seq, payload] : c.out_of_order) n += payload.size();
  return n;
}

// What the engine holds of the peer's bytes in its records' receive buffers.
inline std::size_t engine_holds(const router::TorrentEngine& engine, const common::Hash& peer) {
  std::size_t n = 0;
  for (const router::ActiveTorrent& t : engine.torrents) {
    for (const router::TorrentPeerConn& c : t.peers) {
      if (c.peer == peer) n += c.recv_buf.size();
    }
  }
  for (const router::TorrentInboundConn& in : engine.inbound) {
    if (in.peer == peer) n += in.recv_buf.size();
  }
  return n;
}

// What the destination holds of the peer's bytes in its streams, open and closing.
inline std::size_t streams_hold(const streaming::StreamManager& ours, const common::Hash& peer) {
  std::size_t n = 0;
  for (const streaming::ConnectionPtr& c : ours.connections) {
    if (c->peer_hash == peer) n += stream_holds(*c);
  }
  for (const streaming::ClosingConnection& h : ours.closing) {
    if (h.connection->peer_hash == peer) n += stream_holds(*h.connection);
  }
  return n;
}

}  // namespace torrent_test
