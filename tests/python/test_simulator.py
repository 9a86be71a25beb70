"""The simulator streams what it announces: field subsets, slower rates, the plugin;
one device's samples to every client, through stalls and restarts; and its command
line fails and stops cleanly."""

import itertools
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk import TIMESTAMP_KEY, RequestFailed, Session, _sdk
from zorvel_sdk.simulator import Simulator, module_urn, wire, wsproto
from zorvel_sdk.simulator.server import BANDPASS_HZ, SimModule, _bandpass, default_modules, field_urn, live
from zorvel_sdk.simulator.wire import Field

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                    os.environ.get("PYTHONPATH", "")]))
EEG = default_modules()[0]
PLUGIN = default_modules()[-1]


@pytest.fixture(scope="module")
def sim():
    s = Simulator().start_in_thread()
    yield s
    s.stop()


def expected(module, samples: int) -> list:
    """The first `samples` samples a fresh stream of `module` sends, per field."""
    batches = []
    for b in module.batches(0):
        batches.append(b.values)
        if sum(len(v[0]) for v in batches) >= samples:
            break
    return [np.concatenate([b[i] for b in batches])[:samples] for i in range(len(module.fields))]


def receive(s: Session, urn: str, samples: int) -> dict:
    """Concatenated data of `urn` until `samples` samples arrived."""
    got: dict = {}
    for u, d in s.iter_data(timeout=5):
        if u != urn:
            continue
        for k, v in d.items():
            got.setdefault(k, []).append(v)
        if sum(len(t) for t in got[TIMESTAMP_KEY]) >= samples:
            return {k: np.concatenate(v) for k, v in got.items()}
    raise AssertionError(f"the stream of {urn} ended early")


@pytest.mark.parametrize("rate_us, step", [(0, 1), (4000, 1), (1000, 1), (9000, 2), (10000, 3), (12000, 3), (40000, 10)])
@pytest.mark.parametrize("fields", [[], [2, 5], [7]])
def test_a_subscription_streams_its_fields_at_its_rate(sim, fields, rate_us, step):
    urns = [EEG.fields[i].urn for i in fields]
    with Session(sim.url) as s:
        s.subscribe(EEG.urn, rate_us, urns)
        got = receive(s, EEG.urn, 25)
        announced = [m for m in s.iter_modules(timeout=0.3) if m.urn == EEG.urn]
    ts = got.pop(TIMESTAMP_KEY)
    assert set(got) == set(urns or [f.urn for f in EEG.fields])
    assert np.all(np.diff(ts.astype(np.int64)) == 4000 * step)
    want = expected(EEG, 25 * step)
    for i, f in enumerate(EEG.fields):
        if f.urn in got:
            np.testing.assert_array_equal(got[f.urn][:25], want[i][::step])
    # The client hears of the subset and the rate before the data it decodes with them.
    assert announced[-1].rate_us == 4000 * step
    assert [f.urn for f in announced[-1].fields] == (urns or [f.urn for f in EEG.fields])


def test_subscribing_again_changes_the_stream(sim):
    with Session(sim.url) as s:
        s.subscribe(EEG.urn, 0, [EEG.fields[1].urn])
        assert set(receive(s, EEG.urn, 10)) == {TIMESTAMP_KEY, EEG.fields[1].urn}
        s.subscribe(EEG.urn)
        for _, d in s.iter_data(timeout=5):
            if len(d) == 9:
                break
        nosuch = EEG.fields[0].urn + "x"
        with pytest.raises(RequestFailed, match=f"no such field in {EEG.urn}: {nosuch}"):
            s.request("Subscribe", sub=_sdk.Subscription(EEG.urn, 0, [nosuch], False))


