"""The device clock's mapping, fed synthetic arrivals: a known device clock (offset and
drift), updates sent when their last sample is taken, delivered late by a random delay
(jitter, stalls with bursts); the mapping must follow the truth, never jump, and keep
what it once said about a device time."""

from __future__ import annotations

import math

import numpy as np
import pytest

from zorvel_sdk.clock import DeviceClock, lower_envelope, trimmed_slope

T0 = 1.7e9  # host seconds at the device clock's epoch


class Device:
    """A device whose clock reads h + offset + (h - T0) * ppm * 1e-6 at host time h."""

    def __init__(self, offset: float = 3.5, ppm: float = 100.0):
        self.offset, self.rate = offset, 1.0 + ppm * 1e-6

    def host(self, device_us):
        return T0 + (np.asarray(device_us) * 1e-6 - self.offset - T0) / self.rate

    def updates(self, seconds: float, jitter: float = 0.0, stalls: tuple = (), seed: int = 1,
                start: float = 0.0, latency: float = 2e-4):
        """(newest timestamp us, all timestamps, arrival) per update, in arrival order: three
        streams (250 Hz in tens, 100 Hz in fives, 50 Hz in fives), each update sent when its
        last sample is taken, late by `latency` plus 0 to `jitter` s; during a stall
        (start, length) nothing arrives, then everything held arrives at once."""
        rng = np.random.default_rng(seed)
        d0 = round((T0 + start + self.offset + start * (self.rate - 1.0)) * 1e6)
        out = []
        for period_us, n in ((4000, 10), (10000, 5), (20000, 5)):
            k = np.arange(int(seconds * 1e6 / (period_us * n)))
            stamps = d0 + (k[:, None] * n + np.arange(n)) * period_us
            arrival = self.host(stamps[:, -1]) + latency + rng.uniform(0, jitter, len(k))
            for at, length in stalls:
                held = (arrival >= T0 + at) & (arrival < T0 + at + length)
                arrival[held] = T0 + at + length
            arrival = np.maximum.accumulate(arrival)  # one connection: in order
            out += [(int(s[-1]), s, float(a)) for s, a in zip(stamps, arrival)]
        return sorted(out, key=lambda u: u[2])


def live(clock: DeviceClock, updates):
    """Feeds the updates; per update, its samples mapped at once (as a reader would)."""
    mapped = []
    for newest, stamps, arrival in updates:
        clock.add(newest, arrival)
        mapped.append((stamps, clock.to_host(stamps)))
    return mapped


@pytest.mark.parametrize("ppm", [0.0, 100.0, -250.0])
@pytest.mark.parametrize("jitter, stalls", [(0.0, ()), (0.020, ()), (0.020, ((30.0, 2.0), (31.0, 0.5)))],
                         ids=["steady", "jitter", "jitter-and-stalls"])
def test_the_mapping_follows_the_device_clock(ppm, jitter, stalls):
    device = Device(3.5, ppm)
    clock = DeviceClock()
    updates = device.updates(60.0, jitter, stalls)
    errors = []
    for (stamps, mapped), (_, _, arrival) in zip(live(clock, updates), updates):
        if arrival > T0 + 10.0:  # after the warm-up
            errors.append(np.abs(mapped - device.host(stamps)))
    errors = np.concatenate(errors)
    assert np.percentile(errors, 99) < 1e-3
    assert errors.max() < 2e-3
    assert clock.drift_ppm == pytest.approx(ppm, abs=10.0)
    newest = updates[-1][0]
    assert clock.offset == pytest.approx(newest * 1e-6 - float(device.host(newest)), abs=1e-3)
    assert 0 <= clock.uncertainty < 2e-3


