"""The viewer's HTTP server: the page, its assets, the plots' description and a
stream of server-sent events per open page, from the standard library's
threading HTTP server."""

from __future__ import annotations

import hmac
import json
import logging
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

log = logging.getLogger("zorvel_sdk.view")

FRAME_SECONDS = 1 / 30   # how often an open page is sent what is new
STATUS_SECONDS = 0.5     # and the status strip at least this often
MAX_STREAMS = 16         # open pages at once; more get 503
_LOOPBACK_NAMES = {"127.0.0.1", "localhost", "::1"}


def host_name(header: str | None) -> str:
    """The host part of a Host header ("[::1]:8050" -> "::1")."""
    if not header:
        return ""
    header = header.strip().lower()
    if header.startswith("["):
        return header[1:].split("]", 1)[0]
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, host: str, port: int, token: str | None, app: Any):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.token = token
        self.app = app
        self.stopping = threading.Event()
        self.streams = 0
        self.streams_lock = threading.Lock()
        super().__init__((host, port), Handler)

    def allows(self, host_header: str | None, token: str) -> bool:
        if self.token is None:
            # Served to this machine only: a page of another site that a DNS name pointed here
            # would come with its own name as the host, and gets nothing.
            return host_name(host_header) in _LOOPBACK_NAMES
        return hmac.compare_digest(token.encode(), self.token.encode())


class Handler(BaseHTTPRequestHandler):
    server: Server
    server_version = "zorvel_sdk.view"
    sys_version = ""

    def log_message(self, format: str, *args: Any) -> None:
        log.debug("%s %s", self.address_string(), format % args)

    def _send(self, code: int, body: bytes, content_type: str) -> None:
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")  # the token stays out of other sites' logs
        self.end_headers()
        self.wfile.write(body)

    def _text(self, code: int, text: str) -> None:
        self._send(code, text.encode(), "text/plain; charset=utf-8")

    def do_GET(self) -> None:  # noqa: N802 (the standard library's name)
        parts = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(parts.query).items()}
        if not self.server.allows(self.headers.get("Host"), query.get("token", "")):
            self._text(403, "refused: this viewer needs the address it printed, with its token\n")
            return
        path = parts.path
        app = self.server.app
        try:
            if path == "/":
                self._send(200, app.page().encode(), "text/html; charset=utf-8")
            elif path.startswith("/static/"):
                asset = app.assets().get(path[len("/static/"):])
                if asset is None:
                    self._text(404, "not found\n")
                else:
                    self._send(200, asset[0].read_bytes(), asset[1])
            elif path == "/doc.json":
                self._send(200, json.dumps(app.document()).encode(), "application/json")
            elif path == "/stream":
                self._stream(query)
            else:
                self._text(404, "not found\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _stream(self, query: dict[str, str]) -> None:
        with self.server.streams_lock:
            if self.server.streams >= MAX_STREAMS:
                self._text(503, f"at most {MAX_STREAMS} pages at once\n")
                return
            self.server.streams += 1
        try:
            try:
                poll: Callable[[bool], dict[str, Any] | None] = self.server.app.stream(query)
            except ValueError as e:
                self._text(400, f"{e}\n")
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.send_header("X-Content-Type-Options", "nosniff")
            self.end_headers()
            self.wfile.flush()
            stopping = self.server.stopping
            last_status = 0.0
            while not stopping.is_set():
                now = time.monotonic()
                status = now - last_status >= STATUS_SECONDS
                message = poll(status)
                if message is not None:
                    if status:
                        last_status = now
                    self.wfile.write(b"data: " + json.dumps(message, separators=(",", ":")).encode() + b"\n\n")
                    self.wfile.flush()
                stopping.wait(max(0.0, FRAME_SECONDS - (time.monotonic() - now)))
        finally:
            with self.server.streams_lock:
                self.server.streams -= 1
