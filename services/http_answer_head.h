#pragma once
// The head of a site's answer on its way to the browser. The proxy asks every site for one
// answer per stream ("Connection: close") and ends the browser's connection after that
// answer, so the browser must be told so too, or it takes the connection for a persistent
// one and sends its next request, for another site and with that site's cookies, into it.
// The final head says "Connection: close" on its first header line, right after the status
// line, where a client that stops reading headers at a line it cannot parse has still read
// it.
//
// Each head is rewritten line by line, every line ending in CR LF:
//   - the status line keeps its bytes. It must be "HTTP/1." DIGIT SP 3DIGIT, then the end
//     of the line or SP and a reason without a control character but tab (a CR inside it
//     counts as one): a reader that ends lines at a NUL or a lone CR would otherwise meet
//     the rest as a header of the site's before "Connection: close";
//   - a line that begins with a blank continues the header line before it (obsolete line
//     folding, RFC 9112 5.2): it is joined to that line with one space in place of the line
//     end and its leading blanks; right after the status line it continues nothing and is
//     dropped;
//   - a header line (with its continuations) is kept only as `name ":" value`: the name a
//     token (RFC 9110 5.6.2; so nothing, not even a blank, between it and the colon), the
//     value without a control character other than tab, a CR inside the line counting as a
//     space (which it becomes). Any other line is dropped ("no colon here", "X Y: z",
//     "Name : v", an empty name, a NUL or VT in the value);
//   - the hop-by-hop headers Connection, Keep-Alive and Proxy-Connection and those a
//     Connection header names are dropped; the final head gains "Connection: close".
//
// A head ends at its first empty line, as browsers find it: an LF followed by LF or by
// CR LF. It is collected until that line has arrived, at most the bound of a request head
// (64 KiB); the search for the end keeps its place between reads, so bytes that come one at
// a time are looked at once each. After the final head every byte passes as it comes and is
// not looked at again. An interim head (1xx, except 101 Switching Protocols) is passed on at
// once without "Connection: close", and the head after it is collected in turn.
//
// The browser's queue has one bound in every phase: the bridge reads the site only while
// answer_read_room gives room, which keeps the queue within kLocalQueueCapacity whether the
// site's bytes pass as body or as heads (endless interim heads included), but for the one
// 502 page that may end an answer.
//
// An answer that does not begin with such a status line, whose head does not end within the
// bound, or that ends inside its head never reaches the browser: a 502 page goes in its place, and
// whatever more the site sends is dropped. Pure: no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/bytes.h"
#include "services/byte_queue.h"
#include "services/http_proxy.h"

namespace router {

inline constexpr std::size_t kMaxAnswerHeadBytes = kHttpProxyConnLimits.max_head_bytes;
inline constexpr std::string_view kAnswerCloseLine = "Connection: close\r\n";
// The most pass_answer_head adds to the browser's queue from the bytes of one head bound,
// but for the 502 page: a kept line grows by at most half (a 1-byte line's LF becomes
// CR LF; a status line has 12 bytes or more, which pays for the empty line's CR), and the
// final head gains "Connection: close".
inline constexpr std::size_t kMaxAnswerHeadOutput = kMaxAnswerHeadBytes * 3 / 2 + kAnswerCloseLine.size();
static_assert(kMaxAnswerHeadOutput < kLocalQueueCapacity);

enum class HttpAnswerPhase : std::uint8_t {
  Body,     // bytes pass unchanged: after the final head, and on bridges that carry no HTTP answer
  Head,     // a head is being collected in `pending`
  Refused,  // a 502 page went out in place of the answer; the site's bytes are dropped
};

// One answer on its way from a site to a browser.
struct HttpAnswerRelay {
  HttpAnswerPhase phase = HttpAnswerPhase::Body;
  ByteQueue pending;  // bytes of the site not passed on yet: the head being collected
  // Where the search for the head's end goes on in `pending`: every LF before it has been
  // looked at with the two bytes after it.
  std::size_t scanned = 0;
  std::string host;  // the site, named on the 502 pages
};

// A relay waiting for the first head of the answer of `host`.
HttpAnswerRelay http_answer_relay(std::string host);

// How many more bytes `pending` takes: what the bridge may add to it now. 0 outside phase
// Head.
std::size_t answer_head_room(const HttpAnswerRelay& relay);

// How many bytes of the site the bridge may read now, with `queued` bytes waiting for the
// browser: in phase Body what the queue has room for; in phase Head the head's room, while
// the queue has room for all pass_answer_head can add (kMaxAnswerHeadOutput); nothing once
// refused. The bridge reads the site's bytes into `pending` in phase Head, into the
// browser's queue in phase Body.
std::size_t answer_read_room(const HttpAnswerRelay& relay, std::size_t queued);

// Passes on what `pending` holds in phase Head: each complete head rewritten, and after the
// final one the bytes that followed it (phase Body); or the 502 page once the bytes cannot
// be an HTTP/1.x head within the bound (phase Refused). Bytes of a head still incomplete
// stay in `pending`.
void pass_answer_head(HttpAnswerRelay& relay, ByteQueue& out);

// The site's answer has ended. A head begun and not complete gets the 502 page; a relay
// still waiting with nothing collected is left as it is (the browser sees the close).
void end_answer(HttpAnswerRelay& relay, ByteQueue& out);

// Where the first head of the bytes ends: its length (up to the LF that ends its last line)
// and where what follows it begins. None when no empty line has arrived yet. The search
// starts at `from`, which must not be past an LF of the bytes whose two following bytes
// were not there when it was last looked at (the bytes' size then, less 2).
struct AnswerHeadEnd {
  std::size_t head_length = 0;
  std::size_t body_at = 0;

  friend bool operator==(const AnswerHeadEnd&, const AnswerHeadEnd&) = default;
};
std::optional<AnswerHeadEnd> find_answer_head_end(ByteView bytes, std::size_t from = 0);

// A complete head (the bytes before its end) as the browser gets it, ending with the empty
// line; none when its first line is not a status line as above. Its cost is linear in the
// head's length, but for sorting the options the Connection headers name.
struct RewrittenAnswerHead {
  std::string head;
  bool interim = false;  // a 1xx head other than 101: another head follows

  friend bool operator==(const RewrittenAnswerHead&, const RewrittenAnswerHead&) = default;
};
std::optional<RewrittenAnswerHead> rewrite_answer_head(ByteView head);

}  // namespace router
