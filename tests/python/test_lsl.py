"""The LSL bridge, read back through pylsl inlets (loopback-only LSL configuration)."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import SCRIPTED_MODULE, scripted_session

import zorvel_sdk
from zorvel_sdk import Session
from zorvel_sdk._lsl_strings import pull_strings
from zorvel_sdk._lsl_time import WallToLsl
from zorvel_sdk.simulator import Simulator
from zorvel_sdk.simulator.server import default_modules

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                    os.environ.get("PYTHONPATH", "")]))
MODULES = {m.name: m for m in default_modules()}
# Streams are seen machine-wide: names unique to this run keep parallel runs apart.
RUN = f"{os.getpid()}-"


@pytest.fixture
def sim():
    s = Simulator().start_in_thread()
    yield s
    s.stop()


def inlet(pylsl, name: str):
    found = pylsl.resolve_byprop("name", name, 1, 10.0)
    assert len(found) == 1, f"no single LSL stream named {name}"
    return pylsl.StreamInlet(found[0], max_buflen=30)


def pull(inlet, samples: int) -> tuple[np.ndarray, np.ndarray]:
    """At least `samples` samples (values, timestamps), within a bounded time."""
    values, stamps = [], []
    deadline = time.monotonic() + 20
    while sum(map(len, values)) < samples:
        assert time.monotonic() < deadline, "the outlet stopped sending"
        chunk, ts = inlet.pull_chunk(timeout=1.0)
        if ts:
            values.append(np.array(chunk))
            stamps.append(np.array(ts))
    return np.concatenate(values), np.concatenate(stamps)


def sent(module, samples: int) -> list:
    """The first `samples` samples of a fresh simulator stream, per field."""
    out = []
    for b in module.batches(0):
        out.append(b.values)
        if len(out) * len(b.timestamps) >= samples:
            break
    return [v for b in out for v in b[0]] if module.fields[0].kind == "Bytes" else \
        np.column_stack([np.concatenate([b[i] for b in out]).reshape(-1, int(np.prod(f.shape or (1,))))
                         for i, f in enumerate(module.fields)])


def ours(stderr: str) -> list[str]:
    """Standard error without the LSL library's own log lines."""
    return [line for line in stderr.splitlines() if " INFO| " not in line]


def channels(info) -> list[tuple[str, str, str]]:
    ch, out = info.desc().child("channels").child("channel"), []
    while not ch.empty():
        out.append((ch.child_value("label"), ch.child_value("unit"), ch.child_value("type")))
        ch = ch.next_sibling()
    return out


def test_an_inlet_reads_the_eeg_exactly(pylsl, sim):
    from zorvel_sdk.lsl import Bridge

    eeg = MODULES["eeg"]
    with Session(sim.url) as s, Bridge(s, ["eeg"], prefix=RUN + "t1-") as bridge:
        assert bridge.outlet_names == [RUN + "t1-eeg"]
        i = inlet(pylsl, RUN + "t1-eeg")
        info = i.info(10.0)
        values, stamps = pull(i, 750)  # 3 s
    assert (info.type(), info.channel_count(), info.nominal_srate(), info.source_id()) == ("EEG", 8, 250.0, eeg.urn)
    assert info.channel_format() == pylsl.cf_float32
    assert channels(info) == [(f.name, "microvolts", "EEG") for f in eeg.fields]
    desc = info.desc()
    assert (desc.child("reference").child_value("label"), desc.child("cap").child_value("labelscheme")) == ("Cz", "10-20")
    acquisition = desc.child("acquisition")
    assert (acquisition.child_value("device_urn"), acquisition.child_value("module_urn")) == (eeg.device_urn, eeg.urn)
    # The inlet joined after the stream began: find where, then every value must match.
    want = sent(eeg, 20000)
    start = int(np.flatnonzero(want[:, 0] == values[0, 0])[0])
    np.testing.assert_array_equal(values, want[start:start + len(values)])
    # Spaced as the device spaced them, to within the clock mapping's slew (1% once settled).
    assert np.all(np.diff(stamps) > 0) and np.allclose(np.diff(stamps)[-250:], 0.004, rtol=0.011, atol=0)


def test_tensors_and_bytes_keep_their_values(pylsl, sim):
    from zorvel_sdk.lsl import Bridge

    with Session(sim.url) as s, Bridge(s, ["orientation", "events"], prefix=RUN + "t2-"):
        rot, events = inlet(pylsl, RUN + "t2-orientation"), inlet(pylsl, RUN + "t2-events")
        rot_info, ev_info = rot.info(10.0), events.info(10.0)
        values, _ = pull(rot, 20)
        markers, _ = pull(events, 2)
    assert rot_info.channel_count() == 9 and channels(rot_info)[1] == (
        "rotation[0,1]", "", "MoCap")
    want = sent(MODULES["orientation"], 10000)
    start = int(np.flatnonzero(np.all(want == values[0], axis=1))[0])
    np.testing.assert_array_equal(values, want[start:start + len(values)])
    assert (ev_info.type(), ev_info.channel_format(), ev_info.nominal_srate()) == ("Markers", pylsl.cf_string, 0.0)
    first = int(markers[0][0].split()[1])
    assert [m[0] for m in markers] == [f"marker {first + k}" for k in range(len(markers))]


