#pragma once
// The signature types a SAM client asks for or hands back. The bridge makes and serves
// destinations of one type only, Ed25519 (signature type 7). A client that asks for
// another type is refused rather than handed an Ed25519 key it would keep without knowing;
// a saved private key of another type is refused rather than misread, since its signing
// key has another length and meaning. Pure: no state.
//
// SIGNATURE_TYPE names a type by its decimal code or by its name as the SAM v3 protocol
// spells it, letter case included: "7" and "EdDSA_SHA512_Ed25519" ask for the served type,
// "eddsa_sha512_ed25519" names nothing. Without SIGNATURE_TYPE the served type is made too,
// where the SAM v3 protocol's default is DSA_SHA1.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sam {

inline constexpr std::uint16_t kServedSignatureType = 7;  // EdDSA_SHA512_Ed25519

// The SAM v3 protocol's name of a signature type code; none for a code it does not name.
std::optional<std::string_view> signature_type_name(std::uint16_t code);

// The MESSAGE refusing SIGNATURE_TYPE=value, naming the type asked for; none when the value
// asks for the served type, and when there is no SIGNATURE_TYPE.
std::optional<std::string> signature_type_refusal(std::optional<std::string_view> value);

// The MESSAGE refusing a private key whose Destination has this signature type code; none
// for the served type.
std::optional<std::string> key_signature_type_refusal(std::uint16_t code);

}  // namespace sam
