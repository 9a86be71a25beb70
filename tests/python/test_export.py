"""A recording written again in the field's formats and read back by the field's readers: XDF
through pyxdf, BIDS through mne-bids; each with a gap (the server restarted) and markers."""

import json

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

pytest.importorskip("h5py")


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Two stretches of EEG, events and orientation with a gap between them, and a marker in each;
    the device's clock 2 s ahead of the host's."""
    folder = tmp_path_factory.mktemp("export")
    sim = Simulator(clock_offset=2.0).start_in_thread()
    try:
        with Session(sim.url, reconnect=True) as s:
            recorder = s.record(folder / "rec.h5", ["eeg", "events", "orientation"])
            recorder.wait(1.0)
            s.mark("before")
            sim.stop()
            sim = Simulator(port=sim.port, clock_offset=2.0).start_in_thread()
            recorder.wait(1.0)
            s.mark("after")
            recorder.wait(0.3)
            recorder.stop()
    finally:
        sim.stop()
    rec = zorvel_sdk.load(folder / "rec.h5")
    assert rec.gaps["eeg"] and len(rec.markers["text"]) == 2
    return rec


def test_xdf_holds_every_sample_stamp_and_marker_of_the_recording(recording, tmp_path):
    pyxdf = pytest.importorskip("pyxdf")
    path = recording.to_xdf(tmp_path / "rec.xdf")
    streams, _ = pyxdf.load_xdf(path, synchronize_clocks=False, dejitter_timestamps=False)
    by = {s["info"]["name"][0]: s for s in streams}
    assert sorted(by) == ["eeg", "events", "gaps", "markers", "orientation"]

    def device_us(stream):
        return np.round(stream["time_stamps"] * 1e6).astype(np.uint64)

    eeg, rotation = recording.samples["eeg"], recording.samples["orientation"]
    assert np.array_equal(device_us(by["eeg"]), eeg.timestamps)
    assert np.array_equal(by["eeg"]["time_series"], eeg.to_array())
    assert np.array_equal(device_us(by["orientation"]), rotation.timestamps)
    assert np.array_equal(by["orientation"]["time_series"], rotation.columns["rotation"].reshape(len(rotation), 9))
    events = recording.samples["events"]
    assert np.array_equal(device_us(by["events"]), events.timestamps)
    assert [t[0] for t in by["events"]["time_series"]] == [b.decode() for b in events.columns["marker"]]
    assert [t[0] for t in by["markers"]["time_series"]] == ["before", "after"]
    assert np.array_equal(device_us(by["markers"]), recording.markers["device_us"].astype(np.uint64))
    gap = recording.gaps["eeg"][0]
    assert f"gap eeg {gap.before_us} {gap.after_us} us: " in [t[0] for t in by["gaps"]["time_series"]][0]
    # The XDF meta-data conventions, as the LSL bridge describes its outlets.
    info = by["eeg"]["info"]
    assert (info["type"], info["nominal_srate"], info["channel_format"]) == (["EEG"], ["250.0"], ["float32"])
    channel = info["desc"][0]["channels"][0]["channel"][0]
    assert (channel["label"], channel["unit"], channel["type"]) == (["ch0"], ["microvolts"], ["EEG"])
    assert by["orientation"]["info"]["desc"][0]["channels"][0]["channel"][1]["label"] == ["rotation[0,1]"]
    # The clock offsets put every stream on the host's clock, as the recording maps it: pyxdf fits
    # one line through them where the recording's mapping is piecewise (its first pieces catch up
    # with a fit that a busy machine held up), so the two agree to a few ms, not exactly.
    synced, _ = pyxdf.load_xdf(path, dejitter_timestamps=False)
    eeg_synced = next(s for s in synced if s["info"]["name"][0] == "eeg")
    assert np.abs(eeg_synced["time_stamps"] - eeg.host_seconds).max() < 5e-3


def test_xdf_names_a_module_it_does_not_have(recording, tmp_path):
    with pytest.raises(KeyError, match="'motion' is not in the recording"):
        recording.to_xdf(tmp_path / "rec.xdf", ["eeg", "motion"])


def test_bids_round_trip_through_mne_bids(recording, tmp_path):
    mne_bids = pytest.importorskip("mne_bids")
    pytest.importorskip("pybv")
    path = recording.to_bids(tmp_path / "bids", subject="01", session="a", task="rest", run=1)
    raw = recording.to_mne("eeg")
    back = mne_bids.read_raw_bids(path, verbose=False)
    assert back.ch_names == raw.ch_names and back.get_channel_types() == raw.get_channel_types()
    assert back.info["sfreq"] == raw.info["sfreq"] and back.info["meas_date"] == raw.info["meas_date"]
    assert np.abs(back.get_data() - raw.get_data()).max() < 1e-9  # float32 microvolts
    # events.tsv keeps onsets to the sample: each marker and the gap within one sample period.
    got, want = ([(a["description"], a["onset"], a["duration"]) for a in r.annotations] for r in (back, raw))
    assert [g[0] for g in got] == [w[0] for w in want] and {"before", "after", "BAD_ACQ_SKIP"} <= {g[0] for g in got}
    assert np.allclose([g[1:] for g in got], [w[1:] for w in want], atol=1 / raw.info["sfreq"])
    channels = (path.directory / path.copy().update(suffix="channels", extension=".tsv").basename).read_text()
    assert "ch0\tEEG\tµV" in channels
    sidecar = json.loads(path.copy().update(suffix="eeg", extension=".json").fpath.read_text())
    assert sidecar["Manufacturer"] == "Zorvel" and sidecar["RecordingType"] == "discontinuous"
    assert sidecar["ZorvelModule"] == recording.samples["eeg"].module
    with pytest.raises(FileExistsError):
        recording.to_bids(tmp_path / "bids", subject="01", session="a", task="rest", run=1)
