/*
 * Reads and writes fixed-width absolute addresses (4 or 8 bytes) held in an image, converting them
 * to and from RVAs against an image base. Abs32RvaExtractorWin32 walks a sorted location list
 * within [lo, hi) and yields each location whose address gives a valid RVA. Abs32ReaderWin32 maps
 * those RVAs to target offsets and skips any that fail, and MakeAbs32ReaderWin32 refuses bounds
 * that cut an address before building one. Abs32WriterWin32 does the reverse for each Reference.
 * The two Remove functions prune a location list beforehand: addresses that cannot be translated,
 * and entries overlapping the entry kept before them.
 */
#include "components/kestor/abs32_utils.h"

#include <algorithm>
#include <limits>

#include "base/check.h"

namespace kestor {

AbsoluteAddress::AbsoluteAddress(std::uint32_t width, std::uint64_t image_base)
    : width_(width), image_base_(image_base) {
  CHECK(width_ == 4 || width_ == 8);
}

// Returns false when width_ bytes do not fit at offset, leaving value_ as it was.
bool AbsoluteAddress::Read(offset_t offset, ConstBufferView image) {
  if (width_ == 4) {
    if (!image.can_access<std::uint32_t>(offset)) return false;
    value_ = image.read<std::uint32_t>(offset);
  } else {
    if (!image.can_access<std::uint64_t>(offset)) return false;
    value_ = image.read<std::uint64_t>(offset);
  }
  return true;
}

bool AbsoluteAddress::Write(offset_t offset, MutableBufferView image) const {
  if (width_ == 4) {
    if (!image.can_access<std::uint32_t>(offset)) return false;
    image.write<std::uint32_t>(offset, static_cast<std::uint32_t>(value_));
  } else {
    if (!image.can_access<std::uint64_t>(offset)) return false;
    image.write<std::uint64_t>(offset, value_);
  }
  return true;
}

// With base 0x400000 and value 0x401000 the RVA is 0x1000. Values below the base, or whose
// distance reaches kOffsetBound, give kInvalidRva.
rva_t AbsoluteAddress::ToRva() const {
  if (value_ < image_base_) return kInvalidRva;
  const std::uint64_t rva = value_ - image_base_;
  return rva < kOffsetBound ? static_cast<rva_t>(rva) : kInvalidRva;
}

// For width 4 only the low 32 bits of the base count, and the sum must fit 32 bits. Base 0x400000
// with rva 0x1000 stores 0x401000. On failure value_ keeps its old contents.
bool AbsoluteAddress::FromRva(rva_t rva) {
  if (rva > kOffsetBound - 1) return false;
  if (width_ == 4) {
    const std::uint64_t base32 = image_base_ & 0xFFFFFFFFu;
    if (base32 + rva > std::numeric_limits<std::uint32_t>::max()) return false;
    value_ = base32 + rva;
  } else {
    if (image_base_ > std::numeric_limits<std::uint64_t>::max() - rva) return false;
    value_ = image_base_ + rva;
  }
  return true;
}

// True when bound falls strictly inside the width-byte body of the last location below it. With
// locations {100} and width 4, bound 102 gives 2 < 4 (true), and bound 104 gives false. locations
// must be sorted.
bool Abs32BoundSplitsLocation(const std::deque<offset_t>& locations, std::uint32_t width, offset_t bound) {
  auto it = std::lower_bound(locations.begin(), locations.end(), bound);
  return it != locations.begin() && bound - *(it - 1) < width;
}

Abs32RvaExtractorWin32::Abs32RvaExtractorWin32(ConstBufferView image, AbsoluteAddress addr,
                                               const std::deque<offset_t>& locations, offset_t lo, offset_t hi)
    : image_(image), addr_(addr) {
  CHECK_LE(lo, hi);
  // The checks crash on a splitting bound, so MakeAbs32ReaderWin32 tests the same condition first
  // and returns nullptr instead.
  cur_ = LowerBoundChecked(locations, lo);
  end_ = LowerBoundChecked(locations, hi);
}

std::deque<offset_t>::const_iterator Abs32RvaExtractorWin32::LowerBoundChecked(const std::deque<offset_t>& locations,
                                                                               offset_t offset) {
  auto it = std::lower_bound(locations.begin(), locations.end(), offset);
  // A bound inside a body would cut that reference in two.
  CHECK(it == locations.begin() || offset - *(it - 1) >= addr_.width());
  return it;
}

std::optional<Abs32RvaExtractorWin32::Unit> Abs32RvaExtractorWin32::GetNext() {
  while (cur_ < end_) {
    // cur_ moves before the read, so each location is visited once even when it is skipped.
    const offset_t location = *cur_++;
    if (!addr_.Read(location, image_)) continue;
    const rva_t rva = addr_.ToRva();
    if (rva == kInvalidRva) continue;
    return Unit{location, rva};
  }
  return std::nullopt;
}

Abs32ReaderWin32::Abs32ReaderWin32(Abs32RvaExtractorWin32 extractor, const RvaOffsetMap& map)
    : extractor_(extractor), target_rva_to_offset_(map) {}

std::optional<Reference> Abs32ReaderWin32::GetNext() {
  while (std::optional<Abs32RvaExtractorWin32::Unit> unit = extractor_.GetNext()) {
    // Units whose RVA maps to no offset are skipped, not returned.
    const offset_t target = target_rva_to_offset_.Convert(unit->target_rva);
    if (target == kInvalidOffset) continue;
    return Reference{unit->location, target};
  }
  return std::nullopt;
}

std::unique_ptr<ReferenceReader> MakeAbs32ReaderWin32(ConstBufferView image, AbsoluteAddress addr,
                                                      const std::deque<offset_t>& locations, offset_t lo, offset_t hi,
                                                      const RvaOffsetMap& map) {
  // Reversed or splitting bounds give nullptr rather than reaching the constructor's checks.
  if (lo > hi || Abs32BoundSplitsLocation(locations, addr.width(), lo) ||
      Abs32BoundSplitsLocation(locations, addr.width(), hi)) {
    return nullptr;
  }
  return std::make_unique<Abs32ReaderWin32>(Abs32RvaExtractorWin32(image, addr, locations, lo, hi), map);
}

Abs32WriterWin32::Abs32WriterWin32(MutableBufferView image, AbsoluteAddress addr, const RvaOffsetMap& map)
    : image_(image), addr_(addr), target_offset_to_rva_(map) {}

void Abs32WriterWin32::PutNext(Reference ref) {
  // A target with no RVA, or an RVA the width cannot hold, leaves the image unchanged.
  const rva_t rva = target_offset_to_rva_.Convert(ref.target);
  if (rva == kInvalidRva) return;
  if (!addr_.FromRva(rva)) return;
  // A location past the image's end is skipped, as every reference that cannot be written.
  (void)addr_.Write(ref.location, image_);
}

std::size_t RemoveUntranslatableAbs32(ConstBufferView image, AbsoluteAddress addr, const RvaOffsetMap& map,
                                      std::deque<offset_t>* locations) {
  // The cache serves the many lookups of one pass over the list.
  RvaOffsetMap::RvaToOffsetCache rva_to_offset(map);
  const std::size_t before = locations->size();
  // erase_if keeps the survivors in their order, so the list stays sorted.
  std::erase_if(*locations, [&](offset_t location) {
    if (!addr.Read(location, image)) return true;
    const rva_t rva = addr.ToRva();
    return rva == kInvalidRva || rva_to_offset.Convert(rva) == kInvalidOffset;
  });
  return before - locations->size();
}

std::size_t RemoveOverlappingAbs32Locations(std::uint32_t width, std::deque<offset_t>* locations) {
  // A single location cannot overlap anything.
  if (locations->size() < 2) return 0;
  auto kept = locations->begin();
  for (auto it = locations->begin() + 1; it != locations->end(); ++it) {
    // A greedy pass against the last kept entry: width 4 and {0, 2, 4, 9} keep 0, 4 and 9 and
    // remove 1. The list must be sorted.
    if (*it - *kept >= width) *++kept = *it;
  }
  const std::size_t removed = static_cast<std::size_t>(locations->end() - (kept + 1));
  locations->erase(kept + 1, locations->end());
  return removed;
}

}  // namespace kestor
