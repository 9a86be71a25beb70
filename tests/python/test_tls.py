"""wss://: the client over TLS, against a websockets server with certificates
made at test time (certs.py): what it checks, and how each failure ends."""

import asyncio
import base64
import contextlib
import logging
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import warnings

import pytest
from conftest import WAIT, drain, end_signal

from certs import PASSWORD
from zorvel_sdk import ConnectionClosed, Session, _sdk

pytest.importorskip("websockets")
from test_interop import LoopThread, WebsocketsServer, loop_thread, read_until_closed  # noqa: E402,F401


def server_context(cert, key, names: list | None = None, *, versions=None, ciphers=None,
                   client_ca=None) -> ssl.SSLContext:
    """A server's context; `versions` (lowest, highest) and `ciphers` make one weaker than the
    client's policy, `client_ca` one that requires a client certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if ciphers:
        ctx.set_ciphers(ciphers)
    if versions:
        with warnings.catch_warnings():  # TLS 1.1 is deprecated: that is the point
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version, ctx.maximum_version = versions
    ctx.load_cert_chain(cert, key)
    if names is not None:
        ctx.sni_callback = lambda sock, name, c: names.append(name)
    if client_ca:
        ctx.load_verify_locations(client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


async def echo(ws):
    async for message in ws:
        await ws.send(message)


class TlsServer(WebsocketsServer):
    def __init__(self, loop_thread, handler, cert, key, names=None, **context):
        super().__init__(loop_thread, handler, ssl=server_context(cert, key, names, **context))

    def wss(self, host: str = "localhost") -> str:
        return f"wss://{host}:{self.port}/p"


def connect(queues, url: str, **options) -> "_sdk.Connection":
    c = queues.connection(url)
    _sdk._connect_websocket(c, keepalive=None, **options)
    return c


@pytest.fixture
def no_trust_settings(monkeypatch):
    """The system's trust store as it is (which does not hold the test CA)."""
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)


@pytest.mark.parametrize("host, sni", [("localhost", ["localhost"]), ("127.0.0.1", [None])])
def test_messages_cross_over_tls_and_the_close_is_clean(queues, loop_thread, pki, capfd, host, sni):
    names: list = []
    s = TlsServer(loop_thread, echo, pki.server, pki.key, names)
    try:
        c = connect(queues, s.wss(host), cafile=str(pki.ca))
        big = '{"Chat": "' + "x" * 200_000 + '"}'  # many TLS records
        for text in ('{"Chat": "hi"}', big):
            queues.request.put(_sdk.text_message(text))
        assert queues.response.get(timeout=WAIT) == "hi"
        assert queues.response.get(timeout=WAIT) == "x" * 200_000
        queues.request.put(None)
        end_signal(queues)
        assert c._end_reason == "closed by the client"
        assert s.done.wait(WAIT)
        assert s.seen[0]["code"] == 1000
        assert s.seen[0]["host"] == (f"{host}:{s.port}")
        assert names == sni  # the server's name is sent (SNI) unless the URL gives an address
        assert capfd.readouterr() == ("", "")
    finally:
        s.stop()


VERIFY_FAILED = "TLS handshake failed: certificate verify failed "
UNKNOWN_CA = ": the server's certificate is signed by an unknown authority: pass cafile= (or --cafile)"
NOT_NAMED = ": the certificate's subjectAltName does not name the URL's host: connect by a name it gives"
WEAK_POLICY = " (no TLS version and cipher that both accept: the client takes TLS 1.2 or later, forward-secret " \
              "key exchange and no SHA-1 MAC)"
PASS_CERTIFICATE = "the server asks for a client certificate: pass certfile= and keyfile= (or --certfile and --keyfile)"