def test_the_announced_plugin_streams_a_band_pass_of_the_eeg(sim):
    with Session(sim.url) as s:
        plugin = next(m for m in s.iter_modules(timeout=1) if isinstance(m, _sdk.Plugin))
        assert plugin.urn == module_urn("eeg.bandpass") and [f.urn for f in plugin.fields] == [
            f.urn for f in EEG.fields]
        assert s.subscribe(plugin.urn).urn == plugin.urn
        got = receive(s, plugin.urn, 50)
    assert np.all(np.diff(got[TIMESTAMP_KEY].astype(np.int64)) == 4000)
    want = expected(PLUGIN, 50)
    for i, f in enumerate(EEG.fields):
        np.testing.assert_array_equal(got[f.urn][:50], want[i])


@pytest.mark.parametrize("hz, gain", [(0.0, 0.0), (0.1, 0.0), (10.0, 1.0), (20.0, 1.0), (100.0, 0.0)])
def test_the_band_pass_keeps_its_band(hz, gain, monkeypatch):
    """Fed a pure tone instead of the EEG, the filter passes 1-40 Hz and stops the rest."""
    import zorvel_sdk.simulator.server as server

    def tone(rng, rate_us, n):
        for start in range(0, 10**9, n):
            t = (start + np.arange(n)) * rate_us * 1e-6
            yield [np.cos(2 * np.pi * hz * t).astype("f4")] * 8

    monkeypatch.setattr(server, "_eeg", tone)
    out = np.concatenate([v[0] for _, v in zip(range(250), _bandpass(None, 4000, 10))])
    settled = out[1500:]  # after 6 s
    assert BANDPASS_HZ == (1.0, 40.0)
    assert np.max(np.abs(settled)) == pytest.approx(gain, abs=0.1)


def run_simulator(*args: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "zorvel_sdk.simulator", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=ENV)


def test_a_port_in_use_is_one_line_and_a_failure():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        p = run_simulator("--port", str(taken.getsockname()[1]))
        out, err = p.communicate(timeout=60)
    assert p.returncode != 0
    assert out == "" and len(err.splitlines()) == 1 and "in use" in err, err


@pytest.mark.parametrize("port", ["99999", "-1"])
def test_a_port_out_of_range_is_one_line(port):
    p = run_simulator("--port", port)
    out, err = p.communicate(timeout=60)
    assert (p.returncode, out) == (2, "")
    assert err == f"python -m zorvel_sdk.simulator: --port must be 0 to 65535 (0: any free port), not {port}\n"


def test_the_default_port_taken_gives_a_free_one_and_says_so():
    """A simulator and a replay started together, neither told a port: the second one
    listens elsewhere and its lines say where."""
    from zorvel_sdk.simulator.__main__ import DEFAULT_PORT

    with socket.socket() as taken:
        try:
            taken.bind(("127.0.0.1", DEFAULT_PORT))
            taken.listen()
        except OSError:
            pass  # taken already, as wanted
        p = run_simulator()
        try:
            notice, ready = p.stdout.readline(), p.stdout.readline()
            url = ready.split()[-1]
            port = int(url.rsplit(":", 1)[1])
            assert port != DEFAULT_PORT
            assert notice == f"port {DEFAULT_PORT} is in use: listening on port {port} instead\n"
            assert ready == f"simulated device server on ws://127.0.0.1:{port}\n"
            with Session(url) as s:
                assert s.list_devices() == ["urn:zorvel.net/device/sim1"]
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=30)
        finally:
            p.kill()
    assert p.returncode == 0


def test_ctrl_c_stops_the_simulator_quietly():
    p = run_simulator("--port", "0")
    try:
        url = p.stdout.readline().split()[-1]
        with Session(url) as s:  # a client streaming while it stops
            s.subscribe(EEG.urn)
            next(s.iter_data(timeout=5))
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == 0 and err == "", err


