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
        assert all(len(v) == n for k, v in d.items() if k not in ("batches", "gaps")), g
        assert len(d["gaps"]) == 0, g  # nothing was lost to a reconnection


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
    # Three seconds by the samples' own timestamps, to the sample.
    assert [len(rec[g]["timestamps"]) for g in ["eeg", "motion", "orientation"]] == [750, 300, 150]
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
    p = record_cli(sim.url, out, "--modules", "eeg,events", *(["--no-reconnect"] if ending == "server gone" else []))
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
            s.record(tmp_path / "again.h5", ALL, seconds=3)  # the recording's span; the replay takes 0.75 s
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


@pytest.mark.parametrize("act, error", [
    ("record", "cannot write {tmp}/nosuch/out.h5: no such file or directory"),
    ("load", "cannot read {tmp}/nosuch/out.h5: no such file or directory"),
    ("load text", "{tmp}/notes.txt is not a recording: it is not an HDF5 file"),
    ("replay", "cannot read {tmp}/nosuch/out.h5: no such file or directory"),
])
def test_a_file_that_cannot_be_used_is_named_in_words(tmp_path, act, error):
    from zorvel_sdk.record import Recorder
    from zorvel_sdk.simulator.replay import replay_modules

    missing, text = tmp_path / "nosuch" / "out.h5", tmp_path / "notes.txt"
    text.write_text("not a recording")
    do = {"record": lambda: Recorder(scripted_session(), missing).start(), "load": lambda: zorvel_sdk.load(missing),
          "load text": lambda: zorvel_sdk.load(text), "replay": lambda: replay_modules(missing)}[act]
    with pytest.raises(OSError) as e:
        do()
    assert str(e.value) == error.format(tmp=tmp_path)


# A lone name given as a string is that module, not one module per letter.
@pytest.mark.parametrize("modules", [None, SCRIPTED_MODULE, [SCRIPTED_MODULE]])
def test_updates_that_do_not_fit_their_timestamps_are_skipped(tmp_path, modules):
    from zorvel_sdk.record import Recorder

    rec = Recorder(scripted_session(), tmp_path / "out.h5", modules).start()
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


def free_port() -> int:
    """A loopback port with nothing listening on it."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("how", ["command line", "python"])
@pytest.mark.parametrize("overwrite", [False, True])
def test_an_existing_file_is_replaced_only_when_asked(tmp_path, how, overwrite):
    out = tmp_path / "out.h5"
    out.write_bytes(b"an earlier recording")
    sim = Simulator().start_in_thread()
    try:
        if how == "command line":
            p = record_cli(sim.url, out, "--seconds", "0.5", "--modules", "motion", *(["--overwrite"] * overwrite))
            _, err = p.communicate(timeout=60)
            assert p.returncode == (0 if overwrite else 1), err
            if not overwrite:
                assert err == f"python -m zorvel_sdk.record: {out} exists: give another name, or --overwrite to " \
                              f"replace it\n"
        else:
            with Session(sim.url) as s:
                if overwrite:
                    s.record(out, ["motion"], seconds=0.5, overwrite=True)
                else:
                    with pytest.raises(FileExistsError, match="overwrite"):
                        s.record(out, ["motion"], seconds=0.5)
    finally:
        sim.stop()
    if overwrite:
        assert len(read(out)["motion"]["timestamps"]) == 50
    else:
        assert out.read_bytes() == b"an earlier recording"


@pytest.mark.parametrize("tool", ["zorvel_sdk.record", "zorvel_sdk.lsl"])
@pytest.mark.parametrize("url, reason", [
    ("ws://127.0.0.1:{port}", "connection refused by 127.0.0.1:{port}"),
    ("127.0.0.1:{port}", 'invalid URL "127.0.0.1:{port}": expected ws://HOST:PORT[/PATH] or wss://...'),
])
def test_a_server_out_of_reach_is_named_with_the_reason(tmp_path, tool, url, reason):
    if tool == "zorvel_sdk.lsl":
        pytest.importorskip("pylsl")
    port = free_port()
    args = [str(tmp_path / "out.h5")] if tool == "zorvel_sdk.record" else []
    p = subprocess.run([sys.executable, "-m", tool, "--url", url.format(port=port), *args],
                       capture_output=True, text=True, timeout=60, env=ENV)
    assert (p.returncode, p.stderr) == (1, f"python -m {tool}: {reason.format(port=port)}\n")
    assert not (tmp_path / "out.h5").exists()


@pytest.mark.parametrize("seconds", ["0", "-5", "nan", "soon"])
def test_the_recorder_wants_a_positive_length(tmp_path, seconds):
    from zorvel_sdk.record import Recorder

    p = record_cli("ws://127.0.0.1:9", tmp_path / "out.h5", "--seconds", seconds)
    _, err = p.communicate(timeout=60)
    assert p.returncode == 2 and "argument --seconds:" in err, err
    if seconds != "soon":
        with pytest.raises(ValueError, match="seconds must be > 0"):
            Recorder(scripted_session(), tmp_path / "out.h5", seconds=float(seconds))
    assert not (tmp_path / "out.h5").exists()


def test_a_recording_of_given_length_holds_exactly_that_span_of_each_module(tmp_path):
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            s.record(tmp_path / "out.h5", ["eeg", "motion", "orientation", "events"], seconds=2.5)
    finally:
        sim.stop()
    rec = read(tmp_path / "out.h5")
    assert_consistent(rec)
    assert_streamed_exactly(rec)
    # By the samples' own timestamps: every sample within 2.5 s of the module's first, none beyond.
    assert {g: len(d["timestamps"]) for g, d in rec.items()} == {"eeg": 625, "motion": 250, "orientation": 125,
                                                                  "events": 5}


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a 2 MB file system of its own (a tmpfs: needs root, as in CI)."""
    where = tmp_path / "disk"
    where.mkdir()
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(where)], capture_output=True, text=True)
    if p.returncode:
        pytest.skip(f"cannot mount a small tmpfs here (needs root): {p.stderr.strip()}")
    yield where
    subprocess.run(["umount", "-l", str(where)], check=True)


