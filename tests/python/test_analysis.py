"""Channel descriptions, and a recording or a block of samples as MNE and pandas data."""

import asyncio
import datetime
import json
import time

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk import AsyncSession, Samples, Session, _sdk
from zorvel_sdk.channels import describe, describe_all, read_metadata, unit
from zorvel_sdk.simulator import Simulator
from zorvel_sdk.simulator.server import default_modules

ALL = [m.name for m in default_modules()]
EEG_URN = "urn:zorvel.net/module/sim1/eeg"


@pytest.mark.parametrize("text, si, scale, xdf", [
    ("uV", "V", 1e-6, "microvolts"), ("µV", "V", 1e-6, "microvolts"), ("microvolts", "V", 1e-6, "microvolts"),
    ("mV", "V", 1e-3, "millivolts"), ("V", "V", 1.0, "volts"), ("m/s^2", "m/s^2", 1.0, "m/s^2"),
    ("g", "g", 1.0, "g"), ("", "", 1.0, ""), ("furlongs", "furlongs", 1.0, "furlongs")])
def test_units_keep_the_servers_text_and_give_the_si_scale(text, si, scale, xdf):
    u = unit(text)
    assert (u.text, u.si, u.xdf) == (text, si, xdf) and u.scale == pytest.approx(scale)


@pytest.fixture(scope="module")
def live():
    """What the simulator announces: its modules and their metadata."""
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            modules = dict(s.modules)
            metadata = read_metadata(s, list(modules))
            # The session's own word, a plugin's rate included (its Plugin has none).
            assert (s.describe("eeg.bandpass").rate_hz, s.describe("eeg").reference) == (250.0, "Cz")
            with pytest.raises(ValueError, match="eeg.bandpas'.*known.*eeg.bandpass"):
                s.describe("eeg.bandpas")
            expected = s.describe("eeg")

        async def described() -> object:
            async with AsyncSession(sim.url) as a:
                return await a.describe("eeg")

        got = asyncio.run(described())  # the asyncio face's word is the same
        same = lambda d: (d.content_type, d.rate_us, d.reference, d.cap, [(c.label, c.type) for c in d.channels])  # noqa: E731
        assert same(got) == same(expected)
    finally:
        sim.stop()
    return modules, metadata


@pytest.mark.parametrize("name, content, rate_us, channels, ctype, reference, cap", [
    ("eeg", "EEG", 4000, 8, "EEG", "Cz", "10-20"),
    ("eeg.bandpass", "EEG", 4000, 8, "EEG", None, None),   # a plugin: its source's type and rate
    ("motion", "MoCap", 10000, 3, "MoCap", None, None),
    ("orientation", "MoCap", 20000, 9, "MoCap", None, None),
    ("events", "Markers", 500000, 0, None, None, None)])
def test_descriptions_of_the_simulators_modules(live, name, content, rate_us, channels, ctype, reference, cap):
    modules, metadata = live
    assert list(metadata) == [EEG_URN]  # sent at connection and on request: each blob once
    d = describe_all(modules, metadata)[f"urn:zorvel.net/module/sim1/{name}"]
    assert (d.content_type, d.rate_us, len(d.channels), d.reference, d.cap) == (content, rate_us, channels,
                                                                                reference, cap)
    assert {c.type for c in d.channels} == ({ctype} if channels else set())
    assert (d.kind, d.source) == (("plugin", EEG_URN) if name == "eeg.bandpass" else ("module", None))


