// Own inbound tunnels taken out of use: read until they end, at most kMaxRetiredInbound of
// them, the one that ends first making room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "tunnel/tunnel_manager.h"

namespace tunnel {
namespace {

Tunnel inbound(std::uint32_t id, std::uint32_t expires_s) {
  Tunnel t;
  t.tunnel_id = id;
  t.expires_s = expires_s;
  return t;
}

TEST(RetiredInbound, AnInboundTunnelIsReadUntilItEnds) {
  TunnelManager m;
  m.inbound.push_back(inbound(1, 2000));
  m.retire_inbound(inbound(2, 1500), 1000);
  m.retire_inbound(inbound(3, 1000), 1000);  // ended: not kept
  ASSERT_NE(m.find_receiving_inbound(1), nullptr);
  ASSERT_NE(m.find_receiving_inbound(2), nullptr);
  EXPECT_EQ(m.find_receiving_inbound(2)->expires_s, 1500u);
  EXPECT_EQ(m.find_receiving_inbound(3), nullptr);
  EXPECT_EQ(m.find_receiving_inbound(4), nullptr);
}

TEST(RetiredInbound, WhenFullTheOneThatEndsFirstGoes) {
  TunnelManager m;
  for (std::uint32_t i = 0; i < kMaxRetiredInbound; ++i) m.retire_inbound(inbound(100 + i, 5000 - i), 1000);
  m.retire_inbound(inbound(1, 6000), 1000);
  EXPECT_EQ(m.retired_inbound.size(), kMaxRetiredInbound);
  // 100 + 31 ended first (at 5000 - 31).
  const std::uint32_t first_to_end = 100 + static_cast<std::uint32_t>(kMaxRetiredInbound) - 1;
  EXPECT_EQ(m.find_receiving_inbound(first_to_end), nullptr);
  EXPECT_NE(m.find_receiving_inbound(100), nullptr);
  EXPECT_NE(m.find_receiving_inbound(1), nullptr);
}

}  // namespace
}  // namespace tunnel
