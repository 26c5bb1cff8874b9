#include "services/peer_leases.h"

#include <algorithm>

#include "router/poll_set.h"

namespace router {

std::uint64_t lease_lookup_due_ms(std::uint64_t last_lookup_ms, const common::LeaseSet2* held,
                                  const ntcp2_net::Now& now) {
  const std::uint64_t after_last = last_lookup_ms + kLeaseRefreshLookupMs;
  if (held == nullptr) return after_last;
  const std::uint64_t end_s = std::uint64_t{held->published} + held->expires;
  const std::uint64_t ending_s = end_s > kLeaseEndingS ? end_s - kLeaseEndingS : 0;
  return std::max(after_last, mono_at_wall_ms(now, ending_s * 1000));
}

bool has_current_lease(const common::LeaseSet2& lease_set, std::uint32_t now_s) {
  return std::ranges::any_of(lease_set.leases, [&](const common::Lease2& lease) { return lease.end_date > now_s; });
}

}  // namespace router
