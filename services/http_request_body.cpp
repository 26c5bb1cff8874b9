/*
 * Reads a request head's Content-Length and Transfer-Encoding lines into a FramingHeaders record,
 * picks the body's framing from it, then counts, read by read, how many incoming bytes belong to
 * that body. For chunked bodies, take_chunked passes over each chunk's data in one step and hands
 * every framing byte to chunk_framing_byte, which moves step, size and line_bytes forward.
 * keep_request_body applies that count to a ByteQueue, cutting newly read bytes back to what the
 * body takes. http_request_body comes first, and its result is then fed each read in order.
 */
#include "services/http_request_body.h"

#include <algorithm>
#include <vector>

#include "encoding/text.h"
#include "services/http_header.h"

namespace router {

namespace {

// Sixteen hex digits are 64 bits, so the shift in step Size never pushes a set bit out of b.size.
constexpr std::size_t kMaxChunkSizeDigits = 16;

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t'; }
// Tab is left out because extension and trailer lines may hold it.
bool is_control(std::uint8_t c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1*DIGIT that fits in 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Appending digit stays within 64 bits only while value ≤ (UINT64_MAX - digit) / 10;
    // "18446744073709551616" fails on its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// What a head's Content-Length and Transfer-Encoding lines say, in order of the lines.
struct FramingHeaders {
  std::optional<std::uint64_t> length;
  bool length_invalid = false;
  bool transfer_encoding = false;
  std::size_t chunked_codings = 0;
  bool last_coding_chunked = false;
};

void note_transfer_codings(FramingHeaders& f, std::string_view value) {
  f.transfer_encoding = true;
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view coding = encoding::trim(value.substr(0, comma));
    if (!coding.empty()) {
      // Only the last non-empty coding, across every Transfer-Encoding line, sets
      // last_coding_chunked: "gzip, chunked," gives true, while "chunked, gzip" gives false.
      f.last_coding_chunked = encoding::ascii_lower(coding) == "chunked";
      if (f.last_coding_chunked) ++f.chunked_codings;
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

void note_content_length(FramingHeaders& f, std::string_view value) {
  const std::optional<std::uint64_t> n = decimal(value);
  // A repeated Content-Length with the same value is accepted. An unparsable value or a different
  // one marks the lengths invalid.
  if (!n || (f.length && *f.length != *n)) f.length_invalid = true;
  f.length = n;
}

// One byte of the chunk framing (never in step Data, Done or Failed); false when it breaks
// the framing.
bool chunk_framing_byte(HttpRequestBody& b, std::uint8_t c) {
  switch (b.step) {
    case ChunkStep::Size:
      if (const int digit = hex_value(c); digit >= 0) {
        // Here line_bytes counts only digits, so a 17th digit breaks the framing.
        if (++b.line_bytes > kMaxChunkSizeDigits) return false;
        b.size = b.size << 4 | static_cast<std::uint64_t>(digit);
        return true;
      }
      // A size line must start with a hex digit, so a bare CR, ';' or blank there fails.
      if (b.line_bytes == 0) return false;
      ++b.line_bytes;
      if (c == '\r') {
        b.step = ChunkStep::SizeLf;
        return true;
      }
      if (c != ';' && !is_blank(c)) return false;
      b.step = ChunkStep::Extension;
      return true;
    case ChunkStep::Extension:
      // line_bytes keeps counting from the size digits and their delimiter, so the bound covers
      // the whole chunk-size line.
      if (++b.line_bytes > kMaxChunkLineBytes || (is_control(c) && c != '\r')) return false;
      if (c == '\r') b.step = ChunkStep::SizeLf;
      return true;
    case ChunkStep::SizeLf:
      if (c != '\n') return false;
      b.line_bytes = 0;
      // A zero size means the last chunk. line_bytes was just reset, so the trailer bound starts
      // at zero.
      if (b.size == 0) {
        b.step = ChunkStep::Trailer;
      } else {
        b.left = b.size;
        b.size = 0;
        b.step = ChunkStep::Data;
      }
      return true;
    // The step moves before the check. On a false return the caller sets Failed in any case.
    case ChunkStep::DataCr: b.step = ChunkStep::DataLf; return c == '\r';
    case ChunkStep::DataLf: b.step = ChunkStep::Size; return c == '\n';
    case ChunkStep::Trailer:
    case ChunkStep::TrailerText:
    case ChunkStep::TrailerLf:
    case ChunkStep::LastLf: break;
    case ChunkStep::Data:
    case ChunkStep::Done:
    case ChunkStep::Failed: return false;
  }
  // The trailer section, its line ends included, within its bound.
  if (++b.line_bytes > kMaxChunkTrailerBytes) return false;
  switch (b.step) {
    case ChunkStep::Trailer:
    case ChunkStep::TrailerText:
      if (c == '\r') {
        // A CR at the start of a line ends the empty line that closes the body. A CR after text
        // ends a trailer field.
        b.step = b.step == ChunkStep::Trailer ? ChunkStep::LastLf : ChunkStep::TrailerLf;
        return true;
      }
      b.step = ChunkStep::TrailerText;
      return !is_control(c);
    case ChunkStep::TrailerLf: b.step = ChunkStep::Trailer; return c == '\n';
    default:  // LastLf
      b.step = ChunkStep::Done;
      return c == '\n';
  }
}

std::size_t take_chunked(HttpRequestBody& b, ByteView bytes) {
  std::size_t at = 0;
  // Stopping once the body is over leaves later bytes uncounted. The byte that breaks the framing
  // is not counted either, because at is not advanced for it.
  while (at < bytes.size() && !request_body_over(b)) {
    if (b.step == ChunkStep::Data) {
      // The minimum is at most bytes.size() - at, so the cast to size_t cannot truncate.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.left, bytes.size() - at));
      at += n;
      b.left -= n;
      if (b.left == 0) b.step = ChunkStep::DataCr;
      continue;
    }
    if (!chunk_framing_byte(b, bytes[at])) {
      b.step = ChunkStep::Failed;
      break;
    }
    ++at;
  }
  return at;
}

}  // namespace

std::optional<HttpRequestBody> http_request_body(std::string_view head) {
  FramingHeaders f;
  bool request_line = true;
  for (;;) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    // A line ending in a bare LF is accepted too.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!request_line) {
      if (const std::optional<HttpHeaderField> field = parse_http_header_line(line)) {
        const std::string name = encoding::ascii_lower(field->name);
        if (name == "content-length") note_content_length(f, field->value);
        if (name == "transfer-encoding") note_transfer_codings(f, field->value);
      }
    }
    request_line = false;
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  HttpRequestBody body;
  if (f.transfer_encoding) {
    // For example, "gzip, chunked" on one line and "chunked" on another gives chunked_codings 2,
    // and the head is refused.
    if (f.length || f.length_invalid || !f.last_coding_chunked || f.chunked_codings != 1) return std::nullopt;
    body.framing = HttpBodyFraming::Chunked;
  } else if (f.length_invalid) {
    return std::nullopt;
  } else if (f.length) {
    body.framing = HttpBodyFraming::Length;
    body.left = *f.length;
  }
  return body;
}

bool request_body_over(const HttpRequestBody& body) {
  switch (body.framing) {
    case HttpBodyFraming::None: return true;
    case HttpBodyFraming::Length: return body.left == 0;
    case HttpBodyFraming::Chunked: return body.step == ChunkStep::Done || body.step == ChunkStep::Failed;
  }
  return true;
}

std::size_t take_request_body(HttpRequestBody& body, ByteView bytes) {
  switch (body.framing) {
    case HttpBodyFraming::None: return 0;
    case HttpBodyFraming::Length: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body.left, bytes.size()));
      body.left -= n;
      return n;
    }
    case HttpBodyFraming::Chunked: return take_chunked(body, bytes);
  }
  return 0;
}

void keep_request_body(std::optional<HttpRequestBody>& body, ByteQueue& queue, std::size_t from) {
  if (!body) return;
  // Clamping from keeps the subspan within the queue. keep_first then keeps the bytes before from
  // plus those the body takes.
  from = std::min(from, queue.size());
  const std::size_t kept = take_request_body(*body, queue.front().subspan(from));
  queue.keep_first(from + kept);
}

}  // namespace router
