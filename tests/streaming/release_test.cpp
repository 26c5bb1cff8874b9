// Connections their owner lets go: what each state sends on release, how a closing
// connection still takes the peer's packets (its acknowledgements, its CLOSE, a late SYN-ACK,
// a SYN sent again) while it stores none of their data, what a given-up connect and a
// connection we reset send, when a closing connection goes, and the bounds on how many are
// held, in all and of one peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "services/streams.h"
#include "tests/streaming/network_util.h"
#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

std::vector<ConnectionPtr> closing_of(const StreamManager& m) {
  std::vector<ConnectionPtr> out;
  for (const ClosingConnection& h : m.closing) out.push_back(h.connection);
  return out;
}

bool is_closing(const StreamManager& m, const ConnectionPtr& c) {
  const std::vector<ConnectionPtr> all = closing_of(m);
  return std::find(all.begin(), all.end(), c) != all.end();
}

std::size_t closes_in(const std::vector<StreamingPacket>& packets) {
  return static_cast<std::size_t>(
      std::count_if(packets.begin(), packets.end(), [](const StreamingPacket& p) { return p.has(kClose); }));
}

// A RESET from bob on alice's connection, signed by him.
StreamingPacket reset_from_bob(const Pair& p) {
  StreamingPacket r;
  r.send_stream_id = p.ac->local_stream_id;
  r.receive_stream_id = p.bc->local_stream_id;
  r.flags = kReset | kSignatureIncluded;
  return signed_by(r, p.bob);
}

TEST(StreamRelease, WhatEachStateSendsAndWhetherItIsHeld) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> before;  // on an established pair, alice's side
    std::size_t closes;                 // CLOSEs the release queued
    StreamState after;
    bool held;
  };
  const Case cases[] = {
      {"established", [](Pair&) {}, 1, StreamState::CloseSent, true},
      {"the peer closed",
       [](Pair& p) {
         ASSERT_TRUE(p.bc->close(kT0));
         ASSERT_TRUE(Pair::deliver(*p.bc, p.a));
         p.ac->outbox.clear();
       },
       1, StreamState::Closed, true},
      {"closed already",
       [](Pair& p) {
         ASSERT_TRUE(p.ac->close(kT0));
         p.ac->outbox.clear();
       },
       0, StreamState::CloseSent, true},
      {"reset by the peer", [](Pair& p) { ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(reset_from_bob(p)), kT0)); }, 0,
       StreamState::Reset, false},
  };
  for (const Case& c : cases) {
    Pair p;
    p.establish();
    c.before(p);
    p.ac->recv_buf = Bytes{1, 2, 3};  // unread
    const std::size_t unacked_before = p.ac->unacked.size();
    EXPECT_EQ(p.a.release(p.ac->local_stream_id, kT0 + 10), p.ac) << c.name;
    EXPECT_TRUE(p.a.connections.empty()) << c.name;
    EXPECT_TRUE(p.ac->recv_buf.empty()) << c.name;
    EXPECT_EQ(p.ac->state, c.after) << c.name;
    EXPECT_EQ(p.ac->unacked.size(), unacked_before + c.closes) << c.name;
    EXPECT_EQ(closes_in(take_packets(*p.ac)), c.closes) << c.name;
    EXPECT_EQ(is_closing(p.a, p.ac), c.held) << c.name;
    if (c.held) {
      EXPECT_EQ(p.a.closing.front().deadline_ms, kT0 + 10 + kCloseLingerMs) << c.name;
    }
  }
  Pair p;
  EXPECT_EQ(p.a.release(12345, kT0), nullptr);
  EXPECT_TRUE(p.a.closing.empty());
}

