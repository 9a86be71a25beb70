"""What the recorder, the LSL bridge and the live view share: learning a session's modules,
choosing some by name, reading field types, a background reader of the data, and the
command line's life: how it starts, reads markers typed on standard input, and stops."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import select
import signal
import sys
import threading
import time
from typing import Any, Callable, Iterable, Iterator

from zorvel_sdk import _sdk
from zorvel_sdk._interface import SessionLike
from zorvel_sdk._names import ModuleInfo
from zorvel_sdk._tls_args import tls_options
from zorvel_sdk.clock import DeviceClock
from zorvel_sdk.errors import ConnectionClosed
from zorvel_sdk.events import Journal
from zorvel_sdk.fields import FieldType, field_type
from zorvel_sdk.samples import short_name

__all__ = ["FieldType", "field_type", "fits", "announced", "choose", "group_names", "Tap", "Worker", "run",
           "short_name", "end_reason", "stdin_markers", "add_marker_arguments"]

log = logging.getLogger("zorvel_sdk")


def fits(data: dict[str, Any], fields: Iterable[tuple[str, FieldType]], n: int) -> bool:
    """Whether every field has one value per timestamp, of its declared form (a
    server may send columns of other lengths; such an update is not ours to store)."""
    return all(ftype.fits(data.get(urn), n) for urn, ftype in fields)


def announced(session: SessionLike) -> dict[str, ModuleInfo]:
    """The modules and plugins the server has announced, by URN (the latest announcement of each)."""
    return {m.urn: m for m in session.modules.values()}


def choose(modules: dict[str, ModuleInfo], names: Iterable[str] | None) -> list[ModuleInfo]:
    """The modules named (by URN or short name), in the order named; all modules
    (not plugins) when no names are given. Raises ValueError naming what exists."""
    if names is None:
        return [m for m in modules.values() if isinstance(m, _sdk.Module)]
    chosen = []
    for name in names:
        hits = [m for urn, m in modules.items() if name in (urn, short_name(urn))]
        if len(hits) != 1:
            known = ", ".join(sorted(short_name(u) for u in modules)) or "none announced"
            why = "is ambiguous" if hits else "is not announced"
            raise ValueError(f"module {name!r} {why}; known modules: {known}")
        chosen.append(hits[0])
    return chosen


def group_names(modules: list[Any], reserved: Iterable[str] = ()) -> dict[str, str]:
    """A distinct, readable name per module URN: its short name, or the whole URN on a clash."""
    shorts = [short_name(m.urn) for m in modules]
    taken = set(reserved)
    return {m.urn: s if shorts.count(s) == 1 and s not in taken else m.urn.replace("/", ":")
            for m, s in zip(modules, shorts)}


class Tap:
    """Reads the session's data on a thread of its own and hands each update of the
    chosen modules to `handle(module_urn, data)`; `tick()` runs at least every
    `tick_seconds` (for periodic work). Ends at stop() or at the end of the connection."""

    def __init__(self, session: SessionLike, urns: Iterable[str], handle: Callable[[str, dict[str, Any]], None],
                 tick: Callable[[], None] = lambda: None, tick_seconds: float = 0.25, name: str = "zorvel-tap"):
        self.session = session
        self.urns = set(urns)
        self._handle = handle
        self._tick = tick
        self._tick_seconds = tick_seconds
        self._stopping = threading.Event()
        # Set when the thread's work is over. Waits use it, not Thread.join(): a join
        # interrupted by Ctrl-C can leave a live thread marked as stopped (CPython
        # before 3.13), and stop() would then write and close while it still runs.
        self._done = threading.Event()
        self.error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        # Reading starts here, before anything is subscribed, so the first update is not missed.
        self._reader = session.iter_data()

    def start(self) -> "Tap":
        self._thread.start()
        return self

    def close(self) -> None:
        """Gives up a tap that was never started."""
        self._reader.close()

    def _run(self) -> None:
        try:
            try:
                self._read()
            except ConnectionClosed:  # the end of the connection is an ordinary end here
                pass
            self._tick()
        except BaseException as e:  # reported by stop(); the thread itself must not die silently
            self.error = e
        finally:
            self._done.set()

    def _read(self) -> None:
        # One reader for the whole run, so no update slips between two of them.
        last_tick = time.monotonic()
        try:
            while not self._stopping.is_set():
                try:
                    item = self._reader.get(self._tick_seconds)
                except StopIteration:
                    return
                if item is not None and item[0] in self.urns:
                    self._handle(*item)
                if item is None or time.monotonic() - last_tick >= self._tick_seconds:
                    self._tick()
                    last_tick = time.monotonic()
        finally:
            self._reader.close()

    @property
    def running(self) -> bool:
        return self._thread.ident is not None and not self._done.is_set()

    def wait(self, timeout: float | None = None) -> bool:
        """Waits until the tap ends by itself (the connection ended); True if it did."""
        return self._done.wait(timeout)

    def stop(self, timeout: float = 10.0) -> None:
        self._stopping.set()
        if self._thread.ident is not None:
            self._done.wait(timeout)
        if self.error is not None:
            error, self.error = self.error, None
            raise error


def end_reason(session: SessionLike) -> str:
    return getattr(session, "end_reason", None) or f"the connection to {session.url} ended"


class Worker:
    """The shape of the recorder and the bridge: chosen modules of a session, read by a Tap."""

    what = "use"

    def __init__(self, session: SessionLike, modules: Iterable[str] | str | None):
        self.session = session
        # One name given as a string is one module, not a module per letter.
        self.names = None if modules is None else [modules] if isinstance(modules, str) else list(modules)
        self._tap: Tap | None = None
        # The session's clock mapping; a session without one gets one here, fed as the tap reads.
        clock = getattr(session, "clock", None)
        self.clock: DeviceClock = clock if isinstance(clock, DeviceClock) else DeviceClock()
        self._own_clock = self.clock is not clock

    def _observe(self, stamps: Any) -> None:
        """Tells a clock of our own when an update with these timestamps arrived."""
        if self._own_clock and len(stamps):
            self.clock.add(int(stamps[-1]), time.time())

    def _journal(self, name: str) -> Journal[Any] | None:
        """The session's journal of markers ("marker") or hub commands ("command"), if it keeps one."""
        journal = getattr(self.session, f"_{name}_journal", None)
        return journal if isinstance(journal, Journal) else None

    def __enter__(self) -> Any:
        # `with session.record(...) as r:` enters one that is running already: it is not started again.
        return self if self._tap is not None else self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def start(self) -> Any:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError

    def _read_and_subscribe(self, modules: list[Any], handle: Callable[[str, dict[str, Any]], None],
                            tick: Callable[[], None] = lambda: None) -> None:
        tap = Tap(self.session, [m.urn for m in modules], handle, tick, name=f"zorvel-{self.what}")
        try:
            for m in modules:
                self.session.subscribe(m.urn)
        except BaseException:
            tap.close()
            raise
        self._tap = tap.start()

    def _choose(self) -> list[Any]:
        known = announced(self.session)
        reason = self.session.end_reason
        if reason is not None:  # not connected: its reason, not "no module"
            raise ConnectionClosed(reason, reason)
        modules = choose(known, self.names)
        if not modules:
            raise ValueError(f"no module to {self.what}")
        return modules

    def wait(self, seconds: float | None = None) -> bool:
        """Waits `seconds` (for ever with None) or until the connection ends; True if it ended."""
        assert self._tap is not None, "start() first"
        return self._tap.wait(seconds)

    @property
    def complete(self) -> bool:
        """Whether the work is done by itself (a recording of given length)."""
        return False


