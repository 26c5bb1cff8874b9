// The body a browser's request declares, and where it ends: the framing a head asks for
// (a table), the chunk framing's end checked against python's http.client
// (tests/services/http_chunked_model.py) on generated bodies fed whole, in two and a byte
// at a time, and broken framing and its bounds (a table).
#include "services/http_request_body.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/text.h"
#include "tests/services/proxy_test_support.h"

namespace router {
namespace {

HttpRequestBody length(std::uint64_t n) { return {.framing = HttpBodyFraming::Length, .left = n}; }
HttpRequestBody chunked() { return {.framing = HttpBodyFraming::Chunked}; }

// A rewritten head as the proxy writes it, with these header lines.
std::string head_with(std::string_view lines) {
  return "POST /form HTTP/1.1\r\nHost: x.i2p\r\n" + std::string(lines) +
         "User-Agent: ZEZI/6.66 (AN/ON)\r\nConnection: close\r\n\r\n";
}

TEST(HttpRequestBody, TheHeadDeclaresTheBodyOrIsRefused) {
  struct Case {
    const char* lines;
    std::optional<HttpRequestBody> expected;
  };
  const std::vector<Case> cases = {
      {"", HttpRequestBody{}},
      {"Content-Length: 0\r\n", length(0)},
      {"Content-Length: 10\r\n", length(10)},
      {"content-LENGTH: 007\r\n", length(7)},
      {"Content-Length: 10\r\nX: y\r\nContent-Length: 10\r\n", length(10)},
      {"Content-Length: 18446744073709551615\r\n", length(UINT64_MAX)},
      {"Transfer-Encoding: chunked\r\n", chunked()},
      {"Transfer-Encoding: CHUNKED\r\n", chunked()},
      {"Transfer-Encoding: gzip, chunked\r\n", chunked()},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked()},
      {"Transfer-Encoding: gzip,\t chunked , \r\n", chunked()},
      // A body whose end cannot be found as the site would find it.
      {"Content-Length: 10\r\nContent-Length: 11\r\n", std::nullopt},
      {"Content-Length: 10, 10\r\n", std::nullopt},
      {"Content-Length: +10\r\n", std::nullopt},
      {"Content-Length: 1 0\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: 0x10\r\n", std::nullopt},
      {"Content-Length: 18446744073709551616\r\n", std::nullopt},
      {"Content-Length: abc\r\nContent-Length: 5\r\n", std::nullopt},
      {"Transfer-Encoding: gzip\r\n", std::nullopt},
      {"Transfer-Encoding: chunked, gzip\r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Transfer-Encoding: \r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", std::nullopt},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http_request_body(head_with(c.lines)), c.expected) << c.lines;
  // The request line is no header, whatever it holds.
  EXPECT_EQ(http_request_body("Content-Length: 5 / HTTP/1.1\r\nHost: x.i2p\r\n\r\n"), HttpRequestBody{});
}

// Bytes fed in the given pieces; how many of them the body took, and whether it is over.
struct Taken {
  std::size_t count = 0;
  bool over = false;

  friend bool operator==(const Taken&, const Taken&) = default;
};
Taken feed_pieces(HttpRequestBody body, const std::vector<std::string_view>& pieces) {
  Taken taken;
  for (const std::string_view part : pieces) {
    const std::size_t n = take_request_body(body, as_bytes(part));
    taken.count += n;
    if (n < part.size()) break;  // the rest is not the body's, and neither is what follows
  }
  taken.over = request_body_over(body);
  return taken;
}

// The bytes in pieces of `piece` bytes.
Taken feed(const HttpRequestBody& body, std::string_view bytes, std::size_t piece) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.push_back(bytes.substr(at, piece));
  return feed_pieces(body, pieces);
}

TEST(HttpRequestBody, ALengthTakesThatManyBytes) {
  EXPECT_EQ(feed(length(0), "GET / HTTP/1.1", 1), (Taken{0, true}));
  EXPECT_EQ(feed(length(5), "helloGET /", 3), (Taken{5, true}));
  EXPECT_EQ(feed(length(5), "hel", 1), (Taken{3, false}));
  EXPECT_EQ(feed(HttpRequestBody{}, "GET / HTTP/1.1", 4), (Taken{0, true}));
}