@pytest.mark.parametrize("offset, ppm, jitter_ms", [(0.0, 0.0, 0.0), (3.5, 20000.0, 0.0), (-7200.0, -20000.0, 20.0)])
def test_the_device_clock_has_its_offset_drift_and_jitter(offset, ppm, jitter_ms):
    """Each update leaves when its last sample is taken, stamped by the device's clock: it
    never arrives before the host time at which that clock read its last timestamp, and
    (without jitter) soon after, at the start as after 1.6 s of a clock 2% fast or slow."""
    sim = Simulator(clock_offset=offset, clock_drift_ppm=ppm, jitter_ms=jitter_ms).start_in_thread()
    late = []
    try:
        with Session(sim.url) as s:
            s.subscribe(EEG.urn)
            for _, d in s.iter_data(timeout=5):
                late.append(time.time() - sim.host_time(int(d[TIMESTAMP_KEY][-1]) * 1e-6))
                if len(late) == 40:
                    break
    finally:
        sim.stop()
    assert sim.device_time(sim.clock_epoch + 10.0) == pytest.approx(sim.clock_epoch + 10.0 + offset + ppm * 1e-5)
    assert min(late) >= -1e-6
    soon = 0.010 + jitter_ms * 1e-3
    assert min(late[:10]) < soon and min(late[-10:]) < soon, late
    if jitter_ms:
        assert np.mean(late) > jitter_ms * 1e-3 / 4, late


def test_the_command_line_skews_the_clock_and_names_its_epoch():
    p = run_simulator("--port", "0", "--clock-offset", "3.5", "--clock-drift-ppm", "100", "--jitter-ms", "20")
    try:
        url = p.stdout.readline().split()[-1]
        clock = p.stdout.readline()
        with Session(url) as s:
            s.subscribe(EEG.urn)
            _, d = next(s.iter_data(timeout=5))
            now = time.time()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == 0 and err == "", err
    epoch = float(clock.split("epoch ")[1].split(",")[0])
    assert abs(epoch - time.time()) < 60 and "offset 3.5 s, drift 100 ppm, jitter 20 ms" in clock
    assert int(d[TIMESTAMP_KEY][-1]) * 1e-6 - now == pytest.approx(3.5, abs=0.5)


@pytest.mark.parametrize("flag, value", [("--jitter-ms", "-1"), ("--clock-drift-ppm", "-1e6"),
                                         ("--clock-offset", "nan"), ("--clock-epoch", "inf")])
def test_the_command_line_refuses_a_clock_it_cannot_run(flag, value):
    p = run_simulator("--port", "0", f"{flag}={value}")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 2 and out == "" and f"{flag} must be" in err, err


# -- one device, however many clients -----------------------------------------------

EVENTS = module_urn("events")


def take(s: Session, enough: dict) -> dict:
    """Each module's data, concatenated per key, once `enough[urn](samples, last timestamp)` holds for all."""
    chunks: dict = {u: [] for u in enough}
    counts, last = dict.fromkeys(enough, 0), dict.fromkeys(enough, -1)
    deadline = time.monotonic() + 20
    for urn, d in s.iter_data(timeout=5):
        assert time.monotonic() < deadline, "too slow"
        if urn in chunks:
            chunks[urn].append(d)
            counts[urn] += len(d[TIMESTAMP_KEY])
            last[urn] = int(d[TIMESTAMP_KEY][-1])
        if all(enough[u](counts[u], last[u]) for u in enough):
            return {u: {k: np.concatenate([np.asarray(c[k], dtype=object if isinstance(c[k], list) else None)
                                           for c in cs]) for k in cs[0]} for u, cs in chunks.items()}
    raise AssertionError("the stream ended early")


