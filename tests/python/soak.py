"""A soak: the recorder, the LSL bridge and the live view on one simulator, through the fault
proxy, for as long as asked; a random fault every 20-60 s. Every 10 s it reads each tool's
threads, open files and resident memory. At the end it stops the tools as a service manager
would (SIGTERM), and checks that each stopped cleanly, that none grew after the warm-up, and
that every hole in the recording is one of its gaps.

    LSLAPICFG=../shared/lsl-loopback.cfg PYTHONPATH=python python3 tests/python/soak.py --minutes 120

The long tests run it for a few minutes (`test_soak.py`)."""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from faultproxy import FaultProxy  # noqa: E402

import zorvel_sdk  # noqa: E402
from zorvel_sdk.simulator import Simulator  # noqa: E402

PERIODS = {"eeg": 4000, "motion": 10000, "orientation": 20000}  # the simulator's, in us
FAULTS = ("reset", "half_close", "refuse", "stall", "black_hole")
SAMPLE_SECONDS = 10.0


@dataclass
class Tool:
    name: str
    proc: subprocess.Popen
    series: list[tuple[float, int, int, int]] = field(default_factory=list)  # (s, threads, files, RSS KiB)

    def sample(self, at: float) -> None:
        pid = self.proc.pid
        try:
            threads = len(os.listdir(f"/proc/{pid}/task"))
            files = len(os.listdir(f"/proc/{pid}/fd"))
            with open(f"/proc/{pid}/statm") as f:
                rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") >> 10
        except OSError:
            return  # it has ended; stop() says how
        self.series.append((at, threads, files, rss))


def env() -> dict[str, str]:
    package = str(Path(zorvel_sdk.__file__).resolve().parents[1])
    return dict(os.environ, PYTHONPATH=os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))


def start(name: str, args: list[str], log: Path) -> Tool:
    with open(log, "wb") as out:  # the tool writes to its own copy
        proc = subprocess.Popen([sys.executable, "-m", *args], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env())
    return Tool(name, proc)


def free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def watch_page(port: int) -> int:
    """Reads the view's plot description, as an open page does now and then; the HTTP status."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
            return int(r.status)
    except OSError:
        return 0


def check_recording(path: Path) -> list[str]:
    """Every module's samples unique and in order, and every hole in its regular stream one of
    its recorded gaps, with the gap's bounds."""
    import h5py
    import numpy as np

    problems = []
    with h5py.File(path, "r") as f:
        for name, period in PERIODS.items():
            if name not in f:
                problems.append(f"{name}: not recorded")
                continue
            ts = f[name]["timestamps"][...].astype(np.int64)
            steps = np.diff(ts)
            if not (steps > 0).all():
                problems.append(f"{name}: samples repeated or out of order")
            holes = [(int(ts[i]), int(ts[i + 1])) for i in np.flatnonzero(steps != period)]
            gaps = [(int(g["before_us"]), int(g["after_us"])) for g in f[name]["gaps"][...]]
            if holes != gaps:
                problems.append(f"{name}: holes {holes} but gaps {gaps}")
    return problems


def flat(tool: Tool, warm_up: float, rss_kib: int) -> list[str]:
    """Threads and files back to their warm-up level, and memory within `rss_kib` of it."""
    after = [s for s in tool.series if s[0] >= warm_up]
    if len(after) < 2:
        return [f"{tool.name}: too few samples after the warm-up"]
    first, problems = after[0], []
    for at, threads, files, rss in after:
        if threads > first[1] + 4 or files > first[2] + 4:  # a reconnection under way holds a few
            problems.append(f"{tool.name} at {at:.0f} s: {threads} threads, {files} files "
                            f"(after the warm-up {first[1]}, {first[2]})")
    if after[-1][3] > first[3] + rss_kib:
        problems.append(f"{tool.name}: resident memory {first[3]} -> {after[-1][3]} KiB")
    return problems


def soak(seconds: float, folder: Path, warm_up: float | None = None, rss_kib: int = 16384,
         seed: int | None = None, report=print) -> list[str]:
    """Runs the soak; the problems found (none: it passed)."""
    warm_up = min(600.0, seconds / 3) if warm_up is None else warm_up
    rng = random.Random(seed)
    sim = Simulator().start_in_thread()
    proxy = FaultProxy(sim.port)
    view_port = free_port()
    out = folder / "soak.h5"
    tools = [
        start("recorder", ["zorvel_sdk.record", "--url", proxy.url, "--overwrite", str(out)], folder / "record.log"),
        start("bridge", ["zorvel_sdk.lsl", "--url", proxy.url, "--prefix", f"soak{os.getpid()}-"],
              folder / "bridge.log"),
        start("view", ["zorvel_sdk.view", "--url", proxy.url, "--port", str(view_port)], folder / "view.log"),
    ]
    problems: list[str] = []
    faults: list[tuple[float, str]] = []
    began = time.monotonic()
    try:
        next_fault = began + rng.uniform(20, 60)
        next_sample = began
        while (now := time.monotonic()) < began + seconds:
            if now >= next_sample:
                for t in tools:
                    t.sample(now - began)
                watch_page(view_port)
                report(json.dumps({"s": round(now - began), **{t.name: t.series[-1][1:] for t in tools if t.series}}))
                next_sample += SAMPLE_SECONDS
            if now >= next_fault and began + seconds - now > 30:  # the last one mended before the end
                kind, length = rng.choice(FAULTS), rng.uniform(0.5, 5)
                proxy.fault(kind, length)
                faults.append((now - began, kind))
                if kind in ("stall", "half_close"):
                    proxy.heal()  # as the network would, in the end
                next_fault = now + length + rng.uniform(20, 60)
            for t in tools:
                if t.proc.poll() is not None:
                    raise RuntimeError(f"{t.name} ended on its own (exit {t.proc.returncode}); see {folder}")
            time.sleep(0.2)
        for t in tools:
            t.proc.send_signal(signal.SIGTERM)
        for t in tools:
            try:
                code = t.proc.wait(30)
            except subprocess.TimeoutExpired:
                t.proc.kill()
                code = t.proc.wait(10)
            if code != 0:
                problems.append(f"{t.name}: exit {code} after SIGTERM")
    finally:
        for t in tools:
            if t.proc.poll() is None:
                t.proc.kill()
                t.proc.wait(10)
        proxy.stop()
        sim.stop()
    for t in tools:
        problems += flat(t, warm_up, rss_kib)
    problems += check_recording(out)
    report(f"{len(faults)} faults: " + ", ".join(f"{k}@{s:.0f}s" for s, k in faults))
    for t in tools:
        report(f"{t.name}: " + json.dumps(t.series))
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=120)
    parser.add_argument("--folder", help="where the recording and the tools' logs go (default: a new one)")
    parser.add_argument("--seed", type=int)
    args = parser.parse_args()
    if not os.path.isfile(os.environ.get("LSLAPICFG", "")):
        parser.error("set LSLAPICFG to the loopback-only LSL configuration first (the bridge opens streams)")
    folder = Path(args.folder or tempfile.mkdtemp(prefix="zorvel-soak-"))
    folder.mkdir(parents=True, exist_ok=True)
    print(f"soak of {args.minutes:g} min in {folder}", flush=True)
    problems = soak(args.minutes * 60, folder, seed=args.seed, report=lambda s: print(s, flush=True))
    print("\n".join(problems) or "passed: flat after the warm-up, every hole a gap, every stop clean")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
