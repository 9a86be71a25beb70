"""A recording's time and events: the clock mapping's raw material and pieces, Session.mark's
markers, the hub commands, and markers of an LSL stream sent by another process, each at
the device time it happened."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk import CommandFailed, Session
from zorvel_sdk.record import Recorder
from zorvel_sdk.simulator import Simulator

h5py = pytest.importorskip("h5py")

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                    os.environ.get("PYTHONPATH", "")]))


@pytest.fixture(scope="module")
def skewed():
    """A device whose clock runs 3.5 s ahead of the host's and 100 ppm fast."""
    sim = Simulator(clock_offset=3.5, clock_drift_ppm=100.0).start_in_thread()
    yield sim
    sim.stop()


def text(v) -> str:
    return v.decode() if isinstance(v, bytes) else str(v)


def test_the_recording_keeps_its_clock_markers_and_commands(skewed, tmp_path):
    path = tmp_path / "out.h5"
    with Session(skewed.url) as s:
        s.mark("before the recording")
        with Recorder(s, path, ["eeg"]):
            time.sleep(3.0)
            marker = s.mark("stimulus")
            s.command("versions")
            with pytest.raises(CommandFailed):
                s.command("no such command")
            time.sleep(0.5)
        mapped = s.clock.to_host
    with h5py.File(path, "r") as f:
        markers, commands, pairs, pieces = f["markers"][...], f["commands"][...], f["clock"][...], f["clock_pieces"][...]
        timestamps = f["eeg/timestamps"][...]
        assert f["clock"].attrs["drift_ppm"] == pytest.approx(0.0, abs=500)  # 3 s tell little of the drift
        assert f["clock"].attrs["offset"] == pytest.approx(3.5, abs=0.01)
    assert [text(m["text"]) for m in markers] == ["stimulus"] and text(markers[0]["source"]) == "session"
    assert markers[0]["device_us"] == marker.device_us and markers[0]["host_time"] == marker.host_time
    assert np.isnan(markers[0]["lsl_time"])
    assert abs(marker.device_us * 1e-6 - skewed.device_time(marker.host_time)) < 2e-3
    assert [(text(c["text"]), text(c["outcome"])) for c in commands] == [
        ("versions", "answered"), ("no such command", "failed")]
    assert "HUB-000123" in text(commands[0]["answer"]) and commands[0]["sent"] <= commands[0]["answered"]
    assert abs(commands[0]["device_us"] * 1e-6 - skewed.device_time(commands[0]["sent"])) < 2e-3
    # The raw material: lowest arrivals, never before the device took the sample; the pieces
    # give every sample the host time the session gave it.
    assert len(pairs) >= 5 and np.all(np.diff(pairs["device_us"].astype(np.int64)) > 0)
    truth = np.array([skewed.host_time(d * 1e-6) for d in pairs["device_us"].tolist()])
    assert np.all(pairs["arrival"] >= truth - 1e-6)
    i = np.maximum(np.searchsorted(pieces["device_us"], timestamps.astype(np.int64), "right") - 1, 0)
    by_pieces = pieces["host"][i] + pieces["slope"][i] * ((timestamps.astype(np.int64) - pieces["device_us"][i]) * 1e-6)
    np.testing.assert_array_equal(by_pieces, mapped(timestamps))


SENDER = textwrap.dedent("""
    import json, sys, time
    import pylsl
    info = pylsl.StreamInfo(sys.argv[1], "Markers", 1, pylsl.IRREGULAR_RATE, pylsl.cf_string, sys.argv[1])
    outlet = pylsl.StreamOutlet(info)
    print("ready", flush=True)
    if not outlet.wait_for_consumers(30):
        sys.exit("no recorder came")
    time.sleep(3.0)  # the recorder's clock settles
    sent = []
    for i in range(3):
        host, stamp = time.time(), pylsl.local_clock()
        outlet.push_sample([f"trial {i}"], stamp)
        sent.append(host)
        time.sleep(0.3)
    print(json.dumps(sent), flush=True)
    time.sleep(1.0)
""")