@pytest.mark.parametrize("rate_us, fields", [(0, []), (12000, [6, 1])])
def test_a_client_that_comes_later_gets_the_samples_the_first_one_gets(rate_us, fields):
    """Same timestamps, same values, same event numbers: its own fields and rate applied."""
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as first, Session(sim.url) as later:
            for urn in (EEG.urn, EVENTS):
                first.subscribe(urn)
            take(first, {EVENTS: lambda n, _: n >= 1})
            later.subscribe(EEG.urn, rate_us, [EEG.fields[i].urn for i in fields])
            later.subscribe(EVENTS)
            b = take(later, {EEG.urn: lambda n, _: n >= 50, EVENTS: lambda n, _: n >= 2})
            a = take(first, {u: lambda n, ts, u=u: ts >= b[u][TIMESTAMP_KEY][-1] for u in b})
    finally:
        sim.stop()
    assert set(b[EEG.urn]) == {TIMESTAMP_KEY, *[EEG.fields[i].urn for i in fields or range(8)]}
    assert np.all(np.diff(b[EEG.urn][TIMESTAMP_KEY].astype(np.int64)) == 4000 * (rate_us // 4000 or 1))
    for urn in b:
        at = np.searchsorted(a[urn][TIMESTAMP_KEY], b[urn][TIMESTAMP_KEY])
        for key, values in b[urn].items():
            assert list(a[urn][key][at]) == list(values), (urn, key)


def test_a_recorder_and_an_lsl_bridge_of_one_simulator_get_the_same_samples(pylsl, tmp_path):
    """The bridge starts a second after the recorder: each value it publishes is the one
    recorded for that instant, not the recording's first ones again."""
    from test_lsl import RUN, inlet, pull
    from test_record import read

    from zorvel_sdk.lsl import Bridge

    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as recording, Session(sim.url) as bridged:
            recorder = recording.record(tmp_path / "rec.h5", ["eeg"])
            try:
                take(recording, {EEG.urn: lambda n, _: n >= 250})
                with Bridge(bridged, ["eeg"], prefix=RUN + "one-device-"):
                    values, stamps = pull(inlet(pylsl, RUN + "one-device-eeg"), 250)
                    lsl_ahead = pylsl.local_clock() - time.time()
            finally:
                recorder.stop()
    finally:
        sim.stop()
    rec = read(tmp_path / "rec.h5")["eeg"]
    recorded = np.column_stack([rec[f.name] for f in EEG.fields])
    start = int(np.flatnonzero(np.all(recorded == values[0], axis=1))[0])
    np.testing.assert_array_equal(values, recorded[start:start + len(values)])
    # LSL carries host times: the bridge's stamp of that sample is when the device took it.
    taken = sim.host_time(int(rec["timestamps"][start]) * 1e-6)
    assert stamps[0] - lsl_ahead == pytest.approx(taken, abs=0.25)


def test_a_stall_holds_every_send_and_then_delivers_every_sample_on_its_grid():
    sim = Simulator().start_in_thread()
    reads, stamps, answered = [], [], []
    try:
        with Session(sim.url) as s:
            s.subscribe(EEG.urn)
            for _, d in s.iter_data(timeout=5):
                reads.append(time.monotonic())
                stamps.append(d[TIMESTAMP_KEY])
                if len(reads) == 5:
                    sim.stall(1.0)
                    stalled = time.monotonic()
                    asking = threading.Thread(target=lambda: answered.append((s.list_devices(), time.monotonic())))
                    asking.start()
                if len(reads) > 5 and reads[-1] > stalled + 1.5:
                    break
            asking.join(10)
    finally:
        sim.stop()
    ts = np.concatenate(stamps).astype(np.int64)
    assert np.all(ts % 4000 == 0) and np.all(np.diff(ts) == 4000)  # nothing lost, nothing stamped anew
    reads = np.array(reads)
    assert not np.any((reads > stalled + 0.05) & (reads < stalled + 0.95))
    # The backlog, a second's worth of updates, comes at once.
    assert np.sum((reads >= stalled + 0.95) & (reads < stalled + 1.15)) >= 20
    assert answered and answered[0][1] >= stalled + 0.95  # a request waits out the stall too


def test_a_client_that_does_not_read_is_dropped_and_holds_up_nobody():
    """A module of 10 MB/s: the client that never reads fills its socket, then its queue up
    to the bound, and is dropped, while a client that reads gets every update on time."""
    big = SimModule("big", 1000, [Field(field_urn("big", "x"), "x", "", "Tensor", "Float", (64, 40))],
                    live("big", 1000, 50, lambda rng, rate_us, n: itertools.repeat([np.zeros((n, 64, 40), "f4")])))
    sim = Simulator(modules=[big], max_backlog_bytes=4 << 20).start_in_thread()
    try:
        with socket.create_connection((sim.host, sim.port), timeout=5) as stuck, Session(sim.url) as s:
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stuck.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            subscribe = (struct.pack("<IQ", 0, 1) + b"1" + struct.pack("<IBI", 3, 1, 1) + wire.text(big.urn)
                         + struct.pack("<IQB", 0, 0, 0))
            stuck.sendall(wsproto.encode_frame(wsproto.BINARY, subscribe, mask=b"\x01\x02\x03\x04"))
            s.subscribe(big.urn)
            late, deadline = [], time.monotonic() + 20
            for _, d in s.iter_data(timeout=5):
                late.append(time.time() - sim.host_time(int(d[TIMESTAMP_KEY][-1]) * 1e-6))
                if len(sim.sessions) == 1:
                    break
                assert time.monotonic() < deadline, "the client that does not read was never dropped"
    finally:
        sim.stop()
    assert len(late) > 10 and max(late) < 0.5, late


@pytest.mark.parametrize("offset", [0.0, 0.042])
def test_a_simulator_started_again_with_the_printed_epoch_keeps_the_device_clock_and_its_grid(offset):
    """A clock 10% fast: a simulator that counted the drift from its own start instead
    would read some hundred milliseconds off. With the offset 42 ms later, it is 42 ms later."""
    ppm = 100000.0

    def first_sample(*args: str) -> tuple[str, int, float, float]:
        p = run_simulator("--port", "0", "--clock-drift-ppm", str(ppm), *args)
        try:
            url = p.stdout.readline().split()[-1]
            epoch = p.stdout.readline().split("epoch ")[1].split(",")[0]
            with Session(url) as s:
                before = time.time()
                s.subscribe(EEG.urn)
                after = time.time()
                _, d = next(s.iter_data(timeout=5))
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=30)
        finally:
            p.kill()
        return epoch, int(d[TIMESTAMP_KEY][0]), before, after

    epoch, *first = first_sample()
    again, *second = first_sample("--clock-epoch", epoch, "--clock-offset", str(offset))
    assert again == epoch

    def device_us(host: float, offset: float) -> float:
        return (host + offset + (host - float(epoch)) * ppm * 1e-6) * 1e6

    # The first sample is the first on the grid once subscribed.
    for (ts, before, after), off in ((first, 0.0), (second, offset)):
        assert ts % 4000 == 0
        assert device_us(before, off) - 1 <= ts < device_us(after, off) + 4000


def test_a_montage_names_the_electrodes_and_mne_places_them():
    pytest.importorskip("mne")
    sim = Simulator(montage="standard_1020").start_in_thread()
    try:
        with Session(sim.url) as s:
            d = s.describe("eeg")
            block = s.collect("eeg", seconds=1)
    finally:
        sim.stop()
    electrodes = ["F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2"]
    assert [c.label for c in d.channels] == electrodes and (d.cap, d.reference) == ("10-20", "Cz")
    montage = block.to_mne(d).get_montage()
    assert montage is not None and montage.ch_names == electrodes
    at = montage.get_positions()["ch_pos"]  # head coordinates: x to the right ear, y to the nose
    assert at["C3"][0] < 0 < at["C4"][0] and at["F3"][1] > at["C3"][1] > at["P3"][1] > at["O1"][1]


def test_the_command_line_stalls_now_and_then_and_names_the_electrodes():
    p = run_simulator("--port", "0", "--stall-every", "1", "--stall-for", "0.5", "--montage", "standard_1020")
    reads, stamps = [], []
    try:
        url = p.stdout.readline().split()[-1]
        p.stdout.readline()
        with Session(url) as s:
            labels = [c.label for c in s.describe("eeg").channels]
            s.subscribe(EEG.urn)
            for _, d in s.iter_data(timeout=5):
                reads.append(time.monotonic())
                stamps.append(d[TIMESTAMP_KEY])
                if reads[-1] - reads[0] > 2.5:
                    break
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == 0 and err == "", err
    assert labels[:2] == ["F3", "F4"] and "stall: sending nothing for 0.5 s\n" in out
    ts = np.concatenate(stamps).astype(np.int64)
    assert np.all(np.diff(ts) == 4000)
    assert np.max(np.diff(reads)) > 0.4
