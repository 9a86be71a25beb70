"""The WebSocket client against a scriptable peer on loopback."""

import base64
import os
import queue
import socket
import struct
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import WAIT, Queues, drain, end_signal, run_python
from peer import Peer

from zorvel_sdk import _sdk
from zorvel_sdk.simulator.wsproto import BINARY, CLOSE, PING, PONG, TEXT

MOD = "urn:zorvel.net/module/d1/eeg"
FLD = "urn:zorvel.net/field/d1/eeg/ch1"


def text(s: str) -> bytes:
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_handshake_carries_exactly_the_standard_headers(queues, peer):
    _sdk.connect_websocket(queues.connection(f"ws://localhost:{peer.port}/path/x?y=1"))
    hs = peer.wait_connection().handshake
    assert (hs.method, hs.target) == ("GET", "/path/x?y=1")
    assert sorted(k.lower() for k, _ in hs.headers) == [
        "connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"]
    assert hs.header("host") == f"localhost:{peer.port}"  # the port, as it is not the default
    assert hs.header("upgrade").lower() == "websocket"
    assert hs.header("connection").lower() == "upgrade"
    assert hs.header("sec-websocket-version") == "13"
    assert len(base64.b64decode(hs.header("sec-websocket-key"), validate=True)) == 16
    queues.request.put(None)
    end_signal(queues)


REQUESTS = [
    (_sdk.Request([1, 2, 3, 4], "listdevices"), bytes.fromhex("00000000 0400000000000000 01020304 08000000 00")),
    (_sdk.Request([], "leave", urn=MOD), None),  # Leave is never sent
    (_sdk.Request([9], "join", urn=MOD), bytes.fromhex("00000000 0100000000000000 09 05000000 01 00000000") + text(MOD)),
    (_sdk.Request([], "subscribe", sub=_sdk.Subscription(MOD, 4294967295, [FLD], True)),
     bytes.fromhex("00000000 0000000000000000 03000000 01 01000000") + text(MOD)
     + bytes.fromhex("ffffffff 0100000000000000") + text(FLD) + b"\x01"),
    (_sdk.Request([7], "metadatasubscribe", meta=_sdk.MetadataSubscription(MOD)),
     bytes.fromhex("00000000 0100000000000000 07 09000000 01 02000000") + text(MOD)),
    (_sdk.Request([], "listmetadata"), bytes.fromhex("00000000 0000000000000000 0a000000 00")),
]


def test_messages_become_masked_frames_in_order(session):
    expected = []
    for request, encoded in REQUESTS[:1] + REQUESTS[2:]:
        session.put(_sdk.request_message(request))
        expected.append((BINARY, encoded))
    msg = _sdk.text_message('{"cmd": "é"}')
    session.put(msg)
    session.put(msg)  # the same object twice goes twice
    session.put(_sdk.Request([1], "join"))  # not a message: dropped
    session.put(b"bytes")
    session.put(_sdk.text_message(""))
    expected += [(TEXT, '{"cmd": "é"}'.encode())] * 2 + [(TEXT, b"")]
    frames = session.peer_conn.wait_frames(len(expected))
    assert [(f.opcode, f.payload) for f in frames] == expected
    assert all(f.masked and f.fin for f in frames)
    assert len(frames[0].payload) == 21
    assert drain(session.queues.response, 0.1) == []


def test_every_message_leaves_as_one_masked_frame_whatever_its_size(session):
    rid = bytes(range(256)) * 273 + bytes(112)  # 70,000 bytes
    session.put(_sdk.request_message(_sdk.Request(rid, "listdevices")))
    session.put(_sdk.text_message("é" * 35_000))
    frames = session.peer_conn.wait_frames(2)
    encoded = bytes(4) + len(rid).to_bytes(8, "little") + rid + bytes.fromhex("08000000 00")
    assert [(f.opcode, f.fin, f.masked, f.payload) for f in frames] == [
        (BINARY, True, True, encoded), (TEXT, True, True, ("é" * 35_000).encode())]
    assert drain(session.queues.response, 0.1) == []


