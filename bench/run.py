"""Benchmarks of the data path: the native client (_sdk) against the pure-Python
baseline and a raw socket reader (the transport ceiling), on one machine, in one run.

    python bench/run.py [--quick]

Prints updates/s, MB/s and CPU per update per scenario, the hand-off floor
(pre-built items through a queue.Queue, no socket), large updates over wss://
against ws:// (needs the openssl command), Session.iter_data, four
connections at once, latency at 1 kHz x 64 channels, resident memory over a long
stream, how closely a drifting device clock is mapped onto the host's, and loading
an hour's recording of one module against h5py alone; then every ratio against
its goal, all from this one run.
"""

from __future__ import annotations

import argparse
import os
import queue
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# NumPy's BLAS threads would spin beside every client alike; none of the clients needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import baseline  # noqa: E402
import clock  # noqa: E402
import hard_moments  # noqa: E402
import stream  # noqa: E402

from zorvel_sdk import Session, _sdk  # noqa: E402
from zorvel_sdk.simulator import wire  # noqa: E402


def server_certificate() -> list[str]:
    """A self-signed certificate and its key, made once per run, for the wss:// rows (the
    client does not check it: a handshake's cost is not what is measured)."""
    global CERT
    if CERT is None:
        where = tempfile.mkdtemp()
        cert, key = os.path.join(where, "cert.pem"), os.path.join(where, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert], check=True,
                       capture_output=True, timeout=60)
        CERT = ["--certfile", cert, "--keyfile", key]
    return CERT


CERT: list[str] | None = None


class Server:
    def __init__(self, scenario: str, updates: int, rate: float = 0.0, tls: bool = False):
        self.port_file = tempfile.mktemp()
        self.proc = subprocess.Popen([sys.executable, str(HERE / "stream.py"), scenario, str(updates), self.port_file,
                                      "--rate", str(rate), *(server_certificate() if tls else [])])
        deadline = time.monotonic() + 30
        while not (os.path.exists(self.port_file) and open(self.port_file).read()):
            if time.monotonic() > deadline:
                raise RuntimeError("the benchmark server did not start")
            time.sleep(0.01)
        self.port = int(open(self.port_file).read())
        self.url = f"{'wss' if tls else 'ws'}://127.0.0.1:{self.port}"

    def close(self):
        try:
            self.proc.wait(60)
        finally:
            os.unlink(self.port_file)


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Consumed(int):
    """How many updates were taken, with the clocks read right after the last one (before any cleanup)."""

    end: float
    cpu_end: float


def consume(q: queue.Queue, updates: int, on_item=None, ends: int = 1) -> Consumed:
    """Takes up to `updates` data items (or until `ends` end signals); the consumer all clients share."""
    got = 0
    while got < updates:
        item = q.get(timeout=60)
        if item is None:
            ends -= 1
            if ends == 0:
                break
            continue
        got += 1
        if on_item:
            on_item(got, item)
    return stamped(got)


def stamped(got: int) -> Consumed:
    out = Consumed(got)
    out.end, out.cpu_end = time.perf_counter(), cpu()
    return out


def sdk_client(url: str, updates: int, on_item=None):
    qs = [queue.Queue() for _ in range(6)]
    if url.startswith("wss:"):
        _sdk._connect_websocket(_sdk.Connection(url, *qs), None, None, False)
    else:
        _sdk.connect_websocket(_sdk.Connection(url, *qs))
    got = consume(qs[4], updates, on_item)
    qs[0].put(None)
    while qs[4].get(timeout=60) is not None:
        pass
    return got


def sdk_clients(urls: list[str], updates: int):
    """Several connections delivering to one data queue; `updates` in all."""
    data: queue.Queue = queue.Queue()
    requests = []
    for url in urls:
        qs = [queue.Queue() for _ in range(6)]
        qs[4] = data
        requests.append(qs[0])
        _sdk.connect_websocket(_sdk.Connection(url, *qs))
    got = consume(data, updates, ends=len(urls))
    for r in requests:
        r.put(None)
    ends = 0
    while ends < len(urls):
        ends += data.get(timeout=60) is None
    return got


