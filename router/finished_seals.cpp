#include "router/finished_seals.h"

#include <cstring>

#include "crypto/ct_eq.h"

namespace router {

namespace {

std::uint64_t tag_word(const std::uint8_t* tag) {
  std::uint64_t w;
  std::memcpy(&w, tag, sizeof w);
  return w;
}

}  // namespace

void FinishedSeals::keep(const FinishedSeal& seal, std::uint64_t now_ms) {
  // Every seal has one entry in the order, so the map never holds more than the order; a
  // taken seal's entry waits for its turn there.
  while (!order_.empty() && (order_.front().first <= now_ms || order_.size() >= kMaxFinishedSeals)) {
    const auto found = by_tag_.find(order_.front().second);
    if (found != by_tag_.end() && found->second.until_ms == order_.front().first) by_tag_.erase(found);
    order_.pop_front();
  }
  const std::uint64_t word = tag_word(seal.tag.data());
  const std::uint64_t until = now_ms + kFinishedSealMs;
  by_tag_.insert_or_assign(word, Kept{seal, until});
  order_.emplace_back(until, word);
}

const FinishedSeal* FinishedSeals::find(ByteView garlic, std::uint64_t now_ms) const {
  if (garlic.size() < 8) return nullptr;
  const auto found = by_tag_.find(tag_word(garlic.data()));
  if (found == by_tag_.end() || found->second.until_ms <= now_ms) return nullptr;
  // The bucket matched on the word; the tag itself is compared as every reply tag is.
  if (!crypto::ct_eq(garlic.first(8), found->second.seal.tag)) return nullptr;
  return &found->second.seal;
}

void FinishedSeals::take(const std::array<std::uint8_t, 8>& tag) { by_tag_.erase(tag_word(tag.data())); }

}  // namespace router
