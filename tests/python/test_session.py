"""The session API, the simulator, the demo, the stubs and the README's examples."""

import concurrent.futures
import json
import logging
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import WAIT, run_python

import zorvel_sdk

from zorvel_sdk import TIMESTAMP_KEY, ConnectionClosed, RequestFailed, Session, _sdk
from zorvel_sdk.simulator import DEVICE_URN, Simulator, module_urn, wire, wsproto
from zorvel_sdk.simulator.server import field_urn, parse_request
from zorvel_sdk.simulator.wire import Field, Module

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
        with pytest.raises(RequestFailed, match="hub command 'hello' failed: unknown command: hello"):
            s.command("hello")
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


@pytest.fixture
def silent_port():
    """A port that accepts TCP connections and never answers the upgrade."""
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield listener.getsockname()[1]


@pytest.mark.parametrize("url, reason", [
    ("ws://127.0.0.1:9", "connection refused by 127.0.0.1:9"),
    ("wss://127.0.0.1:9", "connection refused by 127.0.0.1:9"),
    ("127.0.0.1:8765", 'invalid URL "127.0.0.1:8765": expected ws://HOST:PORT[/PATH] or wss://...'),
    ("forbidden", "handshake refused: HTTP 403 Forbidden"),
    ("ws://127.0.0.1:{silent}", "the connection was not open after 1 s"),
])
def test_a_session_that_cannot_connect_raises_when_made(url, reason, silent_port):
    import asyncio

    from peer import Peer

    from zorvel_sdk import AsyncSession

    peer = Peer(answer_handshake=b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    url = peer.url if url == "forbidden" else url.format(silent=silent_port)
    start = time.monotonic()
    with pytest.raises(ConnectionClosed) as e:
        Session(url, timeout=1)
    assert e.value.reason == reason and str(e.value).endswith(reason)
    assert time.monotonic() - start < 1 + WAIT

    async def enter() -> AsyncSession:
        s = AsyncSession(url, timeout=1)
        try:
            async with s:
                pass
        except ConnectionClosed as e:
            assert e.reason == reason
        return s

    s = asyncio.run(enter())
    peer.stop()
    assert s.closed and s.end_reason == reason and repr(s).endswith(f"ended: {reason})")
    for call in (s.session.list_devices, lambda: s.session.collect("eeg", seconds=1), lambda: s.modules["eeg"]):
        with pytest.raises((ConnectionClosed, KeyError), match=re.escape(reason)):
            call()
    assert len(s.modules) == 0 and "eeg" not in s.modules


def test_unreachable_and_closed_servers_raise_clearly():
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


def test_the_package_lists_every_tool_it_has():
    package = Path(zorvel_sdk.__file__).parent
    tools = {p.stem for p in package.glob("*.py") if p.stem != "__main__" and '__name__ == "__main__"' in p.read_text()}
    tools |= {p.parent.name for p in package.glob("*/__main__.py")}
    p = subprocess.run([sys.executable, "-m", "zorvel_sdk"], capture_output=True, text=True, timeout=60, env=ENV)
    assert p.returncode == 0 and p.stderr == ""
    assert set(re.findall(r"python -m zorvel_sdk\.(\w+)", p.stdout)) == tools == {"demo", "simulator", "record", "lsl",
                                                                                  "view"}


def test_the_stubs_match_the_module(tmp_path):
    p = subprocess.run([sys.executable, "-m", "mypy.stubtest", "zorvel_sdk._sdk", "--mypy-config-file", "/dev/null"],
                       capture_output=True, text=True, timeout=300, cwd=tmp_path, env=ENV)
    assert p.returncode == 0, p.stdout + p.stderr


def readme_examples() -> list[str]:
    """The Python examples of the README and of the guide (docs/guide: the site runs them too)."""
    pages = [ROOT / "README.md", *sorted((ROOT / "docs" / "guide").glob("*.md"))]
    return [b for page in pages for b in re.findall(r"```(?:python|\{runblock\})\n(.*?)```", page.read_text(), re.S)]


# A line of the LSL library's own log ("2026-01-01 12:00:00.000 (   0.1s) [thread] file.cpp:12   INFO| ..."):
# it reports an inlet reconnecting when its outlet closes first, which an example cannot order.
LSL_LOG = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \(.*\) \[.*\]\s+\S+:\d+\s+(INFO|WARN|ERR)\|")
# What an example needs beyond the package (optional extras): it runs wherever they are installed.
EXTRAS = {"mne_lsl": ["mne_lsl", "pylsl"], "to_mne(": ["mne", "h5py"], "to_pandas(": ["pandas"], ".record(": ["h5py"],
          ".export(": ["edfio"]}


@pytest.mark.parametrize("index", range(len(readme_examples())))
def test_the_readme_examples_run_as_written(index):
    import importlib.util

    blocks = readme_examples()
    assert len(blocks) >= 5
    for needle, modules in EXTRAS.items():
        for module in modules if needle in blocks[index] else ():
            if importlib.util.find_spec(module) is None:
                pytest.skip(f"the example needs {module}, an optional extra")
    p = run_python(blocks[index], timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    assert [line for line in p.stderr.splitlines() if not LSL_LOG.match(line)] == []  # but the LSL library's log


def mypy_env() -> dict:
    # From the source tree mypy is told where the package is; an installed one it finds
    # by itself (and refuses to be pointed at site-packages).
    home = Path(zorvel_sdk.__file__).resolve().parents[1]
    return ENV if home.name in ("site-packages", "dist-packages") else dict(ENV, MYPYPATH=str(home))


def test_the_readme_examples_pass_strict_type_checking(tmp_path):
    for i, block in enumerate(readme_examples()):
        (tmp_path / f"example_{i}.py").write_text(block)
    # The recorder and the bridge take any SessionLike: a Session must be one.
    (tmp_path / "example_interface.py").write_text(
        "from zorvel_sdk import Session\nfrom zorvel_sdk._interface import SessionLike\n\n\n"
        "def as_interface(s: Session) -> SessionLike:\n    return s\n")
    # MNE-LSL ships stubs without the marker that tells mypy to read them.
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-mne_lsl.*]\nignore_missing_imports = True\n")
    p = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--config-file", "mypy.ini", *sorted(
        str(f) for f in tmp_path.glob("example_*.py"))], capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env=mypy_env())
    assert p.returncode == 0, p.stdout + p.stderr


