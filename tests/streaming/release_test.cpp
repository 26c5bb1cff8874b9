// Connections their owner lets go: what each state sends on release, how a closing
// connection still takes the peer's packets (its acknowledgements, its CLOSE, a late SYN-ACK,
// a SYN sent again) while its received data is dropped, when it goes, and the bound on how
// many are held.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

// A connect given up before its SYN-ACK: the SYN goes no more, and the SYN-ACK that comes
// later is answered with the CLOSE, now addressed to the peer's stream.
TEST(StreamRelease, ALateSynAckIsAnsweredWithTheClose) {
  Pair p;
  p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b));
  p.bc = p.b.accept_queue.front();
  ASSERT_EQ(p.a.release(p.ac->local_stream_id, kT0 + 100), p.ac);
  ASSERT_EQ(p.ac->unacked.size(), 1u);
  EXPECT_EQ(p.ac->unacked[0].seq, 1u) << "only the CLOSE is kept for resending";
  p.ac->outbox.clear();  // an unaddressed CLOSE: no use to bob
  EXPECT_TRUE(p.a.resend_due(kT0 + 1600, 1500));
  const std::vector<StreamingPacket> resent = take_packets(*p.ac);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_TRUE(resent[0].has(kClose));

  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 2000));  // the SYN-ACK
  EXPECT_EQ(p.ac->remote_stream_id, p.bc->local_stream_id);
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b, kT0 + 2000));
  EXPECT_TRUE(p.bc->peer_closed);
  ASSERT_TRUE(p.bc->close(kT0 + 2100));
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 2100));
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b, kT0 + 2100));
  EXPECT_TRUE(p.b.connections.front()->unacked.empty());
  EXPECT_TRUE(p.a.drop_finished_closes(kT0 + 2100));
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

// Released beyond the bound, the oldest goes at once; every one held is resent, none of them
// counts against the connections.
TEST(StreamRelease, AtMostKMaxClosingAreHeldTheOldestGoingFirst) {
  Pair p;
  std::vector<ConnectionPtr> all;
  for (std::size_t i = 0; i < kMaxClosing + 5; ++i) {
    auto c = p.a.connect(p.bob.hash(), kT0, 0, 0);
    ASSERT_TRUE(c);
    all.push_back(*c);
  }
  for (const ConnectionPtr& c : all) {
    ASSERT_TRUE(p.a.release(c->local_stream_id, kT0));
    c->outbox.clear();
  }
  EXPECT_TRUE(p.a.connections.empty());
  ASSERT_EQ(p.a.closing.size(), kMaxClosing);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(is_closing(p.a, all[i]), i >= 5) << i;
  EXPECT_TRUE(p.a.resend_due(kT0 + 1500, 1500));
  for (const ConnectionPtr& c : closing_of(p.a)) EXPECT_EQ(c->outbox.size(), 1u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(all[i]->outbox.empty()) << i;
}

}  // namespace
}  // namespace streaming::test
