"""What the viewer's server keeps of each module and what it sends a page: the
latest samples of each module as received (`Store`, one per module, shared by
every page), and per page and module the display filters and the reduction to
one min/max pair per pixel column (`Lane`)."""

from __future__ import annotations

import base64
import collections
import threading
import time
from dataclasses import dataclass
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from zorvel_sdk import _tap
from zorvel_sdk.fields import FieldType, field_type
from zorvel_sdk.samples import TIMESTAMP_KEY

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]

HIGH_PASS_HZ = (0.5, 1.0)
NOTCH_HZ = (50.0, 60.0)
_NOTCH_Q = 30.0
_VOLTS = ("V", "mV", "uV", "µV", "μV", "nV")  # the traces the display filters apply to
RATE_SECONDS = 2.0  # the measured rate counts the samples that arrived this long back


@dataclass(frozen=True)
class Layout:
    """How one module is shown: a stack of numeric traces ("signal"), or marks on the time axis ("events")."""

    key: str                            # the page's name for it, unique
    urn: str
    kind: str                           # "signal" or "events"
    fields: list[tuple[str, FieldType]]
    labels: list[str]                   # one per trace (a tensor field gives one per element)
    units: list[str]
    nominal_hz: float | None            # from the announced rate (plugins announce none)
    filterable: bool                    # voltage traces: the display filters apply

    @classmethod
    def of(cls, module: Any, key: str) -> Layout:
        fields = [(f, field_type(f.dtype)) for f in module.fields]
        numbers = [(f, t) for f, t in fields if t.kind != "Bytes"]
        rate_us = getattr(module, "rate_us", 0)
        nominal = 1e6 / rate_us if rate_us else None
        if not numbers:
            marks = [(f.urn, t) for f, t in fields if t.kind == "Bytes"]
            return cls(key, module.urn, "events", marks, [f.name for f, _ in fields], [f.units for f, _ in fields],
                       nominal, False)
        labels: list[str] = []
        units: list[str] = []
        for f, t in numbers:
            names = [f.name] if not t.shape else [f"{f.name}[{','.join(map(str, i))}]" for i in np.ndindex(*t.shape)]
            labels += names
            units += [f.units] * len(names)
        filterable = all(u in _VOLTS for u in units)
        return cls(key, module.urn, "signal", [(f.urn, t) for f, t in numbers], labels, units, nominal, filterable)

    @property
    def channels(self) -> int:
        return len(self.labels)

    def describe(self) -> dict[str, Any]:
        return {"key": self.key, "urn": self.urn, "kind": self.kind, "labels": self.labels, "units": self.units,
                "nominal_hz": self.nominal_hz, "filterable": self.filterable}


Values = Union[Floats, list[str]]


class Store:
    """The latest `keep_seconds` of one module as received: timestamps (microseconds
    from the view's origin) with the values as float64 (n, channels), or the labels
    of events. Samples are numbered from 0 in arrival order; a reader asks for
    what came after the last number it read."""

    def __init__(self, layout: Layout, keep_seconds: float):
        self.layout = layout
        self._keep_us = int(keep_seconds * 1e6)
        self._chunks: collections.deque[tuple[int, Ints, Values, float]] = collections.deque()
        self._count = 0
        self._lock = threading.Lock()
        self._arrivals: collections.deque[tuple[float, int]] = collections.deque()
        self.skipped = 0  # updates whose columns did not fit their timestamps
        self.estimated_hz: float | None = None

    def add(self, data: dict[str, Any], origin_us: int, arrival: float | None = None) -> None:
        """Keeps one data update (runs on the reading thread; never raises for a malformed update)."""
        arrival = time.time() if arrival is None else arrival
        ts = data.get(TIMESTAMP_KEY)
        if not isinstance(ts, np.ndarray) or ts.ndim != 1 or not _tap.fits(data, self.layout.fields, len(ts)):
            self.skipped += 1
            return
        n = len(ts)
        if n == 0:
            return
        rel = ts.astype(np.int64) - np.int64(origin_us)
        values: Values
        if self.layout.kind == "events":
            values = [_text(v) for v in data[self.layout.fields[0][0]]]
        else:
            values = np.concatenate([np.asarray(data[urn], np.float64).reshape(n, -1)
                                     for urn, _ in self.layout.fields], axis=1)
        if self.estimated_hz is None and n > 1:
            step = float(np.median(np.diff(rel)))
            if step > 0:
                self.estimated_hz = 1e6 / step
        with self._lock:
            self._chunks.append((self._count, rel, values, arrival))
            self._count += n
            newest = int(rel[-1])
            while len(self._chunks) > 1 and int(self._chunks[0][1][-1]) < newest - self._keep_us:
                self._chunks.popleft()
            self._arrivals.append((arrival, n))
            while self._arrivals and self._arrivals[0][0] < arrival - RATE_SECONDS:
                self._arrivals.popleft()

    @property
    def hz(self) -> float | None:
        """The sampling rate the display filters assume: the announced one, else the one the timestamps show."""
        return self.layout.nominal_hz or self.estimated_hz

    def measured_hz(self, now: float | None = None) -> float:
        """Samples per second that arrived over the last RATE_SECONDS."""
        now = time.time() if now is None else now
        with self._lock:
            return sum(n for t, n in self._arrivals if t >= now - RATE_SECONDS) / RATE_SECONDS

    @property
    def count(self) -> int:
        return self._count

    def start_of(self, seconds: float) -> int:
        """The number of the first sample held within `seconds` of the newest one."""
        with self._lock:
            if not self._chunks:
                return 0
            newest = int(self._chunks[-1][1][-1])
            for first, ts, _, _ in self._chunks:
                if int(ts[-1]) >= newest - seconds * 1e6:
                    return first + int(np.searchsorted(ts, newest - seconds * 1e6))
            return self._count

    def since(self, number: int) -> tuple[int, Ints, Values, float]:
        """The samples from number `number` on (from the oldest held, if that is later):
        (the next number to ask for, timestamps, values, the arrival time of the newest)."""
        with self._lock:
            picked = [(first, ts, v, arr) for first, ts, v, arr in self._chunks if first + len(ts) > number]
            count = self._count
        if not picked:
            return count, np.empty(0, np.int64), self._empty(), 0.0
        skip = max(0, number - picked[0][0])
        ts_parts = [p[1] for p in picked]
        ts_parts[0] = ts_parts[0][skip:]
        arrival = picked[-1][3]
        if self.layout.kind == "events":
            labels = [s for p in picked for s in p[2]][skip:]
            return count, np.concatenate(ts_parts), labels, arrival
        v_parts: list[Floats] = [p[2] for p in picked]  # type: ignore[misc]
        v_parts[0] = v_parts[0][skip:]
        return count, np.concatenate(ts_parts), np.concatenate(v_parts), arrival

    def _empty(self) -> Values:
        return [] if self.layout.kind == "events" else np.empty((0, self.layout.channels))


