// An idle connection checks its peer: after kIdleCheckMs with nothing taken from the peer
// (kAcceptedIdleCheckMs when the peer opened it), an Established connection with nothing
// unacknowledged sends an empty data packet with the next sequence number. A live peer
// acknowledges it as it acknowledges data, ours and a peer that answers nothing but sequence
// numbers alike, and keeps the connection for hours; a vanished peer leaves it unacknowledged
// through the resends, and the connection ends in Reset, its place and bytes given back once
// its owner lets it go.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "encoding/i2cp_gzip.h"
#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

constexpr std::uint64_t kResendMs = 1500;  // the first resend interval of a router on its own network
// A probe of a connection whose peer answered at once so far (a round trip measured as 0):
// its timeout is a second, the lower bound, doubled at each resend up to 60 s; the 20 resends
// come 1, 2, 4, 8, 16 and 32 s apart, then 60 s, and the connection is given up 60 s after the
// last: 963 s after the probe.
constexpr std::uint64_t kProbeGiveUpMs = 963'000;

// The packets of an outbox, decoded; the outbox is left as it is.
std::vector<StreamingPacket> peek_packets(const StreamConnection& c) {
  std::vector<StreamingPacket> out;
  for (const Bytes& e : c.outbox) {
    auto opened = encoding::i2cp_gzip_unwrap(e);
    EXPECT_TRUE(opened);
    if (!opened) continue;
    auto p = StreamingPacket::decode(opened->payload);
    EXPECT_TRUE(p);
    if (p) out.push_back(*p);
  }
  return out;
}

// Whether the packet is an idle probe of the connection: an empty, unsigned data packet with
// the connection's last sequence number and its current acknowledgement fields.
void expect_probe(const StreamingPacket& p, const StreamConnection& c, const char* name) {
  EXPECT_EQ(p.send_stream_id, c.remote_stream_id) << name;
  EXPECT_EQ(p.receive_stream_id, c.local_stream_id) << name;
  EXPECT_EQ(p.seq, c.next_seq - 1) << name;
  EXPECT_GT(p.seq, 0u) << name;
  EXPECT_EQ(p.flags, 0u) << name << ": no signature, no ECHO, nothing to answer but the sequence number";
  EXPECT_TRUE(p.payload.empty()) << name;
  const auto [ack_through, nacks] = c.wire_ack_and_nacks();
  EXPECT_EQ(p.ack_through, ack_through) << name;
  EXPECT_EQ(p.nacks, nacks) << name;
  ASSERT_EQ(c.unacked.size(), 1u) << name << ": tracked, as data is";
  EXPECT_EQ(c.unacked[0].seq, p.seq) << name;
}