@pytest.mark.parametrize("cert, trust, reason", [
    ("server", "system", VERIFY_FAILED + "(self-signed certificate in certificate chain)" + UNKNOWN_CA),
    ("wrong_host", "ca", VERIFY_FAILED + "(hostname mismatch)" + NOT_NAMED),
    ("cn_only", "ca", VERIFY_FAILED + "(hostname mismatch)" + NOT_NAMED),  # no fallback to the common name
    ("expired", "ca", VERIFY_FAILED + "(certificate has expired)"),
    ("weak", "ca", VERIFY_FAILED + "(EE certificate key too weak): the server's certificate is weaker than the "
                                   "client accepts (RSA of 2048 bits or more, SHA-256 or better)"),
])
def test_a_certificate_that_does_not_check_out_ends_the_connection_with_its_reason(
        queues, loop_thread, pki, capfd, no_trust_settings, cert, trust, reason):
    key = pki.weak_key if cert == "weak" else pki.key
    s = TlsServer(loop_thread, read_until_closed, getattr(pki, cert), key, ciphers="DEFAULT:@SECLEVEL=0")
    try:
        c = connect(queues, s.wss(), **({"cafile": str(pki.ca)} if trust == "ca" else {}))
        end_signal(queues)
        assert c._end_reason == reason
        for q in queues[1:]:
            assert drain(q, 0.05) == []
        assert s.seen == []  # no WebSocket connection was made
        assert capfd.readouterr() == ("", "")
    finally:
        s.stop()
    queues.request.put(None)


def test_without_verification_any_certificate_is_taken(queues, loop_thread, pki, no_trust_settings):
    s = TlsServer(loop_thread, echo, pki.wrong_host, pki.key)
    try:
        c = connect(queues, s.wss(), verify=False)
        queues.request.put(_sdk.text_message('{"Chat": "hi"}'))
        assert queues.response.get(timeout=WAIT) == "hi"
        queues.request.put(None)
        end_signal(queues)
        assert c._end_reason == "closed by the client"
    finally:
        s.stop()


def hashed_dir(tmp_path, ca) -> str:
    """A directory of CA certificates by subject hash, as OpenSSL looks them up."""
    openssl = shutil.which("openssl")
    if not openssl:
        pytest.skip("the openssl command is not installed")
    h = subprocess.run([openssl, "x509", "-hash", "-noout", "-in", str(ca)], capture_output=True, text=True,
                       check=True, timeout=WAIT).stdout.strip()
    (tmp_path / f"{h}.0").write_bytes(ca.read_bytes())
    return str(tmp_path)


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_the_trust_store_follows_the_openssl_variables(queues, loop_thread, pki, monkeypatch, tmp_path, variable):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.setenv(variable, str(pki.ca) if variable == "SSL_CERT_FILE" else hashed_dir(tmp_path, pki.ca))
    s = TlsServer(loop_thread, echo, pki.server, pki.key)
    try:
        c = connect(queues, s.wss())
        queues.request.put(_sdk.text_message('{"Chat": "hi"}'))
        assert queues.response.get(timeout=WAIT) == "hi", c._end_reason
        queues.request.put(None)
        end_signal(queues)
    finally:
        s.stop()


async def aiohttp_server():
    web = pytest.importorskip("aiohttp.web")
    runner = web.AppRunner(web.Application())
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    return runner, site._server.sockets[0].getsockname()[1]


NO_ANSWER = ("TLS handshake failed: the server closed the connection before answering the client's hello (TLS 1.2 "
             "or later): it may speak only TLS 1.1 or older, or no TLS")
PLAIN_ANSWER = "TLS handshake failed: wrong version number (the server does not speak TLS: use ws://)"


