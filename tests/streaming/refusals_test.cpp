// What a connection refuses, one table per rule: SYN-ACKs from anyone but the destination
// connected to, RESET and CLOSE not signed by the peer, a SYN sent again, a CLOSE that
// overtook data, a peer that never answers, and everything a peer could grow without end.
#include <gtest/gtest.h>

#include "tests/streaming/stream_test_util.h"

namespace streaming::test {
namespace {

std::string text_of(const Result<ConnectionPtr>& r) { return r ? "accepted" : error_text(r.error()); }

// The SYN-ACK is only taken when it carries FROM naming the destination alice connected to and is
// signed by that destination; each refused case must leave the connection exactly as the SYN left
// it.
TEST(StreamRefusals, SynAckOnlyFromTheDestinationConnectedToSignedByIt) {
  const Identity mallory = identity(0x66);
  Pair p;
  // Alice's SYN stays in unacked while the outbox is cleared, so the later empty-outbox checks
  // show that no refused SYN-ACK made her send anything.
  p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  p.ac->outbox.clear();
  // Builds an unsigned SYN-ACK addressed to alice's local stream id; `id` is the stream id the
  // sender claims for itself and becomes remote_stream_id only if the packet is taken.
  auto syn_ack_from = [&](const Identity& from, std::uint32_t id) {
    StreamingPacket s;
    s.send_stream_id = p.ac->local_stream_id;
    s.receive_stream_id = id;
    s.flags = kSynchronize | kFromIncluded | kMaxPacketSizeIncluded;
    s.from = from.destination;
    s.max_packet_size = 1000;
    return s;
  };
  // Signed once with FROM, then FROM is dropped from the flags and the packet signed again, so its
  // signature matches and the missing FROM is its only fault.
  StreamingPacket no_from = signed_by(syn_ack_from(p.bob, 7), p.bob);
  no_from.flags = static_cast<std::uint16_t>(no_from.flags & ~kFromIncluded);
  no_from = signed_by(no_from, p.bob);
  // FROM names bob, but mallory signs: the signature has to be checked against the FROM key.
  StreamingPacket forged_signature = signed_by(syn_ack_from(p.bob, 7), mallory);

  struct Case {
    const char* name;
    StreamingPacket packet;
    std::string error;
  };
  // All cases hit the same connection one after another, which only works because each refusal
  // changes nothing.
  const Case cases[] = {
      {"unsigned, bob's FROM", syn_ack_from(p.bob, 7), "invalid signature"},
      {"signed by mallory as mallory", signed_by(syn_ack_from(mallory, 7), mallory),
       "protocol error: SYN-ACK FROM is not the destination connected to"},
      {"bob's FROM, mallory's signature", forged_signature, "invalid signature"},
      {"signed by bob, no FROM", no_from, "invalid format: SYN-ACK SIGNATURE_INCLUDED missing peer Destination"},
  };
  for (const Case& c : cases) {
    // The returned error text must match exactly; any success, whatever connection it returns,
    // reads as "accepted".
    EXPECT_EQ(text_of(p.a.handle_incoming_i2cp(envelope(c.packet), kT0)), c.error) << c.name;
    // The connection is as it was.
    EXPECT_EQ(p.ac->state, StreamState::SynSent) << c.name;
    EXPECT_EQ(p.ac->remote_stream_id, 0u) << c.name;
    EXPECT_FALSE(p.ac->peer_destination) << c.name;
    EXPECT_EQ(p.ac->max_payload, kDefaultMaxPayload) << c.name;
    EXPECT_EQ(p.ac->unacked.size(), 1u) << c.name;
    EXPECT_TRUE(p.ac->outbox.empty()) << c.name;
  }
  // Bob's own SYN-ACK is taken.
  EXPECT_EQ(text_of(p.a.handle_incoming_i2cp(envelope(signed_by(syn_ack_from(p.bob, 7), p.bob)), kT0)), "accepted");
  EXPECT_EQ(p.ac->state, StreamState::Established);
  EXPECT_EQ(p.ac->remote_stream_id, 7u);
  EXPECT_EQ(p.ac->peer_destination, p.bob.destination);
  // The max packet size the SYN-ACK advertises becomes the connection's payload limit.
  EXPECT_EQ(p.ac->max_payload, 1000);
  EXPECT_TRUE(p.ac->unacked.empty());  // its acknowledgement retired the SYN
}

// Both flags are tried unsigned, signed by a third party, and signed by the peer, on data packets
// of an established pair.
TEST(StreamRefusals, ResetAndCloseOnlySignedByThePeer) {
  const Identity mallory = identity(0x66);
  struct Case {
    const char* name;
    std::uint16_t flags;
    const Identity* signer;  // null: unsigned
    std::string error;
  };
  // The peer-signed cases sign with proto's alice and expect a fresh Pair to accept it, so the
  // test relies on alice's identity being the same in every Pair.
  Pair proto;
  const Case cases[] = {
      {"unsigned RESET", kReset, nullptr, "invalid signature"},
      {"RESET signed by mallory", kReset, &mallory, "invalid signature"},
      {"unsigned CLOSE", kClose, nullptr, "invalid signature"},
      {"CLOSE signed by mallory", kClose, &mallory, "invalid signature"},
      {"RESET signed by alice", kReset, &proto.alice, "accepted"},
      {"CLOSE signed by alice", kClose, &proto.alice, "accepted"},
  };
  for (const Case& c : cases) {
    // A new pair for each case keeps an accepted RESET or CLOSE from affecting the next case.
    Pair p;
    p.establish();
    // CLOSE is given sequence number 1 and, once taken, moves next_expected to 2; RESET goes with
    // sequence 0 and leaves next_expected at 1.
    StreamingPacket packet = p.data_to_bob(c.flags == kClose ? 1 : 0, {});
    packet.flags = c.flags;
    if (c.signer != nullptr) packet = signed_by(packet, *c.signer);
    EXPECT_EQ(text_of(p.b.handle_incoming_i2cp(envelope(packet), kT0)), c.error) << c.name;
    const bool taken = c.error == "accepted";
    EXPECT_EQ(p.bc->peer_closed, taken) << c.name;
    EXPECT_EQ(p.bc->state, c.flags == kReset && taken ? StreamState::Reset : StreamState::Established) << c.name;
    // A refused packet of either kind leaves next_expected unchanged at 1.
    EXPECT_EQ(p.bc->next_expected, c.flags == kClose && taken ? 2u : 1u) << c.name;
  }
}

// Before the SYN-ACK alice knows no peer destination, so the RESET has to carry FROM; mallory's
// own FROM and matching signature are still refused because the destination connected to is bob.
TEST(StreamRefusals, BeforeTheSynAckOnlyTheDestinationConnectedToResetsTheConnection) {
  const Identity mallory = identity(0x66);
  Pair p;
  p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  auto reset_from = [&](const Identity& who) {
    StreamingPacket r;
    r.send_stream_id = p.ac->local_stream_id;
    r.flags = kReset | kFromIncluded;
    r.from = who.destination;
    return signed_by(r, who);
  };
  EXPECT_EQ(text_of(p.a.handle_incoming_i2cp(envelope(reset_from(mallory)), kT0)), "invalid signature");
  EXPECT_EQ(p.ac->state, StreamState::SynSent);
  EXPECT_EQ(text_of(p.a.handle_incoming_i2cp(envelope(reset_from(p.bob)), kT0)), "accepted");
  EXPECT_EQ(p.ac->state, StreamState::Reset);
}

TEST(StreamRefusals, CloseUnderAnOfflineSignatureOfThePeerIsTakenAndItsKeyRemembered) {
  Pair p;
  p.establish();
  const Identity transient = identity(0x77);
  // Alice's key signs the block, vouching for the transient key until the block's expiry.
  common::OfflineSignature block;
  block.expires = 1700000000;
  const Bytes key = transient.destination.keys_and_cert.signing_public_key();
  block.transient_key = key;
  const auto sig = *crypto::ed25519_sign(p.alice.seed, block.unsigned_bytes());
  block.signature.assign(sig.begin(), sig.end());

  StreamingPacket close = p.data_to_bob(1, {});
  close.flags = kClose | kOfflineSignature;
  close.offline_signature = block;
  // The transient key signs; an offline block signed by anyone else is refused.
  common::OfflineSignature forged = block;
  // One flipped bit breaks alice's signature over the block, while the transient key still signs
  // the packet correctly.
  forged.signature[0] ^= 1;
  StreamingPacket forged_close = close;
  forged_close.offline_signature = forged;
  EXPECT_EQ(text_of(p.b.handle_incoming_i2cp(envelope(signed_by(forged_close, transient)), kT0)), "invalid signature");
  // A refused offline block leaves no transient key remembered.
  EXPECT_FALSE(p.bc->peer_transient_key);
  EXPECT_EQ(text_of(p.b.handle_incoming_i2cp(envelope(signed_by(close, transient)), kT0)), "accepted");
  EXPECT_EQ(p.bc->peer_transient_key, key);
  EXPECT_TRUE(p.bc->peer_closed);
  // Later packets signed by the remembered key alone are taken too.
  StreamingPacket reset = p.data_to_bob(0, {});
  reset.flags = kReset;
  EXPECT_EQ(text_of(p.b.handle_incoming_i2cp(envelope(signed_by(reset, transient)), kT0)), "accepted");
  EXPECT_EQ(p.bc->state, StreamState::Reset);
}

// A repeated SYN must not open another connection: bob answers it with the SYN-ACK of the
// connection it already opened.
TEST(StreamRefusals, ASynSentAgainGetsItsConnectionsSynAckAgain) {
  Pair p;
  p.ac = *p.a.connect(p.bob.hash(), kT0, 0, 0);
  // The SYN bytes are fed to bob as alice produced them, not rebuilt.
  const Bytes syn = p.ac->outbox.front();
  auto first = p.b.handle_incoming_i2cp(syn, kT0);
  ASSERT_TRUE(first && *first);
  const std::vector<StreamingPacket> syn_ack = take_packets(**first);
  ASSERT_EQ(syn_ack.size(), 1u);
  // Each repeat at 100 ms later returns the same connection and produces the same SYN-ACK packets.
  for (int again = 0; again < 3; ++again) {
    auto repeated = p.b.handle_incoming_i2cp(syn, kT0 + 100);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, *first);
    EXPECT_EQ(take_packets(**repeated), syn_ack);
  }
  // Three repeats still leave one connection, one queued accept and one unacked SYN-ACK, whose
  // send time moved to the repeat.
  EXPECT_EQ(p.b.connections.size(), 1u);
  EXPECT_EQ(p.b.accept_queue.size(), 1u);
  EXPECT_EQ((*first)->unacked.size(), 1u);
  EXPECT_EQ((*first)->unacked[0].last_send_ms, kT0 + 100);

