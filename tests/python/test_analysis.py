"""Channel descriptions, and a recording or a block of samples as MNE and pandas data."""

import asyncio
import datetime
import json
import time

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk import AsyncSession, Gap, Samples, Session, _sdk, analysis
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


def read_as_far(reader, rec) -> dict[str, list]:
    """A reader's updates by module, until it has as many samples as the stopped recorder."""
    seen: dict[str, list] = {}
    deadline = time.monotonic() + 20
    while any(sum(len(u[zorvel_sdk.TIMESTAMP_KEY]) for u in seen.get(urn, [])) < n for urn, n in rec.samples.items()):
        assert time.monotonic() < deadline, "the reader fell behind the recording"
        item = reader.get(1.0)
        if item is not None:
            seen.setdefault(item[0], []).append(item[1])
    reader.close()
    return seen


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording of every simulator module, and what a reader beside the recorder saw."""
    pytest.importorskip("h5py")
    path = tmp_path_factory.mktemp("rec") / "all.h5"
    sim = Simulator().start_in_thread()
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
            seen = read_as_far(reader, rec)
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


def test_missing_samples_keep_their_place_as_one_acquisition_skip_each():
    pytest.importorskip("mne")
    t = 1_700_000_000_000_000 + 4000 * np.r_[0:100, 110:200]  # ten samples lost after the 100th
    b = block(["Fz", "Cz", "Pz"], ["uV"] * 3, t, [np.arange(190.0)] * 3)
    d = describe(_sdk.Module(EEG_URN, "d", 4000, b.fields), metadata=[{"montage": "10-20"}])
    raw = b.to_mne(d)
    data = raw.get_data()
    assert data.shape == (3, 200) and (data[:, 100:110] == 99e-6).all()  # the last value before the gap
    np.testing.assert_array_equal(data[0, 110:], np.arange(100.0, 190.0) * 1e-6)
    assert [(a["onset"], a["duration"], a["description"]) for a in raw.annotations] == [(0.4, 0.04, "BAD_ACQ_SKIP")]
    gap = np.isnan(raw.get_data(reject_by_annotation="NaN")[0])
    assert gap[100:110].all() and gap.sum() == 10
    assert raw.info["meas_date"] == datetime.datetime.fromtimestamp(t[0] / 1e6, datetime.timezone.utc)
    # The cap's label scheme names a standard montage: the channels get its positions.
    assert not np.isnan(np.array([ch["loc"][:3] for ch in raw.info["chs"]])).any()
    # Without a description: the rate from the timestamps, the type from the module's name.
    assert b.to_mne().info["sfreq"] == 250.0 and b.to_mne().get_channel_types() == ["eeg"] * 3
    # The gap a reconnection recorded is the same stretch: still one annotation, and a recorded gap
    # the grid cannot show (the next sample on time, or all of it outside the block) adds none.
    gaps = [Gap(EEG_URN, int(t[99]), int(t[100]), "lost"), Gap(EEG_URN, int(t[9]), int(t[10]), "lost"),
            Gap(EEG_URN, int(t[-1]), int(t[-1]) + 40000, "lost"), Gap(EEG_URN + "x", int(t[5]), int(t[8]), "")]
    with_gaps = Samples(EEG_URN, b.timestamps, b.columns, b.fields, gaps=gaps)
    assert with_gaps.gaps == gaps[:2]
    merged = analysis.to_mne(with_gaps, d, gaps=gaps)
    assert [(a["onset"], a["duration"]) for a in merged.annotations] == [(0.4, 0.04)]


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
    # The recorded clock mapping puts the index on host time; without one it is the device's.
    us = lambda index: index.asi8 // 1000 if index.unit == "ns" else index.asi8  # noqa: E731
    assert df.index.name == "host_time"
    np.testing.assert_array_equal(us(df.index), np.rint(rot.host_seconds * 1e6).astype(np.int64))
    bare = Samples(rot.module, rot.timestamps, rot.columns, rot.fields).to_pandas()
    assert bare.index.name == "device_time"
    np.testing.assert_array_equal(us(bare.index), rot.timestamps.astype(np.int64))
    events = rec.samples["events"].to_pandas()
    assert list(events["marker"]) == rec.samples["events"].columns["marker"]


# The device's clock is an hour and a bit behind the host's and runs 40 ppm fast.
OFFSET_S, DRIFT_PPM = -3725.25, 40.0


@pytest.fixture(scope="module")
def gapped(tmp_path_factory):
    """A recording with a gap (the connection refused for a second), and the live blocks
    a reader beside the recorder collected from the same session, with its clock and gaps."""
    pytest.importorskip("h5py")
    from faultproxy import FaultProxy

    path = tmp_path_factory.mktemp("gap") / "gap.h5"
    sim = Simulator(clock_offset=OFFSET_S, clock_drift_ppm=DRIFT_PPM).start_in_thread()
    proxy = FaultProxy(sim.port)
    try:
        with Session(proxy.url, reconnect=True) as s:
            reader = s.iter_data()
            rec = s.record(path, ["eeg", "events"])
            try:
                rec.wait(1.5)
                proxy.fault("refuse", 1.0)
                deadline = time.monotonic() + 30
                while [e.kind for e in s.events][-1:] != ["reconnected"]:
                    assert time.monotonic() < deadline
                    time.sleep(0.05)
                rec.wait(4.5)  # MNE's 1-40 Hz filter wants 3.3 s in one piece
            finally:
                rec.stop()
            seen = read_as_far(reader, rec)
            live = {urn: Samples.from_updates(urn, list(s.modules[urn].fields), seen[urn], s.clock, s.gaps)
                    for urn in seen}
    finally:
        proxy.stop()
        sim.stop()
    assert len(live[EEG_URN].gaps) == 1
    return path, live


def test_a_loaded_block_is_the_live_one(gapped):
    path, live = gapped
    rec = zorvel_sdk.load(path)
    for name in ("eeg", "events"):
        block = rec.samples[name]
        want = live[block.module]
        n = len(block)
        assert n > 0 and block.module == want.module
        np.testing.assert_array_equal(block.timestamps, want.timestamps[:n])
        assert [(f.urn, f.name, f.units, f.dtype) for f in block.fields] == [
            (f.urn, f.name, f.units, f.dtype) for f in want.fields]
        assert list(block.columns) == list(want.columns)
        for key, column in block.columns.items():
            if isinstance(column, list):
                assert column == want.columns[key][:n]
            else:
                assert column.dtype == want.columns[key].dtype
                np.testing.assert_array_equal(column, want.columns[key][:n])
        # The gap, as the session reported it, how far the clock stepped across it included.
        assert block.gaps == want.gaps and all(isinstance(g, Gap) for g in block.gaps)
        assert block.gaps[0].clock_step is not None and rec.gaps[name] == want.gaps
        # Host time by the recorded mapping is the session's, every piece of it: the live
        # clock goes on making pieces, from the newest device time it has seen on.
        assert block.clock is not None and block.clock.known
        early = block.timestamps < block.timestamps[-1] - 1_000_000
        np.testing.assert_allclose(block.host_seconds[early], want.host_seconds[:n][early], rtol=0, atol=1e-9)
        assert abs(np.median(block.host_seconds - block.seconds) + OFFSET_S) < 0.5
        np.testing.assert_array_equal(rec.host_time(block.timestamps), block.host_seconds)
        t = block.timestamps[0]
        assert isinstance(rec.host_time(int(t)), float) and isinstance(block.clock.to_host(t), float)
        assert rec.host_time(int(t)) == block.host_seconds[0] == block.clock.to_host(t)


def test_a_gap_is_one_acquisition_skip_that_filters_and_edf_export_respect(gapped, tmp_path):
    mne = pytest.importorskip("mne")
    pytest.importorskip("edfio")
    path, live = gapped
    rec = zorvel_sdk.load(path)
    raw = rec.to_mne("eeg")
    eeg = rec.samples["eeg"]
    (gap,) = eeg.gaps
    t0, sfreq = int(eeg.timestamps[0]), raw.info["sfreq"]
    skips = [(a["onset"], a["duration"]) for a in raw.annotations if a["description"] == "BAD_ACQ_SKIP"]
    assert skips == [pytest.approx(((gap.before_us - t0) / 1e6 + 1 / sfreq, (gap.after_us - gap.before_us) / 1e6
                                    - 1 / sfreq), abs=1e-9)]
    # Host time, as the index of to_pandas and as a live block gives it.
    assert raw.info["meas_date"].timestamp() == pytest.approx(eeg.host_seconds[0], abs=1e-6)
    live_raw = live[EEG_URN].to_mne()
    assert live_raw.info["meas_date"] == raw.info["meas_date"]
    assert [(a["onset"], a["duration"], a["description"]) for a in live_raw.annotations] == [
        (a["onset"], a["duration"], a["description"]) for a in raw.annotations if a["description"] == "BAD_ACQ_SKIP"]
    pd = pytest.importorskip("pandas")
    df = eeg.to_pandas()
    assert df.index[0] == pd.Timestamp(raw.info["meas_date"]) and df.index.name == "host_time"

    before = raw.get_data()
    raw.filter(1, 40, verbose=False)
    after = raw.get_data()
    assert np.isfinite(after).all()
    inside = np.zeros(len(raw.times), bool)
    first = round(skips[0][0] * sfreq)
    inside[first:first + round(skips[0][1] * sfreq)] = True
    assert (after[:, inside] == before[:, inside]).all() and not np.allclose(after[:, ~inside], before[:, ~inside])

    out = tmp_path / "gap.edf"
    raw.crop(tmax=(len(raw.times) // 250 * 250 - 1) / 250)  # whole EDF records of a second
    raw.export(out, fmt="edf", verbose=False)
    back = mne.io.read_raw_edf(out, preload=True, verbose=False)
    assert [(a["onset"], a["duration"]) for a in back.annotations if a["description"] == "BAD_ACQ_SKIP"] == [
        pytest.approx(skips[0], abs=1 / sfreq)]
    assert [a["description"] for a in back.annotations] == [a["description"] for a in raw.annotations]


@pytest.mark.parametrize("clock_step, want", [(None, None), (np.nan, None), (0.25, 0.25), (0.0, 0.0)])
def test_a_recorded_gap_says_how_far_the_clock_stepped_where_the_file_tells(gapped, tmp_path, clock_step, want):
    """The gap table with and without its `clock_step` column (seconds; NaN: not known)."""
    import shutil

    import h5py

    path = tmp_path / "copy.h5"
    shutil.copy(gapped[0], path)
    with h5py.File(path, "r+") as f:
        rows = f["eeg/gaps"][...]
        columns = [(n, rows.dtype[n]) for n in ("before_us", "after_us", "reason")]
        table = np.zeros(len(rows), columns + ([] if clock_step is None else [("clock_step", "<f8")]))
        for name, _ in columns:
            table[name] = rows[name]
        if clock_step is not None:
            table["clock_step"] = clock_step
        del f["eeg/gaps"]
        f["eeg"].create_dataset("gaps", data=table)
    rec = zorvel_sdk.load(path)
    (gap,) = rec.samples["eeg"].gaps
    assert gap.clock_step == want and rec.gaps["eeg"] == [gap]
    assert gap.reason.startswith("connection lost: ")


def test_a_recorded_mapping_is_the_chain_the_session_held():
    """Pieces in the order the recorder wrote them: one starting with another takes over from
    it; one starting before the newest (the device clock went back) replaces those after it."""
    from zorvel_sdk.recording import RecordedClock

    pieces = [(0, 100.0, 1.0), (1000, 101.0, 1.0), (1000, 102.0, 1.0), (3000, 105.0, 1.0), (2000, 110.0, 2.0)]
    clock = RecordedClock(*zip(*pieces))
    at = np.array([-1000, 500, 1500, 2500, 5000])
    want = [99.999, 100.0005, 102.0005, 110.001, 110.006]
    np.testing.assert_allclose(clock.to_host(at), want, rtol=0, atol=1e-9)
    assert [clock.to_host(int(t)) for t in at] == clock.to_host(at).tolist() and clock.known
    assert not RecordedClock([], [], []).known
