// Where a browser's request body ends, on arbitrary bytes (the first input byte chooses the
// framing and a cut, the rest are the browser's bytes after the head): no crash; the body
// takes the same bytes whether they come whole, cut in two, or a byte at a time; it never
// takes more than it is given nor anything once over; a Content-Length body takes exactly
// its length. The head's framing is also read from the bytes as a head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/check.h"
#include "services/http_request_body.h"

namespace {

using fuzz_support::check;

struct Taken {
  std::size_t count = 0;
  router::HttpRequestBody body;
};

// The bytes in pieces of at most `step`, the first ending at `cut`.
Taken take(router::HttpRequestBody body, ByteView bytes, std::size_t cut, std::size_t step) {
  Taken taken;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = at < cut ? cut : std::min(bytes.size(), at + step);
    const ByteView part = bytes.subspan(at, end - at);
    const bool over = router::request_body_over(body);
    const std::size_t n = router::take_request_body(body, part);
    check(n <= part.size());
    check(!over || n == 0);
    taken.count += n;
    if (n < part.size()) {
      check(router::request_body_over(body));
      break;
    }
    at = end;
  }
  taken.body = body;
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView bytes(data + 1, size - 1);
  const std::size_t cut = (data[0] >> 1) % (bytes.size() + 1);
  router::HttpRequestBody body;
  body.framing = data[0] & 1 ? router::HttpBodyFraming::Chunked : router::HttpBodyFraming::Length;
  body.left = data[0] & 1 ? 0 : data[0] >> 1;
  const Taken whole = take(body, bytes, bytes.size(), bytes.size());
  const Taken two = take(body, bytes, cut, bytes.size());
  check(two.count == whole.count && two.body == whole.body);
  if (bytes.size() <= 4096) {
    const Taken single = take(body, bytes, 0, 1);
    check(single.count == whole.count && single.body == whole.body);
  }
  if (!(data[0] & 1)) check(whole.count == std::min<std::size_t>(body.left, bytes.size()));
  (void)router::http_request_body(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));  // no crash
  return 0;
}
