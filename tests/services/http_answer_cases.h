/*
 * Holds the cases for the HTTP proxy's answer relay: what a site sends, exactly what the browser
 * must receive, and the body python's http.client reads from that. Across the cases the relay
 * gives a final head Connection: close right after the status line. It drops the headers that
 * would keep the connection open or that Connection names, rewrites line ends as CR LF and passes
 * the body bytes untouched. bad_gateway_page builds the proxy's 502 answer for comparison with
 * what the proxy sends.
 */
#pragma once
// Answers of a site and the bytes the browser gets for them through the HTTP proxy: the
// table run on the answer relay alone, in every split of the site's bytes, and through
// whole routers, for a site on another router and for one on the proxy's own.
#include <optional>
#include <string>
#include <vector>

namespace router::http_answer_test {

// browser covers every byte up to the close, so a row fails on any byte added, dropped or
// reordered, not only on a wrong header.
struct AnswerCase {
  const char* name;
  std::string site;     // what the site sends, then it closes
  std::string browser;  // what the browser receives before the close
  // The content python's http.client reads from it; none where http.client does not read
  // such an answer (it takes any 1xx but 100 for the final one).
  std::optional<std::string> body;
};

// The proxy's 502 page with this message, written out by hand.
inline std::string bad_gateway_page(const std::string& message) {
  // Content-Length is counted from body, trailing newline included, so the message can change
  // without the number being edited by hand.
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>502 Bad Gateway</title></head><body><h1>502 Bad "
      "Gateway</h1><p>" +
      message + "</p><hr><small>ondrel-i2p HTTP Proxy</small></body></html>\n";
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Header rules the rows fix. Connection options match case-insensitively as whole names:
// Connection: X-Foo drops X-Foo and x-foo but keeps X-Foobar, and empty options between commas
// count for nothing. Options may come before or after the header they drop, and across several
// Connection headers. Folded lines join their header with one space, and a lone CR becomes a
// space. A line with a blank before the colon, no valid name, or a NUL, VT or DEL byte is dropped
// together with its continuations.
inline std::vector<AnswerCase> answer_cases() {
  using namespace std::string_literals;
  // Interim 100 and 103 heads pass without their Connection header and gain no Connection: close.
  // 101 counts as final, so it gets Connection: close, and what follows it passes as it is. A head
  // may end in LF CR LF, and LF-only head lines come out as CR LF while the body keeps its LF.
  // Chunked bodies, extensions and trailers included, are relayed byte for byte.
  return {
      {"HTTP/1.1 without a Connection header",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"Connection: keep-alive and Keep-Alive",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=100\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"headers a Connection header names",
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, X-Foo\r\nX-Foo: bar\r\nX-Foobar: kept\r\nx-foo: again\r\n"
       "Content-Length: 3\r\n\r\nfoo",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Foobar: kept\r\nContent-Length: 3\r\n\r\nfoo", "foo"},
      {"a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "hello, world"},
      {"a body with blank lines and header-like lines",
       "HTTP/1.1 200 OK\r\nContent-Length: 41\r\n\r\nline\r\n\r\nConnection: keep-alive\n\nHTTP/1.1 ",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 41\r\n\r\n"
       "line\r\n\r\nConnection: keep-alive\n\nHTTP/1.1 ",
       "line\r\n\r\nConnection: keep-alive\n\nHTTP/1.1 "},
      {"Proxy-Connection, and options in any case over two Connection headers",
       "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nCONNECTION: X-Trace\r\nx-trace: 1\r\n"
       "connection: close, \t , Server\r\nServer: tiny\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.0 with LF line ends",  //
       "HTTP/1.0 200 OK\nServer: tiny\nContent-Length: 5\n\nbody\n",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nServer: tiny\r\nContent-Length: 5\r\n\r\nbody\n", "body\n"},
      {"a head ending in LF CR LF",  //
       "HTTP/1.1 200 OK\r\nContent-Length: 4\n\r\nbody",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody", "body"},
      {"100 Continue before the answer",
       "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 4\r\n\r\ndone",
       "done"},
      {"folded lines go with their header, joined by one space",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive,\r\n X-Folded\r\nX-Folded: 1\r\nX-Other: a\r\n\t \tb\r\n"
       "Content-Length: 1\r\n\r\nf",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Other: a b\r\nContent-Length: 1\r\n\r\nf", "f"},
      {"a CR inside a line becomes a space; a blank before the colon drops the line",
       "HTTP/1.1 200 OK\r\nX-A: 1\rConnection: keep-alive\r\nConnection : keep-alive\r\nContent-Length: 1\r\n\r\nc",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1 Connection: keep-alive\r\nContent-Length: 1\r\n\r\nc", "c"},
      {"a status line without a reason, and a line without a colon",
       "HTTP/1.1 200\r\nno colon here\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", "hi"},
      {"lines that are not name: value, each dropped with the lines that continue it",
       "HTTP/1.1 200 OK\r\n folds the status line\r\nContent-Length: 2\r\nX Y: z\r\n continued\r\n"
       "X-Ok: 1\r\n: no name\r\nX-(bad): 1\r\nX-Nul: a\0b\r\nX-Vt: a\vno colon\r\nX-Del: \x7f\r\n"
       "X-Bin: \xc3\x85 kept\r\n\r\nhi"s,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\nX-Ok: 1\r\nX-Bin: \xc3\x85 kept\r\n\r\nhi", "hi"},
      {"options repeated, in any case, before and after the headers they name",
       "HTTP/1.1 200 OK\r\nX-E: 5\r\nConnection: X-A, x-a, X-B,X-B , x-A,x-e\r\nX-A: 1\r\nx-b: 2\r\n"
       "X-AB: kept\r\nX-: kept\r\nConnection: X-C\r\nX-C: 3\r\nx-c: 4\r\nX-D: kept\r\nContent-Length: 1\r\n\r\nz",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-AB: kept\r\nX-: kept\r\nX-D: kept\r\nContent-Length: 1\r\n\r\nz",
       "z"},
      {"103 Early Hints before the answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nConnection: keep-alive\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       std::nullopt},
      {"101 is a final head: what follows passes as it is",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       std::nullopt},
  };
}

}  // namespace router::http_answer_test