@pytest.mark.parametrize("elements, fmt", [(["Float"], "float32"), (["Double", "Float"], "double64"),
                                           (["Uint8"], "int16"), (["Int16", "Int32"], "int32"),
                                           (["Float", "Int16"], "float32"), (["Float", "Int32"], "double64"),
                                           (["Uint64"], "double64"), (["Uint32", "Int16"], "int64")])
def test_channel_formats_hold_every_value(elements, fmt):
    from zorvel_sdk.lsl import channel_format

    assert channel_format(elements) == fmt


def test_the_command_line_publishes_every_module_until_stopped(pylsl, sim):
    p = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.lsl", "--url", sim.url, "--prefix", RUN + "t3-"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        names = {RUN + "t3-eeg": 8, RUN + "t3-motion": 3, RUN + "t3-orientation": 9, RUN + "t3-events": 1,
                 RUN + "t3-gaps": 1}  # a marker per stretch lost to a reconnection
        assert p.stdout.readline() == f"publishing {', '.join(names)}\n"
        for name, count in names.items():
            i = inlet(pylsl, name)
            assert i.info(10.0).channel_count() == count
            if not name.endswith("gaps"):
                pull(i, 1)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == 0 and ours(err) == [], err
    # The totals at the end, as the recorder gives them.
    assert re.fullmatch(r"published eeg \d+, motion \d+, orientation \d+, events \d+ samples\n", out), out


def test_the_command_line_fails_when_the_server_goes(pylsl):
    sim = Simulator().start_in_thread()
    p = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.lsl", "--url", sim.url, "--modules", "motion",
                          "--prefix", RUN + "t4-", "--no-reconnect"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        assert p.stdout.readline() == f"publishing {RUN}t4-motion\n"
        sim.stop()
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        sim.stop()
    assert p.returncode == 1 and len(ours(err)) == 1 and ours(err)[0].startswith("python -m zorvel_sdk.lsl: "), err


def test_unknown_modules_are_named(pylsl, sim):
    from zorvel_sdk.lsl import Bridge

    with Session(sim.url) as s:
        with pytest.raises(ValueError, match="module 'nosuch' is not announced; known modules: eeg, eeg.bandpass"):
            Bridge(s, ["nosuch"]).start()


def test_updates_that_do_not_fit_their_timestamps_are_skipped(pylsl):
    from zorvel_sdk.lsl import Bridge

    bridge = Bridge(scripted_session(), prefix=RUN + "t5-").start()
    assert bridge.wait(10)  # the scripted connection ends
    bridge.stop()
    assert bridge.samples == {SCRIPTED_MODULE: 4} and bridge.modules[SCRIPTED_MODULE].skipped == 3


def test_timestamps_and_markers_are_on_lsl_time_as_taken(pylsl):
    """Each sample's LSL timestamp is when the device took it (its clock 3.5 s ahead and
    100 ppm fast), on LSL's clock; a Session.mark goes out on the markers outlet at its time."""
    from zorvel_sdk.lsl import Bridge

    sim = Simulator(clock_offset=3.5, clock_drift_ppm=100.0).start_in_thread()
    try:
        with Session(sim.url) as s, Bridge(s, ["eeg", "events"], prefix=RUN + "t5-"):
            events, markers = inlet(pylsl, RUN + "t5-events"), inlet(pylsl, RUN + "t5-markers")
            markers.open_stream(10)  # an inlet receives what is pushed once it is connected
            taken: dict[str, int] = {}  # each event's text: its device timestamp, as this session sees it
            reader = s.iter_data(timeout=10)
            got: list = []
            deadline = time.monotonic() + 20
            while len(got) < 3 or not all(m[0] in taken for m in got):
                assert time.monotonic() < deadline, "the events did not arrive"
                item = reader.get(0.05)
                if item is not None and item[0].endswith("/events"):
                    taken[item[1]["urn:zorvel.net/field/sim1/events/marker"][0].decode()] = int(
                        item[1]["urn:zorvel.net/field/timestamp"][0])
                values, t = pull_strings(events, 0.0)
                if values is not None and time.time() - sim.clock_epoch > 3.0:
                    got.append((values[0].decode(), t))
            marker = s.mark("stimulus")
            (text,), stamp = pull_strings(markers, 10)
            text = text.decode()
            to_lsl = pylsl.local_clock() - time.time()
    finally:
        sim.stop()
    for text_, stamp_ in got:
        assert abs(stamp_ - (sim.host_time(taken[text_] * 1e-6) + to_lsl)) < 2e-3
    assert text == "stimulus" and abs(stamp - (marker.host_time + to_lsl)) < 1e-3


