"""The viewer's HTTP server: the page, its assets, the plots' description and a
stream of server-sent events per open page.

One thread runs an asyncio loop with aiohttp's low-level server; what the view
computes (the page, the plots' description, each page's next message) runs on a
few pool threads, so the loop stays free to answer. Before aiohttp sees a
connection, a gate of ours bounds what it may hold:

- connections are counted, in total and per client address; one past either cap
  is answered 503 and closed at once;
- a request's line and headers must arrive within `head_seconds` and
  `MAX_HEAD_BYTES` (else 408, 414 or 431 and the connection closes; one that sent
  nothing is closed silently), buffered by the gate: aiohttp gets the connection
  only with a whole head;
- with a token, the request line alone decides: one without the token is
  answered 403 as soon as that line arrives, before any header is read.

Every response closes its connection, so each request passes the gate."""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
import socket
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

try:
    from aiohttp import web
except ImportError as e:
    raise ImportError(f"the live view's server needs aiohttp: pip install zorvel_sdk[view] ({e})") from e

log = logging.getLogger("zorvel_sdk.view")

FRAME_SECONDS = 1 / 30   # how often an open page is sent what is new
STATUS_SECONDS = 0.5     # and the status strip at least this often
MAX_STREAMS = 16         # open pages at once; more get 503
HEAD_SECONDS = 5.0       # a request's line and headers arrive within this, or the connection closes
MAX_HEAD_BYTES = 16384   # and take no more than this
MAX_CONNECTIONS = 256    # connections at once; more get 503
MAX_PER_ADDRESS = 32     # from one client address
POOL_THREADS = 4         # threads computing what is sent
LINGER_SECONDS = 1.0     # a refused connection is read (and what it sends dropped) this long, so that
                         # its client reads the answer before the close (a close with data unread resets)
_LOOPBACK_NAMES = {"127.0.0.1", "localhost", "::1"}
_REFUSED = "refused: this viewer needs the address it printed, with its token\n"
_HEADERS = {"Cache-Control": "no-store", "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer",  # the token stays out of other sites' logs
            "Server": "zorvel_sdk.view"}
_REASONS = {403: "Forbidden", 408: "Request Timeout", 414: "URI Too Long",
            431: "Request Header Fields Too Large", 503: "Service Unavailable"}


def host_name(header: str | None) -> str:
    """The host part of a Host header ("[::1]:8050" -> "::1")."""
    if not header:
        return ""
    header = header.strip().lower()
    if header.startswith("["):
        return header[1:].split("]", 1)[0]
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


def target(text: str) -> tuple[str, dict[str, str]]:
    """A request target's path (as sent, not decoded) and its query (the last of each name)."""
    parts = urlsplit(text)
    return parts.path, {k: v[-1] for k, v in parse_qs(parts.query).items()}


class _ClientErrors(logging.Logger):
    """aiohttp's logger for a connection: what a client sent wrong (a malformed request)
    is that client's matter, logged at debug, not an error of this process."""

    def exception(self, msg: object, *args: Any, exc_info: Any = True, **kwargs: Any) -> None:
        self.debug(msg, *args, exc_info=exc_info, **kwargs)


_client_errors = _ClientErrors("zorvel_sdk.view.http")
_client_errors.parent = log


