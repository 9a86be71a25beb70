"""The client against independent WebSocket implementations: the websockets
library as a server, and the simulator against a client that fragments."""

import asyncio
import json
import logging
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from conftest import WAIT, Queues, end_signal

from zorvel_sdk import Session, _sdk
from zorvel_sdk.simulator import Simulator, module_urn
from zorvel_sdk.simulator.server import Field, SimModule, field_urn, live

websockets = pytest.importorskip("websockets")
from websockets.asyncio.client import connect  # noqa: E402
from websockets.asyncio.server import serve  # noqa: E402


class LoopThread:
    """An asyncio loop on its own thread; run() waits (bounded) for a coroutine."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coro, timeout: float = WAIT):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(WAIT)
        self.loop.close()


@pytest.fixture
def loop_thread():
    t = LoopThread()
    yield t
    t.stop()


def test_a_websockets_server_keeps_the_connection_through_its_pings_and_sees_close_1000(
        queues, loop_thread, caplog):
    seen = {}
    done = threading.Event()

    async def handler(ws):
        # The handler shape the library documents: ends quietly when the client closes cleanly.
        try:
            for _ in range(3):
                await asyncio.wait_for(await ws.ping(), WAIT)  # answered by the client
            await ws.send('{"Chat": "ready"}')
            seen["messages"] = [m async for m in ws]
        finally:
            seen["code"] = ws.close_code
            done.set()

    async def start():
        return await serve(handler, "127.0.0.1", 0, ping_interval=0.05, ping_timeout=2)

    caplog.set_level(logging.INFO, logger="websockets")
    server = loop_thread.run(start())
    try:
        port = server.sockets[0].getsockname()[1]
        c = queues.connection(f"ws://127.0.0.1:{port}/")
        _sdk.connect_websocket(c)
        assert queues.response.get(timeout=WAIT) == "ready"
        queues.request.put(_sdk.text_message("x" * 70_000))
        queues.request.put(None)
        end_signal(queues)
        assert done.wait(WAIT)
        assert (seen["code"], seen["messages"]) == (1000, ["x" * 70_000])
        assert c._end_reason == "closed by the client"
        assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    finally:
        server.close()
        loop_thread.run(server.wait_closed())


@pytest.fixture(scope="module")
def sim():
    s = Simulator().start_in_thread()
    yield s
    s.stop()


def test_the_simulator_answers_fragmented_requests(sim, loop_thread):
    rid = bytes(range(256)) * 20  # 5,120 bytes
    request = bytes(4) + len(rid).to_bytes(8, "little") + rid + bytes.fromhex("08000000 00")  # ListDevices

    async def ask():
        async with connect(sim.url, compression=None, max_size=None) as ws:
            await ws.send([request[i:i + 1000] for i in range(0, len(request), 1000)])  # six frames
            async for message in ws:
                if rid in message:
                    return True

    assert loop_thread.run(ask())


def test_the_simulator_answers_a_subscribe_with_many_fields():
    # 100 field URNs make a Subscribe of more than 4,096 bytes: one frame, answered.
    fields = [Field(field_urn("wide", f"ch{i:03d}"), f"ch{i:03d}", "uV", "Number", "Float") for i in range(100)]

    def signal(rng, rate_us, n):
        while True:
            yield [np.zeros(n, "f4") for _ in fields]

    sim = Simulator(modules=[SimModule("wide", 4000, fields, live("wide", 4000, 10, signal))]).start_in_thread()
    try:
        with Session(sim.url) as s:
            assert s.subscribe("wide", field_urns=[f.urn for f in fields]).urn == module_urn("wide")
            assert len(next(s.iter_data(timeout=WAIT))[1]) == 101  # every field and the timestamps
    finally:
        sim.stop()


class WebsocketsServer:
    """A websockets server on loopback running `handler`; records what each connection saw."""

    def __init__(self, loop_thread, handler, **options):
        self.loop_thread = loop_thread
        self.seen: list[dict] = []
        self.done = threading.Event()

        async def wrapped(ws):
            record = {"host": ws.request.headers.get("Host"), "path": ws.request.path}
            self.seen.append(record)
            try:
                await handler(ws)
            except websockets.ConnectionClosed:
                pass
            finally:
                record["code"] = ws.close_code
                self.done.set()

        async def start():
            return await serve(wrapped, "127.0.0.1", 0, **options)

        self.server = loop_thread.run(start())
        self.port = self.server.sockets[0].getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}/p?q=1"

    def stop(self) -> None:
        self.server.close()
        self.loop_thread.run(self.server.wait_closed())


async def read_until_closed(ws):
    async for _ in ws:
        pass


async def stream_at_full_speed(ws):
    while True:
        await ws.send('{"Chat": "' + "x" * 1000 + '"}')
        await asyncio.sleep(0)


async def stream_yielding_only_when_full(ws):
    # send() waits only once the socket is full: while the client reads as fast as this
    # writes, the server never reads, and sees the client's Close only if the client
    # lets the socket fill.
    while True:
        await ws.send('{"Chat": "' + "x" * 1000 + '"}')


@pytest.mark.parametrize("stream", [stream_at_full_speed, stream_yielding_only_when_full])
def test_a_websockets_server_sees_the_port_in_host_and_a_clean_close_while_it_streams(queues, loop_thread, stream):
    s = WebsocketsServer(loop_thread, stream)
    try:
        c = queues.connection(s.url)
        _sdk.connect_websocket(c)
        for _ in range(200):
            assert queues.response.get(timeout=WAIT).startswith("xxx")
        queues.request.put(None)
        end_signal(queues)
        assert s.done.wait(WAIT)
        assert s.seen == [{"host": f"127.0.0.1:{s.port}", "path": "/p?q=1", "code": 1000}]
        assert c._end_reason == "closed by the client"
    finally:
        s.stop()


EXITING_CLIENT = """
import queue, sys
from zorvel_sdk import _sdk
qs = [queue.Queue() for _ in range(6)]
c = _sdk.Connection(sys.argv[1], *qs)
_sdk.connect_websocket(c)
qs[0].put(_sdk.text_message("bye"))
if sys.argv[2] == "close":  # as Session.close() does: end, and wait for the end signal
    qs[0].put(None)
    assert qs[1].get(timeout=10) is None
