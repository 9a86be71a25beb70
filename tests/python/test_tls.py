"""wss://: the client over TLS, against a websockets server with certificates
made at test time (certs.py): what it checks, and how each failure ends."""

import asyncio
import shutil
import ssl
import subprocess

import pytest
from conftest import WAIT, drain, end_signal

from zorvel_sdk import _sdk

pytest.importorskip("websockets")
from test_interop import LoopThread, WebsocketsServer, loop_thread, read_until_closed  # noqa: E402,F401


def server_context(cert, key, names: list | None = None) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if names is not None:
        ctx.sni_callback = lambda sock, name, c: names.append(name)
    return ctx


async def echo(ws):
    async for message in ws:
        await ws.send(message)


class TlsServer(WebsocketsServer):
    def __init__(self, loop_thread, handler, cert, key, names=None):
        super().__init__(loop_thread, handler, ssl=server_context(cert, key, names))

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


@pytest.mark.parametrize("cert, trust, reason", [
    ("server", "system", VERIFY_FAILED + "(self-signed certificate in certificate chain)"),
    ("wrong_host", "ca", VERIFY_FAILED + "(hostname mismatch)"),
    ("expired", "ca", VERIFY_FAILED + "(certificate has expired)"),
])
def test_a_certificate_that_does_not_check_out_ends_the_connection_with_its_reason(
        queues, loop_thread, pki, capfd, no_trust_settings, cert, trust, reason):
    s = TlsServer(loop_thread, read_until_closed, getattr(pki, cert), pki.key)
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


# Servers that do not speak TLS: one hangs up on the client's hello, one answers it in HTTP.
@pytest.mark.parametrize("server, detail", [
    ("websockets", "the server closed the connection"),
    ("aiohttp", "wrong version number"),
])
def test_a_plain_server_at_a_wss_url_ends_with_the_reason_and_nothing_printed(
        queues, loop_thread, capfd, server, detail):
    if server == "websockets":
        s = WebsocketsServer(loop_thread, read_until_closed)
        port, stop = s.port, s.stop
    else:
        runner, port = loop_thread.run(aiohttp_server())
        stop = lambda: loop_thread.run(runner.cleanup())  # noqa: E731
    try:
        c = connect(queues, f"wss://127.0.0.1:{port}/")
        end_signal(queues)
        assert c._end_reason == f"TLS handshake failed: {detail} (the server does not speak TLS)"
        assert capfd.readouterr() == ("", "")
    finally:
        stop()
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