def session_client(url: str, updates: int):
    got = 0
    with Session(url) as s:
        # Bounded: a reader that fell max_backlog behind loses updates, and the count below
        # then fails instead of waiting for ever.
        for _ in s.iter_data(timeout=30):
            got += 1
            if got == updates:
                break
        out = stamped(got)
    return out


def baseline_client(url: str, updates: int, on_item=None):
    q: queue.Queue = queue.Queue()
    opened: list = []
    reader = threading.Thread(target=baseline.run, args=(url, q, opened), daemon=True)
    reader.start()
    got = consume(q, updates, on_item)
    for ws in opened:
        ws.close()
    reader.join(60)
    return got


def raw_connect(port: int) -> tuple[socket.socket, bytes]:
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    return s, buf.split(b"\r\n\r\n", 1)[1]


def raw_client(port: int, total_bytes: int) -> None:
    s, leftover = raw_connect(port)
    got = len(leftover)
    buf = bytearray(1 << 20)
    while got < total_bytes:
        n = s.recv_into(buf)
        if not n:
            break
        got += n
    s.close()


def handoff(updates: int) -> Consumed:
    """The floor of any client that delivers through a queue.Queue: pre-built items
    (a small update's tuple) put by a producer thread, taken by the same consumer loop."""
    fields: dict = {}
    baseline.decode(wire.module_update(stream.DEV, [wire.Module(stream.MOD, 1000, stream.fields("small"))]), fields)
    item = baseline.decode(stream.data_payload("small"), fields)
    q: queue.Queue = queue.Queue()

    def produce():
        for _ in range(updates):
            q.put(item)
        q.put(None)

    producer = threading.Thread(target=produce, daemon=True)
    producer.start()
    got = consume(q, updates)
    producer.join(60)
    return got


def throughput(scenario: str, updates: int, clients=("raw", "sdk", "python"), repeat: int = 1) -> dict:
    """Each client's best of `repeat` rounds; the rounds interleave the clients, so
    the load of a shared machine falls on all of them alike."""
    results: dict = {}
    for _ in range(repeat):
        for name, r in throughput_once(scenario, updates, clients).items():
            if name not in results or r["updates/s"] > results[name]["updates/s"]:
                results[name] = r
    return results


def throughput_once(scenario: str, updates: int, clients) -> dict:
    frame = stream.frames(stream.data_payload(scenario))
    first = stream.frames(wire.module_update(stream.DEV, [wire.Module(stream.MOD, 1000, stream.fields(scenario))]))
    results = {}
    for name in clients:
        connections = 4 if name == "sdk x4" else 1
        total = connections * (len(first) + updates * len(frame))
        n = connections * updates
        servers = [Server(scenario, updates, tls=name == "sdk wss") for _ in range(connections)] if name != "floor" else []
        c0, t0 = cpu(), time.perf_counter()
        if name == "raw":
            raw_client(servers[0].port, total)
            got, t1, c1 = updates, time.perf_counter(), cpu()
        else:
            if name == "floor":
                done = handoff(updates)
            elif name in ("sdk", "sdk wss"):
                done = sdk_client(servers[0].url, updates)
            elif name == "sdk x4":
                done = sdk_clients([s.url for s in servers], n)
            elif name == "session":
                done = session_client(servers[0].url, updates)
            else:
                done = baseline_client(servers[0].url, updates)
            got, t1, c1 = int(done), done.end, done.cpu_end
        for server in servers:
            server.close()
        assert got == n, f"{name}: {got} of {n} updates"
        results[name] = {"updates/s": n / (t1 - t0), "MB/s": total / (t1 - t0) / 1e6,
                         "cpu_us/update": (c1 - c0) / n * 1e6}
    return results


