"""The live view's server side: the reduction to min/max per pixel column, the display
filters, what it serves to whom, and the command line. The page in a real browser is
in test_view_browser.py."""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlsplit

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk import Session
from zorvel_sdk.samples import TIMESTAMP_KEY
from zorvel_sdk.simulator import Simulator

pytest.importorskip("bokeh")
pytest.importorskip("scipy")
pytest.importorskip("aiohttp")

from zorvel_sdk.view import View  # noqa: E402
from zorvel_sdk.view._data import Lane, Layout, Store, display_filter  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                    os.environ.get("PYTHONPATH", "")]))


def field(name, dtype="Number(Float)", units="uV"):
    return SimpleNamespace(urn=f"urn:zorvel.net/field/d/m/{name}", name=name, dtype=dtype, units=units)


def module(fields, rate_us=1000, name="m"):
    return SimpleNamespace(urn=f"urn:zorvel.net/module/d/{name}", fields=fields, rate_us=rate_us)


def feed(store, ts_us, columns, sizes):
    """Adds the samples to `store` as updates of the given sizes (cycled)."""
    start, i = 0, 0
    while start < len(ts_us):
        stop = min(len(ts_us), start + sizes[i % len(sizes)])
        update = {TIMESTAMP_KEY: ts_us[start:stop].astype(np.uint64)}
        update.update({urn: c[start:stop] for urn, c in columns.items()})
        store.add(update, origin_us=0)
        start, i = stop, i + 1
        yield


def page_bins(lane, polls):
    """What a page holds after merging each message by bin number: {bin: (mins, maxs)}."""
    held = {}
    n = lane.store.layout.channels
    for _ in polls:
        m = lane.poll()
        if m is None:
            continue
        mins = np.frombuffer(base64.b64decode(m["min"]), np.float32).reshape(-1, n)
        maxs = np.frombuffer(base64.b64decode(m["max"]), np.float32).reshape(-1, n)
        for j, k in enumerate(m["k"]):
            held[k] = (mins[j], maxs[j])
    return held


@pytest.mark.parametrize("sizes", [[1], [7], [10, 3, 250], [100_000]])
def test_the_page_gets_the_min_and_max_of_every_pixel_column_however_the_samples_arrive(sizes):
    rate_hz, seconds, width = 2000, 4.0, 300
    ts = (np.arange(int(rate_hz * seconds)) * 1e6 / rate_hz).astype(np.int64)
    rng = np.random.default_rng(1)
    a, b = rng.normal(size=len(ts)).astype("f4"), rng.normal(size=(len(ts), 2, 2)).astype("f4")
    layout = Layout.of(module([field("a"), field("t", "Tensor(Float, [2, 2])", "")], rate_us=500), "m")
    assert layout.labels == ["a", "t[0,0]", "t[0,1]", "t[1,0]", "t[1,1]"] and not layout.filterable
    store = Store(layout, 60)
    lane = Lane(store, seconds, width)
    held = page_bins(lane, feed(store, ts, {layout.fields[0][0]: a, layout.fields[1][0]: b}, sizes))
    values = np.column_stack([a, b.reshape(len(ts), 4)])
    k = ts // lane.bin_us
    assert sorted(held) == sorted(set(k.tolist())) and len(held) <= width + 2
    for key, (mins, maxs) in held.items():
        np.testing.assert_array_equal(mins, values[k == key].min(axis=0))
        np.testing.assert_array_equal(maxs, values[k == key].max(axis=0))


def test_a_page_opened_late_gets_only_its_window_and_never_more_bins_than_pixels():
    rate_hz, width = 20_000, 200  # a fast module: 20 kHz x 30 s held
    layout = Layout.of(module([field("a")], rate_us=50), "m")
    store = Store(layout, 60)
    ts = (np.arange(rate_hz * 30) * 50).astype(np.int64)
    for _ in feed(store, ts, {layout.fields[0][0]: np.sin(ts / 1e5).astype("f4")}, [20_000]):
        pass
    first = Lane(store, 5.0, width).poll()
    assert first is not None and len(first["k"]) <= width + 2
    assert first["k"][-1] * 5e6 / width >= 29.9e6 and first["k"][0] * 5e6 / width >= 24.9e6


