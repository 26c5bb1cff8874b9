// The answer relay of the HTTP proxy on its own: the table of site answers in every split of
// the site's bytes, what python's http.client (tests/services/http_browser_model.py) reads
// from the browser's bytes, answers refused with a 502 page, and the head bound.
#include "services/http_answer_head.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/text.h"
#include "tests/services/http_answer_cases.h"
#include "tests/services/proxy_test_support.h"

namespace router::http_answer_test {
namespace {

// The browser's bytes when the site's answer arrives in these pieces (and then ends, when
// `ended`). A piece goes into the head buffer only as far as it has room, as the bridges
// give it bytes.
std::string relayed(const std::vector<std::string_view>& pieces, bool ended = true) {
  HttpAnswerRelay relay = http_answer_relay("site.i2p");
  ByteQueue out;
  for (std::string_view piece : pieces) {
    while (!piece.empty() && relay.phase != HttpAnswerPhase::Refused) {
      if (relay.phase == HttpAnswerPhase::Body) {
        out.append(as_bytes(piece));
        break;
      }
      const std::size_t n = std::min(piece.size(), answer_head_room(relay));
      if (n == 0) {
        ADD_FAILURE() << "a relay collecting a head has no room";
        break;
      }
      relay.pending.append(as_bytes(piece.substr(0, n)));
      piece.remove_prefix(n);
      pass_answer_head(relay, out);
      EXPECT_LE(relay.pending.size(), kMaxAnswerHeadBytes);
    }
  }
  if (ended) end_answer(relay, out);
  const ByteView v = out.front();
  return std::string(v.begin(), v.end());
}

std::vector<std::string_view> bytewise(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < text.size(); ++i) pieces.push_back(text.substr(i, 1));
  return pieces;
}

// Every answer arrives as the table says, whole, cut in two at every position (inside the
// status line, inside "\r\n\r\n", at the start of the body) and one byte at a time.
TEST(HttpAnswerHead, EveryAnswerOfTheTableInEverySplit) {
  for (const AnswerCase& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view site = c.site;
    EXPECT_EQ(relayed({site}), c.browser);
    for (std::size_t at = 0; at <= site.size(); ++at) {
      EXPECT_EQ(relayed({site.substr(0, at), site.substr(at)}), c.browser) << "cut at " << at;
    }
    EXPECT_EQ(relayed(bytewise(site)), c.browser);
  }
}

// What a browser makes of the bytes, read by python's http.client: each answer says that
// the connection closes, and its content is the site's. The model sees the fault the
// rewrite mends in the site's own answer without a Connection header.
TEST(HttpAnswerHead, PythonsHttpClientReadsEachAnswerAsTheLastOnItsConnection) {
  const proxy_test::ScratchDir dir("browser_model");
  std::string in;
  std::vector<const AnswerCase*> read;
  const std::vector<AnswerCase> cases = answer_cases();
  for (const AnswerCase& c : cases) {
    if (!c.body) continue;
    in += encoding::hex_encode(as_bytes(c.browser)) + "\n";
    read.push_back(&c);
  }
  in += encoding::hex_encode(as_bytes(cases[0].site)) + "\n";
  proxy_test::write_file(dir / "in.txt", in);
  ASSERT_TRUE(proxy_test::run_python(ONDREL_SOURCE_DIR "/tests/services/http_browser_model.py",
                                     (dir / "in.txt").string() + " " + (dir / "out.txt").string()));
  std::istringstream out(proxy_test::read_file(dir / "out.txt"));
  for (const AnswerCase* c : read) {
    std::string status, close, body;
    out >> status >> close >> body;
    EXPECT_EQ(close, "1") << c->name << ": " << status;
    EXPECT_EQ(body, std::string("v").append(encoding::hex_encode(as_bytes(*c->body)))) << c->name;
  }
  std::string status, close, body;
  out >> status >> close >> body;
  EXPECT_EQ(status + " " + close, "200 0") << "the site's own answer";
}

// Bytes that cannot be an HTTP/1.x answer head are refused as soon as that is clear, and
// an answer that ends inside its head once it ends; the page is all the browser gets.
TEST(HttpAnswerHead, AnswersThatAreNotHttp1GetTheBadGatewayPage) {
  const std::string not_http = bad_gateway_page("The answer from site.i2p is not HTTP/1.x.");
  const std::string cut = bad_gateway_page("The answer from site.i2p ended before its headers were complete.");
  struct Case {
    std::string site;
    std::string browser;
  };
  const std::vector<Case> cases = {
      {"<html>no head at all</html>", not_http},
      {"HTTP/2 200 OK\r\n\r\nbody", not_http},
      {"http/1.1 200 OK\r\n\r\nbody", not_http},
      {"HTTP/1.x 200 OK\r\n\r\nbody", not_http},
      {"\r\nHTTP/1.1 200 OK\r\n\r\nbody", not_http},
      {"HTTP/1.1 20 OK\r\n\r\nbody", not_http},
      {"HTTP/1.1 2000 OK\r\n\r\nbody", not_http},
      {"HTTP/1.1 200\tOK\r\n\r\nbody", not_http},
      {"HTTP/1.1  200 OK\r\n\r\nbody", not_http},
      {"HTTP/1.1 100 Continue\r\n\r\nSSH-2.0\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n" + not_http},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", cut},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", cut},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2", "HTTP/1.1 100 Continue\r\n\r\n" + cut},
      {"H", cut},
      {"", ""},  // no answer at all: the browser sees the close
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relayed({c.site}), c.browser) << c.site;
    EXPECT_EQ(relayed(bytewise(c.site)), c.browser) << c.site;
  }
  // Refused on its first byte, without waiting for a head or the end; nothing after the
  // page reaches the browser.
  EXPECT_EQ(relayed({"<", "HTTP/1.1 200 OK\r\n\r\nbody"}, /*ended=*/false), not_http);
}