# Servers that do not speak TLS: one hangs up on the client's hello, two answer it in HTTP
# (the simulator at once: it does not wait for a line end that never comes).
@pytest.mark.parametrize("server, reason", [
    ("websockets", NO_ANSWER),
    ("aiohttp", PLAIN_ANSWER),
    ("simulator", PLAIN_ANSWER),
])
def test_a_plain_server_at_a_wss_url_ends_with_the_reason_and_nothing_printed(
        queues, loop_thread, capfd, server, reason):
    from zorvel_sdk.simulator import Simulator

    if server == "websockets":
        s = WebsocketsServer(loop_thread, read_until_closed)
        port, stop = s.port, s.stop
    elif server == "aiohttp":
        runner, port = loop_thread.run(aiohttp_server())
        stop = lambda: loop_thread.run(runner.cleanup())  # noqa: E731
    else:
        sim = Simulator().start_in_thread()
        port, stop = sim.port, sim.stop
    try:
        start = time.monotonic()
        c = connect(queues, f"wss://127.0.0.1:{port}/")
        end_signal(queues)
        assert c._end_reason == reason
        assert time.monotonic() - start < 2  # answered, not timed out
        assert capfd.readouterr() == ("", "")
    finally:
        stop()
    queues.request.put(None)


class HangUpAfterHello:
    """A TCP relay to a TLS 1.2 server that passes on the server's first flight (its hello,
    certificate and key exchange), then hangs up: a server gone in the middle of the handshake."""

    def __init__(self, target_port: int):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._relay, args=(target_port,), daemon=True)
        self.thread.start()

    def _relay(self, target_port: int) -> None:
        self.listener.settimeout(WAIT)
        client, _ = self.listener.accept()
        with client, socket.create_connection(("127.0.0.1", target_port), timeout=WAIT) as server:
            client.settimeout(WAIT)
            server.sendall(client.recv(65536))  # the client's hello
            flight = b""
            while b"\x0e\x00\x00\x00" not in flight:  # up to the server's ServerHelloDone
                chunk = server.recv(65536)
                if not chunk:
                    break
                flight += chunk
            client.sendall(flight)
            client.recv(65536)  # the client's answer, never passed on

    def stop(self) -> None:
        self.thread.join(WAIT)
        self.listener.close()


def test_a_tls_server_that_hangs_up_after_its_hello_is_not_called_plain(queues, loop_thread, pki):
    s = TlsServer(loop_thread, read_until_closed, pki.server, pki.key, versions=(TLS12, TLS12))
    relay = HangUpAfterHello(s.port)
    try:
        c = connect(queues, f"wss://127.0.0.1:{relay.port}/", cafile=str(pki.ca))
        end_signal(queues)
        assert c._end_reason == "TLS handshake failed: the server closed the connection during the handshake, after " \
                                "its hello"
    finally:
        relay.stop()
        s.stop()
    queues.request.put(None)


TLS11, TLS12, TLS13 = ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3


class HandshakeOnly:
    """A TLS server of Python's ssl on blocking sockets, which (unlike asyncio's) sends its alert
    when it refuses a handshake: it serves one handshake, then reads until the client goes."""

    def __init__(self, context: ssl.SSLContext):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.context = context
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        self.listener.settimeout(WAIT)
        conn, _ = self.listener.accept()
        conn.settimeout(WAIT)
        raw = conn.dup()  # the TLS socket takes conn's descriptor, and closes it when it fails
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                while tls.recv(65536):
                    pass
        except OSError:  # the refusal: its alert is out; what the client sends next is read, not reset
            with contextlib.suppress(OSError):
                while raw.recv(65536):
                    pass
        finally:
            raw.close()

    def wss(self) -> str:
        return f"wss://localhost:{self.port}/"

    def stop(self) -> None:
        self.thread.join(WAIT)
        self.listener.close()


# Python's ssl.create_default_context() policy: servers it refuses are refused, with a reason.
@pytest.mark.parametrize("versions, ciphers, reason", [
    ((TLS11, TLS11), "DEFAULT:@SECLEVEL=0",
     "TLS handshake failed: the server offers only TLS 1.1 or older (tlsv1 alert protocol version); the client "
     "needs TLS 1.2 or later"),
    ((TLS12, TLS12), "AES128-SHA", "TLS handshake failed: sslv3 alert handshake failure" + WEAK_POLICY),  # no PFS
    ((TLS12, TLS12), "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA",  # a SHA-1 MAC
     "TLS handshake failed: sslv3 alert handshake failure" + WEAK_POLICY),
])
def test_a_server_weaker_than_the_policy_is_refused_with_what_it_lacks(queues, pki, versions, ciphers, reason):
    s = HandshakeOnly(server_context(pki.server, pki.key, versions=versions, ciphers=ciphers))
    try:
        c = connect(queues, s.wss(), cafile=str(pki.ca))
        end_signal(queues)
        assert c._end_reason == reason
    finally:
        s.stop()
    queues.request.put(None)


