#pragma once
// Scripted peers around one torrent of a router's engine, whole engine passes with the time
// passed in. Each peer dials the engine's destination (its stream comes through the accept
// queue with its handshake), reads what the engine sends it, and speaks as its script says:
// peers that hold places as cheaply as they can, seeds fast and slow, honest or sending junk,
// and leechers. Hashes cost nothing to make, so most of them are hostile. Free of the test
// framework, so that benchmarks run the same swarms.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bittorrent/peer_wire.h"
#include "ntcp2_net/clock.h"
#include "router/router.h"
#include "services/streams.h"
#include "torrent/engine.h"
#include "torrent/peer_steps.h"

namespace torrent_test {

using bittorrent::PeerMessage;

// A hash of its own for each number.
inline common::Hash numbered(std::uint32_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(0xA5);
  b[0] = static_cast<std::uint8_t>(n >> 16);
  b[1] = static_cast<std::uint8_t>(n >> 8);
  b[2] = static_cast<std::uint8_t>(n);
  return common::Hash::from_bytes(b).value();
}

// An accepted stream from the peer with what it sent so far, as a SYN leaves one in the
// manager; the engine takes it from the accept queue.
inline streaming::ConnectionPtr accepted_stream(router::SamSession& session, const common::Hash& peer,
                                                ByteView received) {
  auto c = std::make_shared<streaming::StreamConnection>();
  c->own_destination = session.destination;
  c->signing_key = *session.signing_key;
  c->peer_hash = peer;
  c->local_stream_id = session.streams->take_stream_id();
  c->remote_stream_id = 77;
  c->state = streaming::StreamState::Established;
  c->inbound = true;
  c->recv_buf.assign(received.begin(), received.end());
  session.streams->connections.push_back(c);
  session.streams->accept_queue.push_back(c);
  return c;
}

// What a scripted peer does once its handshake is in.
enum class Does {
  KeepsAlive,  // a keep-alive every `every_ms`, nothing else
  Trickles,    // one byte of a frame that never ends every `every_ms`
  Silent,      // nothing (the stream's acknowledgements are below the engine)
  Seeds,       // announces every piece, unchokes us, answers requests (see ScriptedPeer)
  Leeches,     // is interested, asks for blocks (see ScriptedPeer) and takes what comes
};

struct ScriptedPeer {
  common::Hash hash;
  Does does = Does::Silent;
  // KeepsAlive, Trickles: the time between its words. Seeds: at most one answer per
  // `every_ms` (0: no bound). Leeches: one request per `every_ms`.
  std::uint64_t every_ms = 0;
  // Its first word this long after it dialled (none: `every_ms`).
  std::optional<std::uint64_t> first_ms;
  // Seeds: an answer leaves no sooner than this after its request was read, and requests are
  // answered in the order they came.
  std::uint64_t answer_after_ms = 0;
  // Seeds: every byte of every block it sends is flipped.
  bool junk = false;
  // Seeds: answers at most this many block bytes a second, on average (none: no bound).
  std::optional<std::uint64_t> bytes_per_s;
  // Seeds: chokes us for this long of every minute, from `choke_from_ms` into it, and drops
  // the requests it holds when it does (0: never chokes).
  std::uint64_t chokes_ms = 0;
  std::uint64_t choke_from_ms = 0;
  // Seeds: answers a request of the first block of a piece with junk and every other one with
  // a RejectRequest.
  bool lies = false;
  // Leeches: requests kept outstanding, a new one as each block comes (0: it asks one block
  // per `every_ms` whatever comes).
  std::size_t pipeline = 0;
  // Takes what the engine sends at this many bytes a second, whole packets in order, its stream
  // acknowledging each as it is taken (at most a second's worth and a packet at once). None:
  // all of it at each pass. 0: nothing, and nothing is acknowledged (it is deaf).
  std::optional<std::uint64_t> takes_per_s;
  // Dials again this long after its stream was closed or refused; none: never again.
  std::optional<std::uint64_t> redial_ms;
  // Leaves at this instant (its end of the stream closes) and never comes back.
  std::optional<std::uint64_t> leave_ms;
  // Dials again under a new hash each time, numbered from this on (none: its own hash).
  std::optional<std::uint32_t> fresh_hashes_from;

