#pragma once
// The SAM bridge's line framing and small value rules, shared by the bridge and its tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/bytes.h"

namespace router {

// The longest command line a SAM client may send; a longer one closes the client.
inline constexpr std::size_t kMaxSamLine = 64 * 1024;

// Where a client's input stands while lines are taken from it: the bytes before `taken`
// are lines already taken (dropped from the front of the buffer once a pass, not once a
// line), and those from `taken` to `scanned` hold no LF, so that a line arriving in pieces
// is searched once, not once a piece.
struct SamLineCursor {
  std::size_t taken = 0;
  std::size_t scanned = 0;
};

// Where the LF of the next line after cursor.taken is; none while the bytes hold none (the
// cursor then remembers how far the search went).
std::optional<std::size_t> find_sam_line_end(ByteView buf, SamLineCursor& cursor);

// The line from cursor.taken to the LF at `lf` (which find_sam_line_end gave): the bytes
// before the LF, less one CR right before it, as UTF-8 text ("" when they are not valid
// UTF-8). The cursor moves past the LF.
std::string take_sam_line(ByteView buf, SamLineCursor& cursor, std::size_t lf);

// Drops the taken lines from the front of the buffer; the cursor then starts at its front.
void drop_taken_sam_lines(Bytes& buf, SamLineCursor& cursor);

// Removes the first line and its LF from the front of the buffer, as take_sam_line gives
// it. None, with the buffer untouched, while it holds no LF.
std::optional<std::string> pop_line_from_buf(Bytes& buf);

// True for the session ids of the router's own services ("__http_proxy__", "__torrent__"),
// which SAM clients may not take.
bool is_service_session_id(std::string_view id);

// A port 1..65535 from decimal digits; 0 for none, an empty text, anything else or 65536
// and above.
std::uint32_t parse_sam_port(std::optional<std::string_view> text);

}  // namespace router
