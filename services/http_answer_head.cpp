#include "services/http_answer_head.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "encoding/text.h"
#include "services/http_proxy_pages.h"

namespace router {

namespace {

constexpr std::string_view kVersionPrefix = "HTTP/1.";
constexpr std::array<std::string_view, 3> kHopByHop = {"connection", "keep-alive", "proxy-connection"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// tchar of RFC 9110 5.6.2.
bool is_tchar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A control character other than tab; a CR inside a line is not asked about (it becomes a
// space).
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\r') || u == 0x7f;
}

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Whether the bytes so far can begin "HTTP/1." and a digit; decided on the first eight.
bool may_begin_http1(std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), kVersionPrefix.size() + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < kVersionPrefix.size() ? text[i] != kVersionPrefix[i] : !is_digit(text[i])) return false;
  }
  return true;
}

// The code of a status line "HTTP/1." DIGIT SP 3DIGIT, followed by the end of the line or
// by SP and a reason of blanks, visible characters and bytes above 0x7F. A control
// character anywhere in it (tab aside) would let a reader that ends lines at it meet what
// follows as a header line of the site's, before the proxy's "Connection: close": such a
// line is no status line. (A reason may be left out together with its space, as some
// servers do.)
std::optional<int> status_code(std::string_view line) {
  if (line.size() < 12 || !line.starts_with(kVersionPrefix) || !is_digit(line[7]) || line[8] != ' ') {
    return std::nullopt;
  }
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  if (std::any_of(line.begin() + 12, line.end(), [](char c) { return c == '\r' || is_control(c); })) {
    return std::nullopt;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// A header line with the lines that continue it joined to it, as it goes out (without its
// line end). The name is empty when the line is not `token ":" value`.
struct HeaderField {
  std::string line;
  std::string lower_name;
  std::size_t value_at = 0;  // where the value begins in line, after the colon
};

// The name of a field line, when it is one: a token, then at once the colon, and no
// control character but tab after it.
std::optional<std::size_t> field_colon(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_tchar)) return std::nullopt;
  if (std::any_of(line.begin() + static_cast<std::ptrdiff_t>(colon), line.end(), is_control)) return std::nullopt;
  return colon;
}

// The lines of the head after the status line, split at LF with one CR before each LF
// dropped, continuation lines joined to the line they continue. Lines that are not fields
// come back without a name.
std::vector<HeaderField> header_fields(std::string_view rest) {
  std::vector<HeaderField> fields;
  bool after_status = true;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && is_blank(line.front())) {
      if (after_status) continue;  // continues the status line: not a field
      while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
      fields.back().line += ' ';
      fields.back().line += line;
      continue;
    }
    after_status = false;
    fields.push_back({std::string(line), {}, 0});
  }
  for (HeaderField& f : fields) {
    if (const auto colon = field_colon(f.line)) {
      f.lower_name = encoding::ascii_lower(std::string_view(f.line).substr(0, *colon));
      f.value_at = *colon + 1;
    }
  }
  return fields;
}

