"""What happens beside the data, with its time: markers (`Session.mark`, marker streams
of the lab network) and the hub commands a session sends with their answers."""

from __future__ import annotations

import collections
import itertools
import logging
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Generic, TypeVar

from zorvel_sdk.errors import ConnectionClosed, RequestFailed

log = logging.getLogger("zorvel_sdk")

T = TypeVar("T")


@dataclass(frozen=True)
class Marker:
    """An event of the experiment at a point in time.

    `host_time`: seconds (`time.time()` domain); `device_us`: the same instant on the
    device's clock, through the session's clock mapping (None while the device clock is
    not known yet: no data has arrived); `source`: "session" for `Session.mark`, or
    "lsl:NAME" for a marker of the LSL stream NAME, whose own timestamp (its sender's
    clock) and the time correction to ours are `lsl_time` and `lsl_correction`."""

    text: str
    host_time: float
    device_us: int | None
    source: str = "session"
    lsl_time: float | None = None
    lsl_correction: float | None = None


@dataclass(frozen=True)
class CommandRecord:
    """A hub command a session sent: `sent` and `answered` are host times (`answered`:
    when the answer, the failure or the giving up came); `outcome` is "answered",
    "failed" (the hub answered with a failure), "timeout", "closed" (the connection
    ended first), "interrupted" (Ctrl-C while waiting) or "error"; `answer` is the
    answer's text (a chat text, or the Response shown in full) or why it failed."""

    text: str
    sent: float
    answered: float
    outcome: str
    answer: str

    @classmethod
    def of(cls, text: str, sent: float, answer: Any = None, error: BaseException | None = None) -> CommandRecord:
        """The record of a command sent at `sent` that has just been answered, or failed with `error`."""
        now = time.time()
        if error is None:
            shown = getattr(answer, "response_data", None)  # a Response: what it carries says it all
            return cls(text, sent, now, "answered", answer if isinstance(answer, str) else repr(
                answer if shown is None else shown))
        if isinstance(error, RequestFailed):  # the hub said no (CommandFailed among them)
            outcome = "failed"
        elif isinstance(error, TimeoutError):
            outcome = "timeout"
        elif isinstance(error, ConnectionClosed):
            outcome = "closed"
        elif not isinstance(error, Exception):
            outcome = "interrupted"  # Ctrl-C or the like, while waiting for the answer
        else:
            outcome = "error"
        return cls(text, sent, now, outcome, str(error) or type(error).__name__)


class Journal(Generic[T]):
    """An append-only log that listeners follow as it grows; it keeps the newest `keep`
    entries. A listener is called on the thread that adds, must not block, and what it
    raises is logged, never passed on."""

    def __init__(self, keep: int = 100_000):
        self._entries: collections.deque[T] = collections.deque(maxlen=keep)
        self._lock = threading.Lock()
        self._ids = itertools.count()
        self._listeners: dict[int, Callable[[T], None]] = {}

    def add(self, entry: T) -> None:
        with self._lock:
            self._entries.append(entry)
            listeners = tuple(self._listeners.values())
        for listener in listeners:
            try:
                listener(entry)
            except Exception:
                log.exception("a listener failed on %r", entry)

    def entries(self) -> list[T]:
        with self._lock:
            return list(self._entries)

    def listen(self, listener: Callable[[T], None]) -> int:
        """Calls `listener(entry)` for every entry added from now on; returns a key for `unlisten`."""
        with self._lock:
            key = next(self._ids)
            self._listeners[key] = listener
        return key

    def unlisten(self, key: int) -> None:
        with self._lock:
            self._listeners.pop(key, None)