def latency(seconds: float, rounds: int = 5) -> dict:
    """Per client, `seconds` of 1 kHz updates in all, in `rounds` rounds that interleave
    the clients, so a burst of the neighbours' load falls on all of them alike."""
    updates = int(seconds * 1000 / rounds)
    lat: dict[str, list[float]] = {name: [] for name in ("raw", "sdk", "python")}
    # Each round's own p99 as well: a stall of the machine (tens of milliseconds in
    # which no client runs) falls on one round of one client, and shows there.
    per_round: dict[str, list[float]] = {name: [] for name in lat}
    for _ in range(rounds):
        for name, got in lat.items():
            this: list[float] = []
            latency_round(name, updates, this)
            got += this
            this.sort()
            per_round[name].append(this[int(len(this) * 0.99)])
    out = {}
    for name, got in lat.items():
        got.sort()
        out[name] = {"p50_us": got[len(got) // 2], "p99_us": got[int(len(got) * 0.99)],
                     "p999_us": got[int(len(got) * 0.999)], "max_us": got[-1], "round_p99_us": per_round[name]}
    return out


def latency_round(name: str, updates: int, lat: list[float]) -> None:
    """One client's round: appends each update's delay from the server's send stamp to its consumer."""
    offset = 4 + 8 + len(stream.MOD) + 8 + 8  # body tag, URN, store length, timestamp count
    server = Server("latency", updates)

    def on_item(_, item):
        now = time.time_ns() / 1000
        lat.append(now - int(item[1]["urn:zorvel.net/field/timestamp"][0]))

    if name == "raw":
        s, buf = raw_connect(server.port)
        seen = 0
        while seen < updates + 1:
            while len(buf) < 4:
                buf += s.recv(1 << 16)
            n = buf[1] & 0x7F
            head = 2 + (2 if n == 126 else 8 if n == 127 else 0)
            while len(buf) < head:
                buf += s.recv(1 << 16)
            if n == 126:
                n = struct.unpack_from("!H", buf, 2)[0]
            elif n == 127:
                n = struct.unpack_from("!Q", buf, 2)[0]
            while len(buf) < head + n:
                buf += s.recv(1 << 16)
            payload, buf = buf[head:head + n], buf[head + n:]
            if seen > 0:
                lat.append(time.time_ns() / 1000 - struct.unpack_from("<Q", payload, offset)[0])
            seen += 1
        s.close()
    elif name == "sdk":
        sdk_client(server.url, updates, on_item)
    else:
        baseline_client(server.url, updates, on_item)
    server.close()


def memory(updates: int, rate: float) -> dict:
    server = Server("small", updates, rate)
    marks = {}
    checkpoints = {updates // 10, updates}

    def on_item(i, _):
        if i in checkpoints:
            marks[i] = rss_mb()

    sdk_client(server.url, updates, on_item)
    server.close()
    return marks


def loading(seconds: float, repeat: int = 5) -> dict:
    """Reading one module of a recording (250 Hz x 8 channels for `seconds`, written by
    the recorder's own writer) into Samples with zorvel_sdk.load, against reading its
    datasets with h5py alone; best of `repeat` interleaved rounds each."""
    import datetime

    import h5py
    import numpy as np

    import zorvel_sdk
    from zorvel_sdk import TIMESTAMP_KEY, channels
    from zorvel_sdk.record import _ModuleWriter

    fields = [_sdk.Field(f"urn:zorvel.net/field/b/eeg/ch{i}", f"ch{i}", "uV", "Number(Float)") for i in range(8)]
    module = _sdk.Module("urn:zorvel.net/module/b/eeg", "urn:zorvel.net/device/b", 4000, fields)
    n = int(seconds * 250)
    path = Path(tempfile.mkdtemp()) / "hour.h5"
    rng = np.random.default_rng(1)
    with h5py.File(path, "w") as f:
        f.attrs.update({"start_time": datetime.datetime.now(datetime.timezone.utc).isoformat(), "modules": ["eeg"],
                        "devices": [module.device_urn], "url": "ws://bench", "zorvel_sdk_version": "bench"})
        writer = _ModuleWriter(f.create_group("eeg"), module, channels.describe(module))
        step = 250 * 60  # a minute per update keeps the generation short; the layout is the recorder's
        for a in range(0, n, step):
            m = min(step, n - a)
            update = {TIMESTAMP_KEY: (1_700_000_000_000_000 + 4000 * np.arange(a, a + m)).astype(np.uint64)}
            update.update({fl.urn: rng.normal(0, 20, m).astype(np.float32) for fl in fields})
            writer.add(update)
            writer.flush()

    def plain() -> list:
        with h5py.File(path, "r") as f:  # the arrays kept, as a reader keeps them
            g = f["eeg"]
            return [g[name][...] for name in ["timestamps", *(fl.name for fl in fields)]]

    def ours() -> zorvel_sdk.Samples:
        block = zorvel_sdk.load(path).samples["eeg"]
        list(block.columns.values())  # a column is read when asked for: ask for all
        return block

    times: dict[str, list[float]] = {"h5py": [], "load": []}
    for _ in range(repeat):
        for name, fn in (("h5py", plain), ("load", ours)):
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
    os.unlink(path)
    return {name: min(ts) for name, ts in times.items()}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="fewer updates (a smoke run)")
    p.add_argument("--only", default="small,medium,large,tensor,latency,memory,clock,time,view,load",
                   help="comma-separated parts to run (default: all)")
    p.add_argument("--repeat", type=int, default=3, help="rounds per throughput scenario; each client's best counts")
    p.add_argument("--time-seconds", type=float, default=60.0,
                   help="seconds per hard-moment case after 10 s of learning (default 60)")
    p.add_argument("--clock-seconds", type=float, default=60.0,
                   help="seconds per clock-mapping run, 10 of them warm-up (default 60; the goal is for 600)")
    a = p.parse_args()
    only = set(a.only.split(","))
    scale = 0.1 if a.quick else 1.0
    counts = {"small": 200_000, "medium": 20_000, "large": 6_000, "tensor": 50_000}
    clients = {"small": ("raw", "floor", "sdk", "session", "sdk x4", "python"), "large": ("raw", "sdk", "sdk wss", "python")}
    goals = []  # (what, measured, goal text, met)
    print(f"{'scenario':<8} {'client':<8} {'updates/s':>11} {'MB/s':>9} {'CPU us/upd':>11}")
    for scenario, n in counts.items():
        if scenario not in only:
            continue
        res = throughput(scenario, max(100, int(n * scale)), clients.get(scenario, ("raw", "sdk", "python")), a.repeat)
        for name, r in res.items():
            print(f"{scenario:<8} {name:<8} {r['updates/s']:>11.0f} {r['MB/s']:>9.1f} {r['cpu_us/update']:>11.2f}")
        ups = {name: r["updates/s"] for name, r in res.items()}
        vs_python = ups["sdk"] / ups["python"]
        vs_raw = res["sdk"]["MB/s"] / res["raw"]["MB/s"]
        print(f"{scenario:<8} ratios: sdk/python updates/s = {vs_python:.1f}x, sdk/raw bytes/s = {vs_raw * 100:.0f}%")
        if scenario == "small":
            floor, session, multi = ups["sdk"] / ups["floor"], ups["session"] / ups["sdk"], ups["sdk x4"] / ups["sdk"]
            print(f"{scenario:<8} ratios: sdk/floor = {floor * 100:.0f}%, session/sdk = {session * 100:.0f}%, "
                  f"4 connections/1 = {multi * 100:.0f}%")
            goals += [("small: sdk against the hand-off floor", f"{floor * 100:.0f}%", ">= 70%", floor >= 0.70),
                      ("small: Session.iter_data against raw queues", f"{session * 100:.0f}%", ">= 90%",
                       session >= 0.90),
                      ("small: 4 connections aggregate against one", f"{multi * 100:.0f}%", ">= 90%", multi >= 0.90)]
        elif scenario == "large":
            cpu_ratio = res["sdk"]["cpu_us/update"] / res["raw"]["cpu_us/update"]
            print(f"{scenario:<8} CPU per update: raw {res['raw']['cpu_us/update']:.1f} us, sdk "
                  f"{res['sdk']['cpu_us/update']:.1f} us ({cpu_ratio:.2f}x)")
            wss = ups["sdk wss"] / ups["sdk"]
            print(f"{scenario:<8} ratios: sdk over wss:// / over ws:// updates/s = {wss * 100:.0f}%")
            goals += [("large: bytes/s against the raw reader", f"{vs_raw * 100:.0f}%", ">= 75%", vs_raw >= 0.75),
                      ("large: CPU per update against the raw reader", f"{cpu_ratio:.2f}x", "<= 2x", cpu_ratio <= 2),
                      ("large: over wss:// against ws://", f"{wss * 100:.0f}%", ">= 80%", wss >= 0.80)]
        else:
            goals.append((f"{scenario}: against the pure-Python client", f"{vs_python:.1f}x", ">= 8x",
                          vs_python >= 8))
    if "latency" in only:
        lat = latency(5.0 * scale if a.quick else 10.0)
        print("\nlatency, 1 kHz x 64 channels (server send to Python consumer)")
        for name, r in lat.items():
            print(f"  {name:<7} p50 {r['p50_us']:8.1f} us   p99 {r['p99_us']:8.1f} us   p99.9 {r['p999_us']:8.1f} us   "
                  f"max {r['max_us']:9.1f} us")
        for name, r in lat.items():
            print(f"  {name:<7} p99 per round (us): " + " ".join(f"{v:.0f}" for v in r["round_p99_us"]))
        p50 = lat["sdk"]["p50_us"] - lat["raw"]["p50_us"]
        p99 = lat["sdk"]["p99_us"] / lat["raw"]["p99_us"]
        print(f"  sdk p50 - raw p50 = {p50:.1f} us; sdk p99 / raw p99 = {p99:.2f}x")
        goals += [("latency: p50 against the raw reader", f"{p50:+.0f} us", "<= +50 us", p50 <= 50),
                  ("latency: p99 against the raw reader", f"{p99:.2f}x", "<= 1.5x", p99 <= 1.5)]
    if "memory" in only:
        n = int(1_000_000 * scale)
        rate = 50_000.0
        marks = memory(n, rate)
        lo, hi = marks[n // 10], marks[n]
        growth = (hi - lo) / lo
        print(f"\nresident memory, small updates at {rate:.0f}/s: {lo:.1f} MB after {n // 10} updates, {hi:.1f} MB "
              f"after {n} ({growth * 100:+.1f}%)")
        goals.append((f"memory: RSS growth over {n} updates", f"{growth * 100:+.1f}%", "flat (< 5%)", growth < 0.05))
    if "clock" in only:
        seconds = max(15.0, a.clock_seconds * (0.5 if a.quick else 1.0))
        print(f"\ndevice clock {clock.OFFSET:g} s ahead, {clock.PPM:g} ppm fast: |to_host(d) - true host time| "
              f"per sample, after 10 s, over {seconds:g} s")
        for jitter in (0.0, 20.0):
            r = clock.accuracy(seconds, jitter)
            print(f"  jitter {jitter:>2g} ms: p50 {r['p50'] * 1e3:6.3f} ms  p99 {r['p99'] * 1e3:6.3f} ms  "
                  f"max {r['max'] * 1e3:6.3f} ms  ({r['samples']} samples; drift found {r['drift_ppm']:+.1f} "
                  f"+- {r['drift_uncertainty_ppm']:.1f} ppm, uncertainty told {r['uncertainty'] * 1e3:.3f} ms)")
            goals.append((f"clock: p99 error, jitter {jitter:g} ms", f"{r['p99'] * 1e3:.2f} ms", "<= 1 ms",
                          r["p99"] <= 1e-3))
            if r["lsl"] is not None and len(r["lsl"]):
                lsl = float(sorted(r["lsl"])[int(len(r["lsl"]) * 0.99)])
                print(f"  jitter {jitter:>2g} ms: LSL inlet timestamps p99 {lsl * 1e3:6.3f} ms over {len(r['lsl'])} events")
                goals.append((f"clock: LSL timestamps p99, jitter {jitter:g} ms", f"{lsl * 1e3:.2f} ms", "<= 1 ms",
                              lsl <= 1e-3))
    if "time" in only:
        seconds = a.time_seconds * (0.25 if a.quick else 1.0)
        print(f"\ntime through the hard moments: device clock {hard_moments.OFFSET:g} s ahead, {hard_moments.PPM:g} ppm "
              f"fast, {hard_moments.JITTER_MS:g} ms jitter; |to_host(d) - true host time| over every sample outside "
              f"the gaps (after a restart, from the first second of the new connection on), {seconds:g} s after "
              f"{hard_moments.LEARN:g} s of learning; LSL: the events' stamps an inlet reads")
        for busy in (False, True):
            for case in hard_moments.CASES:
                r = hard_moments.run(case, seconds, busy)
                print(hard_moments.report(case, busy, r), flush=True)
                limit = 2e-3 if busy else 1e-3
                name = f"time: {case}{' busy' if busy else ''}"
                worst = max(r["p99"], r["lsl_p99"] or 0.0)
                goals.append((f"{name} p99 (samples, LSL)", f"{worst * 1e3:.2f} ms", f"<= {limit * 1e3:g} ms",
                              worst <= limit))
                stepped = case in ("restart+42ms", "restart-42ms")
                found = stepped and len(r["steps"]) == 1 and abs(abs(r["steps"][0]) - hard_moments.STEP) < 5e-3
                honest = r["moved"] == 0.0 and (found or (not stepped and not r["warnings"]
                                                          and all(s == 0.0 for s in r["steps"])))
                goals.append((f"{name}: times kept, steps as they are", "yes" if honest else "no", "yes", honest))
    if "view" in only:
        import view

        r = view.measure(5.0 if a.quick else 10.0)
        print(f"\nlive view at the simulator's full output (viewer process; headless Chromium): CPU "
              f"{r['cpu_percent']:.1f}% of a core, arrival to drawing p50 {r['delay_p50_ms']:.0f} ms, "
              f"{r['fps']:.1f} frames/s; browser CPU {r['browser_cpu_percent']:.0f}% of a core, "
              f"{r['browser_ms_per_frame']:.1f} ms per frame")
        goals += [("view: viewer process CPU", f"{r['cpu_percent']:.1f}%", "<= 10%", r["cpu_percent"] <= 10),
                  ("view: sample arrival to drawing, median", f"{r['delay_p50_ms']:.0f} ms", "<= 250 ms",
                   r["delay_p50_ms"] <= 250),
                  ("view: page frames per second", f"{r['fps']:.1f}", ">= 30", r["fps"] >= 30)]
    if "load" in only:
        seconds = 3600 * scale
        t = loading(seconds)
        ratio = t["load"] / t["h5py"]
        print(f"\nloading {seconds / 60:.0f} min of 250 Hz x 8 channels: h5py alone {t['h5py'] * 1e3:.1f} ms, "
              f"zorvel_sdk.load to Samples {t['load'] * 1e3:.1f} ms ({ratio:.2f}x)")
        goals.append(("load: one module into Samples against h5py", f"{ratio:.2f}x", "<= 1.2x", ratio <= 1.2))
    if goals:
        print(f"\n{'goal':<46} {'measured':>9}  {'goal':<11}")
        for what, measured, goal, met in goals:
            print(f"{what:<46} {measured:>9}  {goal:<11} {'met' if met else 'NOT MET'}")


if __name__ == "__main__":
    main()