// Bob lets his connection go with data of alice's read in part; alice goes on sending. Her data is
// acknowledged and dropped, his CLOSE reaches her, and he takes her CLOSE and acknowledges
// it before his connection goes.
TEST(StreamRelease, AClosingConnectionTakesThePeersPacketsAndGoesOnceSettled) {
  Pair p;
  p.establish();
  ASSERT_TRUE(p.ac->write(Bytes(100, 0x41), kT0));
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b));
  ASSERT_EQ(p.bc->recv_buf.size(), 100u);
  p.bc->mark_read(40);
  ASSERT_EQ(p.bc->unread().size(), 60u);
  ASSERT_EQ(p.b.release(p.bc->local_stream_id, kT0), p.bc);
  EXPECT_TRUE(p.bc->unread().empty());
  Bytes bobs_close = p.bc->outbox.back();
  p.bc->outbox.clear();  // lost, and the acknowledgement of alice's data it carried

  ASSERT_TRUE(p.ac->write(Bytes(50, 0x42), kT0 + 100));
  auto took = Pair::deliver(*p.ac, p.b, kT0 + 100);
  ASSERT_TRUE(took);
  EXPECT_EQ(*took, p.bc) << "a packet for a closing connection reaches it";
  EXPECT_TRUE(p.bc->recv_buf.empty());
  EXPECT_TRUE(p.bc->unread().empty());
  EXPECT_EQ(p.bc->in_order_through, 2u);
  ASSERT_TRUE(p.b.send_due_acks(kT0 + 200));
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 200));
  EXPECT_TRUE(p.ac->unacked.empty()) << "alice's data was acknowledged";

  // The CLOSE comes again with the timed resend.
  ASSERT_TRUE(p.b.resend_due(kT0 + 1500, 1500));
  ASSERT_EQ(p.bc->outbox.size(), 1u);
  EXPECT_EQ(p.bc->outbox.front(), bobs_close);
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 1500));
  EXPECT_TRUE(p.ac->peer_closed);
  ASSERT_TRUE(p.ac->close(kT0 + 1600));
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b, kT0 + 1600));
  EXPECT_EQ(p.bc->state, StreamState::Closed);
  EXPECT_TRUE(p.bc->unacked.empty());
  EXPECT_FALSE(p.b.drop_finished_closes(kT0 + 1600)) << "the ACK of alice's CLOSE has not left";
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 1600));
  EXPECT_TRUE(p.ac->unacked.empty());
  EXPECT_TRUE(p.b.drop_finished_closes(kT0 + 1600));
  EXPECT_TRUE(p.b.closing.empty());
  EXPECT_EQ(p.b.handle_incoming_i2cp(bobs_close, kT0 + 1700).value_or(nullptr), nullptr) << "gone";
}

