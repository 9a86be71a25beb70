"""The core of a session: one object that owns a connection's life.

It holds the native connection and the queues it writes to, matches every answer
to the call that waits for it by what the answer is (a request's Response by its
id, a hub command's answer by the command channel's order), keeps the announced
modules and the subscriptions, and ends every reader when the connection ends.
`Session` and `AsyncSession` are thin faces over it; nothing here blocks the
connection's threads.
"""

from __future__ import annotations

import collections
import itertools
import logging
import os
import queue
import random
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Mapping, NamedTuple, TypeVar

import numpy as np

from zorvel_sdk import _access, _sdk
from zorvel_sdk._names import ANY_URN, FIELD_URN, MODULE_URN, ModuleInfo, Modules
from zorvel_sdk._streams import Fanout, Idle, Reader
from zorvel_sdk.clock import DeviceClock, stamping
from zorvel_sdk.events import CommandRecord, Journal, Marker
from zorvel_sdk.errors import (CommandFailed, ConnectionClosed, ConnectionLost, ForkedSession, RequestFailed,
                               SessionError)
from zorvel_sdk.hub import HubVersion, hub_version_of
from zorvel_sdk.samples import TIMESTAMP_KEY, Buffer, DataDict, DataUpdate, Gap, Samples, short_name, take

log = logging.getLogger("zorvel_sdk")
log.addHandler(logging.NullHandler())

T = TypeVar("T")


class _Never(BaseException):
    pass


def _internal_failure_class() -> type[BaseException]:
    # The native core refuses an invalid URN with its internal-failure class, which it does not
    # export: learn the class from one such refusal, so it is caught as what it is.
    try:
        _sdk.request_message(_sdk.Request(b"\0", "Join", urn=""))
    except BaseException as e:  # noqa: B036
        return type(e)
    return _Never


_INTERNAL_FAILURE = _internal_failure_class()

DEFAULT_BACKLOG = 10_000
"""Data updates kept at most for a reader that falls behind, or for the next iterator while none
reads (some minutes of a device's data): beyond it the oldest are dropped, counted and logged."""

DESCRIPTION_BACKLOG = 10_000
"""Module announcements, and metadata updates, kept at most for a reader that falls behind or for
the next iterator (a connection announces 10,000 modules at most). While nobody reads, only each
module's newest announcement waits: a server announces its modules again at every reconnection,
and a session running for days that nobody asks for them must not keep every one."""


def positive(name: str, value: float | None, optional: bool = True) -> None:
    if value is None and optional:
        return
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not value > 0:
        raise ValueError(f"{name} must be > 0, not {value!r}")


class _Inlet:
    """A queue object whose `put` is any callable (what the native connection calls)."""

    __slots__ = ("put",)

    def __init__(self, put: Callable[[Any], None]):
        self.put = put


# -- what an answer is ------------------------------------------------------------

REQUEST, COMMAND, PROGRESS, CHAT = "request", "command", "progress", "chat"
_COMMAND_ID_BYTES = 16  # the hub's UUID; the ids of our requests are shorter


def answer_kind(item: Any) -> str:
    """What an item of the response queue is: the answer to a request (REQUEST), a hub
    command's answer (COMMAND), a hub command's progress report (PROGRESS), or chat text (CHAT)."""
    if isinstance(item, str):
        return CHAT
    packet = getattr(item, "_packet", None)
    if packet is not None:
        return PROGRESS if packet == "CmdProgress" else COMMAND
    return COMMAND if len(item.request_id) == _COMMAND_ID_BYTES else REQUEST


# -- one native connection --------------------------------------------------------

class _Link:
    """One native connection of a session: its request queue, its end, and what it announced
    before its first answer (the modules as the server has them at connection)."""

    def __init__(self, core: Core, number: int):
        self.number = number
        self.requests: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self.ended = False
        self.opened = False
        self.answered = False
        self.up = number == 0  # its announcements update the session's modules
        self.modules: dict[str, ModuleInfo] = {}
        ref = weakref.ref(core)

        def route(method: str) -> Callable[[Any], None]:
            def put(item: Any) -> None:
                c = ref()
                if c is not None:
                    getattr(c, method)(self, item)
            return put

        # Data and metadata go straight to the session's fan-outs (the hot path; with reconnection
        # through the tracker); the core ends them itself when the session ends, so the native end
        # marker on the data queue is ignored there.
        data: Any = core.data if core.tracker is None else core.tracker
        made: list[Any] = [None]  # the connection tells its data's put when each update came off the socket
        self.connection = _sdk.Connection(core._dial_url, self.requests, _Inlet(route("_on_response")), queue.SimpleQueue(),
                                          _Inlet(route("_on_module")),
                                          _Inlet(stamping(data.put, core.clock, TIMESTAMP_KEY, made)), core.metadata)
        made[0] = self.connection

    def start(self, core: Core) -> None:
        if _access.is_tls(core.url) and not core.verify:
            log.warning("connecting to %s without checking its certificate (verify=False): anyone on the way "
                        "can read and change the data", core.url)
        # WebSocket pings from the client, where the native core offers them, find a silent loss.
        connect = getattr(_sdk, "_connect_websocket", None)
        if connect is not None:
            connect(self.connection, keepalive=core.keepalive, cafile=core.cafile, verify=core.verify,
                    **core.access)
        else:
            _sdk.connect_websocket(self.connection)

    def send(self, message: Any) -> None:
        self.requests.put(message)

    def close(self) -> None:
        self.requests.put(None)

    @property
    def end_reason(self) -> str | None:
        reason: str | None = getattr(self.connection, "_end_reason", None)
        return reason or None


class SessionEvent(NamedTuple):
    """Something that happened to a session's connection: "lost", "reconnected", "gave up",
    "module gone", "module changed", "not restored"."""

    time: float          # time.time()
    kind: str
    module: str | None
    detail: str


