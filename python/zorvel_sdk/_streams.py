"""Fan-out of what the native connection puts on a queue to any number of readers.

A `Fanout` is the queue object the native connection writes to. Each reader
(an iterator, a buffer, an asyncio reader) gets every item put after it
joined; while nobody reads, items wait in a backlog that the next iterator
takes over. Nothing here ever blocks the connection's thread.
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import queue
import threading
import time
from typing import Any, Callable, Generic, TypeVar

log = logging.getLogger("zorvel_sdk")

T = TypeVar("T")
Sink = Callable[[Any], None]


class Fanout:
    """The `put` side handed to the native connection; `None` is the end marker."""

    def __init__(self, max_backlog: int | None = None, name: str = "data",
                 latest_by: Callable[[Any], Any] | None = None):
        """`latest_by`: while nobody reads, the backlog keeps only the newest item of each key
        (what the next iterator needs of announcements repeated at every reconnection)."""
        self.max_backlog = max_backlog
        self.name = name
        self.dropped = 0
        self._warn_at = 1
        self.ended = False
        # Reentrant: a reader dropped by a garbage collection that runs inside one of
        # these methods leaves the fan-out on the same thread.
        self._lock = threading.RLock()
        self._ids = itertools.count()
        self._members: dict[int, Sink] = {}
        self._queues: dict[int, queue.SimpleQueue[Any]] = {}
        self._backlog: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._latest_by = latest_by
        self._latest: dict[Any, Any] = {}  # with latest_by, while nobody reads: the backlog's newest per key
        self._sinks: tuple[Sink, ...] = (self._backlog_sink(),)

    # Called by the connection's response thread, with the interpreter lock held.
    def put(self, item: Any) -> None:
        if item is None:
            # One native connection's end: the session's core decides when the stream ends (end()).
            return
        for sink in self._sinks:
            sink(item)

    def end(self) -> None:
        """Ends the stream: each reader gets the end marker after what it has not yet taken."""
        with self._lock:
            if self.ended:
                return
            self.ended = True
            sinks = self._sinks
        for sink in sinks:
            sink(None)

    def _sink_for(self, q: queue.SimpleQueue[Any]) -> Sink:
        if self.max_backlog is None:
            return q.put
        put, take, size, limit = q.put, q.get_nowait, q.qsize, self.max_backlog

        def bounded_put(item: Any) -> None:
            put(item)
            if size() > limit:
                try:
                    old = take()
                except queue.Empty:
                    return
                if old is None:  # a reader took the rest meanwhile: keep the end marker
                    put(None)
                    return
                self.dropped += 1
                if self.dropped >= self._warn_at:  # at 1, 10, 100, ...: heard, without a line per update
                    self._warn_at *= 10
                    log.warning("%d %s updates dropped so far: a reader, or the backlog waiting for one, was more "
                                "than max_backlog=%d behind (the oldest go first)", self.dropped, self.name, limit)

        return bounded_put

    def _backlog_sink(self) -> Sink:
        key = self._latest_by
        if key is None:
            return self._sink_for(self._backlog)
        end = object()

        def keep_latest(item: Any) -> None:
            with self._lock:  # a reader joining takes the backlog over under it
                if self._members:  # one joined since this sink was picked
                    for sink in self._sinks:
                        sink(item)
                    return
                k = end if item is None else key(item)
                self._latest.pop(k, None)
                self._latest[k] = item

        return keep_latest

    def _rebuild(self) -> None:
        self._sinks = tuple(self._members.values()) or (self._backlog_sink(),)

    def open_queue(self, bounded: bool = True,
                   notify: Callable[[], None] | None = None) -> tuple[int, queue.SimpleQueue[Any]]:
        """A new reader's queue. The first reader takes over the backlog.
        `notify` is called after each item put on it."""
        with self._lock:
            key = next(self._ids)
            if not self._members:
                q, self._backlog = self._backlog, queue.SimpleQueue()
                for item in self._latest.values():
                    q.put(item)
                self._latest.clear()
            else:
                q = queue.SimpleQueue()
            if self.ended:
                q.put(None)
            sink = self._sink_for(q) if bounded else q.put
            if notify is not None:
                sink = _notifying(sink, notify)
            self._members[key] = sink
            self._queues[key] = q
            self._rebuild()
        return key, q

    def add_sink(self, sink: Sink) -> int:
        """A reader that takes items as they come; `sink` must not raise nor block."""
        with self._lock:
            key = next(self._ids)
            if self.ended:
                sink(None)
            self._members[key] = sink
            self._rebuild()
        return key

    def remove(self, key: int) -> None:
        with self._lock:
            if self._members.pop(key, None) is None:
                return
            q = self._queues.pop(key, None)
            if not self._members and q is not None:
                # What the last iterator left unread waits for the next one.
                self._backlog = q
            self._rebuild()

    @property
    def waiting(self) -> int:
        """The most items waiting for any one reader (or in the backlog)."""
        with self._lock:
            if not self._members:
                return self._backlog.qsize() + len(self._latest)
            queues = list(self._queues.values())
        return max((q.qsize() for q in queues), default=0)


def _notifying(sink: Sink, notify: Callable[[], None]) -> Sink:
    def put(item: Any) -> None:
        sink(item)
        notify()

    return put


class Idle:
    """A limit on waiting: `reason(start)` gives the TimeoutError text once the
    limit has passed for a wait that began at `start`, else None."""

    def __init__(self, seconds: float, reason: Callable[[float], str | None]):
        self.seconds = seconds
        self.reason = reason


def _next_wait(start: float, timeout: float | None, idle: Idle | None) -> float | None:
    wait = None if timeout is None else max(0.0, start + timeout - time.monotonic())
    if idle is not None:
        wait = idle.seconds if wait is None else min(wait, idle.seconds)
    return wait


def _check_idle(start: float, idle: Idle | None) -> None:
    reason = idle.reason(start) if idle is not None else None
    if reason is not None:
        raise TimeoutError(reason)


class _Member:
    """A reader's place in a Fanout, left on close() or when the reader is dropped."""

    _fanout: Fanout | None = None
    _key = -1

    def close(self) -> None:
        """Leaves the fan-out; what this reader has not taken is dropped (or kept for the next iterator)."""
        fanout, self._fanout = self._fanout, None
        if fanout is not None:
            fanout.remove(self._key)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Reader(_Member, Generic[T]):
    """An iterator over one reader's queue of a Fanout.

    `timeout`: stop quietly after that long without an item. `idle`: an Idle
    limit that raises TimeoutError. `on_end`: called at the end marker; it
    raises, or returns to stop quietly.
    """

    def __init__(self, fanout: Fanout, timeout: float | None, on_end: Callable[[], None],
                 idle: Idle | None = None, bounded: bool = True):
        self._key, self._queue = fanout.open_queue(bounded)
        self._fanout = fanout
        self._get: Callable[..., Any] = self._queue.get
        self._timeout = timeout
        self._idle = idle
        self._on_end: Callable[[], None] | None = on_end
        self._plain = timeout is None and idle is None

    def __iter__(self) -> Reader[T]:
        return self

    def __next__(self) -> T:
        item = self._get() if self._plain else self._wait()
        if item is None:
            self._finish()
        return item  # type: ignore[no-any-return]

    def get(self, timeout: float | None) -> T | None:
        """The next item, or None after `timeout` seconds; StopIteration at the end."""
        try:
            item = self._get(True, timeout)
        except queue.Empty:
            return None
        if item is None:
            self._finish()
        return item  # type: ignore[no-any-return]

    def _wait(self) -> Any:
        start = time.monotonic()
        while True:
            try:
                return self._get(True, _next_wait(start, self._timeout, self._idle))
            except queue.Empty:
                if self._timeout is not None and time.monotonic() - start >= self._timeout:
                    self.close()
                    raise StopIteration from None
                _check_idle(start, self._idle)

    def _finish(self) -> None:
        on_end, self._on_end = self._on_end, None
        self.close()
        self._get = _ended
        self._plain = True
        if on_end is not None:
            on_end()
        raise StopIteration

    def __enter__(self) -> Reader[T]:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _ended(*args: Any) -> None:
    return None


