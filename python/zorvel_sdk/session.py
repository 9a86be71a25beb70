"""A Pythonic session over the native connection: one object that owns the six
queues, sends requests and waits for their answers, keeps the announced
modules, and hands the data to any number of readers."""

from __future__ import annotations

import collections
import itertools
import logging
import queue
import re
import threading
import time
from typing import Any, Callable, Iterator, Mapping, Union

import numpy as np

from zorvel_sdk import _sdk
from zorvel_sdk._streams import Fanout, Idle, Reader
from zorvel_sdk.samples import TIMESTAMP_KEY, Buffer, DataDict, DataUpdate, Samples, short_name, take

log = logging.getLogger("zorvel_sdk")
log.addHandler(logging.NullHandler())

ModuleInfo = Union[_sdk.Module, _sdk.Plugin]
"""An announced module: a device's `Module`, or a `Plugin`."""

_AUTH = r"urn:(?:zorvel\.net|zorvellabs\.com/v1)/"
_ID = r"(?:\w+|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"
_NAME = r"[\w.]+"
_MODULE_RE = re.compile(rf"{_AUTH}module/{_ID}/{_NAME}", re.ASCII)
_FIELD_RE = re.compile(rf"{_AUTH}field/{_ID}/{_NAME}/{_NAME}", re.ASCII)
_URN_RE = re.compile(_AUTH)

_END = object()
_COMMAND_ID_BYTES = 16  # command-channel answers carry the hub's UUID; our request ids are shorter


class SessionError(Exception):
    """Base class of the session's errors."""


class ConnectionClosed(SessionError):
    """The connection has ended (closed by us, by the server, or never opened); `reason` says why."""

    def __init__(self, message: str, reason: str | None = None):
        super().__init__(message)
        self.reason = reason


class RequestFailed(SessionError):
    """The server answered a request with a failure."""

    def __init__(self, response: _sdk.Response):
        super().__init__(response.failure_reason or "request failed")
        self.response = response


class Modules(Mapping[str, ModuleInfo]):
    """The modules and plugins the server has announced, kept current in the
    background. Keys are URNs; a short name (a URN's last segment, "eeg") that
    names exactly one module is accepted too. The first look-up waits (at most
    the session's timeout) until the announcements made at connection are in."""

    def __init__(self, settle: Callable[[], None] = lambda: None) -> None:
        self._by_urn: dict[str, ModuleInfo] = {}
        self._settle_with = settle

    def _settle(self) -> None:
        # A mapping answers with what it has: a connection that failed shows as fewer modules here
        # and as ConnectionClosed from the calls that need it.
        try:
            self._settle_with()
        except (SessionError, TimeoutError):
            pass

    def _add(self, item: ModuleInfo) -> None:
        # Copy on write: readers iterate a snapshot while the connection's thread adds.
        self._by_urn = {**self._by_urn, item.urn: item}

    def matches(self, name: str) -> list[str]:
        """The URNs whose short name is `name`."""
        return [u for u in self._by_urn if short_name(u) == name]

    def __getitem__(self, key: str) -> ModuleInfo:
        if key in self._by_urn:
            return self._by_urn[key]
        self._settle()
        by_urn = self._by_urn
        if key in by_urn:
            return by_urn[key]
        found = self.matches(key) if isinstance(key, str) else []
        if len(found) == 1:
            return by_urn[found[0]]
        if found:
            raise KeyError(f"{key!r} names several modules: {', '.join(found)}")
        raise KeyError(key)

    def __iter__(self) -> Iterator[str]:
        self._settle()
        return iter(self._by_urn)

    def __len__(self) -> int:
        self._settle()
        return len(self._by_urn)

    def describe(self) -> str:
        if not self._by_urn:
            return "no module has been announced"
        return "known modules: " + ", ".join(f"{u} ({short_name(u)})" for u in self._by_urn)

    def __repr__(self) -> str:
        return f"Modules({list(self._by_urn)})"


class _Inlet:
    """A queue object whose `put` is any callable (what the native connection calls)."""

    __slots__ = ("put",)

    def __init__(self, put: Any):
        self.put = put