@pytest.mark.parametrize("closing", [_sdk.request_message(REQUESTS[1][0]), None])
def test_leave_and_the_end_marker_close_with_a_close_frame_after_what_was_queued(queues, peer, closing):
    c = queues.connection(peer.url)
    _sdk.connect_websocket(c)
    conn = peer.wait_connection()
    queues.request.put(_sdk.text_message("before"))
    queues.request.put(closing)
    conn.wait_closed()
    assert [(f.opcode, f.payload) for f in conn.frames] == [(TEXT, b"before"), (CLOSE, (1000).to_bytes(2, "big"))]
    end_signal(queues)
    assert c._end_reason == "closed by the client"
    for q in queues[1:]:
        assert drain(q) == []
    queues.request.put(None)


@pytest.mark.parametrize("url", ["ftp://127.0.0.1:{port}/",
                                 "ws://127.0.0.1:{unused}/", "ws://127.0.0.1:99999/", "ws://:80/", "ws:/x"])
def test_unconnectable_urls_end_once_and_quietly(queues, peer, capfd, url):
    _sdk.connect_websocket(queues.connection(url.format(port=peer.port, unused=unused_port())))
    end_signal(queues)
    for q in queues[1:]:
        assert drain(q) == []
    assert peer.connections == []
    assert capfd.readouterr() == ("", "")
    queues.request.put(None)


def test_a_peer_that_never_answers_the_handshake_times_out(queues):
    p = Peer(hold_handshake=True)
    try:
        start = time.monotonic()
        c = queues.connection(p.url)
        _sdk.connect_websocket(c)
        end_signal(queues)
        assert 4.0 < time.monotonic() - start < 8.0
        assert c._end_reason == "handshake timed out after 5 s"
        for q in queues[1:]:
            assert drain(q) == []
    finally:
        queues.request.put(None)
        p.stop()