  // Another stream of the same peer is another connection.
  auto second = p.a.connect(p.bob.hash(), kT0, 0, 0);
  // A second connect uses a new local stream id, so bob sees a new stream, not a repeat.
  auto other = p.b.handle_incoming_i2cp((*second)->outbox.front(), kT0);
  ASSERT_TRUE(other && *other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(p.b.connections.size(), 2u);
}

// Bob must hold the CLOSE until every earlier sequence number has arrived, and only then report
// the peer closed.
TEST(StreamRefusals, ACloseThatOvertookDataTakesEffectOnceTheDataArrived) {
  Pair p;
  p.establish();
  EXPECT_TRUE(p.ac->write(Bytes(10, 'a'), kT0));
  EXPECT_TRUE(p.ac->write(Bytes(10, 'b'), kT0));
  EXPECT_TRUE(p.ac->close(kT0));
  std::deque<Bytes> sent;
  // Swapping takes alice's three packets out: 'a' data as seq 1, 'b' data as seq 2, CLOSE as seq
  // 3, at indexes 0, 1, 2.
  sent.swap(p.ac->outbox);
  ASSERT_EQ(sent.size(), 3u);
  // The CLOSE (seq 3) first, then the data in reverse order.
  struct Step {
    std::size_t packet;
    bool peer_closed;
    std::size_t bytes_readable;
  };
  // Index 2 (CLOSE) then 1 ('b') stay held, nothing readable; index 0 ('a') fills the gap,
  // releasing all 20 bytes and the CLOSE together.
  const Step steps[] = {{2, false, 0}, {1, false, 0}, {0, true, 20}};
  for (const Step& s : steps) {
    ASSERT_TRUE(p.b.handle_incoming_i2cp(sent[s.packet], kT0));
    EXPECT_EQ(p.bc->peer_closed, s.peer_closed) << s.packet;
    EXPECT_EQ(p.bc->recv_buf.size(), s.bytes_readable) << s.packet;
  }
  // Readable data comes in sequence order: ten 'a' then ten 'b'.
  Bytes expected(20, 'b');
  std::fill_n(expected.begin(), 10, 'a');
  EXPECT_EQ(p.bc->read_available(), expected);
  // Bob's close ends both sides.
  ASSERT_TRUE(p.bc->close(kT0));
  EXPECT_EQ(p.bc->state, StreamState::Closed);
  ASSERT_TRUE(Pair::deliver(*p.bc, p.a));
  EXPECT_EQ(p.ac->state, StreamState::Closed);
}

// The resend gap doubles from the base of 1500 ms up to a cap of 60000 ms; after eight resends the
// next due time resets the connection.
TEST(StreamRefusals, UnacknowledgedPacketsBackOffAndAVanishedPeerEndsInReset) {
  Pair p;
  p.establish();
  // A 100-byte write is one packet; clearing the outbox makes each resend show up as exactly one
  // packet.
  ASSERT_EQ(p.ac->write(Bytes(100, 'x'), kT0), 100u);
  p.ac->outbox.clear();
  // Resent after 1.5 s, then 3, 6, 12, 24, 48, 60 and 60 s more; due once more, the
  // connection gives up.
  const std::uint64_t gaps[] = {1500, 3000, 6000, 12000, 24000, 48000, 60000, 60000};
  std::uint64_t t = kT0;
  for (std::uint64_t gap : gaps) {
    // One millisecond before the gap ends nothing is due and nothing is queued.
    EXPECT_FALSE(p.ac->resend_due(t + gap - 1, 1500)) << gap;
    EXPECT_TRUE(p.ac->outbox.empty());
    t += gap;
    EXPECT_TRUE(p.ac->resend_due(t, 1500)) << gap;
    EXPECT_EQ(take_packets(*p.ac).size(), 1u) << gap;
    EXPECT_EQ(p.ac->state, StreamState::Established);
  }
  // The gaps add up to 214500 ms, so the connection gives up 274500 ms after kT0.
  EXPECT_FALSE(p.ac->resend_due(t + 59999, 1500));
  EXPECT_TRUE(p.ac->resend_due(t + 60000, 1500));
  EXPECT_EQ(p.ac->state, StreamState::Reset);
  EXPECT_TRUE(p.ac->unacked.empty());
  EXPECT_TRUE(p.ac->outbox.empty());
  // A reset connection refuses further writes.
  auto write = p.ac->write(Bytes(1, 'y'), t);
  ASSERT_FALSE(write);
  EXPECT_EQ(error_text(write.error()), "protocol error: cannot write on closed or reset stream");
}

TEST(StreamRefusals, AnAcknowledgementStartsTheBackOffAfresh) {
  Pair p;
  p.establish();
  // Twice the default payload makes two packets, seq 1 and 2.
  ASSERT_EQ(p.ac->write(Bytes(2 * kDefaultMaxPayload, 'x'), kT0), 2u * kDefaultMaxPayload);
  p.ac->outbox.clear();
  // The first resend comes at 1.5 s, the next 3 s later at 4.5 s, so each packet now has two
  // resends.
  EXPECT_TRUE(p.ac->resend_due(kT0 + 1500, 1500));
  EXPECT_TRUE(p.ac->resend_due(kT0 + 4500, 1500));
  EXPECT_EQ(p.ac->unacked[1].resends, 2u);
  // Bob got packet 1 only: packet 2 starts again at 1.5 s.
  StreamingPacket ack;
  ack.send_stream_id = p.ac->local_stream_id;
  ack.receive_stream_id = p.bc->local_stream_id;
  ack.ack_through = 1;
  // An ack through 1 retires packet 1 and sets packet 2's resend count back to 0.
  ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(ack), kT0 + 5000));
  ASSERT_EQ(p.ac->unacked.size(), 1u);
  EXPECT_EQ(p.ac->unacked[0].resends, 0u);
  // With the count back to 0, the next resend is due 1500 ms after its last send at 4.5 s, not 6 s
  // later as the old back-off would give.
  EXPECT_TRUE(p.ac->resend_due(kT0 + 4500 + 1500, 1500));
}

