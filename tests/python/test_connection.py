"""Connection, connect_websocket, the worker threads and the end signal."""

import gc
import os
import queue
import socket
import threading
import time
import weakref

import pytest
from conftest import WAIT, Queues, drain, end_signal, run_python

from zorvel_sdk import _sdk

FIELDS = ["url", "request_queue", "response_queue", "control_queue", "module_queue", "data_queue",
          "metadata_queue"]
NEW = "Connection.__new__() "


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestConnectionClass:
    def test_properties_return_the_url_and_the_stored_queues(self, queues):
        c = queues.connection("ws://h/x")
        assert c.url == "ws://h/x"
        for name, q in zip(FIELDS[1:], queues):
            assert getattr(c, name) is q
        for name in FIELDS:
            with pytest.raises(AttributeError):
                setattr(c, name, None)
        with pytest.raises(AttributeError):
            c.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(c)

    def test_keywords_in_any_order(self, queues):
        kw = dict(zip(FIELDS[1:], queues))
        c = _sdk.Connection(metadata_queue=kw.pop("metadata_queue"), url="u", **kw)
        assert c.metadata_queue is queues.metadata

    def test_repr_renders_url_quoted_and_queues_by_address(self, queues):
        c = queues.connection('ws://h/"x"\n')
        parts = [f'url: "ws://h/\\"x\\"\\n"'] + [f"{n}: Py({id(q):#x})" for n, q in zip(FIELDS[1:], queues)]
        assert repr(c) == "Connection { " + ", ".join(parts) + " }"

    @pytest.mark.parametrize(
        "args, kwargs, text",
        [
            ((), {}, NEW + "missing 7 required positional arguments: 'url', 'request_queue', "
             "'response_queue', 'control_queue', 'module_queue', 'data_queue', and 'metadata_queue'"),
            (("u", 1, 2, 3, 4, 5), {}, NEW + "missing 1 required positional argument: 'metadata_queue'"),
            (("u", 1, 2, 3, 4), {}, NEW + "missing 2 required positional arguments: 'data_queue' and "
             "'metadata_queue'"),
            (("u", 1, 2, 3, 4, 5, 6, 7), {}, NEW + "takes 7 positional arguments but 8 were given"),
            (("u", 1, 2, 3, 4, 5, 6), {"x": 1}, NEW + "got an unexpected keyword argument 'x'"),
            (("u", 1, 2, 3, 4, 5, 6), {"url": "v"}, NEW + "got multiple values for argument 'url'"),
            ((b"ws://h", 1, 2, 3, 4, 5, 6), {}, "argument 'url': 'bytes' object cannot be converted to 'PyString'"),
            ((None, 1, 2, 3, 4, 5, 6), {}, "argument 'url': 'NoneType' object cannot be converted to 'PyString'"),
        ],
    )
    def test_call_shape_and_conversion_errors(self, args, kwargs, text):
        with pytest.raises(TypeError) as e:
            _sdk.Connection(*args, **kwargs)
        assert str(e.value) == text

    def test_url_with_lone_surrogate_raises_the_encoding_error(self):
        with pytest.raises(UnicodeEncodeError):
            _sdk.Connection("ws://\ud800", 1, 2, 3, 4, 5, 6)

    @pytest.mark.parametrize(
        "args, kwargs, text",
        [
            ((), {}, "connect_websocket() missing 1 required positional argument: 'connection'"),
            ((1, 2), {}, "connect_websocket() takes 1 positional arguments but 2 were given"),
            ((1,), {"connection": 1}, "connect_websocket() got multiple values for argument 'connection'"),
            ((), {"conn": 1}, "connect_websocket() got an unexpected keyword argument 'conn'"),
            (("ws://h",), {}, "argument 'connection': 'str' object cannot be converted to 'Connection'"),
        ],
    )
    def test_connect_websocket_argument_errors(self, args, kwargs, text):
        with pytest.raises(TypeError) as e:
            _sdk.connect_websocket(*args, **kwargs)
        assert str(e.value) == text


