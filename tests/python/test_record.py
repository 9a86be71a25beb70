"""Recording to HDF5 and replaying a recording through the simulator."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import SCRIPTED_MODULE, scripted_session

import zorvel_sdk
from zorvel_sdk import TIMESTAMP_KEY, Session, _tap
from zorvel_sdk.simulator import Simulator
from zorvel_sdk.simulator.server import default_modules

h5py = pytest.importorskip("h5py")
from zorvel_sdk.simulator.replay import replay_modules  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                    os.environ.get("PYTHONPATH", "")]))
ALL = ["eeg", "motion", "orientation", "events", "eeg.bandpass"]


def read(path) -> dict:
    """{group: {dataset: values}} of a recording; bytes fields as lists of bytes."""
    out = {}
    with h5py.File(path, "r") as f:
        for g in f.attrs["modules"]:
            out[g] = {k: [bytes(v) for v in ds[...]] if ds.dtype == object else ds[...] for k, ds in f[g].items()}
    return out


def assert_consistent(rec: dict) -> None:
    for g, d in rec.items():
        n = len(d["timestamps"])
        assert int(np.sum(d["batches"])) == n, g
        assert all(len(v) == n for v in d.values() if v is not d["batches"]), g


def assert_streamed_exactly(rec: dict) -> None:
    """Every recorded value is the one the simulator sent for that sample, none missing."""
    for m in default_modules():
        if m.name not in rec:
            continue
        d = rec[m.name]
        ts = d["timestamps"].astype(np.int64)
        assert len(ts) and np.all(np.diff(ts) == m.rate_us), m.name
        sent = []
        for b in m.batches(int(ts[0])):
            sent.append(b.values)
            if b.timestamps[-1] >= ts[-1]:
                break
        for i, f in enumerate(m.fields):
            want = [v for b in sent for v in b[i]] if f.kind == "Bytes" else np.concatenate([b[i] for b in sent])
            got = d[f.name]
            if f.kind == "Bytes":
                assert got == want[: len(got)], m.name
            else:
                np.testing.assert_array_equal(got, want[: len(got)], err_msg=m.name)


def record_cli(url: str, out: Path, *args: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "zorvel_sdk.record", "--url", url, str(out), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)


def test_the_command_line_records_every_value_with_its_description(tmp_path):
    sim = Simulator().start_in_thread()
    try:
        p = record_cli(sim.url, tmp_path / "out.h5", "--seconds", "3")
        out, err = p.communicate(timeout=60)
    finally:
        sim.stop()
    assert p.returncode == 0, err
    assert "recorded" in out
    rec = read(tmp_path / "out.h5")
    assert list(rec) == ["eeg", "motion", "orientation", "events"]
    assert_consistent(rec)
    assert abs(len(rec["eeg"]["timestamps"]) - 750) <= 30
    assert rec["orientation"]["rotation"].shape[1:] == (3, 3)
    assert_streamed_exactly(rec)
    with h5py.File(tmp_path / "out.h5", "r") as f:
        assert f.attrs["zorvel_sdk_version"] and f.attrs["start_time"].endswith("+00:00")
        assert list(f.attrs["devices"]) == ["urn:zorvel.net/device/sim1"]
        eeg = f["eeg"]
        assert (eeg.attrs["urn"], eeg.attrs["rate_us"], eeg.attrs["kind"]) == (
            "urn:zorvel.net/module/sim1/eeg", 4000, "module")
        assert dict(eeg["ch3"].attrs) == {"urn": "urn:zorvel.net/field/sim1/eeg/ch3", "name": "ch3", "units": "uV",
                                          "dtype": "Number(Float)"}
        assert f["events/marker"].attrs["dtype"] == "Bytes"
        meta = f["metadata/0"]
        assert meta.attrs["urn"] == "urn:zorvel.net/module/sim1/eeg" and b"montage" in meta[...].tobytes()
        assert len(f["metadata"]) == 1  # sent with the modules and on request: kept once


@pytest.mark.parametrize("ending", ["ctrl-c", "server gone"])
def test_an_interrupted_recording_keeps_everything_received(tmp_path, ending):
    sim = Simulator().start_in_thread()
    out = tmp_path / "out.h5"
    p = record_cli(sim.url, out, "--modules", "eeg,events")
    try:
        deadline = time.monotonic() + 30
        while not out.exists() or out.stat().st_size < 20000:  # at least one flush of data
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.05)
        if ending == "ctrl-c":
            p.send_signal(signal.SIGINT)
        else:
            sim.stop()
        stdout, err = p.communicate(timeout=30)
    finally:
        p.kill()
        sim.stop()
    if ending == "ctrl-c":
        assert p.returncode == 0 and err == "", err
    else:
        assert p.returncode == 1 and err.startswith("python -m zorvel_sdk.record: ") and len(err.splitlines()) == 1, err
    rec = read(out)
    assert list(rec) == ["eeg", "events"]
    assert_consistent(rec)
    assert_streamed_exactly(rec)
    assert stdout.startswith("recorded") and f"eeg {len(rec['eeg']['timestamps'])}" in stdout


def test_a_replay_serves_the_recording_identically(tmp_path):
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            first = s.record(tmp_path / "first.h5", ALL, seconds=3)
    finally:
        sim.stop()
    assert first.samples and all(first.samples.values())
    replay = Simulator(modules=replay_modules(tmp_path / "first.h5", speed=4)).start_in_thread()
    try:
        with Session(replay.url) as s:
            s.record(tmp_path / "again.h5", ALL, seconds=1.5)  # the whole replay takes 0.75 s
    finally:
        replay.stop()
    a, b = read(tmp_path / "first.h5"), read(tmp_path / "again.h5")
    assert list(a) == list(b) == ALL
    for g in ALL:
        assert set(a[g]) == set(b[g])
        for k in a[g]:
            if isinstance(a[g][k], list):
                assert a[g][k] == b[g][k], (g, k)
            else:
                np.testing.assert_array_equal(a[g][k], b[g][k], err_msg=f"{g}/{k}")
    with h5py.File(tmp_path / "first.h5", "r") as f, h5py.File(tmp_path / "again.h5", "r") as g:
        for name in ALL:
            assert {k: str(v) for k, v in f[name].attrs.items()} == {k: str(v) for k, v in g[name].attrs.items()}
        assert f["metadata/0"][...].tobytes() == g["metadata/0"][...].tobytes()


def record_motion(path, seconds):
    """Records the simulator's motion module for `seconds`."""
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            s.record(path, ["motion"], seconds=seconds)
    finally:
        sim.stop()


