import contextlib
import os
import queue
import signal
import subprocess
import sys
import textwrap
from typing import NamedTuple

import pytest

from zorvel_sdk import _sdk

# Every wait in the tests is bounded.
WAIT = 10.0

# The tools keep a stop signal ignored if it was ignored when they started, as a job started in
# the background of a script has SIGINT ignored (and nohup SIGHUP). A suite started that way would
# hand that on to every tool it starts, and the tests that stop a tool with a signal would wait
# in vain: the tools these tests start get the signals as from a terminal.
for _name in ("SIGINT", "SIGTERM", "SIGHUP"):
    _number = getattr(signal, _name)
    if signal.getsignal(_number) is signal.SIG_IGN:
        signal.signal(_number, signal.default_int_handler if _name == "SIGINT" else signal.SIG_DFL)


def pytest_collection_modifyitems(config, items):
    """Tests marked `long` (soaks, fault storms, a real browser) run where ZORVEL_LONG_TESTS=1:
    `make check` and `make test` set it; the sanitizer and installed-package runs of the same
    suite leave it out, so CI runs each long test once."""
    import os

    if os.environ.get("ZORVEL_LONG_TESTS") == "1":
        return
    skip = pytest.mark.skip(reason="long test: runs with ZORVEL_LONG_TESTS=1 (make check)")
    for item in items:
        if "long" in item.keywords:
            item.add_marker(skip)


class Queues(NamedTuple):
    request: queue.Queue
    response: queue.Queue
    control: queue.Queue
    module: queue.Queue
    data: queue.Queue
    metadata: queue.Queue

    def connection(self, url: str = "ws://127.0.0.1:9") -> "_sdk.Connection":
        return _sdk.Connection(url, *self)


@pytest.fixture
def queues() -> Queues:
    return Queues(*(queue.Queue() for _ in range(6)))


def drain(q: queue.Queue, settle: float = 0.2) -> list:
    """Whatever else arrives on `q` within `settle` seconds."""
    out = []
    while True:
        try:
            out.append(q.get(timeout=settle))
        except queue.Empty:
            return out


def end_signal(qs: Queues) -> None:
    """Asserts the end signal arrives: one None on the response, module and data queues."""
    for q in (qs.response, qs.module, qs.data):
        item = q.get(timeout=WAIT)
        while item is not None:
            item = q.get(timeout=WAIT)


def run_python(code: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter; returns the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def peer():
    from peer import Peer

    p = Peer()
    yield p
    p.stop()


class Session(NamedTuple):
    queues: Queues
    peer_conn: object  # peer.PeerConnection
    connection: object = None  # the _sdk.Connection

    def put(self, item) -> None:
        self.queues.request.put(item)


@pytest.fixture
def session(queues, peer):
    """A connection to the test peer, open; closed at the end if still open."""
    connection = queues.connection(peer.url)
    _sdk.connect_websocket(connection)
    conn = peer.wait_connection()
    yield Session(queues, conn, connection)
    queues.request.put(None)


@pytest.fixture(scope="session")
def pylsl():
    """pylsl, imported only after checking that LSL keeps to this machine."""
    import os

    cfg = os.environ.get("LSLAPICFG")
    if not cfg or not os.path.isfile(cfg):
        pytest.fail("LSLAPICFG must name the loopback-only LSL configuration (make test sets it)")
    try:
        import pylsl
    except ImportError:
        pytest.skip("pylsl is not installed (pip install zorvel_sdk[lsl])")
    return pylsl


class ScriptedSession:
    """Just enough of a Session for the recorder and the bridge (zorvel_sdk._interface.SessionLike):
    one announced module and a scripted stream of data updates, then the end of the connection."""

    url = "ws://scripted"
    end_reason = None
    gaps: list = []

    def __init__(self, module, updates):
        self.modules = {module.urn: module}
        self.closed = False
        self._updates = queue.Queue()
        for u in [*updates, None]:
            self._updates.put(u)

    def subscribe(self, urn):
        pass

    def list_devices(self):
        return [m.device_urn for m in self.modules.values()]

    def list_metadata(self):
        return []

    def metadata_subscribe(self, urn):
        pass

    def iter_metadata(self, timeout=None):
        return iter(())

    def iter_data(self, timeout=None):
        return self

    def get(self, timeout):
        """Like the Session's reader: the next update, None after `timeout`, StopIteration at the end."""
        try:
            item = self._updates.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is None:
            self.closed = True
            raise StopIteration
        return self.module_urn, item

    def close(self):
        pass

    @property
    def module_urn(self):
        return next(iter(self.modules))


SCRIPTED_MODULE = "urn:zorvel.net/module/d/m"
SCRIPTED_NUMBER, SCRIPTED_TENSOR = "urn:zorvel.net/field/d/m/v", "urn:zorvel.net/field/d/m/r"


def scripted_session() -> ScriptedSession:
    """A module with a number and a 2x2 tensor field; two good updates of two samples
    around three whose columns do not fit their timestamps."""
    import numpy as np

    from zorvel_sdk import TIMESTAMP_KEY

    fields = [_sdk.Field(SCRIPTED_NUMBER, "v", "V", "Number(Float)"),
              _sdk.Field(SCRIPTED_TENSOR, "r", "", "Tensor(Int16, [2, 2])")]

    def update(values=None, rot=None, drop=None):
        d = {TIMESTAMP_KEY: np.array([0, 1000], np.uint64),
             SCRIPTED_NUMBER: np.arange(2, dtype=np.float32) if values is None else values,
             SCRIPTED_TENSOR: np.zeros((2, 2, 2), np.int16) if rot is None else rot}
        d.pop(drop, None)
        return d

    updates = [update(), update(values=np.zeros(3, np.float32)), update(drop=SCRIPTED_NUMBER),
               update(rot=np.zeros((2, 3), np.int16)), update()]
    return ScriptedSession(_sdk.Module(SCRIPTED_MODULE, "urn:zorvel.net/device/d", 1000, fields), updates)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A test CA and server certificates signed by it (see certs.py)."""
    pytest.importorskip("cryptography")
    from certs import make_pki

    return make_pki(tmp_path_factory.mktemp("pki"))


def native_threads() -> int:
    """The native threads alive in this process (they are named zorvel-*)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        with contextlib.suppress(OSError), open(f"/proc/self/task/{task}/comm") as f:
            count += f.read().startswith("zorvel-")
    return count
