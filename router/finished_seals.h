#pragma once
// The one-time reply seals of requests that are over: a lookup answered or given up, a
// tunnel test given up, a tunnel build given up.
//
// The answers to such a request may still be on their way: a lookup asks two floodfills at
// once and the first answer ends it, a test or build is given up while its answer is slow.
// Their garlic carries the request's tag; without the seal it would open under nothing and
// be lost unexplained. Each seal is kept kFinishedSealMs after its request ended, at most
// kMaxFinishedSeals of them (the oldest go first), and found by its tag through a hash map,
// so what one incoming garlic costs does not grow with how many are kept.
//
// A seal opens one message, wherever it is kept. One that opened a message while its request
// waited left the request then and is never kept here; one kept here is gone once taken. A
// second copy under either opens under nothing, as any garlic no one can open.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "encoding/bytes.h"

namespace router {

inline constexpr std::uint64_t kFinishedSealMs = 60000;
inline constexpr std::size_t kMaxFinishedSeals = 4096;

enum class SealedRequest : std::uint8_t { Lookup, TunnelTest, TunnelBuild };

struct FinishedSeal {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 8> tag{};
  SealedRequest request = SealedRequest::Lookup;
  // The own tunnels the request travelled (0: none), as its seal named them.
  std::uint32_t outbound_tunnel_id = 0;
  std::uint32_t inbound_tunnel_id = 0;
};

class FinishedSeals {
 public:
  // Keeps the seal of a request that ended at now_ms, after dropping those past their time
  // and, when full, the oldest.
  void keep(const FinishedSeal& seal, std::uint64_t now_ms);
  // The seal whose tag starts the garlic, when one is kept and in time; it stays kept until
  // taken.
  const FinishedSeal* find(ByteView garlic, std::uint64_t now_ms) const;
  // Forgets the seal with this tag: its message opened.
  void take(const std::array<std::uint8_t, 8>& tag);
  std::size_t size() const { return by_tag_.size(); }

 private:
  struct Kept {
    FinishedSeal seal;
    std::uint64_t until_ms = 0;
  };
  std::unordered_map<std::uint64_t, Kept> by_tag_;
  // (until_ms, tag word) in the order kept; a taken seal's entry stays until its turn.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;
};

}  // namespace router
