"""The live view's server under hostile clients: half-open requests, too many connections,
requests without the token. A stub stands in for the view (what it serves is test_view.py's)."""

import http.client
import os
import select
import socket
import threading
import time

import pytest

pytest.importorskip("aiohttp")

from zorvel_sdk.view import _server  # noqa: E402

TOKEN = "t0ken-of-this-view"


class StubView:
    def page(self):
        return "<html>the page</html>"

    def assets(self):
        return {}

    def document(self):
        return {}

    def stream(self, query):
        return lambda status: {"data": {}}


@pytest.fixture
def serve():
    """Serves a stub view on loopback with the bounds given; stops every one after the test."""
    servers = []

    def start(token=None, **bounds):
        server = _server.Server("127.0.0.1", 0, token, StubView(), **bounds)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server.server_address[1]

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def connect(port, source="127.0.0.1", send=b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"):
    """A connection from `source` (any 127.x.y.z) that has sent `send`: by default half a request."""
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(send)
    return s


def reply(s, timeout):
    """What the server sends until it closes the connection, or None if it has not within `timeout`."""
    s.settimeout(timeout)
    deadline = time.monotonic() + timeout
    got = b""
    try:
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk
    except socket.timeout:
        pass
    return None


def status(data):
    return int(data.split(b" ", 2)[1]) if data else None


def get_page(port, source="127.0.0.1"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=(source, 0))
    try:
        c.request("GET", "/")
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def fds():
    return len(os.listdir("/proc/self/fd"))


def test_half_open_requests_take_no_thread_and_are_closed_within_the_header_time(serve):
    port = serve(head_seconds=1.5)
    assert get_page(port)[0] == 200
    threads, files = threading.active_count(), fds()
    # 200 connections that never finish their headers, 25 from each of 8 addresses (under the caps).
    held = [connect(port, f"127.0.0.{2 + i % 8}") for i in range(200)]
    try:
        opened = time.monotonic()
        assert select.select(held, [], [], 0.2)[0] == []  # held, not answered yet
        assert threading.active_count() <= threads + _server.POOL_THREADS  # no thread per connection
        assert fds() <= files + 2 * len(held) + 4  # ours and the server's end of each
        started = time.monotonic()
        assert get_page(port) == (200, b"<html>the page</html>")  # the page is answered meanwhile
        assert time.monotonic() - started < 2.0
        answers = [reply(s, max(0.1, opened + 4.0 - time.monotonic())) for s in held]
        assert time.monotonic() - opened >= 1.0  # not before their time
        assert {status(a) for a in answers} == {408}, answers[:3]  # every one answered and closed
    finally:
        for s in held:
            s.close()
    deadline = time.monotonic() + 3
    while fds() > files:  # the server's ends close as it reads ours closing
        assert time.monotonic() < deadline, (fds(), files)
        time.sleep(0.05)


# per-address cap 3, total cap 5: connections held open from these addresses (the last `closed` of
# them closed again), then a whole request from `source`
@pytest.mark.parametrize("held, closed, source, answer", [
    (["127.0.0.2"] * 3, 0, "127.0.0.2", 503),                    # one address's fourth
    (["127.0.0.2"] * 3, 0, "127.0.0.3", 200),                    # another address still gets in
    (["127.0.0.2"] * 3 + ["127.0.0.3"] * 2, 0, "127.0.0.4", 503),  # the sixth in all
    (["127.0.0.2"] * 3, 1, "127.0.0.2", 200),                    # counted while open, not ever
    (["127.0.0.2"] * 3 + ["127.0.0.3"] * 2, 2, "127.0.0.4", 200),
])
def test_connections_beyond_the_caps_are_answered_503_at_once(serve, held, closed, source, answer):
    port = serve(max_per_address=3, max_connections=5, head_seconds=30)
    socks = [connect(port, a) for a in held]
    try:
        assert select.select(socks, [], [], 0.2)[0] == []  # all held
        for s in socks[len(socks) - closed:]:
            s.close()
        deadline = time.monotonic() + 5
        while True:  # the server sees the closes
            extra = connect(port, source, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = reply(extra, 2.0)
            extra.close()
            if status(got) == answer or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert status(got) == answer, got
        if answer == 503:
            assert b"too many connections" in got
    finally:
        for s in socks:
            s.close()


@pytest.mark.parametrize("sent, answer", [
    (b"GET / HTTP/1.1\r\n", 403),                                # no token: the request line alone decides
    (b"GET /?token=WRONG HTTP/1.1\r\n", 403),
    (b"GET /static/view.js HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403),
    (b"GET /doc.json?x=1&token=" + TOKEN.encode() + b"x HTTP/1.1\r\n", 403),
    (b"GET /?token=" + TOKEN.encode() + b" HTTP/1.1\r\nHost: far.example\r\n", None),  # held until the headers end
    (b"GET /" + b"a" * 20_000, 414),                             # no line end within the head's size
    (b"GET /?token=" + TOKEN.encode() + b" HTTP/1.1\r\n" + b"X-Long: yes\r\n" * 2000, 431),
])
def test_a_request_is_judged_as_soon_as_what_it_sent_decides(serve, sent, answer):
    port = serve(TOKEN, head_seconds=30)  # what is answered here is not the header time's doing
    s = connect(port, send=sent)
    try:
        got = reply(s, 2.0 if answer else 0.3)
        if answer is None:
            assert got is None
            s.sendall(b"\r\n")
            got = reply(s, 5.0)
            answer = 200
        assert status(got) == answer, got
        if answer == 403:
            assert b"with its token" in got
    finally:
        s.close()


def test_pages_beyond_the_stream_cap_get_503_and_shutdown_ends_the_open_ones():
    server = _server.Server("127.0.0.1", 0, None, StubView(), max_streams=2)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    port = server.server_address[1]
    streams = []
    try:
        for expected in (200, 200, 503):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/stream")
            r = c.getresponse()
            assert r.status == expected
            if expected == 200:
                assert r.fp.readline()  # the stream is running
            streams.append((c, r))
        started = time.monotonic()
        server.shutdown()
        serving.join(5)
        assert not serving.is_alive() and time.monotonic() - started < 3.0
        for _, r in streams[:2]:
            r.fp.read()  # ended by the server (the reads are bounded by the connection's timeout)
    finally:
        server.server_close()
        for c, _ in streams:
            c.close()