class Server:
    """Listens on (host, port) when made (a port in use raises OSError here), serves
    from serve_forever() on the calling thread until shutdown() from another."""

    def __init__(self, host: str, port: int, token: str | None, app: Any, *, head_seconds: float = HEAD_SECONDS,
                 max_connections: int = MAX_CONNECTIONS, max_per_address: int = MAX_PER_ADDRESS,
                 max_streams: int = MAX_STREAMS):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._socket = socket.create_server((host, port), family=family, backlog=128)
        self.server_address = self._socket.getsockname()
        self.token = token
        self.app = app
        self.head_seconds = head_seconds
        self.max_connections = max_connections
        self.max_per_address = max_per_address
        self.max_streams = max_streams
        self.stopping = threading.Event()
        self.streams = 0
        self.gates: set[_Gate] = set()
        self.lingering = 0  # refused before being admitted, still read
        self.per_address: Counter[str] = Counter()
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._wake: asyncio.Event | None = None
        self._stop_asked = False
        self._idle = threading.Event()
        self._idle.set()
        self._web: web.Server | None = None
        self._pool: ThreadPoolExecutor | None = None

    # -- lifecycle (the standard library's server calls) ------------------------------

    def serve_forever(self, poll_interval: float | None = None) -> None:
        loop = asyncio.new_event_loop()
        with self._lock:
            if self._stop_asked:
                loop.close()
                return
            self._loop, self._wake = loop, asyncio.Event()
            self._idle.clear()
        try:
            loop.run_until_complete(self._serve())
        finally:
            loop.close()
            with self._lock:
                self._loop = None
                self._idle.set()

    def shutdown(self) -> None:
        """Stops serve_forever and waits for it (bounded); open pages' streams end."""
        self.stopping.set()
        with self._lock:
            self._stop_asked = True
            if self._loop is not None and self._wake is not None:
                self._loop.call_soon_threadsafe(self._wake.set)
        self._idle.wait(10.0)

    def server_close(self) -> None:
        self._socket.close()

    async def _serve(self) -> None:
        loop = asyncio.get_running_loop()
        self._pool = ThreadPoolExecutor(POOL_THREADS, thread_name_prefix="zorvel-view")
        self._web = web.Server(self._handle, access_log=None, logger=_client_errors,
                               keepalive_timeout=self.head_seconds)
        listening = await loop.create_server(lambda: _Gate(self), sock=self._socket)
        try:
            assert self._wake is not None
            await self._wake.wait()
        finally:
            listening.close()
            for gate in list(self.gates):
                if gate.inner is None:
                    gate.close()
            await self._web.shutdown(timeout=1.0)  # a stream ends within a frame once stopping is set
            for gate in list(self.gates):
                gate.close()
            this = asyncio.current_task()
            rest = [t for t in asyncio.all_tasks() if t is not this]
            for t in rest:
                t.cancel()
            await asyncio.gather(*rest, return_exceptions=True)
            await asyncio.sleep(0)  # the closed connections' last calls
            self._pool.shutdown(wait=True, cancel_futures=True)

    # -- the gate's questions --------------------------------------------------------

    def admit(self, gate: _Gate) -> bool:
        if len(self.gates) >= self.max_connections or self.per_address[gate.address] >= self.max_per_address:
            return False
        self.gates.add(gate)
        self.per_address[gate.address] += 1
        return True

    def release(self, gate: _Gate) -> None:
        if gate in self.gates:
            self.gates.discard(gate)
            self.per_address[gate.address] -= 1
            if not self.per_address[gate.address]:
                del self.per_address[gate.address]

    def refuses_line(self, line: bytes) -> bool:
        """With a token, whether a request line comes without it."""
        if self.token is None:
            return False
        words = line.decode("latin-1").split()
        return len(words) < 2 or not self._token_is(target(words[1])[1].get("token", ""))

    def allows(self, host_header: str | None, token: str) -> bool:
        if self.token is None:
            # Served to this machine only: a page of another site that a DNS name pointed here
            # would come with its own name as the host, and gets nothing.
            return host_name(host_header) in _LOOPBACK_NAMES
        return self._token_is(token)

    def _token_is(self, token: str) -> bool:
        assert self.token is not None
        return hmac.compare_digest(token.encode(), self.token.encode())

    # -- requests --------------------------------------------------------------------

    async def _call(self, fn: Callable[..., Any], *args: Any) -> Any:
        return await asyncio.get_running_loop().run_in_executor(self._pool, fn, *args)

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        try:
            return await self._answer(request)
        except ConnectionError:
            raise
        except Exception:
            log.exception("the view's server failed on %s", request.raw_path)
            return _text(500, "internal error\n")

    async def _answer(self, request: web.BaseRequest) -> web.StreamResponse:
        path, query = target(request.raw_path)
        if not self.allows(request.headers.get("Host"), query.get("token", "")):
            return _text(403, _REFUSED)
        if request.method != "GET":
            response = _text(405, "only GET\n")
            response.headers["Allow"] = "GET"
            return response
        app = self.app
        if path == "/":
            return _body(200, (await self._call(app.page)).encode(), "text/html; charset=utf-8")
        if path.startswith("/static/"):
            asset = app.assets().get(path[len("/static/"):])
            if asset is None:
                return _text(404, "not found\n")
            return _body(200, await self._call(asset[0].read_bytes), asset[1])
        if path == "/doc.json":
            return _body(200, json.dumps(await self._call(app.document)).encode(), "application/json")
        if path == "/stream":
            return await self._stream(request, query)
        return _text(404, "not found\n")

    async def _stream(self, request: web.BaseRequest, query: dict[str, str]) -> web.StreamResponse:
        if self.streams >= self.max_streams:
            return _text(503, f"at most {self.max_streams} pages at once\n")
        self.streams += 1
        try:
            try:
                poll: Callable[[bool], dict[str, Any] | None] = await self._call(self.app.stream, query)
            except ValueError as e:
                return _text(400, f"{e}\n")
            response = web.StreamResponse(headers={"Content-Type": "text/event-stream", **_HEADERS})
            response.force_close()
            await response.prepare(request)
            last_status = 0.0
            try:
                while not self.stopping.is_set():
                    now = time.monotonic()
                    status = now - last_status >= STATUS_SECONDS
                    message = await self._call(poll, status)
                    if message is not None:
                        if status:
                            last_status = now
                        await response.write(b"data: " + json.dumps(message, separators=(",", ":")).encode()
                                             + b"\n\n")
                    await asyncio.sleep(max(0.0, FRAME_SECONDS - (time.monotonic() - now)))
            except ConnectionError:
                pass  # the page went away
            return response
        finally:
            self.streams -= 1