// A connect given up before the SYN-ACK says nothing the peer cannot take. One whose SYN
// never left (its outbox never handed on) goes at once and sends nothing, ever. One whose
// SYN left sends neither the SYN nor the CLOSE while the peer's id is unknown, through the
// whole of its bound; a SYN-ACK that comes then is answered with the CLOSE, addressed, and
// once bob has closed too the connection goes. Data written before the release is sent
// (addressed) before the CLOSE.
TEST(StreamRelease, AGivenUpConnectSendsNothingUnaddressed) {
  struct Case {
    const char* name;
    bool syn_left;
  };
  for (const Case& c : {Case{"the SYN never left", false}, Case{"the SYN left", true}}) {
    Pair p;
    p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
    ASSERT_EQ(*p.ac->write(Bytes(10, 0x41), kT0), 10u) << c.name;
    if (c.syn_left) {
      p.ac->handed_on = true;  // as the egress marks it
      ASSERT_TRUE(Pair::deliver(*p.ac, p.b)) << c.name;
      ASSERT_EQ(p.b.accept_queue.size(), 1u) << c.name;
      p.bc = p.b.accept_queue.front();
      p.bc->outbox.clear();  // the SYN-ACK is lost
    }
    const std::uint64_t released = kT0 + 100;
    ASSERT_EQ(p.a.release(p.ac->local_stream_id, released), p.ac) << c.name;
    EXPECT_TRUE(p.a.connections.empty()) << c.name;
    // The stream pass's steps, every 100 ms until just before the close's bound.
    const std::uint64_t last = released + kCloseLingerMs - 100;
    std::size_t sent = 0;
    for (std::uint64_t t = released; t <= last; t += 100) {
      (void)p.a.resend_due(t, 1500);  // what it queued is counted below
      (void)p.a.send_due_acks(t);
      sent += p.ac->outbox.size();
      p.ac->outbox.clear();
      (void)p.a.drop_finished_closes(t);  // whether it went is checked below
      ASSERT_EQ(is_closing(p.a, p.ac), c.syn_left) << c.name << " at +" << t - released << " ms";
    }
    EXPECT_EQ(sent, 0u) << c.name << ": envelopes sent after the release";
    if (!c.syn_left) {
      EXPECT_TRUE(p.ac->unacked.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(p.ac->unacked.size(), 2u) << c.name << ": the data and the CLOSE, no SYN";

    ASSERT_TRUE(p.b.resend_due(last, 1500));  // bob's SYN-ACK again
    ASSERT_TRUE(Pair::deliver(*p.bc, p.a, last));
    EXPECT_EQ(p.ac->remote_stream_id, p.bc->local_stream_id);
    const std::deque<Bytes> envelopes = p.ac->outbox;
    const std::vector<StreamingPacket> answer = take_packets(*p.ac);
    ASSERT_GE(answer.size(), 2u);
    for (const StreamingPacket& packet : answer) EXPECT_EQ(packet.send_stream_id, p.bc->local_stream_id);
    EXPECT_EQ(answer[0].payload, Bytes(10, 0x41));
    EXPECT_EQ(closes_in(answer), 1u);
    for (const Bytes& e : envelopes) ASSERT_TRUE(p.b.handle_incoming_i2cp(e, last));
    EXPECT_TRUE(p.bc->peer_closed);
    ASSERT_TRUE(p.bc->close(last));
    ASSERT_TRUE(Pair::deliver(*p.bc, p.a, last));
    ASSERT_TRUE(Pair::deliver(*p.ac, p.b, last));
    EXPECT_TRUE(p.bc->unacked.empty());
    EXPECT_TRUE(p.a.drop_finished_closes(last));
  }
}

// Bob let go of an inbound connection whose SYN-ACK was lost: alice's SYN sent again gets
// that SYN-ACK again (no second connection), and then bob's CLOSE.
TEST(StreamRelease, ASynSentAgainForAConnectionLetGoGetsItsSynAckAndItsClose) {
  Pair p;
  p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  const Bytes syn = p.ac->outbox.front();
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b));
  p.bc = p.b.accept_queue.front();
  ASSERT_EQ(p.b.release(p.bc->local_stream_id, kT0), p.bc);
  EXPECT_TRUE(p.b.accept_queue.empty()) << "a released connection leaves the accept queue";
  p.bc->outbox.clear();  // SYN-ACK and CLOSE lost

  auto again = p.b.handle_incoming_i2cp(syn, kT0 + 1500);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p.bc);
  EXPECT_TRUE(p.b.connections.empty());
  EXPECT_TRUE(p.b.accept_queue.empty());
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 1500));
  EXPECT_EQ(p.ac->state, StreamState::Established);
  ASSERT_TRUE(p.b.resend_due(kT0 + 1500, 1500));
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 1500));
  EXPECT_TRUE(p.ac->peer_closed);
}