def tone(hz, fs, seconds, amplitude=1.0):
    return amplitude * np.sin(2 * np.pi * hz * np.arange(int(fs * seconds)) / fs)


def amplitude_of(x, hz, fs):
    t = np.arange(len(x)) / fs
    return 2 * abs(np.mean(x * np.exp(-2j * np.pi * hz * t)))


@pytest.mark.parametrize("high_pass, notch, removed, kept", [
    (0.5, 0.0, 0.0, 10.0),    # the offset goes, the alpha stays
    (1.0, 0.0, 0.0, 10.0),
    (0.0, 50.0, 50.0, 10.0),  # the mains goes
    (0.0, 60.0, 60.0, 50.0),
    (1.0, 50.0, 50.0, 10.0),
])
def test_display_filters_remove_what_they_name_and_keep_the_rest(high_pass, notch, removed, kept):
    fs, seconds = 250.0, 20.0
    x = 40.0 + tone(10, fs, seconds, 20) + tone(50, fs, seconds, 30) + tone(60, fs, seconds, 30)
    from scipy import signal

    sos = display_filter(high_pass, notch, fs)
    y = signal.sosfilt(sos, x)[int(fs * 10):]  # settled
    measure = (lambda v: abs(np.mean(v))) if removed == 0 else (lambda v: amplitude_of(v, removed, fs))
    before = measure(x[int(fs * 10):])
    assert measure(y) < before / 10
    assert amplitude_of(y, kept, fs) == pytest.approx(amplitude_of(x[int(fs * 10):], kept, fs), rel=0.1)


@pytest.mark.parametrize("high_pass, notch, fs", [(0.0, 0.0, 250.0), (0.0, 60.0, 100.0), (0.5, 50.0, None)])
def test_display_filters_that_cannot_apply_leave_the_signal_alone(high_pass, notch, fs):
    assert display_filter(high_pass, notch, fs) is None


def test_the_display_filter_runs_on_through_the_updates_as_one():
    fs, width = 250.0, 2500  # one sample per bin: the page sees every filtered value
    x = (25.0 + tone(10, fs, 10, 5) + tone(50, fs, 10, 20)).astype("f4")
    ts = (np.arange(len(x)) * 4000).astype(np.int64)
    layout = Layout.of(module([field("c")], rate_us=4000), "eeg")
    assert layout.filterable
    store = Store(layout, 60)
    held = page_bins(Lane(store, 10.0, width, 1.0, 50.0), feed(store, ts, {layout.fields[0][0]: x}, [10, 3, 7]))
    from scipy import signal

    sos = display_filter(1.0, 50.0, fs)
    whole = signal.sosfilt(sos, x.astype(float), zi=signal.sosfilt_zi(sos) * x[0])[0]
    got = np.array([held[k][0][0] for k in sorted(held)])
    np.testing.assert_allclose(got, whole, rtol=1e-4, atol=1e-3)


def test_updates_that_do_not_fit_are_skipped_and_events_keep_their_labels():
    eeg = Layout.of(module([field("a"), field("b")]), "eeg")
    store = Store(eeg, 60)
    ts = np.arange(3, dtype=np.uint64)
    a, b = eeg.fields[0][0], eeg.fields[1][0]
    for bad in [{TIMESTAMP_KEY: ts, a: np.zeros(3, "f4")},                      # a field missing
                {TIMESTAMP_KEY: ts, a: np.zeros(2, "f4"), b: np.zeros(3, "f4")},  # a short column
                {TIMESTAMP_KEY: [0, 1, 2], a: np.zeros(3, "f4"), b: np.zeros(3, "f4")},
                {a: np.zeros(3, "f4"), b: np.zeros(3, "f4")}]:
        store.add(bad, 0)
    store.add({TIMESTAMP_KEY: ts, a: np.zeros(3, "f4"), b: np.ones(3, "f8")}, 0)
    assert store.skipped == 4 and store.count == 3
    events = Layout.of(module([field("marker", "Bytes", "")], rate_us=0, name="events"), "events")
    assert events.kind == "events"
    estore = Store(events, 60)
    estore.add({TIMESTAMP_KEY: np.array([1_000_000, 2_500_000], np.uint64), events.fields[0][0]: [b"go", b"\xff"]}, 0)
    assert Lane(estore, 10, 100).poll()["ev"] == [[1.0, "go"], [2.5, "\ufffd"]]