class _Wake:
    """Wakes an asyncio reader's loop from the connection's thread, once per batch. Kept apart
    from the reader so that the fan-out does not hold the reader: one that nobody holds any
    more (an `async for` left with break) is collected and leaves the fan-out."""

    __slots__ = ("loop", "event", "scheduled")

    def __init__(self) -> None:
        self.loop = asyncio.get_running_loop()
        self.event = asyncio.Event()
        self.scheduled = False

    # Runs on the connection's thread.
    def notify(self) -> None:
        if not self.scheduled:
            self.scheduled = True
            try:
                self.loop.call_soon_threadsafe(self.wake)
            except RuntimeError:  # the loop has been closed
                pass

    def wake(self) -> None:
        self.scheduled = False
        self.event.set()


class AsyncReader(_Member, Generic[T]):
    """An asyncio iterator over a Fanout. Items wait in a queue of their own; the
    connection's thread wakes the loop (call_soon_threadsafe) once per batch, never per item."""

    def __init__(self, fanout: Fanout, timeout: float | None, on_end: Callable[[], None],
                 idle: Idle | None = None):
        self._wake = _Wake()
        self._event = self._wake.event
        self._timeout = timeout
        self._idle = idle
        self._on_end: Callable[[], None] | None = on_end
        self._done = False
        self._key, self._queue = fanout.open_queue(notify=self._wake.notify)
        self._fanout = fanout

    def __aiter__(self) -> AsyncReader[T]:
        return self

    async def __anext__(self) -> T:
        if self._done:
            raise StopAsyncIteration
        start = time.monotonic()
        take = self._queue.get_nowait
        while True:
            try:
                item = take()
                break
            except queue.Empty:
                pass
            self._event.clear()
            if not self._queue.empty():
                continue
            wait = _next_wait(start, self._timeout, self._idle)
            try:
                await asyncio.wait_for(self._event.wait(), wait)
            except asyncio.TimeoutError:
                if self._timeout is not None and time.monotonic() - start >= self._timeout:
                    self.close()
                    raise StopAsyncIteration from None
                _check_idle(start, self._idle)
        if item is None:
            self._done = True
            on_end, self._on_end = self._on_end, None
            self.close()
            if on_end is not None:
                on_end()
            raise StopAsyncIteration
        return item  # type: ignore[no-any-return]

    async def aclose(self) -> None:
        self.close()