TEST(StreamRefusals, NackedPacketIsResentOnceUntilItsNextTimedResend) {
  Pair p;
  p.establish();
  // Three full packets, seq 1 to 3.
  ASSERT_EQ(p.ac->write(Bytes(3 * kDefaultMaxPayload, 'x'), kT0), 3u * kDefaultMaxPayload);
  p.ac->outbox.clear();
  StreamingPacket ack;
  ack.send_stream_id = p.ac->local_stream_id;
  ack.receive_stream_id = p.bc->local_stream_id;
  ack.ack_through = 3;
  // Ack through 3 with NACK 2 retires 1 and 3; the duplicate 2 and the unknown 9 must cause
  // nothing extra.
  ack.nacks = {2, 2, 9};  // 9 was never sent
  // Four copies of the same ack still yield a single resend of seq 2, sent at kT0 + 10.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(ack), kT0 + 10));
  std::vector<StreamingPacket> resent = take_packets(*p.ac);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].seq, 2u);
  EXPECT_EQ(p.ac->unacked.size(), 1u);
  EXPECT_EQ(p.ac->unacked[0].last_send_ms, kT0 + 10);
  // The timed resend then comes 1500 ms after the NACK resend.
  EXPECT_TRUE(p.ac->resend_due(kT0 + 1510, 1500));
  EXPECT_EQ(take_packets(*p.ac).size(), 1u);
  // After that timed resend, the same NACK may trigger one more resend.
  ASSERT_TRUE(p.a.handle_incoming_i2cp(envelope(ack), kT0 + 1520));
  EXPECT_EQ(take_packets(*p.ac).size(), 1u);
}