// When a closing connection goes: at its deadline whatever it waits for, at once when reset,
// and otherwise once the peer has closed too and nothing waits for an acknowledgement, in
// its outbox or to be acknowledged after a delay. A peer that acknowledged the CLOSE but has
// not closed keeps it: its own CLOSE is still to be acknowledged.
TEST(StreamRelease, AClosingConnectionGoesWhenSettledResetOrAtItsDeadline) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> then;  // after the release at kT0, alice's CLOSE taken out
    std::uint64_t stays_until;        // the last instant it is still held (0: goes at kT0)
  };
  const std::uint64_t deadline = kT0 + kCloseLingerMs;
  const Case cases[] = {
      {"nothing answers", [](Pair&) {}, deadline - 1},
      {"the CLOSE acknowledged, the peer not closed", [](Pair& p) { ASSERT_TRUE(Pair::deliver(*p.bc, p.a)); },
       deadline - 1},
      {"both closed, both CLOSEs acknowledged",
       [](Pair& p) {
         ASSERT_TRUE(p.bc->close(kT0));
         ASSERT_TRUE(Pair::deliver(*p.bc, p.a));  // his acknowledgement of hers, and his CLOSE
         ASSERT_TRUE(Pair::deliver(*p.ac, p.b));  // her acknowledgement of his
       },
       0},
      {"the ACK of the peer's CLOSE waiting to leave",
       [](Pair& p) {
         ASSERT_TRUE(p.bc->close(kT0));
         ASSERT_TRUE(Pair::deliver(*p.bc, p.a));
       },
       deadline - 1},
      {"reset by the peer", [](Pair& p) { ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(reset_from_bob(p)), kT0)); },
       0},
  };
  for (const Case& c : cases) {
    Pair p;
    p.establish();
    ASSERT_TRUE(p.a.release(p.ac->local_stream_id, kT0));
    ASSERT_TRUE(Pair::deliver(*p.ac, p.b));  // bob takes the CLOSE
    c.then(p);
    if (c.stays_until != 0) {
      EXPECT_FALSE(p.a.drop_finished_closes(c.stays_until)) << c.name;
      EXPECT_TRUE(is_closing(p.a, p.ac)) << c.name;
    }
    EXPECT_TRUE(p.a.drop_finished_closes(std::max(c.stays_until + 1, kT0))) << c.name;
    EXPECT_TRUE(p.a.closing.empty()) << c.name;
  }

  // A delayed acknowledgement holds it too, until it has been sent and has left.
  Pair p;
  p.establish();
  ASSERT_TRUE(p.bc->write(Bytes(10, 1), kT0));
  ASSERT_TRUE(p.a.release(p.ac->local_stream_id, kT0));
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b));
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a));  // bob's data and his acknowledgement of the CLOSE
  ASSERT_TRUE(p.ac->unacked.empty());
  ASSERT_TRUE(p.ac->ack_due_ms());
  const std::uint64_t ack_due = *p.ac->ack_due_ms();
  EXPECT_FALSE(p.a.drop_finished_closes(kT0));
  ASSERT_TRUE(p.a.send_due_acks(ack_due));
  EXPECT_FALSE(p.a.drop_finished_closes(ack_due + 1));
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b));
  EXPECT_TRUE(p.b.connections.front()->unacked.empty());
  EXPECT_FALSE(p.a.drop_finished_closes(kT0 + 100)) << "bob has not closed";
  ASSERT_TRUE(p.bc->close(kT0 + 100));
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a));
  EXPECT_FALSE(p.a.drop_finished_closes(kT0 + 100)) << "the acknowledgement of bob's CLOSE has not left";
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b));
  EXPECT_TRUE(p.b.connections.front()->unacked.empty());
  EXPECT_TRUE(p.a.drop_finished_closes(kT0 + 100));
}

// A peer told apart by its destination hash alone.
common::Hash peer_hash(std::size_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return common::Hash::from_bytes(bytes).value();
}