def test_the_stubs_carry_docstrings():
    import ast

    tree = ast.parse((Path(zorvel_sdk.__file__).parent / "_sdk.pyi").read_text())
    public = [n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef)) and not n.name.startswith("_")]
    assert len(public) == 17 and ast.get_docstring(tree)
    assert [n.name for n in public if not ast.get_docstring(n)] == []


def test_the_package_has_a_version():
    # The build takes the package's version from __version__ itself.
    assert 'input = "python/zorvel_sdk/__init__.py"' in (ROOT / "pyproject.toml").read_text()
    assert re.fullmatch(r"\d+\.\d+\.\d+", zorvel_sdk.__version__)


# -- against a scripted server ---------------------------------------------------

DEV = "urn:zorvel.net/device/d1"
MOD = "urn:zorvel.net/module/d1/eeg"
FIELD = "urn:zorvel.net/field/d1/eeg/ch0"


def update(first: int, n: int = 1) -> bytes:
    ts = np.arange(first, first + n, dtype=np.uint64)
    return wire.data(MOD, wire.store(ts, [wire.vector_column(ts.astype("f4"))]))


class Server:
    """The test peer acting as a device server: it announces modules, answers binary
    requests (except the methods in `ignore`) and records the hub commands it gets."""

    def __init__(self, peer, modules=((DEV, [Module(MOD, 4000, [Field(FIELD, "ch0")])]),), **session_args):
        self.ignore: set[str] = set()
        self.requests: list[tuple[bytes, str]] = []
        self.texts: list[str] = []
        self._stop = threading.Event()
        ready = threading.Event()

        def serve() -> None:  # a session opens only once the server has answered it
            self.conn = peer.wait_connection()
            for device, mods in modules:
                self.conn.send_binary(wire.module_update(device, mods))
            ready.set()
            self._answer()

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()
        self.session = Session(peer.url, **{"timeout": WAIT, **session_args})
        assert ready.wait(WAIT)

    def _answer(self) -> None:
        seen = 0
        while not self._stop.wait(0.002):
            for frame in self.conn.frames[seen:]:
                seen += 1
                if frame.opcode == wsproto.TEXT:
                    self.texts.append(frame.payload.decode())
                    continue
                if frame.opcode != wsproto.BINARY:  # the client's pings (keepalive)
                    continue
                rid, method, body = parse_request(frame.payload)
                self.requests.append((rid, method))
                if method in self.ignore:
                    continue
                reply = wire.body_list_devices([DEV]) if method == "ListDevices" else wire.body_empty()
                try:
                    self.conn.send_binary(wire.response(rid, True, reply))
                except ConnectionError:  # the test dropped the connection: nothing more to answer
                    return

    def wait_texts(self, n: int) -> list[str]:
        deadline = time.monotonic() + WAIT
        while len(self.texts) < n and time.monotonic() < deadline:
            time.sleep(0.002)
        return self.texts[:n]

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(WAIT)
        self.session.close()