// A Connection list of thousands of options, repeated and in both cases, drops exactly the
// headers it names and keeps the others in their order, within the head bound.
TEST(HttpAnswerHead, ALongConnectionListDropsExactlyTheHeadersItNames) {
  std::string options;
  for (int i = 0; i < 2000; ++i) {
    options += i % 2 == 0 ? "x-" : "X-";
    options += std::to_string(i);
    options += ',';
  }
  options += "x-0, X-1999";
  std::string site = "HTTP/1.1 200 OK\r\nConnection: " + options + "\r\n";
  std::string browser = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  for (int j = 0; j < 4000; ++j) {
    std::string line = j % 3 == 0 ? "X-" : "x-";
    line += std::to_string(j);
    line += ": v\r\n";
    site += line;
    if (j >= 2000) browser += line;
  }
  site += "\r\nbody";
  browser += "\r\nbody";
  ASSERT_LE(site.size(), kMaxAnswerHeadBytes);
  EXPECT_EQ(relayed({site}), browser);
}

// Status lines a site may send, each followed by "Content-Length: 0" and the empty line: one
// is passed as it came only when it is "HTTP/1." DIGIT SP 3DIGIT, then the end of the line
// or SP and a reason without a control character but tab; any other gets the 502 page.
struct StatusCase {
  std::string line;
  bool passed;
};

std::vector<StatusCase> status_cases() {
  using namespace std::string_literals;
  return {
      {"HTTP/1.1 200 OK", true},
      {"HTTP/1.0 404 Not Found", true},
      {"HTTP/1.9 200 OK", true},
      {"HTTP/1.1 200", true},  // no reason, and no space before it
      {"HTTP/1.1 200 ", true},
      {"HTTP/1.1 200 O\tK\t", true},
      {"HTTP/1.1 200  two  spaces ", true},
      {"HTTP/1.1 200 caf\xc3\xa9 \x80\xff", true},  // obs-text
      {"HTTP/1.1 200 !\"#~", true},
      {"HTTP/1.1 999 Odd", true},
      {"HTTP/1.1 200 OK\0Connection: keep-alive"s, false},
      {"HTTP/1.1 200 \0"s, false},
      {"HTTP/1.1 200 OK\x01", false},
      {"HTTP/1.1 200 \x1b[31mred", false},
      {"HTTP/1.1 200 O\vK", false},
      {"HTTP/1.1 200 O\fK", false},
      {"HTTP/1.1 200 OK\x1f", false},
      {"HTTP/1.1 200 OK\x7f", false},
      {"HTTP/1.1 200 O\rConnection: keep-alive", false},  // a lone CR
      {"HTTP/1.1 200 OK\r", false},  // CR CR LF: one CR is left in the line
      {"HTTP/1.1 200\0"s, false},
      {"HTTP/2.0 200 OK", false},
      {"HTTP/1.x 200 OK", false},
      {"HTTP/1 200 OK", false},
      {"HTTP/1.10 200 OK", false},
      {"http/1.1 200 OK", false},
      {" HTTP/1.1 200 OK", false},
      {"HTTP/1.1 20 OK", false},
      {"HTTP/1.1 2000 OK", false},
      {"HTTP/1.1 20a OK", false},
      {"HTTP/1.1 -20 OK", false},
      {"HTTP/1.1200 OK", false},
      {"HTTP/1.1 200OK", false},
      {"HTTP/1.1  200 OK", false},
      {"HTTP/1.1\t200 OK", false},
      {"HTTP/1.1 200\tOK", false},
  };
}

