"""A session's time and events against the simulator: its clock mapping, markers at the
right device time, the hub commands it sent, and host times of collected samples."""

from __future__ import annotations

import asyncio
import logging
import time

import numpy as np
import pytest
from faultproxy import FaultProxy

from zorvel_sdk import TIMESTAMP_KEY, AsyncSession, CommandFailed, Session
from zorvel_sdk.simulator import Simulator

WAIT = 10.0


@pytest.fixture(scope="module")
def skewed():
    """A device whose clock runs 3.5 s ahead of the host's and 100 ppm fast."""
    sim = Simulator(clock_offset=3.5, clock_drift_ppm=100.0).start_in_thread()
    yield sim
    sim.stop()


def test_collected_samples_carry_their_host_times(skewed):
    with Session(skewed.url, timeout=WAIT) as s:
        assert not s.clock.known
        block = s.collect("eeg", seconds=6.0)  # the drift is measured after 5 s
        with s.buffer("motion", seconds=1.0) as window:
            time.sleep(0.5)
            latest = window.latest()
        clock = s.clock
    truth = np.array([skewed.host_time(t * 1e-6) for t in block.timestamps.tolist()])
    error = block.host_seconds - truth
    assert np.abs(error[-250:]).max() < 2e-3, error[-250:]  # the last second, the mapping settled
    assert np.all(np.diff(block.host_seconds) > 0)
    assert clock.offset == pytest.approx(3.5, abs=0.01) and clock.uncertainty < 5e-3
    assert len(latest) and np.abs(latest.host_seconds - [skewed.host_time(t * 1e-6)
                                                         for t in latest.timestamps.tolist()]).max() < 2e-3


def test_a_mark_lands_between_the_samples_around_it(skewed):
    """A marker put 100 ms after an event's update was read lies at least 100 ms after that
    event's device time and before the next event's; and where the device's clock was."""
    with Session(skewed.url, timeout=WAIT) as s:
        assert s.mark("before any data").device_us is None
        s.subscribe("eeg")
        s.subscribe("events")
        events = (d for urn, d in s.iter_data(timeout=WAIT) if urn.endswith("/events"))
        next(events), next(events)  # the clock has seen a second of data
        before = int(next(events)[TIMESTAMP_KEY][-1])
        time.sleep(0.1)
        marker = s.mark("stimulus")
        after = int(next(events)[TIMESTAMP_KEY][0])
        assert [m.text for m in s.markers] == ["before any data", "stimulus"]
    # Within the clock mapping's accuracy (the 2 ms below): under load the update read is
    # later than its device time by more than the least delay the mapping has seen.
    assert before + 100_000 - 2_000 <= marker.device_us < after
    assert abs(marker.device_us * 1e-6 - skewed.device_time(marker.host_time)) < 2e-3
    assert marker.source == "session"


def test_every_hub_command_is_logged_with_its_answer_and_times(skewed):
    with Session(skewed.url, timeout=WAIT) as s:
        t0 = time.time()
        s.command("versions")
        with pytest.raises(CommandFailed):
            s.command("no such command")
        with pytest.raises(TypeError):
            s.command(b"versions")  # never sent, never logged
        log = s.command_log
    assert [(c.text, c.outcome) for c in log] == [("versions", "answered"), ("no such command", "failed")]
    assert "HUB-000123" in log[0].answer
    assert log[1].answer == "hub command 'no such command' failed: unknown command: no such command"
    assert all(t0 <= c.sent <= c.answered <= time.time() for c in log)


def test_the_asyncio_face_has_the_same_clock_and_markers(skewed):
    async def main() -> None:
        async with AsyncSession(skewed.url, timeout=WAIT) as s:
            await s.collect("eeg", seconds=0.5)
            marker = s.mark("async")
            assert s.markers == [marker] and marker.device_us is not None and s.clock.known
            await s.command("test")
            assert [c.outcome for c in s.command_log] == ["answered"]

    asyncio.run(asyncio.wait_for(main(), 30))