TEST(StreamRefusals, OutOfOrderDataOnlyLessThan128Ahead) {
  Pair p;
  p.establish();
  // With next_expected at 1, seq 128 is 127 ahead and kept; seq 129 is 128 ahead and dropped.
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(1 + 127, {1})), kT0));
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(1 + 128, {2})), kT0));
  ASSERT_EQ(p.bc->out_of_order.size(), 1u);
  EXPECT_EQ(p.bc->out_of_order[0].first, 128u);
}

// Bob takes the chunk in order, again and again, as long as it fits the unread bound; the
// sequence number that comes next.
std::uint32_t fill_unread_bound(Pair& p, const Bytes& chunk) {
  // Sequence numbers 1 through bound / chunk size are delivered; for a 1,048,576-byte bound and
  // 1000-byte chunks that is 1048 packets, 576 bytes of room left, and 1049 returned.
  std::uint32_t seq = 1;
  for (; seq <= kMaxUnreadBytes / chunk.size(); ++seq) {
    EXPECT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq, chunk)), kT0));
  }
  return seq;
}

TEST(StreamRefusals, AtMost1MiBReceivedAndUnreadTheRestComesAgainLater) {
  Pair p;
  p.establish();
  const Bytes chunk(1000, 'z');
  const std::uint32_t seq = fill_unread_bound(p, chunk);
  // Cleared so that an acknowledgement of the dropped packets would show up.
  p.bc->outbox.clear();
  // One more does not fit: dropped and not acknowledged, also when ahead of the others.
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq, Bytes(577, 'q'))), kT0));
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq + 1, Bytes(577, 'q'))), kT0));
  EXPECT_TRUE(p.bc->outbox.empty());
  EXPECT_EQ(p.bc->next_expected, seq);
  EXPECT_TRUE(p.bc->out_of_order.empty());
  // Once read, it is taken.
  EXPECT_EQ(p.bc->read_available().size(), (seq - 1) * chunk.size());
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq, Bytes(577, 'q'))), kT0));
  EXPECT_EQ(p.bc->next_expected, seq + 1);
  // The taken packet gets its ack once the ack delay has passed.
  EXPECT_TRUE(p.bc->send_due_ack(kT0 + kAckDelayMs));
  EXPECT_EQ(take_packets(*p.bc).size(), 1u);
}

