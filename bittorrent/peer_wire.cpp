/*
 * Builds and parses BitTorrent peer wire traffic: the 68-byte handshake, length-prefixed message
 * frames and the bencoded i2p_pex peer list. peer_frame_at is the one parsing step. It reads the
 * 4-byte big-endian length at an offset, rejects lengths above max_peer_frame and reports size 0
 * while the frame is incomplete. It then hands the body to decode_body, which switches on the id
 * byte. decode_peer_frame removes each frame as it is read, while decode_peer_frames walks an
 * offset over up to max_frames frames and erases all consumed bytes in one call.
 * encode_peer_message is the inverse, writing prefix, id and fields through small helpers.
 */
#include "bittorrent/peer_wire.h"

#include <algorithm>
#include <string_view>

#include "bittorrent/bencode.h"
#include "encoding/reader.h"
#include "encoding/writer.h"

namespace bittorrent {

namespace {

// Its length, 19, is written as the first handshake byte, so 1 + 19 + 8 reserved + 20 info_hash +
// 20 peer_id gives handshake_size, 68.
constexpr std::string_view protocol_name = "BitTorrent protocol";

// No bounds check; callers make sure four bytes remain at p. Bytes 00 00 00 0D give 13.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Reads the id byte and the fields of one frame body.
Result<PeerMessage> decode_body(ByteView body) {
  // Only bodies of length 1 or more reach here, so the id read fails only on an empty view.
  encoding::Reader r(body);
  auto id = r.read_u8();
  if (!id) return wrap(BittorrentError::Encoding, std::move(id.error()));
  // Each fixed field is a 4-byte big-endian value; a body that ends early fails
  // BittorrentError::Encoding. Bytes past the fixed fields are never checked and are ignored.
  auto u32 = [&r](std::uint32_t& out) -> Result<void> {
    auto v = r.read_u32_be();
    if (!v) return wrap(BittorrentError::Encoding, std::move(v.error()));
    out = *v;
    return {};
  };
  // Stops at the first field that cannot be read, leaving the later outputs untouched.
  auto triple = [&u32](std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) -> Result<void> {
    if (auto x = u32(a); !x) return x;
    if (auto x = u32(b); !x) return x;
    return u32(c);
  };
  PeerMessage m;
  switch (*id) {
    case 0: m.kind = PeerMessage::Choke{}; break;
    case 1: m.kind = PeerMessage::Unchoke{}; break;
    case 2: m.kind = PeerMessage::Interested{}; break;
    case 3: m.kind = PeerMessage::NotInterested{}; break;
    case 4: {
      PeerMessage::Have h;
      if (auto x = u32(h.index); !x) return std::unexpected(std::move(x.error()));
      m.kind = h;
      break;
    }
    // Takes every byte after the id, possibly none.
    case 5: m.kind = PeerMessage::Bitfield{r.read_remaining()}; break;
    case 6: {
      PeerMessage::Request q;
      if (auto x = triple(q.index, q.begin, q.length); !x) return std::unexpected(std::move(x.error()));
      m.kind = q;
      break;
    }
    case 7: {
      PeerMessage::Piece p;
      if (auto x = u32(p.index); !x) return std::unexpected(std::move(x.error()));
      if (auto x = u32(p.begin); !x) return std::unexpected(std::move(x.error()));
      // The block is whatever follows index and begin, so a 9-byte body gives an empty block.
      p.block = r.read_remaining();
      m.kind = std::move(p);
      break;
    }
    case 8: {
      PeerMessage::Cancel c;
      if (auto x = triple(c.index, c.begin, c.length); !x) return std::unexpected(std::move(x.error()));
      m.kind = c;
      break;
    }
    case 13: {
      PeerMessage::SuggestPiece s;
      if (auto x = u32(s.index); !x) return std::unexpected(std::move(x.error()));
      m.kind = s;
      break;
    }
    case 14: m.kind = PeerMessage::HaveAll{}; break;
    case 15: m.kind = PeerMessage::HaveNone{}; break;
    case 16: {
      PeerMessage::RejectRequest q;
      if (auto x = triple(q.index, q.begin, q.length); !x) return std::unexpected(std::move(x.error()));
      m.kind = q;
      break;
    }
    case 17: {
      PeerMessage::AllowedFast a;
      if (auto x = u32(a.index); !x) return std::unexpected(std::move(x.error()));
      m.kind = a;
      break;
    }
    case 20: {
      PeerMessage::Extended e;
      // The extension id byte is required; the payload may be empty.
      auto ext = r.read_u8();
      if (!ext) return wrap(BittorrentError::Encoding, std::move(ext.error()));
      e.id = *ext;
      e.payload = r.read_remaining();
      m.kind = std::move(e);
      break;
    }
    // Unknown ids decode to KeepAlive and their bytes are dropped, so the connection is not failed
    // for them.
    default: m.kind = PeerMessage::KeepAlive{}; break;
  }
  return m;
}

// 13 is the id byte plus three 4-byte fields.
void write_triple(encoding::Writer& w, std::uint32_t id, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  w.write_u32_be(13);
  w.write_u8(id);
  w.write_u32_be(a);
  w.write_u32_be(b);
  w.write_u32_be(c);
}

// 5 is the id byte plus one 4-byte index.
void write_index(encoding::Writer& w, std::uint32_t id, std::uint32_t index) {
  w.write_u32_be(5);
  w.write_u8(id);
  w.write_u32_be(index);
}

// 1 counts the id byte alone.
void write_bare(encoding::Writer& w, std::uint32_t id) {
  w.write_u32_be(1);
  w.write_u8(id);
}

}  // namespace

Result<PeerFrameAt> peer_frame_at(ByteView buffer, std::size_t offset) {
  PeerFrameAt f;
  // Fewer than four bytes left means the prefix itself is incomplete; f keeps size 0.
  if (buffer.size() - offset < 4) return f;
  const std::uint32_t length = be32(buffer.data() + offset);
  // Checked before completeness, so an oversized frame fails as soon as its prefix arrives rather
  // than after buffering it.
  if (length > max_peer_frame) return fail(BittorrentError::Wire, msg("peer wire frame too large: ", length));
  // With a 10-byte buffer at offset 0 and length 13, 10 - 0 - 4 = 6 < 13, so size stays 0 until
  // more bytes come.
  if (buffer.size() - offset - 4 < length) return f;
  f.size = 4 + static_cast<std::size_t>(length);
  // A zero length leaves message as the default PeerMessage, whose variant holds its first
  // alternative, KeepAlive.
  if (length > 0) f.message = decode_body(buffer.subspan(offset + 4, length));
  return f;
}

Result<Bytes> encode_handshake(ByteView info_hash, ByteView peer_id) {
  if (info_hash.size() != 20 || peer_id.size() != 20) {
    return fail(BittorrentError::Wire, "BitTorrent handshake requires 20B info_hash and peer_id");
  }
  encoding::Writer w(handshake_size);
  w.write_u8(static_cast<std::uint32_t>(protocol_name.size()));
  w.write_bytes(as_bytes(protocol_name));
  // Byte 5 carries 0x10, the extension-protocol bit; all others are zero.
  const std::uint8_t reserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
  w.write_bytes(reserved);
  w.write_bytes(info_hash);
  w.write_bytes(peer_id);
  return std::move(w.buf);
}

Result<Handshake> decode_handshake(ByteView received) {
  // Only the first 68 bytes are read; the name check starts at byte 1, after the length byte.
  if (received.size() < handshake_size) return fail(BittorrentError::Wire, "handshake shorter than 68 bytes");
  if (received[0] != protocol_name.size() ||
      !std::equal(protocol_name.begin(), protocol_name.end(), received.begin() + 1)) {
    return fail(BittorrentError::Wire, "invalid BitTorrent protocol header");
  }
  Handshake h;
  // Offsets follow the layout: 1 + 19 = 20 for reserved, 20 + 8 = 28 for info_hash, 28 + 20 = 48
  // for peer_id.
  std::copy_n(received.begin() + 20, 8, h.reserved.begin());
  std::copy_n(received.begin() + 28, 20, h.info_hash.begin());
  std::copy_n(received.begin() + 48, 20, h.peer_id.begin());
  return h;
}

Bytes encode_peer_message(const PeerMessage& message) {
  // Enough for every fixed-size message; Piece reserves more below.
  encoding::Writer w(32);
  std::visit(
      [&w](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PeerMessage::KeepAlive>) {
          // A keep-alive is a zero length with no id byte.
          w.write_u32_be(0);
        } else if constexpr (std::is_same_v<M, PeerMessage::Choke>) {
          write_bare(w, 0);
        } else if constexpr (std::is_same_v<M, PeerMessage::Unchoke>) {
          write_bare(w, 1);
        } else if constexpr (std::is_same_v<M, PeerMessage::Interested>) {
          write_bare(w, 2);
        } else if constexpr (std::is_same_v<M, PeerMessage::NotInterested>) {
          write_bare(w, 3);
        } else if constexpr (std::is_same_v<M, PeerMessage::Have>) {
          write_index(w, 4, m.index);
        } else if constexpr (std::is_same_v<M, PeerMessage::Bitfield>) {
          w.write_u32_be(static_cast<std::uint32_t>(1 + m.bits.size()));
          w.write_u8(5);
          w.write_bytes(m.bits);
        } else if constexpr (std::is_same_v<M, PeerMessage::Request>) {
          write_triple(w, 6, m.index, m.begin, m.length);
        } else if constexpr (std::is_same_v<M, PeerMessage::Piece>) {
          // 13 is the 4-byte prefix, the id and the 8 bytes of index and begin; 189's 9 drops the
          // prefix.
          w.buf.reserve(13 + m.block.size());
          w.write_u32_be(static_cast<std::uint32_t>(9 + m.block.size()));
          w.write_u8(7);
          w.write_u32_be(m.index);
          w.write_u32_be(m.begin);
          w.write_bytes(m.block);
        } else if constexpr (std::is_same_v<M, PeerMessage::Cancel>) {
          write_triple(w, 8, m.index, m.begin, m.length);
        } else if constexpr (std::is_same_v<M, PeerMessage::SuggestPiece>) {
          write_index(w, 13, m.index);
        } else if constexpr (std::is_same_v<M, PeerMessage::HaveAll>) {
          write_bare(w, 14);
        } else if constexpr (std::is_same_v<M, PeerMessage::HaveNone>) {
          write_bare(w, 15);
        } else if constexpr (std::is_same_v<M, PeerMessage::RejectRequest>) {
          write_triple(w, 16, m.index, m.begin, m.length);
        } else if constexpr (std::is_same_v<M, PeerMessage::AllowedFast>) {
          write_index(w, 17, m.index);
        } else if constexpr (std::is_same_v<M, PeerMessage::Extended>) {
          // 2 counts the id byte and the extension id byte.
          w.write_u32_be(static_cast<std::uint32_t>(2 + m.payload.size()));
          w.write_u8(20);
          w.write_u8(m.id);
          w.write_bytes(m.payload);
        }
      },
      message.kind);
  return std::move(w.buf);
}