// Releases of connects to made-up peers whose SYNs left, each held with its CLOSE waiting
// for the SYN-ACK: which of them the closing list keeps. Beyond a peer's share its own oldest
// goes; in a full list of peers within their shares, the oldest of the peer holding the most
// (the oldest of them all among equals). No peer ever holds more than its share, nor the list
// more than kMaxClosing, and none of them counts against the connections.
TEST(StreamRelease, EachPeerHoldsItsShareOfTheClosingList) {
  struct Run {
    std::size_t peer;
    std::size_t count;
  };
  struct Case {
    const char* name;
    std::vector<Run> releases;      // in this order
    std::vector<std::size_t> gone;  // of the releases, counted from 0, those no longer held
  };
  const auto range = [](std::size_t from, std::size_t to) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  constexpr std::size_t kShare = kMaxClosingPerPeer;
  std::vector<Run> singles;
  for (std::size_t peer = 0; peer <= kMaxClosing; ++peer) singles.push_back({peer + 10, 1});
  const Case cases[] = {
      {"a peer over its share loses its own oldest", {{1, kShare + 6}}, range(0, 6)},
      {"one peer's churn beside another's stream", {{2, 1}, {1, 1000}}, range(1, 1001 - kShare)},
      {"a peer at its share in a full list loses its own", {{1, kShare}, {2, kShare}, {3, kShare}, {4, kShare}, {2, 1}},
       {kShare}},
      {"a full list: the largest holder's oldest, the oldest of all among equals",
       {{1, kShare}, {2, kShare}, {3, kShare}, {4, kShare}, {5, 1}, {6, 1}},
       {0, kShare}},
      {"a full list of one stream a peer: the oldest", singles, {0}},
  };
  static_assert(4 * kShare == kMaxClosing, "the full-list cases fill the list with four shares");
  for (const Case& c : cases) {
    Pair p;
    std::vector<ConnectionPtr> released;
    std::size_t most = 0, most_of_one = 0;
    for (const Run& run : c.releases) {
      for (std::size_t i = 0; i < run.count; ++i) {
        auto made = p.a.connect(peer_hash(run.peer), kT0, 0, 0);
        ASSERT_TRUE(made) << c.name;
        (*made)->handed_on = true;  // as the egress marks it once the SYN left
        (*made)->outbox.clear();
        ASSERT_TRUE(p.a.release((*made)->local_stream_id, kT0)) << c.name;
        released.push_back(*made);
        most = std::max(most, p.a.closing.size());
        const auto of_peer = std::count_if(p.a.closing.begin(), p.a.closing.end(), [&](const ClosingConnection& h) {
          return h.connection->peer_hash == peer_hash(run.peer);
        });
        most_of_one = std::max(most_of_one, static_cast<std::size_t>(of_peer));
      }
    }
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < released.size(); ++i) {
      if (!is_closing(p.a, released[i])) gone.push_back(i);
    }
    EXPECT_EQ(gone, c.gone) << c.name;
    EXPECT_LE(most, kMaxClosing) << c.name;
    EXPECT_LE(most_of_one, kShare) << c.name;
    EXPECT_TRUE(p.a.connections.empty()) << c.name;
  }
}

// Bob lets alice's stream go and his CLOSE is lost. Then mallory opens 600 streams to bob,
// one a millisecond, each let go at once (as the torrent engine lets go peers it refuses), and
// none of their CLOSEs arrives. Alice's closing stream stays through the churn, its CLOSE
// still resent, until its own bound: her answer, or its deadline. Of mallory's, the 64 held
// are resent too, and those let go are not.
TEST(StreamRelease, OnePeersChurnLeavesAnotherPeersClosingStreamUntilItsOwnBound) {
  for (const bool alice_answers : {false, true}) {
    SCOPED_TRACE(alice_answers ? "alice answers the resent CLOSE" : "alice never answers");
    Pair p;
    p.establish();
    ASSERT_TRUE(p.b.release(p.bc->local_stream_id, kT0));
    p.bc->outbox.clear();
    const Identity mallory = identity(0x33);
    StreamManager m = StreamManager::create(mallory.destination, mallory.key, test_support::counting_stream_ids(9000));
    std::size_t most_of_mallory = 0;
    std::vector<ConnectionPtr> churned;
    for (std::uint64_t i = 0; i < 600; ++i) {
      const std::uint64_t t = kT0 + i;
      auto syn = m.connect(p.bob.hash(), t, 0, 0);
      ASSERT_TRUE(syn);
      auto accepted = Pair::deliver(**syn, p.b, t);
      ASSERT_TRUE(accepted && *accepted);
      ASSERT_TRUE(p.b.release((*accepted)->local_stream_id, t));
      (*accepted)->outbox.clear();  // lost
      churned.push_back(*accepted);
      m.connections.clear();        // mallory keeps nothing of his side
      (void)p.b.drop_finished_closes(t);  // what it let go is counted below
      const auto of_mallory = std::count_if(p.b.closing.begin(), p.b.closing.end(), [&](const ClosingConnection& h) {
        return h.connection->peer_hash == mallory.hash();
      });
      most_of_mallory = std::max(most_of_mallory, static_cast<std::size_t>(of_mallory));
      ASSERT_TRUE(is_closing(p.b, p.bc)) << "pushed out by mallory's " << i + 1 << "th stream";
    }
    EXPECT_EQ(most_of_mallory, kMaxClosingPerPeer);

    const std::uint64_t resent_at = kT0 + 600 + 1500;  // every CLOSE due for its first resend
    ASSERT_TRUE(p.b.resend_due(resent_at, 1500));
    std::size_t held = 0, resent = 0, resent_let_go = 0;
    for (const ConnectionPtr& x : churned) {
      const std::size_t closes = closes_in(take_packets(*x));
      if (is_closing(p.b, x)) {
        ++held;
        resent += closes;
      } else {
        resent_let_go += closes;
      }
    }
    EXPECT_EQ(held, kMaxClosingPerPeer);
    EXPECT_EQ(resent, held) << "CLOSEs resent of mallory's streams held";
    EXPECT_EQ(resent_let_go, 0u) << "CLOSEs resent of mallory's streams let go";
    if (!alice_answers) {
      EXPECT_EQ(closes_in(take_packets(*p.bc)), 1u);
      EXPECT_FALSE(p.b.drop_finished_closes(kT0 + kCloseLingerMs - 1));
      EXPECT_TRUE(is_closing(p.b, p.bc));
      EXPECT_TRUE(p.b.drop_finished_closes(kT0 + kCloseLingerMs));
      EXPECT_FALSE(is_closing(p.b, p.bc));
      continue;
    }
    ASSERT_TRUE(Pair::deliver(*p.bc, p.a, resent_at));
    ASSERT_TRUE(p.ac->peer_closed);
    ASSERT_TRUE(p.ac->close(resent_at));
    ASSERT_TRUE(Pair::deliver(*p.ac, p.b, resent_at));
    ASSERT_TRUE(Pair::deliver(*p.bc, p.a, resent_at));  // bob's acknowledgement of her CLOSE
    EXPECT_TRUE(p.ac->unacked.empty());
    (void)p.b.drop_finished_closes(resent_at);  // whether it went is checked below
    EXPECT_FALSE(is_closing(p.b, p.bc)) << "settled, yet held";
  }
}