// A chunked body: hex sizes in either case with leading zeros, extensions, data holding
// line ends, trailers, and the next request behind it.
std::string generated_body(std::mt19937& rng) {
  const std::string hex = "0123456789abcdefABCDEF";
  std::string out;
  const int chunks = static_cast<int>(rng() % 5);
  for (int i = 0; i <= chunks; ++i) {
    const std::size_t size = i == chunks ? 0 : 1 + rng() % 300;
    std::ostringstream digits;
    digits << std::string(rng() % 3, '0') << std::hex << size;
    std::string size_text = digits.str();
    if (rng() % 2) {
      for (char& c : size_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    out += size_text;
    if (rng() % 3 == 0) out += rng() % 2 ? ";name=value" : " ;ext";
    out += "\r\n";
    for (std::size_t k = 0; k < size; ++k) out += "ab\r\n\0Z"[rng() % 6];
    if (size > 0) out += "\r\n";
  }
  for (int t = static_cast<int>(rng() % 3); t > 0; --t) out += "X-Trailer-" + std::to_string(t) + ": v\r\n";
  out += "\r\n";
  return out;
}

TEST(HttpRequestBody, TheChunkedBodyEndsWherePythonsHttpClientEndsIt) {
  std::mt19937 rng(62);
  std::vector<std::string> cases;
  for (int i = 0; i < 300; ++i) cases.push_back(generated_body(rng) + "GET http://victim.i2p/ HTTP/1.1\r\n\r\n");
  const proxy_test::ScratchDir dir("chunked_model");
  std::string in;
  for (const std::string& c : cases) in += encoding::hex_encode(as_bytes(c)) + "\n";
  proxy_test::write_file(dir / "in.txt", in);
  ASSERT_TRUE(proxy_test::run_python(ONDREL_SOURCE_DIR "/tests/services/http_chunked_model.py",
                                     (dir / "in.txt").string() + " " + (dir / "out.txt").string()));
  std::istringstream model(proxy_test::read_file(dir / "out.txt"));
  for (const std::string& c : cases) {
    std::string end, content;
    ASSERT_TRUE(model >> end >> content);
    ASSERT_NE(end, "-") << content << " " << encoding::hex_encode(as_bytes(c));
    const Taken expected{static_cast<std::size_t>(std::stoul(end)), true};
    EXPECT_EQ(feed(chunked(), c, c.size()), expected) << c;
    EXPECT_EQ(feed(chunked(), c, 1), expected) << c;
    const std::size_t cut = rng() % c.size();
    const Taken two = feed_pieces(chunked(), {std::string_view(c).substr(0, cut), std::string_view(c).substr(cut)});
    EXPECT_EQ(two, expected) << c << " cut at " << cut;
  }
}

// Broken framing ends the body at the byte before the fault; the bounds of a size line and
// of the trailer section hold to the byte.
TEST(HttpRequestBody, BrokenChunkFramingEndsTheBodyBeforeTheFault) {
  const std::string line_fits = "1;" + std::string(kMaxChunkLineBytes - 3, 'e') + "\r\n";
  const std::string line_over = "1;" + std::string(kMaxChunkLineBytes - 2, 'e') + "\r\n";
  std::string trailers;
  while (trailers.size() < 60000) trailers += "X-T: 1234\r\n";
  const std::string pad = std::string(kMaxChunkTrailerBytes - 2 - trailers.size() - 5, 'p');
  const std::string trailer_fits = "0\r\n" + trailers + "X: " + pad + "\r\n\r\n";
  const std::string trailer_over = "0\r\n" + trailers + "X: " + pad + "p\r\n\r\n";
  struct Case {
    std::string bytes;
    Taken expected;
  };
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", {15, true}},
      {"0\r\n\r\n", {5, true}},
      {"0\r\nX: 1\r\n\r\nnext", {11, true}},
      {"x\r\n", {0, true}},
      {"\r\n", {0, true}},
      {";ext\r\n", {0, true}},
      {"-5\r\n", {0, true}},
      {"5\nhello\n0\n\n", {1, true}},  // line ends are CR LF
      {"5\r\nhelloXY", {8, true}},     // no CR LF after the data
      {"5\r\nhello\rX", {9, true}},
      {"0\r\nX: 1\n\n", {7, true}},
      {"0\r\n\rX", {4, true}},
      {"0\r\nX: a\x01\r\n\r\n", {7, true}},      // a control character in a trailer line
      {"1;a\x0b\r\n", {3, true}},                // and in an extension
      {"1;a\tb\r\nx\r\n", {10, false}},          // a tab is no control character here
      {"ffffffffffffffff\r\nabc", {21, false}},  // 16 digits, the most a size has
      {"0000000000000001\r\nx\r\n", {21, false}},
      {"10000000000000000\r\n", {16, true}},
      {line_fits + "x\r\n", {line_fits.size() + 3, false}},
      {line_over, {kMaxChunkLineBytes, true}},
      {trailer_fits + "next", {trailer_fits.size(), true}},
      {trailer_over, {3 + kMaxChunkTrailerBytes, true}},
  };
  ASSERT_EQ(line_fits.size(), kMaxChunkLineBytes + 1);
  ASSERT_EQ(trailer_fits.size(), 3 + kMaxChunkTrailerBytes);
  for (const Case& c : cases) {
    EXPECT_EQ(feed(chunked(), c.bytes, c.bytes.size()), c.expected) << c.bytes.substr(0, 40);
    EXPECT_EQ(feed(chunked(), c.bytes, 1), c.expected) << c.bytes.substr(0, 40);
  }
}

// What a bridge just read from the browser: the bytes after the body go, those before the
// read stay; a bridge without a request (SAM) keeps everything.
TEST(HttpRequestBody, KeepRequestBodyDropsWhatFollowsTheBodyFromTheReadOn) {
  ByteQueue queue;
  queue.append(as_bytes("earlier:abcdefGET /"));
  std::optional<HttpRequestBody> body = length(6);
  keep_request_body(body, queue, 8);
  EXPECT_EQ(std::string(queue.front().begin(), queue.front().end()), "earlier:abcdef");
  EXPECT_TRUE(request_body_over(*body));
  keep_request_body(body, queue, 14);
  queue.append(as_bytes("more"));
  keep_request_body(body, queue, 14);
  EXPECT_EQ(std::string(queue.front().begin(), queue.front().end()), "earlier:abcdef");

  std::optional<HttpRequestBody> none;
  keep_request_body(none, queue, 0);
  EXPECT_EQ(queue.size(), 14u);
}

}  // namespace
}  // namespace router
