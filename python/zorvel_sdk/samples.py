"""Blocks of samples of one module (`Samples`) and the rolling window that keeps
the latest of them (`Buffer`)."""

from __future__ import annotations

import collections
import threading
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, NamedTuple, Protocol, overload

import numpy as np
import numpy.typing as npt

from zorvel_sdk import _sdk
from zorvel_sdk.fields import Column, type_of

if TYPE_CHECKING:
    from zorvel_sdk.clock import DeviceClock

TIMESTAMP_KEY = "urn:zorvel.net/field/timestamp"

DataDict = dict[str, Column]
"""One data update: the module's arrays by field URN, the timestamps under TIMESTAMP_KEY."""
DataUpdate = tuple[str, DataDict]
"""An item of `Session.iter_data()`: (module URN, data)."""


def short_name(urn: str) -> str:
    """The last segment of a URN: "eeg" for a module ".../module/sim1/eeg"."""
    return urn.rsplit("/", 1)[-1]


def empty_column(field: _sdk.Field) -> Column:
    """A column of no samples of a field (a list for Bytes and for a type not known)."""
    ftype = type_of(field)
    return ftype.empty() if ftype is not None else []


class Gap(NamedTuple):
    """A stretch of a module's samples that never arrived (the connection was lost).

    Attributes
    ----------
    module : str
        The module's URN.
    before_us : int
        The device timestamp (microseconds) of the last sample before the gap.
    after_us : int
        The device timestamp of the first sample after it.
    reason : str
        Why the samples were lost ("connection lost: ...").
    clock_step : float or None
        How far (seconds) the device's clock stepped across the gap, as the clock mapping found
        it against the first second of data after it (positive: the device's clock reads later
        than before); 0.0 where it kept time; None while that is not known yet, or where no
        mapping was checked.
    """

    module: str
    before_us: int
    after_us: int
    reason: str
    clock_step: float | None = None


class HostClock(Protocol):
    """What maps a block's device timestamps onto host time: a session's `DeviceClock`, or
    the mapping a recording holds (`recording.RecordedClock`)."""

    @property
    def known(self) -> bool: ...

    @overload
    def to_host(self, device_us: int | np.integer) -> float: ...

    @overload
    def to_host(self, device_us: npt.ArrayLike) -> npt.NDArray[np.float64]: ...


def gaps_within(gaps: Iterable[Gap], module: str, timestamps: npt.NDArray[np.uint64]) -> list[Gap]:
    """The gaps of `module` inside the span of these timestamps."""
    if not len(timestamps):
        return []
    first, last = int(timestamps[0]), int(timestamps[-1])
    return [g for g in gaps if g.module == module and first <= g.before_us and g.after_us <= last]