def test_a_bad_upgrade_answer_fails_the_handshake(queues):
    p = Peer(answer_handshake=b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    try:
        _sdk.connect_websocket(queues.connection(p.url))
        end_signal(queues)
    finally:
        queues.request.put(None)
        p.stop()


def test_pings_are_answered_and_the_connection_goes_on(session):
    session.peer_conn.ping(b"are you there")
    frames = session.peer_conn.wait_frames(1)
    assert (frames[0].opcode, frames[0].payload, frames[0].masked) == (PONG, b"are you there", True)
    session.put(_sdk.text_message("still here"))
    assert session.peer_conn.wait_frames(2)[1].payload == b"still here"


def test_a_close_from_the_server_is_answered_and_ends_the_connection(session):
    session.peer_conn.close(1001)
    end_signal(session.queues)
    frames = session.peer_conn.wait_frames(1)
    assert (frames[0].opcode, frames[0].payload) == (CLOSE, (1001).to_bytes(2, "big"))


def test_undecodable_frames_are_reported_and_the_connection_goes_on(session, capfd):
    conn = session.peer_conn
    conn.send_binary(b"\x09\x00\x00\x00")
    conn.send_text("not json")
    conn.send_text('{"Chat": 5}')
    deadline = time.monotonic() + WAIT
    err = ""
    while "StreamHandler" not in err and time.monotonic() < deadline:
        err += capfd.readouterr().err
        time.sleep(0.01)
    assert err == "Could not decode incoming packet in StreamHandler!\n"
    session.put(_sdk.text_message("alive"))
    assert conn.wait_frames(1)[0].payload == b"alive"
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("bad", [
    lambda c: c.send(BINARY, b"x", mask=b"abcd"),  # servers must not mask
    lambda c: c.send(0x3, b"x"),                   # reserved opcode
    lambda c: c.send(BINARY, b"x", rsv=1),         # no extension was agreed
    lambda c: c.send(0x0, b"x"),                   # continuation without a start
])
def test_protocol_errors_are_reported_and_end_the_connection(session, capfd, bad):
    bad(session.peer_conn)
    end_signal(session.queues)
    assert capfd.readouterr().err.startswith("Frame error! ")


def test_a_peer_vanishing_mid_frame_ends_the_connection(session, capfd):
    session.peer_conn.send_raw(bytes([0x82, 126, 0x10, 0x00]) + b"partial")
    time.sleep(0.05)
    session.peer_conn.drop()
    end_signal(session.queues)
    assert "Frame error" not in capfd.readouterr().out


def test_requests_after_the_connection_ended_are_discarded(session):
    session.peer_conn.drop()
    end_signal(session.queues)
    session.put(_sdk.text_message("into the void"))
    time.sleep(0.1)
    assert session.queues.request.empty()


class TestEndReason:
    """Every ending has a reason in plain words on Connection._end_reason; nothing is printed for it."""

    @pytest.mark.parametrize("url, reason", [
        ("ws://127.0.0.1:{unused}/", "connection refused by 127.0.0.1:{unused}"),
        ("wss://127.0.0.1:{unused}/", "connection refused by 127.0.0.1:{unused}"),
        ("ftp://127.0.0.1:{port}/", 'unsupported URL scheme "ftp"'),
        ("not a url", 'invalid URL "not a url"'),
        ("ws://127.0.0.1:99999/", 'invalid URL "ws://127.0.0.1:99999/"'),
    ])
    def test_connections_that_never_open(self, queues, peer, capfd, url, reason):
        unused = unused_port()
        c = queues.connection(url.format(port=peer.port, unused=unused))
        assert c._end_reason is None
        _sdk.connect_websocket(c)
        end_signal(queues)
        assert c._end_reason == reason.format(port=peer.port, unused=unused)
        assert capfd.readouterr() == ("", "")
        queues.request.put(None)

    def test_requests_in_flight_when_the_connect_fails_leave_its_reason(self):
        # The request thread finds the socket side gone while forwarding: the
        # ending is still the socket's own, never a generic one.
        unused = unused_port()
        for _ in range(20):
            qs = Queues(*(queue.Queue() for _ in range(6)))
            for _ in range(2000):
                qs.request.put(_sdk.text_message("x"))
            c = qs.connection(f"ws://127.0.0.1:{unused}/")
            _sdk.connect_websocket(c)
            end_signal(qs)
            qs.request.put(None)
            assert c._end_reason == f"connection refused by 127.0.0.1:{unused}"

    @pytest.mark.parametrize("answer, reason", [
        (b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "handshake refused: HTTP 403 Forbidden"),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "handshake refused: HTTP 200 OK"),
    ])
    def test_refused_handshakes(self, queues, answer, reason):
        p = Peer(answer_handshake=answer)
        try:
            c = queues.connection(p.url)
            _sdk.connect_websocket(c)
            end_signal(queues)
            assert c._end_reason == reason
        finally:
            queues.request.put(None)
            p.stop()

    @pytest.mark.parametrize("end, reason", [
        (lambda c: c.close(1009), "server closed the connection: 1009 message too big"),
        (lambda c: c.send(CLOSE, (1001).to_bytes(2, "big") + b"restarting"),
         "server closed the connection: 1001 going away (restarting)"),
        (lambda c: c.send(CLOSE, b""), "server closed the connection: no status code"),
        (lambda c: c.reset(), "connection reset by peer"),
        (lambda c: c.drop(), "connection closed by the server without a Close frame"),
    ])
    def test_endings_by_the_server(self, session, end, reason):
        end(session.peer_conn)
        end_signal(session.queues)
        assert session.connection._end_reason == reason

    def test_a_protocol_error_names_itself(self, session, capfd):
        session.peer_conn.send(0x3, b"x")
        end_signal(session.queues)
        assert session.connection._end_reason.startswith("protocol error: ")
        assert capfd.readouterr().err.startswith("Frame error! ")

    def test_the_latest_ending_counts_and_the_attribute_is_read_only(self, queues, peer):
        c = queues.connection(peer.url)
        _sdk.connect_websocket(c)
        peer.wait_connection().close(1000)
        end_signal(queues)
        assert c._end_reason == "server closed the connection: 1000 normal closure"
        queues.request.put(None)
        _sdk.connect_websocket(c)
        peer.wait_connection(index=1)
        queues.request.put(None)
        end_signal(queues)
        assert c._end_reason == "closed by the client"
        with pytest.raises(AttributeError):
            c._end_reason = "x"


