#pragma once
// The head of a site's answer on its way to the browser. The proxy asks every site for one
// answer per stream ("Connection: close") and ends the browser's connection after that
// answer, so the browser must be told so too, or it takes the connection for a persistent
// one and sends its next request into a connection about to close. Each answer head loses
// the hop-by-hop headers Connection, Keep-Alive and Proxy-Connection and those a Connection
// header names, and the final head gains "Connection: close". The status line and every
// other header line keep their bytes, but for a CR inside a line, which becomes a space;
// every line ends in CR LF.
//
// A head ends at its first empty line, as browsers find it: an LF followed by LF or by
// CR LF. It is collected until that line has arrived, at most the bound of a request head
// (64 KiB); after the final head every byte passes as it comes and is not looked at again.
// An interim head (1xx, except 101 Switching Protocols) is passed on at once without
// "Connection: close", and the head after it is collected in turn.
//
// An answer that does not begin as HTTP/1.x, whose head does not end within the bound, or
// that ends inside its head never reaches the browser: a 502 page goes in its place, and
// whatever more the site sends is dropped. Pure: no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "encoding/bytes.h"
#include "services/byte_queue.h"
#include "services/http_proxy.h"

namespace router {

inline constexpr std::size_t kMaxAnswerHeadBytes = kHttpProxyConnLimits.max_head_bytes;

enum class HttpAnswerPhase : std::uint8_t {
  Body,     // bytes pass unchanged: after the final head, and on bridges that carry no HTTP answer
  Head,     // a head is being collected in `pending`
  Refused,  // a 502 page went out in place of the answer; the site's bytes are dropped
};

// One answer on its way from a site to a browser.
struct HttpAnswerRelay {
  HttpAnswerPhase phase = HttpAnswerPhase::Body;
  ByteQueue pending;  // bytes of the site not passed on yet: the head being collected
  std::string host;   // the site, named on the 502 pages
};

// A relay waiting for the first head of the answer of `host`.
HttpAnswerRelay http_answer_relay(std::string host);

// How many more bytes `pending` takes: what the bridge may add to it now. 0 outside phase
// Head.
std::size_t answer_head_room(const HttpAnswerRelay& relay);

// Passes on what `pending` holds in phase Head: each complete head rewritten, and after the
// final one the bytes that followed it (phase Body); or the 502 page once the bytes cannot
// be an HTTP/1.x head within the bound (phase Refused). Bytes of a head still incomplete
// stay in `pending`.
void pass_answer_head(HttpAnswerRelay& relay, ByteQueue& out);

// The site's answer has ended. A head begun and not complete gets the 502 page; a relay
// still waiting with nothing collected is left as it is (the browser sees the close).
void end_answer(HttpAnswerRelay& relay, ByteQueue& out);

// Where the first head of the bytes ends: its length (up to the LF that ends its last line)
// and where what follows it begins. None when no empty line has arrived yet.
struct AnswerHeadEnd {
  std::size_t head_length = 0;
  std::size_t body_at = 0;

  friend bool operator==(const AnswerHeadEnd&, const AnswerHeadEnd&) = default;
};
std::optional<AnswerHeadEnd> find_answer_head_end(ByteView bytes);

// A complete head (the bytes before its end) as the browser gets it, ending with the empty
// line; none when its first line is not an HTTP/1.x status line.
struct RewrittenAnswerHead {
  std::string head;
  bool interim = false;  // a 1xx head other than 101: another head follows

  friend bool operator==(const RewrittenAnswerHead&, const RewrittenAnswerHead&) = default;
};
std::optional<RewrittenAnswerHead> rewrite_answer_head(ByteView head);

}  // namespace router