@pytest.mark.parametrize("ppm, jitter", [(-200.0, 0.005), (100.0, 0.020), (30.0, 0.0)])
def test_the_bounds_cover_the_errors_as_they_are_told(ppm, jitter):
    """Read every second of the first minute, `drift_uncertainty_ppm` covers the drift's
    error and `uncertainty` the mapping's at the newest device time (but the least delay,
    which no arrival shows) at nearly every reading, and by far at none; each delivery
    held up by a processing delay too, as on a loaded machine. And they narrow to what
    the mapping is worth."""
    readings = misses = 0
    worst = 0.0
    for seed in (1, 2, 3):
        device = Device(-2.0, ppm)
        rng = np.random.default_rng(seed + 10)
        updates = sorted(((n, s, a + rng.exponential(5e-4)) for n, s, a in device.updates(60.0, jitter, seed=seed)),
                         key=lambda u: u[2])
        clock = DeviceClock()
        read_at, least = T0 + 1.0, math.inf
        for newest, _, arrival in updates:
            clock.add(newest, arrival)
            least = min(least, arrival - float(device.host(newest)))
            if arrival >= read_at:
                read_at += 1.0
                error = clock.to_host(newest) - float(device.host(newest)) - least
                for ratio in (abs(clock.drift_ppm - ppm) / clock.drift_uncertainty_ppm,
                              abs(error) / clock.uncertainty):
                    readings += 1
                    misses += ratio > 1.0
                    worst = max(worst, ratio)
        assert clock.drift_uncertainty_ppm < 20.0 and clock.uncertainty < 1.5e-3
    assert misses <= 0.02 * readings and worst < 1.5, (misses, readings, worst)


def test_the_trimmed_slope_leaves_out_what_was_held_up():
    rng = np.random.default_rng(4)
    x = np.arange(0.0, 20.0, 0.5)
    y = 1e-3 + 2e-4 * x + rng.exponential(5e-4, len(x))
    y[10:14] += 0.5  # a stall: these arrived half a second late
    slope, error, kept = trimmed_slope(list(x), list(y))
    assert slope == pytest.approx(2e-4, abs=3 * error) and error < 3e-5 and kept <= len(x) - 4
    assert trimmed_slope([1.0, 1.0, 1.0, 1.0], [0.0, 1.0, 2.0, 3.0]) is None and trimmed_slope([1.0, 2.0], [0, 0]) is None


@pytest.mark.parametrize("first_late", [0.0, 0.030, 0.400])
def test_mapped_samples_keep_their_spacing_and_their_time(first_late):
    """Once settled (2 s), consecutive samples, mapped as they arrive, stay spaced as the
    device spaced them to within 1% of the period, while the mapping corrects a start that
    was held up; and a device time keeps the host time it was first given."""
    device = Device(-2.0, 80.0)
    # The first update (its last sample taken at 36 ms) and those behind it held up first_late.
    updates = device.updates(40.0, jitter=0.010, stalls=((0.0, 0.0362 + first_late),))
    clock = DeviceClock()
    mapped = live(clock, updates)
    eeg = [(s, m) for s, m in mapped if len(s) == 10 and s[1] - s[0] == 4000]
    stamps = np.concatenate([s for s, _ in eeg])
    times = np.concatenate([m for _, m in eeg])
    off = np.abs(np.diff(times) - np.diff(device.host(stamps))) > 0.011 * 0.004  # 1%, and the drift's own error
    settled = device.host(stamps[1:]) > T0 + 2.1
    assert not off[settled].any()
    assert np.all(np.diff(times) > 0)
    np.testing.assert_array_equal(clock.to_host(stamps), times)  # asked again later: the same answers
    assert abs(times[-1] - device.host(stamps[-1])) < 1e-3  # caught up


def test_a_clock_that_steps_is_mapped_afresh():
    """The device restarts (its clock back at an earlier time), then the host's clock is
    set back a second: each time the mapping starts again and is right a few seconds on."""
    device = Device(0.0, 50.0)
    clock = DeviceClock()
    live(clock, device.updates(20.0))
    restarted = Device(-3600.0, -30.0)
    updates = restarted.updates(20.0, jitter=0.005, start=20.0)
    live(clock, updates)
    last = updates[-1][0]
    assert abs(clock.to_host(last) - restarted.host(last)) < 1e-3
    set_back = [(n, s, a - 1.0) for n, s, a in restarted.updates(20.0, jitter=0.005, start=40.0, seed=2)]
    live(clock, set_back)
    last = set_back[-1][0]
    assert abs(clock.to_host(last) - (restarted.host(last) - 1.0)) < 1e-3


