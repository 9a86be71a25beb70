"""Opening a recording made by zorvel_sdk.record: `load(path)` gives a
`Recording`, whose modules read as `Samples` blocks and convert to MNE and pandas.

>>> rec = zorvel_sdk.load("out.h5")
>>> raw = rec.to_mne("eeg")           # volts, montage, markers and gaps as annotations
>>> rec.samples["motion"].to_pandas()  # indexed by host time
>>> rec.samples["eeg"].host_seconds    # by the clock mapping the recording holds

`load` reads the file's root attributes only; everything else is read when first asked
for, and kept: a module's layout (its fields' names and types), its description, its
timestamps, each of its columns, the metadata, the time and event tables. A `Recording`
holds no open file: each read opens the file and closes it again, so nothing needs
closing, and the file must stay where it is while something is still to be read.

Before a dataset is read, what it declares (its shape and type) is checked against what
the file stores of it; a recording whose content does not match its layout raises
`DamagedRecording`, naming the file, the module and the damage.

Needs h5py (pip install "zorvel_sdk[record]").
"""

from __future__ import annotations

import contextlib
import datetime
import functools
import math
import os
from typing import Any, Callable, ItemsView, Iterable, Iterator, Mapping, TypeVar, ValuesView, overload

import numpy as np
import numpy.typing as npt

from zorvel_sdk import _sdk
from zorvel_sdk._hdf5 import open_file
from zorvel_sdk.analysis import Event, events_of, to_mne
from zorvel_sdk.channels import ModuleDescription, describe, parse_json
from zorvel_sdk.clock import map_pieces, taking_over
from zorvel_sdk.errors import DamagedRecording
from zorvel_sdk.fields import Column, FieldType, field_type
from zorvel_sdk.samples import Gap, Samples, short_name

_T = TypeVar("_T")
# Root groups that are not modules.
_NOT_MODULES = {"metadata", "markers", "commands", "clock", "clock_pieces"}
# What a dataset may declare beyond the bytes the file stores of it: the last writes before a
# crash that never reached the disk (the recorder flushes once a second), not a size out of
# proportion to the file.
_SLACK = 4 << 20
# A compressed dataset (a recording repacked with h5repack, say) may declare this many times
# what it stores: deflate, the strongest filter HDF5 ships, packs at most about 1032 to 1.
_PACKING = 1100


def _text(v: Any) -> str:
    return v.decode(errors="replace") if isinstance(v, bytes) else str(v)


def _texts(v: Any) -> list[str]:
    """An attribute listing names (a lone text is one name, not one per letter)."""
    if v is None:
        return []
    return [_text(v)] if isinstance(v, (str, bytes)) else [_text(x) for x in np.atleast_1d(v).ravel()]


def _holds(ds: Any) -> str:
    """What a dataset holds per row, in words."""
    import h5py  # type: ignore[import-untyped, unused-ignore]  # an optional extra: zorvel_sdk[record]

    if not ds.shape:
        return "no rows"
    base = h5py.check_vlen_dtype(ds.dtype)
    kind = f"variable-length {np.dtype(base).name}" if base is not None else ds.dtype.base.name
    return f"{kind} samples of shape {ds.shape[1:]}"


def _cause(e: BaseException) -> str:
    """HDF5's report, in one line."""
    text = str(e).splitlines()[0].strip() if str(e).strip() else type(e).__name__
    return text.replace("Unable to synchronously ", "cannot ")


class _Module:
    """A recorded module as its group's attributes declare it (the announcement it was
    recorded from); `fields` with their dataset names, types and rows where read."""

    def __init__(self, urn: str, device_urn: str, rate_us: int, config: str | None):
        self.urn = urn
        self.device_urn = device_urn
        self.rate_us = rate_us
        if config is not None:
            self.config = config
        self.fields: list[_sdk.Field] = []
        self.types: list[FieldType] = []
        self.datasets: list[str] = []
        self.rows: list[int] = []
        self.timestamps = 0


