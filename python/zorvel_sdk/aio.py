"""asyncio over the session core: every method of Session that waits (for the server, or for
samples) as an awaitable, and data streamed into the event loop without a thread per item and
without ever blocking it. What never waits (`mark`, the properties, `Buffer.latest`) is called
as it is."""

from __future__ import annotations

import asyncio
import functools
import os
from collections.abc import Generator, Iterable
from typing import TYPE_CHECKING, Any, Callable, Concatenate, Coroutine, ParamSpec, TypeVar

from zorvel_sdk import _sdk
from zorvel_sdk._core import Core
from zorvel_sdk._names import ModuleInfo
from zorvel_sdk._streams import AsyncReader
from zorvel_sdk.channels import ModuleDescription
from zorvel_sdk.errors import SessionError
from zorvel_sdk.events import Marker
from zorvel_sdk.samples import Buffer, DataUpdate
from zorvel_sdk.session import Face, Session

if TYPE_CHECKING:
    from zorvel_sdk.record import Recorder

P = ParamSpec("P")
R = TypeVar("R")


def off_loop(fn: Callable[Concatenate[Core, P], R]) -> Callable[Concatenate[Any, P], Coroutine[Any, Any, R]]:
    """An awaitable method that runs the core's blocking one on a worker thread."""

    async def method(self: Any, /, *args: P.args, **kwargs: P.kwargs) -> R:
        call = functools.partial(fn, self._core, *args, **kwargs)
        return await asyncio.get_running_loop().run_in_executor(None, call)

    functools.update_wrapper(method, fn)
    return method


class BufferOpening:
    """What `AsyncSession.buffer` returns: the buffer's opening, which waits for its subscription.

    ``async with s.buffer("eeg", seconds=5) as window`` opens it and closes it at the end of the
    block; ``window = await s.buffer(...)`` (and so ``with await s.buffer(...) as window``) gives
    the open `Buffer`, to close yourself.
    """

    def __init__(self, opening: Coroutine[Any, Any, Buffer]):
        self._opening = opening
        self._buffer: Buffer | None = None

    def __await__(self) -> Generator[Any, None, Buffer]:
        return self._opening.__await__()

    async def __aenter__(self) -> Buffer:
        self._buffer = await self._opening
        return self._buffer

    async def __aexit__(self, *exc: object) -> None:
        if self._buffer is not None:
            self._buffer.close()