def test_numbers_arrays_and_the_way_back_agree():
    clock = DeviceClock()
    with pytest.raises(RuntimeError, match="not known yet"):
        clock.to_host(0)
    assert math.isinf(clock.uncertainty) and not clock.known
    device = Device(7.25, 40.0)
    live(clock, device.updates(30.0, jitter=0.004))
    stamps = np.array([updates_first := device.updates(1.0)[0][0], updates_first + 25_000_000], np.uint64)
    as_array = clock.to_host(stamps)
    assert as_array.dtype == np.float64
    assert list(as_array) == [clock.to_host(int(s)) for s in stamps] == [clock.to_host(s) for s in stamps]
    for s, h in zip(stamps, as_array):
        assert abs(clock.to_device(h) - int(s)) <= 1
    with pytest.raises(TypeError, match="integers"):
        clock.to_host(np.array([1.5]))


def test_the_kept_pairs_redo_the_fit_offline():
    """The thinned pairs a recording keeps are enough to fit the same mapping again; the
    pieces it keeps give every mapped time."""
    device = Device(1.0, 120.0)
    clock = DeviceClock()
    live(clock, device.updates(90.0, jitter=0.020))
    count, pairs = clock.pairs()
    assert count == len(pairs) and 150 <= count <= 200  # one per half second of device time
    assert clock.pairs(count - 3) == (count, pairs[-3:]) and clock.pairs(count) == (count, [])
    total, pieces = clock.pieces()
    assert clock.pieces(total - 2) == (total, pieces[-2:])
    stamps = np.arange(pieces[0].device_us, pieces[-1].device_us + 10**6, 1234, dtype=np.int64)
    by_piece = [pieces[max(0, int(np.searchsorted([p.device_us for p in pieces], d, "right")) - 1)].at(int(d))
                for d in stamps]
    np.testing.assert_array_equal(by_piece, clock.to_host(stamps))
    again = DeviceClock()
    for d, a in pairs:
        again.add(d, a)
    assert again.drift_ppm == pytest.approx(clock.drift_ppm, abs=1.0)
    last = pairs[-1][0]
    assert abs(again.to_host(last) - device.host(last)) < 1e-3


def test_the_lower_envelope_supports_the_points_from_below():
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 60, 200)
    y = 0.5 - 1e-4 * x + rng.exponential(0.005, 200)
    c, m = lower_envelope(list(x), list(y))
    assert np.all(y >= c + m * x - 1e-12)
    assert c == pytest.approx(0.5, abs=5e-4) and m == pytest.approx(-1e-4, abs=2e-5)
    assert lower_envelope([1.0, 1.0], [0.0, 1.0]) is None and lower_envelope([2.0], [0.0]) is None


def fed(clock: DeviceClock, updates, mapped: list | None = None):
    """Feeds the updates as a session does (per module, its first and newest timestamps);
    with `mapped`, each update's samples mapped at once (as a reader would)."""
    for newest, stamps, arrival in updates:
        clock.observe(int(stamps[1] - stamps[0]), int(stamps[0]), newest, len(stamps), arrival)
        if mapped is not None:
            mapped.append((stamps, clock.to_host(stamps), arrival))
    return mapped


def errors_after(mapped, device: Device, after: float):
    return np.concatenate([np.abs(m - device.host(s)) for s, m, a in mapped if a > after])