def fast_module():
    """20,000 samples/s of four float64 fields, each value its sample's index: 800 kB/s to record."""
    from zorvel_sdk.simulator.server import SimModule, field_urn, live
    from zorvel_sdk.simulator.wire import Field

    def counting(rng, rate_us, n):
        for start in range(0, 1 << 40, n):
            yield [np.arange(start, start + n, dtype="f8") + k for k in range(4)]

    fields = [Field(field_urn("fast", f"v{k}"), f"v{k}", "", "Number", "Double") for k in range(4)]
    return SimModule("fast", 50, fields, live("fast", 50, 200, counting))


@pytest.mark.parametrize("free_space", ["known", "unknown"])
def test_a_full_disk_stops_the_recording_with_one_line_and_a_readable_file(small_disk, free_space):
    """Where the free space is known, no flush that might not fit is begun; where it is not,
    the first failed write ends the recording, and the file goes back to its last flush.
    Either way the file holds exactly what was sent up to then, and the process exits with
    status 1 (HDF5 crashed at exit on a file left half-written)."""
    out = small_disk / "out.h5"
    sim = Simulator(modules=[fast_module()]).start_in_thread()
    code = f"""
import sys
import zorvel_sdk.record as r
if {free_space == "unknown"}:
    r._free_bytes = lambda path: None
sys.exit(r.main(["--url", {sim.url!r}, {str(out)!r}, "--seconds", "30"]))
"""
    try:
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=ENV)
    finally:
        sim.stop()
    assert p.returncode == 1 and p.stdout == "", (p.returncode, p.stdout, p.stderr)
    assert len(p.stderr.splitlines()) == 1 and "the disk is full" in p.stderr, p.stderr
    rec = read(out)["fast"]
    assert_consistent({"fast": rec})
    kept = len(rec["timestamps"])
    assert f"(fast {kept})" in p.stderr and kept >= 20000  # a second at least, before the 2 MB were gone
    ts = rec["timestamps"].astype(np.int64)
    assert np.all(np.diff(ts) == 50)
    first = rec["v0"][0]
    for k in range(4):
        np.testing.assert_array_equal(rec[f"v{k}"], first + k + np.arange(kept))

def test_a_recording_goes_on_across_reconnections_and_lists_its_gaps(tmp_path):
    from faultproxy import FaultProxy
    from test_reconnect import check_stream

    sim = Simulator().start_in_thread()
    proxy = FaultProxy(sim.port)
    try:
        with Session(proxy.url, reconnect=True) as s:
            rec = s.record(tmp_path / "out.h5", ["eeg", "motion"])
            try:
                for fault in ("reset", "half_close", "refuse"):
                    n = len(s.events)
                    time.sleep(1.0)
                    proxy.fault(fault, 1.0)
                    deadline = time.monotonic() + 30
                    while [e.kind for e in s.events[n:]][-1:] != ["reconnected"]:
                        assert time.monotonic() < deadline
                        time.sleep(0.05)
                time.sleep(1.0)
            finally:
                rec.stop()
            gaps = s.gaps
    finally:
        proxy.stop()
        sim.stop()
    with h5py.File(tmp_path / "out.h5", "r") as f:
        for name, period in (("eeg", 4000), ("motion", 10000)):
            group = f[name]
            urn = group.attrs["urn"]
            recorded = [(int(g["before_us"]), int(g["after_us"])) for g in group["gaps"][...]]
            assert len(recorded) == 3 and recorded == [(g.before_us, g.after_us) for g in gaps if g.module == urn]
            assert all(r.decode().startswith("connection lost: ") for r in group["gaps"]["reason"])
            check_stream(group["timestamps"][...], gaps, urn, period)


def test_a_running_recorder_can_be_entered_as_a_context(tmp_path):
    """`with session.record(path) as r:` is how a user writes it: the recorder `record` returns
    is running already, and entering it must not start it (and open its file) again."""
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            with s.record(tmp_path / "out.h5", ["motion"]):
                time.sleep(0.5)
        rec = read(tmp_path / "out.h5")
        assert len(rec["motion"]["timestamps"]) > 0
    finally:
        sim.stop()