def _text(value: Any) -> str:
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return str(value)


def display_filter(high_pass: float, notch: float, hz: float | None) -> Floats | None:
    """Second-order sections of the display filter (Butterworth high-pass, IIR notch),
    or None when both are off or the sampling rate cannot carry them."""
    if hz is None or not (high_pass or notch):
        return None
    from scipy import signal

    nyquist = hz / 2
    parts = []
    if high_pass and high_pass < nyquist:
        parts.append(signal.butter(2, high_pass, "highpass", fs=hz, output="sos"))
    if notch and notch < nyquist * 0.98:
        b, a = signal.iirnotch(notch, _NOTCH_Q, fs=hz)
        parts.append(signal.tf2sos(b, a))
    return np.vstack(parts) if parts else None


def _b64(a: npt.NDArray[Any]) -> str:
    return base64.b64encode(np.ascontiguousarray(a, np.float32).tobytes()).decode("ascii")


class Lane:
    """One module as one page sees it: its samples from the store, through the page's
    display filter, reduced to a min/max pair per bin of `bin_us` microseconds (one
    pixel column: the window's width over the plot's width in pixels)."""

    def __init__(self, store: Store, window_seconds: float, width_px: int, high_pass: float = 0.0,
                 notch: float = 0.0):
        self.store = store
        self.bin_us = max(1, int(window_seconds * 1e6) // max(1, width_px))
        self.bins = max(1, width_px) + 2  # what the page holds: older bins would fall off its left edge
        self._high_pass, self._notch = high_pass, notch
        self._sos: Floats | None = None
        self._sos_for: float | None = None
        self._zi: Floats | None = None
        # The page's first message carries the whole window (and a little before, for the filter to settle).
        self.next = store.start_of(window_seconds + 2.0)
        self._pend_ts: Ints = np.empty(0, np.int64)
        self._pend_v: Floats = np.empty((0, store.layout.channels))

    def _filter(self, v: Floats) -> Floats:
        if not self.store.layout.filterable:
            return v
        hz = self.store.hz
        if hz != self._sos_for:
            self._sos, self._sos_for, self._zi = display_filter(self._high_pass, self._notch, hz), hz, None
        if self._sos is None or not len(v):
            return v
        from scipy import signal

        if self._zi is None:  # start in the steady state of the first value: no step at the left edge
            self._zi = signal.sosfilt_zi(self._sos)[:, :, None] * v[0][None, None, :]
        out, self._zi = signal.sosfilt(self._sos, v, axis=0, zi=self._zi)
        return out  # type: ignore[no-any-return]

    def poll(self) -> dict[str, Any] | None:
        """What is new for the page since the last poll, or None. Signals: bin numbers `k`
        and base64 float32 (bins, channels) `min` and `max` (the last bin may be partial and
        comes again, completed, in the next message); events: `ev`, [[seconds, label], ...]."""
        number, ts, values, arrival = self.store.since(self.next)
        if not len(ts):
            return None
        self.next = number
        if isinstance(values, list):
            return {"ev": [[int(t) / 1e6, s] for t, s in zip(ts.tolist(), values)], "arr": arrival}
        v = self._filter(values)
        ts = np.concatenate([self._pend_ts, ts])
        v = np.concatenate([self._pend_v, v])
        k = ts // self.bin_us
        starts = np.flatnonzero(np.r_[True, k[1:] != k[:-1]])
        mins = np.minimum.reduceat(v, starts, axis=0)
        maxs = np.maximum.reduceat(v, starts, axis=0)
        self._pend_ts, self._pend_v = ts[starts[-1]:], v[starts[-1]:]
        keys = k[starts]
        keep = keys > keys[-1] - self.bins
        return {"k": keys[keep].tolist(), "min": _b64(mins[keep]), "max": _b64(maxs[keep]), "arr": arrival}