class Samples:
    """A block of samples of one module, in arrival order.

    `Session.collect`, `Buffer.latest` and a loaded `Recording` give them; ``len(block)`` is the
    number of samples.

    Parameters
    ----------
    module : str
        The module's URN.
    timestamps : numpy.ndarray of uint64, shape (n,)
        The device timestamps, microseconds.
    columns : mapping of str to array or list
        Field short name to its n values: an array of shape (n,), (n, \\*dims) for a tensor, or a
        list of n ``bytes`` for a Bytes field (a loaded recording's block reads each column from
        the file when first asked for).
    fields : list of zorvel_sdk._sdk.Field
        The `Field` of each column, in column order.
    clock : DeviceClock or RecordedClock, optional
        The mapping of device timestamps onto host time (``to_host``, ``known``).
    gaps : iterable of Gap, optional
        Gaps of the session or recording; those of this module inside the block's span are kept.

    Attributes
    ----------
    module, timestamps, columns, fields, clock
        As given.
    gaps : list of Gap
        The gaps inside the block's span (samples lost to a reconnection).
    """

    __slots__ = ("module", "timestamps", "columns", "fields", "clock", "gaps")

    def __init__(self, module: str, timestamps: npt.NDArray[np.uint64], columns: Mapping[str, Column],
                 fields: list[_sdk.Field], clock: HostClock | None = None, gaps: Iterable[Gap] = ()):
        self.module = module
        self.timestamps = timestamps
        self.columns = columns
        self.fields = fields
        self.clock = clock
        self.gaps = gaps_within(gaps, module, timestamps)

    @property
    def seconds(self) -> npt.NDArray[np.float64]:
        """numpy.ndarray of float64: the device timestamps in seconds."""
        return self.timestamps.astype(np.float64) / 1e6

    @property
    def host_seconds(self) -> npt.NDArray[np.float64]:
        """numpy.ndarray of float64: when each sample was taken, in host seconds (``time.time()``).

        By the block's clock mapping: the session's, or the one a recording holds.

        Raises
        ------
        ValueError
            When the block has no clock mapping.
        """
        if self.clock is None:
            raise ValueError("these samples come with no clock mapping (they were not collected from a session, "
                             "nor loaded from a recording that holds one)")
        if not len(self.timestamps):
            return np.empty(0, np.float64)
        mapped: npt.NDArray[np.float64] = self.clock.to_host(self.timestamps)
        return mapped

    def __len__(self) -> int:
        return len(self.timestamps)

    def to_array(self) -> npt.NDArray[Any]:
        """The Number columns side by side.

        Returns
        -------
        numpy.ndarray, shape (n, channels)
            The Number columns in field order (tensors and Bytes fields are left out); shape
            (n, 0) where there is none.
        """
        numbers = [c for f, c in zip(self.fields, self.columns.values())
                   if (t := type_of(f)) is not None and t.is_number]
        if not numbers:
            return np.empty((len(self), 0))
        return np.column_stack(numbers)

    def as_update(self) -> DataDict:
        """The block as one data update.

        Returns
        -------
        dict
            The columns by field URN, the timestamps under `TIMESTAMP_KEY`.
        """
        update: DataDict = {TIMESTAMP_KEY: self.timestamps}
        update.update({f.urn: c for f, c in zip(self.fields, self.columns.values())})
        return update

    def to_mne(self, description: Any = None) -> Any:
        """The numeric channels as an MNE Raw object (needs the ``mne`` extra).

        Channel names, MNE types ("eeg" for an EEG module and its plugins) and values in SI units
        (volts), the montage where the description names a standard one.

        Time: the samples sit on a regular grid by their device timestamps; ``meas_date`` is the
        first sample's host time (UTC) by the block's clock mapping, or, without one, its device
        timestamp read as microseconds since 1970 (None where that is no plausible date).

        Gaps: each stretch of the grid without samples (lost to a reconnection, or missing from
        the timestamps) is one ``BAD_ACQ_SKIP`` annotation, which MNE's filters and epoching skip
        by default; its samples hold the last value before it, so the data stay finite (EDF
        export, plots). ``raw.get_data(reject_by_annotation="NaN")`` gives them as NaN.

        Parameters
        ----------
        description : zorvel_sdk.channels.ModuleDescription, optional
            The module's channels (by default made from the fields, the rate from the
            timestamps); `Recording.to_mne` passes the recorded one.

        Returns
        -------
        mne.io.RawArray
            The block's numeric channels, with its markers and gaps as annotations.

        Raises
        ------
        ImportError
            When MNE-Python is not installed.
        """
        from zorvel_sdk.analysis import to_mne

        return to_mne(self, description)

    def to_pandas(self, description: Any = None) -> Any:
        """The block as a pandas DataFrame (needs the ``pandas`` extra).

        The index is time (UTC, microseconds), on the same clock as `to_mne`'s ``meas_date``:
        named "host_time", each sample's host time by the block's clock mapping
        (`host_seconds`), where the block has one (collected from a session, or loaded from a
        recording that holds one); else named "device_time", the device timestamps read as
        microseconds since 1970.

        Parameters
        ----------
        description : zorvel_sdk.channels.ModuleDescription, optional
            The module's channels, as for `to_mne`.

        Returns
        -------
        pandas.DataFrame
            One column per channel (a tensor's elements as "name[i,j]"), Bytes fields as bytes.

        Raises
        ------
        ImportError
            When pandas is not installed.
        """
        from zorvel_sdk.analysis import to_pandas

        return to_pandas(self, description)

    def __repr__(self) -> str:
        gaps = f", {len(self.gaps)} gaps" if self.gaps else ""
        return f"Samples({short_name(self.module)!r}, {len(self)} samples, columns {list(self.columns)}{gaps})"

    @classmethod
    def from_updates(cls, module: str, fields: list[_sdk.Field], updates: Iterable[DataDict],
                     clock: HostClock | None = None, gaps: Iterable[Gap] = ()) -> Samples:
        """Joins data updates of one module (dictionaries by field URN) into one block.
        `fields` gives the columns' order and types; fields absent from the updates are left out.
        `clock` maps their timestamps to host time."""
        updates = list(updates)
        present = [f for f in fields if not updates or f.urn in updates[0]]
        if updates:
            known = {f.urn for f in fields}
            present += [_sdk.Field(k, short_name(k), "", "") for k in updates[0]
                        if k != TIMESTAMP_KEY and k not in known]
        ts = (np.concatenate([u[TIMESTAMP_KEY] for u in updates]) if updates
              else np.empty(0, np.uint64))
        columns: dict[str, Column] = {}
        for f in present:
            parts = [u[f.urn] for u in updates if f.urn in u]
            if not parts:
                columns[short_name(f.urn)] = empty_column(f)
            elif isinstance(parts[0], list):
                columns[short_name(f.urn)] = [b for p in parts for b in p]
            else:
                columns[short_name(f.urn)] = parts[0] if len(parts) == 1 else np.concatenate(parts)
        return cls(module, ts, columns, present, clock, gaps)