class _Tracker:
    """The data inlet of a reconnecting session. It keeps each module's last timestamp; after a
    reconnection it drops what was delivered already and marks the stretch that never came."""

    __slots__ = ("fanout", "last", "resuming", "on_gap")

    def __init__(self, fanout: Fanout, on_gap: Callable[[Gap], None]):
        self.fanout = fanout
        self.last: dict[str, int] = {}
        self.resuming: dict[str, tuple[int, str, int]] = {}  # module: (last timestamp, reason, rate_us)
        self.on_gap = on_gap

    # Called by the connection's response thread.
    def put(self, item: Any) -> None:
        if item is None:
            return
        ts = item[1][TIMESTAMP_KEY]
        if len(ts):
            urn = item[0]
            if self.resuming:
                resume = self.resuming.pop(urn, None)
                if resume is not None:
                    item = self._resume(urn, item[1], ts, resume)
                    if item is None:
                        return
                    ts = item[1][TIMESTAMP_KEY]
            self.last[urn] = int(ts[-1])
        self.fanout.put(item)

    def _resume(self, urn: str, data: DataDict, ts: Any, resume: tuple[int, str, int]) -> DataUpdate | None:
        before, reason, rate_us = resume
        newer = ts > before
        if not newer.all():
            if not newer.any():
                self.resuming[urn] = resume  # all delivered already: wait for the first new sample
                return None
            data = take(data, int(np.argmax(newer)), len(ts))
            ts = data[TIMESTAMP_KEY]
        after = int(ts[0])
        if not (rate_us and after - before == rate_us):  # the very next sample: nothing was lost
            self.on_gap(Gap(urn, before, after, reason))
        return urn, data


# -- hub commands -----------------------------------------------------------------

class _Commands:
    """Hub commands, one in flight at a time. Their answers carry no id of ours: the first
    command packet after a command was sent is its answer, unless a progress report has
    told the command's id, in which case only a packet with that id is. A progress report is
    never an answer. A chat text is one only when the hub sends no chat of its own accord;
    once it has, a chat waits a moment for a command packet that would be the real answer.
    An answer still owed to a caller that gave up is awaited for `owed_seconds`, then given up on;
    one whose id is known is recognised whenever it comes."""

    CHAT_GRACE = 0.25  # s a chat waits for a command packet once the hub has chatted unasked

    def __init__(self, owed_seconds: float):
        self.turn = threading.Lock()
        self.state = threading.Condition()
        self.waiter: queue.SimpleQueue[Any] | None = None
        self.current_id: bytes | None = None  # the id of the command in flight, once a progress report told it
        self.stale_ids: collections.deque[bytes] = collections.deque(maxlen=256)  # of commands given up on
        self.owed: collections.deque[tuple[float, str]] = collections.deque()  # (give-up time, command)
        self.owed_seconds = owed_seconds
        self.chatty = False  # the hub has sent chat nobody asked for

    def on_item(self, kind: str, item: Any) -> None:
        rid = bytes(item.request_id) if kind in (PROGRESS, COMMAND) else b""
        with self.state:
            waiter = self.waiter
            if kind == PROGRESS:
                if waiter is not None and self.current_id is None and rid not in self.stale_ids:
                    self.current_id = rid
                log.debug("hub progress: %r", item)
                return
            if kind == CHAT and waiter is None:
                self.chatty = True
                log.debug("hub chat no command was waiting for: %r", item)
                return
            late = kind == COMMAND and (rid in self.stale_ids or waiter is None or
                                        self.current_id is not None and rid != self.current_id)
            if late:
                self._expire()
                if rid not in self.stale_ids and self.owed:
                    _, command = self.owed.popleft()
                    self.state.notify_all()
                    log.debug("dropped the hub's late answer to %r: its caller gave up waiting", command)
                else:
                    log.debug("dropped a hub answer no command was waiting for: %r", item)
                return
        assert waiter is not None
        waiter.put((kind, item))

    def _expire(self) -> None:
        # With self.state held.
        now = time.monotonic()
        while self.owed and self.owed[0][0] <= now:
            _, command = self.owed.popleft()
            log.warning("the hub never answered the command %r; no longer waiting for its answer", command)
            self.state.notify_all()

    def run(self, core: Core, text: str, wait: float) -> Any:
        deadline = time.monotonic() + wait
        message = _sdk.text_message(text)
        if not self.turn.acquire(timeout=wait):
            raise TimeoutError(f"command {text!r} not sent: an earlier command was still waiting for its answer "
                               f"after {wait:g} s")
        try:
            waiter: queue.SimpleQueue[Any] = queue.SimpleQueue()
            with self.state:
                # An answer still due to a caller that gave up would otherwise be taken for ours;
                # it is awaited for a bounded time, then given up on.
                while True:
                    self._expire()
                    if not self.owed or core.ended:
                        break
                    now = time.monotonic()
                    if now >= deadline:
                        raise TimeoutError(f"command {text!r} not sent: the hub has not yet answered an earlier "
                                           f"command that timed out")
                    self.state.wait(min(deadline, self.owed[0][0]) - now)
                core.check_open()
                self.waiter = waiter
                self.current_id = None
            core.send(message)
            return self._answer(core, text, waiter, deadline, wait)
        finally:
            self.turn.release()

    def _answer(self, core: Core, text: str, waiter: queue.SimpleQueue[Any], deadline: float, wait: float) -> Any:
        chat: Any = None  # a chat that is the answer unless a command packet follows soon
        chat_deadline = deadline
        while True:
            try:
                kind, item = waiter.get(timeout=max(0.0, min(deadline, chat_deadline) - time.monotonic()))
            except queue.Empty:
                with self.state:
                    if self.waiter is waiter:
                        self.waiter = None
                        if chat is not None:
                            return chat
                        if self.current_id is not None:
                            self.stale_ids.append(self.current_id)  # its answer will be known by its id
                        else:
                            self.owed.append((time.monotonic() + self.owed_seconds, text))
                        raise TimeoutError(f"no answer to command {text!r} within {wait:g} s") from None
                kind, item = waiter.get_nowait()  # it came in meanwhile
            if kind == "end":
                raise item
            if kind == CHAT and self.chatty:
                if chat is None:
                    chat, chat_deadline = item, time.monotonic() + self.CHAT_GRACE
                continue
            with self.state:
                self.waiter = None
            if isinstance(item, _sdk.Response):
                if not item.success:
                    raise CommandFailed(text, item)
                if isinstance(item.response_data, str) and item.response_data == "failure":
                    raise CommandFailed(text, item, "the hub could not send it (SendCommandFailure)")
            return item

    def end(self, error: BaseException) -> None:
        with self.state:
            waiter, self.waiter = self.waiter, None
            self.owed.clear()
            self.state.notify_all()
        if waiter is not None:
            waiter.put(("end", error))