def test_a_replay_keeps_time_and_loops(tmp_path):
    record_motion(tmp_path / "rec.h5", seconds=1)
    ts = read(tmp_path / "rec.h5")["motion"]["timestamps"].astype(np.int64)
    span = ts[-1] - ts[0] + 10000
    replay = Simulator(modules=replay_modules(tmp_path / "rec.h5", speed=2, loop=True)).start_in_thread()
    try:
        with Session(replay.url) as s:
            s.subscribe(replay.modules[0].urn)
            got = []
            for _, d in s.iter_data(timeout=5):
                got.extend(d["urn:zorvel.net/field/timestamp"].tolist())
                if len(got) >= 2.5 * len(ts):
                    break
    finally:
        replay.stop()
    got = np.array(got, np.int64)
    assert np.all(np.diff(got) == 10000)  # a loop goes on one recording later: spacing unbroken
    assert got[0] == ts[0] and got[len(ts)] == ts[0] + span
    # Each batch is due when its last sample was taken, at twice the pace.
    batches = replay.modules[0].batches(0)
    due = [next(batches) for _ in range(len(read(tmp_path / "rec.h5")["motion"]["batches"]) + 1)]
    assert due[-2].due == pytest.approx(span * 1e-6 / 2) and due[-1].due == pytest.approx((span + 5 * 10000) * 1e-6 / 2)


def test_the_replay_command_line_refuses_a_bad_file(tmp_path):
    (tmp_path / "bad.h5").write_bytes(b"not hdf5")
    p = subprocess.run([sys.executable, "-m", "zorvel_sdk.simulator", "--replay", str(tmp_path / "bad.h5"),
                        "--port", "0"], capture_output=True, text=True, timeout=60, env=ENV)
    assert p.returncode == 1 and len(p.stderr.splitlines()) == 1 and "cannot replay" in p.stderr


