"""Reads what a browser received from the HTTP proxy with python's http.client, as an
independent reader of HTTP/1.x answers.

usage: http_browser_model.py IN OUT
IN holds one answer to a GET per line, in hex. OUT gets one line per answer:

    <status> <close> v<body hex>

where close is 1 when http.client will not send another request on the connection after
this answer, and the body is the answer's content as http.client reads it (a chunked body
decoded); or "- <exception name>" when http.client refuses the answer.
"""
import http.client
import io
import sys


class Received:
    """A socket that has received the given bytes and then the end of the stream."""

    def __init__(self, data):
        self.data = data

    def makefile(self, mode, *args, **kwargs):
        return io.BytesIO(self.data)


with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        answer = http.client.HTTPResponse(Received(bytes.fromhex(line.strip())), method="GET")
        try:
            answer.begin()
            body = answer.read()
            out.write("%d %d v%s\n" % (answer.status, 1 if answer.will_close else 0, body.hex()))
        except Exception as e:  # the model reports what http.client makes of the bytes
            out.write("- %s\n" % type(e).__name__)
