import queue
import subprocess
import sys
import textwrap
from typing import NamedTuple

import pytest

from zorvel_sdk import _sdk

# Every wait in the tests is bounded.
WAIT = 10.0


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
