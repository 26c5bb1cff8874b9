/*
 * Rebuilds tunnel messages split over several cells, keyed by source and message id. Unfinished
 * messages wait in `pending` in arrival order, while `msg_ids_` holds their ids at the same
 * indexes for a fast search; `erase` keeps the two aligned. `add` stores a fragment, ignoring a
 * number already held, then calls `finish`. `finish` joins the fragments once the delivery, the
 * last number and every number up to it are present.
 */
#include "tunnel/reassembler.h"

#include <algorithm>
#include <array>
#include <bit>

#include "tunnel/cell.h"

namespace tunnel {

void PendingReassembly::store(int number, Bytes data) {
  // `number` must be below 64 or the shift is undefined; `add` checks follow-on numbers and stores
  // the first fragment as 0.
  numbers |= std::uint64_t{1} << number;
  fragments.emplace_back(number, std::move(data));
}

std::optional<std::size_t> FragmentReassembler::find(const CellSource& source, std::uint32_t msg_id) const {
  // One bit per entry whose id matches, gathered without a branch eight at a time (a form
  // the compiler turns into vector compares); then the sources of those alone are compared.
  std::uint64_t hits = 0;
  for (std::size_t c = 0; c < kMaxPending; c += 8) {
    std::uint32_t eight = 0;
    for (std::size_t j = 0; j < 8; ++j) eight |= std::uint32_t{msg_ids_[c + j] == msg_id} << j;
    hits |= std::uint64_t{eight} << c;
  }
  // Slots past the live entries may keep ids of erased ones, so only the first `pending.size()`
  // bits count: with 3 entries the mask is 0b111.
  if (pending.size() < kMaxPending) hits &= (std::uint64_t{1} << pending.size()) - 1;
  // Clearing the lowest bit on each pass visits the matching entries in ascending index order.
  for (; hits != 0; hits &= hits - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(hits));
    if (pending[i].source == source) return i;
  }
  return std::nullopt;
}

void FragmentReassembler::erase(std::size_t at) {
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
  // The last slot keeps a stale copy after the shift; `find` masks it off.
  std::copy(msg_ids_.begin() + static_cast<std::ptrdiff_t>(at) + 1, msg_ids_.end(),
            msg_ids_.begin() + static_cast<std::ptrdiff_t>(at));
}

PendingReassembly& FragmentReassembler::find_or_insert(const CellSource& source, std::uint32_t msg_id) {
  if (const std::optional<std::size_t> at = find(source, msg_id)) return pending[*at];
  // Index 0 is the oldest entry, so a full table drops it and its fragments.
  if (pending.size() >= kMaxPending) erase(0);
  PendingReassembly fresh;
  fresh.source = source;
  fresh.msg_id = msg_id;
  // Written at the index the new entry is about to take.
  msg_ids_[pending.size()] = msg_id;
  return pending.emplace_back(std::move(fresh));
}

std::optional<ReassembledMessage> FragmentReassembler::finish(std::size_t at) {
  PendingReassembly& entry = pending[at];
  // The delivery comes only with the first fragment, and `last_number` only with a follow-on
  // marked last.
  if (!entry.delivery || entry.last_number <= 0) return std::nullopt;
  const auto count = static_cast<std::size_t>(entry.last_number) + 1;
  if (entry.fragments.size() != count) return std::nullopt;
  // Numbers are unique, so count fragments within 0..last are exactly those numbers.
  std::vector<const Bytes*> ordered(count, nullptr);
  std::size_t total = 0;
  for (const auto& [number, data] : entry.fragments) {
    // With last 2 and fragments 0, 1, 5 the count matches, but 5 is out of range, so the entry
    // keeps waiting.
    if (number < 0 || number > entry.last_number) return std::nullopt;
    ordered[static_cast<std::size_t>(number)] = &data;
    total += data.size();
  }
  ReassembledMessage out{*entry.delivery, {}};
  out.message.reserve(total);
  for (const Bytes* data : ordered) out.message.insert(out.message.end(), data->begin(), data->end());
  erase(at);
  return out;
}

std::optional<ReassembledMessage> FragmentReassembler::try_finish(const CellSource& source, std::uint32_t msg_id) {
  const std::optional<std::size_t> at = find(source, msg_id);
  if (!at) return std::nullopt;
  return finish(*at);
}

std::optional<ReassembledMessage> FragmentReassembler::add(const CellSource& source, TunnelFragment fragment) {
  if (auto* first = std::get_if<TunnelFragment::First>(&fragment.value)) {
    // A message in one cell creates no entry.
    if (!first->fragmented) return ReassembledMessage{std::move(first->delivery), std::move(first->data)};
    PendingReassembly& entry = find_or_insert(source, first->msg_id);
    entry.delivery = std::move(first->delivery);
    if (!entry.has(0)) entry.store(0, std::move(first->data));
    // `pending` is contiguous, so the reference gives its index.
    return finish(static_cast<std::size_t>(&entry - pending.data()));
  }
  auto& follow = std::get<TunnelFragment::FollowOn>(fragment.value);
  // Numbers from a cell are six bits; anything else cannot belong to a message, and
  // refusing it keeps an entry at 64 fragments at most.
  if (follow.number < 0 || follow.number > kMaxFollowOnNumber) return std::nullopt;
  PendingReassembly& entry = find_or_insert(source, follow.msg_id);
  if (!entry.has(follow.number)) entry.store(follow.number, std::move(follow.data));
  if (follow.is_last) entry.last_number = follow.number;
  return finish(static_cast<std::size_t>(&entry - pending.data()));
}

}  // namespace tunnel