// The lower-case names every Connection header lists, sorted, so that each field is
// looked up in time logarithmic in their number: a site may list thousands.
std::vector<std::string> connection_options(const std::vector<HeaderField>& fields) {
  std::vector<std::string> names;
  for (const HeaderField& f : fields) {
    if (f.lower_name != "connection") continue;
    std::string_view rest = std::string_view(f.line).substr(f.value_at);
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view option = encoding::trim(rest.substr(0, comma));
      if (!option.empty()) names.push_back(encoding::ascii_lower(option));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// options: sorted, as connection_options gives them.
bool passes(const HeaderField& f, const std::vector<std::string>& options) {
  if (f.lower_name.empty()) return false;
  return std::find(kHopByHop.begin(), kHopByHop.end(), f.lower_name) == kHopByHop.end() &&
         !std::binary_search(options.begin(), options.end(), f.lower_name);
}

// A line as it goes out: a CR inside it would end the line for some readers and not for
// others, so it becomes a space.
void append_line(std::string& out, std::string_view line) {
  const std::size_t at = out.size();
  out += line;
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\r', ' ');
  out += "\r\n";
}

void refuse(HttpAnswerRelay& relay, ByteQueue& out, const std::string& message) {
  const HttpProxyErrorPage page = http_proxy_error_page(502, "Bad Gateway", message, 0);
  out.append(as_bytes(page.head));
  out.append(as_bytes(page.body));
  relay.pending = {};
  relay.scanned = 0;
  relay.phase = HttpAnswerPhase::Refused;
}

}  // namespace

HttpAnswerRelay http_answer_relay(std::string host) {
  HttpAnswerRelay relay;
  relay.phase = HttpAnswerPhase::Head;
  relay.host = std::move(host);
  return relay;
}

std::size_t answer_head_room(const HttpAnswerRelay& relay) {
  if (relay.phase != HttpAnswerPhase::Head) return 0;
  return kMaxAnswerHeadBytes - std::min(kMaxAnswerHeadBytes, relay.pending.size());
}

std::size_t answer_read_room(const HttpAnswerRelay& relay, std::size_t queued) {
  switch (relay.phase) {
    case HttpAnswerPhase::Body: return kLocalQueueCapacity - std::min(kLocalQueueCapacity, queued);
    case HttpAnswerPhase::Head:
      return queued + kMaxAnswerHeadOutput <= kLocalQueueCapacity ? answer_head_room(relay) : 0;
    case HttpAnswerPhase::Refused: return 0;
  }
  return 0;
}

std::optional<AnswerHeadEnd> find_answer_head_end(ByteView bytes, std::size_t from) {
  const std::uint8_t* data = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t at = from; at < n;) {
    const void* lf = std::memchr(data + at, '\n', n - at);
    if (lf == nullptr) return std::nullopt;
    const auto j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - data);
    if (j + 1 < n && data[j + 1] == '\n') return AnswerHeadEnd{j, j + 2};
    if (j + 2 < n && data[j + 1] == '\r' && data[j + 2] == '\n') return AnswerHeadEnd{j, j + 3};
    at = j + 1;
  }
  return std::nullopt;
}

std::optional<RewrittenAnswerHead> rewrite_answer_head(ByteView head) {
  const std::string_view text = as_text(head);
  const auto status_end = text.find('\n');
  std::string_view status = text.substr(0, status_end);
  if (status.ends_with('\r')) status.remove_suffix(1);
  const std::optional<int> code = status_code(status);
  if (!code) return std::nullopt;
  const std::vector<HeaderField> fields =
      header_fields(status_end == std::string_view::npos ? std::string_view{} : text.substr(status_end + 1));
  const std::vector<std::string> options = connection_options(fields);
  RewrittenAnswerHead rewritten;
  rewritten.interim = *code >= 100 && *code <= 199 && *code != 101;
  rewritten.head.reserve(head.size() + kAnswerCloseLine.size() + 2);
  append_line(rewritten.head, status);
  if (!rewritten.interim) rewritten.head += kAnswerCloseLine;
  for (const HeaderField& f : fields) {
    if (passes(f, options)) append_line(rewritten.head, f.line);
  }
  rewritten.head += "\r\n";
  return rewritten;
}

void pass_answer_head(HttpAnswerRelay& relay, ByteQueue& out) {
  while (relay.phase == HttpAnswerPhase::Head && !relay.pending.empty()) {
    const ByteView bytes = relay.pending.front();
    const ByteView examined = bytes.first(std::min(bytes.size(), kMaxAnswerHeadBytes));
    if (!may_begin_http1(as_text(examined))) {
      refuse(relay, out, "The answer from " + relay.host + " is not HTTP/1.x.");
      return;
    }
    const std::optional<AnswerHeadEnd> end = find_answer_head_end(examined, relay.scanned);
    if (!end) {
      if (bytes.size() >= kMaxAnswerHeadBytes) {
        refuse(relay, out, "The answer headers from " + relay.host + " exceed the 64 KiB proxy limit.");
        return;
      }
      // An LF among the last two bytes is looked at again with the bytes that follow it.
      relay.scanned = examined.size() - std::min<std::size_t>(examined.size(), 2);
      return;
    }
    const std::optional<RewrittenAnswerHead> head = rewrite_answer_head(bytes.first(end->head_length));
    if (!head) {
      refuse(relay, out, "The answer from " + relay.host + " is not HTTP/1.x.");
      return;
    }
    out.append(as_bytes(head->head));
    relay.pending.consume(end->body_at);
    relay.scanned = 0;
    if (head->interim) continue;
    relay.phase = HttpAnswerPhase::Body;
    out.append(relay.pending.front());
    relay.pending = {};
  }
}

void end_answer(HttpAnswerRelay& relay, ByteQueue& out) {
  if (relay.phase != HttpAnswerPhase::Head || relay.pending.empty()) return;
  refuse(relay, out, "The answer from " + relay.host + " ended before its headers were complete.");
}

}  // namespace router