# -- the server ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def served():
    """One simulator, one session, and two views of it: on loopback, and with a token."""
    sim = Simulator().start_in_thread()
    session = Session(sim.url)
    local = View(session, port=0).start()
    tokened = View(session, ["eeg", "events"], port=0, host="127.0.0.1").start()
    yield SimpleNamespace(sim=sim, session=session, local=local, tokened=tokened)
    local.stop()
    tokened.stop()
    session.close()
    sim.stop()


def get(url, path, host=None):
    """(status, content type, body) of a GET; `host` replaces the Host header."""
    parts = urlsplit(url)
    c = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        c.putrequest("GET", path, skip_host=host is not None)
        if host is not None:
            c.putheader("Host", host)
        c.endheaders()
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        c.close()


def test_the_page_address_carries_a_token_only_when_served_to_other_machines(served):
    assert served.local.url == f"http://127.0.0.1:{served.local.port}/"
    assert served.tokened.url.startswith(f"http://127.0.0.1:{served.tokened.port}/?token=")
    assert len(served.tokened.token) >= 40


@pytest.mark.parametrize("which, path, host, status", [
    ("local", "/", None, 200),
    ("local", "/", "localhost:1234", 200),               # through an SSH tunnel: another port
    ("local", "/", "[::1]:8050", 200),
    ("local", "/", "attacker.example:8050", 403),        # a page of another site, its name pointed here
    ("local", "/static/../_page.py", None, 404),         # only the listed assets
    ("local", "/static/%2e%2e/__init__.py", None, 404),
    ("local", "/nosuch", None, 404),
    ("tokened", "/", None, 403),
    ("tokened", "/?token=", None, 403),
    ("tokened", "/?token=WRONG", None, 403),
    ("tokened", "/static/bokeh.min.js", None, 403),
    ("tokened", "/stream", None, 403),
    ("tokened", "/?token=TOKEN", "far.example:8050", 200),
    ("tokened", "/static/bokeh.min.js?token=TOKEN", None, 200),
    ("tokened", "/doc.json?token=TOKEN", None, 200),
])
def test_requests_are_answered_only_as_they_may_be(served, which, path, host, status):
    view = getattr(served, which)
    got, content_type, body = get(view.url, path.replace("TOKEN", view.token or ""), host)
    assert got == status, body
    if status == 403:
        assert b"token" in body and b"<html" not in body


def test_the_page_and_its_assets_come_from_this_server(served):
    status, content_type, body = get(served.tokened.url, f"/?token={served.tokened.token}")
    assert status == 200 and content_type.startswith("text/html")
    page = body.decode()
    assert "http://" not in page.replace(served.session.url, "") and "https://" not in page
    assert f'src="static/bokeh.min.js?token={served.tokened.token}"' in page
    status, content_type, js = get(served.local.url, "/static/bokeh.min.js")
    assert status == 200 and content_type == "text/javascript" and len(js) > 100_000


def read_events(url, path, count, timeout=15.0):
    """The first `count` server-sent events of a stream, parsed."""
    parts = urlsplit(url)
    c = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream"
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            assert time.monotonic() < deadline
            line = r.fp.readline()
            if line.startswith(b"data: "):
                out.append(json.loads(line[6:]))
        return out
    finally:
        c.close()


