"""asyncio over the session core: the same methods as Session, as awaitables, and
data streamed into the event loop without a thread per item and without ever blocking it."""

from __future__ import annotations

import asyncio
import functools
from typing import Any, Callable, Concatenate, Coroutine, ParamSpec, TypeVar

from zorvel_sdk import _sdk
from zorvel_sdk._core import Core
from zorvel_sdk._names import ModuleInfo
from zorvel_sdk._streams import AsyncReader
from zorvel_sdk.channels import ModuleDescription
from zorvel_sdk.errors import SessionError
from zorvel_sdk.samples import DataUpdate
from zorvel_sdk.session import Face, Session

P = ParamSpec("P")
R = TypeVar("R")


def off_loop(fn: Callable[Concatenate[Core, P], R]) -> Callable[Concatenate[Any, P], Coroutine[Any, Any, R]]:
    """An awaitable method that runs the core's blocking one on a worker thread."""

    async def method(self: Any, /, *args: P.args, **kwargs: P.kwargs) -> R:
        call = functools.partial(fn, self._core, *args, **kwargs)
        return await asyncio.get_running_loop().run_in_executor(None, call)

    functools.update_wrapper(method, fn)
    return method


class AsyncSession(Face):
    """A Session for asyncio code.

    >>> async with AsyncSession("ws://127.0.0.1:8765") as s:
    ...     await s.subscribe("eeg")
    ...     async for module_urn, data in s.iter_data():
    ...         ...

    Requests run on a worker thread; data updates reach the loop in batches
    through `call_soon_threadsafe`. The arguments are those of `Session`.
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
    buffer = off_loop(Core.buffer)

    @property
    def session(self) -> Session:
        """A synchronous face of the same connection (for code that runs on other threads)."""
        return Session._over(self._core)

    async def describe(self, module: str) -> ModuleDescription:
        """As Session.describe (it asks the server for the module's metadata, on a worker thread)."""
        return await asyncio.get_running_loop().run_in_executor(None, self.session.describe, module)

    def iter_data(self, timeout: float | None = None) -> AsyncReader[DataUpdate]:
        """`async for module_urn, data in s.iter_data()`: as Session.iter_data()."""
        return self._core.reader(self._core.data, timeout, AsyncReader, idle=True)

    def iter_modules(self, timeout: float | None = None) -> AsyncReader[ModuleInfo]:
        return self._core.reader(self._core.module_items, timeout, AsyncReader)

    def iter_metadata(self, timeout: float | None = None) -> AsyncReader[_sdk.Metadata]:
        return self._core.reader(self._core.metadata, timeout, AsyncReader)