# A TLS 1.2 server refuses a client without a certificate in the handshake; a TLS 1.3 one
# after the client's part of it, so the refusal comes during the upgrade.
@pytest.mark.parametrize("version", [TLS12, TLS13])
@pytest.mark.parametrize("client, reason", [
    (None, "TLS handshake failed: " + PASS_CERTIFICATE),
    ("stranger", "TLS handshake failed: tlsv1 alert unknown ca (the server does not accept the client's certificate)"),
    ("client", None),
])
def test_a_server_that_asks_for_a_client_certificate(queues, loop_thread, pki, capfd, version, client, reason):
    context = {"versions": (version, version), "client_ca": pki.ca}
    s = (TlsServer(loop_thread, echo, pki.server, pki.key, **context) if reason is None
         else HandshakeOnly(server_context(pki.server, pki.key, **context)))
    try:
        given = {} if client is None else {"certfile": str(getattr(pki, client)), "keyfile": str(pki.client_key)}
        c = connect(queues, s.wss(), cafile=str(pki.ca), **given)
        if reason is None:
            queues.request.put(_sdk.text_message('{"Chat": "hi"}'))
            assert queues.response.get(timeout=WAIT) == "hi"
            queues.request.put(None)
        end_signal(queues)
        assert c._end_reason == (reason or "closed by the client")
        assert capfd.readouterr() == ("", "")
    finally:
        s.stop()
    queues.request.put(None)


@pytest.mark.parametrize("cafile, reason", [
    ("/nonexistent/ca.pem", 'cannot use the CA file "/nonexistent/ca.pem": '),
    ("key", "cannot use the CA file "),  # a file, but no certificate in it
])
def test_an_unusable_ca_file_ends_the_connection_at_once(queues, pki, capfd, cafile, reason):
    path = str(pki.key) if cafile == "key" else cafile
    c = connect(queues, "wss://127.0.0.1:9/", cafile=path)
    end_signal(queues)
    assert c._end_reason.startswith(reason)
    assert capfd.readouterr() == ("", "")
    queues.request.put(None)


# The package's layer: sessions, the simulator and its command line over TLS.

def test_a_session_and_an_async_session_reach_the_simulator_over_tls(pki):
    import asyncio as aio

    from zorvel_sdk import Session
    from zorvel_sdk.aio import AsyncSession
    from zorvel_sdk.simulator import Simulator

    sim = Simulator(certfile=str(pki.server), keyfile=str(pki.key)).start_in_thread()
    try:
        assert sim.url.startswith("wss://127.0.0.1:")
        with Session(sim.url, timeout=WAIT, cafile=pki.ca) as s:
            assert s.list_devices() == ["urn:zorvel.net/device/sim1"]
            s.subscribe("eeg")
            assert next(s.iter_data(timeout=WAIT))[0].endswith("/eeg")

        async def main():
            async with AsyncSession(sim.url, timeout=WAIT, cafile=str(pki.ca)) as a:
                return await a.list_devices()

        assert aio.run(main()) == ["urn:zorvel.net/device/sim1"]
    finally:
        sim.stop()


