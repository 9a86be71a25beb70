"""A hub and readers that misbehave: each caller still gets its own answer, nothing stays
attached that nobody holds, and nothing hangs."""

import asyncio
import concurrent.futures
import contextlib
import gc
import itertools
import json
import os
import threading
import time
import uuid

import pytest
from conftest import WAIT, native_threads, run_python
from test_session import DEV, FIELD, MOD, Server, update, wait_until

from zorvel_sdk import ForkedSession, _sdk
from zorvel_sdk.aio import AsyncSession
from zorvel_sdk.simulator import Simulator, wire
from zorvel_sdk.simulator.wire import Field, Module


class Hub:
    """Answers each hub command the server receives with a Response carrying "echo: <command>",
    optionally after a progress report with the same id; `held` commands are answered only
    when released; `chatter` sends unsolicited chat every 10 ms."""

    def __init__(self, server: Server, progress: bool = False, chatter: bool = False):
        self.server = server
        self.progress = progress
        self.held: dict[str, threading.Event] = {}
        self.ids: dict[str, str] = {}
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._answer, daemon=True)]
        if chatter:
            self._threads.append(threading.Thread(target=self._chatter, daemon=True))
        for t in self._threads:
            t.start()

    def packet(self, kind: str, command: str) -> str:
        return json.dumps({kind: {"id": self.ids[command], "response_data": {"EegVersion": f"echo: {command}"}}})

    def _answer(self) -> None:
        seen = 0
        pending: list[str] = []
        while not self._stop.wait(0.001):
            texts = self.server.texts
            for command in texts[seen:]:
                seen += 1
                self.ids[command] = str(uuid.uuid4())
                if self.progress:
                    self.server.conn.send_text(self.packet("CmdProgress", command))
                pending.append(command)
            for command in list(pending):
                if command in self.held and not self.held[command].is_set():
                    continue
                pending.remove(command)
                self.server.conn.send_text(self.packet("Response", command))

    def _chatter(self) -> None:
        while not self._stop.wait(0.01):
            self.server.conn.send_text(json.dumps({"Chat": "battery at 80%"}))

    def stop(self) -> None:
        self._stop.set()
        for t in self._threads:
            t.join(WAIT)


@pytest.mark.parametrize("progress, chatter", [(True, False), (False, True), (True, True)])
def test_progress_reports_and_unsolicited_chat_are_never_an_answer(peer, progress, chatter):
    server = Server(peer)
    hub = Hub(server, progress, chatter)
    try:
        time.sleep(0.05)  # the hub has chatted before the first command

        def run(t: int) -> list[tuple[str, object]]:
            return [(f"t{t}-{i}", server.session.command(f"t{t}-{i}")) for i in range(50)]

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = [r for f in [pool.submit(run, t) for t in range(4)] for r in f.result(timeout=120)]
        wrong = [(sent, getattr(got, "response_data", got)) for sent, got in results
                 if getattr(got, "response_data", None) != f"echo: {sent}"]
        assert len(results) == 200 and wrong == []
    finally:
        hub.stop()
        server.stop()


def test_a_command_never_answered_is_given_up_and_its_late_answer_reaches_nobody(peer):
    server = Server(peer, timeout=1.0)  # an answer owed to a caller that gave up is awaited this long
    hub = Hub(server, progress=True)
    s = server.session
    try:
        hub.held["lost"] = threading.Event()
        with pytest.raises(TimeoutError, match="'lost'"):
            s.command("lost", timeout=0.3)
        # The next commands go on (the first may wait for the owed answer, at most its bound).
        start = time.monotonic()
        assert [s.command(f"c{i}", timeout=5).response_data for i in range(5)] == [f"echo: c{i}" for i in range(5)]
        assert time.monotonic() - start < 3
        # The lost command's answer, when it finally comes while another command waits, is not that one's.
        hub.held["next"] = threading.Event()
        answer = concurrent.futures.ThreadPoolExecutor(1).submit(s.command, "next", 5)
        server.wait_texts(7)
        hub.held["lost"].set()
        time.sleep(0.1)
        hub.held["next"].set()
        assert answer.result(WAIT).response_data == "echo: next"
    finally:
        hub.stop()
        server.stop()


def test_a_hub_without_progress_reports_loses_no_command_after_one_goes_unanswered(peer):
    server = Server(peer, timeout=0.5)
    hub = Hub(server)
    try:
        hub.held["lost"] = threading.Event()
        with pytest.raises(TimeoutError):
            server.session.command("lost", timeout=0.2)
        results = [server.session.command(f"c{i}", timeout=5).response_data for i in range(20)]
        assert results == [f"echo: c{i}" for i in range(20)]
    finally:
        hub.stop()
        server.stop()