def test_a_stream_carries_the_chosen_modules_and_the_status(served):
    doc = json.loads(get(served.local.url, "/doc.json")[2])
    keys = [m["key"] for m in doc["modules"]]
    assert keys == ["eeg", "motion", "orientation", "events", "eeg.bandpass"]
    time.sleep(1.0)
    messages = read_events(served.local.url, "/stream?width=400&window=5&hp=0.5&notch=50&modules=eeg,events", 3)
    status = messages[0]["status"]
    assert status["state"] == "connected" and status["reason"] is None and status["dropped"] == 0
    assert set(status["modules"]) == set(keys)
    assert status["modules"]["eeg"]["nominal_hz"] == 250.0 and status["modules"]["eeg.bandpass"]["nominal_hz"] is None
    seen = set().union(*(m["data"] for m in messages))
    assert seen <= {"eeg", "events"} and "eeg" in seen
    eeg = messages[0]["data"]["eeg"]
    assert len(eeg["k"]) <= 402 and len(base64.b64decode(eeg["min"])) == 4 * 8 * len(eeg["k"])


@pytest.mark.parametrize("query", ["width=0", "width=abc", "window=1e9", "window=nan", "hp=2", "notch=55",
                                   "hp=../../etc"])
def test_a_stream_asked_for_outside_its_settings_is_refused(served, query):
    status, _, body = get(served.local.url, f"/stream?{query}")
    assert status == 400 and body


# -- the command line -------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("host", [None, "127.0.0.1"])
def test_the_command_line_prints_the_address_and_serves_until_ctrl_c(host):
    sim = Simulator().start_in_thread()
    port = free_port()
    args = [sys.executable, "-m", "zorvel_sdk.view", "--url", sim.url, "--port", str(port), "--modules", "eeg"]
    p = subprocess.Popen(args + (["--host", host] if host else []), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=ENV)
    try:
        first = p.stdout.readline()
        prefix = f"live view of {sim.url}: open http://127.0.0.1:{port}/"
        assert first.startswith(prefix), first + p.stderr.read() if p.poll() is not None else first
        url = first.split("open ", 1)[1].strip()
        if host:
            assert url.startswith(prefix.split("open ")[1] + "?token=")
            assert get(url, "/")[0] == 403
        assert get(url, "/" + (urlsplit(url).query and "?" + urlsplit(url).query))[0] == 200
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        sim.stop()
    assert p.returncode == 0 and err == "", err


def test_the_command_line_names_a_port_in_use():
    sim = Simulator().start_in_thread()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        try:
            p = subprocess.run([sys.executable, "-m", "zorvel_sdk.view", "--url", sim.url, "--port", str(port)],
                               capture_output=True, text=True, timeout=60, env=ENV)
        finally:
            sim.stop()
    assert p.returncode == 1 and p.stdout == ""
    assert p.stderr.startswith(f"python -m zorvel_sdk.view: cannot serve on 127.0.0.1:{port}: ") and \
        p.stderr.count("\n") == 1, p.stderr


def event(kind, detail=""):
    from zorvel_sdk._core import SessionEvent

    return SessionEvent(0.0, kind, None, detail)