// The peer's data bytes a closing connection holds, and the buffers kept for them.
std::size_t held_of_peer(const StreamConnection& c) {
  std::size_t n = c.recv_buf.capacity();
  for (const auto& [seq, bytes] : c.out_of_order) n += bytes.capacity();
  return n;
}

// Bob lets 256 streams of four peers go while the peers still send on them. What they sent
// out of order before the release goes with it, its buffers freed. After it, their data out of
// order is neither stored nor acknowledged, and their data in order is acknowledged and not
// stored, not even for a moment: nothing is held.
TEST(StreamRelease, ReleasedStreamsStoreNothingOfWhatThePeerSends) {
  constexpr std::size_t kPayload = 60'000;
  constexpr std::size_t kPeers = kMaxClosing / kMaxClosingPerPeer;
  Pair p;
  std::vector<StreamManager> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    const Identity peer = identity(static_cast<std::uint8_t>(0x31 + i));
    peers.push_back(StreamManager::create(peer.destination, peer.key, test_support::counting_stream_ids(7000)));
  }
  std::vector<ConnectionPtr> bobs;
  for (StreamManager& peer : peers) {
    for (std::size_t i = 0; i < kMaxClosingPerPeer; ++i) {
      auto theirs = peer.connect(p.bob.hash(), kT0, 0, 0);
      ASSERT_TRUE(theirs);
      ASSERT_TRUE(Pair::deliver(**theirs, p.b));
      const ConnectionPtr mine = p.b.accept_queue.front();
      p.b.accept_queue.pop_front();
      ASSERT_TRUE(Pair::deliver(*mine, peer));
      ASSERT_TRUE(Pair::deliver(**theirs, p.b));
      ASSERT_TRUE(mine->unacked.empty());
      bobs.push_back(mine);
    }
  }
  const auto data = [&](const StreamConnection& mine, std::uint32_t seq) {
    StreamingPacket packet;
    packet.send_stream_id = mine.local_stream_id;
    packet.receive_stream_id = mine.remote_stream_id;
    packet.seq = seq;
    packet.payload = Bytes(kPayload, static_cast<std::uint8_t>(seq));
    return envelope(packet);
  };
  const auto held = [&] {
    std::size_t n = 0;
    for (const ClosingConnection& h : p.b.closing) n += held_of_peer(*h.connection);
    return n;
  };
  for (const ConnectionPtr& mine : bobs) {
    ASSERT_TRUE(p.b.handle_incoming_i2cp(data(*mine, 2), kT0));
    ASSERT_EQ(mine->out_of_order.size(), 1u);
    mine->outbox.clear();
    ASSERT_TRUE(p.b.release(mine->local_stream_id, kT0));
    mine->outbox.clear();  // the CLOSE
  }
  ASSERT_EQ(p.b.closing.size(), kMaxClosing);
  EXPECT_EQ(held(), 0u) << "bytes held after the release";

  std::size_t answers = 0;
  for (const ConnectionPtr& mine : bobs) {
    for (std::uint32_t seq = 3; seq <= 5; ++seq) ASSERT_TRUE(p.b.handle_incoming_i2cp(data(*mine, seq), kT0 + 10));
    answers += mine->outbox.size();
    mine->outbox.clear();
  }
  EXPECT_EQ(held(), 0u) << "bytes held of data out of order";
  EXPECT_EQ(answers, 0u) << "answers to data out of order";

  for (const ConnectionPtr& mine : bobs) ASSERT_TRUE(p.b.handle_incoming_i2cp(data(*mine, 1), kT0 + 20));
  EXPECT_EQ(held(), 0u) << "bytes held of data in order";
  ASSERT_TRUE(p.b.send_due_acks(kT0 + 20 + kAckDelayMs));
  for (const ConnectionPtr& mine : bobs) {
    EXPECT_EQ(mine->in_order_through, 1u);
    const std::vector<StreamingPacket> acks = take_packets(*mine);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack_through, 1u);
    EXPECT_TRUE(acks[0].nacks.empty());
  }
}