def take(update: DataDict, start: int, stop: int) -> DataDict:
    """Samples start:stop of one data update."""
    return {k: v[start:stop] for k, v in update.items()}


class Buffer:
    """The latest seconds of one module's samples, filled in the background.

    Made by `Session.buffer` (or ``await AsyncSession.buffer``). It keeps every sample whose
    timestamp lies within ``seconds`` of the newest one. Close it (or leave its ``with`` block)
    to stop filling it. Once the connection has ended, `latest` raises the session's
    `ConnectionClosed`.

    Attributes
    ----------
    module : str
        The module's URN.
    seconds : float
        The span kept.
    dropped : int
        Samples that arrived older than the window already held, and so were not kept.
    """

    def __init__(self, module: str, seconds: float, fields: list[_sdk.Field],
                 on_close: Callable[[Buffer], None], clock: DeviceClock | None = None,
                 ended: Callable[[], BaseException] | None = None, gaps: Callable[[], Iterable[Gap]] = tuple):
        self.module = module
        self.clock = clock
        self.seconds = seconds
        self.fields = fields
        self.dropped = 0
        """Samples that arrived older than the window already held, and so were not kept."""
        self._window_us = int(seconds * 1e6)
        self._chunks: collections.deque[DataDict] = collections.deque()
        self._newest: int | None = None
        self._lock = threading.Lock()
        self._on_close: Callable[[Buffer], None] | None = on_close
        self._ended = ended  # the error latest() raises once the stream has ended
        self._over = False
        self._gaps = gaps

    # Runs on the connection's thread: keep it short and never raise.
    def add(self, item: tuple[str, DataDict] | None) -> None:
        if item is None:
            self._over = True  # nothing more will come: serving the old samples as latest would mislead
            return
        if item[0] != self.module:
            return
        try:
            update = item[1]
            ts = update[TIMESTAMP_KEY]
            if not len(ts):
                return
            with self._lock:
                last = int(ts[-1])
                if self._newest is not None and last <= self._newest - self._window_us:
                    self.dropped += len(ts)
                    return
                self._chunks.append(update)
                if self._newest is None or last > self._newest:
                    self._newest = last
                cutoff = self._newest - self._window_us
                chunks = self._chunks
                while chunks and int(chunks[0][TIMESTAMP_KEY][-1]) <= cutoff:
                    chunks.popleft()
        except Exception:  # a malformed update must not stop the other readers
            self.dropped += 1

    def latest(self, seconds: float | None = None, samples: int | None = None) -> Samples:
        """The newest samples held. Never blocks.

        Parameters
        ----------
        seconds : float, optional
            Only the last ``seconds`` by timestamp.
        samples : int, optional
            At most the last ``samples`` samples.

        Returns
        -------
        Samples
            All the samples held without either argument; with its gaps and clock mapping.

        Raises
        ------
        ValueError
            When ``seconds`` or ``samples`` is negative.
        ConnectionClosed
            Once the connection has ended.
        """
        if seconds is not None and not seconds >= 0:
            raise ValueError(f"seconds must be >= 0, not {seconds!r}")
        if samples is not None and not (isinstance(samples, int) and samples >= 0):
            raise ValueError(f"samples must be an int >= 0, not {samples!r}")
        if self._over and self._ended is not None:
            raise self._ended()
        with self._lock:
            if self._newest is None:
                return Samples.from_updates(self.module, self.fields, [], self.clock)
            newest = self._newest
            # Joining at read time spares the connection's thread any copying and keeps one chunk.
            joined = Samples.from_updates(self.module, self.fields, self._chunks)
            first = int(np.searchsorted(joined.timestamps, newest - self._window_us, side="right"))
            whole = take(joined.as_update(), first, len(joined))
            self._chunks = collections.deque([whole])
        ts = whole[TIMESTAMP_KEY]
        first = 0
        if seconds is not None:
            first = int(np.searchsorted(ts, newest - int(seconds * 1e6), side="right"))
        if samples is not None:
            first = max(first, len(ts) - samples)
        return Samples.from_updates(self.module, self.fields, [take(whole, first, len(ts))], self.clock,
                                    self._gaps())

    def close(self) -> None:
        """Stops filling the buffer (and ends the subscription it held, if nothing else holds it)."""
        on_close, self._on_close = self._on_close, None

        if on_close is not None:
            on_close(self)

    def __enter__(self) -> Buffer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Buffer({short_name(self.module)!r}, {self.seconds:g} s)"
