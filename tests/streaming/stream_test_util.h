#pragma once
// Helpers of the streaming tests: destinations from fixed seeds, packets in envelopes,
// and two stream managers wired to each other by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "encoding/i2cp_gzip.h"
#include "streaming/manager.h"
#include "streaming/packet.h"
#include "tests/support/stream_ids.h"

namespace streaming::test {

inline constexpr std::uint64_t kT0 = 1'000'000;

struct Identity {
  common::Destination destination;
  Bytes seed;
  crypto::Ed25519SigningKey key;  // the seed expanded
  common::Hash hash() const { return destination.keys_and_cert.hash(); }
};

// A destination whose Key certificate names the given signing type (Ed25519 by default),
// with the Ed25519 key of the seed in the last 32 bytes of its key area.
inline Identity identity(std::uint8_t seed_byte,
                         common::SigningPublicKeyType type = common::SigningPublicKeyType::EdDsaSha512Ed25519) {
  Identity id;
  id.seed.assign(32, seed_byte);
  id.key = *crypto::ed25519_signing_key(id.seed);
  for (std::size_t i = 0; i < 352; ++i) {
    id.destination.keys_and_cert.keys[i] = static_cast<std::uint8_t>(seed_byte + i);
  }
  const auto pub = *crypto::ed25519_public_key(id.seed);
  std::copy(pub.begin(), pub.end(), id.destination.keys_and_cert.keys.begin() + 352);
  common::KeyCertificate cert = common::KeyCertificate::create(common::CryptoPublicKeyType::ElGamal);
  cert.signing_type = type;
  id.destination.keys_and_cert.certificate = common::Certificate{cert};
  return id;
}

inline Bytes envelope(const StreamingPacket& p) { return *encode_i2cp_streaming(p, 0, 0); }

inline StreamingPacket signed_by(const StreamingPacket& p, const Identity& who) { return *p.sign_ed25519(who.key); }

// The packets waiting in an outbox, decoded, oldest first; the outbox is emptied.
inline std::vector<StreamingPacket> take_packets(StreamConnection& c) {
  std::vector<StreamingPacket> out;
  for (const Bytes& e : c.outbox) {
    auto opened = encoding::i2cp_gzip_unwrap(e);
    EXPECT_TRUE(opened);
    auto p = StreamingPacket::decode(opened->payload);
    EXPECT_TRUE(p);
    out.push_back(*p);
  }
  c.outbox.clear();
  return out;
}

// A destination nobody has seen, the n-th; with `last`, the first key tried whose hash's first
// byte is 0xF0 or more, so that it sorts after 15 hashes of 16, as an attacker grinds keys:
// about 1 in 16.
inline Identity fresh_identity(std::uint32_t n, bool last) {
  for (std::uint32_t tried = 0;; ++tried) {
    Identity id = identity(0x5C);
    const std::uint64_t v = (std::uint64_t{n} << 32) | tried;
    std::memcpy(id.seed.data(), &v, sizeof v);
    id.key = *crypto::ed25519_signing_key(id.seed);
    const auto pub = *crypto::ed25519_public_key(id.seed);
    std::copy(pub.begin(), pub.end(), id.destination.keys_and_cert.keys.begin() + 352);
    if (!last || id.hash().bytes[0] >= 0xF0) return id;
  }
}

// The SYN of a new stream of `from`'s to the destination `to`, in its envelope, as its manager
// sends it; with `data` bytes of the stream's first in it, as peers that send their first bytes
// with the SYN do.
inline Bytes syn_of(const Identity& from, const common::Hash& to, std::size_t data = 0) {
  StreamManager m = StreamManager::create(from.destination, from.key, test_support::counting_stream_ids(7));
  const ConnectionPtr c = *m.connect(to, kT0, 0, 0);
  if (data == 0) return c->outbox.back();
  StreamingPacket syn = take_packets(*c).at(0);
  syn.payload = Bytes(data, 's');
  return envelope(signed_by(syn, from));
}

// An established connection that the peer's SYN made and the application took from the
// queue, as the manager leaves it, put in by hand without the SYN's signatures (tests fill a
// thousand places with them): made and heard from at heard_ms, and `unread` bytes of the
// peer's held, the data it carried then (none: it carried none).
inline ConnectionPtr taken_by_hand(StreamManager& m, const common::Hash& peer, std::uint64_t heard_ms,
                                   std::size_t unread = 0) {
  auto c = std::make_shared<StreamConnection>();
  c->deflater = m.deflater;
  c->own_destination = m.own_destination;
  c->signing_key = m.signing_key;
  c->peer_hash = peer;
  c->local_stream_id = m.take_stream_id();
  c->remote_stream_id = 1'000'000 + c->local_stream_id;
  c->state = StreamState::Established;
  c->peer_known = true;
  c->inbound = true;
  c->next_expected = 1;
  c->last_heard_ms = heard_ms;
  c->last_data_ms = heard_ms;
  c->carried_data = unread > 0;
  c->recv_buf = Bytes(unread, 'h');
  c->charge_to(m.budget);
  c->inbound_slot = HeldBytes(m.inbound_slots, peer);
  c->inbound_slot.set(1);
  m.connections.push_back(c);
  return c;
}

// Alice and bob, each with a stream manager; envelopes move between them only when a
// test delivers them.
struct Pair {
  Identity alice = identity(0x11);
  Identity bob = identity(0x22);
  StreamManager a = StreamManager::create(alice.destination, alice.key, test_support::counting_stream_ids(100));
  StreamManager b = StreamManager::create(bob.destination, bob.key, test_support::counting_stream_ids(500));
  ConnectionPtr ac;  // alice's connection
  ConnectionPtr bc;  // bob's

  // Hands every envelope waiting in from's outbox to the manager; the last result.
  static Result<ConnectionPtr> deliver(StreamConnection& from, StreamManager& to, std::uint64_t now = kT0) {
    Result<ConnectionPtr> last = nullptr;
    std::deque<Bytes> outbox;
    outbox.swap(from.outbox);
    for (const Bytes& e : outbox) last = to.handle_incoming_i2cp(e, now);
    return last;
  }

  // SYN, SYN-ACK and alice's ACK: both Established, nothing unacknowledged, outboxes empty.
  void establish() {
    ac = *a.connect(bob.hash(), kT0, 0, 0);
    EXPECT_TRUE(deliver(*ac, b));
    ASSERT_EQ(b.accept_queue.size(), 1u);
    bc = b.accept_queue.front();
    b.accept_queue.pop_front();
    EXPECT_TRUE(deliver(*bc, a));
    EXPECT_TRUE(deliver(*ac, b));
    ASSERT_EQ(ac->state, StreamState::Established);
    ASSERT_TRUE(ac->unacked.empty());
    ASSERT_TRUE(bc->unacked.empty());
  }

  // A data packet from alice to bob with the given seq, as alice's connection would build
  // it, without touching alice's connection.
  StreamingPacket data_to_bob(std::uint32_t seq, Bytes payload) const {
    StreamingPacket p;
    p.send_stream_id = bc->local_stream_id;
    p.receive_stream_id = ac->local_stream_id;
    p.seq = seq;
    p.payload = std::move(payload);
    return p;
  }
};

}  // namespace streaming::test