def test_a_session_without_verification_warns_at_every_connection(pki, caplog, no_trust_settings):
    from zorvel_sdk import ConnectionClosed, Session
    from zorvel_sdk.simulator import Simulator

    sim = Simulator(certfile=str(pki.wrong_host), keyfile=str(pki.key)).start_in_thread()
    try:
        caplog.set_level("WARNING", logger="zorvel_sdk")
        with pytest.raises(ConnectionClosed, match="mismatch"):
            Session(sim.url, timeout=WAIT, cafile=pki.ca)
        assert not [r for r in caplog.records if r.levelname == "WARNING"]
        for _ in range(2):
            with Session(sim.url, timeout=WAIT, verify=False) as s:
                assert s.list_devices() == ["urn:zorvel.net/device/sim1"]
        warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
        assert len(warnings) == 2 and all("without checking its certificate" in w for w in warnings), warnings
    finally:
        sim.stop()


@pytest.mark.parametrize("kwargs, error, text", [
    ({"verify": 0}, TypeError, "verify must be a bool, not int"),
    ({"cafile": b"/ca.pem"}, TypeError, "cafile must be a path"),
    ({"cafile": "/nonexistent/ca.pem"}, FileNotFoundError, "is not a file"),
])
def test_bad_tls_settings_are_refused_at_once(kwargs, error, text):
    from zorvel_sdk import Session

    with pytest.raises(error, match=text):
        Session("wss://127.0.0.1:9", **kwargs)


def test_the_simulator_command_line_serves_wss(pki):
    import subprocess
    import sys

    from test_simulator import ENV
    from zorvel_sdk import Session

    p = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.simulator", "--port", "0", "--certfile", str(pki.server),
                          "--keyfile", str(pki.key)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=ENV)
    try:
        url = p.stdout.readline().split()[-1]
        assert url.startswith("wss://127.0.0.1:")
        with Session(url, timeout=WAIT, cafile=pki.ca) as s:
            assert s.list_devices() == ["urn:zorvel.net/device/sim1"]
    finally:
        p.terminate()
        p.communicate(timeout=30)


@pytest.mark.parametrize("args, status, text", [
    (["--keyfile", "k.pem"], 2, "--keyfile needs a --certfile"),
    (["--certfile", "/nonexistent.pem"], 1, "cannot use the certificate /nonexistent.pem"),
])
def test_the_simulator_command_line_refuses_unusable_certificates(args, status, text):
    import subprocess
    import sys

    from test_simulator import ENV

    p = subprocess.run([sys.executable, "-m", "zorvel_sdk.simulator", "--port", "0", *args], capture_output=True,
                       text=True, env=ENV, timeout=60)
    assert p.returncode == status and p.stdout == "" and text in p.stderr, p.stderr


@pytest.mark.parametrize("cert, options", [("server", ["--cafile"]), ("wrong_host", ["--no-verify"])])
def test_the_recorder_command_line_records_over_wss(pki, tmp_path, cert, options):
    import subprocess
    import sys

    pytest.importorskip("h5py")
    from test_simulator import ENV
    from zorvel_sdk.simulator import Simulator

    sim = Simulator(certfile=str(getattr(pki, cert)), keyfile=str(pki.key)).start_in_thread()
    try:
        args = [*options, str(pki.ca)] if options == ["--cafile"] else options
        p = subprocess.run([sys.executable, "-m", "zorvel_sdk.record", "--url", sim.url, str(tmp_path / "out.h5"),
                            "--seconds", "0.5", "--modules", "eeg", *args], capture_output=True, text=True, env=ENV,
                           timeout=60)
    finally:
        sim.stop()
    assert p.returncode == 0 and p.stdout.startswith("recorded "), p.stderr
    assert ("without checking its certificate" in p.stderr) == (cert == "wrong_host"), p.stderr


# What the client is told where the URL's scheme is not what the server speaks (nginx, which
# answers in HTTP, is in test_nginx.py).
def test_a_ws_url_to_a_tls_server_that_hangs_up_hints_at_wss(queues, loop_thread, pki):
    s = TlsServer(loop_thread, read_until_closed, pki.server, pki.key)
    try:
        c = connect(queues, f"ws://127.0.0.1:{s.port}/")
        end_signal(queues)
        assert c._end_reason == "handshake failed: the server closed the connection without an answer (if it " \
                                "speaks TLS, use wss://)"
    finally:
        s.stop()
    queues.request.put(None)