@pytest.fixture
def server(peer):
    s = Server(peer)
    yield s
    s.stop()


def wait_until(condition) -> None:
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def in_thread(fn, *args, **kwargs) -> concurrent.futures.Future:
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(fn, *args, **kwargs)
    pool.shutdown(wait=False)
    return future


def test_commands_from_several_threads_get_their_own_answers(sim):
    with Session(sim.url) as s:
        def answer(text: str) -> object:
            try:
                return s.command(text)
            except RequestFailed as e:  # the simulator refuses what it does not know, naming it
                return str(e)

        def run(t: int) -> list[tuple[str, object]]:
            return [(f"t{t}-{i}", answer(f"t{t}-{i}")) for i in range(100)]

        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            results = [r for f in [pool.submit(run, t) for t in range(3)] for r in f.result(timeout=120)]
    assert len(results) == 300
    assert all(answer == f"hub command {sent!r} failed: unknown command: {sent}" for sent, answer in results)


def test_a_late_command_answer_never_reaches_the_next_caller(server):
    s = server.session
    with pytest.raises(TimeoutError, match="'first'"):
        s.command("first", timeout=0.2)
    # The earlier answer is still due: nothing is sent until it has come or the caller gives up.
    with pytest.raises(TimeoutError, match="earlier command"):
        s.command("second", timeout=0.2)
    third = in_thread(s.command, "third")
    assert server.wait_texts(1) == ["first"]
    server.conn.send_text(json.dumps({"Chat": "answer to first"}))
    assert server.wait_texts(2) == ["first", "third"]
    server.conn.send_text(json.dumps({"Chat": "answer to third"}))
    assert third.result(WAIT) == "answer to third"
    # A message no command waits for is nobody's answer.
    server.conn.send_text(json.dumps({"Chat": "unsolicited"}))
    s.list_devices()  # its answer comes after the chat message, so that one has been handled
    fourth = in_thread(s.command, "fourth")
    assert server.wait_texts(3)[-1] == "fourth"
    server.conn.send_text(json.dumps({"Chat": "answer to fourth"}))
    assert fourth.result(WAIT) == "answer to fourth"


def test_a_late_request_answer_is_not_taken_for_a_command_answer(server):
    server.ignore.add("Join")
    s = server.session
    with pytest.raises(TimeoutError, match="Join"):
        s.join(DEV, timeout=0.2)
    rid = next(r for r, m in server.requests if m == "Join")
    answer = in_thread(s.command, "hello")
    assert server.wait_texts(1) == ["hello"]
    server.conn.send_binary(wire.response(rid, True, wire.body_urn(DEV)))
    server.conn.send_text(json.dumps({"Chat": "hi"}))
    assert answer.result(WAIT) == "hi"


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.subscribe("nosuch"), ValueError, "unknown module 'nosuch'.*(eeg).*(motion)"),
    (lambda s: s.subscribe(""), ValueError, "unknown module ''"),
    (lambda s: s.subscribe("urn:zorvel.net/eeg"), ValueError, "unknown module"),
    (lambda s: s.subscribe("eeg", field_urns=["nope"]), ValueError, "unknown field 'nope'.*ch0, ch1"),
    (lambda s: s.subscribe("eeg", field_urns=[field_urn("motion", "x")]), ValueError, "unknown field"),
    (lambda s: s.subscribe("eeg", field_urns="ch0"), TypeError, "field_urns"),
    (lambda s: s.subscribe("eeg", rate_us=-1), ValueError, "rate_us"),
    (lambda s: s.subscribe(7), TypeError, "module must be a str"),
    (lambda s: s.unsubscribe("nosuch"), ValueError, "unknown module"),
    (lambda s: s.metadata_subscribe("nosuch"), ValueError, "unknown module"),
    (lambda s: s.join("nosuch"), ValueError, "not a URN"),
    (lambda s: s.request("Nonsense"), ValueError, "Nonsense"),
    (lambda s: s.collect("eeg"), ValueError, "seconds or samples"),
    (lambda s: s.collect("eeg", seconds=-1), ValueError, "seconds"),
    (lambda s: s.buffer("eeg", 0), ValueError, "seconds"),
    (lambda s: s.iter_data(timeout=0), ValueError, "timeout"),
    (lambda s: s.command("versions", timeout=-1), ValueError, "timeout"),
    (lambda s: s.modules["eg"], KeyError, "unknown module 'eg'; known modules: .*(eeg).*(motion)"),
])
def test_bad_arguments_raise_ordinary_errors_naming_the_value(sim, call, error, text):
    with Session(sim.url) as s:
        with pytest.raises(error, match=text):
            call(s)
        # The session is still usable afterwards.
        assert s.subscribe("eeg").urn == module_urn("eeg")
        assert s.subscribe("motion", field_urns=["x", field_urn("motion", "y")]).urn == module_urn("motion")


