#include "services/http_answer_head.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "encoding/text.h"
#include "services/http_header.h"
#include "services/http_proxy_pages.h"

namespace router {

namespace {

constexpr std::string_view kVersionPrefix = "HTTP/1.";
constexpr std::array<std::string_view, 3> kHopByHop = {"connection", "keep-alive", "proxy-connection"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Whether the bytes so far can begin "HTTP/1." and a digit; decided on the first eight.
bool may_begin_http1(std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), kVersionPrefix.size() + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < kVersionPrefix.size() ? text[i] != kVersionPrefix[i] : !is_digit(text[i])) return false;
  }
  return true;
}

// The code of "HTTP/1." DIGIT SP 3DIGIT, followed by the end of the line or SP and a reason.
std::optional<int> status_code(std::string_view line) {
  if (line.size() < 12 || !line.starts_with(kVersionPrefix) || !is_digit(line[7]) || line[8] != ' ') {
    return std::nullopt;
  }
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// A header line with the lines that continue it (obsolete line folding: they begin with a
// blank); the status line is the first group, never dropped.
struct LineGroup {
  std::vector<std::string_view> lines;
  std::string lower_name;  // empty for the status line and for a line without a name
};

// The head split at LF, one CR before each LF dropped, continuation lines joined to the
// line they continue.
std::vector<LineGroup> line_groups(std::string_view head) {
  std::vector<LineGroup> groups;
  for (;;) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!groups.empty() && !line.empty() && is_blank(line.front())) {
      groups.back().lines.push_back(line);
    } else {
      LineGroup g;
      g.lines.push_back(line);
      if (!groups.empty()) {
        if (const auto field = parse_http_header_line(line)) g.lower_name = encoding::ascii_lower(field->name);
      }
      groups.push_back(std::move(g));
    }
    if (lf == std::string_view::npos) return groups;
    head.remove_prefix(lf + 1);
  }
}

// The lower-case names every Connection header lists, its continuation lines included.
std::vector<std::string> connection_options(const std::vector<LineGroup>& groups) {
  std::vector<std::string> names;
  for (const LineGroup& g : groups) {
    if (g.lower_name != "connection") continue;
    std::string value(parse_http_header_line(g.lines.front())->value);
    for (std::size_t i = 1; i < g.lines.size(); ++i) {
      value += ' ';
      value += g.lines[i];
    }
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view option = encoding::trim(rest.substr(0, comma));
      if (!option.empty()) names.push_back(encoding::ascii_lower(option));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

bool hop_by_hop(const LineGroup& g, const std::vector<std::string>& options) {
  if (g.lower_name.empty()) return false;
  return std::find(kHopByHop.begin(), kHopByHop.end(), g.lower_name) != kHopByHop.end() ||
         std::find(options.begin(), options.end(), g.lower_name) != options.end();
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

std::optional<AnswerHeadEnd> find_answer_head_end(ByteView bytes) {
  const std::uint8_t* data = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t at = 0; at < n;) {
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
  const std::vector<LineGroup> groups = line_groups(as_text(head));
  const std::optional<int> code = status_code(groups.front().lines.front());
  if (!code) return std::nullopt;
  const std::vector<std::string> options = connection_options(groups);
  RewrittenAnswerHead rewritten;
  rewritten.interim = *code >= 100 && *code <= 199 && *code != 101;
  rewritten.head.reserve(head.size() + 32);
  for (const LineGroup& g : groups) {
    if (hop_by_hop(g, options)) continue;
    for (std::string_view line : g.lines) append_line(rewritten.head, line);
  }
  if (!rewritten.interim) rewritten.head += "Connection: close\r\n";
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
    const std::optional<AnswerHeadEnd> end = find_answer_head_end(examined);
    if (!end) {
      if (bytes.size() >= kMaxAnswerHeadBytes) {
        refuse(relay, out, "The answer headers from " + relay.host + " exceed the 64 KiB proxy limit.");
      }
      return;
    }
    const std::optional<RewrittenAnswerHead> head = rewrite_answer_head(bytes.first(end->head_length));
    if (!head) {
      refuse(relay, out, "The answer from " + relay.host + " is not HTTP/1.x.");
      return;
    }
    out.append(as_bytes(head->head));
    relay.pending.consume(end->body_at);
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
