#pragma once
// The body of a browser's request on its way to a site, and where it ends. The proxy passes
// one request per browser connection: the head, then the body its head declares, and not a
// byte more, so that a second request the browser sends on the same connection (for another
// site, with that site's cookies) never reaches the first site. Pure: no I/O.
//
// The declared body, as RFC 9112 frames a request:
//   - Transfer-Encoding whose last coding is "chunked": the chunks, the last (size 0) one
//     and the trailer section up to its empty line;
//   - Content-Length: that many bytes;
//   - neither: no body.
// A head whose body cannot be delimited that way (Transfer-Encoding without "chunked" last,
// or with "chunked" twice; both Transfer-Encoding and Content-Length; a Content-Length that
// is not one decimal number, or two that differ) is refused with 400 before anything reaches
// the site.
//
// The chunk framing is followed as it arrives, byte by byte for the framing and in one step
// for each chunk's data, keeping its place between reads; the body's bytes are passed as
// they came, never rewritten. It is strict where senders are: every line ends in CR LF, a
// chunk size is 1 to 16 hex digits, an extension or trailer line holds no control character
// but tab. Its bounds: a chunk-size line (size and extensions) of at most 4 KiB, a trailer
// section of at most 64 KiB (the request head bound). Framing that breaks them ends the body
// at the byte before the fault: the site gets the bytes up to there and nothing more.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "encoding/bytes.h"
#include "services/byte_queue.h"

namespace router {

inline constexpr std::size_t kMaxChunkLineBytes = 4096;
inline constexpr std::size_t kMaxChunkTrailerBytes = 65536;

enum class HttpBodyFraming : std::uint8_t { None, Length, Chunked };

// Where the chunk framing stands: what the next byte must be.
enum class ChunkStep : std::uint8_t {
  Size,         // hex digits of a chunk size
  Extension,    // the rest of the chunk-size line, up to its CR
  SizeLf,       // the LF after the chunk-size line
  Data,         // the chunk's data
  DataCr,       // the CR after the data
  DataLf,       // the LF after it
  Trailer,      // the start of a trailer line, or the empty line that ends the body
  TrailerText,  // the rest of a trailer line, up to its CR
  TrailerLf,    // the LF of a trailer line
  LastLf,       // the LF of the empty line: the body's last byte
  Done,         // the body is complete
  Failed,       // the framing is broken: nothing more belongs to the body
};

struct HttpRequestBody {
  HttpBodyFraming framing = HttpBodyFraming::None;
  std::uint64_t left = 0;  // Length: bytes still to come; Chunked: the chunk's data bytes still to come
  ChunkStep step = ChunkStep::Size;
  std::uint64_t size = 0;      // the chunk size read so far
  std::size_t line_bytes = 0;  // of the chunk-size line, or of the trailer section, so far

  friend bool operator==(const HttpRequestBody&, const HttpRequestBody&) = default;
};

// The body the rewritten request head (CR LF lines of "name: value", as the proxy writes
// them) declares; none when it cannot be delimited (the proxy answers 400).
std::optional<HttpRequestBody> http_request_body(std::string_view head);

// True once nothing more belongs to the body: it is complete, or its framing broke.
bool request_body_over(const HttpRequestBody& body);

// How many of the bytes (the next ones from the browser) belong to the body; the body keeps
// its place for the bytes that follow.
std::size_t take_request_body(HttpRequestBody& body, ByteView bytes);

// Drops from the queue what follows the body among the bytes from `from` on (those just
// read from the browser); with no body given (a bridge that carries no HTTP request) all
// stay.
void keep_request_body(std::optional<HttpRequestBody>& body, ByteQueue& queue, std::size_t from);

}  // namespace router
