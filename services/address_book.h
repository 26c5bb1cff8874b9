#pragma once
// The address book's tables: host names mapped to b32 addresses or Base64 Destinations, and
// what a destination name a local client gives (a SAM NAMING LOOKUP or STREAM CONNECT, a host
// of the HTTP proxy) stands for.
#include <optional>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "router/router.h"

namespace router {

// The destination hash of a b32 address (52 Base32 letters followed by ".b32.i2p", any
// case), or none.
std::optional<common::Hash> parse_b32_hash(std::string_view text);

// The first entry named exactly `name` gets the value in place; otherwise the pair is
// appended.
void upsert_alias_entry(AliasTable& table, std::string_view name, std::string_view value);

// Removes every entry named exactly `name`, keeping the order of the rest.
void remove_alias_entry(AliasTable& table, std::string_view name);

// What a name stands for: a Base64 Destination known here (the address book, this router's
// sessions, the NetDB), with its hash when it decodes; or else the hash of a b32 address or
// b32 alias, whose LeaseSet2 is to be looked up; neither for a name nothing here knows.
struct ResolvedName {
  std::optional<std::string> base64;
  std::optional<common::Hash> hash;
};
// "ME" is the Destination of the session with me_session_id (none without one).
ResolvedName resolve_destination_name(const Router& r, std::string_view name,
                                      std::optional<std::string_view> me_session_id, const Now& now);

}  // namespace router