// Bytes read in part (mark_read) no longer count against the bound, though they stay in
// the buffer until 64 KiB of them are read: at the bound, one byte read makes room for
// one byte more. What is read later is only what follows them.
TEST(StreamRefusals, BytesReadInPartNoLongerCountAgainstTheUnreadBound) {
  Pair p;
  p.establish();
  const Bytes chunk(1000, 'z');
  const std::uint32_t seq = fill_unread_bound(p, chunk);
  // Bytes held after the fill; `last` is one byte over the room still free.
  const std::size_t held = (seq - 1) * chunk.size();
  const Bytes last(kMaxUnreadBytes - held + 1, 'q');  // one byte too many
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq, last)), kT0));
  EXPECT_EQ(p.bc->next_expected, seq);
  // One byte read leaves the buffer size as it is but takes it out of the unread count.
  p.bc->mark_read(1);
  EXPECT_EQ(p.bc->recv_buf.size(), held) << "one byte read stays in the buffer";
  EXPECT_EQ(p.bc->unread().size(), held - 1);
  // The same packet now fits exactly, leaving the bound full.
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq, last)), kT0));
  EXPECT_EQ(p.bc->next_expected, seq + 1);
  ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(p.data_to_bob(seq + 1, {'r'})), kT0));
  EXPECT_EQ(p.bc->next_expected, seq + 1) << "the bound is full again";

  // Together with the byte read before, this reads kMinReadDrop bytes, enough for them to leave
  // the buffer.
  p.bc->mark_read(kMinReadDrop - 1);
  EXPECT_EQ(p.bc->recv_buf.size(), held + last.size() - kMinReadDrop) << "64 KiB read leave the buffer";
  // What stays readable is the 'z' bytes past those read, then all of `last`.
  Bytes rest(held - kMinReadDrop, 'z');
  rest.insert(rest.end(), last.begin(), last.end());
  EXPECT_EQ(p.bc->read_available(), rest);
  EXPECT_TRUE(p.bc->recv_buf.empty());
  EXPECT_TRUE(p.bc->read_available().empty());
}

