"""Blocks of samples and the rolling buffer, fed with data updates built here."""

import numpy as np
import pytest

from zorvel_sdk import TIMESTAMP_KEY, Buffer, Samples, _sdk

MOD = "urn:zorvel.net/module/d1/m"
FIELDS = [_sdk.Field(f"urn:zorvel.net/field/d1/m/{n}", n, "", t)
          for n, t in [("a", "Number(Float)"), ("b", "Number(Int16)"), ("r", "Tensor(Double, [2, 3])"), ("e", "Bytes")]]


def update(first: int, n: int, step: int = 1000) -> dict:
    ts = np.arange(first, first + n * step, step, dtype=np.uint64)
    return {TIMESTAMP_KEY: ts, FIELDS[0].urn: ts.astype("f4"), FIELDS[1].urn: (ts // step).astype("i2"),
            FIELDS[2].urn: np.repeat(ts.astype("f8"), 6).reshape(n, 2, 3),
            FIELDS[3].urn: [b"%d" % t for t in ts]}


def check(block: Samples, timestamps: list[int]) -> None:
    """Every column of `block` belongs to exactly these timestamps."""
    assert block.timestamps.tolist() == timestamps and len(block) == len(timestamps)
    assert block.columns["a"].tolist() == timestamps
    assert block.columns["r"].shape == (len(timestamps), 2, 3)
    assert block.columns["r"][:, 1, 2].tolist() == timestamps
    assert block.columns["e"] == [b"%d" % t for t in timestamps]


def test_updates_join_into_one_block():
    block = Samples.from_updates(MOD, FIELDS, [update(0, 3), update(3000, 2)])
    check(block, [0, 1000, 2000, 3000, 4000])
    assert [f.name for f in block.fields] == ["a", "b", "r", "e"]
    assert block.seconds.tolist() == [0, 0.001, 0.002, 0.003, 0.004]
    array = block.to_array()
    assert array.shape == (5, 2) and array.dtype == np.float32 and array[:, 1].tolist() == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("dtype, shape, kind", [
    ("Number(Float)", (0,), np.float32), ("Number(Uint64)", (0,), np.uint64),
    ("Tensor(Double, [2, 3])", (0, 2, 3), np.float64), ("Bytes", None, list)])
def test_an_empty_block_has_typed_columns(dtype, shape, kind):
    field = _sdk.Field("urn:zorvel.net/field/d1/m/x", "x", "", dtype)
    block = Samples.from_updates(MOD, [field], [])
    assert len(block) == 0 and block.timestamps.dtype == np.uint64
    column = block.columns["x"]
    if kind is list:
        assert column == []
    else:
        assert column.shape == shape and column.dtype == kind


def filled(window_s: float, *updates: dict) -> Buffer:
    buffer = Buffer(MOD, window_s, FIELDS, on_close=lambda b: None)
    for u in updates:
        buffer.add((MOD, u))
    return buffer


@pytest.mark.parametrize("window, seconds, samples, expected", [
    (0.05, None, None, range(50_000, 100_000, 1000)),   # exactly the window behind the newest sample
    (0.05, 0.01, None, range(90_000, 100_000, 1000)),
    (0.05, None, 3, range(97_000, 100_000, 1000)),
    (0.05, 0.01, 3, range(97_000, 100_000, 1000)),
    (0.05, 1.0, None, range(50_000, 100_000, 1000)),     # never more than the window
    (0.05, 0, None, []),
    (10.0, None, None, range(0, 100_000, 1000)),
])
def test_a_buffer_keeps_the_last_seconds_by_timestamp(window, seconds, samples, expected):
    buffer = filled(window, *[update(i * 10_000, 10) for i in range(10)])
    check(buffer.latest(seconds, samples), list(expected))
    # Reading twice, and adding after a read, changes nothing of what is kept.
    check(buffer.latest(seconds, samples), list(expected))
    buffer.add((MOD, update(100_000, 10)))
    if window == 0.05 and seconds is None and samples is None:
        check(buffer.latest(), list(range(60_000, 110_000, 1000)))


def test_a_buffer_ignores_other_items_and_counts_what_it_cannot_keep():
    buffer = filled(0.05, update(100_000, 10))
    buffer.add(None)
    buffer.add(("urn:zorvel.net/module/d1/other", update(0, 10)))
    buffer.add((MOD, update(0, 10)))                      # older than the window: not kept
    buffer.add((MOD, {"no timestamps": np.zeros(1)}))     # malformed: not kept, nothing raised
    assert buffer.dropped == 11
    check(buffer.latest(), list(range(100_000, 110_000, 1000)))
    assert len(filled(1.0).latest()) == 0


def test_closing_a_buffer_runs_its_close_action_once():
    closed = []
    with Buffer(MOD, 1.0, FIELDS, on_close=closed.append) as buffer:
        pass
    buffer.close()
    assert closed == [buffer]


@pytest.mark.parametrize("args", [dict(seconds=-1), dict(samples=-1), dict(samples=1.5)])
def test_latest_refuses_bad_limits(args):
    with pytest.raises(ValueError):
        filled(1.0).latest(**args)