def module_names(args: argparse.Namespace) -> list[str] | None:
    """The modules a command line names (--modules eeg,motion); None: every one."""
    return [n.strip() for n in args.modules.split(",") if n.strip()] if args.modules else None


class _StopSignals:
    """Every stop of a command-line tool is a clean stop: SIGTERM (a service manager, `kill`)
    and SIGHUP (the terminal went away) stop it as Ctrl-C (SIGINT) does: it writes what
    it holds, prints its summary and exits with status 0. A signal while the tool starts
    stops it once it has started; one while it stops changes nothing. A second SIGINT or
    SIGTERM ends the process at once, by that signal, writing nothing more; a SIGHUP never
    does (a closing terminal may send it twice, and a service manager may send it right
    after SIGTERM). A signal ignored when the tool started (`nohup`) stays ignored."""

    NAMES = ("SIGINT", "SIGTERM", "SIGHUP")
    FORCING = ("SIGINT", "SIGTERM")  # what ends the process at once once a stop was asked for

    def __init__(self) -> None:
        self.prog = ""
        self.received = 0
        self.interruptible = False  # in run()'s wait: a signal raises KeyboardInterrupt there and then

    def install(self, prog: str) -> None:
        self.prog = prog
        if threading.current_thread() is not threading.main_thread():
            return  # handlers belong to the main thread; a tool run from another keeps Python's own
        for name in self.NAMES:
            number = getattr(signal, name, None)
            if number is not None and signal.getsignal(number) is not signal.SIG_IGN:
                signal.signal(number, self._handle)

    def _handle(self, number: int, frame: Any) -> None:
        self.received += 1
        if self.received > 1 and signal.Signals(number).name in self.FORCING:
            os.write(2, f"{self.prog}: {signal.Signals(number).name} again: ending at once\n".encode())
            signal.signal(number, signal.SIG_DFL)
            os.kill(os.getpid(), number)
            return
        if self.interruptible:
            raise KeyboardInterrupt

    @property
    def requested(self) -> bool:
        return self.received > 0

    @contextlib.contextmanager
    def interrupting(self) -> Iterator[None]:
        """A signal raises KeyboardInterrupt inside the block (at once if one came before)."""
        self.interruptible = True
        try:
            if self.requested:
                raise KeyboardInterrupt
            yield
        finally:
            self.interruptible = False


