"""Reads header lines with python's http.client, as an independent reader of the grammar
"name: value". For each line given in hex on the command line, prints one line:

    <hex of the name> <hex of the value>

or "-" when http.client does not take the line as one header. The lines are parsed as a
head of their own ("<line>\r\n\r\n"); a header whose value python keeps with trailing blanks
is printed with them stripped, since the value of a field excludes them (RFC 9112 5.1), and
http.client leaves that to its caller.

With --status first, the lines are status lines of an answer, read by the status-line
grammar of RFC 9112 section 4:

    status-line   = HTTP-version SP status-code SP [ reason-phrase ]
    HTTP-version  = "HTTP/" DIGIT "." DIGIT          (case-sensitive; 1.x here)
    status-code   = 3DIGIT
    reason-phrase = 1*( HTAB / SP / VCHAR / obs-text )

with one leniency kept by the HTTP proxy and by common clients alike: the SP before an
absent reason may be left out too ("HTTP/1.1 200"). Each line prints "<code> v<reason hex>",
or "-" when the grammar refuses it. For a line the grammar takes, http.client reads the
answer too and must find the same code (for codes 100 to 999, those it takes); "!" is
printed where it does not.
"""
import email.errors
import http.client
import io
import re
import sys

STATUS_LINE = re.compile(
    rb"HTTP/1\.[0-9] ([0-9]{3})(?: ([\t \x21-\x7e\x80-\xff]*))?\Z"
)


class Received:
    """A socket that has received the given bytes and then the end of the stream."""

    def __init__(self, data):
        self.data = data

    def makefile(self, mode, *args, **kwargs):
        return io.BytesIO(self.data)


def status_line(line):
    match = STATUS_LINE.match(line)
    if match is None:
        return "-"
    code = int(match.group(1))
    reason = match.group(2) or b""
    if 100 <= code <= 999:
        answer = http.client.HTTPResponse(Received(line + b"\r\n\r\n"), method="GET")
        try:
            answer.begin()
        except Exception:  # http.client refused a line the grammar takes
            return "!"
        if answer.status != code:
            return "!"
    return "%d v%s" % (code, reason.hex())


def header_line(line):
    msg = http.client.parse_headers(io.BytesIO(line + b"\r\n\r\n"))
    items = msg.items()
    if len(items) != 1 or msg.defects:
        return "-"
    name, value = items[0]
    return "v" + name.encode("latin-1").hex() + " v" + value.strip(" \t").encode("latin-1").hex()


args = sys.argv[1:]
read = header_line
if args and args[0] == "--status":
    read = status_line
    args = args[1:]
for arg in args:
    print(read(bytes.fromhex(arg)))
