// The HTTP proxy's relay of a site's answer on arbitrary site bytes (the first two input bytes
// choose a cut): no crash; the browser gets the same bytes whether the site's bytes come
// whole, cut in two, or a byte at a time; the relay never holds more than its bound, and one
// pass adds no more than kMaxAnswerHeadOutput to the browser's queue but for the 502 page; a
// rewritten head ends with its empty line, holds a CR only before an LF, a final one says
// "Connection: close" right after its status line, and every other line is `token ":"
// value` without a control character but tab, none of them a hop-by-hop header; the status
// line is "HTTP/1." DIGIT SP 3DIGIT, then its end or SP and a reason, without a control
// character but tab.
#include "services/http_answer_head.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/text.h"
#include "fuzz/support/check.h"

namespace {

using fuzz_support::check;

// The browser's bytes when the site's bytes come in pieces of at most `step` bytes, the
// first piece ending at `cut`, and then end.
std::string browser_bytes(ByteView site, std::size_t cut, std::size_t step) {
  router::HttpAnswerRelay relay = router::http_answer_relay("f.i2p");
  router::ByteQueue out;
  std::size_t at = 0;
  while (at < site.size() && relay.phase != router::HttpAnswerPhase::Refused) {
    if (relay.phase == router::HttpAnswerPhase::Body) {
      out.append(site.subspan(at));
      break;
    }
    const std::size_t piece_end = at < cut ? cut : std::min(site.size(), at + step);
    const std::size_t n = std::min(piece_end - at, router::answer_head_room(relay));
    check(n > 0);
    relay.pending.append(site.subspan(at, n));
    at += n;
    const std::size_t before = out.size();
    router::pass_answer_head(relay, out);
    check(relay.pending.size() <= router::kMaxAnswerHeadBytes);
    check(relay.phase == router::HttpAnswerPhase::Refused || out.size() - before <= router::kMaxAnswerHeadOutput);
  }
  router::end_answer(relay, out);
  const ByteView v = out.front();
  return std::string(v.begin(), v.end());
}

bool is_tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_status_line(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !is_digit(line[7]) || line[8] != ' ') return false;
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  return std::none_of(line.begin(), line.end(), is_control);
}

bool is_field(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_tchar)) return false;
  return std::none_of(line.begin(), line.end(), is_control);
}

void check_rewritten(const router::RewrittenAnswerHead& rewritten) {
  const std::string_view head = rewritten.head;
  check(head.ends_with("\r\n\r\n"));
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') check(i + 1 < head.size() && head[i + 1] == '\n');
  }
  check(is_status_line(head.substr(0, head.find("\r\n"))));
  // The status line, then for a final head the added line, then the site's lines.
  std::size_t from = head.find("\r\n") + 2;
  if (!rewritten.interim) {
    check(head.substr(from).starts_with(router::kAnswerCloseLine));
    from += router::kAnswerCloseLine.size();
  }
  const std::string_view lines = head.substr(0, head.size() - 2);
  while (from < lines.size()) {
    const std::size_t eol = lines.find("\r\n", from);
    const std::string_view line = lines.substr(from, eol - from);
    check(is_field(line));
    const std::string name = encoding::ascii_lower(line.substr(0, line.find(':')));
    check(name != "connection" && name != "keep-alive" && name != "proxy-connection");
    from = eol + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ByteView site(data + 2, size - 2);
  const std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (site.size() + 1);
  const std::string whole = browser_bytes(site, site.size(), site.size());
  check(browser_bytes(site, cut, site.size()) == whole);
  if (site.size() <= 4096) check(browser_bytes(site, 0, 1) == whole);
  if (const auto end = router::find_answer_head_end(site)) {
    check(end->head_length < end->body_at && end->body_at <= site.size());
    if (const auto rewritten = router::rewrite_answer_head(site.first(end->head_length))) check_rewritten(*rewritten);
  }
  if (const auto rewritten = router::rewrite_answer_head(site)) check_rewritten(*rewritten);
  return 0;
}
