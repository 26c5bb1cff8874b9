"""Two requests through the HTTP proxy with python's http.client, as a strict browser makes
them: the second, for another site and with that site's cookie, goes on the same connection
unless the first answer said that the connection closes.

usage: http_two_requests.py PROXY_PORT FIRST_URL SECOND_URL
Prints one line per answer:

    <status> <will_close> <reused> v<body hex>

where reused is 1 when the request went on the connection of the request before it.
"""
import http.client
import sys

port, first, second = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=100)
reused = 0
for url, headers in ((first, {}), (second, {"Cookie": "session=SECRET"})):
    conn.request("GET", url, headers=headers)
    answer = conn.getresponse()
    body = answer.read()
    print("%d %d %d v%s" % (answer.status, 1 if answer.will_close else 0, reused, body.hex()), flush=True)
    # http.client drops a connection whose answer said it closes, and opens a new one.
    reused = 1 if conn.sock is not None else 0
conn.close()