def test_a_plugins_rate_comes_from_the_source_its_configuration_names(live):
    modules, _ = live
    plugin = modules[EEG_URN + ".bandpass"]
    assert not hasattr(plugin, "rate_us")
    assert describe(plugin, modules).rate_us == 4000
    assert describe(plugin).rate_us == 0  # its source unknown: no rate rather than a guess
    # An EEG module's channels in other units (an accelerometer on the headset) are not EEG.
    eeg = _sdk.Module(EEG_URN, "d", 4000, [_sdk.Field("u/a", "Fz", "uV", "Number(Float)"),
                                            _sdk.Field("u/b", "acc", "m/s^2", "Tensor(Double, [3])")])
    d = describe(eeg, metadata=[b'{"config": {"reference": {"label": "A1"}, "montage": "10-10"}}'])
    assert [(c.label, c.type, c.mne_type) for c in d.channels] == [
        ("Fz", "EEG", "eeg"), ("acc[0]", "Misc", "misc"), ("acc[1]", "Misc", "misc"), ("acc[2]", "Misc", "misc")]
    assert (d.reference, d.cap) == ("A1", "10-10")


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording of every simulator module, and what a reader beside the recorder saw."""
    pytest.importorskip("h5py")
    path = tmp_path_factory.mktemp("rec") / "all.h5"
    sim = Simulator().start_in_thread()
    seen: dict[str, list] = {}
    try:
        with Session(sim.url) as s:
            reader = s.iter_data()  # joins before the recorder subscribes: sees every update it sees
            rec = s.record(path, ALL)
            try:
                rec.wait(1.2)
                mark = s.mark("stimulus")
                rec.wait(1.3)
            finally:
                rec.stop()
            deadline = time.monotonic() + 20
            while any(sum(len(u[zorvel_sdk.TIMESTAMP_KEY]) for u in seen.get(urn, [])) < n
                      for urn, n in rec.samples.items()):
                assert time.monotonic() < deadline, "the reader fell behind the recording"
                item = reader.get(1.0)
                if item is not None:
                    seen.setdefault(item[0], []).append(item[1])
            reader.close()
            fields = {urn: list(s.modules[urn].fields) for urn in seen}
    finally:
        sim.stop()
    assert mark.device_us is not None
    return path, {urn: Samples.from_updates(urn, fields[urn], seen[urn]) for urn in seen}, mark


def test_a_loaded_recording_holds_what_a_reader_saw(recording):
    path, seen, _ = recording
    rec = zorvel_sdk.load(path)
    assert rec.groups == ALL and set(rec.samples) == set(ALL)
    assert rec.devices == ["urn:zorvel.net/device/sim1"]
    assert rec.metadata == {EEG_URN: [{"montage": "10-20", "channels": 8, "reference": "Cz"}]}
    assert rec.start_time is not None and rec.start_time.tzinfo is not None
    assert rec.modules["eeg.bandpass"].rate_us == 4000 and rec.modules["eeg"].reference == "Cz"
    assert rec.markers["text"] == ["stimulus"] and len(rec.clock["device_us"]) and len(rec.clock_pieces["host"])
    import h5py

    with h5py.File(path, "r") as f:  # the recorder stores the plugin's rate, and what each module is
        assert [(f[g].attrs["rate_us"], f[g].attrs["content_type"]) for g in ALL] == [
            (4000, "EEG"), (10000, "MoCap"), (20000, "MoCap"), (500000, "Markers"), (4000, "EEG")]
    for name in ALL:
        block = rec.samples[name]
        assert rec.samples[block.module] is block  # by URN too, read once
        want = seen[block.module]
        n = len(block)
        assert n > 0, name
        np.testing.assert_array_equal(block.timestamps, want.timestamps[:n], err_msg=name)
        assert list(block.columns) == list(want.columns), name
        assert [f.urn for f in block.fields] == [f.urn for f in want.fields]
        for key, column in block.columns.items():
            if isinstance(column, list):
                assert column == want.columns[key][:n], (name, key)
            else:
                assert column.dtype == want.columns[key].dtype
                np.testing.assert_array_equal(column, want.columns[key][:n], err_msg=f"{name}/{key}")
    with pytest.raises(KeyError, match="'nosuch' is not in the recording; recorded modules: eeg, motion"):
        rec.samples["nosuch"]


def test_a_recording_becomes_an_mne_raw_and_exports_to_edf(recording, tmp_path):
    mne = pytest.importorskip("mne")
    pytest.importorskip("edfio")
    path, _, mark = recording
    rec = zorvel_sdk.load(path)
    raw = rec.to_mne("eeg")
    eeg = rec.samples["eeg"]
    assert raw.ch_names == [f"ch{i}" for i in range(8)] and raw.get_channel_types() == ["eeg"] * 8
    # The first sample's host time, by the recorded clock mapping.
    t0 = int(eeg.timestamps[0])
    assert raw.info["sfreq"] == 250.0
    assert raw.info["meas_date"].timestamp() == pytest.approx(rec.host_time(t0), abs=1e-6)
    assert abs(raw.info["meas_date"] - rec.start_time) < datetime.timedelta(seconds=2)
    assert all(ch["unit"] == mne.io.constants.FIFF.FIFF_UNIT_V for ch in raw.info["chs"])
    np.testing.assert_allclose(raw.get_data(), eeg.to_array().T.astype(np.float64) * 1e-6, rtol=1e-7)
    # Every marker of the events module inside the EEG's time, and Session.mark's, at its own time.
    events = rec.samples["events"]
    t_end = int(eeg.timestamps[-1])
    inside = sorted([(int(t), bytes(v).decode()) for t, v in zip(events.timestamps, events.columns["marker"])
                     if t0 <= t <= t_end] + [(mark.device_us, "stimulus")])
    assert len(inside) > 1 and [(a["description"]) for a in raw.annotations] == [text for _, text in inside]
    np.testing.assert_allclose(raw.annotations.onset, [(t - t0) / 1e6 for t, _ in inside], atol=1e-6)
    assert "reference Cz" in raw.info["description"]

    path = tmp_path / "eeg.edf"
    raw.crop(tmax=(len(raw.times) // 250 * 250 - 1) / 250)  # whole EDF records of a second
    raw.export(path, fmt="edf", verbose=False)
    back = mne.io.read_raw_edf(path, preload=True, verbose=False)
    data = raw.get_data()
    # 16-bit samples over the physical range (rounded to EDF's 8 characters): two steps of it at most.
    step = (data.max() - data.min()) / 65535
    assert back.ch_names == raw.ch_names and back.info["sfreq"] == 250.0
    np.testing.assert_allclose(back.get_data()[:, :data.shape[1]], data, rtol=0, atol=2 * step + 1e-12)
    assert [a["description"] for a in back.annotations] == [a["description"] for a in raw.annotations]


def block(names, units, timestamps, values):
    fields = [_sdk.Field(f"urn:zorvel.net/field/d/eeg/{n}", n, u, "Number(Float)") for n, u in zip(names, units)]
    columns = {n: np.asarray(v, np.float32) for n, v in zip(names, values)}
    return Samples(EEG_URN, np.asarray(timestamps, np.uint64), columns, fields)


def test_missing_samples_stay_in_their_place_as_nan_marked_bad_gap():
    pytest.importorskip("mne")
    t = 1_700_000_000_000_000 + 4000 * np.r_[0:100, 110:200]  # ten samples lost after the 100th
    b = block(["Fz", "Cz", "Pz"], ["uV"] * 3, t, [np.arange(190.0)] * 3)
    d = describe(_sdk.Module(EEG_URN, "d", 4000, b.fields), metadata=[{"montage": "10-20"}])
    raw = b.to_mne(d)
    data = raw.get_data()
    assert data.shape == (3, 200) and np.isnan(data[:, 100:110]).all()
    np.testing.assert_array_equal(data[0, 110:], np.arange(100.0, 190.0) * 1e-6)
    assert [(a["onset"], a["duration"], a["description"]) for a in raw.annotations] == [(0.4, 0.04, "BAD_gap")]
    assert raw.info["meas_date"] == datetime.datetime.fromtimestamp(t[0] / 1e6, datetime.timezone.utc)
    # The cap's label scheme names a standard montage: the channels get its positions.
    assert not np.isnan(np.array([ch["loc"][:3] for ch in raw.info["chs"]])).any()
    # Without a description: the rate from the timestamps, the type from the module's name.
    assert b.to_mne().info["sfreq"] == 250.0 and b.to_mne().get_channel_types() == ["eeg"] * 3


def test_samples_go_to_their_place_by_time_and_hostile_metadata_is_not_json():
    pytest.importorskip("mne")
    t = 1_700_000_000_000_000 + 4000 * np.array([2, 0, 1, 3])  # the device clock stepped back once
    raw = block(["Fz"], ["uV"], t, [[2.0, 0.0, 1.0, 3.0]]).to_mne()
    np.testing.assert_array_equal(raw.get_data()[0], np.array([0.0, 1.0, 2.0, 3.0]) * 1e-6)
    deep = b"[" * 100000 + b"]" * 100000
    d = describe(_sdk.Module(EEG_URN, "d", 4000, []), metadata=[deep, b"\xff", b'{"reference": 5}'])
    assert d.reference is None and d.metadata == (deep, b"\xff", {"reference": 5})


@pytest.mark.parametrize("values, error", [
    ([], "holds no samples"), ([1.0], "no regular rate")])
def test_blocks_mne_cannot_take_are_refused_by_name(values, error):
    pytest.importorskip("mne")
    with pytest.raises(ValueError, match=error):
        block(["Fz"], ["uV"], 1000 * np.arange(len(values)), [values]).to_mne()


def test_a_block_becomes_a_dataframe_indexed_by_time(recording):
    pd = pytest.importorskip("pandas")
    rec = zorvel_sdk.load(recording[0])
    rot = rec.samples["orientation"]
    df = rot.to_pandas()
    assert list(df.columns) == [f"rotation[{i},{j}]" for i in range(3) for j in range(3)]
    np.testing.assert_array_equal(df.to_numpy(), rot.columns["rotation"].reshape(len(rot), 9))
    assert isinstance(df.index, pd.DatetimeIndex) and str(df.index.tz) == "UTC"
    np.testing.assert_array_equal(df.index.asi8 // 1000 if df.index.unit == "ns" else df.index.asi8,
                                  rot.timestamps.astype(np.int64))
    events = rec.samples["events"].to_pandas()
    assert list(events["marker"]) == rec.samples["events"].columns["marker"]