def test_markers_of_an_lsl_stream_land_at_their_device_time(pylsl, skewed, tmp_path):
    name = f"{os.getpid()}-stimuli"
    sender = subprocess.Popen([sys.executable, "-c", SENDER, name], stdout=subprocess.PIPE, text=True, env=ENV)
    try:
        assert sender.stdout.readline().strip() == "ready"
        with Session(skewed.url) as s, Recorder(s, tmp_path / "out.h5", ["eeg"], lsl_markers=[name]):
            sent = json.loads(sender.stdout.readline())
            sender.wait(30)
            time.sleep(0.3)
    finally:
        sender.kill()
        sender.wait(30)
        sender.stdout.close()
    with h5py.File(tmp_path / "out.h5", "r") as f:
        markers = f["markers"][...]
    assert [text(m["text"]) for m in markers] == ["trial 0", "trial 1", "trial 2"]
    assert {text(m["source"]) for m in markers} == {f"lsl:{name}"}
    for m, host in zip(markers, sent):
        assert abs(m["device_us"] * 1e-6 - skewed.device_time(host)) < 2e-3
        assert not np.isnan(m["lsl_time"]) and not np.isnan(m["lsl_correction"])


RESTARTING_SENDER = textwrap.dedent("""
    import sys, time
    import pylsl
    name, source_id, *texts = sys.argv[1:]
    outlet = pylsl.StreamOutlet(pylsl.StreamInfo(name, "Markers", 1, pylsl.IRREGULAR_RATE, pylsl.cf_string,
                                                 source_id))
    if not outlet.wait_for_consumers(20):
        sys.exit("no recorder came")
    time.sleep(0.2)
    for t in texts:
        outlet.push_sample([t])
    time.sleep(0.2)  # and ends: its markers are read before the stream is lost
""")


def send_markers(name: str, source_id: str, *texts: str) -> None:
    """A stimulus program's run: an outlet named `name` that waits for its consumer, sends `texts`, ends."""
    p = subprocess.run([sys.executable, "-c", RESTARTING_SENDER, name, source_id, *texts], env=ENV, timeout=60,
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr


def test_a_marker_stream_is_waited_for_and_found_again_after_its_sender_restarts(pylsl, skewed, tmp_path, caplog):
    """The stream is not there when the recording begins; its sender then runs twice, the second
    time without a source_id (pylsl's default), which LSL's own recovery cannot follow. Every
    marker is recorded, and each wait, loss and return is in the recording."""
    name = f"{os.getpid()}-restarting"
    path = tmp_path / "out.h5"
    with Session(skewed.url) as s, Recorder(s, path, ["eeg"], lsl_markers=[name]):
        send_markers(name, "stimuli-1", "a1", "a2")
        send_markers(name, "", "b1")
        deadline = time.monotonic() + 20
        while sum("lost" in r.getMessage() for r in caplog.records) < 2:
            assert time.monotonic() < deadline, "the second sender's end was not seen"
            time.sleep(0.05)
    rec = zorvel_sdk.load(path)
    assert rec.markers["text"] == ["a1", "a2", "b1"] and set(rec.markers["source"]) == {f"lsl:{name}"}
    sources = rec.marker_sources
    assert sources["event"] == ["waiting", "found", "lost", "found", "lost"]
    assert set(sources["source"]) == {f"lsl:{name}"} and np.all(np.diff(sources["host_time"]) > 0)
    assert "'stimuli-1'" in sources["detail"][1] and "source_id ''" in sources["detail"][3]
    # On the device's clock, as markers are (-1: before its first data, as the wait began).
    assert sources["device_us"][0] == -1 and (sources["device_us"][1:] > 0).all()
    waiting = [r.getMessage() for r in caplog.records if "waiting for" in r.getMessage()]
    assert waiting == [f"waiting for the LSL marker stream {name!r} (its markers are recorded once it is found)"]
