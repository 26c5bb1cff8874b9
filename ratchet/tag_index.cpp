#include "ratchet/tag_index.h"

#include <algorithm>
#include <utility>

#include "crypto/siphash.h"

namespace ratchet {

std::uint64_t TagIndex::hash(const SessionTag& tag) const {
  // Fails only for a key that is not 16 bytes, which TagIndexKey cannot be.
  auto h = crypto::siphash_2_4(key_, tag);
  return h ? *h : 0;
}

void TagIndex::place(const Slot& slot) {
  std::size_t i = slot.hash & mask();
  while (marks_[i] != 0) i = (i + 1) & mask();
  slots_[i] = slot;
  marks_[i] = mark_of(slot.hash);
}

void TagIndex::rebuild(std::size_t slots) {
  const std::vector<Slot> old = std::exchange(slots_, {});
  const std::vector<std::uint8_t> old_marks = std::exchange(marks_, {});
  if (slots == 0) return;
  slots_.assign(slots, Slot{});
  marks_.assign(slots, 0);
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old_marks[i] != 0) place(old[i]);
  }
}

void TagIndex::insert(std::uint64_t tag_hash, std::uint32_t owner, std::uint32_t index) {
  if (owner == 0) return;
  if (slots_.empty()) {
    rebuild(kMinSlots);
  } else if ((size_ + 1) * 4 > slots_.size() * 3) {
    rebuild(slots_.size() * 2);
  }
  place(Slot{tag_hash, owner, index});
  ++size_;
}

bool TagIndex::erase(std::uint64_t tag_hash, std::uint32_t owner, std::uint32_t index) {
  if (slots_.empty() || owner == 0) return false;
  const std::uint64_t h = tag_hash;
  std::size_t hole = h & mask();
  for (;; hole = (hole + 1) & mask()) {
    if (marks_[hole] == 0) return false;
    const Slot& s = slots_[hole];
    if (s.hash == h && s.owner == owner && s.index == index) break;
  }
  // Linear probing without tombstones: each later slot of the run whose home does not lie
  // cyclically after the hole and up to the slot moves into the hole, so every lookup still
  // meets its entries before an empty slot.
  for (std::size_t j = hole;;) {
    j = (j + 1) & mask();
    if (marks_[j] == 0) break;
    const std::size_t home = slots_[j].hash & mask();
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    marks_[hole] = marks_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  marks_[hole] = 0;
  --size_;
  if (size_ == 0) {
    rebuild(0);  // nothing indexed holds no memory
  } else if (slots_.size() > kMinSlots && size_ * 8 < slots_.size()) {
    std::size_t fit = kMinSlots;
    while (fit < size_ * 2) fit *= 2;
    rebuild(fit);
  }
  return true;
}

void TagIndex::set_gap_until(std::uint32_t owner, std::uint64_t before, std::uint64_t until) {
  if (owner == 0 || before == until) return;
  if (before != 0) {
    const GapUntil old{before, owner};
    auto it = std::ranges::lower_bound(gaps_until_, old);
    if (it != gaps_until_.end() && *it == old) gaps_until_.erase(it);
  }
  if (until != 0) {
    const GapUntil kept{until, owner};
    gaps_until_.insert(std::ranges::lower_bound(gaps_until_, kept), kept);
  }
}

std::optional<TagIndex::GapUntil> TagIndex::first_aged_gap(std::uint32_t now) const {
  if (gaps_until_.empty() || gaps_until_.front().until >= now) return std::nullopt;
  return gaps_until_.front();
}

}  // namespace ratchet
