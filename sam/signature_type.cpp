/*
 * Maps SAM signature type codes to their protocol names, and builds the refusal MESSAGE texts for
 * any type other than kServedSignatureType. kSignatureTypes is the single table that both look-ups
 * scan in order. named_type matches a client's SIGNATURE_TYPE value by exact name or by decimal
 * code. Both refusal builders end by naming the served type with its name and code.
 */
#include "sam/signature_type.h"

#include <array>

namespace sam {

namespace {

struct SignatureType {
  std::uint16_t code;
  std::string_view name;
};

// Codes 9 and 10 have no row, so signature_type_name gives none for them, and a key of such a type
// is refused by its bare code alone.
constexpr std::array<SignatureType, 10> kSignatureTypes = {{
    {0, "DSA_SHA1"},
    {1, "ECDSA_SHA256_P256"},
    {2, "ECDSA_SHA384_P384"},
    {3, "ECDSA_SHA512_P521"},
    {4, "RSA_SHA256_2048"},
    {5, "RSA_SHA384_3072"},
    {6, "RSA_SHA512_4096"},
    {7, "EdDSA_SHA512_Ed25519"},
    {8, "EdDSA_SHA512_Ed25519ph"},
    {11, "RedDSA_SHA512_Ed25519"},
}};

// The type a SIGNATURE_TYPE value names: its name, or its code in decimal without leading
// zeros.
std::optional<SignatureType> named_type(std::string_view value) {
  for (const SignatureType& t : kSignatureTypes) {
    // Matching is exact: "07" matches nothing because to_string writes no leading zeros, and a
    // name in other letter case matches nothing either.
    if (value == t.name || value == std::to_string(t.code)) return t;
  }
  return std::nullopt;
}

// "EdDSA_SHA512_Ed25519 (7)".
std::string name_and_code(std::string_view name, std::uint16_t code) {
  return std::string(name) + " (" + std::to_string(code) + ")";
}

std::string served_signature_type() {
  // The dereference holds only while kServedSignatureType has a row in kSignatureTypes.
  return name_and_code(*signature_type_name(kServedSignatureType), kServedSignatureType);
}

}  // namespace

std::optional<std::string_view> signature_type_name(std::uint16_t code) {
  for (const SignatureType& t : kSignatureTypes) {
    if (t.code == code) return t.name;
  }
  return std::nullopt;
}

std::optional<std::string> signature_type_refusal(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::optional<SignatureType> type = named_type(*value);
  if (type && type->code == kServedSignatureType) return std::nullopt;
  // Example: "1" gives "SIGNATURE_TYPE=1 (ECDSA_SHA256_P256) is not supported; only
  // EdDSA_SHA512_Ed25519 (7) is"; a value naming no type gets no parenthesis.
  std::string message = "SIGNATURE_TYPE=" + std::string(*value);
  // The form the client did not write, so that both name and code appear.
  if (type) message += " (" + (*value == type->name ? std::to_string(type->code) : std::string(type->name)) + ")";
  return message + " is not supported; only " + served_signature_type() + " is";
}

std::optional<std::string> key_signature_type_refusal(std::uint16_t code) {
  if (code == kServedSignatureType) return std::nullopt;
  const std::optional<std::string_view> name = signature_type_name(code);
  return "a private key of signature type " + (name ? name_and_code(*name, code) : std::to_string(code)) +
         " is not supported; only " + served_signature_type() + " is";
}

}  // namespace sam