@pytest.mark.parametrize("closed, reason, gaps, events, shown", [
    (False, None, None, [], {"state": "connected", "reason": None}),
    (True, "connection refused by 127.0.0.1:9", None, [],
     {"state": "ended", "reason": "connection refused by 127.0.0.1:9"}),
    (False, None, [object(), object()], [], {"state": "connected", "gaps": 2}),   # a session that reconnects
    (True, "closed by the client", 0, [], {"state": "ended", "gaps": 0}),
    # Reconnecting while the last of the connection's events is a loss; a module's event is none of them.
    (False, None, [], [event("lost", "connection reset"), event("module gone")],
     {"state": "reconnecting", "reason": "connection reset"}),
    (False, None, [], [event("lost", "connection reset"), event("reconnected", "after 1.0 s"), event("module gone")],
     {"state": "connected", "reason": None}),
    (True, "connection reset", [], [event("lost", "connection reset"), event("gave up", "connection reset")],
     {"state": "ended", "reason": "connection reset"}),
])
def test_the_status_strip_says_how_the_connection_stands(closed, reason, gaps, events, shown):
    session = SimpleNamespace(url="ws://127.0.0.1:9", closed=closed, end_reason=reason, dropped=3, events=events)
    if gaps is not None:
        session.gaps = gaps
    status = View(session).status()
    assert {k: status[k] for k in shown} == shown and status["dropped"] == 3
    assert ("gaps" in status) == (gaps is not None)


def test_the_command_line_keeps_the_page_up_after_the_connection_ends():
    sim = Simulator().start_in_thread()
    port = free_port()
    p = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.view", "--url", sim.url, "--port", str(port),
                          "--modules", "motion", "--no-reconnect"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=ENV)
    try:
        assert p.stdout.readline().startswith(f"live view of {sim.url}: open ")
        sim.stop()
        line = p.stderr.readline()
        assert line.startswith("python -m zorvel_sdk.view: the connection ended: ") and \
            line.endswith("; the page stays up until Ctrl-C\n"), line
        status, _, body = get(f"http://127.0.0.1:{port}/", "/")
        assert status == 200 and p.poll() is None
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        sim.stop()
    assert p.returncode == 0 and err == "", err


@pytest.mark.long  # a server restart and its reconnection: about 5 s
def test_the_view_reconnects_when_the_server_restarts_and_shows_the_gap():
    """Under the command line's view the server restarts: the page's stream says "reconnecting"
    while it is away, then goes on; its bins skip the stretch lost, and the status counts one gap."""
    import threading

    sim = Simulator().start_in_thread()
    port = free_port()
    p = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.view", "--url", sim.url, "--port", str(port),
                          "--modules", "eeg"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    messages: list = []

    def wait_for(seen: int, state: str, data: bool = False, gaps: int = 0) -> int:
        """Waits for messages after the first `seen` to say `state` (and carry data, and count `gaps`)."""
        deadline = time.monotonic() + 30
        while not (any(m.get("status", {}).get("state") == state for m in messages[seen:]) and
                   (not data or any("eeg" in m["data"] for m in messages[seen:])) and
                   (not gaps or any(m.get("status", {}).get("gaps") == gaps for m in messages[seen:]))):
            assert time.monotonic() < deadline and p.poll() is None, f"the view never said {state}"
            time.sleep(0.05)
        return len(messages)

    try:
        assert p.stdout.readline().startswith(f"live view of {sim.url}: open ")
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/stream?width=500&window=5&modules=eeg")
        r = c.getresponse()

        def read():
            for line in r.fp:
                if line.startswith(b"data: "):
                    messages.append(json.loads(line[6:]))

        threading.Thread(target=read, daemon=True).start()
        seen = wait_for(0, "connected", data=True)
        sim.stop()
        seen = wait_for(seen, "reconnecting")
        lost = next(m["status"] for m in messages if m.get("status", {}).get("state") == "reconnecting")
        assert "closed by the server" in lost["reason"]  # why it was lost
        time.sleep(0.5)
        sim = Simulator(port=sim.port).start_in_thread()
        wait_for(seen, "connected", data=True, gaps=1)
        c.close()
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=30)
    finally:
        p.kill()
        sim.stop()
    assert p.returncode == 0, err
    assert {m["status"]["gaps"] for m in messages if "status" in m} == {0, 1}
    bins = sorted({k for m in messages if "eeg" in m["data"] for k in m["data"]["eeg"]["k"]})
    # 10 ms bins: the server was away for over half a second; the bins on each side are contiguous.
    steps = np.diff(bins)
    assert (steps > 50).sum() == 1 and (steps[steps <= 50] == 1).all()