TEST(StreamRefusals, AcceptQueueAndConnectionsAreBounded) {
  Pair p;
  std::vector<Bytes> syns;
  // One SYN more than the accept queue holds.
  for (std::size_t i = 0; i <= kMaxAcceptQueue; ++i) {
    auto c = p.a.connect(p.bob.hash(), kT0, 0, 0);
    syns.push_back((*c)->outbox.front());
  }
  for (std::size_t i = 0; i < kMaxAcceptQueue; ++i) ASSERT_TRUE(p.b.handle_incoming_i2cp(syns[i], kT0)) << i;
  EXPECT_EQ(text_of(p.b.handle_incoming_i2cp(syns.back(), kT0)),
            "protocol error: too many inbound connections, SYN dropped");
  // The refused SYN opened no connection.
  EXPECT_EQ(p.b.connections.size(), kMaxAcceptQueue);
  // Taken from the queue, more may come, up to the connection bound.
  p.b.accept_queue.clear();
  // Emptying the queue frees room, so the same SYN is now taken.
  EXPECT_TRUE(p.b.handle_incoming_i2cp(syns.back(), kT0));
  // The places fill: alice's streams carry data, and bob opens the rest himself.
  for (const ConnectionPtr& c : p.b.connections) {
    StreamingPacket d;
    d.send_stream_id = c->local_stream_id;
    d.receive_stream_id = c->remote_stream_id;
    d.seq = 1;
    d.flags = kNoAck;
    d.payload = {1};
    ASSERT_TRUE(p.b.handle_incoming_i2cp(envelope(d), kT0));
  }
  while (p.b.connections.size() < kMaxConnections) ASSERT_TRUE(p.b.connect(p.alice.hash(), kT0, 0, 0));
  auto over = p.a.connect(p.bob.hash(), kT0, 0, 0);
  // Every place is in use or bob's own: nothing to displace, and the SYN is refused.
  auto refused = p.b.handle_incoming_i2cp((*over)->outbox.front(), kT0);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->state, StreamState::Reset);
  EXPECT_EQ(p.b.connections.size(), kMaxConnections);
  while (p.a.connections.size() < kMaxConnections) p.a.connections.push_back(p.a.connections.front());
  EXPECT_EQ(text_of(p.a.connect(p.bob.hash(), kT0, 0, 0)), "protocol error: too many connections");
}

