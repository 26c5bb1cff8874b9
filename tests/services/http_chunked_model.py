"""Finds where a chunked body ends with python's http.client, as an independent reader of
the chunk framing.

usage: http_chunked_model.py IN OUT
IN holds one case per line, in hex: a chunked body followed by other bytes. OUT gets one
line per case:

    <end> v<content hex>

where end is the number of bytes http.client read as the body (chunks, last chunk and
trailer section) and content is the data of the chunks; or "- <exception name>" when
http.client refuses the body.
"""
import http.client
import io
import sys

HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


class Kept(io.BytesIO):
    """Bytes that stay readable (and tell where reading stopped) after http.client closes them."""

    def close(self):
        pass


class Received:
    def __init__(self, data):
        self.file = Kept(data)

    def makefile(self, mode, *args, **kwargs):
        return self.file


with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        sock = Received(HEAD + bytes.fromhex(line.strip()))
        answer = http.client.HTTPResponse(sock, method="GET")
        try:
            answer.begin()
            content = answer.read()
            out.write("%d v%s\n" % (sock.file.tell() - len(HEAD), content.hex()))
        except Exception as e:  # the model reports what http.client makes of the bytes
            out.write("- %s\n" % type(e).__name__)
