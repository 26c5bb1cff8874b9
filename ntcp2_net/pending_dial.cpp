/*
 * Dials an NTCP2 peer without blocking and runs the initiator side of the handshake until it
 * yields a data connection. start opens a non-blocking connect and sets up the handshake with a
 * fresh ephemeral key. It also builds, ahead of time, both the first message and the blocks of the
 * third (own RouterInfo plus padding), because the first message needs the third's encoded size.
 * The caller then calls step repeatedly; advance moves through Connecting, CreatedHead,
 * CreatedPadding and Done, returning an empty optional whenever it must wait for the socket. Any
 * error from step closes the socket.
 */
#include "ntcp2_net/pending_dial.h"

#include "encoding/text.h"
#include "ntcp2/data_session.h"
#include "ntcp2_net/glue.h"
#include "ntcp2_net/os_error.h"
#include "ntcp2_net/random.h"

namespace ntcp2_net {

Result<PendingNtcp2Dial> PendingNtcp2Dial::start(const Ntcp2Peer& peer, const common::RouterInfo& dialled,
                                                 const noise::KeyPair& static_keys, const common::RouterInfo& own_info,
                                                 bool check_clock_skew, const Now& now) {
  const Bytes host = encoding::string_to_utf8_bytes(peer.host);
  // A negative descriptor means the connect could not even be started; success here only means the
  // connect is in progress.
  const std::int32_t fd = ondrel_i2p_net_tcp_connect_nb(host.data(), static_cast<std::int32_t>(host.size()), peer.port);
  if (fd < 0) return fail(NetError::Io, msg("connect_nb(", peer.host, ":", peer.port, ") failed: ", last_os_error()));
  // From here on the socket closes itself when this function returns an error.
  TcpSocket socket(fd);
  prepare_ntcp2_socket(socket);

  auto handshake = ntcp2::Ntcp2Handshake::new_initiator(static_keys, peer.static_key, peer.router_hash, peer.iv);
  if (!handshake) return wrap(NetError::Protocol, std::move(handshake.error()));
  // Each dial gets its own ephemeral key before any message is written.
  if (auto keyed = set_fresh_ephemeral(*handshake); !keyed) return std::unexpected(std::move(keyed.error()));

  auto own_bytes = own_info.to_bytes();
  if (!own_bytes) return wrap(NetError::Protocol, Error(Ntcp2Error::Common, std::move(own_bytes.error())));
  auto padding = random_bytes(kHandshakePaddingLen);
  if (!padding) return std::unexpected(std::move(padding.error()));
  std::vector<ntcp2::Ntcp2Block> blocks;
  blocks.emplace_back(ntcp2::Ntcp2Block::RouterInfo{0, std::move(*own_bytes)});
  blocks.emplace_back(ntcp2::Ntcp2Block::Padding{std::move(*padding)});
  // The encoded length is needed now, before the third message exists, because the SessionRequest
  // announces it.
  auto encoded = ntcp2::encode_blocks(blocks);
  if (!encoded) return wrap(NetError::Protocol, std::move(encoded.error()));

  auto msg1_padding = random_bytes(kHandshakePaddingLen);
  if (!msg1_padding) return std::unexpected(std::move(msg1_padding.error()));
  auto msg1 = handshake->write_session_request(*msg1_padding, encoded->size(), now.wall_ms);
  if (!msg1) return wrap(NetError::Protocol, std::move(msg1.error()));

  // want stays 0 until the connect completes; started_ms is taken from the monotonic clock, not
  // the wall clock.
  return PendingNtcp2Dial{
      .socket = std::move(socket),
      .handshake = std::move(*handshake),
      .msg1 = std::move(*msg1),
      .msg3_blocks = std::move(blocks),
      .peer_info = dialled,
      .check_clock_skew = check_clock_skew,
      .max_skew_sec = kMaxClockSkewSec,
      .rx = {},
      .phase = DialPhase::Connecting,
      .want = 0,
      .started_ms = now.mono_ms,
  };
}

Result<std::optional<Ntcp2Conn>> PendingNtcp2Dial::step(const Now& now) {
  auto r = advance(now);
  // Any failure releases the descriptor at once rather than when the record is destroyed, so a
  // failed dial cannot be stepped into further socket use.
  if (!r) socket.close();
  return r;
}

Result<std::optional<Ntcp2Conn>> PendingNtcp2Dial::advance(const Now& now) {
  if (phase == DialPhase::Connecting) {
    const std::int32_t c = ondrel_i2p_net_tcp_check_connected(socket.fd);
    // 0 means the connect is still pending: the caller steps again later.
    if (c == 0) return std::optional<Ntcp2Conn>{};
    if (c < 0) return fail(NetError::Io, msg("non-blocking connect failed: ", last_os_error()));
    // The SessionRequest goes out only once the connect has completed; this write may wait up to
    // kHandshakeWriteMs.
    if (auto w = socket.write_all(msg1, kHandshakeWriteMs); !w) return std::unexpected(std::move(w.error()));
    phase = DialPhase::CreatedHead;
    // The fixed 64-byte head of SessionCreated comes first; its padding length is only known after
    // decrypting it.
    want = 64;
  }

  while (phase == DialPhase::CreatedHead || phase == DialPhase::CreatedPadding) {
    auto message = take_message(socket, rx, static_cast<std::size_t>(want));
    if (!message) return std::unexpected(std::move(message.error()));
    // Not enough bytes buffered yet for the current part: nothing is lost, since rx keeps what
    // arrived and the next step continues.
    if (!*message) return std::optional<Ntcp2Conn>{};
    const Bytes& bytes = **message;

    if (phase == DialPhase::CreatedHead) {
      auto head = handshake.read_session_created_head(bytes);
      if (!head) return wrap(NetError::Protocol, std::move(head.error()));
      // The peer's timestamp from the head is compared with local wall seconds only when skew
      // checking was requested.
      if (check_clock_skew && clock_skew_exceeds(head->timestamp, now.wall_s(), max_skew_sec)) {
        return wrap(NetError::Protocol, Error(Ntcp2Error::ClockSkew, head->timestamp, now.wall_s()));
      }
      phase = DialPhase::CreatedPadding;
      // The loop goes round again at once, so head and padding that arrived together are both
      // handled in one step.
      want = head->pad_len;
      continue;
    }

    if (auto f = handshake.finish_read_session_created(bytes); !f)
      return wrap(NetError::Protocol, std::move(f.error()));
    auto msg3 = handshake.write_session_confirmed(msg3_blocks);
    if (!msg3) return wrap(NetError::Protocol, std::move(msg3.error()));
    // The SessionConfirmed carries the RouterInfo and padding blocks prepared in start.
    if (auto w = socket.write_all(*msg3, kHandshakeWriteMs); !w) return std::unexpected(std::move(w.error()));
    auto session = handshake.into_data_session();
    if (!session) return wrap(NetError::Protocol, std::move(session.error()));
    phase = DialPhase::Done;
    return std::optional<Ntcp2Conn>(make_ntcp2_conn(std::move(socket), std::move(*session), std::move(peer_info)));
  }
  // Reached once phase is Done: stepping again after the connection was handed out is a
  // handshake-state error.
  return wrap(NetError::Protocol, Error(Ntcp2Error::HandshakeState, std::string("NTCP2 dial already finished")));
}

}  // namespace ntcp2_net
