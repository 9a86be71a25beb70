"""The zorvel_sdk demo: connect, list devices and modules, subscribe to every
module, show the live stream, ask the hub for its versions, plot the EEG, and
check that no sample was lost.

By default it starts the built-in simulated device server; --url connects to a
real one instead."""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections import deque

import numpy as np

from zorvel_sdk import TIMESTAMP_KEY, ConnectionClosed, Session, _sdk


class ModuleStats:
    def __init__(self, module: _sdk.Module):
        self.module = module
        self.updates = 0
        self.samples = 0
        self.latest: dict[str, object] = {}
        self.first_ts: int | None = None
        self.last_ts: int | None = None
        self.gaps = 0
        self.history: deque = deque(maxlen=64)

    def add(self, d: dict) -> None:
        ts = d[TIMESTAMP_KEY]
        self.updates += 1
        self.samples += len(ts)
        if len(ts):
            if self.last_ts is not None and self.module.rate_us and ts[0] - self.last_ts != self.module.rate_us:
                self.gaps += 1
            self.first_ts = int(ts[0]) if self.first_ts is None else self.first_ts
            self.last_ts = int(ts[-1])
        for f in self.module.fields:
            if f.urn in d:
                self.latest[f.name] = d[f.urn]
        self.history.append(d)


def short(urn: str) -> str:
    return urn.rsplit("/", 1)[-1]


def latest_text(stats: ModuleStats, width: int = 60) -> str:
    parts = []
    for name, v in stats.latest.items():
        if isinstance(v, list):
            parts.append(f"{name}={v[-1][:16]!r}" if v else f"{name}=[]")
        elif v.ndim == 1:
            parts.append(f"{name}={v[-1]:.2f}" if v.size else f"{name}=-")
        else:
            parts.append(f"{name}={v.shape[1:]}[{v.reshape(v.shape[0], -1)[-1, 0]:.2f}..]" if v.size else f"{name}=-")
    text = " ".join(parts)
    return text if len(text) <= width else text[: width - 3] + "..."


def render(stats: dict[str, ModuleStats], elapsed: float) -> list[str]:
    lines = [f"{'module':<14}{'updates/s':>10}{'samples/s':>11}  latest values ({elapsed:4.1f} s)"]
    for s in stats.values():
        rate = 1 / max(elapsed, 1e-9)
        lines.append(f"{short(s.module.urn):<14}{s.updates * rate:>10.1f}{s.samples * rate:>11.1f}  {latest_text(s)}")
    return lines