class TestEndSignal:
    def test_unreachable_server_ends_with_exactly_one_end_signal(self, queues):
        assert _sdk.connect_websocket(queues.connection(f"ws://127.0.0.1:{unused_port()}")) is None
        end_signal(queues)
        for q in queues[1:]:
            assert drain(q) == []
        queues.request.put(None)  # lets the request thread finish

    @pytest.mark.parametrize("url", ["wss://127.0.0.1:1/", "not a url", ""])
    def test_unusable_urls_end_quietly(self, queues, url):
        _sdk.connect_websocket(queues.connection(url))
        end_signal(queues)
        assert drain(queues.response) == []
        queues.request.put(None)

    def test_none_on_request_queue_gives_one_end_signal(self, queues):
        queues.request.put(None)
        _sdk.connect_websocket(connection=queues.connection())
        end_signal(queues)
        for q in queues[1:]:
            assert drain(q) == []

    def test_objects_other_than_messages_are_dropped_silently(self, queues):
        for item in ("text", b"bytes", 1, object()):
            queues.request.put(item)
        queues.request.put(None)
        _sdk.connect_websocket(queues.connection())
        end_signal(queues)
        deadline = time.monotonic() + WAIT
        while not queues.request.empty() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert queues.request.empty()

    def test_get_raising_ends_the_connection(self, queues, peer):
        called = threading.Event()

        class Raising:
            calls = 0

            def get(self, *args):
                Raising.calls += 1
                called.set()
                raise RuntimeError("boom")

        # A live server: the failing get() is the only cause of the ending.
        c = _sdk.Connection(peer.url, Raising(), *queues[1:])
        _sdk.connect_websocket(c)
        assert called.wait(WAIT)
        end_signal(queues)
        # The unreachable server may end the connection before the request thread first calls get().
        deadline = time.monotonic() + WAIT
        while Raising.calls == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert Raising.calls == 1
        assert c._end_reason == "the request queue failed: RuntimeError: boom"
        peer.wait_connection().wait_closed()

    def test_integers_as_queues_are_survived(self):
        c = _sdk.Connection("ws://127.0.0.1:9", 1, 2, 3, 4, 5, 6)
        assert _sdk.connect_websocket(c) is None

    def test_failing_put_does_not_stop_the_next_put(self, queues):
        class BadQueue:
            def put(self, item):
                raise ValueError("full")

        queues.request.put(None)
        c = _sdk.Connection("ws://127.0.0.1:9", queues.request, BadQueue(), 0, object(), queues.data, 0)
        _sdk.connect_websocket(c)
        assert queues.data.get(timeout=WAIT) is None

    def test_two_connections_on_one_connection_object_are_independent(self, queues):
        c = queues.connection()
        _sdk.connect_websocket(c)
        _sdk.connect_websocket(c)
        for q in (queues.response, queues.module, queues.data):
            assert [q.get(timeout=WAIT), q.get(timeout=WAIT)] == [None, None]
            assert drain(q) == []
        queues.request.put(None)
        queues.request.put(None)

    def test_many_connections_from_many_threads(self, queues):
        def connect():
            for _ in range(10):
                _sdk.connect_websocket(queues.connection())

        threads = [threading.Thread(target=connect) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT)
        for q in (queues.response, queues.module, queues.data):
            assert [q.get(timeout=WAIT) for _ in range(40)] == [None] * 40
        for _ in range(40):
            queues.request.put(None)


@pytest.mark.parametrize(
    "body",
    [
        # a live connection whose request thread still waits in get()
        "_sdk.connect_websocket(_sdk.Connection('ws://127.0.0.1:9', *qs))",
        # the end signal is being delivered while the interpreter exits
        "for _ in range(20): _sdk.connect_websocket(_sdk.Connection('ws://127.0.0.1:9', *qs))",
        # a queue whose put blocks for a while at exit
        """
class Slow(queue.Queue):
    def put(self, item):
        time.sleep(0.5)
for _ in range(3): _sdk.connect_websocket(_sdk.Connection('ws://127.0.0.1:9', qs[0], Slow(), 0, Slow(), Slow(), 0))
""",
        # items dropped by the request threads run Python code (a finalizer that
        # gives up the lock) while the interpreter finishes
        """
class Fin:
    def __del__(self):
        time.sleep(0.001)
for _ in range(20):
    q = [queue.Queue() for _ in range(6)]
    _sdk.connect_websocket(_sdk.Connection('ws://127.0.0.1:9', *q))
    q[0].put(Fin())
    q[0].put(None)
""",
    ],
)
def test_interpreter_exits_cleanly_with_live_connections(body):
    code = "import queue, time\nfrom zorvel_sdk import _sdk\nqs = [queue.Queue() for _ in range(6)]\n" + body + "\nprint('done')\n"
    p = run_python(code)
    assert (p.returncode, p.stdout, p.stderr) == (0, "done\n", "")


def test_a_forked_child_has_no_connections_and_exits_at_once():
    code = """
import os, queue, socket, threading, time
from zorvel_sdk import _sdk
server = socket.create_server(("127.0.0.1", 0))
qs = [queue.Queue() for _ in range(6)]
_sdk.connect_websocket(_sdk.Connection(f"ws://127.0.0.1:{server.getsockname()[1]}", *qs))
held, _ = server.accept()  # the handshake stays unanswered: the parent's threads wait
held.settimeout(10)
request = b""
while not request.endswith(b"\\r\\n\\r\\n"):
    request += held.recv(4096)

def settled():
    tasks = [t for t in os.listdir("/proc/self/task") if int(t) != threading.get_native_id()]
    states = []
    for t in tasks:
        with open(f"/proc/self/task/{t}/stat") as f:
            states.append(f.read().rsplit(")", 1)[1].split()[0])
    return all(s == "S" for s in states)

# Forked once every worker thread sleeps: a sanitizer's allocator takes no lock
# around fork, and a thread caught inside it would leave the child's copy locked.
deadline, quiet = time.monotonic() + 10, 0
while quiet < 3 and time.monotonic() < deadline:
    quiet = quiet + 1 if settled() else 0
    time.sleep(0.01)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    # The module still works in the child.
    mine = [queue.Queue() for _ in range(6)]
    _sdk.connect_websocket(_sdk.Connection("ws://127.0.0.1:9", *mine))
    assert mine[1].get(timeout=10) is None
else:
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), time.monotonic() - start < 1.0)
    qs[0].put(None)
    assert qs[1].get(timeout=10) is None
"""
    p = run_python(code)
    assert p.stdout == "0 True\n", p.stderr


def test_cycles_through_a_connection_are_collected():
    gc.collect()
    alive = []
    for _ in range(100):
        q = queue.Queue()
        q.put(_sdk.Connection("ws://h", q, q, q, q, q, q))  # a queue holding its own connection
        alive.append(weakref.ref(q))
    del q
    gc.collect()
    assert [r for r in alive if r() is not None] == []


def test_worker_threads_are_named_for_tools(session):
    """top -H, gdb and perf list a connection's threads by these names."""
    names = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            names.add(f.read().strip())
    assert {"zorvel-request", "zorvel-socket", "zorvel-response"} <= names
