#pragma once
// Other peers' unread bytes held in a destination's receive budget, as the charges of their
// streams would hold them: one charge per peer hash, set to its bytes while held and to 0
// otherwise, so that a benchmark can time the same transfer with and without them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/hash.h"
#include "streaming/budget.h"

namespace bench_support {

struct OtherPeers {
  std::vector<std::shared_ptr<streaming::SharedBudget>> budgets;  // the budgets they fill
  std::vector<streaming::HeldBytes> held;                         // one per peer hash
  std::size_t each = 0;

  void hold(bool on) {
    for (streaming::HeldBytes& h : held) h.set(on ? each : 0);
  }
};

// `peers` hashes on each of the budgets, each holding the budget's limit / peers when held, so
// that held they fill every budget to its limit. The hashes are distinct across the budgets and
// start with 0xA5 bytes (no destination of the benchmarks has them).
inline OtherPeers other_peers_filling(std::vector<std::shared_ptr<streaming::SharedBudget>> budgets,
                                      std::size_t peers) {
  OtherPeers o;
  o.budgets = std::move(budgets);
  o.each = o.budgets.front()->total().limit / peers;
  std::uint32_t n = 0;
  for (const auto& b : o.budgets) {
    for (std::size_t i = 0; i < peers; ++i, ++n) {
      common::Hash h;
      h.bytes.fill(0xA5);
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&n), sizeof n, h.bytes.end() - sizeof n);
      o.held.emplace_back(b, h);
    }
  }
  return o;
}

}  // namespace bench_support