def plot_eeg(stats: ModuleStats, path: str) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    updates = list(stats.history)
    if not updates:
        return None
    ts = np.concatenate([u[TIMESTAMP_KEY] for u in updates]).astype(np.int64)
    t = (ts - ts[0]) / 1e6
    fig, ax = plt.subplots(figsize=(10, 6))
    for i, f in enumerate(stats.module.fields):
        y = np.concatenate([u[f.urn] for u in updates])
        ax.plot(t, y + i * 100, linewidth=0.7, label=f.name)
    ax.set_xlabel("time (s)")
    ax.set_yticks([i * 100 for i in range(len(stats.module.fields))], [f.name for f in stats.module.fields])
    ax.set_title(short(stats.module.urn) + f" ({f.units if (f := stats.module.fields[0]) else ''}, offset per channel)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.demo", description=__doc__)
    parser.add_argument("--url", help="device server URL (ws://HOST:PORT); default: start the simulator")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to stream (default 5)")
    parser.add_argument("--plot", default="zorvel_demo_eeg.png", help="PNG file for the EEG plot")
    args = parser.parse_args(argv)

    simulator = None
    url = args.url
    if url is None:
        from zorvel_sdk.simulator import Simulator

        simulator = Simulator().start_in_thread()
        url = simulator.url
        print(f"started the simulated device server on {url}")
    tty = sys.stdout.isatty()
    try:
        with Session(url) as s:
            print(f"connected to {url}")
            print("devices:", ", ".join(s.list_devices()) or "(none)")
            announced = list(s.iter_modules(timeout=1.0))
            modules = [m for m in announced if isinstance(m, _sdk.Module)]
            for m in announced:
                kind = "plugin" if isinstance(m, _sdk.Plugin) else f"every {m.rate_us} us"
                print(f"  {type(m).__name__.lower()} {m.urn}: {len(m.fields)} fields, {kind}")
                for f in m.fields[:3]:
                    print(f"    {f.name:<10} {f.dtype:<22} {f.units}")
                if len(m.fields) > 3:
                    print(f"    ... {len(m.fields) - 3} more")
            stats = {m.urn: ModuleStats(m) for m in modules}
            for m in modules:
                s.subscribe(m.urn, m.rate_us)
            print(f"subscribed to {len(modules)} modules; streaming for {args.seconds:g} s")

            start = time.monotonic()
            next_view = start + (0.25 if tty else 1.0)
            shown = 0
            for urn, d in s.iter_data(timeout=1.0):
                if urn in stats:
                    stats[urn].add(d)
                now = time.monotonic()
                if now >= next_view:
                    lines = render(stats, now - start)
                    if tty and shown:
                        sys.stdout.write(f"\x1b[{shown}F")
                    sys.stdout.write("".join(line + ("\x1b[K\n" if tty else "\n") for line in lines))
                    sys.stdout.flush()
                    shown = len(lines)
                    next_view = now + (0.25 if tty else 1.0)
                if now - start >= args.seconds:
                    break

            answer = s.command("versions")
            print("hub command 'versions' answered:", getattr(answer, "response_data", answer))

            for m in modules:
                s.unsubscribe(m.urn)
            # Whatever was sent before the unsubscribe answers is already queued.
            for urn, d in s.iter_data(timeout=0.2):
                if urn in stats:
                    stats[urn].add(d)

            sent = {}
            if simulator is not None:
                sent = json.loads(s.command("stats"))
            eeg = next((st for st in stats.values() if short(st.module.urn) == "eeg"), None)
            if eeg is not None and args.plot:
                path = plot_eeg(eeg, args.plot)
                print(f"EEG plot written to {path}" if path else "matplotlib is not installed: no plot")
    except ConnectionClosed as e:
        print(f"the connection ended: {e}")
        return 1
    finally:
        if simulator is not None:
            simulator.stop()

    print("\nsummary")
    lost_any = False
    for st in stats.values():
        expected = sent.get(st.module.urn)
        if expected is not None:
            lost = expected - st.samples
            verdict = "no sample lost" if lost == 0 and st.gaps == 0 else f"LOST {lost} samples, {st.gaps} gaps"
            print(f"  {short(st.module.urn):<14} received {st.samples:>6} of {expected:>6} samples: {verdict}")
        else:
            verdict = "no gap in the timestamps" if st.gaps == 0 else f"{st.gaps} gaps in the timestamps"
            print(f"  {short(st.module.urn):<14} received {st.samples:>6} samples: {verdict}")
        lost_any |= st.gaps > 0 or (expected is not None and expected != st.samples)
    print("no sample was lost" if not lost_any else "SAMPLES WERE LOST")
    print("\nnext, against a server (python -m zorvel_sdk.simulator --port 8765, or a real one):")
    print("  python -m zorvel_sdk.lsl --url ws://127.0.0.1:8765                      publish on LSL")
    print("  python -m zorvel_sdk.record --url ws://127.0.0.1:8765 out.h5 --seconds 10   record to HDF5")
    print("  python -m zorvel_sdk.simulator --replay out.h5 --loop                   serve it again")
    print("  python -m zorvel_sdk.view --url ws://127.0.0.1:8765                     watch it live: open the address")
    print("                                                     it prints (http://127.0.0.1:8050/) in a browser")
    return 1 if lost_any else 0


if __name__ == "__main__":
    sys.exit(main())
