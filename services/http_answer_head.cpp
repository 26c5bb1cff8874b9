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
// dropped, each with the lines that continue it joined to it by one space in place of
// their leading blanks. Lines that continue the status line are dropped. A line is a view
// into the head, or into the reader's own buffer when it was joined: it holds until the
// next one is read.
class HeadLines {
 public:
  explicit HeadLines(std::string_view rest) : rest_(rest) {
    while (continues()) (void)physical();  // continues the status line: not a field
  }

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::string_view line = physical();
    if (!continues()) return line;
    joined_.assign(line);
    while (continues()) {
      std::string_view more = physical();
      while (!more.empty() && is_blank(more.front())) more.remove_prefix(1);
      joined_ += ' ';
      joined_ += more;
    }
    return joined_;
  }

 private:
  bool continues() const { return !rest_.empty() && is_blank(rest_.front()); }
  std::string_view physical() {
    const auto lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view{} : rest_.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  std::string_view rest_;
  std::string joined_;
};

// Appends the text with ASCII letters in lower case (header names and options are ASCII).
void append_lower(std::string& out, std::string_view text) {
  for (const char c : text) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// Whether a name, in any case, is `lower` (ASCII, in lower case).
bool is_named(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(), [](char c, char l) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
         });
}

bool is_hop_by_hop(std::string_view name) {
  return std::any_of(kHopByHop.begin(), kHopByHop.end(), [&](std::string_view h) { return is_named(name, h); });
}

// The lower-case names the Connection headers list, sorted once all are in, so that each
// field is looked up in time logarithmic in their number: a site may list thousands. Names
// are kept one after the other in one text; each is sorted by its first eight bytes as a
// number (most comparisons are then one of numbers), then its length, then the rest. Any
// total order serves a membership test; this one is cheap.
class ConnectionOptions {
 public:
  // The options of a head of that many bytes. Room for every option it can hold (each takes
  // a byte and a comma or line end, the last perhaps no end) is made at once with the first,
  // since growing a large list step by step costs far more than the list itself.
  explicit ConnectionOptions(std::size_t head_bytes) : head_bytes_(head_bytes) {}

  bool empty() const { return keys_.empty(); }
  void add(std::string_view option) {
    if (keys_.empty()) {
      keys_.reserve((head_bytes_ + 1) / 2);
      text_.reserve(2 * head_bytes_);
    }
    keys_.push_back(append(option));
  }
  void sort() {
    std::sort(keys_.begin(), keys_.end(), [&](const Key& a, const Key& b) { return less(a, b); });
  }
  // Whether a name, in any case, is among the options (once sorted).
  bool contains(std::string_view name) {
    const std::size_t end = text_.size();
    const Key probe = append(name);
    const bool found = std::binary_search(keys_.begin(), keys_.end(), probe,
                                          [&](const Key& a, const Key& b) { return less(a, b); });
    text_.resize(end);
    return found;
  }

 private:
  struct Key {
    std::uint64_t head = 0;
    std::uint32_t at = 0;  // heads and names are far shorter than 4 GiB
    std::uint32_t size = 0;
  };

  Key append(std::string_view name) {
    Key key{0, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size())};
    append_lower(text_, name);
    for (std::size_t i = 0; i < 8; ++i) {
      key.head = key.head << 8 | (i < name.size() ? static_cast<std::uint8_t>(text_[key.at + i]) : 0u);
    }
    return key;
  }
  bool less(const Key& a, const Key& b) const {
    if (a.head != b.head) return a.head < b.head;
    if (a.size != b.size) return a.size < b.size;
    const std::uint32_t skip = std::min<std::uint32_t>(8, a.size);
    return std::string_view(text_).substr(a.at + skip, a.size - skip) <
           std::string_view(text_).substr(b.at + skip, b.size - skip);
  }

  std::size_t head_bytes_;
  std::string text_;
  std::vector<Key> keys_;
};

// The options a Connection header's value lists. Those that name a hop-by-hop header are
// left out: such a header is dropped anyway.
void add_connection_options(ConnectionOptions& options, std::string_view value) {
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view option = encoding::trim(value.substr(0, comma));
    if (!option.empty() && !is_hop_by_hop(option)) options.add(option);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Drops from `out`, from `from` on, the field lines a Connection option names. The lines
// there are as append_line wrote them, `name ":" value CR LF` with no other CR or LF, so a
// line's name ends at its first colon; the lines kept move up in place.
void drop_named_fields(std::string& out, std::size_t from, ConnectionOptions& options) {
  std::size_t kept = from;
  while (from < out.size()) {
    const std::size_t end = out.find('\n', from) + 1;
    const std::string_view name = std::string_view(out).substr(from, out.find(':', from) - from);
    if (!options.contains(name)) {
      if (kept != from) {
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(end),
                  out.begin() + static_cast<std::ptrdiff_t>(kept));
      }
      kept += end - from;
    }
    from = end;
  }
  out.resize(kept);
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
  const std::string_view rest = status_end == std::string_view::npos ? std::string_view{} : text.substr(status_end + 1);
  RewrittenAnswerHead rewritten;
  rewritten.interim = *code >= 100 && *code <= 199 && *code != 101;
  rewritten.head.reserve(head.size() + kAnswerCloseLine.size() + 2);
  append_line(rewritten.head, status);
  if (!rewritten.interim) rewritten.head += kAnswerCloseLine;
  // The fields go out as they are read; those a Connection header names, perhaps one further
  // down, are dropped from what went out once all are read.
  const std::size_t fields_at = rewritten.head.size();
  ConnectionOptions options(rest.size());
  HeadLines lines(rest);
  while (const std::optional<std::string_view> line = lines.next()) {
    const std::optional<std::size_t> colon = field_colon(*line);
    if (!colon) continue;
    const std::string_view name = line->substr(0, *colon);
    if (!is_hop_by_hop(name)) {
      append_line(rewritten.head, *line);
    } else if (is_named(name, "connection")) {
      add_connection_options(options, line->substr(*colon + 1));
    }
  }
  if (!options.empty()) {
    options.sort();
    drop_named_fields(rewritten.head, fields_at, options);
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
    // The final head and the bytes behind it go into the browser's queue with room made for
    // both at once, rather than the head moved again for the first bytes of the body.
    if (!head->interim) out.reserve(head->head.size() + bytes.size() - end->body_at);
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
