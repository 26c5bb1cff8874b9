#pragma once
// Where each expected incoming tag of one destination lives, so that finding the session and
// window entry a tag belongs to costs one hash lookup however many sessions the destination
// holds and however wide their windows are. Every window entry of every session in the
// manager is in it under (session serial, tag-set index), and every reply tag of an own
// NewSession under kReplyTagOwner; the manager changes it with every change of a window or
// of the reply-tag list, so a tag that is not expected costs a lookup, not a scan.
//
// A peer knows the tags of its own sessions and could pick, among them, tags that fall on
// one slot of a hash everybody knows, and make every lookup walk them all. The tags are
// therefore hashed with SipHash-2-4 under a key the router draws from its random source and
// never sends anywhere. The slots keep only that 64-bit hash, never the tag: a match names a
// place, which the caller confirms against the window entry's own tag in constant time (and
// then by the AEAD).
//
// The index also keeps, per session with gaps in its window, when its oldest gap ages: so
// that gaps age on time whether or not a later message opens, checked in O(1) per call.
//
// Bounds: one slot per indexed entry, the table at most three quarters full and shrunk when
// under an eighth. With 512 sessions of the widest windows (320 entries) and 2,048 reply
// tags, 165,888 entries fill 262,144 slots of 17 bytes: 4.25 MiB. The gap times hold one
// entry per session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ratchet/key_schedule.h"

namespace ratchet {

using TagIndexKey = std::array<std::uint8_t, 16>;

// The owner of a reply tag's entry; sessions have serials from 1 and never this one.
inline constexpr std::uint32_t kReplyTagOwner = 0xffffffffu;

class TagIndex {
 public:
  TagIndex() = default;
  explicit TagIndex(const TagIndexKey& key) : key_(key) {}

  // The tag's keyed hash, under which it is indexed. A holder that keeps it beside the tag
  // takes the entry out again without hashing anew.
  std::uint64_t hash(const SessionTag& tag) const;

  // Adds the tag of this hash at (owner, index). Owner 0 names no session (one outside any
  // manager) and is not indexed.
  void insert(std::uint64_t tag_hash, std::uint32_t owner, std::uint32_t index);
  // Removes one entry of the tag of this hash at exactly (owner, index); false when there is
  // none.
  bool erase(std::uint64_t tag_hash, std::uint32_t owner, std::uint32_t index);
  // Calls fn(owner, index) for every entry whose hash equals the tag's, in no set order:
  // the tag's own entries and, with a chance of 2^-64 per entry, another tag's, which the
  // caller's comparison of the tags sets apart.
  template <typename Fn>
  void for_each(const SessionTag& tag, Fn&& fn) const {
    if (slots_.empty()) return;
    const std::uint64_t h = hash(tag);
    const std::uint8_t mark = mark_of(h);
    for (std::size_t i = h & mask(); marks_[i] != 0; i = (i + 1) & mask()) {
      if (marks_[i] == mark && slots_[i].hash == h) fn(slots_[i].owner, slots_[i].index);
    }
  }

  std::size_t size() const { return size_; }
  std::size_t slot_count() const { return slots_.size(); }

  // Until when (unix seconds) the oldest gap of the session `owner` is kept.
  struct GapUntil {
    std::uint64_t until = 0;
    std::uint32_t owner = 0;
    auto operator<=>(const GapUntil&) const = default;
  };
  // The oldest gap of the session `owner` is kept until `until`, replacing the time given
  // before (0: none before, or none from now on). Owner 0 is not kept.
  void set_gap_until(std::uint32_t owner, std::uint64_t before, std::uint64_t until);
  // The session whose oldest gap is the first to age, when it has aged at now (kept until
  // before now).
  std::optional<GapUntil> first_aged_gap(std::uint32_t now) const;
  std::size_t sessions_with_gaps() const { return gaps_until_.size(); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t owner = 0;
    std::uint32_t index = 0;
  };
  static constexpr std::size_t kMinSlots = 128;

  // A slot's mark: 0 when it is empty, else the top 7 bits of its hash with the high bit set.
  static std::uint8_t mark_of(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }
  std::size_t mask() const { return slots_.size() - 1; }
  void place(const Slot& slot);
  void rebuild(std::size_t slots);

  TagIndexKey key_{};
  // The slots and, beside them, one byte per slot: a lookup of a tag that is not there
  // reads the marks of its run alone (a quarter MiB at most, against 4 MiB of slots), and
  // a slot only when its mark matches, for one tag in 128 of the others.
  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::vector<std::uint8_t> marks_;
  std::size_t size_ = 0;
  std::vector<GapUntil> gaps_until_;  // sorted, one per session with gaps that age
};

}  // namespace ratchet
