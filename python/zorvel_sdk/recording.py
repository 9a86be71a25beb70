"""Opening a recording made by zorvel_sdk.record: `load(path)` gives a
`Recording`, whose modules read as `Samples` blocks and convert to MNE and pandas.

>>> rec = zorvel_sdk.load("out.h5")
>>> raw = rec.to_mne("eeg")           # volts, montage, markers and gaps as annotations
>>> rec.samples["motion"].to_pandas()  # indexed by host time
>>> rec.samples["eeg"].host_seconds    # by the clock mapping the recording holds

Needs h5py (pip install "zorvel_sdk[record]").
"""

from __future__ import annotations

import datetime
import os
from typing import Any, Iterator, Mapping, overload

import numpy as np
import numpy.typing as npt

from zorvel_sdk import _sdk
from zorvel_sdk._hdf5 import open_file
from zorvel_sdk.fields import field_type
from zorvel_sdk.analysis import Event, events_of, to_mne
from zorvel_sdk.channels import ModuleDescription, describe, parse_json
from zorvel_sdk.clock import map_pieces, taking_over
from zorvel_sdk.samples import Gap, Samples, short_name

# Root groups that are not modules.
_NOT_MODULES = {"metadata", "markers", "commands", "clock", "clock_pieces"}


def _gaps(ds: Any, module: str) -> list[Gap]:
    """The recorded gaps of a module: rows of the recorder's table (`before_us`, `after_us`,
    `reason`, and `clock_step` in seconds where the recorder wrote it, NaN for not known), or
    bare (before_us, after_us) pairs."""
    rows = ds[...]
    if not ds.dtype.names:
        return [Gap(module, int(a), int(b), "") for a, b in rows] if rows.ndim == 2 else []
    names = ds.dtype.names
    out = []
    for r in rows:
        step = float(r["clock_step"]) if "clock_step" in names else np.nan
        out.append(Gap(module, int(r["before_us"]), int(r["after_us"]),
                       _text(r["reason"]) if "reason" in names else "", None if np.isnan(step) else step))
    return out


