"""A Pythonic session over the native connection: the synchronous face of the
session core (`zorvel_sdk._core.Core`), which owns the connection, matches
answers, keeps the announced modules and hands the data to any number of readers.
`zorvel_sdk.aio.AsyncSession` is the asyncio face of the same core."""

from __future__ import annotations

import functools
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Callable, Concatenate, Mapping, ParamSpec, TypeVar

from zorvel_sdk import _sdk
from zorvel_sdk._core import DEFAULT_BACKLOG, Core, SessionEvent, log
from zorvel_sdk._names import ModuleInfo, Modules
from zorvel_sdk._streams import Reader
from zorvel_sdk.channels import ModuleDescription, describe, read_metadata
from zorvel_sdk.clock import DeviceClock
from zorvel_sdk.events import CommandRecord, Journal, Marker
from zorvel_sdk.errors import ConnectionClosed, ConnectionLost, RequestFailed, SessionError
from zorvel_sdk.samples import DataUpdate, Gap

if TYPE_CHECKING:
    from zorvel_sdk.record import Recorder

P = ParamSpec("P")
R = TypeVar("R")

__all__ = ["Session", "Gap", "SessionEvent", "SessionError", "ConnectionClosed", "ConnectionLost", "RequestFailed",
           "ModuleInfo", "Modules", "log"]


def on_core(fn: Callable[Concatenate[Core, P], R]) -> Callable[Concatenate[Any, P], R]:
    """A face's method that is the core's own."""

    def method(self: Any, /, *args: P.args, **kwargs: P.kwargs) -> R:
        return fn(self._core, *args, **kwargs)

    functools.update_wrapper(method, fn)
    return method


class Face:
    """What both faces of a session share: its settings and state, read from the core."""

    _core: Core

    def __init__(self, url: str, timeout: float = 5.0, *, idle_timeout: float | None = None,
                 max_backlog: int | None = DEFAULT_BACKLOG, reconnect: bool = False, reconnect_timeout: float = 60.0,
                 keepalive: float | None = 10.0, cafile: str | os.PathLike[str] | None = None, verify: bool = True,
                 certfile: str | os.PathLike[str] | None = None, keyfile: str | os.PathLike[str] | None = None,
                 password: str | bytes | None = None, headers: Mapping[str, str] | None = None):
        self._core = Core(url, timeout, idle_timeout=idle_timeout, max_backlog=max_backlog, reconnect=reconnect,
                          reconnect_timeout=reconnect_timeout, keepalive=keepalive, cafile=cafile, verify=verify,
                          certfile=certfile, keyfile=keyfile, password=password, headers=headers)
        self._connected()

    def _connected(self) -> None:
        """Runs once the core is made: the synchronous face waits here until it is open."""

    @classmethod
    def _over(cls: type[F], core: Core) -> F:
        face = cls.__new__(cls)
        face._core = core
        return face

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.url!r}, {self._core.state()})"

    @property
    def url(self) -> str:
        return self._core.url

    @property
    def timeout(self) -> float:
        return self._core.timeout

    @property
    def idle_timeout(self) -> float | None:
        return self._core.idle_timeout

    @property
    def max_backlog(self) -> int | None:
        return self._core.max_backlog

    @property
    def modules(self) -> Modules:
        """The announced modules and plugins, by URN and by short name."""
        return self._core.modules

    @property
    def closed(self) -> bool:
        """Whether the connection has ended."""
        return self._core.ended

    @property
    def end_reason(self) -> str | None:
        """Why the connection ended; None while it is open."""
        return self._core.end_reason

    @property
    def dropped(self) -> int:
        """Data updates dropped because a reader fell more than `max_backlog` behind."""
        return self._core.data.dropped

    @property
    def backlog(self) -> int:
        """Data updates waiting to be read (for the reader furthest behind)."""
        return self._core.data.waiting

    @property
    def reconnect(self) -> bool:
        """Whether the session reconnects when its connection is lost."""
        return self._core.reconnect

    @property
    def gaps(self) -> list[Gap]:
        """Every stretch of samples lost to a reconnection, per module, in the order they were found."""
        return list(self._core.gaps)

    @property
    def events(self) -> list[SessionEvent]:
        """What happened to the connection: lost, reconnected, gave up, a module gone or changed."""
        return list(self._core.events)

    @property
    def subscribed(self) -> bool:
        """Whether any module is subscribed (by a call, or held by collect() or a buffer)."""
        return self._core.subs.any

    # -- time and events -----------------------------------------------------------

    @property
    def clock(self) -> DeviceClock:
        """The device's clock mapped onto the host's (`time.time()`), learnt from the arrival
        of the data: `clock.to_host(timestamps)`, `offset`, `drift_ppm`, `uncertainty`."""
        return self._core.clock

    def mark(self, text: str) -> Marker:
        """Puts a marker at this moment (its host time, and its device time through `clock`)
        where the recorder and the LSL bridge see it; returns it. Never blocks."""
        return self._core.mark(text)

    @property
    def markers(self) -> list[Marker]:
        """The markers put with `mark`, oldest first."""
        return self._core.markers.entries()

    @property
    def command_log(self) -> list[CommandRecord]:
        """The hub commands sent (the latest 10,000), each with its answer or failure and its times."""
        return self._core.command_log.entries()

    # What the recorder and the bridge follow as it happens.
    @property
    def _marker_journal(self) -> Journal[Marker]:
        return self._core.markers

    @property
    def _command_journal(self) -> Journal[CommandRecord]:
        return self._core.command_log