# -- subscriptions ----------------------------------------------------------------

@dataclass
class _Subscription:
    rate_us: int = 0
    fields: tuple[str, ...] = ()
    pre_subscribe: bool = False


class _Subscriptions:
    """What this session has subscribed to: by explicit calls, and held by collect() and buffer()."""

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.explicit: dict[str, _Subscription] = {}
        self.holds: collections.Counter[str] = collections.Counter()
        self.metadata: set[str] = set()
        self.since = time.monotonic()

    @property
    def any(self) -> bool:
        with self.lock:
            return bool(self.explicit or self.holds)


_cores: weakref.WeakSet[Core] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for core in list(_cores):
        core._forked()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Core:
    """A connection to a device server and everything a session keeps about it."""

    def __init__(self, url: str, timeout: float = 5.0, *, idle_timeout: float | None = None,
                 max_backlog: int | None = DEFAULT_BACKLOG, reconnect: bool = False, reconnect_timeout: float = 60.0,
                 keepalive: float | None = 10.0, cafile: str | os.PathLike[str] | None = None, verify: bool = True,
                 certfile: str | os.PathLike[str] | None = None, keyfile: str | os.PathLike[str] | None = None,
                 password: str | bytes | None = None, headers: Mapping[str, str] | None = None):
        if not isinstance(url, str):
            raise TypeError(f"url must be a str, not {type(url).__name__}")
        if not isinstance(verify, bool):
            raise TypeError(f"verify must be a bool, not {type(verify).__name__}")
        # Checked and read here, so that a session that could never connect is refused when it is made.
        cafile = _access.file_of("cafile", cafile)
        _access.tls_only(url, cafile=cafile)
        self.access = _access.client_certificate(url, certfile, keyfile, password)
        self.access["headers"] = _access.checked_headers(headers, url)
        positive("timeout", timeout, optional=False)
        positive("idle_timeout", idle_timeout)
        positive("reconnect_timeout", reconnect_timeout, optional=False)
        positive("keepalive", keepalive)
        if not isinstance(reconnect, bool):
            raise TypeError(f"reconnect must be a bool, not {type(reconnect).__name__}")
        if max_backlog is not None and (isinstance(max_backlog, bool) or not isinstance(max_backlog, int)
                                        or max_backlog < 1):
            raise ValueError(f"max_backlog must be an int >= 1 or None, not {max_backlog!r}")
        self.url = _access.shown_url(url)  # as it is logged and shown: without credentials
        self._dial_url = url
        self.timeout = timeout
        self.idle_timeout = idle_timeout
        self.max_backlog = max_backlog
        self.reconnect = reconnect
        self.reconnect_timeout = reconnect_timeout
        self.keepalive = keepalive
        self.cafile = cafile
        self.verify = verify
        self.modules = Modules(self.settle, lambda: self.end_reason)
        self.data = Fanout(max_backlog, "data")
        self.module_items = Fanout(DESCRIPTION_BACKLOG, "module", latest_by=lambda m: m.urn)
        self.metadata = Fanout(DESCRIPTION_BACKLOG, "metadata")
        self.clock = DeviceClock()  # the device's clock on the host's, learnt from the data's arrival
        self.markers: Journal[Marker] = Journal()
        self.command_log: Journal[CommandRecord] = Journal(keep=10_000)
        self.gaps: list[Gap] = []
        self._unchecked_from: int | None = None  # the first gap whose clock check is still to come
        self._clock_step: float | None = None  # what the last check found
        self.events: list[SessionEvent] = []
        self.tracker = _Tracker(self.data, self._on_gap) if reconnect else None
        self._ids = itertools.count(1)
        self._pending: dict[bytes, tuple[_Link, queue.SimpleQueue[Any]]] = {}
        self._commands = _Commands(owed_seconds=timeout)
        self.subs = _Subscriptions()
        self._ended = threading.Event()
        # Set once the end has reached every caller and reader and is logged: close() waits for it.
        self._finished = threading.Event()
        self._settled = threading.Event()  # the announcements made before our first answer are all in
        self._opened = threading.Event()  # set at the server's first word, or at the end
        self._up = threading.Event()  # set while a connection serves calls (cleared while reconnecting)
        self._up.set()
        self._wake = threading.Event()  # ends the reconnection's pause at close()
        self._lock = threading.Lock()  # guards the link, the pending requests and the state below
        self.closing = False
        self.reconnecting = False
        self._was_open = False
        self._announced: dict[str, ModuleInfo] = {}  # as the current connection announced them at first
        self._end_reason: str | None = None
        self._close_reason: str | None = None  # the end reason when the client ends the session
        self._told_unsubscribed = False
        self._pid = os.getpid()
        self._links = itertools.count()
        self._link = _Link(self, next(self._links))
        _cores.add(self)
        log.info("connecting to %s", self.url)
        self._link.start(self)

    # -- state -------------------------------------------------------------------

    @property
    def ended(self) -> bool:
        return self._ended.is_set()

    @property
    def end_reason(self) -> str | None:
        return self._end_reason if self._ended.is_set() else None

    @property
    def connection(self) -> _sdk.Connection:
        return self._link.connection

    def state(self) -> str:
        if self.ended:
            return f"ended: {self.end_reason}"
        if self.closing or self.reconnecting:
            return "closing" if self.closing else "reconnecting"
        return "open" if self._was_open else "connecting"

    def closed_error(self, what: str = "has ended") -> ConnectionClosed:
        self.check_process()
        reason = self.end_reason or "closed by the client"
        return ConnectionClosed(f"the connection to {self.url} {what}: {reason}", reason)

    def check_process(self) -> None:
        if os.getpid() != self._pid:
            raise ForkedSession(f"this session to {self.url} was opened in process {self._pid}: a session does "
                                f"not cross fork(); open a new one in this process ({os.getpid()})")

    def check_open(self) -> None:
        self.check_process()
        if self.closing or self._ended.is_set():
            raise self.closed_error()

    def open(self, timeout: float | None = None) -> None:
        """Waits (at most `timeout` s, default the session's) until the connection shows it is
        open: the server's first announcement or answer. If it cannot open, the session ends,
        and this raises ConnectionClosed naming the reason."""
        wait = self.timeout_of(timeout)
        if not self._settled.is_set():
            # A server that announces nothing still answers this (its answer settles the modules).
            with self._lock:
                link = self._link
            link.send(_sdk.request_message(_sdk.Request(self._next_id(), "ListDevices", None, None, None)))
        if self._opened.wait(wait) and not self._ended.is_set():
            return
        opened = getattr(self._link.connection, "_opened", False)  # the server answered the upgrade
        reason = self.end_reason or (f"opened, but the server sent nothing within {wait:g} s" if opened
                                     else f"the connection was not open after {wait:g} s")
        # Ends the session now: a handshake still under way ends on its own, within its bound.
        self.close(timeout=0, reason=reason)
        self._finish(reason)
        message = reason if reason.startswith("could not connect") else f"could not connect to {self.url}: {reason}"
        raise ConnectionClosed(message, reason)

    def close(self, timeout: float = 5.0, *, reason: str | None = None) -> None:
        """Ends the connection and waits until its end has arrived.

        Parameters
        ----------
        timeout : float
            Seconds to wait at most (default 5).
        reason : str, optional
            The end reason to give (default "closed by the client").
        """
        if os.getpid() != self._pid:
            self._forked()
            return
        with self._lock:
            first = not self.closing
            self.closing = True
            if first and reason is not None:
                self._close_reason = reason
            link = self._link
        if first:
            self._wake.set()
            link.close()
        self._finished.wait(timeout)

    def _forked(self) -> None:
        # The parent's threads do not exist here: end this copy of the session without them.
        if self._pid == os.getpid() or self._ended.is_set():
            return
        self.closing = True
        self._end_reason = "the session belongs to the process that opened it (fork)"
        self._ended.set()
        self._finished.set()
        for fanout in (self.data, self.module_items, self.metadata):
            fanout.ended = True
            for q in list(fanout._queues.values()):
                q.put(None)

    # -- what the connection's response thread hands over ------------------------

    def _mark_connected(self, link: _Link) -> None:
        if not link.opened:
            link.opened = True
            self._was_open = True
            self._opened.set()
            if link.number == 0:
                log.info("connected to %s", self.url)

    def _on_module(self, link: _Link, item: Any) -> None:
        if item is None:
            return  # the end arrives on the response queue first
        self._mark_connected(link)
        with self._lock:
            if not link.answered:
                link.modules[item.urn] = item
            if link.up:
                self.modules._add(item)
        self.module_items.put(item)

    def _on_response(self, link: _Link, item: Any) -> None:
        if item is None:
            self._on_link_end(link)
            return
        self._mark_connected(link)
        kind = answer_kind(item)
        if kind == REQUEST:
            if not link.answered:
                link.answered = True
                if link.number == 0:
                    self._announced = dict(link.modules)
            self._settled.set()
            rid = bytes(item.request_id)
            with self._lock:
                pending = self._pending.pop(rid, None)
            if pending is not None:
                pending[1].put(item)
            else:
                log.debug("dropped an answer to request %s: its caller gave up waiting", rid.hex())
            return
        self._commands.on_item(kind, item)

    def _on_link_end(self, link: _Link) -> None:
        # Everything this connection delivered is on the queues already: its end comes after it.
        # Its request thread waits on the request queue until told to end, with the thread that
        # forwards to the socket behind it: told now, both end (a second end marker is never read).
        link.close()
        with self._lock:
            link.ended = True
            reason = link.end_reason or ("closed by the client" if self.closing else
                                         "the connection ended" if link.opened else f"could not connect to {self.url}")
            if reason.startswith("invalid URL"):
                reason += ": expected ws://HOST:PORT[/PATH] or wss://..."
            lost = [self._pending.pop(rid)[1] for rid in [r for r, (on, _) in self._pending.items() if on is link]]
            current = link is self._link
            lose = (current and not self.closing and not self.reconnecting and self.reconnect and self._was_open
                    and not self._ended.is_set())
            if lose:
                self.reconnecting = True
                self._up.clear()
            finish = current and not self.reconnecting
        if lose:
            self._lost(reason, lost)
        elif finish or self.closing:
            self._finish(reason, lost)
        else:
            # A connection tried while reconnecting: the attempt learns it failed from its calls.
            error = ConnectionLost(f"the connection to {self.url} was lost: {reason}", reason)
            for waiter in lost:
                waiter.put(error)

    def _finish(self, reason: str, lost: list[queue.SimpleQueue[Any]] = []) -> None:  # noqa: B006 (read only)
        """The session's end: every call and every reader learns it (`lost`: the calls waiting
        on the connection that ended, already taken from the pending ones)."""
        with self._lock:
            if self._ended.is_set():
                return
            self._end_reason = (self._close_reason or "closed by the client") if self.closing else reason
            pending, self._pending = self._pending, {}
            self.reconnecting = False
            self._ended.set()
        self._up.set()
        self._settled.set()
        self._opened.set()
        error = self.closed_error("ended before the answer came")
        self._commands.end(error)
        for waiter in [*lost, *(w for _, w in pending.values())]:
            waiter.put(error)
        for fanout in (self.module_items, self.data, self.metadata):
            fanout.end()
        log.info("the connection to %s ended: %s", self.url, self._end_reason)
        self._finished.set()

    # -- reconnection ----------------------------------------------------------------

    def _event(self, kind: str, module: str | None, detail: str) -> None:
        self.events.append(SessionEvent(time.time(), kind, module, detail))

    def _on_gap(self, gap: Gap) -> None:
        # Called on the thread that feeds the clock, as _on_clock_checked is.
        if self._unchecked_from is None:
            gap = gap._replace(clock_step=self._clock_step)
        self.gaps.append(gap)
        log.warning("gap in %s: the samples between %d and %d us never arrived (%s)", gap.module, gap.before_us,
                    gap.after_us, gap.reason)

    def _lost(self, reason: str, lost: list[queue.SimpleQueue[Any]]) -> None:
        log.warning("the connection to %s was lost (%s); reconnecting", self.url, reason)
        self._event("lost", None, reason)
        error = ConnectionLost(f"the connection to {self.url} was lost before the answer came: {reason}; the session "
                               f"is reconnecting, and the call may be retried", reason)
        for waiter in lost:
            waiter.put(error)
        self._commands.end(error)
        if self._unchecked_from is None:
            self._unchecked_from = len(self.gaps)
        self.clock.recheck(self._on_clock_checked)
        tracker = self.tracker
        assert tracker is not None
        # No lock here: a caller may hold the subscriptions' lock while it waits for an answer that
        # only this thread could fail. Copying a dict is atomic for other Python threads.
        subscribed = set(self.subs.explicit) | set(self.subs.holds)
        for urn, before in list(tracker.last.items()):
            if urn in subscribed and urn not in tracker.resuming:
                info = self.modules.get_known(urn)
                tracker.resuming[urn] = (before, f"connection lost: {reason}", getattr(info, "rate_us", 0))
        threading.Thread(target=self._reconnect, args=(reason,), name="zorvel-reconnect", daemon=True).start()

    def _on_clock_checked(self, step: float | None) -> None:
        """The clock, checked against the first data after a reconnection, stepped by `step`
        seconds (0.0: it kept time; None: there was no mapping): the gaps of that
        reconnection say so."""
        since, self._unchecked_from = self._unchecked_from, None
        self._clock_step = step
        if since is None:  # told already (a check that several reconnections waited for)
            return
        for i in range(since, len(self.gaps)):
            if self.gaps[i].clock_step is None:
                self.gaps[i] = self.gaps[i]._replace(clock_step=step)

    def _reconnect(self, reason: str) -> None:
        start = time.monotonic()
        deadline = start + self.reconnect_timeout
        step = 0.1
        while True:
            # Backoff from 0.1 s doubling to 5 s; the jitter keeps many clients from coming back in step.
            self._wake.wait(max(0.0, min(step * random.uniform(0.75, 1.0), deadline - time.monotonic())))
            if self.closing or self._ended.is_set():
                self._finish(reason)
                return
            if time.monotonic() >= deadline:
                log.warning("gave up reconnecting to %s after %g s: %s", self.url, self.reconnect_timeout, reason)
                self._event("gave up", None, reason)
                self._finish(reason)
                return
            with self._lock:
                link = self._link = _Link(self, next(self._links))
            link.start(self)
            try:
                self._restore(link, deadline)
            except (SessionError, TimeoutError) as e:
                reason = link.end_reason or getattr(e, "reason", None) or str(e)
                link.close()
                step = min(step * 2, 5.0)
                continue
            log.info("reconnected to %s after %.1f s", self.url, time.monotonic() - start)
            self._event("reconnected", None, f"after {time.monotonic() - start:.1f} s")
            return

    def _restore(self, link: _Link, deadline: float) -> None:
        """Learns the modules again on a new connection and restores the subscriptions; raises
        if the connection fails meanwhile."""
        # The server announces its modules before it answers anything: one round trip learns them.
        self._call(link, "ListDevices", wait=max(0.1, min(self.timeout, deadline - time.monotonic())))
        with self._lock:
            old, new = self._announced, dict(link.modules)
        for urn, info in old.items():
            if urn not in new:
                log.warning("after reconnecting to %s, the module %s has gone", self.url, urn)
                self._event("module gone", urn, "not announced after reconnecting")
            elif _shape(info) != _shape(new[urn]):
                log.warning("after reconnecting to %s, the module %s has changed: %s", self.url, urn, _shape(new[urn]))
                self._event("module changed", urn, repr(new[urn]))
        tracker = self.tracker
        # Copies without the subscriptions' lock, which a caller waiting for the reconnection may hold.
        explicit = dict(self.subs.explicit)
        held = [u for u in list(self.subs.holds) if u not in explicit]
        metadata = set(self.subs.metadata)
        for urn in [u for u in [*explicit, *held, *metadata] if u not in new]:
            explicit.pop(urn, None)
            if tracker is not None:
                tracker.resuming.pop(urn, None)
        wait = max(0.1, min(self.timeout, deadline - time.monotonic()))
        for urn, sub in explicit.items():
            self._restore_one(link, urn, "Subscribe", wait, sub=_sdk.Subscription(
                urn, sub.rate_us, [f for f in sub.fields if f in {g.urn for g in new[urn].fields}], sub.pre_subscribe))
        for urn in held:
            if urn in new:
                self._restore_one(link, urn, "Subscribe", wait, sub=_sdk.Subscription(urn, 0, [], False))
        for urn in metadata:
            if urn in new:
                self._restore_one(link, urn, "MetadataSubscribe", wait, meta=_sdk.MetadataSubscription(urn))
        with self._lock:
            if link.ended:
                raise ConnectionLost(f"the connection to {self.url} was lost while restoring", link.end_reason)
            self._announced = new
            self.modules._replace(new)
            link.up = True
            self.reconnecting = False
            self.subs.since = time.monotonic()
        self._up.set()

    def _restore_one(self, link: _Link, urn: str, method: str, wait: float, **body: Any) -> None:
        try:
            self._call(link, method, wait=wait, **body)
        except RequestFailed as e:
            log.warning("after reconnecting to %s, %s %s failed: %s", self.url, method, urn, e)
            self._event("not restored", urn, f"{method}: {e}")

    # -- requests ------------------------------------------------------------------

    def send(self, message: Any) -> None:
        self._link.send(message)

    def timeout_of(self, timeout: float | None) -> float:
        positive("timeout", timeout)
        return self.timeout if timeout is None else timeout

    def request(self, method: str, *, urn: str | None = None, sub: _sdk.Subscription | None = None,
                meta: _sdk.MetadataSubscription | None = None, timeout: float | None = None) -> _sdk.Response:
        """Sends one request and waits for the Response that carries its request id.

        Parameters
        ----------
        method : str
            The request's method ("ListDevices", "Subscribe", ...).
        urn : str, optional
            The URN a Join names.
        sub : zorvel_sdk._sdk.Subscription, optional
            The subscription of a Subscribe or Unsubscribe.
        meta : zorvel_sdk._sdk.MetadataSubscription, optional
            The module of a MetadataSubscribe.
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        zorvel_sdk._sdk.Response
            The server's answer.

        Raises
        ------
        RequestFailed
            The server answered with a failure.
        TimeoutError
            No answer within the timeout.
        ConnectionClosed
            The connection has ended (`ConnectionLost` when it was lost while waiting and the
            session reconnects: the request may be retried).
        """
        wait = self.timeout_of(timeout)
        deadline = time.monotonic() + wait
        self.wait_up(deadline, method)
        return self._call(None, method, max(0.0, deadline - time.monotonic()), wait, urn=urn, sub=sub, meta=meta)

    def wait_up(self, deadline: float, what: str) -> None:
        """Waits, until `deadline`, for a connection that serves calls (while the session reconnects)."""
        self.check_open()
        if not self._up.is_set():
            if not self._up.wait(max(0.0, deadline - time.monotonic())):
                raise ConnectionLost(f"{what} not sent: the connection to {self.url} is lost and the session is still "
                                     f"reconnecting; it may be retried", self._end_reason)
            self.check_open()

    def _next_id(self) -> bytes:
        """The next request id, as the wire carries it."""
        return (next(self._ids) & 0xFFFFFFFF).to_bytes(4, "little")

    def _call(self, link: _Link | None, method: str, wait: float, shown: float | None = None, *,
              urn: str | None = None, sub: _sdk.Subscription | None = None,
              meta: _sdk.MetadataSubscription | None = None) -> _sdk.Response:
        rid = self._next_id()
        try:
            message = _sdk.request_message(_sdk.Request(rid, method, urn, sub, meta))
        except _INTERNAL_FAILURE as e:
            raise ValueError(f"{method}: {e}") from None
        waiter: queue.SimpleQueue[Any] = queue.SimpleQueue()
        with self._lock:
            if self._ended.is_set():
                raise self.closed_error()
            link = self._link if link is None else link
            if link.ended:
                raise ConnectionLost(f"{method} not sent: the connection to {self.url} was lost", link.end_reason)
            self._pending[rid] = (link, waiter)
        try:
            link.send(message)
            answer = waiter.get(timeout=wait)
        except queue.Empty:
            raise TimeoutError(f"no answer to {method} from {self.url} within {shown or wait:g} s") from None
        finally:
            with self._lock:
                self._pending.pop(rid, None)
        if isinstance(answer, BaseException):
            raise answer
        if not answer.success:
            raise RequestFailed(answer)
        return answer  # type: ignore[no-any-return]

    def command(self, text: str, timeout: float | None = None) -> _sdk.Response | str:
        """Sends a hub command (a text frame) and waits for its answer.

        The hub's answers carry no id of ours, so one command is in flight at a time; others wait
        their turn. Every command goes into `command_log`.

        Parameters
        ----------
        text : str
            The command ("versions", ...).
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        zorvel_sdk._sdk.Response or str
            A Response whose ``response_data`` holds the result, or a chat text.

        Raises
        ------
        CommandFailed
            The hub answered with a failure (naming the command and the hub's reason).
        TimeoutError
            No answer within the timeout.
        ConnectionClosed
            The connection has ended.
        TypeError
            When ``text`` is not a str.
        """
        wait = self.timeout_of(timeout)
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        start = time.monotonic()
        sent = time.time()
        try:
            self.wait_up(start + wait, f"command {text!r}")
            answer: _sdk.Response | str = self._commands.run(self, text, max(0.0, start + wait - time.monotonic()))
        except BaseException as e:
            self.command_log.add(CommandRecord.of(text, sent, error=e))
            raise
        self.command_log.add(CommandRecord.of(text, sent, answer=answer))
        return answer

    def mark(self, text: str) -> Marker:
        """Puts a marker at this moment, where the recorder and the LSL bridge see it. Never waits.

        Parameters
        ----------
        text : str
            The marker's text.

        Returns
        -------
        Marker
            Its text, host time, and device time through `clock` (None before any data).

        Raises
        ------
        TypeError
            When ``text`` is not a str.
        """
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        now = time.time()
        marker = Marker(text, now, self.clock.to_device(now) if self.clock.known else None)
        self.markers.add(marker)
        return marker

    def hub_version(self, timeout: float | None = None) -> HubVersion:
        """The hub firmware's version (the hub command "hub_version").

        Parameters
        ----------
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        HubVersion
            ``major``, ``minor``, ``patch``, ``commit_hash``; ``str()`` gives "2.4.1".

        Raises
        ------
        SessionError
            When the hub's answer is not a version (`CommandFailed` when it failed).
        TimeoutError
            No answer within the timeout.
        """
        answer = self.command("hub_version", timeout)
        data = getattr(answer, "response_data", answer)
        try:
            return hub_version_of(data)
        except ValueError:
            raise SessionError(f"the hub's answer to 'hub_version' is not a version: {data!r}") from None

    def list_devices(self, timeout: float | None = None) -> list[str]:
        """The server's devices.

        Parameters
        ----------
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        list of str
            The devices' URNs.

        Raises
        ------
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """
        return list(self.request("ListDevices", timeout=timeout).subs or {})

    def subscribe(self, module: str, rate_us: int = 0, field_urns: list[str] | None = None,
                  pre_subscribe: bool = False, timeout: float | None = None) -> _sdk.Response:
        """Subscribes to a module's data (restored after a reconnection).

        Parameters
        ----------
        module : str
            Its URN, or its short name such as "eeg".
        rate_us : int
            A slower rate to ask for, microseconds between samples (0: the module's own).
        field_urns : list of str, optional
            Only these fields (URNs or short names); every field when None.
        pre_subscribe : bool
            The request's pre-subscribe flag.
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        zorvel_sdk._sdk.Response
            The server's answer.

        Raises
        ------
        ValueError
            For an unknown module or field, or a rate out of range (the text lists what is known).
        TypeError
            For arguments of the wrong type.
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """
        urn = self.resolve(module, timeout)
        fields = self._resolve_fields(urn, field_urns)
        if isinstance(rate_us, bool) or not isinstance(rate_us, int):
            raise TypeError(f"rate_us must be an int, not {type(rate_us).__name__}")
        if not 0 <= rate_us <= 0xFFFFFFFF:
            raise ValueError(f"rate_us must be 0 to 4294967295 microseconds, not {rate_us}")
        if not isinstance(pre_subscribe, bool):
            raise TypeError(f"pre_subscribe must be a bool, not {type(pre_subscribe).__name__}")
        subs = self.subs
        with subs.lock:
            answer = self.request("Subscribe", sub=_sdk.Subscription(urn, rate_us, fields, pre_subscribe),
                                  timeout=timeout)
            subs.explicit[urn] = _Subscription(rate_us, tuple(fields), pre_subscribe)
            subs.since = time.monotonic()
        log.info("subscribed to %s", urn)
        return answer

    def unsubscribe(self, module: str, timeout: float | None = None) -> _sdk.Response:
        """Ends a subscription.

        Parameters
        ----------
        module : str
            The module's URN or short name.
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        zorvel_sdk._sdk.Response
            The server's answer.

        Raises
        ------
        ValueError
            For an unknown module.
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """
        urn = self.resolve(module, timeout)
        subs = self.subs
        with subs.lock:
            answer = self.request("Unsubscribe", sub=_sdk.Subscription(urn, 0, [], False), timeout=timeout)
            subs.explicit.pop(urn, None)
            subs.holds.pop(urn, None)
        log.info("unsubscribed from %s", urn)
        return answer

    def list_subscriptions(self, timeout: float | None = None) -> dict[str, list[_sdk.Subscription]]:
        """The server's subscriptions of this connection.

        Parameters
        ----------
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        dict of str to list of zorvel_sdk._sdk.Subscription
            By device URN.

        Raises
        ------
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """
        return self.request("ListSubscriptions", timeout=timeout).subs or {}

    def metadata_subscribe(self, module: str, timeout: float | None = None) -> _sdk.Response:
        """Asks for a module's metadata (read it with `iter_metadata`).

        Parameters
        ----------
        module : str
            The module's URN or short name.
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        zorvel_sdk._sdk.Response
            The server's answer.

        Raises
        ------
        ValueError
            For an unknown module.
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """
        urn = self.resolve(module, timeout)
        answer = self.request("MetadataSubscribe", meta=_sdk.MetadataSubscription(urn), timeout=timeout)
        with self.subs.lock:
            self.subs.metadata.add(urn)
        return answer

    def list_metadata(self, timeout: float | None = None) -> list[str]:
        """The modules that have metadata.

        Parameters
        ----------
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        list of str
            Their URNs.

        Raises
        ------
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """
        subs = self.request("ListMetadata", timeout=timeout).subs or {}
        return [u for s in subs.get("", []) for u in s.field_urns]

    def join(self, urn: str, timeout: float | None = None) -> _sdk.Response:
        """Sends a Join request.

        Parameters
        ----------
        urn : str
            The URN to join (urn:zorvel.net/...).
        timeout : float, optional
            Seconds to wait (default: the session's timeout).

        Returns
        -------
        zorvel_sdk._sdk.Response
            The server's answer.

        Raises
        ------
        ValueError
            When ``urn`` is not a URN of this server.
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """
        if not isinstance(urn, str):
            raise TypeError(f"urn must be a str, not {type(urn).__name__}")
        if not ANY_URN.match(urn):
            raise ValueError(f"{urn!r} is not a URN of this server (urn:zorvel.net/...)")
        return self.request("Join", urn=urn, timeout=timeout)

    # -- names ---------------------------------------------------------------------

    def settle(self, timeout: float | None = None) -> None:
        """Waits until the modules announced at connection are known."""
        # The server announces its modules before it answers anything: one round trip learns them.
        if not self._settled.is_set():
            self.request("ListDevices", timeout=timeout)

    def resolve(self, module: str, timeout: float | None = None) -> str:
        """The module URN for a URN or a short name; ValueError naming the known modules."""
        if not isinstance(module, str):
            raise TypeError(f"module must be a str (a module URN or short name), not {type(module).__name__}")
        if self.modules.get_known(module) is not None or MODULE_URN.fullmatch(module):
            return module
        if not module.startswith("urn:"):
            self.settle(timeout)
        found = self.modules.matches(module)
        if len(found) == 1:
            return found[0]
        if found:
            raise ValueError(f"module name {module!r} is ambiguous: it names {', '.join(found)}")
        if self._ended.is_set():
            raise self.closed_error()  # nothing more will be announced: the ending is the cause
        raise ValueError(f"unknown module {module!r}; {self.modules.describe()}")

    def _resolve_fields(self, urn: str, fields: list[str] | None) -> list[str]:
        if fields is None:
            return []
        if isinstance(fields, str) or not isinstance(fields, (list, tuple)):
            raise TypeError(f"field_urns must be a list of field URNs or names, not {type(fields).__name__}")
        module = self.modules.get_known(urn)
        known = {short_name(f.urn): f.urn for f in module.fields} if module is not None else {}
        out = []
        for f in fields:
            if not isinstance(f, str):
                raise TypeError(f"field_urns items must be str, not {type(f).__name__}")
            if module is not None:
                if f not in known.values() and f not in known:
                    raise ValueError(f"unknown field {f!r} of {urn}; its fields are {', '.join(known)}")
                out.append(known.get(f, f))
            elif FIELD_URN.fullmatch(f):
                out.append(f)
            else:
                raise ValueError(f"{f!r} is not a field URN (urn:zorvel.net/field/DEVICE/MODULE/FIELD)")
        return out

    def fields_of(self, urn: str) -> list[_sdk.Field]:
        module = self.modules.get_known(urn)
        return module.fields if module is not None else []

    # -- subscriptions held by collect() and buffer() -------------------------------

    def hold(self, urn: str, timeout: float | None) -> None:
        subs = self.subs
        with subs.lock:
            subs.holds[urn] += 1
            if subs.holds[urn] > 1 or urn in subs.explicit:
                return
            try:
                self.request("Subscribe", sub=_sdk.Subscription(urn, 0, [], False), timeout=timeout)
            except BaseException:
                subs.holds[urn] -= 1
                if not subs.holds[urn]:
                    del subs.holds[urn]
                raise
            subs.since = time.monotonic()
            log.info("subscribed to %s", urn)

    def release(self, urn: str) -> None:
        subs = self.subs
        with subs.lock:
            if subs.holds[urn] > 1:
                subs.holds[urn] -= 1
                return
            subs.holds.pop(urn, None)
            if urn in subs.explicit or self.closing or self._ended.is_set() or os.getpid() != self._pid:
                return
            try:
                self.request("Unsubscribe", sub=_sdk.Subscription(urn, 0, [], False))
                log.info("unsubscribed from %s", urn)
            except (SessionError, TimeoutError) as e:
                log.info("could not unsubscribe from %s: %s", urn, e)

    # -- streams -------------------------------------------------------------------

    def stream_ended(self) -> None:
        """Called by a reader at the end of its stream: quiet after close(), else the reason."""
        self.check_process()
        if not self.closing:
            raise self.closed_error()

    def idle(self) -> Idle | None:
        limit = self.idle_timeout
        if limit is None:
            return None

        def reason(start: float) -> str | None:
            if self.reconnecting or not self.subs.any or time.monotonic() - max(start, self.subs.since) < limit:
                return None
            return f"no data from {self.url} for {limit:g} s while subscribed"

        return Idle(limit, reason)

    def reader(self, fanout: Fanout, timeout: float | None, make: Callable[..., T], idle: bool = False) -> T:
        """A reader of one stream: `make` is Reader or AsyncReader."""
        positive("timeout", timeout)
        self.check_process()
        if fanout is self.data and not self.subs.any and not self._told_unsubscribed:
            self._tell_if_unsubscribed()
        return make(fanout, timeout, self.stream_ended, self.idle() if idle else None)

    def _tell_if_unsubscribed(self, after: float = 2.0) -> None:
        """The commonest first mistake is to read data without subscribing to any module: said once,
        if a reader made while nothing is subscribed still has nothing subscribed `after` s later
        (a reader made before subscribing, so that nothing is missed, is right)."""
        self._told_unsubscribed = True
        ref = weakref.ref(self)

        def tell() -> None:
            core = ref()
            if core is not None and not core.subs.any and not core.closing and not core.ended:
                log.warning("reading data from %s with no module subscribed: nothing comes until one is "
                            "(subscribe first)", core.url)

        timer = threading.Timer(after, tell)
        timer.daemon = True
        timer.start()

    def collect(self, module: str, seconds: float | None = None, samples: int | None = None,
                timeout: float | None = None) -> Samples:
        """The next stretch of a module's samples, none lost, as one block.

        Subscribes for the time of the call if the module is not subscribed.

        Parameters
        ----------
        module : str
            The module's URN or short name.
        seconds : float, optional
            The next ``seconds``, by the samples' timestamps from the first one.
        samples : int, optional
            The next ``samples`` samples (with ``seconds``: whichever is more).
        timeout : float, optional
            Seconds to wait (default: the session's timeout plus the stretch's duration).

        Returns
        -------
        Samples
            The block, with its gaps and the session's clock mapping.

        Raises
        ------
        ValueError
            Without ``seconds`` and ``samples``, or for an unknown module.
        TimeoutError
            When they have not arrived in time; its ``partial`` holds what did.
        ConnectionClosed
            When the connection ended first; its ``partial`` holds what did arrive.
        """
        positive("seconds", seconds)
        if samples is not None and (isinstance(samples, bool) or not isinstance(samples, int) or samples < 1):
            raise ValueError(f"samples must be an int >= 1, not {samples!r}")
        if seconds is None and samples is None:
            raise ValueError("collect needs seconds or samples (or both)")
        positive("timeout", timeout)
        urn = self.resolve(module, timeout)
        fields = self.fields_of(urn)
        info = self.modules.get_known(urn)
        rate_us = info.rate_us if isinstance(info, _sdk.Module) else 0
        expected = seconds if seconds is not None else (samples or 0) * rate_us / 1e6
        limit = self.timeout + expected if timeout is None else timeout
        reader: Reader[DataUpdate] = Reader(self.data, None, self.stream_ended, bounded=False)
        parts: list[DataDict] = []
        try:
            self.hold(urn, timeout)
            try:
                _gather(parts, reader, urn, seconds, samples, rate_us, time.monotonic() + limit, limit)
            finally:
                self.release(urn)
        except (StopIteration, TimeoutError, ConnectionClosed) as e:
            # What did arrive is never thrown away: the error carries it.
            partial = Samples.from_updates(urn, fields, parts, self.clock, self.gaps)
            if not isinstance(e, StopIteration):
                e.partial = partial  # type: ignore[union-attr]
                raise
            error = self.closed_error("was closed during collect")
            error.partial = partial
            raise error from None
        finally:
            reader.close()
        return Samples.from_updates(urn, fields, parts, self.clock, self.gaps)

    def buffer(self, module: str, seconds: float, timeout: float | None = None) -> Buffer:
        """A rolling buffer of a module's latest samples, filled in the background until closed.

        Subscribes while open if the module is not subscribed. Use it in a ``with`` block, or
        close it.

        Parameters
        ----------
        module : str
            The module's URN or short name.
        seconds : float
            The span kept, by the samples' timestamps.
        timeout : float, optional
            Seconds to wait for the subscription (default: the session's timeout).

        Returns
        -------
        Buffer
            The buffer; `Buffer.latest` reads it.

        Raises
        ------
        ValueError
            For an unknown module or a bad ``seconds``.
        RequestFailed, TimeoutError, ConnectionClosed
            As `request`.
        """

        positive("seconds", seconds, optional=False)
        urn = self.resolve(module, timeout)
        key = -1

        def on_close(buf: Buffer) -> None:
            self.data.remove(key)
            self.release(urn)

        buf = Buffer(urn, seconds, self.fields_of(urn), on_close, self.clock, ended=self.closed_error,
                     gaps=lambda: self.gaps)
        key = self.data.add_sink(buf.add)
        try:
            self.hold(urn, timeout)
        except BaseException:
            self.data.remove(key)
            raise
        return buf


def _gather(parts: list[DataDict], reader: Reader[DataUpdate], urn: str, seconds: float | None,
            samples: int | None, rate_us: int, deadline: float, limit: float) -> None:
    """Appends to `parts` the updates of `urn` that `collect` asks for, cut to the span;
    what it gathered stays in `parts` when it raises."""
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
            return
        # Done without waiting for the next update when its first sample cannot fall inside.
        last = int(ts[-1])
        if n > 1:
            previous = int(ts[-2])
        if end_us is not None and rate_us and previous is not None:
            if last + min(rate_us, last - previous) >= end_us:
                return
        previous = last


def _shape(info: ModuleInfo) -> tuple[Any, ...]:
    """What a module's data depends on: its rate and its fields' URNs and types."""
    return getattr(info, "rate_us", None), tuple((f.urn, f.dtype) for f in info.fields)


__all__ = ["Core", "Gap", "ModuleInfo", "Modules", "SessionEvent", "answer_kind", "positive"]