# Client certificates through the package's layer: the simulator requires one.

@pytest.fixture(scope="module")
def mutual(pki):
    """A simulator that requires a client certificate of the test CA."""
    from zorvel_sdk.simulator import Simulator

    sim = Simulator(certfile=str(pki.server), keyfile=str(pki.key), client_ca=str(pki.ca)).start_in_thread()
    yield sim
    sim.stop()


@pytest.mark.parametrize("key, password", [("client_key", None), ("client_key_encrypted", PASSWORD),
                                           ("client_key_encrypted", PASSWORD.encode())])
def test_a_session_with_a_client_certificate_reaches_a_simulator_that_requires_one(mutual, pki, key, password):
    with Session(mutual.url, timeout=WAIT, cafile=pki.ca, certfile=pki.client, keyfile=getattr(pki, key),
                 password=password) as s:
        assert s.list_devices() == ["urn:zorvel.net/device/sim1"]
    with pytest.raises(ConnectionClosed) as e:
        Session(mutual.url, timeout=WAIT, cafile=pki.ca)
    assert e.value.reason == "TLS handshake failed: " + PASS_CERTIFICATE


@pytest.mark.parametrize("options, error, text", [
    ({"certfile": "client", "keyfile": "key"}, ValueError, "the key in '.*key.pem' is not the key of the certificate "
                                                          "in '.*client.pem'"),
    ({"certfile": "client", "keyfile": "client_key_encrypted"}, ValueError,
     r"the key in '.*client_key_encrypted.pem' is encrypted, and the password is wrong or missing \(password=\)"),
    ({"certfile": "client", "keyfile": "client_key_encrypted", "password": "wrong"}, ValueError,
     "is encrypted, and the password is wrong or missing"),
    ({"certfile": "client"}, ValueError, "cannot use the certificate '.*client.pem' and its key"),  # no key in it
    ({"certfile": "/nonexistent.pem", "keyfile": "client_key"}, FileNotFoundError, "certfile '/nonexistent.pem' is "
                                                                                   "not a file"),
    ({"keyfile": "client_key"}, ValueError, "keyfile needs a certfile"),
    ({"certfile": "client", "keyfile": "client_key", "password": 3}, TypeError, "password must be a str or bytes"),
])
def test_a_client_certificate_that_cannot_be_used_is_refused_when_the_session_is_made(pki, options, error, text):
    given = {k: (str(getattr(pki, v)) if k != "password" and hasattr(pki, str(v)) else v) for k, v in options.items()}
    start = time.monotonic()
    with pytest.raises(error, match=text):
        Session("wss://127.0.0.1:9", **given)
    assert time.monotonic() - start < 1


def test_the_tools_and_the_simulator_command_line_take_client_certificates(pki, tmp_path):
    pytest.importorskip("h5py")
    from test_simulator import ENV

    sim = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.simulator", "--port", "0", "--certfile", str(pki.server),
                            "--keyfile", str(pki.key), "--client-ca", str(pki.ca)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        url = sim.stdout.readline().split()[-1]
        record = [sys.executable, "-m", "zorvel_sdk.record", "--url", url, "--seconds", "0.3", "--modules", "eeg",
                  "--cafile", str(pki.ca)]
        p = subprocess.run([*record, str(tmp_path / "out.h5"), "--certfile", str(pki.client), "--keyfile",
                            str(pki.client_key)], capture_output=True, text=True, env=ENV, timeout=60)
        assert p.returncode == 0 and p.stdout.startswith("recorded "), p.stderr
        p = subprocess.run([*record, str(tmp_path / "no.h5")], capture_output=True, text=True, env=ENV, timeout=60)
        assert p.returncode == 1 and PASS_CERTIFICATE in p.stderr, p.stderr
    finally:
        sim.terminate()
        sim.communicate(timeout=30)
