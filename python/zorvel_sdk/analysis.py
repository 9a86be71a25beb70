"""A block of samples as the objects analysis code takes: an MNE `Raw`
(`to_mne`) and a pandas `DataFrame` (`to_pandas`). Both are optional extras:
pip install "zorvel_sdk[mne]" or "zorvel_sdk[pandas]"."""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable

import numpy as np
import numpy.typing as npt

from zorvel_sdk import _sdk
from zorvel_sdk.channels import Channel, ModuleDescription, describe
from zorvel_sdk.samples import Gap, short_name

if TYPE_CHECKING:
    from zorvel_sdk.samples import Samples

# Names the metadata may give a cap's label scheme, and MNE's standard montage for each.
# The 10-5 positions hold every 10-20 and 10-10 label; MNE renamed its template (the
# newer name first).
_TEN_FIVE = ("colin27_1005", "standard_1005")
_SCHEMES = {"10-20", "1020", "10-10", "1010", "10-5", "1005"}
# MNE's name for a stretch the acquisition skipped: its filters and epoching leave it out by default.
GAP_ANNOTATION = "BAD_ACQ_SKIP"


@dataclass(frozen=True)
class Event:
    """A marker at a device time: an annotation in MNE."""

    timestamp_us: int
    text: str
    duration_s: float = 0.0


