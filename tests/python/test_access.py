"""What a session presents to get in (the URL's credentials, headers of the upgrade request),
that they never show, and the reasons of a server that wants them or goes silent."""

import base64
import logging
import time
from urllib.parse import quote

import pytest
from conftest import WAIT, end_signal
from peer import Peer

from zorvel_sdk import ConnectionClosed, Session, _sdk
from zorvel_sdk.aio import AsyncSession

SECRET = "s3cr:t%/"
IN_URL = quote(SECRET, safe="")


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.stop()


def test_the_urls_credentials_and_the_headers_go_with_the_upgrade(queues, peer):
    c = queues.connection(f"ws://al%40ice:{IN_URL}@127.0.0.1:{peer.port}/p")
    _sdk._connect_websocket(c, headers={"X-Ward": "3", "Proxy-Authorization": "Bearer t0k"})
    conn = peer.wait_connection()
    token = base64.b64encode(f"al@ice:{SECRET}".encode()).decode()
    assert conn.handshake.header("Authorization") == f"Basic {token}"
    assert conn.handshake.header("X-Ward") == "3" and conn.handshake.header("Proxy-Authorization") == "Bearer t0k"
    assert conn.handshake.target == "/p"
    queues.request.put(None)
    end_signal(queues)


@pytest.mark.parametrize("headers, error, text", [
    ({"Sec-WebSocket-Protocol": "x"}, ValueError, "the header Sec-WebSocket-Protocol belongs to the WebSocket "
                                                  "handshake: the client writes it itself"),
    ({"host": "elsewhere"}, ValueError, "the header host belongs to the WebSocket handshake"),
    ({"Bad Name": "x"}, ValueError, "'Bad Name' is not a header name"),
    ({"X-A": "1\r\nX-B: 2"}, ValueError, "the value of the header X-A must be one line"),
    ({"X-A": "1", "x-a": "2"}, ValueError, "the header x-a is given twice"),
    ({"Authorization": "Bearer t"}, ValueError, "the URL's credentials are sent as the Authorization header"),
    ({"X-A": 1}, TypeError, "headers must map str names to str values"),
    ([("X-A", "1")], TypeError, "headers must be a mapping"),
])
def test_headers_the_handshake_owns_or_that_are_malformed_are_refused_when_the_session_is_made(headers, error, text):
    with pytest.raises(error, match=text) as e:
        Session(f"ws://u:{IN_URL}@127.0.0.1:9", headers=headers)
    assert IN_URL not in str(e.value) and "Bearer t" not in str(e.value)


@pytest.mark.parametrize("status, credentials, reason", [
    ("401 Unauthorized", "", "handshake refused: HTTP 401 Unauthorized (the server asks for credentials)"),
    ("401 Unauthorized", f"u:{IN_URL}@",
     "handshake refused: HTTP 401 Unauthorized (the server asks for credentials: those sent were refused)"),
    ("407 Proxy Authentication Required", "",
     "handshake refused: HTTP 407 Proxy Authentication Required (the server asks for credentials)"),
])
def test_a_server_that_asks_for_credentials_says_so_and_they_never_show(caplog, status, credentials, reason):
    p = Peer(answer_handshake=f"HTTP/1.1 {status}\r\nContent-Length: 0\r\n\r\n".encode())
    caplog.set_level(logging.DEBUG, logger="zorvel_sdk")
    try:
        with pytest.raises(ConnectionClosed) as e:
            Session(f"ws://{credentials}127.0.0.1:{p.port}/x", timeout=WAIT)
    finally:
        p.stop()
    assert e.value.reason == reason
    assert str(e.value) == f"could not connect to ws://127.0.0.1:{p.port}/x: {reason}"
    assert f"connecting to ws://127.0.0.1:{p.port}/x" in caplog.text and IN_URL not in caplog.text


def test_a_sessions_url_is_shown_without_its_credentials(peer):
    s = AsyncSession(f"ws://u:{IN_URL}@127.0.0.1:{peer.port}/x", timeout=WAIT)  # made without waiting to be open
    try:
        assert s.url == f"ws://127.0.0.1:{peer.port}/x" and IN_URL not in repr(s)
    finally:
        s._core.close(timeout=0)


def test_a_server_that_answers_the_upgrade_and_then_nothing_is_called_open(peer):
    with pytest.raises(ConnectionClosed) as e:
        Session(peer.url, timeout=0.5)
    assert e.value.reason == "opened, but the server sent nothing within 0.5 s"


@pytest.mark.parametrize("kwargs, text", [
    ({"cafile": __file__}, "cafile is for a server that speaks TLS, but the URL 'ws://127.0.0.1:9' is ws:// "
                           r"\(use wss://\)"),
])
def test_tls_settings_with_a_ws_url_are_refused(kwargs, text):
    with pytest.raises(ValueError, match=text):
        Session("ws://u:pw@127.0.0.1:9", **kwargs)


@pytest.mark.long
def test_a_close_the_server_never_answers_says_the_closing_handshake_timed_out(queues):
    p = Peer(answer_close=False)
    try:
        c = queues.connection(p.url)
        _sdk._connect_websocket(c)
        conn = p.wait_connection()
        conn.send_text('{"Chat": "hi"}')
        assert queues.response.get(timeout=WAIT) == "hi"
        started = time.monotonic()
        queues.request.put(None)
        end_signal(queues)
        assert 4.5 < time.monotonic() - started < 8
        assert c._end_reason == ("closed by the client (the closing handshake timed out: no answer to the client's "
                                 "Close within 5 s)")
    finally:
        p.stop()
