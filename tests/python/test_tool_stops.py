"""What the three command-line tools (recorder, LSL bridge, live view) share: every stop
is a clean stop, whatever the signal, and markers typed on standard input."""

import os
import pty
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from test_lsl import RUN, inlet, ours

import zorvel_sdk
from zorvel_sdk import _tap
from zorvel_sdk._lsl_strings import pull_strings
from zorvel_sdk.simulator import Simulator

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(zorvel_sdk.__file__).resolve().parents[1]),
                                                    os.environ.get("PYTHONPATH", "")]))
# What each tool needs beyond the package, and the summary line it ends with.
TOOLS = {"record": (["h5py"], r"recorded .* eeg \d+ .* to .*out\.h5"),
         "lsl": (["pylsl"], r"published eeg \d+ samples"),
         "view": (["bokeh", "scipy"], r"viewed eeg \d+ samples")}


@pytest.fixture
def sim():
    s = Simulator().start_in_thread()
    yield s
    s.stop()


def start_tool(tool: str, url: str, tmp_path: Path, stdin=subprocess.DEVNULL, *args: str) -> subprocess.Popen:
    """The tool on the simulator's EEG, until it is ready (a second of data written, the outlets
    published, the page served)."""
    for module in TOOLS[tool][0]:
        pytest.importorskip(module)
    extra = {"record": [str(tmp_path / "out.h5")], "lsl": ["--prefix", RUN + "stop-"], "view": ["--port", "0"]}[tool]
    p = subprocess.Popen([sys.executable, "-m", f"zorvel_sdk.{tool}", "--url", url, "--modules", "eeg", *extra, *args],
                         stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        if tool == "record":
            out, deadline = tmp_path / "out.h5", time.monotonic() + 30
            while not out.exists() or out.stat().st_size < 100_000:
                assert time.monotonic() < deadline and p.poll() is None, p.stderr.read() if p.poll() is not None else ""
                time.sleep(0.02)
        else:
            line = p.stdout.readline()
            assert line.startswith("publishing" if tool == "lsl" else "live view of"), line + p.stderr.read()
    except BaseException:
        p.kill()
        p.communicate(timeout=30)
        raise
    return p


def after_a_flush(path: Path, seconds: float) -> float:
    """Waits until the recorder has just written to `path`, then `seconds` more; returns the time."""
    written = path.stat().st_mtime_ns
    deadline = time.monotonic() + 10
    while path.stat().st_mtime_ns == written:
        assert time.monotonic() < deadline, "the recorder stopped writing"
        time.sleep(0.01)
    time.sleep(seconds)
    return time.time()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("tool", list(TOOLS))
def test_a_stop_signal_is_a_clean_stop(sim, tmp_path, tool, sig):
    """Stopped by a service manager (SIGTERM) or by its terminal going away (SIGHUP), a tool
    stops as at Ctrl-C: status 0, its summary line, and the recorder writes what it holds
    (what came since its last write, which it would lose otherwise). Its standard
    input at EOF from the start (/dev/null) changes nothing."""
    p = start_tool(tool, sim.url, tmp_path)
    try:
        # The recorder writes once a second: stopped 0.8 s after a write, it would lose 0.8 s without the last one.
        stopped = after_a_flush(tmp_path / "out.h5", 0.8) if tool == "record" else time.time()
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == 0 and ours(err) == [], err
    assert re.fullmatch(TOOLS[tool][1] + "\n", out.splitlines(keepends=True)[-1]), out
    if tool == "record":
        ts = zorvel_sdk.load(tmp_path / "out.h5").samples["eeg"].timestamps
        assert stopped - sim.host_time(int(ts[-1]) * 1e-6) < 0.5  # nothing of the last second is lost


SLOW_TO_STOP = """
import sys, time
from zorvel_sdk import _tap

class Worker:  # stopping takes `stop_seconds` (a slow disk)
    session, complete = None, False

    def wait(self, seconds):
        print("running", flush=True)
        time.sleep(seconds)
        return False

    def stop(self):
        print("stopping", flush=True)
        time.sleep(float(sys.argv[1]))

_tap._signals.install("tool")
sys.exit(_tap.run("tool", Worker()))
"""


@pytest.mark.parametrize("ignored, signals, stop_seconds, code, err", [
    # A second Ctrl-C or SIGTERM ends the process at once, by that signal, writing nothing more.
    (None, [signal.SIGTERM, signal.SIGTERM], 30, -signal.SIGTERM, "tool: SIGTERM again: ending at once\n"),
    (None, [signal.SIGHUP, signal.SIGINT], 30, -signal.SIGINT, "tool: SIGINT again: ending at once\n"),
    # A hangup never does: a closing terminal may send it twice, a service manager right after SIGTERM.
    (None, [signal.SIGTERM, signal.SIGHUP], 1, 0, ""),
    # Started under nohup: the hangup stays ignored, a SIGTERM stops it.
    (signal.SIGHUP, [signal.SIGHUP, signal.SIGTERM], 0, 0, ""),
], ids=["term-twice", "hup-then-int", "term-then-hup", "nohup"])
def test_a_second_signal_ends_at_once_but_a_hangup_or_an_ignored_one_does_not(ignored, signals, stop_seconds, code, err):
    def ignore():
        if ignored is not None:
            signal.signal(ignored, signal.SIG_IGN)

    p = subprocess.Popen([sys.executable, "-c", SLOW_TO_STOP, str(stop_seconds)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=ENV, preexec_fn=ignore)
    try:
        assert p.stdout.readline() == "running\n"
        p.send_signal(signals[0])
        if ignored is None:
            assert p.stdout.readline() == "stopping\n"
        else:
            time.sleep(0.5)
            assert p.poll() is None
        p.send_signal(signals[1])
        out, got = p.communicate(timeout=10)
    finally:
        p.kill()
    assert (p.returncode, got) == (code, err)


# -- markers typed on standard input ----------------------------------------------------------


class Marking:
    def __init__(self):
        self.texts = []
        self.marked = threading.Event()

    def mark(self, text):
        self.texts.append(text)
        self.marked.set()


@pytest.mark.parametrize("terminal, asked, read", [(False, False, True), (True, False, False), (True, True, True)])
def test_standard_input_is_read_when_it_is_not_a_terminal_or_when_asked(terminal, asked, read):
    if terminal:
        writer, reader = pty.openpty()
    else:
        reader, writer = os.pipe()
    session = Marking()
    try:
        with _tap.stdin_markers(session, asked, fd=reader) as markers:
            os.write(writer, b"trial 1\n")
            assert session.marked.wait(5 if read else 0.5) == read
            if not terminal:
                os.close(writer)  # EOF: the reading ends, nothing else does
                writer = -1
                markers._thread.join(5)
                assert not markers._thread.is_alive()
    finally:
        for fd in (reader, writer):
            if fd >= 0:
                os.close(fd)
    assert session.texts == (["trial 1"] if read else [])


def test_markers_are_read_line_by_line_and_long_ones_cut(caplog):
    reader, writer = os.pipe()
    session = Marking()
    lines = b"go\n\n  trial 1 \r\n" + b"x" * 5000 + b"\n\xff\xfe\nno newline at the end"
    with _tap.stdin_markers(session, fd=reader) as markers:
        os.write(writer, lines[:7])  # a line comes in pieces
        time.sleep(0.3)
        os.write(writer, lines[7:])
        os.close(writer)
        markers._thread.join(5)
    os.close(reader)
    assert session.texts == ["go", "trial 1", "x" * _tap.MAX_MARKER_BYTES, "\ufffd\ufffd", "no newline at the end"]
    assert [r.getMessage() for r in caplog.records] == ["a marker line of more than 4096 bytes was cut to its first 4096"]


@pytest.mark.parametrize("tool", ["record", "lsl"])
def test_the_recorder_and_the_bridge_mark_each_line_of_standard_input(sim, tmp_path, tool, pylsl):
    """Lines piped in are marked as Session.mark's: in the recording's markers, on the bridge's
    markers outlet. Their end (the pipe closed) does not end the tool."""
    p = start_tool(tool, sim.url, tmp_path, subprocess.PIPE)
    try:
        if tool == "lsl":
            outlet = inlet(pylsl, RUN + "stop-markers")
            outlet.open_stream(10)
        p.stdin.write("stimulus on\nstimulus off\n")
        p.stdin.close()
        p.stdin = None  # closed at once: communicate() has nothing to write
        if tool == "lsl":
            got = [pull_strings(outlet, 10)[0] for _ in range(2)]
            assert got == [[b"stimulus on"], [b"stimulus off"]]
        time.sleep(0.5)
        assert p.poll() is None
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == 0 and ours(err) == [], err
    if tool == "record":
        markers = zorvel_sdk.load(tmp_path / "out.h5").markers
        assert markers["text"] == ["stimulus on", "stimulus off"] and set(markers["source"]) == {"session"}