@pytest.mark.parametrize("stall", [2.5, 10.0])
def test_a_stall_is_a_late_delivery_not_a_step(stall, caplog):
    """Everything held for `stall` seconds arrives at once, each module's backlog after the
    other's (so device times go back by the whole stall between modules): no step, no
    warning, every sample at its time, and a time given before the stall never moves."""
    device = Device(12.5, 150.0)
    updates = device.updates(40.0, jitter=0.008, stalls=((15.0, stall),))
    clock = DeviceClock()
    before = fed(clock, [u for u in updates if u[2] < T0 + 15.0], [])
    stamps = np.concatenate([s for s, _, _ in before])
    given = clock.to_host(stamps)
    mapped = fed(clock, [u for u in updates if u[2] >= T0 + 15.0], [])
    np.testing.assert_array_equal(clock.to_host(stamps), given)
    assert np.percentile(errors_after(mapped, device, T0), 99) < 1e-3
    assert clock.steps == [] and not [r for r in caplog.records if r.levelname == "WARNING"]


@pytest.mark.parametrize("step", [0.0, 0.042, -0.042, 0.004, -2.0])
def test_after_a_reconnection_a_step_is_found_within_a_second(step):
    """The device server restarts 2 s into a gap with its clock stepped by `step`: the check
    after the reconnection finds it (none where it kept time) and maps the data right from
    the first second of the new connection on; times given before keep their host times."""
    device = Device(-2.0, 100.0)
    clock = DeviceClock()
    old = fed(clock, device.updates(20.0, jitter=0.020), [])
    stamps = np.concatenate([s for s, _, _ in old])
    given = clock.to_host(stamps)
    found = []
    clock.recheck(found.append)
    restarted = Device(-2.0 + step, 100.0)
    restarted.offset += (device.rate - 1.0) * 0.0  # the same oscillator, its count stepped
    mapped = fed(clock, restarted.updates(30.0, jitter=0.020, start=22.0, seed=5), [])
    np.testing.assert_array_equal(clock.to_host(stamps), given)
    assert len(found) == 1
    if abs(step) < DeviceClock.CHECK_STEP:
        assert found == [0.0] and clock.steps == []
    else:
        assert found[0] == pytest.approx(step, abs=2e-3)
        assert [s.cause for s in clock.steps] == ["reconnection"]
    assert np.percentile(errors_after(mapped, restarted, T0 + 23.0), 99) < 1e-3


def test_a_step_inside_the_stream_is_found_and_one_late_update_is_none(caplog):
    """The device's clock jumps 42 ms ahead mid-stream (its timestamps jump with it): found
    from the jump and the early arrivals after it, with one warning. A single update held up
    half a second on a busy machine, and a steady heavy delay, are no step."""
    device = Device(0.5, -60.0)
    updates = device.updates(20.0, jitter=0.010)
    stepped = Device(0.542, -60.0)
    later = [u for u in stepped.updates(40.0, jitter=0.010, seed=3) if u[2] > T0 + 20.0]
    rng = np.random.default_rng(9)
    held = np.maximum.accumulate([a + rng.exponential(0.004) + (0.5 if i == 300 else 0.0)
                                  for i, (_, _, a) in enumerate(updates)])  # one connection: in order
    clock = DeviceClock()
    fed(clock, [(n, s, float(a)) for (n, s, _), a in zip(updates, held)])
    assert clock.steps == [] and not caplog.records
    # A machine so busy for its first 3 s that every update came 60 to 120 ms late.
    start = DeviceClock()
    slow = [(n, s, a + (rng.uniform(0.06, 0.12) if a < T0 + 3.0 else 0.0)) for n, s, a in updates]
    fed(start, [(n, s, float(a)) for (n, s, _), a in zip(slow, np.maximum.accumulate([a for _, _, a in slow]))])
    assert start.steps == [] and not caplog.records
    mapped = fed(clock, later, [])
    assert [s.cause for s in clock.steps] in (["stream"], ["early arrival"])
    assert clock.steps[0].size == pytest.approx(0.042, abs=3e-3)
    assert len([r for r in caplog.records if r.levelname == "WARNING"]) == 1
    assert np.percentile(errors_after(mapped, stepped, T0 + 22.0), 99) < 1.5e-3