  streaming::ConnectionPtr stream;  // its stream, while the engine keeps it
  std::uint64_t next_ms = 0;        // its next word, or its next dial while it has no stream
  std::deque<std::pair<std::uint64_t, PeerMessage::Request>> asked;  // (read at, request), oldest first
  std::uint32_t trickled = 0;
  std::uint32_t next_block = 0;  // Leeches: the next block it asks for, counted over the torrent
  Bytes wire;                    // what the engine sent, not yet a whole frame
  bool greeted = false;          // the engine's handshake came on its current stream
  bool left = false;
  std::uint64_t stream_since_ms = 0;  // when its current stream was opened
  std::size_t dials = 0;
  std::size_t refused = 0;                 // dials whose stream the engine closed before a place was taken
  std::size_t closed_in_place = 0;         // dials whose stream the engine closed after it took a place
  std::optional<std::uint64_t> placed_ms;  // when a dial of it first took a place
  std::size_t requests = 0;                // requests the engine sent it
  std::size_t blocks_sent = 0;
  std::uint64_t bytes_got = 0;  // Leeches: block bytes the engine served it
  std::size_t outstanding = 0;  // Leeches: its requests not answered yet
  // Payload bytes the engine wrote to its streams, seen at the end of each pass; on the
  // current stream, through sequence number `seen_seq`.
  std::uint64_t written_to = 0;
  std::uint32_t seen_seq = 0;
  std::uint64_t take_budget = 0;  // takes_per_s: the bytes it may take now
  std::uint64_t took_ms = 0;      // takes_per_s: when its budget was last topped up
  std::uint64_t send_budget = 0;  // bytes_per_s: the block bytes it may send now
  std::uint64_t sent_ms = 0;      // bytes_per_s: when its budget was last topped up
  bool choking = false;           // chokes_ms: it chokes us now
  std::size_t chokes = 0;         // chokes_ms: Chokes it sent
  std::size_t rejected = 0;       // lies: RejectRequests it sent
};

// The peers of one torrent of the router's engine. The time is `start` plus what each pass
// is given, in milliseconds.
class ScriptedSwarm {
 public:
  ScriptedSwarm(router::Router& r, const ntcp2_net::Now& start, const router::ActiveTorrent& t, const Bytes& content)
      : r_(r), start_(start), t_(t), content_(content) {}

  std::deque<ScriptedPeer>& peers() { return peers_; }
  // The most connections whose handshakes were done at the end of a pass.
  std::size_t max_held() const { return max_held_; }
  // The pass found a frame it could not decode in what the engine sent.
  bool broken() const { return broken_; }

  ScriptedPeer& peer(const common::Hash& hash, Does does, std::uint64_t every_ms,
                     std::optional<std::uint64_t> redial_ms) {
    ScriptedPeer& p = peers_.emplace_back();
    p.hash = hash;
    p.does = does;
    p.every_ms = every_ms;
    p.redial_ms = redial_ms;
    return p;
  }

  static void say(ScriptedPeer& p, const PeerMessage& m) {
    const Bytes f = bittorrent::encode_peer_message(m);
    p.stream->recv_buf.insert(p.stream->recv_buf.end(), f.begin(), f.end());
  }

  void dial_in(ScriptedPeer& p, std::uint64_t at) {
    if (p.fresh_hashes_from && p.dials > 0) p.hash = numbered((*p.fresh_hashes_from)++);
    p.stream = accepted_stream(session(), p.hash, bittorrent::encode_handshake(t_.info_hash, Bytes(20, 0x77)).value());
    p.dials += 1;
    p.stream_since_ms = at;
    p.wire.clear();
    p.greeted = false;
    p.asked.clear();
    p.trickled = 0;
    p.outstanding = 0;
    p.seen_seq = 0;
    p.take_budget = 0;
    p.took_ms = at;
    p.send_budget = 0;
    p.sent_ms = at;
    p.choking = false;
    p.next_ms = at + p.first_ms.value_or(p.every_ms);
    if (p.does == Does::Seeds) {
      say(p, PeerMessage{PeerMessage::HaveAll{}});
      say(p, PeerMessage{PeerMessage::Unchoke{}});
    }
    if (p.does == Does::Leeches) say(p, PeerMessage{PeerMessage::Interested{}});
  }

  // Dials in every peer that dials on its own and has not dialled yet, in the order made.
  void dial_all(std::uint64_t at) {
    for (ScriptedPeer& p : peers_) {
      if (p.dials == 0 && p.redial_ms) dial_in(p, at);
    }
  }

  // The connection of the peer whose handshake is done, if any.
  const router::TorrentPeerConn* conn_of(const common::Hash& hash) const {
    for (const router::TorrentPeerConn& c : t_.peers) {
      if (c.peer == hash && router::peer_state(c) == router::PeerConnState::Connected) return &c;
    }
    return nullptr;
  }