// A connection the router resets before letting it go keeps its RESET until its outbox is
// handed on, and then goes; one never handed on goes at its deadline. (One the peer reset
// goes at once: WhatEachStateSendsAndWhetherItIsHeld.)
TEST(StreamRelease, AResetQueuedBeforeReleaseLeaves) {
  for (const bool handed_on : {true, false}) {
    SCOPED_TRACE(handed_on ? "handed on after 5 s" : "never handed on");
    Pair p;
    p.establish();
    router::reset_stream(*p.bc, kT0);
    ASSERT_EQ(p.bc->outbox.size(), 1u);
    ASSERT_EQ(p.b.release(p.bc->local_stream_id, kT0), p.bc);
    EXPECT_EQ(p.bc->outbox.size(), 1u) << "the RESET was dropped";
    const std::uint64_t until = handed_on ? kT0 + 5000 : kT0 + kCloseLingerMs - 1;
    for (std::uint64_t t = kT0; t <= until; t += 100) {
      (void)p.b.resend_due(t, 1500);
      (void)p.b.send_due_acks(t);
      (void)p.b.drop_finished_closes(t);  // whether it went is checked below
      ASSERT_TRUE(is_closing(p.b, p.bc)) << "let go at +" << t - kT0 << " ms";
    }
    if (handed_on) {
      ASSERT_TRUE(Pair::deliver(*p.bc, p.a, until));
      EXPECT_EQ(p.ac->state, StreamState::Reset);
      EXPECT_TRUE(p.b.drop_finished_closes(until));
    } else {
      EXPECT_TRUE(p.b.drop_finished_closes(kT0 + kCloseLingerMs));
    }
    EXPECT_TRUE(p.b.closing.empty());
  }
}