class _File:
    """The recording's file, open for one read. Every dataset is checked against what the
    file stores of it before its values are read; what does not match is named as damage."""

    def __init__(self, path: str, f: Any):
        self.path = path
        self.f = f
        self.size = int(f.id.get_filesize())

    def damaged(self, what: str, module: str | None = None) -> DamagedRecording:
        return DamagedRecording(self.path, what, module)

    def child(self, parent: Any, name: str, missing: str, module: str | None = None, group: bool = False) -> Any:
        """`parent[name]`, a dataset (a group with `group`); `missing` when there is none."""
        import h5py

        try:
            item = parent[name]
        except (KeyError, ValueError, TypeError, OSError, RuntimeError):  # none, or a name HDF5 cannot look up
            item = None
        if not isinstance(item, h5py.Group if group else h5py.Dataset):
            raise self.damaged(missing, module)
        return item

    def module(self, group: str, fields: bool = False) -> _Module:
        """A module's group attributes; with `fields`, its fields' too, each checked against its dataset."""
        g = self.child(self.f, group, f"module {group} is listed, but the file holds no group of it", group, True)
        noun = f"module {group}"
        kind = self.text(g, "kind", noun, group, "module")
        try:
            rate_us = int(g.attrs.get("rate_us", 0))
        except (TypeError, ValueError, OSError):
            raise self.damaged(f"{noun}'s rate (attribute rate_us) is not a number", group) from None
        m = _Module(self.text(g, "urn", noun, group), self.text(g, "device_urn", noun, group, ""), rate_us,
                    self.text(g, "config", noun, group, "") if kind == "plugin" else None)
        if fields:
            m.timestamps = self.timestamps(g, group).shape[0]
            for name in _texts(self.attr(g, "fields", noun, group)):
                field, ftype, ds = self.field(g, name, group)
                m.fields.append(field)
                m.types.append(ftype)
                m.datasets.append(name)
                m.rows.append(ds.shape[0])
        return m

    def attr(self, obj: Any, key: str, noun: str, module: str | None) -> Any:
        try:
            return obj.attrs.get(key)
        except (OSError, ValueError, TypeError, RuntimeError) as e:
            raise self.damaged(f"{noun}'s attribute {key} cannot be read ({_cause(e)})", module) from None

    def text(self, obj: Any, key: str, noun: str, module: str | None, default: str | None = None) -> str:
        v = self.attr(obj, key, noun, module)
        if v is None:
            if default is None:
                raise self.damaged(f"{noun} lacks its attribute {key}", module)
            return default
        return _text(v)

    def timestamps(self, g: Any, module: str) -> Any:
        ds = self.child(g, "timestamps", f"module {module} has no timestamps", module)
        if ds.ndim != 1 or ds.dtype.kind not in "iu":
            raise self.damaged(f"module {module}'s timestamps are {_holds(ds)}, not integers", module)
        return ds

    def field(self, g: Any, name: str, module: str) -> tuple[_sdk.Field, FieldType, Any]:
        """A column's field, type and dataset: the type its attributes declare, and one the dataset has."""
        ds = self.child(g, name, f"module {module} has no column {name}", module)
        noun = f"module {module}'s column {name}"
        urn, label, units, dtype = (self.text(ds, k, noun, module) for k in ("urn", "name", "units", "dtype"))
        ftype = self.fits(ds, dtype, noun, module)
        sample = math.prod(ftype.shape) * ds.dtype.itemsize
        if sample > self.size:
            raise self.damaged(f"{noun} declares samples of {sample:,} bytes, more than the whole file "
                               f"({self.size:,} bytes)", module)
        return _sdk.Field(urn, label, units, dtype), ftype, ds

    def fits(self, ds: Any, dtype: str, noun: str, module: str) -> FieldType:
        """A column's type (its `dtype` text), once its dataset holds what the type says: rows of
        samples of its shape and element."""
        import h5py

        try:
            ftype = field_type(dtype)
        except ValueError:
            raise self.damaged(f"{noun} has the unknown type {dtype!r}", module) from None
        shape = ds.shape or ()
        if ftype.element is None:
            fits = len(shape) == 1 and h5py.check_vlen_dtype(ds.dtype) == np.uint8
        else:
            fits = len(shape) >= 1 and shape[1:] == ftype.shape and ds.dtype.base.str[1:] == ftype.numpy.str[1:]
        if not fits:
            raise self.damaged(f"{noun} is typed {dtype}, but holds {_holds(ds)}", module)
        return ftype

    def read(self, ds: Any, noun: str, module: str | None = None, rows: int | None = None) -> Any:
        """The dataset's values (its first `rows`, when given), once the size its shape declares is
        one the file can hold: no more than it stores of it (packed: deflate's most) and a little slack."""
        if ds.shape is None:
            raise self.damaged(f"{noun} holds no value", module)
        if ds.external or ds.is_virtual:  # a recording keeps its data inside: never read another file for it
            raise self.damaged(f"{noun} keeps its data in another file", module)
        declared = math.prod(ds.shape) * ds.dtype.itemsize
        stored = min(int(ds.id.get_storage_size()), self.size)
        packed = ds.id.get_create_plist().get_nfilters() > 0
        if declared > stored * (_PACKING if packed else 1) + _SLACK:
            raise self.damaged(f"{noun} declares {declared:,} bytes, of which the file stores {stored:,}", module)
        try:
            return ds[:rows] if rows is not None and rows < ds.shape[0] else ds[...]  # [...]: h5py's quickest
        except (OSError, ValueError, TypeError, RuntimeError, MemoryError) as e:  # HDF5 could not read what it holds
            raise self.damaged(f"{noun} cannot be read ({_cause(e)})", module) from None

    def column(self, g: Any, module: str, name: str, dtype: str, rows: int) -> Column:
        """A column's first `rows` values, its dataset still of the type (`dtype`) it was loaded with."""
        ds = self.child(g, name, f"module {module} has no column {name}", module)
        noun = f"module {module}'s column {name}"
        ftype = self.fits(ds, dtype, noun, module)
        values = self.read(ds, noun, module, rows)
        if len(values) < rows:
            raise self.damaged(f"{noun} holds {len(values)} samples, fewer than when the recording was loaded "
                               f"({rows}): the file changed", module)
        return [v.tobytes() for v in values] if ftype.element is None else values

    def table(self, name: str) -> dict[str, Any]:
        """A table of the recording (a compound dataset, or a group of datasets) as columns by
        name; texts as str."""
        import h5py

        obj = self.f.get(name)
        if isinstance(obj, h5py.Group):
            return {k: self.read(obj[k], f"the {name} table's column {k}") for k in obj
                    if isinstance(obj.get(k), h5py.Dataset)}
        if not isinstance(obj, h5py.Dataset):
            return {}
        rows = np.asarray(self.read(obj, f"the {name} table")).reshape(-1)
        names = rows.dtype.names or ()
        return {n: [_text(v) for v in rows[n]] if rows[n].dtype == object else rows[n] for n in names}

    def gaps(self, g: Any, module: str, urn: str) -> list[Gap] | None:
        """The recorded gaps of a module: rows of the recorder's table (`before_us`, `after_us`,
        `reason`, and `clock_step` in seconds where the recorder wrote it, NaN for not known), or
        bare (before_us, after_us) pairs; None where the module has no gap table."""
        if "gaps" not in g:
            return None
        noun = f"module {module}'s gap table"
        rows = self.read(self.child(g, "gaps", f"{noun} is not a table", module), noun, module)
        names = rows.dtype.names or ()
        try:
            if not names:
                return [Gap(urn, int(a), int(b), "") for a, b in rows] if rows.ndim == 2 and rows.shape[1] == 2 else []
            out = []
            for r in rows.reshape(-1):
                step = float(r["clock_step"]) if "clock_step" in names else np.nan
                out.append(Gap(urn, int(r["before_us"]), int(r["after_us"]),
                               _text(r["reason"]) if "reason" in names else "", None if np.isnan(step) else step))
            return out
        except (KeyError, ValueError, TypeError, OverflowError) as e:
            raise self.damaged(f"{noun} does not hold gaps ({_cause(e)})", module) from None

    def blob(self, key: str) -> bytes:
        noun = f"metadata blob {key}"
        ds = self.child(self.f["metadata"], key, f"{noun} is missing")
        if ds.dtype.hasobject:
            raise self.damaged(f"{noun} holds {_holds(ds)}, not bytes")
        blob: bytes = np.asarray(self.read(ds, noun)).tobytes()
        return blob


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


