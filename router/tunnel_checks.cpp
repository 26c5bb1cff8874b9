/*
 * Tracks whether the router's own tunnels still answer. Each tunnel keeps a wait start that
 * await_reply sets and note_reply clears, and is_silent and is_dead compare how long that wait has
 * run against fixed limits. pick_tunnel and count_in_use read those waits. step_tunnel_tests runs
 * on maintenance ticks: it gives up stale tests, then sends one sealed test from each outbound
 * tunnel into each inbound tunnel. take_tunnel_test_reply finds the pending test by the tag at the
 * start of incoming garlic, and the pair is credited only through note_pair_reply.
 */
#include "router/tunnel_checks.h"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/ct_eq.h"
#include "i2np/payload.h"
#include "ratchet/clove.h"
#include "ratchet/lookup_reply.h"
#include "router/id_counters.h"
#include "router/peer_log.h"
#include "router/router.h"

namespace router {

namespace {

constexpr std::uint32_t kTestCloveExpirationS = 60;
// take_tunnel_test_reply reads the tag from the first kTagSize bytes of incoming garlic.
constexpr std::size_t kTagSize = 8;

// The own tunnel with this id, outbound or inbound (no id is given to two of them), or null.
template <typename Manager>
auto* find_own_tunnel(Manager& tunnels, std::uint32_t tunnel_id) {
  for (auto* list : {&tunnels.outbound, &tunnels.inbound}) {
    for (auto& t : *list) {
      if (t.tunnel_id == tunnel_id) return &t;
    }
  }
  // A typed null, so both returns deduce the same pointer type; its constness follows the Manager
  // passed in.
  return static_cast<decltype(&tunnels.outbound.front())>(nullptr);
}

bool waited_longer_than(const tunnel::Tunnel& t, std::uint64_t limit_ms, const Now& now) {
  // A tunnel with no wait running is never silent or dead, however old its last reply. The
  // comparison is strict, so a wait of exactly limit_ms does not count yet.
  return t.waiting_since_ms && *t.waiting_since_ms + limit_ms < now.mono_ms;
}

// One test: a DeliveryStatus in sealed garlic, out of `out` to the gateway of `in`, and from
// there back through `in` to this router.
Result<void> send_tunnel_test(Router& r, tunnel::Tunnel& out, tunnel::Tunnel& in, const Now& now) {
  auto seal = draw_reply_seal();
  if (!seal) return std::unexpected(std::move(seal.error()));
  // The pair's ids go into the seal so that the answer is credited to this exact pair.
  seal->outbound_tunnel_id = out.tunnel_id;
  seal->inbound_tunnel_id = in.tunnel_id;
  const i2np::I2npPayload status{i2np::I2npPayload::DeliveryStatus{take_id(r.next_msg_id), now.wall_ms}};
  auto clove = ratchet::garlic_clove_block(ratchet::CloveDelivery::Local{}, take_id(r.next_msg_id),
                                           now.wall_s() + kTestCloveExpirationS, status);
  if (!clove) return fail(RouterError::Message, "tunnel test clove failed");
  auto sealed = ratchet::encrypt_ecies_lookup_reply(seal->key, seal->tag, {std::move(*clove)});
  if (!sealed) return fail(RouterError::Message, "tunnel test seal failed");
  // The first hop is the inbound tunnel's gateway. step_tunnel_tests skips tunnels without hops,
  // so front() is valid here.
  const tunnel::TunnelHop& gateway = in.hops.front();
  const tunnel::TunnelDelivery into_in{tunnel::TunnelDelivery::Tunnel{gateway.receive_tunnel_id, gateway.router}};
  auto sent = r.send_through_tunnel(out.tunnel_id, into_in, i2np::I2npPayload{i2np::I2npPayload::Garlic{*sealed}},
                                    std::nullopt, now);
  if (!sent) return sent;
  // Both waits start only after a successful send; await_reply keeps an older start if one is
  // running.
  await_reply(out, now);
  await_reply(in, now);
  // Once registered, the test can be matched by tag and is given up after kTunnelTestReplyWaitMs.
  r.tunnel_tests.push_back(PendingTunnelTest{*seal, now.mono_ms});
  return {};
}

}  // namespace

void await_reply(tunnel::Tunnel& t, const Now& now) {
  // Only the earliest outstanding request sets the start, so later requests cannot push the
  // deadline back.
  if (!t.waiting_since_ms) t.waiting_since_ms = now.mono_ms;
}

void note_reply(tunnel::Tunnel& t, const Now& now) {
  t.replied_ms = now.mono_ms;
  t.waiting_since_ms.reset();
}

void await_reply(tunnel::TunnelManager& tunnels, std::uint32_t tunnel_id, const Now& now) {
  if (tunnel::Tunnel* t = find_own_tunnel(tunnels, tunnel_id)) await_reply(*t, now);
}

void note_reply(tunnel::TunnelManager& tunnels, std::uint32_t tunnel_id, const Now& now) {
  if (tunnel::Tunnel* t = find_own_tunnel(tunnels, tunnel_id)) note_reply(*t, now);
}

void note_pair_reply(tunnel::TunnelManager& tunnels, const Arrival& arrival, std::uint32_t outbound_tunnel_id,
                     std::uint32_t inbound_tunnel_id, const Now& now) {
  // An inbound id of 0 names no own tunnel. Otherwise the answer must have come out of exactly
  // that inbound tunnel.
  if (arrival.origin != MessageOrigin::OwnInbound || inbound_tunnel_id == 0 ||
      arrival.inbound_tunnel_id != inbound_tunnel_id) {
    return;
  }
  note_reply(tunnels, outbound_tunnel_id, now);
  note_reply(tunnels, inbound_tunnel_id, now);
}

bool replied_since(const tunnel::TunnelManager& tunnels, std::uint32_t tunnel_id, std::uint64_t since_ms) {
  const tunnel::Tunnel* t = find_own_tunnel(tunnels, tunnel_id);
  // A replied_ms of 0 means no answer ever came, so the result is false even when since_ms is 0.
  return t != nullptr && t->replied_ms != 0 && t->replied_ms >= since_ms;
}

bool is_silent(const tunnel::Tunnel& t, const Now& now) { return waited_longer_than(t, kTunnelSilentMs, now); }

bool is_dead(const tunnel::Tunnel& t, const Now& now) { return waited_longer_than(t, kTunnelDeadMs, now); }

std::size_t count_in_use(const std::vector<tunnel::Tunnel>& list, const Now& now) {
  return static_cast<std::size_t>(
      std::ranges::count_if(list, [&](const tunnel::Tunnel& t) { return !is_silent(t, now); }));
}

const tunnel::Tunnel* pick_tunnel(const std::vector<tunnel::Tunnel>& list, std::size_t turn, const Now& now,
                                  bool needs_hops) {
  const auto counts = [&](const tunnel::Tunnel& t) { return !needs_hops || !t.hops.empty(); };
  const auto working = [&](const tunnel::Tunnel& t) { return counts(t) && !is_silent(t, now); };
  const auto n = static_cast<std::size_t>(std::ranges::count_if(list, working));
  if (n > 0) {
    // Example: with three working tunnels and turn 7, k is 1. The first working tunnel only brings
    // k to 0, so the second one is returned; other tunnels do not use up k.
    std::size_t k = turn % n;
    for (const tunnel::Tunnel& t : list) {
      if (working(t) && k-- == 0) return &t;
    }
  }
  const tunnel::Tunnel* last_answered = nullptr;
  for (const tunnel::Tunnel& t : list) {
    // Because the comparison is strict, the first of equal replied_ms wins. If no counting tunnel
    // has ever answered, the first counting tunnel is returned.
    if (counts(t) && (last_answered == nullptr || t.replied_ms > last_answered->replied_ms)) last_answered = &t;
  }
  return last_answered;
}

void step_tunnel_tests(Router& r, const Now& now) {
  // An answer this late counts for nothing: the next round asks again. Its seal is kept, so
  // that the answer is known for what it is when it comes.
  std::erase_if(r.tunnel_tests, [&](const PendingTunnelTest& t) {
    // A test still inside its wait is kept.
    if (t.sent_ms + kTunnelTestReplyWaitMs > now.mono_ms) return false;
    r.finished_seals.keep(
        {t.seal.key, t.seal.tag, SealedRequest::TunnelTest, t.seal.outbound_tunnel_id, t.seal.inbound_tunnel_id},
        now.mono_ms);
    return true;
  });
  // A last_tunnel_test_ms of 0 lets the first call start a round at once.
  if (r.last_tunnel_test_ms != 0 && now.mono_ms < r.last_tunnel_test_ms + kTunnelTestIntervalMs) return;
  // The time is stored before any send, so a round whose sends all fail still waits a full
  // interval.
  r.last_tunnel_test_ms = now.mono_ms;
  // Sending never touches the tunnel lists, so the references stay valid.
  for (tunnel::Tunnel& out : r.tunnels.outbound) {
    if (out.hops.empty()) continue;
    for (tunnel::Tunnel& in : r.tunnels.inbound) {
      if (in.hops.empty()) continue;
      // The cap includes tests still pending from earlier rounds, so the remaining pairs in list
      // order are skipped until the next round.
      if (r.tunnel_tests.size() >= kMaxTunnelTests) return;
      // A test that cannot go out leaves both waits as they are; the next round tries again.
      if (auto sent = send_tunnel_test(r, out, in, now); !sent) {
        print_debug_line(r.debug, "[debug] tunnel test " + std::to_string(out.tunnel_id) + " -> " +
                                      std::to_string(in.tunnel_id) + " not sent: " + to_string(sent.error()));
      }
    }
  }
}

bool take_tunnel_test_reply(Router& r, const Arrival& arrival, ByteView garlic, const Now& now) {
  // Garlic shorter than a lookup reply cannot be a test answer and is not taken.
  if (r.tunnel_tests.empty() || garlic.size() < ratchet::kLookupReplyMinLen) return false;
  const ByteView tag = garlic.first(kTagSize);
  const auto found =
      std::ranges::find_if(r.tunnel_tests, [&](const PendingTunnelTest& t) { return crypto::ct_eq(tag, t.seal.tag); });
  if (found == r.tunnel_tests.end()) return false;
  // If the tag matches but decryption fails, the test stays pending and the garlic is not taken.
  if (!ratchet::decrypt_ecies_lookup_reply(found->seal.key, found->seal.tag, garlic)) return false;
  // The seal is copied before erase, because erase invalidates found.
  const ReplySeal seal = found->seal;
  r.tunnel_tests.erase(found);
  // The test is removed whatever the arrival, but only an arrival out of the right inbound tunnel
  // ends the pair's waits.
  note_pair_reply(r.tunnels, arrival, seal.outbound_tunnel_id, seal.inbound_tunnel_id, now);
  return true;
}

}  // namespace router