# A client in its own process, with its address space limited once connected.
LIMITED_CLIENT = """
import queue, resource, sys
from zorvel_sdk import _sdk
qs = [queue.Queue() for _ in range(6)]
c = _sdk.Connection(sys.argv[1], *qs)
_sdk.connect_websocket(c)
size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
limit = min(size + int(sys.argv[2]), 2_500_000_000)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
print("limited", flush=True)
assert qs[5].empty() and qs[1].get(timeout=60) is None
print(c._end_reason, flush=True)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs its address space")
class TestHostileSizes:
    def run(self, peer, headroom: int, feed) -> str:
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LIMITED_CLIENT), peer.url, str(headroom)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            conn = peer.wait_connection()
            assert child.stdout.readline() == "limited\n"
            feed(conn)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
        assert (child.returncode, err) == (0, "")
        return out.strip()

    def test_a_message_announced_beyond_the_limit_ends_the_connection(self, peer):
        def announce_3_gib(conn):
            conn.send_raw(bytes([0x82, 127]) + (3 << 30).to_bytes(8, "big") + bytes(300_000))

        reason = self.run(peer, 2_500_000_000, announce_3_gib)
        # The server's answer to our Close waits behind the rest of its 3 GiB frame, never read.
        assert reason == ("message of 3221225472 bytes exceeds the limit of 1073741824 (the closing handshake timed "
                          "out: no answer to the client's Close within 5 s)")
        conn = peer.connections[0]
        conn.wait_closed()
        assert [(f.opcode, f.payload[:2]) for f in conn.frames] == [(CLOSE, (1009).to_bytes(2, "big"))]

    def test_running_out_of_memory_on_the_websocket_thread_is_an_ordinary_ending(self, peer):
        def grow_until_refused(conn):
            chunk = bytes(1 << 20)
            try:
                conn.send(BINARY, chunk, fin=False)
                for _ in range(1000):
                    if conn.closed:
                        return
                    conn.send(0x0, chunk, fin=False)
            except (ConnectionError, OSError):
                pass

        assert self.run(peer, 400_000_000, grow_until_refused) == "out of memory"


class TestKeepalive:
    """With keepalive K, a silent server is pinged after K/2 and given up after K."""

    K = 0.6

    def test_a_server_that_never_answers_is_given_up(self, queues, peer, capfd):
        c = queues.connection(peer.url)
        _sdk._connect_websocket(c, keepalive=self.K)
        conn = peer.wait_connection()
        started = time.monotonic()
        end_signal(queues)
        waited = time.monotonic() - started
        assert c._end_reason == "no answer from the server for 0.6 s"
        assert self.K * 0.9 <= waited < self.K + 2.0
        pings = [f for f in conn.frames if f.opcode == PING]
        assert len(pings) == 1 and pings[0].masked
        assert capfd.readouterr() == ("", "")
        queues.request.put(None)

    def test_an_answering_server_keeps_the_connection(self, queues):
        p = Peer(answer_pings=True)
        try:
            c = queues.connection(p.url)
            _sdk._connect_websocket(c, keepalive=self.K)
            conn = p.wait_connection()
            time.sleep(4 * self.K)
            assert c._end_reason is None
            # Pings go only while the server is silent: about one per K/2.
            pings = [f for f in conn.frames if f.opcode == PING]
            assert 3 <= len(pings) <= 9
            queues.request.put(_sdk.text_message("still here"))
            deadline = time.monotonic() + WAIT
            while not any(f.opcode == TEXT for f in conn.frames) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert [f.payload for f in conn.frames if f.opcode == TEXT] == [b"still here"]
        finally:
            queues.request.put(None)
            end_signal(queues)
            p.stop()
        assert c._end_reason == "closed by the client"

    def test_data_counts_as_an_answer(self, queues, peer):
        c = queues.connection(peer.url)
        _sdk._connect_websocket(c, keepalive=self.K)
        conn = peer.wait_connection()
        deadline = time.monotonic() + 4 * self.K
        while time.monotonic() < deadline:
            conn.send_text('{"Chat": "tick"}')
            time.sleep(self.K / 6)
        assert c._end_reason is None
        queues.request.put(None)
        end_signal(queues)

    @pytest.mark.parametrize("value, error", [
        (-1.0, ValueError), (float("nan"), ValueError), (float("inf"), ValueError), ("1", TypeError),
    ])
    def test_bad_values_are_refused(self, queues, value, error):
        with pytest.raises(error):
            _sdk._connect_websocket(queues.connection(), keepalive=value)

    def test_without_keepalive_a_silent_server_is_kept(self, session):
        time.sleep(1.0)
        assert session.connection._end_reason is None
        assert not [f for f in session.peer_conn.frames if f.opcode == PING]


def close_code(frame) -> int:
    return int.from_bytes(frame.payload[:2], "big")


class TestBothEnds:
    """The opening and the closing handshake as RFC 6455 has them, with servers that take their time."""

    @pytest.mark.parametrize("extra, reason", [
        ("Sec-WebSocket-Extensions: permessage-deflate\r\n",
         "handshake failed: the server chose an extension the client did not offer (permessage-deflate)"),
        ("Sec-WebSocket-Protocol: chat\r\n",
         "handshake failed: the server chose a subprotocol the client did not offer (chat)"),
    ])
    def test_an_answer_choosing_what_was_not_offered_fails_the_handshake(self, queues, capfd, extra, reason):
        p = Peer(extra_headers=extra)
        try:
            c = queues.connection(p.url)
            _sdk.connect_websocket(c)
            end_signal(queues)
            assert c._end_reason == reason
            assert capfd.readouterr() == ("", "")
        finally:
            queues.request.put(None)
            p.stop()

    @pytest.mark.parametrize("begin, reason", [
        (lambda qs, conn: qs.request.put(None), "closed by the client"),
        (lambda qs, conn: conn.close(1000), "server closed the connection: 1000 normal closure"),
    ])
    def test_a_server_holding_tcp_after_the_close_is_let_go_soon(self, queues, peer, begin, reason):
        # The peer answers a Close but leaves TCP to the client, as a server may.
        c = queues.connection(peer.url)
        _sdk.connect_websocket(c)
        conn = peer.wait_connection()
        queues.request.put(_sdk.text_message("open"))  # sent once the connection is open
        conn.wait_frames(1)
        started = time.monotonic()
        begin(queues, conn)
        end_signal(queues)
        assert time.monotonic() - started < 3.0
        assert c._end_reason == reason
        assert [f.opcode for f in conn.frames] == [TEXT, CLOSE]
        conn.wait_closed()
        queues.request.put(None)

    @pytest.mark.parametrize("bad, code, reason", [
        # A control frame may not carry more than 125 bytes.
        (lambda c: c.send(PING, b"x" * 126), 1002, "protocol error: "),
        # A 64-bit length must have its most significant bit clear.
        (lambda c: c.send_raw(bytes([0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 4]) + b"abcd"), 1002,
         "protocol error: a frame length with its most significant bit set"),
        # UTF-8 cut short at the end of a text message, ended by an empty continuation.
        (lambda c: (c.send(TEXT, b'{"Chat": "\xc3', fin=False), c.send(0x0, b"")), 1007,
         "invalid UTF-8 in a text message from the server"),
    ])
    def test_failing_the_connection_is_bounded_and_says_why(self, queues, capfd, bad, code, reason):
        # The peer never answers the client's Close nor closes TCP.
        p = Peer(answer_close=False)
        try:
            c = queues.connection(p.url)
            _sdk.connect_websocket(c)
            conn = p.wait_connection()
            queues.request.put(_sdk.text_message("open"))
            conn.wait_frames(1)
            started = time.monotonic()
            bad(conn)
            end_signal(queues)
            assert time.monotonic() - started < 8.0
            assert c._end_reason.startswith(reason)
            closes = [f for f in conn.wait_frames(2) if f.opcode == CLOSE]
            assert closes and close_code(closes[0]) == code
            assert len(closes[0].payload) > 2  # a reason comes with the code
        finally:
            queues.request.put(None)
            p.stop()
        capfd.readouterr()

    def test_a_utf8_text_message_cut_short_fails_at_once(self, session):
        session.peer_conn.send(TEXT, b'{"Chat": "\xe2\x82', fin=False)
        started = time.monotonic()
        session.peer_conn.send(0x0, b"")
        end_signal(session.queues)
        assert time.monotonic() - started < 2.0
        assert session.connection._end_reason == "invalid UTF-8 in a text message from the server"

    def test_at_exit_an_open_connection_says_going_away(self, peer):
        started = time.monotonic()
        done = run_python(f"""
            import queue
            from zorvel_sdk import _sdk
            qs = [queue.Queue() for _ in range(6)]
            c = _sdk.Connection("{peer.url}", *qs)
            _sdk.connect_websocket(c)
            qs[0].put(_sdk.text_message("hello"))
            import time
            time.sleep(0.5)
        """)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
        assert time.monotonic() - started < 20
        conn = peer.wait_connection()
        frames = conn.wait_frames(2)
        assert [f.opcode for f in frames] == [TEXT, CLOSE]
        assert close_code(frames[1]) == 1001