// On two routers (alice on router 0, bob on router 1; only their links and stream passes
// run, time passed in), a connect of alice's given up before bob's SYN-ACK reached her. A
// first stream, which stays open and quiet, leaves the ratchet sessions of both standing. Its
// SYN never left while router 0 did not know bob's LeaseSet2 (and could not find it): once
// it does, nothing reaches bob's router. Its SYN left, and every garlic message to router 0 is lost: nothing more
// reaches bob's router until his SYN-ACK gets through; then her CLOSE does, and bob's stream
// learns of the close.
TEST(StreamReleaseOnTwoRouters, AGivenUpConnectSendsNothingUnaddressed) {
  using router::Router;
  using Passed = std::vector<Router::TappedGarlic>;
  for (const bool syn_left : {false, true}) {
    SCOPED_TRACE(syn_left ? "the SYN left" : "the SYN never left");
    streaming_test::TwoDestinations t = streaming_test::TwoDestinations::create();
    std::size_t at_bob = 0;
    bool lost_at_alice = syn_left;
    t.net[1].garlic_arrival_tap = [&](const router::Arrival& arrival, ByteView garlic) {
      ++at_bob;
      return Passed{{arrival, Bytes(garlic.begin(), garlic.end())}};
    };
    t.net[0].garlic_arrival_tap = [&](const router::Arrival& arrival, ByteView garlic) {
      return lost_at_alice ? Passed{} : Passed{{arrival, Bytes(garlic.begin(), garlic.end())}};
    };
    ntcp2_net::Now now = ntcp2_net::read_now();
    const auto run = [&](const std::function<bool()>& condition, std::uint64_t limit_ms) {
      for (std::uint64_t passed = 0; !condition(); passed += 50) {
        if (passed >= limit_ms) return false;
        now = now.after(50);
        t.net.step_all(now, [](Router& r, const ntcp2_net::Now& n) {
          r.step_ntcp2_peers(n);
          r.step_stream_connections(n);
        });
        // Bob's application takes every stream that comes.
        while (!t.bob->streams->accept_queue.empty()) t.bob->streams->accept_queue.pop_front();
      }
      return true;
    };
    const common::Hash bob = t.bob->dest_hash;
    const std::vector<ConnectionPtr>& bobs = t.bob->streams->connections;
    auto first = t.alice->streams->connect(bob, now.mono_ms, 0, 0);
    ASSERT_TRUE(first);
    const auto quiet = [](const StreamConnection& x) { return x.unacked.empty() && x.outbox.empty() && !x.ack_due_ms(); };
    lost_at_alice = false;
    ASSERT_TRUE(run(
        [&] { return (*first)->state == StreamState::Established && quiet(**first) && quiet(*bobs.at(0)); }, 10'000));
    lost_at_alice = syn_left;

    const netdb::LeaseSet2Ptr bob_lease_set = t.net[0].netdb.get_lease_set2(bob, now.wall_s());
    ASSERT_TRUE(bob_lease_set);
    // Router 0 cannot learn bob's LeaseSet2 either: the lookup its stream starts asks the
    // only other router, which holds none.
    if (!syn_left) {
      t.net[0].netdb.remove_lease_set2(bob);
      t.net[1].netdb.remove_lease_set2(bob);
    }
    auto made = t.alice->streams->connect(bob, now.mono_ms, 0, 0);
    ASSERT_TRUE(made);
    const ConnectionPtr c = *made;
    ASSERT_TRUE(run([&] { return bobs.size() == 2; }, syn_left ? 10'000 : 2'000) == syn_left);
    ASSERT_EQ(c->handed_on, syn_left);
    ASSERT_EQ(t.alice->streams->release(c->local_stream_id, now.mono_ms), c);
    const std::size_t before = at_bob;
    if (!syn_left) {
      ASSERT_TRUE(t.net[0].netdb.store_lease_set2(*bob_lease_set, now.wall_s()));
    }

    // Through the close's bound when nothing can come; in the other case for 10 s, while the
    // CLOSE is due for its first sends and resends.
    const std::uint64_t quiet_ms = syn_left ? 10'000 : kCloseLingerMs + 1000;
    EXPECT_FALSE(run([&] { return at_bob > before; }, quiet_ms))
        << at_bob - before << " garlic messages reached bob's router after the release";
    if (!syn_left) {
      EXPECT_EQ(bobs.size(), 1u) << "bob's router took the SYN";
      EXPECT_TRUE(t.alice->streams->closing.empty());
      continue;
    }
    ASSERT_TRUE(is_closing(*t.alice->streams, c));
    ASSERT_EQ(bobs.size(), 2u);
    const ConnectionPtr theirs = bobs.back();
    EXPECT_FALSE(theirs->peer_closed);
    lost_at_alice = false;
    EXPECT_TRUE(run([&] { return theirs->peer_closed; }, kCloseLingerMs - quiet_ms - 1000))
        << "bob's stream never learnt of the close";
    EXPECT_EQ(c->remote_stream_id, theirs->local_stream_id);
  }
}

}  // namespace
}  // namespace streaming::test
