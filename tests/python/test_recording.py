"""Reading a recording back: what load() reads and when, and a damaged file named as damaged.

The files here are made with h5py in the recorder's layout, then damaged by hand."""

import contextlib
import os
import resource
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk.errors import DamagedRecording

h5py = pytest.importorskip("h5py")
from zorvel_sdk.simulator.replay import replay_modules  # noqa: E402

EEG = "urn:zorvel.net/module/sim1/eeg"
EVENTS = "urn:zorvel.net/module/sim1/events"
DEVICE = "urn:zorvel.net/device/sim1"
N = 100
GIB2 = 2 ** 31


def column(group, name, values, dtype):
    ds = group.create_dataset(name, data=values, maxshape=(None, *np.shape(values)[1:]), chunks=True)
    ds.attrs.update({"urn": f"urn:zorvel.net/field/sim1/eeg/{name}", "name": name, "units": "uV",
                     "dtype": dtype})
    return ds


def make_recording(path):
    """Two modules (EEG: four Float channels; events: one Bytes field), the EEG's metadata and a marker."""
    with h5py.File(path, "w") as f:
        f.attrs.update({"start_time": "2026-01-01T00:00:00+00:00", "modules": ["eeg", "events"], "devices": [DEVICE]})
        eeg = f.create_group("eeg")
        eeg.attrs.update({"urn": EEG, "device_urn": DEVICE, "kind": "module", "rate_us": 4000})
        eeg.create_dataset("timestamps", data=np.arange(N, dtype="u8") * 4000, maxshape=(None,), chunks=True)
        for i in range(4):
            column(eeg, f"ch{i}", np.arange(N, dtype="f4") + i, "Number(Float)")
        eeg.attrs["fields"] = [f"ch{i}" for i in range(4)]
        events = f.create_group("events")
        events.attrs.update({"urn": EVENTS, "device_urn": DEVICE, "kind": "module", "rate_us": 500000})
        events.create_dataset("timestamps", data=np.array([8000], "u8"))
        marker = events.create_dataset("marker", (1,), h5py.vlen_dtype(np.uint8))
        marker[0] = np.frombuffer(b"blink", np.uint8)
        marker.attrs.update({"urn": "urn:zorvel.net/field/sim1/events/marker", "name": "marker", "units": "",
                             "dtype": "Bytes"})
        events.attrs["fields"] = ["marker"]
        blob = f.create_group("metadata").create_dataset("0", data=np.frombuffer(b'{"reference": "Cz"}', np.uint8))
        blob.attrs.update({"urn": EEG, "mime_type": "application/json"})
        f.create_dataset("markers", data=np.array([(4000, "stimulus")], [("device_us", "<i8"),
                                                                           ("text", h5py.string_dtype())]))


def never_written(parent, name, shape, chunks, attrs):
    """A dataset declaring `shape`, not one chunk of it stored; in place of `name`, with its attributes."""
    attrs = dict(parent[name].attrs, **attrs) if name in parent else attrs
    if name in parent:
        del parent[name]
    parent.create_dataset(name, shape, "u1" if name.isdigit() else "f4", chunks=chunks,
                          maxshape=(None, *shape[1:])).attrs.update(attrs)


def meta_2gib(f):
    never_written(f["metadata"], "0", (GIB2,), (1 << 20,), {})
    f.create_dataset("padding", data=np.zeros(1 << 17))  # a file of 1 MB


def dtype_of_ch0(text):
    def damage(f):
        f["eeg/ch0"].attrs["dtype"] = text
    return damage


def tensor_never_written(f):
    never_written(f["eeg"], "ch0", (0, 1000, 1000), (1, 1000, 1000), {"dtype": "Tensor(Float, [1000, 1000])"})