// When a connection of alice's probes, after what happened to it at kT0: the instant of the
// probe (none: never within a day).
TEST(StreamIdle, AConnectionProbesItsPeerOnlyWhenIdleAndNothingElseChecksIt) {
  struct Case {
    const char* name;
    std::function<ConnectionPtr(Pair&)> setup;  // the connection that may probe
    std::optional<std::uint64_t> probe_at;
  };
  const auto plain_ack_from_bob = [](Pair& p, std::uint64_t at) {
    StreamingPacket ack;
    ack.send_stream_id = p.ac->local_stream_id;
    ack.receive_stream_id = p.bc->local_stream_id;
    ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(ack), at));
  };
  const Case cases[] = {
      {"established, idle since kT0", [](Pair& p) { return p.ac; }, kT0 + kIdleCheckMs},
      {"the accepting side, idle since kT0", [](Pair& p) { return p.bc; }, kT0 + kAcceptedIdleCheckMs},
      {"a plain ACK heard a minute later",
       [&](Pair& p) {
         plain_ack_from_bob(p, kT0 + 60'000);
         return p.ac;
       },
       kT0 + 60'000 + kIdleCheckMs},
      {"bob's data taken two minutes later",
       [](Pair& p) {
         StreamingPacket d;
         d.send_stream_id = p.ac->local_stream_id;
         d.receive_stream_id = p.bc->local_stream_id;
         d.seq = 1;
         d.payload = Bytes(10, 'b');
         EXPECT_TRUE(p.a.handle_incoming_i2cp(envelope(d), kT0 + 120'000));
         (void)p.ac->read_available();
         return p.ac;
       },
       kT0 + 120'000 + kIdleCheckMs},
      {"data unacknowledged (its resends check the peer)",
       [](Pair& p) {
         EXPECT_TRUE(p.ac->write(Bytes(10, 'a'), kT0));
         return p.ac;
       },
       std::nullopt},
      {"connecting",
       [](Pair& p) {
         auto c = p.a.connect(p.bob.hash(), kT0, 0, 0);
         EXPECT_TRUE(c);
         (*c)->unacked.clear();  // not even the SYN's resends
         return *c;
       },
       std::nullopt},
      {"our CLOSE sent and acknowledged",
       [](Pair& p) {
         EXPECT_TRUE(p.ac->close(kT0));
         EXPECT_TRUE(Pair::deliver(*p.ac, p.b));  // a CLOSE is acknowledged at once
         EXPECT_TRUE(Pair::deliver(*p.bc, p.a));
         EXPECT_EQ(p.ac->state, StreamState::CloseSent);
         EXPECT_TRUE(p.ac->unacked.empty());
         return p.ac;
       },
       std::nullopt},
      {"reset by the peer",
       [](Pair& p) {
         p.bc->reset(kT0);
         EXPECT_TRUE(Pair::deliver(*p.bc, p.a));
         EXPECT_EQ(p.ac->state, StreamState::Reset);
         return p.ac;
       },
       std::nullopt},
      {"let go by its owner",
       [](Pair& p) {
         const ConnectionPtr c = p.a.release(p.ac->local_stream_id, kT0);
         EXPECT_TRUE(Pair::deliver(*c, p.b));
         EXPECT_TRUE(Pair::deliver(*p.bc, p.a));
         EXPECT_TRUE(c->unacked.empty());
         EXPECT_EQ(p.a.closing.size(), 1u);
         return c;
       },
       std::nullopt},
  };
  for (const Case& k : cases) {
    Pair p;
    p.establish();
    const ConnectionPtr c = k.setup(p);
    ASSERT_TRUE(c) << k.name;
    StreamManager& m = c->own_destination == p.alice.destination ? p.a : p.b;
    c->outbox.clear();
    const std::uint32_t next_seq = c->next_seq;
    if (!k.probe_at) {
      // A day passes with nothing acknowledged or resent: nothing but resends goes out.
      for (std::uint64_t t = kT0; t <= kT0 + 24 * 3600 * 1000ULL; t += 60'000) {
        (void)m.resend_due(t, kResendMs);
        c->outbox.clear();
        if (c->state == StreamState::Reset) break;  // data given up
      }
      EXPECT_EQ(c->next_seq, next_seq) << k.name << ": a probe took a sequence number";
      continue;
    }
    EXPECT_EQ(c->idle_check_due_ms(), *k.probe_at) << k.name;
    (void)m.resend_due(*k.probe_at - 1, kResendMs);
    EXPECT_TRUE(c->outbox.empty()) << k.name << ": probed a millisecond early";
    EXPECT_TRUE(m.resend_due(*k.probe_at, kResendMs)) << k.name;
    const std::vector<StreamingPacket> sent = peek_packets(*c);
    ASSERT_EQ(sent.size(), 1u) << k.name;
    EXPECT_EQ(c->next_seq, next_seq + 1) << k.name;
    expect_probe(sent[0], *c, k.name);
    // One probe at a time: the next check is its resend.
    EXPECT_FALSE(c->idle_check_due_ms()) << k.name;
  }
}

// Bob takes alice's probe as he takes data: he acknowledges it (within the usual delay of
// in-order data), delivers nothing of it, and the data after it follows in sequence. Out of
// order, it is stored and named like data. Its acknowledgement retires it, and alice's next
// probe is due kIdleCheckMs after it came.
TEST(StreamIdle, AProbeIsAcknowledgedAsDataAndDeliversNothing) {
  Pair p;
  p.establish();
  ASSERT_TRUE(p.ac->write(Bytes(5, 'a'), kT0));
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b));
  ASSERT_EQ(p.bc->read_available(), Bytes(5, 'a'));
  ASSERT_TRUE(p.b.send_due_acks(kT0 + kAckDelayMs));
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + kAckDelayMs));
  ASSERT_TRUE(p.ac->unacked.empty());

  const std::uint64_t probe_at = kT0 + kAckDelayMs + kIdleCheckMs;
  ASSERT_TRUE(p.a.resend_due(probe_at, kResendMs));
  ASSERT_EQ(p.ac->unacked.size(), 1u);
  const std::uint32_t probe_seq = p.ac->unacked[0].seq;
  EXPECT_EQ(probe_seq, 2u);
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b, probe_at));
  EXPECT_TRUE(p.bc->unread().empty()) << "the probe delivered bytes";
  EXPECT_EQ(p.bc->next_expected, probe_seq + 1);
  EXPECT_EQ(p.bc->ack_due_ms(), probe_at + kAckDelayMs);
  EXPECT_FALSE(p.b.send_due_acks(probe_at + kAckDelayMs - 1));
  ASSERT_TRUE(p.b.send_due_acks(probe_at + kAckDelayMs));
  const std::vector<StreamingPacket> acks = peek_packets(*p.bc);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seq, 0u);
  EXPECT_EQ(acks[0].ack_through, probe_seq);
  EXPECT_TRUE(acks[0].nacks.empty());
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a, probe_at + kAckDelayMs));
  EXPECT_TRUE(p.ac->unacked.empty());
  EXPECT_EQ(p.ac->idle_check_due_ms(), probe_at + kAckDelayMs + kIdleCheckMs);

  // Data after the probe: in sequence, every byte and only those.
  ASSERT_TRUE(p.ac->write(Bytes(7, 'c'), probe_at + 100));
  ASSERT_TRUE(Pair::deliver(*p.ac, p.b, probe_at + 100));
  EXPECT_EQ(p.bc->read_available(), Bytes(7, 'c'));

  // A probe that overtakes the data in front of it is stored and named as data would be, and
  // fills its place once the data arrives.
  Pair q;
  q.establish();
  ASSERT_TRUE(q.b.handle_incoming_i2cp(envelope(q.data_to_bob(2, {})), kT0));
  std::vector<StreamingPacket> nacked = take_packets(*q.bc);
  ASSERT_EQ(nacked.size(), 1u);
  EXPECT_EQ(nacked[0].ack_through, 2u);
  EXPECT_EQ(nacked[0].nacks, std::vector<std::uint32_t>{1});
  ASSERT_TRUE(q.b.handle_incoming_i2cp(envelope(q.data_to_bob(1, Bytes(3, 'd'))), kT0));
  EXPECT_EQ(q.bc->next_expected, 3u);
  EXPECT_EQ(q.bc->read_available(), Bytes(3, 'd'));
}