class AsyncSession(Face):
    """A session for asyncio code: the arguments, properties and methods of `Session`.

    Every method that waits (for an answer of the server, or for samples) is a coroutine:
    `request`, `list_devices`, `subscribe`, `unsubscribe`, `list_subscriptions`,
    `metadata_subscribe`, `list_metadata`, `join`, `command`, `hub_version`, `collect`,
    `describe`, `record` and `close` run the synchronous call on a worker thread; `buffer` is
    awaited, or entered with ``async with``. The data streams into the event loop in batches
    (through ``call_soon_threadsafe``): ``async for`` over `iter_data`, `iter_modules`,
    `iter_metadata`. What never waits is called as it is: `mark`, the properties (`clock`,
    `markers`, `gaps`, `events`, ...) and the buffer's `Buffer.latest`.

    The connection opens on ``async with`` (which raises `ConnectionClosed` when the server
    cannot be reached) or ``await s._open()``; leaving the block closes it.

    Parameters
    ----------
    url : str
        The server's WebSocket URL, ``ws://HOST:PORT[/PATH]`` or ``wss://...``.
    timeout, idle_timeout, max_backlog, reconnect, reconnect_timeout, keepalive, cafile, verify
        As for `Session`.

    Examples
    --------
    >>> async with AsyncSession("ws://127.0.0.1:8765") as s:  # doctest: +SKIP
    ...     await s.subscribe("eeg")
    ...     async for module_urn, data in s.iter_data(timeout=2.0):
    ...         break
    ...     async with s.buffer("eeg", seconds=5) as window:
    ...         await asyncio.sleep(1)
    ...         s.mark("stimulus")       # never waits: not awaited
    ...         last = window.latest(seconds=0.5)
    """

    async def __aenter__(self) -> AsyncSession:
        # Opens here (and learns the announced modules, so that `modules` never blocks the loop
        # inside the block); a session that cannot connect raises ConnectionClosed.
        try:
            await self._open()
            try:
                await self._settle()
            except (SessionError, TimeoutError):
                pass  # the same error comes back from the first call that needs an answer
        except BaseException:
            # Failed, cancelled or interrupted on the way in: nobody will leave the block, so close here.
            self._core.close(timeout=0)
            raise
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    _open = off_loop(Core.open)
    _settle = off_loop(Core.settle)
    close = off_loop(Core.close)
    request = off_loop(Core.request)
    list_devices = off_loop(Core.list_devices)
    subscribe = off_loop(Core.subscribe)
    unsubscribe = off_loop(Core.unsubscribe)
    list_subscriptions = off_loop(Core.list_subscriptions)
    metadata_subscribe = off_loop(Core.metadata_subscribe)
    list_metadata = off_loop(Core.list_metadata)
    join = off_loop(Core.join)
    command = off_loop(Core.command)
    hub_version = off_loop(Core.hub_version)
    collect = off_loop(Core.collect)
    _open_buffer = off_loop(Core.buffer)

    def buffer(self, module: str, seconds: float, timeout: float | None = None) -> BufferOpening:
        """A rolling buffer of a module's latest seconds, filled in the background until closed.

        ``async with s.buffer(module, seconds) as window`` (closed at the end of the block), or
        ``window = await s.buffer(module, seconds)``. Opening it subscribes to the module (if it is
        not subscribed) and waits for the server's answer, on a worker thread; reading it
        (`Buffer.latest`) never waits.

        Parameters
        ----------
        module : str
            A module's URN or short name.
        seconds : float
            The span kept, by the samples' timestamps.
        timeout : float, optional
            Seconds to wait for the subscription (default: the session's timeout).

        Returns
        -------
        BufferOpening
            Awaitable (gives the `Buffer`) and an async context manager.

        Raises
        ------
        ValueError
            For an unknown module or a bad ``seconds``.
        RequestFailed, TimeoutError, ConnectionClosed
            When awaited: the subscription failed, got no answer, or the connection has ended.
        """
        return BufferOpening(self._open_buffer(module, seconds, timeout))

    def mark(self, text: str) -> Marker:
        """Puts a marker at this moment, as `Session.mark`. Never waits: call it without ``await``.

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
        return self._core.mark(text)

    async def record(self, path: str | os.PathLike[str], modules: Iterable[str] | None = None,
                     seconds: float | None = None, *, overwrite: bool = False) -> Recorder:
        """As `Session.record`, on a worker thread: with ``seconds``, returns once the file is closed.

        Parameters
        ----------
        path : str or os.PathLike
            The HDF5 file to write.
        modules : iterable of str, optional
            Short names or URNs; every module when None.
        seconds : float, optional
            Record each module's first ``seconds`` (by its samples' timestamps), then close.
        overwrite : bool
            Replace an existing file.

        Returns
        -------
        zorvel_sdk.record.Recorder
            Closed with ``seconds``, else running (its ``stop()`` ends the recording; it never
            waits long: call it as it is).

        Raises
        ------
        FileExistsError
            When ``path`` exists and ``overwrite`` is false.
        ImportError
            When h5py is not installed (the ``record`` extra).
        """
        call = functools.partial(self.session.record, path, modules, seconds, overwrite=overwrite)
        return await asyncio.get_running_loop().run_in_executor(None, call)

    @property
    def session(self) -> Session:
        """Session: a synchronous face of the same connection (for code that runs on other threads)."""
        return Session._over(self._core)

    async def describe(self, module: str) -> ModuleDescription:
        """What a module streams, as `Session.describe` (asks the server, on a worker thread).

        Parameters
        ----------
        module : str
            A module's URN or short name.

        Returns
        -------
        zorvel_sdk.channels.ModuleDescription
            Its content type, rate, channels, reference and cap label scheme.

        Raises
        ------
        ValueError
            For an unknown module.
        """
        return await asyncio.get_running_loop().run_in_executor(None, self.session.describe, module)

    def iter_data(self, timeout: float | None = None) -> AsyncReader[DataUpdate]:
        """The data updates: ``async for module_urn, data in s.iter_data()``, as `Session.iter_data`.

        Not awaited: it returns the async iterator at once.

        Parameters
        ----------
        timeout : float, optional
            End quietly after this many seconds without an update.

        Returns
        -------
        AsyncReader
            Yields (module URN, {field URN: array}) per update; raises `ConnectionClosed` when
            the connection ends other than by `close`.
        """
        return self._core.reader(self._core.data, timeout, AsyncReader, idle=True)

    def iter_modules(self, timeout: float | None = None) -> AsyncReader[ModuleInfo]:
        """Module and plugin announcements as they arrive (``async for``; not awaited).

        Parameters
        ----------
        timeout : float, optional
            End quietly after this many seconds without one.

        Returns
        -------
        AsyncReader
            Yields each `zorvel_sdk._sdk.Module` or `zorvel_sdk._sdk.Plugin`.
        """
        return self._core.reader(self._core.module_items, timeout, AsyncReader)

    def iter_metadata(self, timeout: float | None = None) -> AsyncReader[_sdk.Metadata]:
        """Metadata items as they arrive (``async for``; not awaited).

        Parameters
        ----------
        timeout : float, optional
            End quietly after this many seconds without one.

        Returns
        -------
        AsyncReader
            Yields each `zorvel_sdk._sdk.Metadata`.
        """
        return self._core.reader(self._core.metadata, timeout, AsyncReader)