TEST(StreamRefusals, DatagramQueuesKeepTheNewest256) {
  Pair p;
  for (std::uint32_t i = 0; i < 300; ++i) {
    // The index is written as two little-endian bytes: 299 is {43, 1}.
    const Bytes payload = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    ASSERT_TRUE(p.b.handle_incoming_i2cp(encode_i2cp_raw_datagram(payload, 1, 2), kT0));
    ASSERT_TRUE(p.b.handle_incoming_i2cp(
        *encode_i2cp_repliable_datagram(p.alice.destination, p.alice.key, payload, 6881, 6882), kT0));
  }
  ASSERT_EQ(p.b.raw_datagrams.size(), kMaxDatagramQueue);
  ASSERT_EQ(p.b.repliable_datagrams.size(), kMaxDatagramQueue);
  // After 300 of each, the oldest raw datagram still kept is number 44.
  EXPECT_EQ(p.b.raw_datagrams.front().second, (Bytes{44, 0}));         // 300 - 256 = 44
  EXPECT_EQ(p.b.repliable_datagrams.back().second.payload, (Bytes{43, 1}));  // 299
  EXPECT_EQ(p.b.repliable_datagrams.back().first, (encoding::I2cpGzipHeader{6881, 6882, kProtocolRepliableDatagram}));
  // One signed by someone else than its sender is not kept.
  Bytes forged = *write_repliable_datagram(p.alice.destination, p.bob.key, Bytes{1});
  ASSERT_TRUE(p.b.handle_incoming_i2cp(encoding::i2cp_gzip_wrap(forged, 0, 0, kProtocolRepliableDatagram), kT0));
  EXPECT_EQ(p.b.repliable_datagrams.back().second.payload, (Bytes{43, 1}));
}

// An envelope's content inflates to at most 64 KiB, the most one I2CP message carries:
// compressed zeros that would inflate further are refused, however few bytes they take.
TEST(StreamRefusals, AnEnvelopeWhoseContentInflatesBeyond64KiBIsRefused) {
  Pair p;
  struct Case {
    std::size_t content;
    bool taken;
  };
  // Exactly the limit is taken; one byte over, and 8 MiB of zeros, are refused.
  for (const Case& c : {Case{kMaxEnvelopeContent, true}, Case{kMaxEnvelopeContent + 1, false},
                        Case{8 * 1024 * 1024, false}}) {
    const Bytes envelope = encode_i2cp_raw_datagram(Bytes(c.content, 0), 1, 2);
    // Zeros compress well, so even the 8 MiB case fits in one message before inflating.
    ASSERT_LT(envelope.size(), 64u * 1024) << c.content;  // fits one message
    const std::size_t queued = p.b.raw_datagrams.size();
    EXPECT_EQ(text_of(p.b.handle_incoming_i2cp(envelope, kT0)), c.taken ? "accepted" : "encoding error") << c.content;
    // A refused envelope adds nothing to the queue.
    EXPECT_EQ(p.b.raw_datagrams.size(), queued + (c.taken ? 1 : 0)) << c.content;
  }
  EXPECT_EQ(p.b.raw_datagrams.back().second.size(), kMaxEnvelopeContent);
}

}  // namespace
}  // namespace streaming::test