def test_updates_that_do_not_fit_their_timestamps_are_skipped(tmp_path):
    from zorvel_sdk.record import Recorder

    rec = Recorder(scripted_session(), tmp_path / "out.h5").start()
    assert rec.wait(10)  # the scripted connection ends
    rec.stop()
    assert rec.skipped == 3 and rec.samples == {SCRIPTED_MODULE: 4}
    d = read(tmp_path / "out.h5")["m"]
    assert_consistent({"m": d})
    np.testing.assert_array_equal(d["v"], [0, 1, 0, 1])
    assert d["r"].shape == (4, 2, 2)


def test_a_recording_cut_short_replays_what_all_its_datasets_hold(tmp_path):
    record_motion(tmp_path / "rec.h5", seconds=0.5)
    with h5py.File(tmp_path / "rec.h5", "a") as f:
        f["motion/y"].resize(20, axis=0)  # as if the writer died between two datasets
    (module,) = replay_modules(tmp_path / "rec.h5")
    batches = list(module.batches(0))
    assert sum(len(b.timestamps) for b in batches) == 20
    assert all(len(v) == len(b.timestamps) for b in batches for v in b.values)


def test_the_recording_holds_exactly_what_a_parallel_reader_saw(tmp_path):
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            seen: dict = {"eeg": [], "events": []}
            reader = s.iter_data(timeout=5)  # reading before the recorder subscribes
            rec = s.record(tmp_path / "out.h5", ["eeg", "events"])
            try:
                for urn, d in reader:
                    seen[urn.rsplit("/", 1)[-1]].append(d)
                    if sum(len(d[TIMESTAMP_KEY]) for d in seen["eeg"]) >= 500:
                        break
            finally:
                rec.stop()
            # The recorder stopped somewhere after: read on until this reader is as far.
            for urn, d in reader:
                seen[urn.rsplit("/", 1)[-1]].append(d)
                if all(sum(len(d[TIMESTAMP_KEY]) for d in seen[_tap.short_name(u)]) >= n
                       for u, n in rec.samples.items()):
                    break
    finally:
        sim.stop()
    recorded = read(tmp_path / "out.h5")
    module = {m.name: m for m in default_modules()}
    for name, updates in seen.items():
        got = recorded[name]
        n = len(got["timestamps"])
        assert n >= (500 if name == "eeg" else 1)
        np.testing.assert_array_equal(got["timestamps"], np.concatenate([d[TIMESTAMP_KEY] for d in updates])[:n])
        np.testing.assert_array_equal(got["batches"], [len(d[TIMESTAMP_KEY]) for d in updates][: len(got["batches"])])
        for f in module[name].fields:
            if f.kind == "Bytes":
                assert got[f.name] == [b for d in updates for b in d[f.urn]][:n]
            else:
                np.testing.assert_array_equal(got[f.name], np.concatenate([d[f.urn] for d in updates])[:n])


def test_an_interrupted_wait_leaves_the_reader_running_until_stopped():
    """Ctrl-C while waiting for a recorder or bridge must not let stop() skip the
    reader's last update: stop() waits for the reader, whatever interrupted the wait."""
    import threading

    sim = Simulator().start_in_thread()
    release, seen = threading.Event(), []

    def handle(urn, data):
        release.wait(30)
        seen.append(len(data[TIMESTAMP_KEY]))

    def interrupt(*_):
        raise KeyboardInterrupt

    try:
        with Session(sim.url) as s:
            tap = _tap.Tap(s, ["urn:zorvel.net/module/sim1/eeg"], handle).start()
            s.subscribe("eeg")
            old = signal.signal(signal.SIGALRM, interrupt)
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            try:
                with pytest.raises(KeyboardInterrupt):
                    tap.wait(30)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, old)
            assert tap.running  # still inside handle()
            release.set()
            tap.stop()
            assert not tap.running and seen
    finally:
        sim.stop()