// Alice's idle connection against a peer that answers as any implementation does, with a
// plain ACK of the highest sequence number it has seen, and nothing else (it would drop an
// ECHO's answer): six hours pass, a probe every kIdleCheckMs, each answered at once and
// none resent, and the connection is open. The same peer gone answers nothing: the probe is
// resent 20 times and the connection ends in Reset kProbeGiveUpMs after it.
TEST(StreamIdle, APeerThatAcknowledgesSequenceNumbersKeepsAnIdleConnectionForHours) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the peer answers" : "the peer is gone");
    Pair p;
    p.establish();
    std::set<std::uint32_t> probes;
    std::size_t sends = 0;
    std::optional<std::uint64_t> reset_at;
    const std::uint64_t end = kT0 + 6 * 3600 * 1000ULL;
    for (std::uint64_t t = kT0; t <= end && !reset_at; t += 500) {
      (void)p.a.resend_due(t, kResendMs);
      for (const StreamingPacket& sent : take_packets(*p.ac)) {
        ++sends;
        ASSERT_GT(sent.seq, 0u) << "alice had nothing to acknowledge";
        EXPECT_TRUE(sent.payload.empty());
        probes.insert(sent.seq);
        if (!answers) continue;
        StreamingPacket ack;  // the model's answer, field by field
        ack.send_stream_id = sent.receive_stream_id;
        ack.receive_stream_id = sent.send_stream_id;
        ack.ack_through = sent.seq;
        ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(ack), t));
      }
      if (p.ac->state == StreamState::Reset) reset_at = t;
    }
    if (answers) {
      EXPECT_EQ(p.ac->state, StreamState::Established);
      EXPECT_EQ(probes.size(), 6u * 3600 * 1000 / kIdleCheckMs);
      EXPECT_EQ(sends, probes.size()) << "a probe was resent";
      EXPECT_TRUE(p.ac->unacked.empty());
    } else {
      ASSERT_TRUE(reset_at);
      EXPECT_EQ(*reset_at, kT0 + kIdleCheckMs + kProbeGiveUpMs);
      EXPECT_EQ(probes.size(), 1u);
      EXPECT_EQ(sends, 21u) << "the probe and its 20 resends";
      EXPECT_TRUE(p.ac->outbox.empty());
    }
  }
}