def _positive(name: str, value: float | None, optional: bool = True) -> None:
    if value is None and optional:
        return
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not value > 0:
        raise ValueError(f"{name} must be > 0, not {value!r}")


class Session:
    """A connection to a device server.

    >>> with Session("ws://127.0.0.1:8765") as s:
    ...     devices = s.list_devices()

    Requests wait for the Response carrying their request id (at most
    `timeout` seconds). `idle_timeout` (seconds, default off) makes data
    iteration raise TimeoutError after that long without an update while
    subscribed. `max_backlog` (default unbounded) bounds each data reader's
    queue: beyond it the oldest updates are dropped and counted in `dropped`.
    """

    def __init__(self, url: str, timeout: float = 5.0, *, idle_timeout: float | None = None,
                 max_backlog: int | None = None):
        if not isinstance(url, str):
            raise TypeError(f"url must be a str, not {type(url).__name__}")
        _positive("timeout", timeout, optional=False)
        _positive("idle_timeout", idle_timeout)
        if max_backlog is not None and (isinstance(max_backlog, bool) or not isinstance(max_backlog, int)
                                        or max_backlog < 1):
            raise ValueError(f"max_backlog must be an int >= 1 or None, not {max_backlog!r}")
        self.url = url
        self.timeout = timeout
        self.idle_timeout = idle_timeout
        self.max_backlog = max_backlog
        self.modules = Modules(self._settle)
        self._data = Fanout(max_backlog, "data")
        self._module_items = Fanout(None, "module")
        self._metadata = Fanout(None, "metadata")
        self._requests: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._ids = itertools.count(1)
        self._pending: dict[bytes, queue.SimpleQueue[Any]] = {}
        self._cmd_lock = threading.Lock()  # one hub command in flight at a time
        self._cmd_state = threading.Condition()  # guards _cmd_waiter and _owed
        self._cmd_waiter: queue.SimpleQueue[Any] | None = None
        self._owed = 0  # answers still due to command callers that gave up waiting
        self._sub_lock = threading.RLock()
        self._explicit: set[str] = set()
        self._holds: collections.Counter[str] = collections.Counter()
        self._subscribed_at = time.monotonic()
        self._closed = threading.Event()
        self._settled = threading.Event()  # announcements made before our first answer are all in
        self._connected = False
        self._closing = False
        self.connection = _sdk.Connection(url, self._requests, _Inlet(self._on_response), queue.SimpleQueue(),
                                          _Inlet(self._on_module), self._data, self._metadata)
        log.info("connecting to %s", url)
        _sdk.connect_websocket(self.connection)

    def __repr__(self) -> str:
        state = f"ended: {self.end_reason}" if self.closed else "closing" if self._closing else "open"
        return f"Session({self.url!r}, {state})"

    # -- lifecycle -------------------------------------------------------------

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self, timeout: float = 5.0) -> None:
        """Ends the connection and waits (at most `timeout` s) until its end has arrived."""
        if not self._closing:
            self._closing = True
            self._requests.put(None)
        self._closed.wait(timeout)

    @property
    def closed(self) -> bool:
        """Whether the connection has ended."""
        return self._closed.is_set()

    @property
    def end_reason(self) -> str | None:
        """Why the connection ended; None while it is open."""
        if not self._closed.is_set():
            return None
        reason: str | None = getattr(self.connection, "_end_reason", None)
        if reason:
            return reason
        if self._closing:
            return "closed by the client"
        return "the connection ended" if self._connected else f"could not connect to {self.url}"

    @property
    def dropped(self) -> int:
        """Data updates dropped because a reader fell more than `max_backlog` behind."""
        return self._data.dropped

    @property
    def backlog(self) -> int:
        """Data updates waiting to be read (for the reader furthest behind)."""
        return self._data.waiting

    def _closed_error(self, what: str = "has ended") -> ConnectionClosed:
        reason = self.end_reason or "closed by the client"
        return ConnectionClosed(f"the connection to {self.url} {what}: {reason}", reason)

    def _check_open(self) -> None:
        if self._closing or self._closed.is_set():
            raise self._closed_error()

    def _mark_connected(self) -> None:
        if not self._connected:
            self._connected = True
            log.info("connected to %s", self.url)

    # -- what the connection's response thread hands over ---------------------

    def _on_module(self, item: Any) -> None:
        if item is not None:
            self._mark_connected()
            self.modules._add(item)
        self._module_items.put(item)

    def _on_response(self, item: Any) -> None:
        if item is None:
            self._on_end()
            return
        self._mark_connected()
        if isinstance(item, _sdk.Response):
            rid = bytes(item.request_id)
            if len(rid) != _COMMAND_ID_BYTES:
                self._settled.set()
                waiter = self._pending.pop(rid, None)
                if waiter is not None:
                    waiter.put(item)
                else:
                    log.debug("dropped an answer to request %s: its caller gave up waiting", rid.hex())
                return
        with self._cmd_state:
            if self._owed:
                self._owed -= 1
                self._cmd_state.notify_all()
                log.debug("dropped a hub answer that came after its caller gave up waiting: %r", item)
                return
            waiter, self._cmd_waiter = self._cmd_waiter, None
        if waiter is not None:
            waiter.put(item)
        else:
            log.debug("dropped a hub message no command was waiting for: %r", item)

    def _on_end(self) -> None:
        self._closed.set()
        self._settled.set()
        with self._cmd_state:
            waiter, self._cmd_waiter = self._cmd_waiter, None
            self._cmd_state.notify_all()
        for w in [waiter, *self._pending.values()]:
            if w is not None:
                w.put(_END)
        # The metadata queue gets no end marker of its own.
        self._metadata.put(None)
        log.info("the connection to %s ended: %s", self.url, self.end_reason)

    # -- requests ----------------------------------------------------------------

    def request(self, method: str, *, urn: str | None = None, sub: _sdk.Subscription | None = None,
                meta: _sdk.MetadataSubscription | None = None, timeout: float | None = None) -> _sdk.Response:
        """Sends one request and returns its Response; raises RequestFailed, TimeoutError or ConnectionClosed."""
        wait = self._timeout_of(timeout)
        self._check_open()
        rid = (next(self._ids) & 0xFFFFFFFF).to_bytes(4, "little")
        try:
            message = _sdk.request_message(_sdk.Request(rid, method, urn, sub, meta))
        except BaseException as e:  # the native core's internal-failure class does not derive from Exception
            if type(e).__name__ != "InternalFailure":
                raise
            raise ValueError(f"{method}: {e}") from None
        waiter: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._pending[rid] = waiter
        try:
            if self._closed.is_set():  # the end came before we were listed as waiting
                waiter.put(_END)
            self._requests.put(message)
            answer = waiter.get(timeout=wait)
        except queue.Empty:
            raise TimeoutError(f"no answer to {method} from {self.url} within {wait:g} s") from None
        finally:
            self._pending.pop(rid, None)
        if answer is _END:
            raise self._closed_error(f"ended before {method} was answered")
        if not answer.success:
            raise RequestFailed(answer)
        return answer  # type: ignore[no-any-return]

    def _timeout_of(self, timeout: float | None) -> float:
        _positive("timeout", timeout)
        return self.timeout if timeout is None else timeout

    def list_devices(self, timeout: float | None = None) -> list[str]:
        """The URNs of the server's devices."""
        return list(self.request("ListDevices", timeout=timeout).subs or {})

    def subscribe(self, module: str, rate_us: int = 0, field_urns: list[str] | None = None,
                  pre_subscribe: bool = False, timeout: float | None = None) -> _sdk.Response:
        """Subscribes to a module (its URN, or its short name such as "eeg"), optionally to
        some of its fields only (field URNs or short names)."""
        urn = self._resolve(module, timeout)
        fields = self._resolve_fields(urn, field_urns)
        if isinstance(rate_us, bool) or not isinstance(rate_us, int):
            raise TypeError(f"rate_us must be an int, not {type(rate_us).__name__}")
        if not 0 <= rate_us <= 0xFFFFFFFF:
            raise ValueError(f"rate_us must be 0 to 4294967295 microseconds, not {rate_us}")
        if not isinstance(pre_subscribe, bool):
            raise TypeError(f"pre_subscribe must be a bool, not {type(pre_subscribe).__name__}")
        with self._sub_lock:
            answer = self.request("Subscribe", sub=_sdk.Subscription(urn, rate_us, fields, pre_subscribe),
                                  timeout=timeout)
            self._explicit.add(urn)
            self._subscribed_at = time.monotonic()
        log.info("subscribed to %s", urn)
        return answer

    def unsubscribe(self, module: str, timeout: float | None = None) -> _sdk.Response:
        """Ends a subscription (module URN or short name)."""
        urn = self._resolve(module, timeout)
        with self._sub_lock:
            answer = self.request("Unsubscribe", sub=_sdk.Subscription(urn, 0, [], False), timeout=timeout)
            self._explicit.discard(urn)
            self._holds.pop(urn, None)
        log.info("unsubscribed from %s", urn)
        return answer

    def list_subscriptions(self, timeout: float | None = None) -> dict[str, list[_sdk.Subscription]]:
        """The server's subscriptions of this connection, by device URN."""
        return self.request("ListSubscriptions", timeout=timeout).subs or {}

    def metadata_subscribe(self, module: str, timeout: float | None = None) -> _sdk.Response:
        """Asks for a module's metadata (read it with iter_metadata())."""
        urn = self._resolve(module, timeout)
        return self.request("MetadataSubscribe", meta=_sdk.MetadataSubscription(urn), timeout=timeout)

    def list_metadata(self, timeout: float | None = None) -> list[str]:
        """The URNs of the modules that have metadata."""
        subs = self.request("ListMetadata", timeout=timeout).subs or {}
        return [u for s in subs.get("", []) for u in s.field_urns]

    def join(self, urn: str, timeout: float | None = None) -> _sdk.Response:
        if not isinstance(urn, str):
            raise TypeError(f"urn must be a str, not {type(urn).__name__}")
        if not _URN_RE.match(urn):
            raise ValueError(f"{urn!r} is not a URN of this server (urn:zorvel.net/...)")
        return self.request("Join", urn=urn, timeout=timeout)

    def command(self, text: str, timeout: float | None = None) -> _sdk.Response | str:
        """Sends a hub command (a text frame) and returns its answer: a Response whose
        response_data holds the result, or a chat str. The hub's answers carry no id
        of ours, so one command is in flight at a time; others wait their turn."""
        wait = self._timeout_of(timeout)
        deadline = time.monotonic() + wait
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        self._check_open()
        message = _sdk.text_message(text)
        if not self._cmd_lock.acquire(timeout=wait):
            raise TimeoutError(f"command {text!r} not sent: an earlier command was still waiting for its answer "
                               f"after {wait:g} s")
        try:
            waiter: queue.SimpleQueue[Any] = queue.SimpleQueue()
            with self._cmd_state:
                # An answer still due to a caller that gave up would otherwise be taken for ours.
                if not self._cmd_state.wait_for(lambda: not self._owed or self._closed.is_set(),
                                                max(0.0, deadline - time.monotonic())):
                    raise TimeoutError(f"command {text!r} not sent: the hub has not yet answered an earlier "
                                       f"command that timed out")
                self._check_open()
                self._cmd_waiter = waiter
            self._requests.put(message)
            try:
                answer = waiter.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                with self._cmd_state:
                    if self._cmd_waiter is waiter:
                        self._cmd_waiter = None
                        self._owed += 1
                        raise TimeoutError(f"no answer to command {text!r} within {wait:g} s") from None
                answer = waiter.get_nowait()  # it came in meanwhile
        finally:
            self._cmd_lock.release()
        if answer is _END:
            raise self._closed_error("ended before the command was answered")
        if isinstance(answer, _sdk.Response) and not answer.success:
            raise RequestFailed(answer)
        return answer  # type: ignore[no-any-return]

    # -- names -------------------------------------------------------------------

    def _settle(self, timeout: float | None = None) -> None:
        # The server announces its modules before it answers anything: one round trip learns them.
        if not self._settled.is_set():
            self.request("ListDevices", timeout=timeout)

    def _resolve(self, module: str, timeout: float | None = None) -> str:
        """The module URN for a URN or a short name; ValueError naming the known modules."""
        if not isinstance(module, str):
            raise TypeError(f"module must be a str (a module URN or short name), not {type(module).__name__}")
        if module in self.modules._by_urn or _MODULE_RE.fullmatch(module):
            return module
        if not module.startswith("urn:"):
            self._settle(timeout)
        found = self.modules.matches(module)
        if len(found) == 1:
            return found[0]
        if found:
            raise ValueError(f"module name {module!r} is ambiguous: it names {', '.join(found)}")
        if self._closed.is_set():
            raise self._closed_error()  # nothing more will be announced: the ending is the cause
        raise ValueError(f"unknown module {module!r}; {self.modules.describe()}")

    def _resolve_fields(self, urn: str, fields: list[str] | None) -> list[str]:
        if fields is None:
            return []
        if isinstance(fields, str) or not isinstance(fields, (list, tuple)):
            raise TypeError(f"field_urns must be a list of field URNs or names, not {type(fields).__name__}")
        module = self.modules._by_urn.get(urn)
        known = {short_name(f.urn): f.urn for f in module.fields} if module is not None else {}
        out = []
        for f in fields:
            if not isinstance(f, str):
                raise TypeError(f"field_urns items must be str, not {type(f).__name__}")
            if module is not None:
                if f not in known.values() and f not in known:
                    raise ValueError(f"unknown field {f!r} of {urn}; its fields are {', '.join(known)}")
                out.append(known.get(f, f))
            elif _FIELD_RE.fullmatch(f):
                out.append(f)
            else:
                raise ValueError(f"{f!r} is not a field URN (urn:zorvel.net/field/DEVICE/MODULE/FIELD)")
        return out

    def _fields_of(self, urn: str) -> list[_sdk.Field]:
        module = self.modules._by_urn.get(urn)
        return module.fields if module is not None else []

    # -- subscriptions held by collect() and buffer() ---------------------------

    def _hold(self, urn: str, timeout: float | None) -> None:
        with self._sub_lock:
            self._holds[urn] += 1
            if self._holds[urn] > 1 or urn in self._explicit:
                return
            try:
                self.request("Subscribe", sub=_sdk.Subscription(urn, 0, [], False), timeout=timeout)
            except BaseException:
                self._holds[urn] -= 1
                if not self._holds[urn]:
                    del self._holds[urn]
                raise
            self._subscribed_at = time.monotonic()
            log.info("subscribed to %s", urn)

    def _release(self, urn: str) -> None:
        with self._sub_lock:
            if self._holds[urn] > 1:
                self._holds[urn] -= 1
                return
            self._holds.pop(urn, None)
            if urn in self._explicit or self._closing or self._closed.is_set():
                return
            try:
                self.request("Unsubscribe", sub=_sdk.Subscription(urn, 0, [], False))
                log.info("unsubscribed from %s", urn)
            except (SessionError, TimeoutError) as e:
                log.info("could not unsubscribe from %s: %s", urn, e)

    @property
    def subscribed(self) -> bool:
        with self._sub_lock:
            return bool(self._explicit or self._holds)

    def record(self, path: Any, modules: Any = None, seconds: float | None = None) -> Any:
        """Records `modules` (short names or URNs; every module when None) to the HDF5 file `path`.
        With `seconds`, records that long and returns the closed `zorvel_sdk.record.Recorder`;
        without, returns it running: its stop() ends the recording. Needs h5py."""
        from zorvel_sdk.record import record

        return record(self, path, modules, seconds)

    # -- streams -----------------------------------------------------------------

    def _stream_ended(self) -> None:
        if not self._closing:
            raise self._closed_error()

    def _idle(self) -> Idle | None:
        limit = self.idle_timeout
        if limit is None:
            return None

        def reason(start: float) -> str | None:
            if not self.subscribed or time.monotonic() - max(start, self._subscribed_at) < limit:
                return None
            return f"no data from {self.url} for {limit:g} s while subscribed"

        return Idle(limit, reason)

    def iter_data(self, timeout: float | None = None) -> Reader[DataUpdate]:
        """(module URN, {field URN: array}) per data update. Stops quietly after
        `timeout` s without an update and after close(); raises ConnectionClosed
        when the connection ends otherwise. Each iterator sees every update from
        its creation on; the first one also what arrived while nothing was reading."""
        _positive("timeout", timeout)
        return Reader(self._data, timeout, self._stream_ended, self._idle())

    def iter_modules(self, timeout: float | None = None) -> Reader[ModuleInfo]:
        """Module and Plugin announcements as they arrive (see also `modules`)."""
        _positive("timeout", timeout)
        return Reader(self._module_items, timeout, self._stream_ended)

    def iter_metadata(self, timeout: float | None = None) -> Reader[_sdk.Metadata]:
        """Metadata items as they arrive."""
        _positive("timeout", timeout)
        return Reader(self._metadata, timeout, self._stream_ended)

    def collect(self, module: str, seconds: float | None = None, samples: int | None = None,
                timeout: float | None = None) -> Samples:
        """The next `seconds` (by the samples' timestamps, from the first one) and/or the
        next `samples` samples of a module, none lost. Subscribes for the time of the
        call if the module is not subscribed. Raises TimeoutError if they have not
        arrived within `timeout` s (default: the session's timeout plus their duration)."""
        _positive("seconds", seconds)
        if samples is not None and (isinstance(samples, bool) or not isinstance(samples, int) or samples < 1):
            raise ValueError(f"samples must be an int >= 1, not {samples!r}")
        if seconds is None and samples is None:
            raise ValueError("collect needs seconds or samples (or both)")
        _positive("timeout", timeout)
        urn = self._resolve(module, timeout)
        fields = self._fields_of(urn)
        info = self.modules._by_urn.get(urn)
        rate_us = info.rate_us if isinstance(info, _sdk.Module) else 0
        expected = seconds if seconds is not None else (samples or 0) * rate_us / 1e6
        limit = self.timeout + expected if timeout is None else timeout
        reader: Reader[DataUpdate] = Reader(self._data, None, self._stream_ended, bounded=False)
        parts: list[DataDict] = []
        try:
            self._hold(urn, timeout)
            try:
                parts = self._gather(reader, urn, seconds, samples, rate_us, time.monotonic() + limit, limit)
            finally:
                self._release(urn)
        except StopIteration:
            raise self._closed_error("was closed during collect") from None
        finally:
            reader.close()
        return Samples.from_updates(urn, fields, parts)

    @staticmethod
    def _gather(reader: Reader[DataUpdate], urn: str, seconds: float | None, samples: int | None, rate_us: int,
                deadline: float, limit: float) -> list[DataDict]:
        parts: list[DataDict] = []
        count = 0
        end_us: int | None = None
        previous: int | None = None  # the timestamp before the last one seen
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"collect({short_name(urn)!r}): {count} samples arrived within {limit:g} s")
            item = reader.get(remaining)
            if item is None or item[0] != urn:
                continue
            update = item[1]
            ts = update[TIMESTAMP_KEY]
            n = len(ts)
            if not n:
                continue
            stop = n
            if seconds is not None:
                if end_us is None:
                    end_us = int(ts[0]) + round(seconds * 1e6)
                stop = int(np.searchsorted(ts, end_us, side="left"))
            if samples is not None:
                stop = min(stop, samples - count)
            parts.append(update if stop == n else take(update, 0, stop))
            count += stop
            if stop < n or count == samples:
                return parts
            # Done without waiting for the next update when its first sample cannot fall inside.
            last = int(ts[-1])
            if n > 1:
                previous = int(ts[-2])
            if end_us is not None and rate_us and previous is not None:
                if last + min(rate_us, last - previous) >= end_us:
                    return parts
            previous = last

    def buffer(self, module: str, seconds: float, timeout: float | None = None) -> Buffer:
        """A rolling buffer of a module's latest `seconds` of samples, filled in the
        background until closed. Subscribes while open if the module is not subscribed."""
        _positive("seconds", seconds, optional=False)
        urn = self._resolve(module, timeout)
        key = -1

        def on_close(buf: Buffer) -> None:
            self._data.remove(key)
            self._release(urn)

        buf = Buffer(urn, seconds, self._fields_of(urn), on_close)
        key = self._data.add_sink(buf.add)
        try:
            self._hold(urn, timeout)
        except BaseException:
            self._data.remove(key)
            raise
        return buf