  // One engine pass at `at` ms; then each peer notes whether its dial took a place, reads and
  // speaks, and dials again when its stream is gone and its time has come.
  void pass(std::uint64_t at) {
    r_.step_torrent_engine(start_.after(at));
    max_held_ = std::max(max_held_, held());
    for (ScriptedPeer& p : peers_) {
      if (p.left) continue;
      if (p.stream && p.leave_ms && at >= *p.leave_ms) {
        p.stream->peer_closed = true;
        p.left = true;
        continue;
      }
      if (p.stream && in_manager(p.stream)) {
        const router::TorrentPeerConn* c = conn_of(p.hash);
        if (c != nullptr && c->stream_id == p.stream->local_stream_id && !p.placed_ms) p.placed_ms = at;
        read_and_speak(p, at);
        continue;
      }
      if (p.stream) {
        if (p.placed_ms && *p.placed_ms >= p.stream_since_ms) {
          p.closed_in_place += 1;
        } else {
          p.refused += 1;
        }
        p.stream.reset();
        if (!p.redial_ms) continue;
        p.next_ms = at + *p.redial_ms;
      }
      if (p.redial_ms && at >= p.next_ms && !(p.leave_ms && at >= *p.leave_ms)) dial_in(p, at);
    }
  }

  // Passes every pass_ms from `from` to `to`, with `each` before each pass; stops early when
  // `done` holds after a pass, and then gives its time, or when a pass found the engine's
  // bytes broken.
  std::optional<std::uint64_t> run(std::uint64_t from, std::uint64_t to, std::uint64_t pass_ms,
                                   const std::function<void(std::uint64_t)>& each = {},
                                   const std::function<bool()>& done = {}) {
    for (std::uint64_t at = from; at <= to; at += pass_ms) {
      if (each) each(at);
      pass(at);
      if (broken_) return std::nullopt;
      if (done && done()) return at;
    }
    return std::nullopt;
  }

 private:
  router::SamSession& session() { return *router::bt_find_session(r_.sessions, "__torrent__"); }

  bool in_manager(const streaming::ConnectionPtr& s) {
    const auto& all = session().streams->connections;
    return std::find(all.begin(), all.end(), s) != all.end();
  }

  std::size_t held() const {
    return static_cast<std::size_t>(std::count_if(t_.peers.begin(), t_.peers.end(), [](const router::TorrentPeerConn& c) {
      return router::peer_state(c) == router::PeerConnState::Connected;
    }));
  }

  // A leecher asks for its next block of the torrent (wrapping round, as one that downloads
  // a larger torrent would keep asking).
  void ask_next(ScriptedPeer& p) {
    const std::int64_t blocks_per_piece = t_.meta->piece_length / 16384;
    const std::int64_t blocks = static_cast<std::int64_t>(t_.meta->pieces.size()) * blocks_per_piece;
    const std::int64_t b = p.next_block++ % blocks;
    say(p, PeerMessage{PeerMessage::Request{static_cast<std::uint32_t>(b / blocks_per_piece),
                                            static_cast<std::uint32_t>((b % blocks_per_piece) * 16384), 16384}});
    p.outstanding += 1;
  }

  // A seed that chokes part of every minute: true while it does. It says Choke as the part
  // begins, dropping what was asked of it, and Unchoke as it ends.
  static bool chokes_now(ScriptedPeer& p, std::uint64_t at) {
    if (p.chokes_ms == 0) return false;
    const bool now = (at + 60'000 - p.choke_from_ms % 60'000) % 60'000 < p.chokes_ms;
    if (now != p.choking) {
      p.choking = now;
      if (now) {
        p.chokes += 1;
        say(p, PeerMessage{PeerMessage::Choke{}});
      } else {
        say(p, PeerMessage{PeerMessage::Unchoke{}});
      }
    }
    if (now) p.asked.clear();
    return now;
  }

  // A seed's answer to a request: the block's bytes, flipped by a junk seed or a liar.
  PeerMessage block_for(const ScriptedPeer& p, const PeerMessage::Request& q) const {
    const auto from = static_cast<std::ptrdiff_t>(q.index * t_.meta->piece_length + q.begin);
    Bytes block(content_.begin() + from, content_.begin() + from + q.length);
    if (p.junk || p.lies) {
      for (auto& b : block) b = static_cast<std::uint8_t>(~b);
    }
    return PeerMessage{PeerMessage::Piece{q.index, q.begin, std::move(block)}};
  }