_signals = _StopSignals()


def open_session(prog: str, args: argparse.Namespace) -> Any:
    """The Session a command-line tool works on (--url, the TLS options, and reconnecting
    unless --no-reconnect, where the tool has it), or None once it has said in one line on
    standard error why the server cannot be reached. Warnings (losses, reconnections, gaps)
    go to standard error, a line each. From here on the tool stops cleanly at SIGINT,
    SIGTERM and SIGHUP alike (_StopSignals)."""
    from zorvel_sdk.session import Session  # the session imports the tools' modules when used

    logging.basicConfig(level=logging.WARNING, format=f"{prog}: %(message)s")
    _signals.install(prog)
    try:
        return Session(args.url, reconnect=not getattr(args, "no_reconnect", True), **tls_options(args))
    except ConnectionClosed as e:
        print(f"{prog}: {e.reason}", file=sys.stderr)
        return None
    except (ValueError, OSError) as e:  # TLS options that cannot be used (a key that is not the certificate's)
        print(f"{prog}: {e}", file=sys.stderr)
        return None


def run(prog: str, worker: Worker, seconds: float | None = None, status: Callable[[], None] = lambda: None,
        stay_up: str | None = None) -> int:
    """Runs a started worker until `seconds` have passed, it is complete, a stop signal
    (exit status 0), the end of the connection or a failure of its own (exit status 1, the
    reason on standard error); then stops it. With `stay_up`, the end of the connection is
    said on standard error with that text after it, and the worker runs on until a stop
    signal (exit status 0)."""
    deadline = None if seconds is None else time.monotonic() + seconds
    ended = False
    try:
        with _signals.interrupting():
            while (deadline is None or time.monotonic() < deadline) and not worker.complete:
                if worker.wait(1.0 if deadline is None else min(1.0, max(0.0, deadline - time.monotonic()))):
                    ended = True
                    break
                status()
            if ended and stay_up is not None:
                print(f"{prog}: the connection ended: {end_reason(worker.session)}; {stay_up}", file=sys.stderr,
                      flush=True)
                ended = False
                while True:
                    threading.Event().wait(1.0)
    except KeyboardInterrupt:
        pass
    except BaseException:
        worker.stop()
        raise
    try:
        worker.stop()
    except Exception as e:  # a failure of the worker's own (a full disk): one line, not a traceback
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    if ended:
        print(f"{prog}: {end_reason(worker.session)}", file=sys.stderr)
        return 1
    return 0


# -- markers typed on standard input ---------------------------------------------------

MAX_MARKER_BYTES = 4096  # a longer line is cut to this


def add_marker_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--markers-from-stdin", action="store_true",
                        help="read markers from standard input, one line a marker, also when it is a terminal "
                             "(default: read them when standard input is not a terminal)")


class _StdinMarkers:
    """Reads standard input on a thread of its own and marks each line's text on the
    session (`session.mark`, as the session's own markers). Its end (EOF, or a closed or
    unreadable standard input) only ends the reading. Reads the descriptor itself, never
    `sys.stdin`: a thread blocked in a buffered read would hold that buffer's lock, and the
    interpreter's exit waits for it."""

    def __init__(self, session: SessionLike, fd: int = 0):
        self.session = session
        self.fd = fd
        self.marked = 0
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, name="zorvel-stdin-markers", daemon=True)

    def start(self) -> "_StdinMarkers":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._thread.join(2.0)

    def _run(self) -> None:
        pending = b""
        cut = False  # within a line already cut to MAX_MARKER_BYTES: the rest of it is dropped
        while not self._stopping.is_set():
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.2)
                if not ready:
                    continue
                chunk = os.read(self.fd, 65536)
            except (OSError, ValueError):  # closed, or nothing that can be read
                return
            if not chunk:
                break
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            for line in lines:
                if not cut:
                    self._mark(line)
                cut = False
            if len(pending) > MAX_MARKER_BYTES:
                if not cut:
                    self._mark(pending)
                cut, pending = True, b""
        if pending and not cut:
            self._mark(pending)

    def _mark(self, line: bytes) -> None:
        if len(line) > MAX_MARKER_BYTES:
            log.warning("a marker line of more than %d bytes was cut to its first %d", MAX_MARKER_BYTES,
                        MAX_MARKER_BYTES)
            line = line[:MAX_MARKER_BYTES]
        text = line.decode("utf-8", "replace").strip()
        if text:
            self.session.mark(text)
            self.marked += 1


@contextlib.contextmanager
def stdin_markers(session: SessionLike, asked: bool = False, fd: int = 0) -> Iterator[_StdinMarkers | None]:
    """Marks each line of standard input (`fd`) on `session` while inside, when it is not a
    terminal or when `asked` (--markers-from-stdin)."""
    if os.isatty(fd) and not asked:
        yield None
        return
    reader = _StdinMarkers(session, fd).start()
    try:
        yield reader
    finally:
        reader.stop()