F = TypeVar("F", bound=Face)


class Session(Face):
    """A connection to a device server.

    >>> with Session("ws://127.0.0.1:8765") as s:
    ...     devices = s.list_devices()

    Requests wait for the Response carrying their request id (at most
    `timeout` seconds). `idle_timeout` (seconds, default off) makes data
    iteration raise TimeoutError after that long without an update while
    subscribed. `max_backlog` (default 10,000; None: unbounded) bounds each data
    reader's queue and the backlog waiting for the next iterator: beyond it the
    oldest updates are dropped, counted in `dropped` and logged at WARNING.

    `reconnect=True`: a lost connection is opened again (backoff from 0.1 s
    doubling to 5 s, for at most `reconnect_timeout` seconds), the modules
    learnt again and the subscriptions restored; calls waiting for an answer
    then raise ConnectionLost, and each stretch of samples lost is in `gaps`.
    `keepalive`: seconds between the client's pings, which find a connection
    that went silent (where the native core offers them).

    Over TLS (a wss:// URL) the server's certificate is checked against the
    system's trust store (or the CA certificates in the PEM file `cafile`) and
    for the URL's host (in its subjectAltName). `verify=False` takes any
    certificate: anyone on the way can then read and change the data; every
    connection logs a WARNING saying so. For a server that asks for a client
    certificate: `certfile` (PEM, with its chain) and `keyfile` (PEM; in
    `certfile` if not given), encrypted with `password` if at all.

    The URL's user and password (ws://user:password@host/...) go as an
    `Authorization: Basic` header; `headers` adds headers to the upgrade
    request (a bearer token: {"Authorization": "Bearer ..."}). The session's
    `url`, and every log record and reason, shows the URL without them.
    """

    def _connected(self) -> None:
        # A session that cannot connect says so here, not at its first call.
        self._core.open()

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    close = on_core(Core.close)
    request = on_core(Core.request)
    list_devices = on_core(Core.list_devices)
    subscribe = on_core(Core.subscribe)
    unsubscribe = on_core(Core.unsubscribe)
    list_subscriptions = on_core(Core.list_subscriptions)
    metadata_subscribe = on_core(Core.metadata_subscribe)
    list_metadata = on_core(Core.list_metadata)
    join = on_core(Core.join)
    command = on_core(Core.command)
    hub_version = on_core(Core.hub_version)
    collect = on_core(Core.collect)
    buffer = on_core(Core.buffer)

    @property
    def connection(self) -> _sdk.Connection:
        """The native connection now in use."""
        return self._core.connection

    def iter_data(self, timeout: float | None = None) -> Reader[DataUpdate]:
        """(module URN, {field URN: array}) per data update. Stops quietly after
        `timeout` s without an update and after close(); raises ConnectionClosed
        when the connection ends otherwise. Each iterator sees every update from
        its creation on; the first one also what arrived while nothing was reading."""
        return self._core.reader(self._core.data, timeout, Reader, idle=True)

    def iter_modules(self, timeout: float | None = None) -> Reader[ModuleInfo]:
        """Module and Plugin announcements as they arrive (see also `modules`)."""
        return self._core.reader(self._core.module_items, timeout, Reader)

    def iter_metadata(self, timeout: float | None = None) -> Reader[_sdk.Metadata]:
        """Metadata items as they arrive."""
        return self._core.reader(self._core.metadata, timeout, Reader)

    def describe(self, module: str) -> ModuleDescription:
        """What `module` (a URN or short name) streams: its content type, rate (a plugin's:
        its source module's), channel labels, types and units, and the reference and cap
        label scheme from its metadata (asked for here; waits at most 0.3 s for it)."""
        info = self.modules[self._core.resolve(module)]  # an unknown name: ValueError, as in subscribe
        return describe(info, self.modules, read_metadata(self, [info.urn]).get(info.urn, ()))

    def record(self, path: str | os.PathLike[str], modules: Iterable[str] | None = None,
               seconds: float | None = None, *, overwrite: bool = False) -> Recorder:
        """Records `modules` (short names or URNs; every module when None) to the HDF5 file `path`.
        With `seconds`, records each module's first `seconds` (by its samples' timestamps) and
        returns the closed `zorvel_sdk.record.Recorder`; without, returns it running: its stop()
        ends the recording. An existing file is replaced only with `overwrite`. Needs h5py."""
        from zorvel_sdk.record import record  # an optional extra, loaded when used

        return record(self, path, modules, seconds, overwrite=overwrite)
