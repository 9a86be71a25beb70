"""Serving a recording (made by zorvel_sdk.record) as the simulated device: its
modules, plugins, fields and metadata as recorded, and on subscription its
samples with their recorded timestamps, in their recorded batches, at the
recorded pace divided by `speed`."""

from __future__ import annotations

import itertools
import os
from typing import Any, Iterator

import numpy as np

from zorvel_sdk.recording import Recording
from zorvel_sdk.samples import short_name
from zorvel_sdk.simulator.server import DEVICE_URN, Batch, SimModule
from zorvel_sdk.simulator.wire import Field


def replay_modules(path: str | os.PathLike, speed: float = 1.0, loop: bool = False) -> list[SimModule]:
    """The recorded modules of `path`, read into memory, ready for `Simulator(modules=...)`.
    Read as `zorvel_sdk.load` reads them: a damaged file raises `DamagedRecording`, naming the damage."""
    if speed <= 0:
        raise ValueError("speed must be positive")
    rec = Recording(path)
    modules = [_module(rec, group, speed, loop) for group in rec.groups]
    if not modules:
        raise ValueError(f"{path} holds no recorded module")
    return modules


def _module(rec: Recording, group: str, speed: float, loop: bool) -> SimModule:
    m = rec._module(group)
    block = rec.samples[group]
    fields = [Field(f.urn, f.name, f.units, t.kind, t.element or "Float", t.shape) for f, t in zip(m.fields, m.types)]
    columns: list[Any] = list(block.columns.values())
    ts = block.timestamps
    n = len(ts)
    sizes = rec._batches(group)
    if sizes is None or (sizes < 0).any() or int(np.sum(sizes)) != n:  # batches unknown: one sample per update
        sizes = np.ones(n, np.int64)
    rate_us = m.rate_us
    if not rate_us and len(ts) > 1:  # plugins announce no rate: take the recorded spacing
        rate_us = int(np.median(np.diff(ts.astype(np.int64))))
    return SimModule(short_name(m.urn), rate_us, fields, _recorded(ts, columns, sizes, rate_us, speed, loop),
                     rec._metadata_of(m.urn), getattr(m, "config", None), m.urn, m.device_urn or DEVICE_URN)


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
