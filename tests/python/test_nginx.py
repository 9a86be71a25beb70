"""The client through nginx (Debian's), as hospitals and universities put it in front of a
server: terminating TLS and requiring a client certificate, asking for a user and password
(auth_basic) or a bearer token, or speaking only an old TLS. The simulator is behind it."""

import os
import shutil
import socket
import subprocess
import time

import pytest
from conftest import WAIT

from zorvel_sdk import ConnectionClosed, Session
from zorvel_sdk.simulator import Simulator

NGINX = shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None)
pytestmark = pytest.mark.skipif(NGINX is None, reason="nginx is not installed (scripts/install-deps installs it)")

PROXY = """proxy_pass http://127.0.0.1:{backend};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection upgrade;"""

CONFIG = """daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{mtls} ssl;
    ssl_certificate {pki.server};
    ssl_certificate_key {pki.key};
    ssl_client_certificate {pki.ca};
    ssl_verify_client on;
    location / {{ {proxy} }}
  }}
  server {{
    listen 127.0.0.1:{basic};
    auth_basic "ward";
    auth_basic_user_file {dir}/htpasswd;
    location / {{ {proxy} }}
  }}
  server {{
    listen 127.0.0.1:{bearer};
    location / {{
      if ($http_authorization != "Bearer t0k3n") {{ return 401; }}
      {proxy}
    }}
  }}
  server {{
    listen 127.0.0.1:{old} ssl;
    ssl_protocols TLSv1 TLSv1.1;
    ssl_ciphers DEFAULT:@SECLEVEL=0;
    ssl_certificate {pki.server};
    ssl_certificate_key {pki.key};
    location / {{ return 200; }}
  }}
}}
"""


def free_ports(n: int) -> list[int]:
    sockets = [socket.create_server(("127.0.0.1", 0)) for _ in range(n)]
    try:
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


@pytest.fixture(scope="module")
def nginx(pki, tmp_path_factory):
    """nginx's ports by name, the simulator behind them."""
    where = tmp_path_factory.mktemp("nginx")
    sim = Simulator().start_in_thread()
    ports = dict(zip(("mtls", "basic", "bearer", "old"), free_ports(4)))
    htpasswd = subprocess.run(["openssl", "passwd", "-apr1", "pass word"], capture_output=True, text=True,
                              check=True, timeout=WAIT).stdout.strip()
    (where / "htpasswd").write_text(f"alice:{htpasswd}\n")
    (where / "nginx.conf").write_text(CONFIG.format(dir=where, pki=pki, proxy=PROXY.format(backend=sim.port),
                                                    **ports))
    p = subprocess.Popen([NGINX, "-c", str(where / "nginx.conf"), "-p", str(where), "-e", str(where / "error.log")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + WAIT
        for port in ports.values():
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    assert p.poll() is None and time.monotonic() < deadline, p.stderr.read().decode()
                    time.sleep(0.02)
        yield ports
    finally:
        p.terminate()
        p.communicate(timeout=WAIT)
        sim.stop()


def test_a_client_certificate_gets_through_nginx_that_requires_one(nginx, pki):
    with Session(f"wss://localhost:{nginx['mtls']}/", timeout=WAIT, cafile=pki.ca, certfile=pki.client,
                 keyfile=pki.client_key) as s:
        assert s.list_devices() == ["urn:zorvel.net/device/sim1"]


@pytest.mark.parametrize("server, url, options, reason", [
    ("mtls", "wss://localhost:{port}/", {"cafile": True},
     "handshake refused: HTTP 400 Bad Request (the server asks for a client certificate: pass certfile= and "
     "keyfile= (or --certfile and --keyfile))"),
    ("mtls", "ws://127.0.0.1:{port}/", {}, "handshake refused: HTTP 400 Bad Request (the server speaks TLS: use wss://)"),
    ("basic", "ws://127.0.0.1:{port}/", {}, "handshake refused: HTTP 401 Unauthorized (the server asks for "
                                            "credentials)"),
    ("basic", "ws://alice:wrong@127.0.0.1:{port}/", {}, "handshake refused: HTTP 401 Unauthorized (the server asks "
                                                        "for credentials: those sent were refused)"),
    ("bearer", "ws://127.0.0.1:{port}/", {"headers": {"Authorization": "Bearer nope"}},
     "handshake refused: HTTP 401 Unauthorized (the server asks for credentials: those sent were refused)"),
    ("old", "wss://localhost:{port}/", {"cafile": True}, "TLS handshake failed: the server offers only TLS 1.1 or "
                                                         "older (tlsv1 alert protocol version); the client needs TLS "
                                                         "1.2 or later"),
])
def test_what_nginx_refuses_is_told_with_what_to_do(nginx, pki, server, url, options, reason):
    if options.get("cafile"):
        options = {**options, "cafile": pki.ca}
    with pytest.raises(ConnectionClosed) as e:
        Session(url.format(port=nginx[server]), timeout=WAIT, **options)
    assert e.value.reason == reason


@pytest.mark.parametrize("server, url, options", [
    ("basic", "ws://alice:pass%20word@127.0.0.1:{port}/", {}),
    ("bearer", "ws://127.0.0.1:{port}/", {"headers": {"Authorization": "Bearer t0k3n"}}),
])
def test_credentials_get_through_nginx(nginx, server, url, options):
    with Session(url.format(port=nginx[server]), timeout=WAIT, **options) as s:
        assert s.list_devices() == ["urn:zorvel.net/device/sim1"]
