"""A Pythonic session over the native connection: one object that owns the six
queues, sends requests and waits for their answers, and iterates over data."""

from __future__ import annotations

import itertools
import queue
import threading
from typing import Any, Iterator

from zorvel_sdk import _sdk

_END = object()


class SessionError(Exception):
    """Base class of the session's errors."""


class ConnectionClosed(SessionError):
    """The connection has ended (closed by us, by the server, or never opened)."""


class RequestFailed(SessionError):
    """The server answered a request with a failure."""

    def __init__(self, response: "_sdk.Response"):
        super().__init__(response.failure_reason or "request failed")
        self.response = response


class Session:
    """A connection to a device server.

    >>> with Session("ws://127.0.0.1:8765") as s:
    ...     devices = s.list_devices()

    Requests wait for the Response carrying their request id (at most `timeout`
    seconds). Data, modules and metadata are read with the iterators, which end
    when the connection ends.
    """

    def __init__(self, url: str, timeout: float = 5.0):
        self.url = url
        self.timeout = timeout
        self.requests: queue.Queue = queue.Queue()
        self.responses: queue.Queue = queue.Queue()
        self.control: queue.Queue = queue.Queue()
        self.modules: queue.Queue = queue.Queue()
        self.data: queue.Queue = queue.Queue()
        self.metadata: queue.Queue = queue.Queue()
        self.connection = _sdk.Connection(url, self.requests, self.responses, self.control, self.modules, self.data,
                                          self.metadata)
        self._ids = itertools.count(1)
        self._pending: dict[bytes, queue.Queue] = {}
        self._commands: queue.Queue = queue.Queue()  # chat texts and command-channel answers
        self._lock = threading.Lock()
        self._closed = threading.Event()
        self._open = False
        _sdk.connect_websocket(self.connection)
        self._open = True
        self._router = threading.Thread(target=self._route, name="zorvel-session-responses", daemon=True)
        self._router.start()

    # -- lifecycle -------------------------------------------------------------

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self, timeout: float = 5.0) -> None:
        """Ends the connection and waits (bounded) until the end signal has arrived."""
        if self._open:
            self._open = False
            self.requests.put(None)
        self._closed.wait(timeout)

    @property
    def closed(self) -> bool:
        return self._closed.is_set()

    def _route(self) -> None:
        while True:
            item = self.responses.get()
            if item is None:
                self._closed.set()
                with self._lock:
                    waiting = list(self._pending.values())
                for w in waiting:
                    w.put(_END)
                self._commands.put(_END)
                return
            rid = bytes(item.request_id) if isinstance(item, _sdk.Response) else None
            with self._lock:
                waiter = self._pending.pop(rid, None) if rid is not None else None
            (waiter or self._commands).put(item)

    # -- requests ----------------------------------------------------------------

    def request(self, method: str, *, urn: str | None = None, sub: "_sdk.Subscription | None" = None,
                meta: "_sdk.MetadataSubscription | None" = None, timeout: float | None = None) -> "_sdk.Response":
        """Sends one request and returns its Response; raises RequestFailed, TimeoutError or ConnectionClosed."""
        if self.closed or not self._open:
            raise ConnectionClosed(f"the connection to {self.url} has ended")
        rid = next(self._ids).to_bytes(4, "little")
        message = _sdk.request_message(_sdk.Request(rid, method, urn, sub, meta))
        waiter: queue.Queue = queue.Queue(maxsize=1)
        with self._lock:
            self._pending[rid] = waiter
        self.requests.put(message)
        try:
            answer = waiter.get(timeout=self.timeout if timeout is None else timeout)
        except queue.Empty:
            raise TimeoutError(f"no answer to {method} within {self.timeout if timeout is None else timeout} s") from None
        finally:
            with self._lock:
                self._pending.pop(rid, None)
        if answer is _END:
            raise ConnectionClosed(f"the connection to {self.url} ended before {method} was answered")
        if not answer.success:
            raise RequestFailed(answer)
        return answer

    def list_devices(self) -> list[str]:
        return list(self.request("ListDevices").subs or {})

    def subscribe(self, module_urn: str, rate_us: int = 0, field_urns: list[str] | None = None,
                  pre_subscribe: bool = False) -> "_sdk.Response":
        return self.request("Subscribe", sub=_sdk.Subscription(module_urn, rate_us, field_urns or [], pre_subscribe))

    def unsubscribe(self, module_urn: str) -> "_sdk.Response":
        return self.request("Unsubscribe", sub=_sdk.Subscription(module_urn, 0, [], False))

    def list_subscriptions(self) -> dict[str, list]:
        return self.request("ListSubscriptions").subs or {}

    def metadata_subscribe(self, module_urn: str) -> "_sdk.Response":
        return self.request("MetadataSubscribe", meta=_sdk.MetadataSubscription(module_urn))

    def list_metadata(self) -> list[str]:
        subs = self.request("ListMetadata").subs or {}
        return [u for s in subs.get("", []) for u in s.field_urns]

    def join(self, urn: str) -> "_sdk.Response":
        return self.request("Join", urn=urn)

    def command(self, text: str, timeout: float | None = None) -> Any:
        """Sends a hub command (a text frame) and returns the next command-channel answer:
        a chat str, or a Response whose response_data holds the result."""
        if self.closed or not self._open:
            raise ConnectionClosed(f"the connection to {self.url} has ended")
        self.requests.put(_sdk.text_message(text))
        try:
            answer = self._commands.get(timeout=self.timeout if timeout is None else timeout)
        except queue.Empty:
            raise TimeoutError(f"no answer to command {text!r}") from None
        if answer is _END:
            raise ConnectionClosed(f"the connection to {self.url} ended before the command was answered")
        if isinstance(answer, _sdk.Response) and not answer.success:
            raise RequestFailed(answer)
        return answer

    def record(self, path: Any, modules: Any = None, seconds: float | None = None) -> Any:
        """Records `modules` (short names or URNs; every module when None) to the HDF5 file `path`.
        With `seconds`, records that long and returns the closed `zorvel_sdk.record.Recorder`;
        without, returns it running: its stop() ends the recording. Needs h5py."""
        from zorvel_sdk.record import record

        return record(self, path, modules, seconds)

    # -- streams -----------------------------------------------------------------

    def iter_data(self, timeout: float | None = None) -> Iterator[tuple[str, dict]]:
        """(module URN, {field URN: array}) per data update, until the connection ends.
        With a timeout, stops when nothing arrived for that long."""
        return _iterate(self.data, timeout)

    def iter_modules(self, timeout: float | None = None) -> Iterator[Any]:
        """Module and Plugin announcements, until the connection ends."""
        return _iterate(self.modules, timeout)

    def iter_metadata(self, timeout: float | None = None) -> Iterator["_sdk.Metadata"]:
        """Metadata items (the metadata queue gets no end signal: use a timeout)."""
        return _iterate(self.metadata, timeout, until_closed=self._closed)


def _iterate(q: queue.Queue, timeout: float | None, until_closed: threading.Event | None = None) -> Iterator:
    deadline_step = 0.1
    while True:
        if timeout is None and until_closed is None:
            item = q.get()
        else:
            waited = 0.0
            while True:
                try:
                    item = q.get(timeout=deadline_step)
                    break
                except queue.Empty:
                    waited += deadline_step
                    if (timeout is not None and waited >= timeout) or (until_closed is not None and until_closed.is_set()):
                        return
        if item is None:
            return
        yield item