def _need(module: str, extra: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(f"this needs {module}: pip install \"zorvel_sdk[{extra}]\"") from e


def description_of(samples: Samples) -> ModuleDescription:
    """A block's description from its fields alone: rate from its timestamps, no metadata."""
    rate_us = 0
    if len(samples) > 1:
        rate_us = int(round(float(np.median(np.diff(samples.timestamps.astype(np.int64))))))
    return describe(_sdk.Module(samples.module, "", max(0, min(rate_us, 0xFFFFFFFF)), list(samples.fields)))


def channel_values(samples: Samples, channel: Channel) -> npt.NDArray[Any]:
    column = samples.columns[short_name(channel.field.urn)]
    at: tuple[Any, ...] = (slice(None), *channel.index)
    values: npt.NDArray[Any] = np.asarray(column)[at]
    return values


def _text(b: Any) -> str:
    return bytes(b).decode("utf-8", "replace") if isinstance(b, (bytes, bytearray, np.ndarray)) else str(b)


def events_of(samples: Samples, description: ModuleDescription | None = None) -> list[Event]:
    """The values of a block's Bytes fields as events, one per sample and field."""
    d = description or description_of(samples)
    out = []
    for f in d.markers:
        column = samples.columns.get(short_name(f.urn), [])
        out += [Event(int(t), _text(v)) for t, v in zip(samples.timestamps, column)]
    return out


def _grid(ts: npt.NDArray[np.uint64], rate_us: int) -> tuple[npt.NDArray[np.int64], int]:
    """Each sample's place on the sampling grid from the earliest one (a clock that stepped
    back must not wrap around), and the grid's length."""
    if not len(ts):
        return np.zeros(0, np.int64), 0
    rel = ts.astype(np.int64) - np.int64(ts.min())
    place = np.rint(rel / rate_us).astype(np.int64)
    return place, int(place.max()) + 1


def to_mne(samples: Samples, description: ModuleDescription | None = None, *,
           events: Iterable[Event] = (), meas_date: datetime.datetime | None = None,
           gaps: Iterable[Gap] = ()) -> Any:
    """An `mne.io.RawArray` of the block's numeric channels (see Samples.to_mne). `gaps`:
    gaps beside the block's own (`samples.gaps`); each stretch without samples becomes one
    annotation, whether the timestamps or a gap record show it, or both."""
    mne = _need("mne", "mne")
    d = description or description_of(samples)
    if not d.channels:
        raise ValueError(f"{d.name} has no numeric channels to make an MNE Raw of (only {len(d.markers)} "
                         "Bytes fields: read them as events)")
    if not len(samples):
        raise ValueError(f"{d.name}: the block holds no samples")
    if not d.rate_us:
        raise ValueError(f"{d.name} has no regular rate: an MNE Raw needs one")
    sfreq = 1e6 / d.rate_us
    place, n = _grid(samples.timestamps, d.rate_us)
    if n > 2 * len(samples) + int(sfreq * 3600):
        raise ValueError(f"{d.name}: the timestamps span {n / sfreq:.0f} s for {len(samples)} samples, "
                         "not one recording's stretch of time")
    t0 = int(samples.timestamps.min())
    present = np.zeros(n, bool)
    present[place] = True
    # A gap's grid holds the last value before it: finite, so MNE's exporters and plots take it, and
    # within the range of the data, so EDF's 16 bits keep their resolution (zeros would widen it).
    held = np.maximum.accumulate(np.where(present, np.arange(n), 0))
    data = np.empty((len(d.channels), n))
    for row, ch in zip(data, d.channels):
        row[place] = channel_values(samples, ch).astype(np.float64) * ch.unit.scale
        row[:] = row[held]
    info = mne.create_info([c.label for c in d.channels], sfreq, [c.mne_type for c in d.channels], verbose=False)
    parts = [f"zorvel_sdk module {d.urn}"]
    if d.reference:
        parts.append(f"reference {d.reference}")
    if d.cap:
        parts.append(f"cap {d.cap}")
    info["description"] = "; ".join(parts)
    if d.device_urn:
        info["device_info"] = {"type": d.content_type, "model": d.name, "serial": d.device_urn}
    raw = mne.io.RawArray(data, info, verbose=False)
    if meas_date is None:
        meas_date = _host_date(samples, t0) or _as_date(t0)
    if meas_date is not None:
        raw.set_meas_date(meas_date.astimezone(datetime.timezone.utc))
    onsets, durations, texts = [], [], []
    end_us = t0 + n * d.rate_us
    for e in events:
        if t0 <= e.timestamp_us < end_us:  # MNE warns of (and drops) events outside the data
            onsets.append((e.timestamp_us - t0) / 1e6)
            durations.append(e.duration_s)
            texts.append(e.text)
    skipped = ~present
    for g in (*samples.gaps, *gaps):  # what the grid shows already, a gap record names too: one annotation
        if g.module == samples.module:
            first = max(0, _place(g.before_us, t0, d.rate_us) + 1)
            skipped[first:max(first, min(n, _place(g.after_us, t0, d.rate_us)))] = True
    for start, stop in _runs(skipped):
        onsets.append(start / sfreq)
        durations.append((stop - start) / sfreq)
        texts.append(GAP_ANNOTATION)
    if onsets:
        raw.set_annotations(mne.Annotations(onsets, durations, texts, orig_time=raw.info["meas_date"]))
    _set_montage(mne, raw, d)
    return raw


def _place(t_us: int, t0: int, rate_us: int) -> int:
    return int(np.rint((t_us - t0) / rate_us))


def _host_date(samples: Samples, t_us: int) -> datetime.datetime | None:
    clock = samples.clock
    if clock is None or not clock.known:
        return None
    return _utc(_micros(clock.to_host(t_us)))


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def _micros(host_seconds: Any) -> Any:
    """Host seconds to whole microseconds, rounded alike for `to_mne`'s date and `to_pandas`'s index."""
    return np.rint(np.asarray(host_seconds, np.float64) * 1e6).astype(np.int64)


def _utc(t_us: Any) -> datetime.datetime:
    return _EPOCH + datetime.timedelta(microseconds=int(t_us))


def _runs(mask: npt.NDArray[np.bool_]) -> list[tuple[int, int]]:
    edges = np.diff(np.concatenate([[0], mask.astype(np.int8), [0]]))
    return list(zip(np.flatnonzero(edges == 1).tolist(), np.flatnonzero(edges == -1).tolist()))


def _as_date(t_us: int) -> datetime.datetime | None:
    """A device timestamp as a date, where it reads as microseconds since 1970 (a plausible one)."""
    if not 946684800_000000 <= t_us < 4102444800_000000:  # 2000 to 2100
        return None
    return _utc(t_us)


def _set_montage(mne: Any, raw: Any, d: ModuleDescription) -> None:
    if not d.cap:
        return
    builtin = mne.channels.get_builtin_montages()
    cap = d.cap.strip().lower()
    wanted = _TEN_FIVE if cap in _SCHEMES else tuple(b for b in builtin if b.lower() == cap)
    name = next((b for b in wanted if b in builtin), None)
    if name is None:
        return
    montage = mne.channels.make_standard_montage(name)
    known = {n.lower() for n in montage.ch_names}
    if any(c.label.lower() in known for c in d.channels if c.mne_type == "eeg"):
        raw.set_montage(montage, match_case=False, on_missing="ignore", verbose=False)


def to_pandas(samples: Samples, description: ModuleDescription | None = None) -> Any:
    """A `pandas.DataFrame` of the block (see Samples.to_pandas)."""
    pd = _need("pandas", "pandas")
    d = description or description_of(samples)
    columns: dict[str, Any] = {c.label: channel_values(samples, c) for c in d.channels}
    for f in d.markers:
        columns[f.name if f.name not in columns else short_name(f.urn)] = list(samples.columns[short_name(f.urn)])
    clock = samples.clock
    if clock is not None and clock.known and len(samples):
        us, name = _micros(samples.host_seconds), "host_time"
    else:
        us, name = samples.timestamps.astype(np.int64), "device_time"
    index = pd.DatetimeIndex(pd.to_datetime(us, unit="us", utc=True), name=name)
    return pd.DataFrame(columns, index=index)
