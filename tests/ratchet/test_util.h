#pragma once
// Small helpers shared by the garlic tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "encoding/error.h"
#include "encoding/text.h"
#include "ratchet/elligator_keypair.h"
#include "ratchet/session_manager.h"
#include "ratchet/tag_index.h"

namespace ratchet::test {

inline Bytes hex(std::string_view h) { return *encoding::hex_decode(h); }
inline std::string to_hex(ByteView b) { return encoding::hex_encode(b); }

inline Bytes fixed(std::uint8_t start, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// The failure must be `variant`, with exactly `text` when one is given.
template <typename T>
::testing::AssertionResult fails_with(const Result<T>& r, RatchetError variant,
                                      std::optional<std::string_view> text = std::nullopt) {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  if (!r.error().is(variant))
    return ::testing::AssertionFailure() << "family " << static_cast<int>(r.error().family()) << " code "
                                         << static_cast<int>(r.error().code());
  if (text && r.error().message() != *text)
    return ::testing::AssertionFailure() << "message \"" << r.error().message() << "\"";
  return ::testing::AssertionSuccess();
}

// A RatchetError::Encoding around a reader shortfall.
template <typename T>
::testing::AssertionResult fails_truncated(const Result<T>& r) {
  auto ok = fails_with(r, RatchetError::Encoding);
  if (!ok) return ok;
  const Error* inner = r.error().inner();
  if (inner == nullptr || !inner->is(EncodingError::Truncated))
    return ::testing::AssertionFailure() << "not wrapping EncodingError::Truncated";
  return ::testing::AssertionSuccess();
}

// The records of tests/data/noise-vectors.txt, each a map of its key=value lines.
inline std::vector<std::map<std::string, std::string>> noise_records() {
  std::ifstream in(std::string(ONDREL_TESTDATA_DIR) + "/noise-vectors.txt");
  std::vector<std::map<std::string, std::string>> records;
  std::map<std::string, std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() && !current.empty()) {
      records.push_back(std::move(current));
      current.clear();
    }
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!current.empty()) records.push_back(std::move(current));
  return records;
}

// Replays fixed 32-byte values in order; a draw past the end is an error, so a test sees
// every value a sender took.
struct ScriptedRandom {
  std::vector<std::array<std::uint8_t, 32>> values;
  std::size_t taken = 0;

  RandomSource source() {
    return [this]() -> Result<std::array<std::uint8_t, 32>> {
      if (taken >= values.size()) return fail(NetError::Io, "scripted random source exhausted");
      return values[taken++];
    };
  }
};

template <std::size_t N>
ScriptedRandom script(const char* const (&hex_values)[N]) {
  ScriptedRandom s;
  for (const char* h : hex_values) {
    std::array<std::uint8_t, 32> v;
    const Bytes b = hex(h);
    std::copy(b.begin(), b.end(), v.begin());
    s.values.push_back(v);
  }
  return s;
}

// A fixed key for the tag index of a test's managers (a router draws its own).
inline TagIndexKey tag_key() {
  TagIndexKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

// The manager's tag index holds exactly the window entries of its sessions, each under the
// session's serial and the entry's index, and the reply tags of its own NewSessions; and one
// gap time for each session whose oldest gap ages.
inline ::testing::AssertionResult index_matches(const RatchetSessionManager& m) {
  const auto indexed_at = [&](const SessionTag& tag, std::uint32_t owner, std::uint32_t index) {
    bool found = false;
    m.tag_index.for_each(tag, [&](std::uint32_t o, std::uint32_t i) { found = found || (o == owner && i == index); });
    return found;
  };
  std::size_t entries = m.outbound_pending.size(), with_gaps = 0;
  std::vector<std::uint32_t> serials;
  for (const RatchetPeerSession& s : m.sessions) {
    if (s.serial == 0 || s.serial == kReplyTagOwner)
      return ::testing::AssertionFailure() << "a session without a serial";
    serials.push_back(s.serial);
    entries += s.recv_window.size();
    if (s.oldest_gap_until != 0) ++with_gaps;
    if (s.recv_window_hashes.size() != s.recv_window.size())
      return ::testing::AssertionFailure() << "session " << s.serial << " keeps hashes out of step with its window";
    for (std::size_t k = 0; k < s.recv_window.size(); ++k) {
      const TagSetEntry& e = s.recv_window[k];
      if (!indexed_at(e.tag, s.serial, e.index))
        return ::testing::AssertionFailure() << "entry " << e.index << " of session " << s.serial << " is not indexed";
      if (s.recv_window_hashes[k] != m.tag_index.hash(e.tag))
        return ::testing::AssertionFailure()
               << "entry " << e.index << " of session " << s.serial << " keeps another hash";
    }
  }
  std::ranges::sort(serials);
  if (std::ranges::adjacent_find(serials) != serials.end()) return ::testing::AssertionFailure() << "a serial twice";
  for (const OutboundPendingTag& p : m.outbound_pending) {
    if (!indexed_at(p.tag, kReplyTagOwner, 0)) return ::testing::AssertionFailure() << "a reply tag is not indexed";
  }
  if (m.tag_index.size() != entries)
    return ::testing::AssertionFailure() << "the index holds " << m.tag_index.size() << " entries, the lists "
                                         << entries;
  if (m.tag_index.sessions_with_gaps() != with_gaps)
    return ::testing::AssertionFailure() << m.tag_index.sessions_with_gaps() << " gap times for " << with_gaps
                                         << " sessions with gaps";
  return ::testing::AssertionSuccess();
}

// The indexes below the highest opened that a session still expects: its window's gaps.
inline std::vector<std::uint32_t> window_gaps(const RatchetPeerSession& s) {
  std::vector<std::uint32_t> gaps;
  for (const TagSetEntry& e : s.recv_window) {
    if (e.index < s.recv_ahead_from) gaps.push_back(e.index);
  }
  return gaps;
}

// An endless deterministic source for tests that need keys but not particular ones.
inline RandomSource counting_random(std::uint32_t seed) {
  auto counter = std::make_shared<std::uint32_t>(0);
  return [seed, counter]() -> Result<std::array<std::uint8_t, 32>> {
    const std::uint8_t in[8] = {static_cast<std::uint8_t>(seed >> 24),     static_cast<std::uint8_t>(seed >> 16),
                                static_cast<std::uint8_t>(seed >> 8),      static_cast<std::uint8_t>(seed),
                                static_cast<std::uint8_t>(*counter >> 24), static_cast<std::uint8_t>(*counter >> 16),
                                static_cast<std::uint8_t>(*counter >> 8),  static_cast<std::uint8_t>(*counter)};
    ++*counter;
    return crypto::sha256(ByteView(in, sizeof in));
  };
}

}  // namespace ratchet::test