def _body(code: int, body: bytes, content_type: str) -> web.Response:
    response = web.Response(status=code, body=body, headers={"Content-Type": content_type, **_HEADERS})
    response.force_close()
    return response


def _text(code: int, text: str) -> web.Response:
    return _body(code, text.encode(), "text/plain; charset=utf-8")


def _head_end(head: bytearray) -> int:
    """Where a request's head ends (after its empty line), or -1."""
    ends = [i + len(mark) for mark in (b"\r\n\r\n", b"\n\n") if (i := head.find(mark)) >= 0]
    return min(ends) if ends else -1


class _Gate(asyncio.Protocol):
    """One connection: admitted under the caps, held until its request's head has
    arrived (within the time and the size allowed), then handed to aiohttp."""

    def __init__(self, server: Server):
        self.server = server
        self.transport: asyncio.Transport | None = None
        self.address = ""
        self.head = bytearray()
        self.line_seen = False
        self.inner: asyncio.Protocol | None = None
        self.timer: asyncio.TimerHandle | None = None
        self.refused = False
        self.counted_lingering = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        peer = transport.get_extra_info("peername")
        self.address = str(peer[0]) if peer else ""
        if not self.server.admit(self):
            self.refuse(503, "too many connections to this viewer\n")
            return
        self.timer = asyncio.get_running_loop().call_later(self.server.head_seconds, self.late)

    def data_received(self, data: bytes) -> None:
        if self.inner is not None:
            self.inner.data_received(data)
            return
        assert self.transport is not None
        if self.refused or self.transport.is_closing():
            return
        self.head += data
        if not self.line_seen:
            line_end = self.head.find(b"\n")
            if line_end < 0:
                if len(self.head) > MAX_HEAD_BYTES:
                    self.refuse(414, "request line too long\n")
                return
            if self.server.refuses_line(bytes(self.head[:line_end])):
                self.refuse(403, _REFUSED)
                return
            self.line_seen = True
        end = _head_end(self.head)
        if end < 0 or end > MAX_HEAD_BYTES:
            if len(self.head) > MAX_HEAD_BYTES:
                self.refuse(431, "request headers too long\n")
            return
        self.cancel_timer()
        assert self.server._web is not None
        self.inner = self.server._web()
        self.inner.connection_made(self.transport)
        head, self.head = bytes(self.head), bytearray()
        self.inner.data_received(head)

    def eof_received(self) -> bool | None:
        return self.inner.eof_received() if self.inner is not None else None

    def pause_writing(self) -> None:
        if self.inner is not None:
            self.inner.pause_writing()

    def resume_writing(self) -> None:
        if self.inner is not None:
            self.inner.resume_writing()

    def connection_lost(self, exc: Exception | None) -> None:
        self.cancel_timer()
        self.server.release(self)
        if self.counted_lingering:
            self.server.lingering -= 1
        if self.inner is not None:
            self.inner.connection_lost(exc)

    def late(self) -> None:
        self.timer = None
        if self.head:
            self.refuse(408, f"the request's headers did not arrive within {self.server.head_seconds:g} s\n")
        else:
            self.close()

    def refuse(self, code: int, text: str) -> None:
        """Answers `code`, ends sending and closes after the client does or LINGER_SECONDS,
        whichever comes first, dropping what it sends meanwhile."""
        assert self.transport is not None
        self.cancel_timer()
        self.refused = True
        body = text.encode()
        self.transport.write(f"HTTP/1.1 {code} {_REASONS[code]}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             f"Content-Length: {len(body)}\r\nConnection: close\r\nCache-Control: no-store\r\n"
                             f"Server: zorvel_sdk.view\r\n\r\n".encode() + body)
        if self not in self.server.gates:  # not admitted: lingering ones have a cap of their own
            if self.server.lingering >= self.server.max_connections:
                self.transport.close()
                return
            self.server.lingering += 1
            self.counted_lingering = True
        self.transport.write_eof()
        self.timer = asyncio.get_running_loop().call_later(LINGER_SECONDS, self.close)

    def close(self) -> None:
        self.cancel_timer()
        if self.transport is not None:
            self.transport.abort()

    def cancel_timer(self) -> None:
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