class ByModule(Mapping[str, _T]):
    """Per recorded module, by its short name ("eeg"), group name or URN: what `make` reads
    of it (its samples, its description) when first asked for, and kept. Iterates over the
    group names."""

    def __init__(self, recording: Recording, make: Callable[[str], _T]):
        self._rec = recording
        self._make = make
        self._cache: dict[str, _T] = {}

    def __getitem__(self, key: str) -> _T:
        group = self._rec._group_of(key)
        if group not in self._cache:
            self._cache[group] = self._make(group)
        return self._cache[group]

    def __contains__(self, key: object) -> bool:  # without reading the module
        return isinstance(key, str) and self._rec._has(key)

    def __iter__(self) -> Iterator[str]:
        return iter(self._rec.groups)

    def __len__(self) -> int:
        return len(self._rec.groups)


class Columns(Mapping[str, Column]):
    """A loaded block's columns by field short name, each read from the file when first asked
    for: a column never asked for is never read, and a damaged one stops no other."""

    def __init__(self, recording: Recording, group: str, module: _Module, rows: int):
        self._rec = recording
        self._group = group
        self._rows = rows
        self._datasets = {short_name(f.urn): (name, f.dtype) for f, name in zip(module.fields, module.datasets)}
        self._read: dict[str, Column] = {}

    def _load(self, keys: Iterable[str]) -> None:
        todo = [k for k in keys if k not in self._read]
        if todo:
            with self._rec._open(self._group) as file:
                g = file.f[self._group]
                for k in todo:
                    self._read[k] = file.column(g, self._group, *self._datasets[k], self._rows)

    def __getitem__(self, key: str) -> Column:
        if key not in self._read:
            if key not in self._datasets:
                raise KeyError(key)
            self._load([key])
        return self._read[key]

    def __contains__(self, key: object) -> bool:
        return key in self._datasets

    def __iter__(self) -> Iterator[str]:
        return iter(self._datasets)

    def __len__(self) -> int:
        return len(self._datasets)

    def values(self) -> ValuesView[Column]:
        self._load(self._datasets)  # every column in one opening of the file
        return super().values()

    def items(self) -> ItemsView[str, Column]:
        self._load(self._datasets)
        return super().items()