def ch3_2gib(f):
    never_written(f["eeg"], "ch3", (GIB2 // 4,), (1 << 16,), {})


def blob_elsewhere(f):
    outside = Path(f.filename).with_name("secret.bin")
    outside.write_bytes(b"not the recording's" * 10)
    del f["metadata/0"]
    f["metadata"].create_dataset("0", (19,), "u1", external=[(str(outside), 0, 19)]).attrs["urn"] = EEG


def drop(name):
    def damage(f):
        del f[name]
    return damage


def cut_short(f):
    """The file loses its second half once closed (a copy that stopped, a disk that filled)."""
    return lambda path: os.truncate(path, os.path.getsize(path) // 2)


def start_time(f):
    f.attrs["start_time"] = "yesterday"


def listed_without_group(f):
    f.attrs["modules"] = ["eeg", "events", "motion"]


def gaps_without_times(f):
    f["eeg"].create_dataset("gaps", data=np.array([(1, 2)], [("reason", "<i8"), ("other", "<i8")]))


@contextlib.contextmanager
def bounded(seconds=5.0, megabytes=100):
    """The block finishes within `seconds` and allocates under `megabytes` (NumPy's and Python's
    allocations as tracemalloc sees them; the process's peak resident size)."""
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    tracemalloc.start()
    start = time.monotonic()
    try:
        yield
    finally:
        elapsed = time.monotonic() - start
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - rss
    assert elapsed < seconds and peak < megabytes << 20 and grown < megabytes << 20, (elapsed, peak, grown)


READS = {
    "load": lambda rec: rec,
    "metadata": lambda rec: rec.metadata,
    "description": lambda rec: rec.modules["eeg"],
    "eeg": lambda rec: rec.samples["eeg"],
    "ch3": lambda rec: rec.samples["eeg"].columns["ch3"],
    "events": lambda rec: rec.events(),
    "gaps": lambda rec: rec.gaps,
}


@pytest.mark.parametrize("damage, read, error", [
    (meta_2gib, "metadata", "metadata blob 0 declares 2,147,483,648 bytes, of which the file stores 0"),
    (meta_2gib, "description", "metadata blob 0 declares 2,147,483,648 bytes, of which the file stores 0"),
    (blob_elsewhere, "metadata", "metadata blob 0 keeps its data in another file"),
    (dtype_of_ch0("Tensor(Float, [1000, 1000])"), "description",
     "module eeg's column ch0 is typed Tensor(Float, [1000, 1000]), but holds float32 samples of shape ()"),
    (dtype_of_ch0("Tensor(Float, [3000, 3000])"), "eeg",
     "module eeg's column ch0 is typed Tensor(Float, [3000, 3000]), but holds float32 samples of shape ()"),
    (dtype_of_ch0("Tensor(Float, [99999999999, 99999999999])"), "eeg", "module eeg's column ch0 is typed Tensor"),
    (dtype_of_ch0("Number(Half)"), "eeg", "module eeg's column ch0 has the unknown type 'Number(Half)'"),
    (tensor_never_written, "description",
     "module eeg's column ch0 declares samples of 4,000,000 bytes, more than the whole file ("),
    (ch3_2gib, "ch3", "module eeg's column ch3 declares 2,147,483,648 bytes, of which the file stores 0"),
    (drop("eeg/ch3"), "eeg", "module eeg has no column ch3"),
    (drop("eeg/timestamps"), "eeg", "module eeg has no timestamps"),
    (drop("events/marker"), "events", "module events has no column marker"),
    (listed_without_group, "events", "module motion is listed, but the file holds no group of it"),
    (start_time, "load", "its start time 'yesterday' is not a date"),
    (cut_short, "load", "it was cut short: it ends at byte "),
    (gaps_without_times, "gaps", "module eeg's gap table does not hold gaps (no field of name before_us)"),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_a_damaged_recording_is_named_as_damaged_in_bounded_time_and_memory(tmp_path, damage, read, error):
    path = tmp_path / "rec.h5"
    make_recording(path)
    with h5py.File(path, "a") as f:
        after = damage(f)
    if after:
        after(path)
    with bounded(), pytest.raises(DamagedRecording) as e:
        READS[read](zorvel_sdk.load(path))
    assert str(e.value).startswith(f"{path} is damaged: {error}") and e.value.path == str(path)
    assert e.value.module == (None if "module" not in error else error.split()[1].split("'")[0])


def test_a_recording_is_read_as_far_as_asked_and_a_damaged_part_stops_only_itself(tmp_path):
    path = tmp_path / "rec.h5"
    make_recording(path)
    with h5py.File(path, "a") as f:
        meta_2gib(f)
        ch3_2gib(f)
        drop("events/marker")(f)
    with bounded():
        rec = zorvel_sdk.load(path)
        eeg = rec.samples["eeg"]
        assert len(eeg) == N and list(eeg.columns) == ["ch0", "ch1", "ch2", "ch3"]
        for i in range(3):  # ch3 is never read for them
            np.testing.assert_array_equal(eeg.columns[f"ch{i}"], np.arange(N, dtype="f4") + i)
        assert rec.markers["text"] == ["stimulus"] and rec.gaps == {}
        for read in (lambda: eeg.columns["ch3"], lambda: eeg.to_array(), lambda: rec.metadata,
                     lambda: rec.samples["events"]):
            with pytest.raises(DamagedRecording):
                read()
    # The recording holds no open file: it may be written while the Recording lives.
    with h5py.File(path, "a") as f:
        f.attrs["note"] = "written meanwhile"
    np.testing.assert_array_equal(rec.samples["eeg"].columns["ch1"], np.arange(N, dtype="f4") + 1)


def test_a_sound_recording_reads_whole_and_replays(tmp_path):
    path = tmp_path / "rec.h5"
    make_recording(path)
    with h5py.File(path, "a") as f:  # repacked by deflate: 8 MB of zeros stored in about 8 kB
        del f["eeg/ch2"]
        packed = f["eeg"].create_dataset("ch2", data=np.zeros(1 << 21, "f4"), chunks=(1 << 18,), compression="gzip",
                                         compression_opts=9)
        packed.attrs.update(dict(f["eeg/ch1"].attrs, urn="urn:zorvel.net/field/sim1/eeg/ch2", name="ch2"))
    rec = zorvel_sdk.load(path)
    assert rec.metadata == {EEG: [{"reference": "Cz"}]} and rec.modules["eeg"].reference == "Cz"
    assert [c.label for c in rec.modules["eeg"].channels] == ["ch0", "ch1", "ch2", "ch3"]
    assert [(e.timestamp_us, e.text) for e in rec.events()] == [(4000, "stimulus"), (8000, "blink")]
    assert "eeg" in rec.samples and EEG in rec.samples and "motion" not in rec.samples
    np.testing.assert_array_equal(rec.samples[EEG].to_array()[:, 2:], [[0.0, i + 3.0] for i in range(N)])
    eeg, events = replay_modules(path)
    assert (eeg.urn, [f.name for f in eeg.fields], eeg.metadata) == (
        EEG, ["ch0", "ch1", "ch2", "ch3"], [("application/json", b'{"reference": "Cz"}')])
    assert [bytes(v) for b in events.batches(0) for v in b.values[0]] == [b"blink"]


def test_the_replay_command_line_names_the_damage(tmp_path):
    path = tmp_path / "c_meta_2gb_sparse.h5"
    make_recording(path)
    with h5py.File(path, "a") as f:
        meta_2gib(f)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                       os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-m", "zorvel_sdk.simulator", "--replay", str(path), "--port", "0"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert p.returncode == 1 and p.stderr.splitlines() == [
        f"python -m zorvel_sdk.simulator: cannot replay {path}: {path} is damaged: "
        "metadata blob 0 declares 2,147,483,648 bytes, of which the file stores 0"]