@pytest.mark.parametrize("args", [dict(timeout=0), dict(idle_timeout=-1), dict(max_backlog=0),
                                  dict(max_backlog=1.5), dict(timeout="5")])
def test_bad_session_settings_are_refused(args):
    with pytest.raises((ValueError, TypeError)):
        Session("ws://127.0.0.1:9", **args)


def test_the_announced_modules_are_known_from_the_first_look_up(sim):
    with Session(sim.url) as s:
        assert s.modules["eeg"].urn == module_urn("eeg")
        assert isinstance(s.modules["eeg.bandpass"], _sdk.Plugin)
        assert [short for short in map(lambda u: u.rsplit("/", 1)[-1], s.modules)] == [
            "eeg", "motion", "orientation", "events", "eeg.bandpass"]
        with pytest.raises(KeyError):
            s.modules["nosuch"]


def test_short_names_resolve_against_the_announced_modules(peer):
    other = "urn:zorvel.net/module/d2/eeg"
    server = Server(peer, modules=((DEV, [Module(MOD, 4000, [Field(FIELD, "ch0")]),
                                          Module("urn:zorvel.net/module/d1/motion", 10000, [])]),
                                   ("urn:zorvel.net/device/d2", [Module(other, 4000, [])])))
    try:
        s = server.session
        assert s.subscribe("motion").urn is None  # the scripted server answers with an empty body
        assert server.requests[-1][1] == "Subscribe"
        with pytest.raises(ValueError, match=f"ambiguous.*{MOD}.*{other}"):
            s.subscribe("eeg")
        assert s.modules[other].urn == other and s.modules["motion"].rate_us == 10000
        with pytest.raises(KeyError, match="several"):
            s.modules["eeg"]
        assert sorted(s.modules) == sorted([MOD, "urn:zorvel.net/module/d1/motion", other])
    finally:
        server.stop()


def test_a_bounded_backlog_drops_the_oldest_updates_and_counts_them(peer):
    server = Server(peer, max_backlog=100)
    try:
        s = server.session
        for i in range(1000):
            server.conn.send_binary(update(i))
        wait_until(lambda: s.dropped + s.backlog == 1000)
        assert (s.dropped, s.backlog) == (900, 100)
        got = [int(d[TIMESTAMP_KEY][0]) for _, d in s.iter_data(timeout=0.3)]
        assert got == list(range(900, 1000))
    finally:
        server.stop()


def test_every_reader_sees_every_update(server):
    s = server.session
    for i in range(10):
        server.conn.send_binary(update(i))
    wait_until(lambda: s.backlog == 10)
    first = s.iter_data(timeout=WAIT)  # takes over what waited while nobody read
    second = s.iter_data(timeout=WAIT)
    buffer = s.buffer("eeg", 3600)
    for i in range(10, 20):
        server.conn.send_binary(update(i))
    ts = lambda it, n: [int(next(it)[1][TIMESTAMP_KEY][0]) for _ in range(n)]  # noqa: E731
    assert ts(first, 20) == list(range(20))
    assert ts(second, 10) == list(range(10, 20))
    wait_until(lambda: len(buffer.latest()) == 10)  # it is filled after the iterators
    assert buffer.latest().timestamps.tolist() == list(range(10, 20))
    assert server.requests[-1][1] == "Subscribe"
    buffer.close()
    assert server.requests[-1][1] == "Unsubscribe"  # the buffer subscribed, so it unsubscribes
    # What the last iterator left unread waits for the next one.
    server.conn.send_binary(update(20))
    assert ts(second, 1) == [20]
    first.close()
    server.conn.send_binary(update(21))
    second.close()
    assert [int(d[TIMESTAMP_KEY][0]) for _, d in s.iter_data(timeout=0.3)] == [21]