@pytest.mark.long  # four inlets resolving and filling two seconds each: about 20 s on a loaded machine
def test_mne_lsl_reads_every_numeric_outlet(pylsl, sim):
    """A client of the field reads each outlet as its own: the rate (a plugin's from its
    source), channel names, MNE types and units, and two seconds of data."""
    stream_lsl = pytest.importorskip("mne_lsl.stream")
    from mne._fiff.constants import FIFF

    from zorvel_sdk.lsl import Bridge

    numeric = {"eeg": (250.0, "eeg", (FIFF.FIFF_UNIT_V, FIFF.FIFF_UNITM_MU)),
               "eeg.bandpass": (250.0, "eeg", (FIFF.FIFF_UNIT_V, FIFF.FIFF_UNITM_MU)),
               "motion": (100.0, "misc", (FIFF.FIFF_UNIT_NONE, FIFF.FIFF_UNITM_NONE)),
               "orientation": (50.0, "misc", (FIFF.FIFF_UNIT_NONE, FIFF.FIFF_UNITM_NONE))}
    with Session(sim.url) as s, Bridge(s, [*numeric, "events"], prefix=RUN + "t6-"):
        streams = {name: stream_lsl.StreamLSL(bufsize=4, name=RUN + "t6-" + name) for name in numeric}
        try:
            for st in streams.values():
                st.connect(acquisition_delay=0.05, timeout=10)
            deadline = time.monotonic() + 20
            while any(streams[n].n_new_samples < 2 * sfreq for n, (sfreq, _, _) in numeric.items()):
                assert time.monotonic() < deadline, "an outlet sent less than two seconds"
                time.sleep(0.1)
            for name, (sfreq, kind, units) in numeric.items():
                st, module = streams[name], MODULES[name]
                labels = [f.name + (f"[{','.join(map(str, i))}]" if f.shape else "")
                          for f in module.fields for i in np.ndindex(*f.shape)]
                assert st.info["sfreq"] == sfreq, name
                assert st.ch_names == labels, name
                assert set(st.get_channel_types()) == {kind}, name
                assert set(st.get_channel_units()) == {units}, name
                data, ts = st.get_data(winsize=2)
                # Spacing is the device's, to within the clock mapping's slew.
                assert data.shape == (len(labels), int(2 * sfreq)), name
                assert np.allclose(np.diff(ts), 1 / sfreq, rtol=0.02), name
        finally:
            for st in streams.values():
                if st.connected:
                    st.disconnect()

def test_the_outlets_stay_open_across_a_reconnection_and_mark_the_gap(pylsl, sim):
    from faultproxy import FaultProxy

    from zorvel_sdk.lsl import Bridge

    proxy = FaultProxy(sim.port)
    try:
        with Session(proxy.url, reconnect=True) as s:
            bridge = Bridge(s, ["motion"], prefix=RUN + "t6-").start()
            try:
                motion, gaps = inlet(pylsl, RUN + "t6-motion"), inlet(pylsl, RUN + "t6-gaps")
                assert gaps.info(10.0).type() == "Markers"
                _, before = pull(motion, 20)
                gaps.open_stream(10.0)
                proxy.fault("reset")
                _, after = pull(motion, 50)
                values, stamp = pull_strings(gaps, 20)
                marker = [v.decode() for v in values or []]
            finally:
                bridge.stop()
            gap = s.gaps[0]
    finally:
        proxy.stop()
    assert marker == [f"gap motion {gap.before_us} {gap.after_us} us: {gap.reason}"]
    # The marker stands at the first sample after the gap, on the same clock as the samples.
    stamps = np.concatenate([before, after])
    assert np.min(np.abs(stamps - stamp)) < 1e-3 and np.all(np.diff(stamps) > 0)


class PairedClocks:
    """LSL's clock, and a wall clock 100 s ahead of it, both moved by hand. `late`
    delays the second wall-clock read of every pair, as a preemption between the
    reads does; `step` steps the wall clock."""

    def __init__(self):
        self.lsl, self.late, self.step, self.reads = 1000.0, 0.0, 0.0, 0

    def local_clock(self) -> float:
        return self.lsl

    def wall(self) -> float:
        self.reads += 1
        return self.lsl + 100.0 + self.step + (self.late if self.reads % 2 == 0 else 0.0)


@pytest.mark.parametrize("late, step, expected, tolerance", [
    (0.0, 0.0, -100.0, 1e-9),        # reads close together: the offset as it is
    (300e-6, 0.0, -100.0, 40e-6),    # every pair preempted: the chunk's stamps hardly move
    (0.0, 1.0, -101.0, 1e-9),        # the wall clock stepped: followed at once
])
def test_the_offset_to_lsl_time_survives_a_preempted_read_and_follows_a_step(late, step, expected, tolerance):
    c = PairedClocks()
    offset = WallToLsl(c.local_clock, c.wall)
    assert offset.offset() == pytest.approx(-100.0, abs=1e-9)
    c.lsl += 0.04  # the next chunk, 40 ms later
    c.late, c.step = late, step
    assert offset.offset() == pytest.approx(expected, abs=tolerance)