// The instants at which the connection sends packets with a sequence number (those waiting
// in its outbox at the instant they were queued) until it ends in Reset, its peer answering
// nothing: time jumps from one of its timers to the next (next_timer_ms), at which its
// manager runs the timed resends and idle checks. The instant of the Reset is last.
std::vector<std::uint64_t> sends_until_given_up(StreamManager& m, StreamConnection& c, std::uint64_t base_ms) {
  std::vector<std::uint64_t> at;
  for (const StreamingPacket& waiting : take_packets(c)) {
    for (const UnackedPacket& u : c.unacked) {
      if (waiting.seq > 0 && u.seq == waiting.seq) at.push_back(u.last_send_ms);
    }
  }
  std::uint64_t t = kT0;
  while (c.state != StreamState::Reset && t < kT0 + 24 * 3600 * 1000ULL) {
    const std::uint64_t next = c.next_timer_ms(base_ms);
    if (next == kNoTimer) break;
    t = std::max(t, next);
    (void)m.resend_due(t, base_ms);
    (void)m.send_due_acks(t);
    for (const StreamingPacket& sent : take_packets(c)) {
      if (sent.seq > 0) at.push_back(t);
    }
  }
  if (c.state == StreamState::Reset) at.push_back(t);
  return at;
}

// Alice connects over a path of a 4 s round trip: bob takes her SYN 2 s after it left, and
// each end times its handshake packet's acknowledgement at 4 s. Alice's end, or bob's (null
// when the handshake did not go as it should).
ConnectionPtr established_over_4_seconds(Pair& p, bool bobs_end) {
  p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  EXPECT_TRUE(Pair::deliver(*p.ac, p.b, kT0 + 2000));
  if (p.b.accept_queue.size() != 1) return nullptr;
  p.bc = p.b.accept_queue.front();
  p.b.accept_queue.pop_front();
  EXPECT_TRUE(Pair::deliver(*p.bc, p.a, kT0 + 4000));
  EXPECT_TRUE(Pair::deliver(*p.ac, p.b, kT0 + 6000));
  if (!p.ac->unacked.empty() || !p.bc->unacked.empty()) return nullptr;
  return bobs_end ? p.bc : p.ac;
}