TEST(HttpAnswerHead, AStatusLineIsPassedOnlyAsHttp1ACodeAndAReasonWithoutControls) {
  const std::string refused = bad_gateway_page("The answer from site.i2p is not HTTP/1.x.");
  for (const StatusCase& c : status_cases()) {
    const std::string site = c.line + "\r\nContent-Length: 0\r\n\r\n";
    const std::string browser =
        c.passed ? c.line + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n" : refused;
    EXPECT_EQ(relayed({site}), browser) << encoding::hex_encode(as_bytes(c.line));
    EXPECT_EQ(relayed(bytewise(site)), browser) << encoding::hex_encode(as_bytes(c.line));
  }
}

// The status-line grammar of HTTP/1.1 as tests/services/http_header_model.py writes it
// (with python's http.client reading the same code from each line it takes) and the relay
// take and refuse the same lines; the code and reason the grammar reads are those the
// relay's line carries.
TEST(HttpAnswerHead, StatusLinesAgreeWithTheGrammarModel) {
  const std::vector<StatusCase> cases = status_cases();
  std::string args = "--status";
  for (const StatusCase& c : cases) {
    args += ' ';
    args += encoding::hex_encode(as_bytes(c.line));
  }
  const proxy_test::ScratchDir dir("status_lines");
  ASSERT_TRUE(proxy_test::run_python(ONDREL_SOURCE_DIR "/tests/services/http_header_model.py",
                                     args + " > " + (dir / "status.txt").string()));
  std::istringstream in(proxy_test::read_file(dir / "status.txt"));
  for (const StatusCase& c : cases) {
    const std::string hex = encoding::hex_encode(as_bytes(c.line));
    std::string read;
    ASSERT_TRUE(std::getline(in, read)) << hex;
    EXPECT_NE(read, "!") << "http.client reads another code from " << hex;
    const std::optional<RewrittenAnswerHead> head = rewrite_answer_head(as_bytes(c.line + "\r\n"));
    EXPECT_EQ(read != "-", head.has_value()) << hex << ": " << read;
    if (!head || read == "-") continue;
    EXPECT_TRUE(head->head.starts_with(c.line + "\r\n")) << hex;
    EXPECT_EQ(read.substr(0, 3), c.line.substr(9, 3));
    // The model's reason is what follows the code and its space.
    EXPECT_EQ(read.substr(read.find(' ') + 2),
              encoding::hex_encode(as_bytes(std::string_view(c.line).substr(std::min<std::size_t>(c.line.size(), 13)))));
  }
}

// A head is held up to 64 KiB, its empty line included; one byte more and the page goes out,
// as soon as the bound is reached, without waiting for the rest.
TEST(HttpAnswerHead, AHeadBeyondTheRequestHeadBoundIsRefused) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  const std::string fits = start + std::string(kMaxAnswerHeadBytes - start.size() - end.size(), 'p') + end;
  ASSERT_EQ(fits.size(), 65536u);
  std::vector<std::string_view> pieces;
  const std::string site = fits + "body";
  for (std::size_t at = 0; at < site.size(); at += 1000) pieces.push_back(std::string_view(site).substr(at, 1000));
  EXPECT_EQ(relayed(pieces), "HTTP/1.1 200 OK\r\nConnection: close\r\n" + fits.substr(17) + "body");

  const std::string too_long = start + std::string(kMaxAnswerHeadBytes - start.size() - end.size() + 1, 'p') + end;
  const std::string refused = bad_gateway_page("The answer headers from site.i2p exceed the 64 KiB proxy limit.");
  EXPECT_EQ(relayed({too_long + "body"}), refused);
  EXPECT_EQ(relayed({std::string_view(too_long).substr(0, kMaxAnswerHeadBytes)}, /*ended=*/false), refused);
}