class RecordedClock:
    """The clock mapping a recording holds (its `clock_pieces`), read as a session's
    `DeviceClock` is: `to_host` gives host seconds (`time.time()`) of device timestamps
    (microseconds), a number for a number, a float64 array for an array; by the same
    pieces, a device time gets the host time the session gave it."""

    def __init__(self, device_us: npt.ArrayLike, host: npt.ArrayLike, slope: npt.ArrayLike):
        starts = np.asarray(device_us, np.int64)
        keep = np.arange(len(starts))
        if (np.diff(starts) <= 0).any():
            # The pieces are recorded as they were made. One starting at or before the newest (it took
            # over from a piece starting with it, or the device clock went back) replaced the live
            # clock's pieces from its start on: the chain is rebuilt as the session held it.
            chain: list[int] = []
            chain_us: list[int] = []
            for i, start in enumerate(starts.tolist()):
                cut = taking_over(chain_us, start)
                del chain[cut:], chain_us[cut:]
                chain.append(i)
                chain_us.append(start)
            keep = np.asarray(chain, np.int64)
        self._starts = starts[keep]
        self._hosts = np.asarray(host, np.float64)[keep]
        self._slopes = np.asarray(slope, np.float64)[keep]

    @property
    def known(self) -> bool:
        """Whether the recording holds any piece of the mapping."""
        return len(self._starts) > 0

    @overload
    def to_host(self, device_us: int | np.integer) -> float: ...

    @overload
    def to_host(self, device_us: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

    def to_host(self, device_us: Any) -> Any:
        if not self.known:
            raise RuntimeError("the recording holds no clock mapping")
        mapped = map_pieces(self._starts, self._hosts, self._slopes, device_us)
        if isinstance(device_us, (int, np.integer)) and not isinstance(device_us, bool):
            return float(mapped)
        return mapped

    def __repr__(self) -> str:
        return f"RecordedClock({len(self._starts)} pieces)"


def _text(v: Any) -> str:
    return v.decode() if isinstance(v, bytes) else str(v)


class _Module:
    """A recorded module as the description reads it (the announcement it was recorded from)."""

    def __init__(self, group: Any, fields: list[_sdk.Field]):
        attrs = group.attrs
        self.urn = _text(attrs["urn"])
        self.device_urn = _text(attrs.get("device_urn", ""))
        self.rate_us = int(attrs.get("rate_us", 0))
        self.fields = fields
        if _text(attrs.get("kind", "module")) == "plugin":
            self.config = _text(attrs.get("config", ""))


class Blocks(Mapping[str, Samples]):
    """The recorded modules' samples, read from the file when first asked for; by the
    module's short name ("eeg"), its group name, or its URN."""

    def __init__(self, recording: Recording):
        self._rec = recording
        self._cache: dict[str, Samples] = {}

    def __getitem__(self, key: str) -> Samples:
        group = self._rec._group_of(key)
        if group not in self._cache:
            self._cache[group] = self._rec._read(group)
        return self._cache[group]

    def __iter__(self) -> Iterator[str]:
        return iter(self._rec.groups)

    def __len__(self) -> int:
        return len(self._rec.groups)


class Recording:
    """A recording: its modules (descriptions, and samples as `Samples` blocks),
    metadata, devices and start time, and what else was recorded (markers, the
    command log, the clock mapping) where the file holds it."""

    def __init__(self, path: str | os.PathLike[str]):
        import h5py  # type: ignore[import-untyped, unused-ignore]  # an optional extra: zorvel_sdk[record]

        self.path = os.fspath(path)
        with open_file(self.path, "r") as f:
            attrs = f.attrs
            start = attrs.get("start_time")
            self.start_time: datetime.datetime | None = (
                datetime.datetime.fromisoformat(_text(start)) if start is not None else None)
            self.url = _text(attrs.get("url", ""))
            self.version = _text(attrs.get("zorvel_sdk_version", ""))
            self.devices = [_text(d) for d in attrs.get("devices", [])]
            self.groups = [_text(n) for n in attrs.get("modules", [])] or \
                [n for n in f if n not in _NOT_MODULES and isinstance(f[n], h5py.Group)]
            self.metadata: dict[str, list[Any]] = {}
            """Per module URN, its metadata blobs: parsed JSON where they are JSON, bytes otherwise."""
            meta = f.get("metadata")
            for key in sorted(meta or (), key=lambda k: (len(k), k)):
                ds = meta[key]
                blob = ds[...].tobytes()
                parsed = parse_json(blob)
                self.metadata.setdefault(_text(ds.attrs["urn"]), []).append(blob if parsed is None else parsed)
            # The recording's time and events, where it has them: columns by name.
            self.markers = _table(f.get("markers"))
            """Session.mark's markers and recorded LSL markers: device_us (-1: unknown), host_time,
            source, text, lsl_time, lsl_correction."""
            self.commands = _table(f.get("commands"))
            """Every hub command sent: sent, answered, device_us, text, outcome, answer."""
            self.clock = _table(f.get("clock"))
            """The clock mapping's raw material: device_us, arrival (host seconds)."""
            self.clock_pieces = _table(f.get("clock_pieces"))
            """The mapping of device time onto host time applied: device_us, host, slope."""
            recorded = {g: _Module(f[g], _fields(f[g])) for g in self.groups}
            self._datasets = {g: [_text(n) for n in f[g].attrs.get("fields", [])] for g in self.groups}
            self.gaps: dict[str, list[Gap]] = {
                g: _gaps(f[g]["gaps"], recorded[g].urn) for g in self.groups if "gaps" in f[g]}
            """Per group name, the `Gap`s the recording lists (stretches lost to a reconnection)."""
        pieces = self.clock_pieces
        clock = RecordedClock(pieces["device_us"], pieces["host"], pieces["slope"]) if all(
            k in pieces for k in ("device_us", "host", "slope")) else None
        self._clock = clock if clock is not None and clock.known else None
        self._urns = {g: m.urn for g, m in recorded.items()}
        self._fields = {g: m.fields for g, m in recorded.items()}
        self.modules: dict[str, ModuleDescription] = {
            g: describe(m, recorded.values(), self.metadata.get(m.urn, ())) for g, m in recorded.items()}
        """Per group name (the module's short name), what it streams: channels, units, rate, reference..."""
        self.samples = Blocks(self)

    def __repr__(self) -> str:
        return f"Recording({self.path!r}, modules {self.groups})"

    def _group_of(self, key: str) -> str:
        if key in self._urns:
            return key
        hits = [g for g, u in self._urns.items() if key in (u, short_name(u))]
        if len(hits) == 1:
            return hits[0]
        why = "names several modules" if hits else "is not in the recording"
        raise KeyError(f"{key!r} {why}; recorded modules: {', '.join(self.groups) or 'none'}")

    def description(self, module: str) -> ModuleDescription:
        return self.modules[self._group_of(module)]

    def _read(self, group: str) -> Samples:
        fields = self._fields[group]
        with open_file(self.path, "r") as f:
            g = f[group]
            ts = g["timestamps"][...]
            names = self._datasets[group]
            columns: dict[str, Any] = {}
            for name, field in zip(names, fields):
                ds = g[name]
                if field_type(field.dtype).kind == "Bytes":
                    columns[short_name(field.urn)] = [v.tobytes() for v in ds[...]]
                else:
                    columns[short_name(field.urn)] = ds[...]
        # A recording cut short by a crash may hold more of one dataset than of another.
        n = min([len(ts), *(len(c) for c in columns.values())])
        if n < len(ts) or any(len(c) != n for c in columns.values()):
            ts = ts[:n]
            columns = {k: c[:n] for k, c in columns.items()}
        return Samples(self._urns[group], ts.astype(np.uint64, copy=False), columns, fields, self._clock,
                       self.gaps.get(group, ()))

    def events(self, device_urn: str | None = None) -> list[Event]:
        """Every marker of the recording: the recorded markers, and the values of the
        modules' Bytes fields (an events module; of `device_urn`'s modules only, when
        given: another device's clock is not this one's), by device time."""
        out = []
        for g, d in self.modules.items():
            if d.markers and device_urn in (None, d.device_urn):
                out += events_of(self.samples[g], d)
        ts, texts = self.markers.get("device_us"), self.markers.get("text")
        if ts is not None and texts is not None:
            out += [Event(int(t), str(v)) for t, v in zip(ts, texts) if t >= 0]
        return sorted(out, key=lambda e: e.timestamp_us)

    @overload
    def host_time(self, device_us: int | np.integer) -> float | None: ...

    @overload
    def host_time(self, device_us: npt.ArrayLike) -> npt.NDArray[np.float64] | None: ...

    def host_time(self, device_us: Any) -> Any:
        """Device times (microseconds) as host times (seconds since 1970) by the recorded clock
        mapping, every piece of it: a float for a number, an array for an array; None where
        the recording holds no mapping."""
        return None if self._clock is None else self._clock.to_host(device_us)

    def to_mne(self, module: str = "eeg") -> Any:
        """The module as an `mne.io.RawArray` (see Samples.to_mne): `meas_date` is its first
        sample's host time by the recorded clock mapping (else the recording's start), the
        markers of its device and Session.mark's as annotations, each gap as one
        BAD_ACQ_SKIP annotation."""
        group = self._group_of(module)
        d = self.modules[group]
        samples = self.samples[group]
        meas_date = None if samples.clock is not None else self.start_time
        return to_mne(samples, d, events=self.events(d.device_urn), meas_date=meas_date,
                      gaps=self.gaps.get(group, ()))


def _fields(group: Any) -> list[_sdk.Field]:
    out = []
    for name in group.attrs.get("fields", []):
        a = group[_text(name)].attrs
        out.append(_sdk.Field(_text(a["urn"]), _text(a["name"]), _text(a["units"]), _text(a["dtype"])))
    return out


def _table(obj: Any) -> dict[str, Any]:
    """A table of the recording (a compound dataset, or a group of datasets) as columns by
    name; texts as str."""
    if obj is None:
        return {}
    if hasattr(obj, "dtype"):
        rows = obj[...]
        names = rows.dtype.names or ()
        return {n: [_text(v) for v in rows[n]] if rows[n].dtype == object else rows[n] for n in names}
    return {k: obj[k][...] for k in obj if hasattr(obj[k], "shape")}


def load(path: str | os.PathLike[str]) -> Recording:
    """Opens a recording made by zorvel_sdk.record (or Session.record)."""
    return Recording(path)
