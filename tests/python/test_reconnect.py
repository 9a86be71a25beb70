"""Sessions that reconnect: subscriptions restored, calls in flight failed as retriable,
every lost stretch of samples marked as a gap, none delivered twice."""

import itertools
import json
import os
import random
import threading
import time

import numpy as np
import pytest
from conftest import WAIT, native_threads
from faultproxy import FaultProxy
from test_session import DEV, wait_until

from zorvel_sdk import TIMESTAMP_KEY, ConnectionClosed, ConnectionLost, Gap, Session, _sdk
from zorvel_sdk.simulator import Simulator, module_urn, wire, wsproto
from zorvel_sdk.simulator.server import parse_request
from zorvel_sdk.simulator.wire import Field, Module

EEG, ECG, MOTION = (f"urn:zorvel.net/module/d1/{n}" for n in ("eeg", "ecg", "motion"))
PERIOD = 4000


def field(module: str, name: str) -> Field:
    return Field(module.replace("/module/", "/field/") + "/" + name, name)


def data(module: str, first: int, n: int = 5, columns: int = 1) -> bytes:
    ts = (np.arange(first, first + n, dtype=np.uint64)) * np.uint64(PERIOD)
    return wire.data(module, wire.store(ts, [wire.vector_column(ts.astype("f4"))] * columns))


class Answering:
    """A scripted server connection that announces modules and answers every binary request
    but the methods in `ignore`, recording what it was asked."""

    def __init__(self, conn, modules: list[Module]):
        self.conn = conn
        self.requests: list[tuple[str, object]] = []
        self.ignore = {"Join"}
        conn.send_binary(wire.module_update(DEV, modules))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        seen = 0
        while not self._stop.wait(0.002) and not self.conn.closed:
            for frame in self.conn.frames[seen:]:
                seen += 1
                if frame.opcode != wsproto.BINARY:
                    continue
                rid, method, body = parse_request(frame.payload)
                self.requests.append((method, body))
                if method not in self.ignore:
                    reply = wire.body_list_devices([DEV]) if method == "ListDevices" else wire.body_empty()
                    with_contextlib_suppress(lambda: self.conn.send_binary(wire.response(rid, True, reply)))

    def methods(self) -> list[str]:
        return [m for m, _ in self.requests]

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(WAIT)


def with_contextlib_suppress(fn) -> None:
    try:
        fn()
    except Exception:  # the client went away meanwhile
        pass


def in_thread(fn, *args):
    result: dict = {}

    def run():
        try:
            result["value"] = fn(*args)
        except BaseException as e:  # noqa: B036
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


