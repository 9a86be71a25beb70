"""Serving a recording (made by zorvel_sdk.record) as the simulated device: its
modules, plugins, fields and metadata as recorded, and on subscription its
samples with their recorded timestamps, in their recorded batches, at the
recorded pace divided by `speed`."""

from __future__ import annotations

import itertools
import os
from typing import Any, Iterator

import numpy as np

from zorvel_sdk._hdf5 import open_file
from zorvel_sdk.fields import field_type
from zorvel_sdk.samples import short_name
from zorvel_sdk.simulator.server import Batch, SimModule
from zorvel_sdk.simulator.wire import Field


def replay_modules(path: str | os.PathLike, speed: float = 1.0, loop: bool = False) -> list[SimModule]:
    """The recorded modules of `path`, read into memory, ready for `Simulator(modules=...)`."""
    if speed <= 0:
        raise ValueError("speed must be positive")
    with open_file(path, "r") as f:
        metadata: dict[str, list[tuple[str, bytes]]] = {}
        meta_group = f.get("metadata")
        for key in sorted(meta_group or (), key=int):
            ds = meta_group[key]
            metadata.setdefault(_text(ds.attrs["urn"]), []).append((_text(ds.attrs["mime_type"]), ds[...].tobytes()))
        groups = [_text(n) for n in f.attrs.get("modules", [])] or [n for n in f if n != "metadata"]
        modules = [_module(f[name], speed, loop, metadata) for name in groups]
    if not modules:
        raise ValueError(f"{path} holds no recorded module")
    return modules


def _text(v: Any) -> str:
    return v.decode() if isinstance(v, bytes) else str(v)


def _module(group: Any, speed: float, loop: bool, metadata: dict[str, list[tuple[str, bytes]]]) -> SimModule:
    urn = _text(group.attrs["urn"])
    fields, columns = [], []
    for name in group.attrs["fields"]:
        ds = group[_text(name)]
        ftype = field_type(_text(ds.attrs["dtype"]))
        fields.append(Field(_text(ds.attrs["urn"]), _text(ds.attrs["name"]), _text(ds.attrs["units"]), ftype.kind,
                            ftype.element or "Float", ftype.shape))
        columns.append([bytes(v) for v in ds[...]] if ftype.kind == "Bytes" else ds[...])
    ts = group["timestamps"][...].astype(np.uint64)
    # A recording cut short by a crash may hold more of one dataset than of another.
    n = min([len(ts), *(len(c) for c in columns)])
    ts, columns = ts[:n], [c[:n] for c in columns]
    sizes = group["batches"][...] if "batches" in group else np.ones(n, int)
    if int(np.sum(sizes)) != n:  # batches unknown: one sample per update
        sizes = np.ones(n, int)
    rate_us = int(group.attrs.get("rate_us", 0))
    if not rate_us and len(ts) > 1:  # plugins announce no rate: take the recorded spacing
        rate_us = int(np.median(np.diff(ts.astype(np.int64))))
    plugin = _text(group.attrs.get("kind", "module")) == "plugin"
    return SimModule(short_name(urn), rate_us, fields, _recorded(ts, columns, sizes, rate_us, speed, loop),
                     metadata.get(urn, []), _text(group.attrs.get("config", "")) if plugin else None, urn,
                     _text(group.attrs["device_urn"]))


def _recorded(ts: np.ndarray, columns: list, sizes: np.ndarray, rate_us: int, speed: float, loop: bool):
    """The recorded batches, each due when its last sample was taken (scaled by `speed`);
    a loop continues the timestamps one recording later, so they keep increasing."""
    bounds = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    span = int(ts[-1]) - int(ts[0]) + rate_us if len(ts) else 0

    def batches(start_us: int) -> Iterator[Batch]:
        if not len(ts):
            return
        for k in itertools.count() if loop else range(1):
            for a, b in zip(bounds[:-1], bounds[1:]):
                if a == b:
                    continue
                stamps = ts[a:b] + np.uint64(k * span)
                due = (int(stamps[-1]) - int(ts[0]) + rate_us) * 1e-6 / speed
                yield Batch(due, k * len(ts) + a, stamps, [c[a:b] for c in columns])

    return batches