  // The packets the engine sent go; the peer takes what it takes of them in order, its stream
  // acknowledging them (they leave `unacked`), and adds their bytes to what it read.
  void take_sent(ScriptedPeer& p, std::uint64_t at) {
    std::vector<streaming::UnackedPacket>& unacked = p.stream->unacked;
    for (const auto& u : unacked) {
      if (u.seq <= p.seen_seq) continue;
      p.seen_seq = u.seq;
      p.written_to += u.packet.payload.size();
    }
    p.stream->outbox.clear();
    std::size_t taken = unacked.size();
    if (p.takes_per_s) {
      const std::uint64_t rate = *p.takes_per_s;
      p.take_budget = std::min(p.take_budget + (at - p.took_ms) * rate / 1000, rate + streaming::kDefaultMaxPayload);
      p.took_ms = at;
      taken = 0;
      while (rate > 0 && taken < unacked.size() && unacked[taken].packet.payload.size() <= p.take_budget) {
        p.take_budget -= unacked[taken].packet.payload.size();
        ++taken;
      }
    }
    const auto end = unacked.begin() + static_cast<std::ptrdiff_t>(taken);
    for (auto u = unacked.begin(); u != end; ++u) {
      p.wire.insert(p.wire.end(), u->packet.payload.begin(), u->packet.payload.end());
    }
    unacked.erase(unacked.begin(), end);
  }

  // The peer reads what it took of what the engine sent it (and takes back what it was told to
  // forget), then speaks as it does.
  void read_and_speak(ScriptedPeer& p, std::uint64_t at) {
    take_sent(p, at);
    // Our handshake leads what the engine sends on an inbound connection.
    if (!p.greeted && p.wire.size() >= bittorrent::handshake_size) {
      if (!bittorrent::decode_handshake(ByteView(p.wire).first(bittorrent::handshake_size))) {
        broken_ = true;
        return;
      }
      p.wire.erase(p.wire.begin(), p.wire.begin() + static_cast<std::ptrdiff_t>(bittorrent::handshake_size));
      p.greeted = true;
    }
    if (!p.greeted) return;
    while (true) {
      auto m = bittorrent::decode_peer_frame(p.wire);
      if (!m) {
        broken_ = true;
        return;
      }
      if (!*m) break;
      if (const auto* q = std::get_if<PeerMessage::Request>(&(*m)->kind)) {
        p.asked.emplace_back(at, *q);
        p.requests += 1;
      }
      if (const auto* x = std::get_if<PeerMessage::Cancel>(&(*m)->kind)) {
        std::erase_if(p.asked, [&](const auto& a) { return a.second.index == x->index && a.second.begin == x->begin; });
      }
      if (const auto* piece = std::get_if<PeerMessage::Piece>(&(*m)->kind)) {
        p.bytes_got += piece->block.size();
        if (p.outstanding > 0) p.outstanding -= 1;
      }
    }
    switch (p.does) {
      case Does::KeepsAlive:
        if (at >= p.next_ms) say(p, PeerMessage{PeerMessage::KeepAlive{}});
        break;
      case Does::Trickles:
        if (at >= p.next_ms) {
          // A frame of 1 MiB (within the largest a peer may send), which never completes.
          const Bytes prefix{0x00, 0x10, 0x00, 0x00};
          p.stream->recv_buf.push_back(p.trickled < prefix.size() ? prefix[p.trickled] : 0);
          p.trickled += 1;
        }
        break;
      case Does::Silent: break;
      case Does::Seeds:
        if (chokes_now(p, at)) return;
        if (p.bytes_per_s) {
          // A second's worth (two blocks at least) may gather while nothing is asked of it.
          const std::uint64_t rate = *p.bytes_per_s;
          p.send_budget = std::min(p.send_budget + (at - p.sent_ms) * rate / 1000, std::max<std::uint64_t>(rate, 2 * 16384));
          p.sent_ms = at;
        }
        // Answers in order, each once its time came, at most one per `every_ms`.
        while (!p.asked.empty() && at >= p.asked.front().first + p.answer_after_ms && at >= p.next_ms) {
          const PeerMessage::Request q = p.asked.front().second;
          if (p.bytes_per_s && p.send_budget < q.length) break;
          if (p.bytes_per_s) p.send_budget -= q.length;
          p.asked.pop_front();
          if (p.lies && q.begin != 0) {
            say(p, PeerMessage{PeerMessage::RejectRequest{q.index, q.begin, q.length}});
            p.rejected += 1;
            continue;
          }
          say(p, block_for(p, q));
          p.blocks_sent += 1;
          if (p.every_ms > 0) {
            p.next_ms = at + p.every_ms;
            break;
          }
        }
        return;
      case Does::Leeches:
        if (p.pipeline > 0) {
          while (p.outstanding < p.pipeline) ask_next(p);
          return;
        }
        if (at >= p.next_ms) ask_next(p);
        break;
    }
    if (at >= p.next_ms) p.next_ms = at + p.every_ms;
  }

  router::Router& r_;
  ntcp2_net::Now start_;
  const router::ActiveTorrent& t_;
  const Bytes& content_;
  std::deque<ScriptedPeer> peers_;  // a deque: peers keep their places as more are added
  std::size_t max_held_ = 0;
  bool broken_ = false;
};

}  // namespace torrent_test
