"""The session API, the simulator, the demo, the stubs and the README's examples."""

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import run_python

import zorvel_sdk

from zorvel_sdk import TIMESTAMP_KEY, ConnectionClosed, RequestFailed, Session, _sdk
from zorvel_sdk.simulator import DEVICE_URN, Simulator, module_urn

ROOT = Path(__file__).resolve().parents[2]
# Subprocesses run elsewhere and must still find the package under test.
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                    os.environ.get("PYTHONPATH", "")]))


@pytest.fixture(scope="module")
def sim():
    s = Simulator().start_in_thread()
    yield s
    s.stop()


def test_requests_wait_for_their_own_answers(sim):
    with Session(sim.url) as s:
        announced = list(s.iter_modules(timeout=0.5))
        assert [m.urn for m in announced if isinstance(m, _sdk.Module)] == [
            module_urn(n) for n in ("eeg", "motion", "orientation", "events")]
        assert any(isinstance(m, _sdk.Plugin) for m in announced)
        assert s.list_devices() == [DEVICE_URN]
        assert s.subscribe(module_urn("motion")).urn == module_urn("motion")
        assert list(s.list_subscriptions()[DEVICE_URN][0].field_urns) == []
        with pytest.raises(RequestFailed, match="no such module"):
            s.subscribe(module_urn("nope"))
        assert s.list_metadata() == [module_urn("eeg")]
        s.metadata_subscribe(module_urn("eeg"))
        meta = [m for m in s.iter_metadata(timeout=0.5)]
        assert meta and json.loads(bytes(meta[-1].msg))["channels"] == 8
        assert s.command("digital_state").response_data.digital_mask == 15
        assert s.command("hello") == "unknown command: hello"
        urn, d = next(s.iter_data(timeout=2))
        assert urn == module_urn("motion") and d[TIMESTAMP_KEY].dtype == np.uint64
    assert s.closed
    with pytest.raises(ConnectionClosed):
        s.list_devices()


def test_the_simulator_keeps_its_rate(sim):
    seconds = 3.0
    with Session(sim.url) as s:
        s.subscribe(module_urn("eeg"))
        first = last = None
        samples = 0
        start = time.monotonic()
        for _, d in s.iter_data(timeout=2):
            ts = d[TIMESTAMP_KEY]
            if first is not None:
                assert ts[0] - last == 4000  # consecutive, no gap
            first = ts[0] if first is None else first
            last = ts[-1]
            samples += len(ts)
            if time.monotonic() - start >= seconds:
                break
        elapsed = time.monotonic() - start
    assert abs(samples / elapsed - 250) < 250 * 0.1  # loose here; the benchmark measures it precisely


def test_unreachable_and_closed_servers_raise_clearly():
    with Session("ws://127.0.0.1:9", timeout=2) as s:
        with pytest.raises(ConnectionClosed):
            s.list_devices()
    sim = Simulator().start_in_thread()
    s = Session(sim.url, timeout=2)
    s.list_devices()
    sim.stop()
    with pytest.raises(ConnectionClosed):
        for _ in range(50):
            s.list_devices()
            time.sleep(0.05)
    s.close()


def test_the_demo_runs_and_finds_no_loss(tmp_path):
    p = subprocess.run([sys.executable, "-m", "zorvel_sdk.demo", "--seconds", "2", "--plot", str(tmp_path / "eeg.png")],
                       capture_output=True, text=True, timeout=120, cwd=tmp_path, env=ENV)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "no sample was lost" in p.stdout
    assert "hub command 'versions' answered: Versions {" in p.stdout
    assert p.stderr == ""
    assert (tmp_path / "eeg.png").stat().st_size > 1000


def test_the_stubs_match_the_module(tmp_path):
    p = subprocess.run([sys.executable, "-m", "mypy.stubtest", "zorvel_sdk._sdk", "--mypy-config-file", "/dev/null"],
                       capture_output=True, text=True, timeout=300, cwd=tmp_path, env=ENV)
    assert p.returncode == 0, p.stdout + p.stderr


@pytest.mark.parametrize("index", range(2))
def test_the_readme_examples_run_as_written(index):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert len(blocks) == 2
    p = run_python(blocks[index], timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
