/*
 * Checks which signature types SAM serves and what the refusal says. signature_type_refusal takes
 * the optional SIGNATURE_TYPE value of a request, and key_signature_type_refusal takes the numeric
 * type of a private key. Each returns no value when the type is served, and otherwise the full
 * refusal text. Both tests expect that text to end in the same fixed tail.
 */
#include "sam/signature_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sam {
namespace {

// Only the served type passes, by its code or its name written as the SAM description
// writes it; the refusal names what was asked for in both forms when it is a known type.
TEST(SamSignatureType, OnlyEd25519IsServedAndARefusalNamesTheTypeAskedFor) {
  // Every expected refusal ends in this tail, after the echoed request, so a change to the wording
  // is made here and in the second test.
  const std::string only = " is not supported; only EdDSA_SHA512_Ed25519 (7) is";
  struct Case {
    // No value stands for a request without SIGNATURE_TYPE, which must pass just as 7 does.
    std::optional<std::string_view> value;
    // No value means the type is accepted; otherwise this is the exact refusal text.
    std::optional<std::string> refusal;
  };
  // A value that matches no known type exactly, like 9, 07 or " 7", is echoed as written with no
  // bracketed form.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"7", std::nullopt},
      {"EdDSA_SHA512_Ed25519", std::nullopt},
      {"0", "SIGNATURE_TYPE=0 (DSA_SHA1)" + only},
      {"DSA_SHA1", "SIGNATURE_TYPE=DSA_SHA1 (0)" + only},
      {"1", "SIGNATURE_TYPE=1 (ECDSA_SHA256_P256)" + only},
      {"ECDSA_SHA256_P256", "SIGNATURE_TYPE=ECDSA_SHA256_P256 (1)" + only},
      {"2", "SIGNATURE_TYPE=2 (ECDSA_SHA384_P384)" + only},
      {"3", "SIGNATURE_TYPE=3 (ECDSA_SHA512_P521)" + only},
      {"4", "SIGNATURE_TYPE=4 (RSA_SHA256_2048)" + only},
      {"5", "SIGNATURE_TYPE=5 (RSA_SHA384_3072)" + only},
      {"6", "SIGNATURE_TYPE=6 (RSA_SHA512_4096)" + only},
      {"8", "SIGNATURE_TYPE=8 (EdDSA_SHA512_Ed25519ph)" + only},
      {"EdDSA_SHA512_Ed25519ph", "SIGNATURE_TYPE=EdDSA_SHA512_Ed25519ph (8)" + only},
      {"11", "SIGNATURE_TYPE=11 (RedDSA_SHA512_Ed25519)" + only},
      {"RedDSA_SHA512_Ed25519", "SIGNATURE_TYPE=RedDSA_SHA512_Ed25519 (11)" + only},
      // Names match in the description's letter case only, codes in plain decimal only.
      {"eddsa_sha512_ed25519", "SIGNATURE_TYPE=eddsa_sha512_ed25519" + only},
      {"EDDSA_SHA512_ED25519", "SIGNATURE_TYPE=EDDSA_SHA512_ED25519" + only},
      {"07", "SIGNATURE_TYPE=07" + only},
      {" 7", "SIGNATURE_TYPE= 7" + only},
      {"9", "SIGNATURE_TYPE=9" + only},
      {"99", "SIGNATURE_TYPE=99" + only},
      {"65543", "SIGNATURE_TYPE=65543" + only},
      {"foo", "SIGNATURE_TYPE=foo" + only},
      {"", "SIGNATURE_TYPE=" + only},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signature_type_refusal(c.value), c.refusal) << c.value.value_or("<none>");
  }
}

TEST(SamSignatureType, AKeyOfAnotherTypeIsRefusedByName) {
  const std::string only = " is not supported; only EdDSA_SHA512_Ed25519 (7) is";
  // Code 7 is the served type, so the key passes.
  EXPECT_EQ(key_signature_type_refusal(7), std::nullopt);
  EXPECT_EQ(key_signature_type_refusal(0), "a private key of signature type DSA_SHA1 (0)" + only);
  EXPECT_EQ(key_signature_type_refusal(1), "a private key of signature type ECDSA_SHA256_P256 (1)" + only);
  EXPECT_EQ(key_signature_type_refusal(11), "a private key of signature type RedDSA_SHA512_Ed25519 (11)" + only);
  // A code with no known name, like 9 or 65535, is named by its number alone.
  EXPECT_EQ(key_signature_type_refusal(9), "a private key of signature type 9" + only);
  EXPECT_EQ(key_signature_type_refusal(65535), "a private key of signature type 65535" + only);
}

}  // namespace
}  // namespace sam
