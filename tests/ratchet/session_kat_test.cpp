// The key schedule and the three session message kinds against tests/ratchet/ratchet_kat.py,
// an independent model on python3's 'cryptography' package with an Elligator2 map from
// RFC 9380, itself checked against the shared Noise and Elligator2 vectors. The ephemeral
// keys come from the random draws the model recorded, replayed here in order.
#include <gtest/gtest.h>

#include <string>

#include "noise/key_pair.h"
#include "ratchet/clove.h"
#include "ratchet/key_schedule.h"
#include "ratchet/session_manager.h"
#include "tests/ratchet/test_util.h"

namespace ratchet {
namespace {

#include "tests/ratchet/ratchet_kat_vectors.inc"

using test::fixed;
using test::hex;
using test::to_hex;

// Copies the bytes of b into the front of a Key32; both callers pass 32 bytes from fixed(..., 32),
// so every byte of the key is set.
Key32 key32(const Bytes& b) {
  Key32 k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// A freshly derived tag set must carry the expected three chain values and must not yet have
// handed out any entry, so its next_index is still 0.
void expect_tag_set(const TagSet& ts, const char* tag_chain, const char* constant, const char* key_chain) {
  EXPECT_EQ(to_hex(ts.tag_chain_key), tag_chain);
  EXPECT_EQ(to_hex(ts.tag_constant), constant);
  EXPECT_EQ(to_hex(ts.key_chain_key), key_chain);
  EXPECT_EQ(ts.next_index, 0u);
}

TEST(RatchetKeySchedule, DhInitializationAndEntriesMatchTheModel) {
  // The two 32-byte inputs are counting sequences, 01 to 20 and 21 to 40 in hex.
  auto init = dh_initialize(fixed(0x01, 32), fixed(0x21, 32));
  ASSERT_TRUE(init);
  EXPECT_EQ(to_hex(init->next_root_key), kDhNextRoot);
  expect_tag_set(init->tag_set, kDhTagChain, kDhTagConstant, kDhKeyChain);

  // The tag set is copied so that init keeps its starting state. Sixty-four entries are drawn, and
  // only the first, the second and the last are compared.
  TagSet ts = init->tag_set;
  std::vector<TagSetEntry> entries;
  for (int i = 0; i < 64; ++i) entries.push_back(ts.next_entry().value());
  const struct {
    std::uint32_t index;
    const char* tag;
    const char* key;
  } expected[] = {{0, kEntry0Tag, kEntry0Key}, {1, kEntry1Tag, kEntry1Key}, {63, kEntry63Tag, kEntry63Key}};
  for (const auto& e : expected) {
    EXPECT_EQ(entries[e.index].index, e.index);
    EXPECT_EQ(to_hex(entries[e.index].tag), e.tag) << e.index;
    EXPECT_EQ(to_hex(entries[e.index].key), e.key) << e.index;
  }
  // Each next_entry call advances next_index by one, so 64 draws leave it at 64.
  EXPECT_EQ(ts.next_index, 64u);
  // The nonce is 12 bytes: four zero bytes, then the index as 4 little-endian bytes, then four
  // zero bytes. For example, 0xfffffffe gives fe ff ff ff in bytes 4 to 7.
  EXPECT_EQ(to_hex(make_ecies_nonce(0)), "000000000000000000000000");
  EXPECT_EQ(to_hex(make_ecies_nonce(1)), "000000000100000000000000");
  EXPECT_EQ(to_hex(make_ecies_nonce(0xfffffffe)), "00000000feffffff00000000");
}

TEST(RatchetKeySchedule, ReplyTagSetAndSplitMatchTheModel) {
  auto reply = reply_tag_set(key32(fixed(0x41, 32)));
  ASSERT_TRUE(reply);
  expect_tag_set(*reply, kReplyTagChain, kReplyTagConstant, kReplyKeyChain);

  auto split = split_keys(key32(fixed(0x61, 32)));
  ASSERT_TRUE(split);
  EXPECT_EQ(to_hex(split->root_ab), kSplitRootAB);
  expect_tag_set(split->tag_set_ab, kSplitTagChainAB, kSplitTagConstantAB, kSplitKeyChainAB);
  EXPECT_EQ(to_hex(split->root_ba), kSplitRootBA);
  expect_tag_set(split->tag_set_ba, kSplitTagChainBA, kSplitTagConstantBA, kSplitKeyChainBA);
  EXPECT_EQ(to_hex(split->reply_payload_key), kSplitPayloadKey);
}

// Wraps the text as an I2NP Data payload in a clove for local delivery. The id and time are fixed
// so the encrypted bytes can be reproduced. The result is dereferenced without a check.
RatchetBlock data_clove(std::uint32_t id, std::string_view text) {
  return *garlic_clove_block(CloveDelivery::Local{}, id, 1700000600,
                             i2np::I2npPayload{i2np::I2npPayload::Data{to_bytes(text)}});
}

TEST(RatchetSessionsKat, TwoManagersReproduceTheModelByteForByte) {
  const noise::KeyPair a_static = *noise::KeyPair::from_private(fixed(0x10, 32));
  const noise::KeyPair b_static = *noise::KeyPair::from_private(fixed(0x30, 32));
  // Both managers share the fixed tag index key from test::tag_key.
  RatchetSessionManager a = RatchetSessionManager::create(a_static, test::tag_key());
  RatchetSessionManager b = RatchetSessionManager::create(b_static, test::tag_key());
  // Each script replays its recorded 32-byte values in order, and a draw past the end fails.
  auto draws_a = test::script(kDrawsA);
  auto draws_b = test::script(kDrawsB);
  auto no_draws = test::ScriptedRandom{};

  // NewSession: a DateTime block of now is put in front of the caller's clove.
  const RatchetBlocks ns_blocks = {data_clove(1, "hello from A")};
  auto ns = a.encrypt_to_peer(b_static.public_key, ns_blocks, kT1, draws_a.source());
  ASSERT_TRUE(ns);
  EXPECT_EQ(to_hex(*ns), kNewSession);
  // taken equal to the script's size means the sender used every recorded value. Any extra draw
  // would have made the encryption fail.
  EXPECT_EQ(draws_a.taken, draws_a.values.size());
  // After its NewSession, A holds six pending reply tags, checked in order against kReplyTags.
  ASSERT_EQ(a.outbound_pending.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(to_hex(a.outbound_pending[i].tag), kReplyTags[i]) << i;

  auto opened_ns = b.decrypt_incoming(hex(kNewSession), kT1);
  ASSERT_TRUE(opened_ns);
  ASSERT_TRUE(opened_ns->peer_key);
  EXPECT_EQ(*opened_ns->peer_key, a_static.public_key);
  EXPECT_EQ(to_hex(*encode_blocks(opened_ns->blocks)), kNewSessionPayload);
  // B keeps one pending inbound entry, which is the answer it still owes A.
  EXPECT_EQ(b.inbound_pending.size(), 1u);

  // NewSessionReply on B's side, then A opens the model's bytes.
  const RatchetBlocks nsr_blocks = {data_clove(2, "reply from B")};
  auto nsr = b.encrypt_to_peer(a_static.public_key, nsr_blocks, kT2, draws_b.source());
  ASSERT_TRUE(nsr);
  EXPECT_EQ(to_hex(*nsr), kNewSessionReply);
  EXPECT_EQ(draws_b.taken, draws_b.values.size());
  // Replying uses up B's pending entry and leaves it with exactly one session.
  EXPECT_TRUE(b.inbound_pending.empty());
  ASSERT_EQ(b.sessions.size(), 1u);

  auto opened_nsr = a.decrypt_incoming(hex(kNewSessionReply), kT2);
  ASSERT_TRUE(opened_nsr);
  // The optionals are compared directly, so a missing peer key fails the check instead of being
  // dereferenced.
  EXPECT_EQ(opened_nsr->peer_key, std::optional<Key32>(b_static.public_key));
  EXPECT_EQ(to_hex(*encode_blocks(opened_nsr->blocks)), kReplyPayload);
  ASSERT_EQ(a.sessions.size(), 1u);

  // The first ExistingSession each way; no random draws are taken.
  auto es_ab = a.encrypt_to_peer(b_static.public_key, {data_clove(3, "first existing A to B")}, kT3, no_draws.source());
  ASSERT_TRUE(es_ab);
  EXPECT_EQ(to_hex(*es_ab), kExistingAB);
  auto opened_ab = b.decrypt_incoming(hex(kExistingAB), kT3);
  ASSERT_TRUE(opened_ab);
  EXPECT_EQ(to_hex(*encode_blocks(opened_ab->blocks)), kExistingABPayload);

  // A 3-byte padding block follows the clove, so the padding is part of the payload bytes that A
  // decodes.
  auto es_ba =
      b.encrypt_to_peer(a_static.public_key, {data_clove(4, "first existing B to A"), RatchetBlock::Padding{Bytes(3)}},
                        kT4, no_draws.source());
  ASSERT_TRUE(es_ba);
  EXPECT_EQ(to_hex(*es_ba), kExistingBA);
  auto opened_ba = a.decrypt_incoming(hex(kExistingBA), kT4);
  ASSERT_TRUE(opened_ba);
  EXPECT_EQ(opened_ba->peer_key, std::optional<Key32>(b_static.public_key));
  EXPECT_EQ(to_hex(*encode_blocks(opened_ba->blocks)), kExistingBAPayload);
  EXPECT_EQ(no_draws.taken, 0u);
}

TEST(RatchetSessionsKat, OpensTheModelsUnboundNewSession) {
  const noise::KeyPair b_static = *noise::KeyPair::from_private(fixed(0x30, 32));
  RatchetSessionManager b = RatchetSessionManager::create(b_static, test::tag_key());
  // B has no prior state here. The model's message carries no sender key, so peer_key comes back
  // empty.
  auto opened = b.decrypt_incoming(hex(kUnboundNewSession), kT1);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->peer_key.has_value());
  EXPECT_EQ(to_hex(*encode_blocks(opened->blocks)), kUnboundPayload);
  // Nothing is kept: no answer is owed to an unknown sender.
  EXPECT_TRUE(b.inbound_pending.empty());
  EXPECT_TRUE(b.sessions.empty());
}

}  // namespace
}  // namespace ratchet