"""


@pytest.mark.parametrize("ending, code", [("close", 1000), ("exit", 1001)])
def test_a_program_that_ends_at_once_still_closes_cleanly(loop_thread, ending, code):
    # A program that closes (or just ends) and exits at once: the server sees a
    # proper close every time, not a dropped connection.
    s = WebsocketsServer(loop_thread, read_until_closed)
    try:
        for run in range(5):
            done = subprocess.run([sys.executable, "-c", EXITING_CLIENT, s.url, ending],
                                  capture_output=True, text=True, timeout=60)
            assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
            deadline = time.monotonic() + WAIT
            while len(s.seen) <= run or "code" not in s.seen[run]:
                assert time.monotonic() < deadline
                time.sleep(0.01)
            assert s.seen[run]["code"] == code
    finally:
        s.stop()


def test_keepalive_keeps_a_quiet_websockets_server(queues, loop_thread):
    s = WebsocketsServer(loop_thread, read_until_closed, ping_interval=None)
    try:
        c = queues.connection(s.url)
        _sdk._connect_websocket(c, keepalive=0.4)
        time.sleep(1.6)  # pinged about every 0.2 s, answered by the library
        assert c._end_reason is None
        queues.request.put(None)
        end_signal(queues)
        assert s.done.wait(WAIT)
        assert s.seen[0]["code"] == 1000
    finally:
        s.stop()


CHAT = '{"Chat": "' + "x" * 1000 + '"}'


def stream_then_close(url: str) -> str:
    """Connects, takes 200 chats from a server streaming them, closes; the end reason."""
    qs = Queues(*(queue.Queue() for _ in range(6)))
    c = qs.connection(url)
    _sdk.connect_websocket(c)
    for _ in range(200):
        assert qs.response.get(timeout=WAIT) == "x" * 1000
    qs.request.put(None)
    end_signal(qs)
    return c._end_reason


def test_an_aiohttp_server_sees_the_port_and_a_clean_close_while_it_streams(loop_thread):
    web = pytest.importorskip("aiohttp.web")
    seen: dict = {}
    done = threading.Event()

    async def handler(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        seen["url"] = str(request.url)

        async def pump():
            while not ws.closed:
                await ws.send_str(CHAT)
                await asyncio.sleep(0)

        task = asyncio.ensure_future(pump())
        async for _ in ws:
            pass
        task.cancel()
        seen["code"] = ws.close_code
        done.set()
        return ws

    async def start():
        app = web.Application()
        app.router.add_get("/p", handler)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        return runner, site._server.sockets[0].getsockname()[1]

    runner, port = loop_thread.run(start())
    try:
        assert stream_then_close(f"ws://127.0.0.1:{port}/p?q=1") == "closed by the client"
        assert done.wait(WAIT)
        assert seen == {"url": f"http://127.0.0.1:{port}/p?q=1", "code": 1000}
    finally:
        loop_thread.run(runner.cleanup())


@pytest.mark.parametrize("backend", ["websockets-sansio", "wsproto"])
def test_a_uvicorn_server_sees_the_port_and_a_clean_close_while_it_streams(loop_thread, backend):
    uvicorn = pytest.importorskip("uvicorn")
    pytest.importorskip(backend.split("-")[0])
    import socket

    seen: dict = {}
    done = threading.Event()

    async def app(scope, receive, send):  # a bare ASGI application
        if scope["type"] != "websocket":
            return
        await receive()  # the connect event
        await send({"type": "websocket.accept"})
        seen["host"] = dict(scope["headers"])[b"host"].decode()
        seen["target"] = (scope["path"], scope["query_string"])

        async def pump():
            try:
                while True:
                    await send({"type": "websocket.send", "text": CHAT})
                    await asyncio.sleep(0)
            except Exception:  # the client has gone
                pass

        task = asyncio.ensure_future(pump())
        while (event := await receive())["type"] != "websocket.disconnect":
            pass
        task.cancel()
        seen["code"] = event["code"]
        done.set()

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app, ws=backend, lifespan="off", log_level="warning"))

    async def start():
        return asyncio.ensure_future(server.serve(sockets=[listener]))

    serving = loop_thread.run(start())
    try:
        deadline = time.monotonic() + WAIT
        while not server.started:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert stream_then_close(f"ws://127.0.0.1:{port}/p?q=1") == "closed by the client"
        assert done.wait(WAIT)
        assert seen == {"host": f"127.0.0.1:{port}", "target": ("/p", b"q=1"), "code": 1000}
    finally:
        server.should_exit = True

        async def stopped():
            await serving

        loop_thread.run(stopped())
        listener.close()


def test_a_tornado_server_sees_the_port_and_a_clean_close_while_it_streams(loop_thread):
    pytest.importorskip("tornado")
    import tornado.web
    import tornado.websocket

    seen: dict = {}
    done = threading.Event()

    class Streamer(tornado.websocket.WebSocketHandler):
        def open(self):
            seen["host"] = self.request.host
            seen["uri"] = self.request.uri
            self.pump = asyncio.ensure_future(self.stream())

        async def stream(self):
            try:
                while True:
                    await self.write_message(CHAT)
            except tornado.websocket.WebSocketClosedError:
                pass

        def on_close(self):
            self.pump.cancel()
            seen["code"] = self.close_code
            done.set()

    async def start():
        server = tornado.web.Application([(r"/p", Streamer)]).listen(0, "127.0.0.1")
        return server, next(iter(server._sockets.values())).getsockname()[1]

    server, port = loop_thread.run(start())
    try:
        assert stream_then_close(f"ws://127.0.0.1:{port}/p?q=1") == "closed by the client"
        assert done.wait(WAIT)
        assert seen == {"host": f"127.0.0.1:{port}", "uri": "/p?q=1", "code": 1000}
    finally:
        async def stop():
            server.stop()

        loop_thread.run(stop())


@pytest.mark.long  # it builds the server first
def test_a_beast_server_sees_the_port_and_a_clean_close_while_it_streams(tmp_path):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("needs g++ and the Boost headers")
    server = tmp_path / "beast_stream"
    source = os.path.join(os.path.dirname(__file__), "servers", "beast_stream.cpp")
    # The sanitizer's runtime stays out of this program of its own.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, "-std=c++20", "-O1", "-o", str(server), source, "-pthread"], check=True, timeout=300,
                   env=env)
    p = subprocess.Popen([str(server)], stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = int(p.stdout.readline())
        assert stream_then_close(f"ws://127.0.0.1:{port}/p?q=1") == "closed by the client"
        out, _ = p.communicate(timeout=WAIT)
    finally:
        p.kill()
    assert out == f"host=127.0.0.1:{port} target=/p?q=1 code=1000\n"


# Its send loop yields only when the socket is full (as stream_yielding_only_when_full).
def test_a_node_ws_server_sees_the_port_and_a_clean_close_while_it_streams():
    node = shutil.which("node") or shutil.which("nodejs")
    modules = next((d for d in ("/usr/share/nodejs", "/usr/lib/nodejs") if os.path.isdir(os.path.join(d, "ws"))), None)
    if not node or not modules:
        pytest.skip("Node's ws is not installed (Debian: node-ws)")
    script = os.path.join(os.path.dirname(__file__), "servers", "ws_stream.js")
    # The sanitizer runtime preloaded for our extension is no business of Node's (it slowed it to a crawl).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    server = subprocess.Popen([node, script], stdout=subprocess.PIPE, text=True, env=dict(env, NODE_PATH=modules))
    lines: queue.Queue = queue.Queue()
    threading.Thread(target=lambda: [lines.put(json.loads(line)) for line in server.stdout], daemon=True).start()
    try:
        port = lines.get(timeout=WAIT)["port"]
        assert stream_then_close(f"ws://127.0.0.1:{port}/p?q=1") == "closed by the client"
        assert lines.get(timeout=WAIT) == {"host": f"127.0.0.1:{port}", "path": "/p?q=1"}
        assert lines.get(timeout=WAIT) == {"code": 1000}
    finally:
        server.kill()
        server.wait(WAIT)
        server.stdout.close()