// A probe is resent by the connection's round trip, a data packet by the base interval: the
// gaps between a packet's sends, and when the connection is given up, against a peer that
// answers nothing. Before: a probe went as data, 8 resends from the base interval.
TEST(StreamIdle, AProbeIsResentByTheMeasuredRoundTripAndGivenUpOnlyAfter20Resends) {
  constexpr std::uint64_t kPublicMs = 3500;
  struct Case {
    const char* name;
    std::function<ConnectionPtr(Pair&)> setup;  // the connection, from here on unanswered
    std::vector<std::uint64_t> first_gaps_ms;   // between its first sends
    std::size_t sends;
    std::uint64_t given_up_after_ms;  // from its first send
  };
  const Case cases[] = {
      // SRTT 4 s, RTTVAR 2 s: 4 + 8 = 12 s, doubled at each resend up to 60 s: 12 + 24 + 48 +
      // 17 * 60 + 60.
      {"a 4 s round trip, alice's probe",
       [](Pair& p) { return established_over_4_seconds(p, false); },
       {12'000, 24'000, 48'000, 60'000, 60'000},
       21,
       1'164'000},
      // The same for bob, who took alice's stream: his check comes a minute later.
      {"a 4 s round trip, bob's probe",
       [](Pair& p) { return established_over_4_seconds(p, true); },
       {12'000, 24'000, 48'000, 60'000, 60'000},
       21,
       1'164'000},
      // Nothing measured: the base interval, 3.5 + 7 + 14 + 28 + 56 + 15 * 60 + 60.
      {"a connection that never timed a packet",
       [](Pair& p) {
         p.bc = taken_by_hand(p.b, p.alice.hash(), kT0);
         return p.bc;
       },
       {3'500, 7'000, 14'000, 28'000, 56'000, 60'000},
       21,
       1'068'500},
      // Data keeps its rules on the same connection: 3.5 + 7 + 14 + 28 + 56 + 60 + 60 + 60 + 60.
      {"data on a 4 s round trip",
       [](Pair& p) {
         const ConnectionPtr c = established_over_4_seconds(p, false);
         if (c) {
           EXPECT_TRUE(c->write(Bytes(10, 'd'), kT0 + 10'000));
         }
         return c;
       },
       {3'500, 7'000, 14'000, 28'000, 56'000, 60'000, 60'000, 60'000},
       9,
       348'500},
  };
  for (const Case& k : cases) {
    Pair p;
    const ConnectionPtr c = k.setup(p);
    ASSERT_TRUE(c) << k.name;
    StreamManager& m = c->own_destination == p.alice.destination ? p.a : p.b;
    const std::vector<std::uint64_t> at = sends_until_given_up(m, *c, kPublicMs);
    ASSERT_EQ(at.size(), k.sends + 1) << k.name;
    for (std::size_t i = 0; i < k.first_gaps_ms.size(); ++i) {
      EXPECT_EQ(at[i + 1] - at[i], k.first_gaps_ms[i]) << k.name << ", gap " << i;
    }
    EXPECT_EQ(at.back() - at.front(), k.given_up_after_ms) << k.name;
    EXPECT_EQ(c->state, StreamState::Reset) << k.name;
    EXPECT_LE(at.back() - c->last_heard_ms, kIdlePeerGoneWithinMs) << k.name;
  }
}

// A probe answered only after its resend times nothing (the answer may be the first send's):
// the next probe waits twice as long before its first resend, and, answered at once, times the
// round trip again, which sets the timeout anew.
TEST(StreamIdle, AProbeAnsweredAfterItsResendBacksOffTheNextOne) {
  Pair p;
  p.establish();  // every answer so far at once: a timeout of 1 s
  const auto answer = [&](std::uint64_t at) {
    StreamingPacket ack;
    ack.send_stream_id = p.ac->local_stream_id;
    ack.receive_stream_id = p.bc->local_stream_id;
    ack.ack_through = p.ac->next_seq - 1;
    ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(ack), at));
  };
  const std::uint64_t first = kT0 + kIdleCheckMs;
  ASSERT_TRUE(p.a.resend_due(first, kResendMs));
  EXPECT_EQ(p.ac->next_timer_ms(kResendMs), first + 1000);
  ASSERT_TRUE(p.a.resend_due(first + 1000, kResendMs));
  EXPECT_EQ(take_packets(*p.ac).size(), 2u) << "the probe and its resend";
  answer(first + 1500);
  ASSERT_TRUE(p.ac->unacked.empty());

  const std::uint64_t second = first + 1500 + kIdleCheckMs;
  EXPECT_EQ(p.ac->next_timer_ms(kResendMs), second);
  ASSERT_TRUE(p.a.resend_due(second, kResendMs));
  EXPECT_EQ(p.ac->next_timer_ms(kResendMs), second + 2000) << "backed off once";
  answer(second + 1500);
  ASSERT_TRUE(p.ac->unacked.empty());
  // The sample 1.5 s after 0: SRTT 1500 / 8 = 187, RTTVAR 1500 / 4 = 375; 187 + 1500.
  EXPECT_EQ(p.ac->round_trip.timeout_ms(kResendMs), 1687u);
  const std::uint64_t third = second + 1500 + kIdleCheckMs;
  ASSERT_TRUE(p.a.resend_due(third, kResendMs));
  EXPECT_EQ(p.ac->next_timer_ms(kResendMs), third + 1687);
}

// The probe of a vanished peer's connection may go unanswered for up to 21 minutes before the
// connection ends, but the place is not held meanwhile against a newcomer: at the bound, the
// peer's two connections, idle the longest and one probing unanswered for 5 minutes, are the
// first to give way to alice's SYN, while the 1,022 others, each its own peer's, stay.
TEST(StreamIdle, AConnectionWhoseProbeGoesUnansweredGivesItsPlaceToANewcomerAtOnce) {
  Pair p;
  common::Hash vanished{};
  vanished.bytes.fill(0x5a);
  const ConnectionPtr probing = taken_by_hand(p.b, vanished, kT0);
  const ConnectionPtr second = taken_by_hand(p.b, vanished, kT0 + 60'000);
  std::vector<ConnectionPtr> others;
  for (std::size_t i = 0; p.b.connections.size() < kMaxConnections; ++i) {
    common::Hash one{};
    one.bytes[0] = static_cast<std::uint8_t>(i);
    one.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    others.push_back(taken_by_hand(p.b, one, kT0 + 2 * 60'000));
  }
  // The vanished peer's first connection probes, and its probe goes unanswered for 5 minutes.
  std::uint64_t t = kT0 + kAcceptedIdleCheckMs;
  for (; t <= kT0 + kAcceptedIdleCheckMs + 5 * 60'000; t += 500) {
    (void)p.b.resend_due(t, kResendMs);
    probing->outbox.clear();
  }
  ASSERT_EQ(probing->state, StreamState::Established);
  ASSERT_EQ(probing->unacked.size(), 1u);
  ASSERT_TRUE(probing->unacked.front().probe);
  ASSERT_GE(probing->unacked.front().resends, 5u);

  const ConnectionPtr alices = *p.a.connect(p.bob.hash(), t, 0, 0);
  const Result<ConnectionPtr> made = p.b.handle_incoming_i2cp(alices->outbox.back(), t);
  ASSERT_TRUE(made && *made);
  EXPECT_NE((*made)->state, StreamState::Reset) << "taken, not refused";
  EXPECT_EQ(p.b.accept_queue.size(), 1u);
  EXPECT_EQ(probing->state, StreamState::Reset) << "the unanswered one gave way";
  EXPECT_EQ(second->state, StreamState::Established);
  EXPECT_EQ(p.b.connections.size(), kMaxConnections);
  for (const ConnectionPtr& c : others) EXPECT_EQ(c->state, StreamState::Established);
}

// Bob accepted alice's stream, and alice vanished: bob's probe goes unanswered, his
// connection ends in Reset, and once its owner lets it go its slot and its bytes are given
// back.
TEST(StreamIdle, AVanishedPeersConnectionEndsInResetAndItsOwnerGivesBackItsPlace) {
  Pair p;
  p.establish();
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(1, Bytes(1000, 'u'))), kT0));
  p.bc->outbox.clear();
  EXPECT_EQ(p.b.inbound_slots->total().held, 1u);
  EXPECT_EQ(p.b.budget->total().held, 1000u) << "unread by bob's application";
  std::uint64_t t = kT0;
  for (; t <= kT0 + kAcceptedIdleCheckMs + kProbeGiveUpMs && p.bc->state != StreamState::Reset; t += 500) {
    (void)p.b.resend_due(t, kResendMs);
    p.bc->outbox.clear();  // lost with alice
  }
  EXPECT_EQ(p.bc->state, StreamState::Reset);
  EXPECT_EQ(t - 500, kT0 + kAcceptedIdleCheckMs + kProbeGiveUpMs);
  ASSERT_TRUE(p.b.release(p.bc->local_stream_id, t));
  EXPECT_TRUE(p.b.connections.empty());
  EXPECT_TRUE(p.b.closing.empty()) << "a connection given up has nothing more to say";
  EXPECT_EQ(p.b.inbound_slots->total().held, 0u);
  EXPECT_EQ(p.b.budget->total().held, 0u);
}

}  // namespace
}  // namespace streaming::test