// The search for a head's end goes on from where the last one stopped (the bytes' size then,
// less 2) and finds what a search of all the bytes from the start finds.
TEST(HttpAnswerHead, TheSearchForTheHeadEndGoesOnWhereItStopped) {
  std::mt19937 rng(62);
  for (int round = 0; round < 20000; ++round) {
    const std::string bytes = proxy_test::random_line_ends(rng);
    const ByteView all = as_bytes(bytes);
    const std::optional<AnswerHeadEnd> whole = find_answer_head_end(all);
    std::size_t from = 0;
    std::optional<AnswerHeadEnd> resumed;
    for (std::size_t n = 1; n <= bytes.size() && !resumed; ++n) {
      resumed = find_answer_head_end(all.first(n), from);
      from = n - std::min<std::size_t>(n, 2);
    }
    ASSERT_EQ(resumed, whole) << encoding::hex_encode(all);
  }
}

// What a bridge may read of the site: in phase Body what the browser's queue has room for;
// in phase Head the head's room, but none while the queue lacks room for a whole head's
// output; nothing once refused.
TEST(HttpAnswerHead, TheSiteIsReadOnlyWhileTheBrowsersQueueHasRoom) {
  HttpAnswerRelay body;
  HttpAnswerRelay head = http_answer_relay("site.i2p");
  HttpAnswerRelay half = http_answer_relay("site.i2p");
  half.pending.append(as_bytes(std::string(1000, 'x')));
  HttpAnswerRelay refused = http_answer_relay("site.i2p");
  refused.phase = HttpAnswerPhase::Refused;
  const std::size_t head_fits = kLocalQueueCapacity - kMaxAnswerHeadOutput;
  struct Case {
    const HttpAnswerRelay& relay;
    std::size_t queued;
    std::size_t room;
  };
  const std::vector<Case> cases = {
      {body, 0, kLocalQueueCapacity},         {body, 1000, kLocalQueueCapacity - 1000},
      {body, kLocalQueueCapacity, 0},         {body, kLocalQueueCapacity + 1, 0},
      {head, 0, kMaxAnswerHeadBytes},         {half, 0, kMaxAnswerHeadBytes - 1000},
      {head, head_fits, kMaxAnswerHeadBytes}, {head, head_fits + 1, 0},
      {head, kLocalQueueCapacity, 0},         {refused, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_read_room(c.relay, c.queued), c.room) << c.queued;
}

// Interim heads fill the browser's queue no further than a bridge lets them: fed as a
// bridge feeds them, as long as answer_read_room gives room, the queue stays within its
// bound while the site's head room is never the limit.
TEST(HttpAnswerHead, EndlessInterimHeadsStayWithinTheQueueBound) {
  std::string flood;
  while (flood.size() < 4 * kLocalQueueCapacity) flood += "HTTP/1.1 100 Continue\n\n";
  HttpAnswerRelay relay = http_answer_relay("site.i2p");
  ByteQueue out;
  std::size_t at = 0;
  while (const std::size_t room = answer_read_room(relay, out.size())) {
    const std::size_t n = std::min(room, flood.size() - at);
    relay.pending.append(as_bytes(std::string_view(flood).substr(at, n)));
    at += n;
    pass_answer_head(relay, out);
    ASSERT_LE(out.size(), kLocalQueueCapacity);
  }
  EXPECT_EQ(relay.phase, HttpAnswerPhase::Head);
  EXPECT_GT(out.size(), kLocalQueueCapacity - kMaxAnswerHeadOutput);
  EXPECT_LT(at, flood.size());
}

}  // namespace
}  // namespace router::http_answer_test