def test_the_mapping_carries_on_across_a_reconnection(skewed, caplog):
    """The connection is dropped and refused for a second: the session's clock is the same
    one after it, every device time keeps the host time it had, and the samples after the
    reconnection map as accurately as those before, with no restart of the mapping."""
    proxy = FaultProxy(skewed.port)
    s = Session(proxy.url, timeout=WAIT, reconnect=True, reconnect_timeout=30)
    try:
        s.subscribe("eeg")
        reader = s.iter_data(timeout=WAIT)

        def read_for(device_seconds: float) -> np.ndarray:
            stamps = [next(reader)[1][TIMESTAMP_KEY]]
            while int(stamps[-1][-1]) - int(stamps[0][0]) < device_seconds * 1e6:
                stamps.append(next(reader)[1][TIMESTAMP_KEY])
            return np.concatenate(stamps)

        before = read_for(3.0)
        clock = s.clock
        kept = clock.to_host(before)
        with caplog.at_level(logging.WARNING, logger="zorvel_sdk"):
            proxy.fault("refuse", 1.0)
            after = read_for(2.0)
        assert [e.kind for e in s.events].count("reconnected") == 1
        assert s.clock is clock and int(after[0]) - int(before[-1]) > 1_000_000
        np.testing.assert_array_equal(clock.to_host(before), kept)
        truth = np.array([skewed.host_time(t * 1e-6) for t in after.tolist()])
        assert np.abs(clock.to_host(after) - truth).max() < 2e-3
        assert not [r for r in caplog.records if "clock" in r.getMessage()]
    finally:
        s.close()
        proxy.stop()


def test_a_stall_keeps_every_time_and_a_restart_with_a_stepped_clock_is_found(caplog):
    """All four modules through a 2.5 s stall of the device server: no clock warning, every time
    given before it kept, the held samples mapped right. Then the server restarts with its device
    clock 42 ms ahead: the gaps say so, one warning tells it, and from a second into the new
    connection the samples map right again; times given before keep theirs."""
    sim = Simulator(clock_offset=3.5, clock_drift_ppm=100.0, jitter_ms=5.0).start_in_thread()
    s = Session(sim.url, timeout=WAIT, reconnect=True, reconnect_timeout=30)
    try:
        for name in ("eeg", "motion", "orientation", "events"):
            s.subscribe(name)
        reader = s.iter_data(timeout=WAIT)

        def read_for(seconds: float) -> list:
            end, out = time.monotonic() + seconds, []
            while time.monotonic() < end:
                urn, data = next(reader)
                out.append((time.monotonic(), data[TIMESTAMP_KEY]))
            return out

        def errors(read: list, device: Simulator, since: float = 0.0) -> np.ndarray:
            stamps = np.concatenate([ts for at, ts in read if at >= since])
            truth = np.array([device.host_time(t * 1e-6) for t in stamps.tolist()])
            return np.abs(s.clock.to_host(stamps) - truth)

        before = np.concatenate([ts for _, ts in read_for(7.0)])
        kept = s.clock.to_host(before)
        with caplog.at_level(logging.INFO, logger="zorvel_sdk"):
            sim.stall(2.5)
            held = read_for(4.0)
        assert not [r for r in caplog.records if "clock" in r.getMessage()] and not s.gaps
        assert errors(held, sim).max() < 2e-3
        caplog.clear()
        port, epoch = sim.port, sim.clock_epoch
        sim.stop()
        sim = Simulator(port=port, clock_offset=3.542, clock_drift_ppm=100.0, jitter_ms=5.0,
                        clock_epoch=epoch).start_in_thread()
        with caplog.at_level(logging.WARNING, logger="zorvel_sdk"):
            after = read_for(5.0)
        first = min(at for at, ts in after if int(ts[-1]) >= min(g.after_us for g in s.gaps))
        assert errors(after, sim, since=first + 1.0).max() < 2e-3
        assert {round(g.clock_step, 2) for g in s.gaps} == {0.04}, s.gaps
        assert len([r for r in caplog.records if "clock stepped" in r.getMessage()]) == 1
        np.testing.assert_array_equal(s.clock.to_host(before), kept)
    finally:
        s.close()
        sim.stop()
