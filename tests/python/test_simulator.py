"""The simulator streams what it announces: field subsets, slower rates, the plugin;
and its command line fails and stops cleanly."""

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk import TIMESTAMP_KEY, RequestFailed, Session, _sdk
from zorvel_sdk.simulator import Simulator, module_urn
from zorvel_sdk.simulator.server import BANDPASS_HZ, _bandpass, default_modules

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
                                         ("--clock-offset", "nan")])
def test_the_command_line_refuses_a_clock_it_cannot_run(flag, value):
    p = run_simulator("--port", "0", f"{flag}={value}")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 2 and out == "" and f"{flag} must be" in err, err