class _Table:
    """A table of the recording (`rec.markers`, ...), as columns by name: read from the file
    when first asked for, and kept."""

    def __init__(self, doc: str):
        self.__doc__ = doc
        self.name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    @overload
    def __get__(self, rec: None, owner: type) -> _Table: ...

    @overload
    def __get__(self, rec: Recording, owner: type) -> dict[str, Any]: ...

    def __get__(self, rec: Recording | None, owner: type) -> _Table | dict[str, Any]:
        if rec is None:
            return self
        with rec._open() as file:
            table: dict[str, Any] = file.table(self.name)
        rec.__dict__[self.name] = table  # read once: from now on the instance's own attribute
        return table


class Recording:
    """A recording made by the recorder, opened for analysis (`load` makes one).

    Its modules (descriptions, and samples as `Samples` blocks), metadata, devices and start
    time, and what else was recorded (markers, the command log, the clock mapping) where the
    file holds it. Everything but the root attributes is read when first asked for, and kept;
    no file stays open between reads, so the file must stay in place while something is still
    to be read.

    Parameters
    ----------
    path : str or os.PathLike
        The HDF5 file.

    Attributes
    ----------
    path : str
        The file.
    start_time : datetime.datetime or None
        When the recording started.
    url : str
        The device server's URL.
    version : str
        The version of zorvel_sdk that recorded it.
    devices : list of str
        The devices' URNs.
    groups : list of str
        The recorded modules' group names (their short names).
    modules : mapping of str to zorvel_sdk.channels.ModuleDescription
        Per module (by short name or URN), what it streams: channels, units, rate, reference.
    samples : mapping of str to Samples
        Per module (by short name or URN), its samples as one block, with its gaps and the
        recorded clock mapping.
    markers, commands, marker_sources, clock, clock_pieces : dict of str to array
        The recording's time and event tables, as columns by name (empty where the file has
        none).

    Raises
    ------
    DamagedRecording
        When the file is not a recording, or is damaged where it is read (also from later
        reads).
    ImportError
        When h5py is not installed (the ``record`` extra).
    """

    def __init__(self, path: str | os.PathLike[str]):
        import h5py

        self.path = os.fspath(path)
        self._modules: dict[str, _Module] = {}  # by group, with their fields
        self._blobs: dict[str, list[tuple[str, bytes]]] = {}  # by module URN
        self._gaps: dict[str, list[Gap] | None] = {}  # by group
        with self._open() as file:
            noun = "the recording"
            start = file.attr(file.f, "start_time", noun, None)
            try:
                self.start_time: datetime.datetime | None = (
                    datetime.datetime.fromisoformat(_text(start)) if start is not None else None)
            except ValueError:
                raise file.damaged(f"its start time {_text(start)!r} is not a date") from None
            self.url = file.text(file.f, "url", noun, None, "")
            self.version = file.text(file.f, "zorvel_sdk_version", noun, None, "")
            self.devices = _texts(file.attr(file.f, "devices", noun, None))
            self.groups = _texts(file.attr(file.f, "modules", noun, None)) or \
                [n for n in file.f if n not in _NOT_MODULES and isinstance(file.f.get(n), h5py.Group)]
        self.modules: ByModule[ModuleDescription] = ByModule(self, self._describe)
        self.samples: ByModule[Samples] = ByModule(self, self._read)

    def __repr__(self) -> str:
        return f"Recording({self.path!r}, modules {self.groups})"

    @contextlib.contextmanager
    def _open(self, module: str | None = None) -> Iterator[_File]:
        """The file, open for one read; what HDF5 fails to read in it is damage (of `module`)."""
        with open_file(self.path, "r") as f:
            try:
                yield _File(self.path, f)
            except DamagedRecording:
                raise
            except (KeyError, ValueError, TypeError, RuntimeError, OSError, MemoryError) as e:
                where = f"module {module}" if module else "the recording"
                raise DamagedRecording(self.path, f"{where} cannot be read ({_cause(e)})", module) from None

    def _module(self, group: str, file: _File | None = None) -> _Module:
        """A module's layout: its attributes, and its fields checked against their datasets."""
        if group not in self._modules:
            with contextlib.nullcontext(file) if file is not None else self._open(group) as opened:
                self._modules[group] = opened.module(group, fields=True)
        return self._modules[group]

    @functools.cached_property
    def _heads(self) -> dict[str, _Module]:
        """The attributes of each module whose group has them (without fields): a plugin's
        source is looked up among them, and a module by URN."""
        out = {}
        with self._open() as file:
            for g in self.groups:
                try:
                    out[g] = file.module(g)
                except DamagedRecording:  # named when the module itself is asked for
                    pass
        return out

    def _has(self, key: str) -> bool:
        try:
            self._group_of(key)
        except KeyError:
            return False
        return True

    def _group_of(self, key: str) -> str:
        if key in self.groups:
            return key
        hits = [g for g, m in self._heads.items() if key in (m.urn, short_name(m.urn))]
        if len(hits) == 1:
            return hits[0]
        why = "names several modules" if hits else "is not in the recording"
        raise KeyError(f"{key!r} {why}; recorded modules: {', '.join(self.groups) or 'none'}")

    def description(self, module: str) -> ModuleDescription:
        """What a module streams.

        Parameters
        ----------
        module : str
            Its short name or URN.

        Returns
        -------
        zorvel_sdk.channels.ModuleDescription
            Content type, rate, channel labels, types and units, reference and cap label scheme.

        Raises
        ------
        KeyError
            When the recording has no such module.
        """
        return self.modules[self._group_of(module)]

    def _describe(self, group: str) -> ModuleDescription:
        m = self._module(group)
        return describe(m, self._heads.values(), self._metadata_of(m.urn))

    @functools.cached_property
    def _metadata_index(self) -> list[tuple[str, str, str]]:
        """(dataset name, module URN, mime type) of each metadata blob, in the order recorded."""
        out = []
        with self._open() as file:
            meta = file.f.get("metadata")
            for key in sorted(meta or (), key=lambda k: (len(k), k)):
                ds = file.child(meta, key, f"metadata blob {key} is not a dataset")
                noun = f"metadata blob {key}"
                out.append((key, file.text(ds, "urn", noun, None), file.text(ds, "mime_type", noun, None, "")))
        return out

    def _metadata_of(self, urn: str) -> list[tuple[str, bytes]]:
        """A module's metadata blobs, (mime type, bytes), read when first asked for."""
        if urn not in self._blobs:
            keys = [(key, mime) for key, u, mime in self._metadata_index if u == urn]
            with self._open() as file:
                self._blobs[urn] = [(mime, file.blob(key)) for key, mime in keys]
        return self._blobs[urn]

    @functools.cached_property
    def metadata(self) -> dict[str, list[Any]]:
        """dict of str to list: per module URN, its metadata blobs, parsed JSON where they are JSON,
        bytes otherwise."""
        out: dict[str, list[Any]] = {}
        for _, urn, _ in self._metadata_index:
            if urn not in out:
                out[urn] = [blob if (parsed := parse_json(blob)) is None else parsed
                            for _, blob in self._metadata_of(urn)]
        return out

    markers = _Table("""Session.mark's markers and recorded LSL markers: device_us (-1: unknown), host_time,
        source, text, lsl_time, lsl_correction.""")
    commands = _Table("""Every hub command sent: sent, answered, device_us, text, outcome, answer.""")
    marker_sources = _Table("""When each recorded LSL marker stream was waited for, found and lost: host_time,
        device_us, source ("lsl:NAME"), event ("waiting", "found", "lost"), detail.""")
    clock = _Table("""The clock mapping's raw material: device_us, arrival (host seconds).""")
    clock_pieces = _Table("""The mapping of device time onto host time applied: device_us, host, slope.""")

    @functools.cached_property
    def _clock(self) -> RecordedClock | None:
        pieces = self.clock_pieces
        if not all(k in pieces for k in ("device_us", "host", "slope")):
            return None
        try:
            clock = RecordedClock(pieces["device_us"], pieces["host"], pieces["slope"])
        except (TypeError, ValueError, IndexError) as e:
            raise DamagedRecording(self.path, f"the clock_pieces table is no clock mapping ({_cause(e)})") from None
        return clock if clock.known else None

    def _gaps_of(self, group: str) -> list[Gap] | None:
        if group not in self._gaps:
            with self._open(group) as file:
                self._gaps[group] = file.gaps(file.f[group], group, file.module(group).urn)
        return self._gaps[group]

    @functools.cached_property
    def gaps(self) -> dict[str, list[Gap]]:
        """dict of str to list of Gap: per group name, the stretches lost to a reconnection."""
        return {g: gaps for g in self.groups if (gaps := self._gaps_of(g)) is not None}

    def _read(self, group: str) -> Samples:
        with self._open(group) as file:
            if "clock_pieces" not in self.__dict__:  # read in the same opening (see _Table)
                self.__dict__["clock_pieces"] = file.table("clock_pieces")
            clock = self._clock
            m = self._module(group, file)
            # A recording cut short by a crash may hold more of one dataset than of another.
            n = min([m.timestamps, *m.rows])
            g = file.f[group]
            ts = file.read(file.timestamps(g, group), f"module {group}'s timestamps", group, n)
            if group not in self._gaps:
                self._gaps[group] = file.gaps(g, group, m.urn)
        return Samples(m.urn, ts.astype(np.uint64, copy=False), Columns(self, group, m, n), m.fields, clock,
                       self._gaps[group] or ())

    def _batches(self, group: str) -> npt.NDArray[np.int64] | None:
        """The samples per recorded data update of a module, None where the file does not tell."""
        with self._open(group) as file:
            g = file.f[group]
            if "batches" not in g:
                return None
            noun = f"module {group}'s batches"
            sizes = np.asarray(file.read(file.child(g, "batches", f"{noun} are not a dataset", group), noun, group))
        return sizes.astype(np.int64) if sizes.ndim == 1 and sizes.dtype.kind in "iu" else None

    def events(self, device_urn: str | None = None) -> list[Event]:
        """Every marker of the recording, by device time.

        Parameters
        ----------
        device_urn : str, optional
            Only the Bytes fields of this device's modules (another device's clock is not
            this one's).

        Returns
        -------
        list of zorvel_sdk.analysis.Event
            The recorded markers (`Session.mark`'s, LSL markers) and the values of the modules'
            Bytes fields (an events module), each with its device timestamp.
        """
        out = []
        for g in self.groups:
            m = self._module(g)
            if device_urn in (None, m.device_urn) and any(t.kind == "Bytes" for t in m.types):
                out += events_of(self.samples[g], self.modules[g])
        ts, texts = self.markers.get("device_us"), self.markers.get("text")
        if ts is not None and texts is not None:
            out += [Event(int(t), str(v)) for t, v in zip(ts, texts) if t >= 0]
        return sorted(out, key=lambda e: e.timestamp_us)

    @overload
    def host_time(self, device_us: int | np.integer) -> float | None: ...

    @overload
    def host_time(self, device_us: npt.ArrayLike) -> npt.NDArray[np.float64] | None: ...

    def host_time(self, device_us: Any) -> Any:
        """Device times as host times, by the recorded clock mapping (every piece of it).

        Parameters
        ----------
        device_us : int or array_like
            Device timestamps, microseconds.

        Returns
        -------
        float, numpy.ndarray or None
            Host times (seconds since 1970): a float for a number, an array for an array; None
            where the recording holds no mapping.
        """
        return None if self._clock is None else self._clock.to_host(device_us)

    def to_mne(self, module: str = "eeg") -> Any:
        """A module as an MNE Raw object (needs the ``mne`` extra; see `Samples.to_mne`).

        Parameters
        ----------
        module : str
            Its short name or URN (default "eeg").

        Returns
        -------
        mne.io.RawArray
            Its numeric channels in SI units; ``meas_date`` its first sample's host time by the
            recorded clock mapping (else the recording's start); the markers of its device and
            `Session.mark`'s as annotations, each gap as one ``BAD_ACQ_SKIP`` annotation.

        Raises
        ------
        KeyError
            When the recording has no such module.
        ImportError
            When MNE-Python is not installed.
        """
        group = self._group_of(module)
        d = self.modules[group]
        samples = self.samples[group]
        meas_date = None if samples.clock is not None else self.start_time
        return to_mne(samples, d, events=self.events(d.device_urn), meas_date=meas_date,
                      gaps=self._gaps_of(group) or ())

    def to_xdf(self, path: str | os.PathLike[str], modules: Iterable[str] | None = None) -> str:
        """Writes the recording as an XDF file, as LabRecorder would (pyxdf, EEGLAB, MNE read it).

        One stream per module (its numbers; its Bytes fields as a string stream of type
        "Markers"), plus ``markers`` (`Session.mark`'s and recorded LSL markers) and ``gaps`` (one
        marker per stretch lost), described as the LSL bridge describes its outlets: type,
        channel labels, units and types, nominal rate, reference, cap, URNs. Every stamp is the
        device's timestamp in seconds; the recorded clock mapping goes in as clock offsets, so
        pyxdf's clock synchronisation (its default) puts the streams on the host's clock, and
        ``pyxdf.load_xdf(path, synchronize_clocks=False, dejitter_timestamps=False)`` gives back
        the device timestamps exactly. See `zorvel_sdk.xdf`.

        Parameters
        ----------
        path : str or os.PathLike
            The XDF file to write (replaced if it exists).
        modules : iterable of str, optional
            Short names or URNs of the modules to write (default: every module).

        Returns
        -------
        str
            The path written.

        Raises
        ------
        KeyError
            When the recording has no module of that name.
        DamagedRecording
            When a part of the file it reads is damaged.
        """
        from zorvel_sdk.xdf import write

        return write(self, path, modules)

    def to_bids(self, root: str | os.PathLike[str], *, subject: str, task: str, session: str | None = None,
                run: int | str | None = None, module: str = "eeg", format: str = "BrainVision",
                overwrite: bool = False) -> Any:
        """Writes a module into a BIDS-EEG dataset through mne-bids (needs the ``bids`` extra).

        The module as `to_mne` gives it, in BrainVision (or EDF) files of the BIDS layout;
        channels.tsv with the channel types and units, events.tsv with the markers and each gap
        as a ``BAD_ACQ_SKIP`` event of its duration, and the sidecar JSON with the device's and
        the module's description (manufacturer, model, reference, cap label scheme, recording
        type, the URNs and the module's metadata). ``mne_bids.read_raw_bids`` reads it back. See
        `zorvel_sdk.bids`.

        Parameters
        ----------
        root : str or os.PathLike
            The dataset's folder (made if missing).
        subject : str
            The subject's label (``sub-<subject>``).
        task : str
            The task's label.
        session : str, optional
            The session's label (``ses-<session>``).
        run : int or str, optional
            The run's index.
        module : str
            The module's short name or URN (default "eeg").
        format : {"BrainVision", "EDF"}
            The data files' format.
        overwrite : bool
            Replace files of the same subject, session, task and run.

        Returns
        -------
        mne_bids.BIDSPath
            Where the data went.

        Raises
        ------
        KeyError
            When the recording has no such module.
        ValueError
            For a label BIDS does not allow, or another format.
        FileExistsError
            When the files exist and ``overwrite`` is false.
        ImportError
            When mne-bids is not installed.
        """
        from zorvel_sdk.bids import write

        return write(self, root, subject=subject, task=task, session=session, run=run, module=module,
                     format=format, overwrite=overwrite)


def load(path: str | os.PathLike[str]) -> Recording:
    """Opens a recording made by the recorder (``python -m zorvel_sdk.record``, `Session.record`).

    Reads its root attributes at once, the rest when first asked for (see `Recording`).

    Parameters
    ----------
    path : str or os.PathLike
        The HDF5 file.

    Returns
    -------
    Recording
        The recording.

    Raises
    ------
    DamagedRecording
        When the file is not a recording or is damaged.
    OSError
        When the file cannot be opened.
    """

    return Recording(path)