def test_idle_timeout_ends_iteration_while_subscribed(peer, caplog):
    server = Server(peer, idle_timeout=0.3)
    try:
        s = server.session
        assert list(s.iter_data(timeout=0.5)) == []  # not subscribed: no limit
        list(s.iter_data(timeout=0.1))
        # Reading with nothing subscribed is said once, after a moment.
        wait_until(lambda: any("no module subscribed" in r.message for r in caplog.records))
        assert len([r for r in caplog.records if "no module subscribed" in r.message]) == 1
        s.subscribe("eeg")
        for i in range(3):
            server.conn.send_binary(update(i))
        got = []
        with pytest.raises(TimeoutError, match="no data .* for 0.3 s"):
            for _, d in s.iter_data():
                got.append(int(d[TIMESTAMP_KEY][0]))
        assert got == [0, 1, 2]
    finally:
        server.stop()


def test_the_end_of_a_connection_carries_its_reason(server, caplog):
    s = server.session
    data = s.iter_data()
    server.conn.drop()
    with pytest.raises(ConnectionClosed) as e:
        next(data)
    assert s.closed and s.end_reason and e.value.reason == s.end_reason and s.end_reason in str(e.value)
    with pytest.raises(ConnectionClosed, match=re.escape(s.end_reason)):
        s.list_devices()


def test_closing_ends_iteration_quietly_and_logs(sim, caplog):
    caplog.set_level(logging.INFO, logger="zorvel_sdk")
    with Session(sim.url) as s:
        s.subscribe("eeg")
        data = s.iter_data(timeout=WAIT)
        next(data)
    # What arrived before the end is still delivered, then the iteration just stops.
    assert {urn for urn, _ in data} <= {module_urn("eeg")} and s.end_reason == "closed by the client"
    messages = [r.getMessage() for r in caplog.records if r.name == "zorvel_sdk"]
    for expected in (f"connecting to {sim.url}", f"connected to {sim.url}", f"subscribed to {module_urn('eeg')}",
                     f"the connection to {sim.url} ended: closed by the client"):
        assert expected in messages


# -- collect and buffer against the simulator --------------------------------------

def test_collect_returns_exactly_the_window_with_every_column(sim):
    with Session(sim.url) as s:
        before = s.list_subscriptions()
        eeg = s.collect("eeg", seconds=2)
        assert len(eeg) == 500 and set(np.diff(eeg.timestamps).tolist()) == {4000}
        assert eeg.timestamps.dtype == np.uint64 and eeg.seconds.dtype == np.float64
        assert np.allclose(eeg.seconds, eeg.timestamps / 1e6)
        assert list(eeg.columns) == [f"ch{i}" for i in range(8)] and [f.name for f in eeg.fields] == list(eeg.columns)
        array = eeg.to_array()
        assert array.shape == (500, 8) and array.dtype == np.float32
        assert np.array_equal(array[:, 3], eeg.columns["ch3"])
        rotation = s.collect("orientation", samples=7)
        assert rotation.columns["rotation"].shape == (7, 3, 3) and rotation.to_array().shape == (7, 0)
        markers = s.collect(module_urn("events"), samples=2, seconds=60)
        assert markers.columns["marker"] == [b"marker 0", b"marker 1"]
        # It subscribed for its own use only.
        assert s.list_subscriptions() == before
        s.subscribe("motion")
        both = s.collect("motion", seconds=1, samples=30)
        assert len(both) == 30 and set(np.diff(both.timestamps).tolist()) == {10000}
        assert module_urn("motion") in [u.urn for v in s.list_subscriptions().values() for u in v]


@pytest.mark.parametrize("ending", ["server gone", "timeout"])
def test_collect_cut_short_hands_over_what_did_arrive(ending):
    sim = Simulator().start_in_thread()
    stopper = threading.Timer(1.0, sim.stop if ending == "server gone" else lambda: None)
    expected = ConnectionClosed if ending == "server gone" else TimeoutError
    try:
        with Session(sim.url, timeout=WAIT) as s:
            stopper.start()
            with pytest.raises(expected) as e:
                s.collect("eeg", seconds=30, timeout=None if ending == "server gone" else 1.0)
            partial = e.value.partial
            # The second or so before the end, in order and with no hole.
            assert 100 < len(partial) < 500 and set(np.diff(partial.timestamps).tolist()) == {4000}
            assert list(partial.columns) == [f"ch{i}" for i in range(8)]
    finally:
        stopper.join(WAIT)
        sim.stop()


def test_a_buffer_keeps_exactly_its_window(sim):
    with Session(sim.url) as s:
        with s.buffer("eeg", 5) as buffer:
            deadline = time.monotonic() + WAIT
            while len(buffer.latest()) < 300 and time.monotonic() < deadline:
                time.sleep(0.05)
            last = buffer.latest(seconds=1)
            assert len(last) == 250 and set(np.diff(last.timestamps).tolist()) == {4000}
            assert len(buffer.latest(samples=10)) == 10 and buffer.dropped == 0