Result<std::optional<PeerMessage>> decode_peer_frame(Bytes& buffer) {
  // The whole buffer is the front. take runs before the message's error is returned, so a
  // malformed frame is still erased from the buffer.
  return take_peer_frame(buffer, [&](std::size_t n) { consume_front_bytes(buffer, n); });
}

PeerFrames decode_peer_frames(Bytes& buffer, std::size_t max_frames) {
  PeerFrames out;
  std::size_t offset = 0;
  while (out.messages.size() < max_frames) {
    auto frame = peer_frame_at(buffer, offset);
    if (!frame) {
      out.error = std::move(frame.error());
      break;
    }
    // An incomplete frame ends the pass; its bytes stay for the next call.
    if (frame->size == 0) break;
    // The offset advances before the message check, so a frame that fails decoding is consumed
    // with the ones before it. An oversized frame fails earlier and keeps its bytes.
    offset += frame->size;
    if (!frame->message) {
      out.error = std::move(frame->message.error());
      break;
    }
    out.messages.push_back(std::move(*frame->message));
  }
  // One erase for every consumed frame, rather than one per frame.
  consume_front_bytes(buffer, offset);
  return out;
}

void consume_front_bytes(Bytes& buffer, std::size_t n) {
  // Any n past the end simply empties the buffer.
  if (n >= buffer.size()) {
    buffer.clear();
  } else {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

Bytes encode_i2p_pex(std::span<const common::Hash> peers) {
  // At most 50 hashes of 32 bytes each, so "added" holds at most 1600 bytes.
  const std::size_t count = std::min(peers.size(), max_pex_peers);
  Bytes added;
  added.reserve(count * 32);
  for (std::size_t i = 0; i < count; ++i) added.insert(added.end(), peers[i].bytes.begin(), peers[i].bytes.end());
  BVal::Dict dict;
  dict.push_back(BDictEntry{"added", BVal::bytes(added)});
  // Room for the hashes plus a little for the dict's key and length framing.
  encoding::Writer w(16 + count * 32);
  encode_bval_into(w, BVal::dict(std::move(dict)));
  return std::move(w.buf);
}

std::optional<std::vector<common::Hash>> decode_i2p_pex(ByteView payload) {
  auto root = bencode_decode(payload);
  if (!root) return std::nullopt;
  const BVal::Bytes* added = bdict_get_bytes(*root, "added");
  if (added == nullptr) return std::nullopt;
  // Whole 32-byte groups only: 100 bytes give 3 peers and drop 4 bytes. 3200 bytes give 100,
  // capped at 50.
  const std::size_t count = std::min(added->size() / 32, max_pex_peers);
  std::vector<common::Hash> peers(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::copy_n(added->begin() + static_cast<std::ptrdiff_t>(i * 32), 32, peers[i].bytes.begin());
  }
  return peers;
}

}  // namespace bittorrent