@pytest.fixture(scope="module")
def sim():
    s = Simulator().start_in_thread()
    yield s
    s.stop()


def test_an_async_session_cancelled_while_entering_is_closed(sim):
    before = native_threads()

    async def main() -> list[AsyncSession]:
        sessions = []
        for _ in range(10):
            a = AsyncSession(sim.url)
            sessions.append(a)

            async def enter(a: AsyncSession = a) -> None:
                async with a:
                    await asyncio.sleep(3600)

            task = asyncio.create_task(enter())
            await asyncio.sleep(0)  # inside __aenter__, waiting for the modules
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
        return sessions

    sessions = asyncio.run(asyncio.wait_for(main(), 60))
    wait_until(lambda: all(a.closed for a in sessions))
    assert {a.end_reason for a in sessions} == {"closed by the client"}
    wait_until(lambda: native_threads() <= before)


def test_abandoned_async_readers_are_released(peer):
    server = Server(peer, max_backlog=200)
    core = server.session._core
    members = len(core.data._members)
    n = 800

    def stream() -> None:
        for i in range(n):
            server.conn.send_binary(update(i))
            time.sleep(0.002)

    try:
        async def main() -> list[int]:
            a = AsyncSession._over(core)

            async def live() -> list[int]:
                got = []
                async for _, d in a.iter_data(timeout=WAIT):
                    got.append(int(d["urn:zorvel.net/field/timestamp"][0]))
                    if len(got) == n:
                        return got
                return got

            reading = asyncio.create_task(live())
            await asyncio.sleep(0.05)
            sender = threading.Thread(target=stream, daemon=True)
            sender.start()
            for _ in range(100):
                async for _ in a.iter_data(timeout=WAIT):
                    break  # the README's way to stop reading
            got = await reading
            sender.join(WAIT)
            return got

        assert asyncio.run(asyncio.wait_for(main(), 60)) == list(range(n))
        gc.collect()
        assert len(core.data._members) == members and server.session.dropped == 0
    finally:
        server.stop()


def test_a_session_used_in_a_forked_child_says_so_at_once(sim):
    code = f"""
import os, time
from zorvel_sdk import ForkedSession, Session
s = Session({sim.url!r})
s.subscribe("motion")
data = s.iter_data()
next(data)
time.sleep(0.2)  # the native threads sleep between updates
pid = os.fork()
if pid == 0:
    start = time.monotonic()
    errors = []
    for call in (s.list_devices, lambda: s.command("versions"), lambda: list(data), lambda: s.collect("eeg", samples=1)):
        try:
            call()
        except ForkedSession as e:
            errors.append("fork()" in str(e))
    s.close()
    os._exit(0 if errors == [True] * 4 and s.closed and time.monotonic() - start < 1 else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), s.closed, len(s.list_devices()))
s.close()
"""
    p = run_python(code)
    assert p.stdout == "0 False 1\n", p.stdout + p.stderr
    assert issubclass(ForkedSession, Exception) and _sdk is not None


def many_modules(first: int, n: int, fields: int = 1) -> list[Module]:
    return [Module(f"{MOD}{i}", 4000, [Field(f"{FIELD}{i}x{j}", f"ch{j}") for j in range(fields)])
            for i in range(first, first + n)]


@pytest.mark.parametrize("frames, reason", [
    # one announcement of many modules costs time in proportion to them: 100,000 in one frame ends
    # the connection at the limit, well before it is all handled
    (lambda: [many_modules(0, 100_000)], "more than 10000 modules"),
    # a server announcing new modules without end
    (lambda: (many_modules(i, 500) for i in itertools.count(0, 500)), "more than 10000 modules"),
    # the same modules announced again and again, each time in full
    (lambda: itertools.repeat(many_modules(0, 100, fields=100)), "module announcements passed their limit"),
], ids=["one frame", "new modules", "again and again"])
def test_a_server_announcing_without_bounds_is_ended_naming_the_limit(peer, frames, reason):
    server = Server(peer)
    s = server.session
    try:
        deadline = time.monotonic() + 30
        for mods in frames():
            if s.closed or time.monotonic() > deadline:
                break
            with contextlib.suppress(ConnectionError):
                server.conn.send_binary(wire.module_update(DEV, mods))
        wait_until(lambda: s.closed)
        assert reason in s.end_reason
        assert len(s._core.modules._by_urn) <= 10_001
    finally:
        server.stop()