def test_a_lost_connection_is_opened_again_with_its_subscriptions_and_every_gap_marked(peer, caplog):
    eeg_fields = [field(EEG, "ch0")]
    first = [Module(EEG, PERIOD, eeg_fields), Module(ECG, PERIOD, [field(ECG, "v")]),
             Module(MOTION, 10000, [field(MOTION, "x")])]
    opening, opened = in_thread(lambda: Session(peer.url, timeout=WAIT, reconnect=True, reconnect_timeout=30))
    old = Answering(peer.wait_connection(), first)
    opening.join(WAIT)
    s = opened["value"]
    new = None
    try:
        s.subscribe("eeg", rate_us=PERIOD, field_urns=["ch0"])
        s.subscribe("ecg")
        s.subscribe("motion")
        s.metadata_subscribe("eeg")
        window = s.buffer("eeg", 3600)
        reader = s.iter_data(timeout=WAIT)
        for module in (EEG, ECG):
            old.conn.send_binary(data(module, 0, 10))
        before = [next(reader), next(reader)]
        assert [u for u, _ in before] == [EEG, ECG]
        # A hub command and a request in flight when the connection goes.
        command, command_result = in_thread(s.command, "never answered")
        join, join_result = in_thread(s.join, DEV)
        wait_until(lambda: "Join" in old.methods() and any(f.opcode == wsproto.TEXT for f in old.conn.frames))
        old.conn.drop()
        command.join(WAIT)
        join.join(WAIT)
        for result in (command_result, join_result):
            assert isinstance(result.get("error"), ConnectionLost), result
            assert "may be retried" in str(result["error"]) and isinstance(result["error"], ConnectionClosed)

        # The server comes back with the EEG changed (a field more) and the motion module gone.
        second = [Module(EEG, PERIOD, [*eeg_fields, field(EEG, "ch1")]), Module(ECG, PERIOD, [field(ECG, "v")])]
        new = Answering(peer.wait_connection(index=1), second)
        wait_until(lambda: {"Subscribe", "MetadataSubscribe"} <= set(new.methods()) and not s._core.reconnecting)
        subs = {body["urn"]: body for m, body in new.requests if m == "Subscribe"}
        assert set(subs) == {EEG, ECG}
        assert subs[EEG]["rate_us"] == PERIOD and subs[EEG]["field_urns"] == [eeg_fields[0].urn]
        kinds = [(e.kind, e.module) for e in s.events]
        assert kinds[0] == ("lost", None) and kinds[-1] == ("reconnected", None)
        assert set(kinds[1:-1]) == {("module gone", MOTION), ("module changed", EEG)}
        assert MOTION not in s.modules and len(s.modules[EEG].fields) == 2

        # An answer the new connection sends unasked is nobody's; new calls get their own.
        new.conn.send_text(json.dumps({"Chat": "late"}))
        assert s.list_devices() == [DEV]
        answer, answer_result = in_thread(s.command, "versions")
        wait_until(lambda: any(f.opcode == wsproto.TEXT for f in new.conn.frames))
        new.conn.send_text(json.dumps({"Chat": "mine"}))
        answer.join(WAIT)
        assert answer_result == {"value": "mine"}

        # The EEG resumes with a repeat of what was delivered, then a hole; the ECG exactly where it stopped.
        new.conn.send_binary(data(EEG, 8, 2, 2))
        new.conn.send_binary(data(EEG, 14, 6, 2))
        new.conn.send_binary(data(ECG, 10, 5))
        got: dict[str, list[int]] = {EEG: [], ECG: []}
        for urn, d in itertools.chain(before, reader):
            got[urn] += (d[TIMESTAMP_KEY] // PERIOD).tolist()
            if len(got[EEG]) == 16 and len(got[ECG]) == 15:
                break
        assert got == {EEG: [*range(10), *range(14, 20)], ECG: list(range(15))}
        assert s.gaps == [Gap(EEG, 9 * PERIOD, 14 * PERIOD, s.gaps[0].reason)]
        assert s.gaps[0].reason.startswith("connection lost: ")
        assert any("gap in " + EEG in r.getMessage() and r.levelname == "WARNING" for r in caplog.records)
        wait_until(lambda: len(window.latest()) == 16)
        assert window.latest().gaps == s.gaps and window.latest(samples=3).gaps == []
    finally:
        s.close()
        for a in (old, new):
            if a is not None:
                a.stop()


def test_reconnecting_gives_up_after_its_timeout_with_the_last_reason():
    sim = Simulator().start_in_thread()
    proxy = FaultProxy(sim.port)
    s = Session(proxy.url, timeout=WAIT, reconnect=True, reconnect_timeout=1.5)
    try:
        s.subscribe("motion")
        reader = s.iter_data(timeout=WAIT)
        next(reader)
        start = time.monotonic()
        proxy.fault("refuse", 60)
        with pytest.raises(ConnectionClosed) as e:
            for _ in reader:
                pass
        assert not isinstance(e.value, ConnectionLost) and "refused" in e.value.reason
        assert 1.5 <= time.monotonic() - start < 1.5 + 5 + 2  # the last attempt may take its handshake's time
        assert s.closed and [e.kind for e in s.events][-1] == "gave up"
        with pytest.raises(ConnectionClosed):
            s.list_devices()
    finally:
        s.close()
        proxy.stop()
        sim.stop()


def test_closing_while_reconnecting_ends_at_once():
    sim = Simulator().start_in_thread()
    proxy = FaultProxy(sim.port)
    s = Session(proxy.url, timeout=WAIT, reconnect=True)
    try:
        s.subscribe("motion")
        proxy.fault("refuse", 60)
        wait_until(lambda: s._core.reconnecting)
        start = time.monotonic()
        s.close()
        assert s.closed and s.end_reason == "closed by the client" and time.monotonic() - start < 6
    finally:
        proxy.stop()
        sim.stop()


def check_stream(ts: np.ndarray, gaps: list[Gap], module: str, period: int) -> None:
    """Samples unique and in order, and every hole in the simulator's regular stream a gap with its exact bounds."""
    steps = np.diff(ts.astype(np.int64))
    assert (steps > 0).all(), f"{module}: samples repeated or out of order"
    holes = [(int(ts[i]), int(ts[i + 1])) for i in np.flatnonzero(steps != period)]
    assert holes == [(g.before_us, g.after_us) for g in gaps if g.module == module]


FAULTS_WITH_KEEPALIVE = ("stall", "black_hole")


@pytest.mark.long
@pytest.mark.parametrize("spacing, seconds", [
    ((8, 11), 90),  # each fault past the slowest recovery of the one before: every recovery timed
    ((1, 3), 45),   # faults on top of recoveries: nothing may be lost unmarked all the same
], ids=["spaced", "dense"])
def test_random_faults_while_streaming_lose_nothing_unmarked(spacing, seconds):
    """Faults at random while streaming: the fault proxy resets, half-closes and refuses
    (stalls and black holes too where the client pings). ZORVEL_STORM_SECONDS runs it longer
    by hand (300 dense seconds bring some hundred faults)."""
    keepalive = hasattr(_sdk, "_connect_websocket")
    faults = [f for f in FaultProxy.FAULTS if keepalive or f not in FAULTS_WITH_KEEPALIVE]
    rng = random.Random(int(time.time()))
    seconds = float(os.environ.get("ZORVEL_STORM_SECONDS", seconds))
    sim = Simulator().start_in_thread()
    proxy = FaultProxy(sim.port)
    s = Session(proxy.url, timeout=5, reconnect=True, reconnect_timeout=60, keepalive=1)
    seen: dict[str, list[np.ndarray]] = {}
    faulted = []  # (kind, when the server could be reached again (time.time()), events before the fault, timed)
    try:
        for name in ("eeg", "motion", "orientation"):
            s.subscribe(name)
        reader = s.iter_data(timeout=WAIT)
        end = time.monotonic() + seconds
        next_fault = time.monotonic() + 2
        while time.monotonic() < end or s._core.reconnecting:
            item = reader.get(0.05)
            if item is not None:
                seen.setdefault(item[0], []).append(item[1][TIMESTAMP_KEY])
            # No fault so late that its recovery (at most 11 s, below) could fall past the end.
            if time.monotonic() >= next_fault and end - time.monotonic() > 3 + 11:
                kind, length = rng.choice(faults), rng.uniform(0.5, 3)
                gap = rng.uniform(*spacing)
                faulted.append((kind, time.time() + (length if kind in ("refuse", "black_hole") else 0),
                                len(s.events), gap >= 8))
                proxy.fault(kind, length)
                next_fault = time.monotonic() + length + gap
            assert time.monotonic() < end + 60, "still reconnecting a minute after the last fault"
        while (item := reader.get(0)) is not None:  # what has arrived so far
            seen.setdefault(item[0], []).append(item[1][TIMESTAMP_KEY])
        events = s.events
        for i, (kind, reachable, first, timed) in enumerate(faulted):
            upto = faulted[i + 1][2] if i + 1 < len(faulted) else len(events)
            lost = [e.time for e in events[first:upto] if e.kind == "lost"]
            back = [e.time for e in events[first:upto] if e.kind == "reconnected"]
            if not timed:  # the next fault may have come before this one was noticed or mended
                continue
            assert lost and back, (kind, events[first:upto])
            # Recovery: within the backoff step then in effect, plus a second (and the time to restore);
            # an attempt made into a black hole first waits out its handshake's 5 s.
            outage = max(0.0, reachable - lost[0])
            bound = min(5.0, 1.5 * outage + 0.2) + 1.5 + (5.0 if kind == "black_hole" else 0.0)
            assert back[-1] - max(reachable, lost[-1]) <= bound, (kind, events[first:upto])
        assert [e.kind for e in events if e.kind not in ("lost", "reconnected")] == []
        for name, period in (("eeg", 4000), ("motion", 10000), ("orientation", 20000)):
            urn = module_urn(name)
            check_stream(np.concatenate(seen[urn]), s.gaps, urn, period)
        print(f"{len(faulted)} faults in {seconds:g} s: {len(s.gaps)} gaps, every sample unique and in order")
    finally:
        s.close()
        proxy.stop()
        sim.stop()


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("sessions, resets", [
    (2, 3),
    pytest.param(10, 100, marks=pytest.mark.long),  # 1,000 reconnections
])
def test_every_reconnection_frees_the_lost_connections_threads_and_files(sessions, resets):
    """A study reconnects many times over days: each lost connection's native threads end and its
    sockets close, memory stays flat, and `close()` leaves nothing behind."""
    sim = Simulator().start_in_thread()
    proxy = FaultProxy(sim.port)
    threads_before, files_before = native_threads(), len(os.listdir("/proc/self/fd"))
    ss = [Session(proxy.url, timeout=5, reconnect=True, reconnect_timeout=30) for _ in range(sessions)]
    try:
        readers = []
        for s in ss:
            s.subscribe("eeg")
            readers.append(s.iter_data(timeout=WAIT))
            assert readers[-1].get(WAIT) is not None

        def reconnected(times: int) -> bool:
            for r in readers:
                while r.get(0) is not None:
                    pass
            return all(sum(e.kind == "reconnected" for e in s.events) == times for s in ss)

        live_threads, live_files = native_threads(), len(os.listdir("/proc/self/fd"))
        rss = []
        for i in range(resets):
            proxy.fault("reset")
            wait_until(lambda i=i: reconnected(i + 1))
            if i % 10 == 9:
                rss.append(resident_bytes())
        wait_until(lambda: native_threads() == live_threads)
        assert len(os.listdir("/proc/self/fd")) <= live_files + 2 * sessions  # connections half-way in the proxy
        assert all(r.get(WAIT) is not None for r in readers) and not any(s.closed for s in ss)
        print(f"RSS MiB after each {10 * sessions} reconnections:", [r >> 20 for r in rss])
        assert rss[-1:] <= [r + (16 << 20) for r in rss[:1]], [r >> 20 for r in rss]
    finally:
        for s in ss:
            s.close()
        proxy.stop()
        sim.stop()
    wait_until(lambda: native_threads() == threads_before)
    wait_until(lambda: len(os.listdir("/proc/self/fd")) <= files_before)
