"""asyncio over a Session: the same methods as awaitables, and data streamed
into the event loop without a thread per item and without ever blocking it."""

from __future__ import annotations

import asyncio
import functools
from typing import Any, Callable, TypeVar

from zorvel_sdk import _sdk
from zorvel_sdk._streams import AsyncReader
from zorvel_sdk.samples import Buffer, DataUpdate, Samples
from zorvel_sdk.session import ModuleInfo, Modules, Session, SessionError

R = TypeVar("R")


class AsyncSession:
    """A Session for asyncio code.

    >>> async with AsyncSession("ws://127.0.0.1:8765") as s:
    ...     await s.subscribe("eeg")
    ...     async for module_urn, data in s.iter_data():
    ...         ...

    Requests run on a worker thread; data updates reach the loop in batches
    through `call_soon_threadsafe`. The arguments are those of `Session`.
    """

    def __init__(self, url: str, timeout: float = 5.0, *, idle_timeout: float | None = None,
                 max_backlog: int | None = None):
        self.session = Session(url, timeout, idle_timeout=idle_timeout, max_backlog=max_backlog)

    async def _run(self, fn: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        return await asyncio.get_running_loop().run_in_executor(None, functools.partial(fn, *args, **kwargs))

    async def __aenter__(self) -> AsyncSession:
        # Learn the announced modules here, so that `modules` never blocks the loop inside the block.
        try:
            await self._run(self.session._settle)
        except (SessionError, TimeoutError):
            pass  # the same error comes back from the first call that needs the connection
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def close(self, timeout: float = 5.0) -> None:
        """Ends the connection and waits (at most `timeout` s) until its end has arrived."""
        await self._run(self.session.close, timeout)

    @property
    def url(self) -> str:
        return self.session.url

    @property
    def modules(self) -> Modules:
        """The announced modules and plugins, by URN and by short name. Inside
        `async with` it never blocks; before, its first look-up may."""
        return self.session.modules

    @property
    def closed(self) -> bool:
        return self.session.closed

    @property
    def end_reason(self) -> str | None:
        return self.session.end_reason

    @property
    def dropped(self) -> int:
        return self.session.dropped

    @property
    def backlog(self) -> int:
        return self.session.backlog

    async def request(self, method: str, *, urn: str | None = None, sub: _sdk.Subscription | None = None,
                      meta: _sdk.MetadataSubscription | None = None, timeout: float | None = None) -> _sdk.Response:
        return await self._run(self.session.request, method, urn=urn, sub=sub, meta=meta, timeout=timeout)

    async def list_devices(self, timeout: float | None = None) -> list[str]:
        return await self._run(self.session.list_devices, timeout)

    async def subscribe(self, module: str, rate_us: int = 0, field_urns: list[str] | None = None,
                        pre_subscribe: bool = False, timeout: float | None = None) -> _sdk.Response:
        return await self._run(self.session.subscribe, module, rate_us, field_urns, pre_subscribe, timeout)

    async def unsubscribe(self, module: str, timeout: float | None = None) -> _sdk.Response:
        return await self._run(self.session.unsubscribe, module, timeout)

    async def list_subscriptions(self, timeout: float | None = None) -> dict[str, list[_sdk.Subscription]]:
        return await self._run(self.session.list_subscriptions, timeout)

    async def metadata_subscribe(self, module: str, timeout: float | None = None) -> _sdk.Response:
        return await self._run(self.session.metadata_subscribe, module, timeout)

    async def list_metadata(self, timeout: float | None = None) -> list[str]:
        return await self._run(self.session.list_metadata, timeout)

    async def join(self, urn: str, timeout: float | None = None) -> _sdk.Response:
        return await self._run(self.session.join, urn, timeout)

    async def command(self, text: str, timeout: float | None = None) -> _sdk.Response | str:
        return await self._run(self.session.command, text, timeout)

    async def collect(self, module: str, seconds: float | None = None, samples: int | None = None,
                      timeout: float | None = None) -> Samples:
        return await self._run(self.session.collect, module, seconds, samples, timeout)

    async def buffer(self, module: str, seconds: float, timeout: float | None = None) -> Buffer:
        return await self._run(self.session.buffer, module, seconds, timeout)

    def iter_data(self, timeout: float | None = None) -> AsyncReader[DataUpdate]:
        """`async for module_urn, data in s.iter_data()`: as Session.iter_data()."""
        s = self.session
        return AsyncReader(s._data, timeout, s._stream_ended, s._idle())

    def iter_modules(self, timeout: float | None = None) -> AsyncReader[ModuleInfo]:
        return AsyncReader(self.session._module_items, timeout, self.session._stream_ended)

    def iter_metadata(self, timeout: float | None = None) -> AsyncReader[_sdk.Metadata]:
        return AsyncReader(self.session._metadata, timeout, self.session._stream_ended)
