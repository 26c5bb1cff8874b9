// Start-up of the router record: keys, transient identity, listeners, own RouterInfo.
#include <algorithm>

#include "crypto/ed25519.h"
#include "ntcp2_net/clock.h"
#include "ntcp2_net/glue.h"
#include "router/id_counters.h"
#include "router/own_router_info.h"
#include "router/random.h"
#include "router/router.h"

namespace router {

namespace {

// Both listeners bind alike; the error names the one that failed, since the platform's
// text ("listen(127.0.0.1:7656) failed: Address already in use") does not.
Error listener_error(std::string_view listener, const Error& bind_error) {
  // Whatever kind the bind error had, every listener failure becomes NetError::Io; only its
  // message is carried over.
  return Error(NetError::Io, msg(listener, " listener: ", bind_error.message()));
}

}  // namespace

// Each step returns at its first failure, and what was built so far is dropped. Errors from the
// random source pass through unchanged; others are wrapped under the RouterError kind of the step.
Result<Router> Router::start(const StartOptions& options) {
  // This seed is both the private key behind the identity's Ed25519 public key and the key that
  // signs the RouterInfo below; it is kept as r.signing_key.
  auto seed = random_bytes(32);
  if (!seed) return std::unexpected(seed.error());
  auto ed_public = crypto::ed25519_public_key(*seed);
  if (!ed_public) return wrap(RouterError::Crypto, std::move(ed_public.error()));

  auto x_private = random_bytes(32);
  if (!x_private) return std::unexpected(x_private.error());
  auto keypair = noise::KeyPair::from_private(*x_private);
  if (!keypair) return wrap(RouterError::Noise, std::move(keypair.error()));

  auto iv = random_bytes(16);
  if (!iv) return std::unexpected(iv.error());
  auto filler = random_bytes(320);
  if (!filler) return std::unexpected(filler.error());

  // NTCP2 is bound before the RouterInfo is built because the address takes the port the listener
  // actually holds (ntcp2_listener->port), not the requested option.
  auto ntcp2_listener = ntcp2_net::TcpListener::bind(options.ntcp2_host, options.ntcp2_port);
  if (!ntcp2_listener) return wrap(RouterError::Net, listener_error("NTCP2", ntcp2_listener.error()));
  // On failure the NTCP2 listener closes as it goes out of scope.
  auto sam_listener = ntcp2_net::TcpListener::bind(options.sam_host, options.sam_port);
  if (!sam_listener) return wrap(RouterError::Net, listener_error("SAM", sam_listener.error()));

  OwnIdentityKeys keys{keypair->public_key, *ed_public, *filler, *iv};
  OwnAddress address{options.ntcp2_host, static_cast<std::uint16_t>(ntcp2_listener->port), options.public_mode,
                     options.floodfill};
  // The RouterInfo is stamped with wall-clock time, unlike the monotonic times kept elsewhere.
  auto info = build_own_router_info(keys, address, ntcp2_net::read_now().wall_ms);
  if (!info) return wrap(RouterError::Common, std::move(info.error()));
  // It is signed with the same seed whose public key went into keys, so signature and identity
  // match.
  if (auto signed_ok = sign_router_info(*info, *seed); !signed_ok) {
    return wrap(RouterError::Common, std::move(signed_ok.error()));
  }

  auto index_key = random_bytes(16);
  if (!index_key) return std::unexpected(index_key.error());
  std::array<std::uint8_t, 16> netdb_key{};
  std::ranges::copy(*index_key, netdb_key.begin());
  netdb::NetDb netdb(netdb_key);
  // The router's own RouterInfo goes into the new NetDb before the router exists.
  if (auto stored = netdb.store_router_info(*info); !stored) {
    return wrap(RouterError::NetDb, std::move(stored.error()));
  }

  auto tag_key = random_bytes(16);
  if (!tag_key) return std::unexpected(tag_key.error());

  auto counter_bytes = random_bytes(4);
  if (!counter_bytes) return std::unexpected(counter_bytes.error());
  // Four random bytes seed the counters, so message ids do not start from a fixed value.
  const IdCounters counters = id_counters_from_random(*counter_bytes);

  Router r;
  std::copy(seed->begin(), seed->end(), r.signing_key.begin());
  r.static_keypair = std::move(*keypair);
  std::ranges::copy(*tag_key, r.session_tag_key.begin());
  std::copy(iv->begin(), iv->end(), r.ntcp2_iv.begin());
  r.router_info = std::move(*info);
  r.netdb = std::move(netdb);
  r.ntcp2_listener = std::move(*ntcp2_listener);
  r.sam_listener = std::move(*sam_listener);
  r.check_clock_skew = options.check_clock_skew;
  r.public_mode = options.public_mode;
  // Hops outside 1 to 4 are pulled in: 0 becomes 1, 7 becomes 4.
  r.tunnel_hops = std::clamp(options.hops, 1, 4);
  r.debug = options.debug;
  r.next_msg_id = counters.next_msg_id;
  const std::int32_t limit = ondrel_i2p_net_descriptor_limit();
  const std::int32_t open = ondrel_i2p_net_open_descriptors();
  // A zero or negative report from either platform query is stored as 0.
  r.descriptor_limit = limit > 0 ? limit : 0;
  r.descriptors_at_start = open > 0 ? open : 0;
  return r;
}

common::Hash Router::router_hash() const { return own_hash.get(router_info.identity.keys_and_cert); }

}  // namespace router
