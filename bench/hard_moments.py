"""Time through the hard moments: the simulator (its own process) runs a device clock
3.5 s ahead, 100 ppm fast, with 20 ms of bursty delivery; a reconnecting Session maps
every sample's timestamp as its update is read (`Session.clock`), an LSL bridge stamps
the events module, and 10 s of learning in, one of these happens:

- none;
- stall: the device server is stopped (SIGSTOP) for 2.5 s or 10 s, then resumed;
- restart: the device server is killed and started again on the same port, its device
  clock kept (the same epoch), or stepped by +42 ms or -42 ms.

The error is |to_host(d) - the true host time of d| over every sample outside the gaps
(after a restart, from the first second of the new connection on), and over every event
stamp an LSL inlet reads; `busy` runs the case beside two CPU-bound processes.

    python bench/hard_moments.py [--seconds 60] [--cases none,stall-2.5,...] [--busy]
"""

from __future__ import annotations

import argparse
import logging
import os
import signal
import subprocess
import sys
import time

import numpy as np

from zorvel_sdk import TIMESTAMP_KEY, Session

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clock import MODULES, LslProbe  # noqa: E402

OFFSET, PPM, JITTER_MS = 3.5, 100.0, 20.0
LEARN = 10.0
STEP = 0.042
CASES = ("none", "stall-2.5", "stall-10", "restart-kept", "restart+42ms", "restart-42ms")


class Device:
    """The simulator's process; restarted on the same port with the same device clock,
    or that clock stepped."""

    def __init__(self) -> None:
        self.epoch: float | None = None
        self.port = 0
        self.proc: subprocess.Popen[str] | None = None

    def start(self, step: float = 0.0) -> str:
        args = [sys.executable, "-m", "zorvel_sdk.simulator", "--port", str(self.port), "--clock-offset",
                str(OFFSET + step), "--clock-drift-ppm", str(PPM), "--jitter-ms", str(JITTER_MS)]
        if self.epoch is not None:
            args += ["--clock-epoch", repr(self.epoch)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        url = self.proc.stdout.readline().split()[-1]
        epoch = float(self.proc.stdout.readline().split("epoch ")[1].split(",")[0])
        self.epoch = epoch if self.epoch is None else self.epoch
        self.port = int(url.rsplit(":", 1)[1])
        return url

    def truth(self, us: np.ndarray, step: float = 0.0) -> np.ndarray:
        assert self.epoch is not None
        return self.epoch + (us * 1e-6 - OFFSET - step - self.epoch) / (1 + PPM * 1e-6)

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            self.proc.wait(30)
            self.proc = None


def run(case: str, seconds: float, busy: bool = False) -> dict:
    """One case: the errors (seconds) over every sample outside the gaps and every LSL stamp,
    and what the session said of it (steps found, gaps, warnings)."""
    warnings: list[str] = []

    class Count(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if record.levelno >= logging.WARNING and "clock" in record.getMessage():
                warnings.append(record.getMessage())

    handler = Count()
    logging.getLogger("zorvel_sdk").addHandler(handler)
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2 if busy else 0)]
    device = Device()
    step = STEP if case == "restart+42ms" else -STEP if case == "restart-42ms" else 0.0
    try:
        url = device.start()
        read: list[tuple[str, np.ndarray, np.ndarray, float]] = []
        with Session(url, reconnect=True, reconnect_timeout=30.0) as session:
            lsl = LslProbe(session)
            for name in MODULES:
                session.subscribe(name)
            start = time.monotonic()
            fault_at = start + LEARN + 5.0
            faulted = False
            given: tuple[np.ndarray, np.ndarray] | None = None
            restarted = first_new = 0.0
            learnt_us = 0  # the device time at which the learning ended
            for urn, update in session.iter_data(timeout=30):
                now = time.monotonic()
                if now - start >= LEARN + seconds:
                    break
                ts = update[TIMESTAMP_KEY]
                if restarted and not first_new and session.gaps:
                    first_new = now  # the first new sample has come: the new connection's data begins
                if now - start >= LEARN:
                    learnt_us = learnt_us or int(ts[0])
                    read.append((urn, ts, session.clock.to_host(ts), now))
                lsl.taken(urn, update)
                lsl.pull()
                if not faulted and now >= fault_at:
                    faulted = True
                    given = (ts, session.clock.to_host(ts))
                    if case.startswith("stall"):
                        device.proc.send_signal(signal.SIGSTOP)  # type: ignore[union-attr]
                        time.sleep(float(case.split("-")[1]))
                        device.proc.send_signal(signal.SIGCONT)  # type: ignore[union-attr]
                    elif case.startswith("restart"):
                        device.stop()
                        time.sleep(1.0)
                        device.start(step)
                        restarted = time.monotonic()
            moved = 0.0 if given is None else float(np.abs(session.clock.to_host(given[0]) - given[1]).max())
            gaps = list(session.gaps)
            lsl_read = list(lsl.seen) if lsl.bridge is not None else []
            lsl_device = dict(lsl.device) if lsl.bridge is not None else {}
            to_lsl = lsl.lsl.local_clock() - time.time() if lsl.bridge is not None else 0.0
            lsl.stop()
    finally:
        device.stop()
        for b in burners:
            b.kill()
            b.wait()
        logging.getLogger("zorvel_sdk").removeHandler(handler)
    # After a restart, a module's samples from the first after its gap on are the new device's.
    after = {g.module: g.after_us for g in gaps}
    errors = []
    for urn, ts, mapped, at in read:
        new = ts >= after.get(urn, 1 << 63)
        truth = np.where(new, device.truth(ts, step), device.truth(ts))
        keep = ~new | (at >= first_new + 1.0) if restarted else np.ones(len(ts), bool)
        errors.append(np.abs(mapped - truth)[keep])
    e = np.concatenate(errors)
    # Events are numbered afresh by a restarted server: the k-th stamp of a text is its k-th event.
    events = after.get(next((u for u in after if u.endswith("/events")), ""), 1 << 63)
    stamps: dict[str, list[float]] = {}
    for text, t in lsl_read:
        stamps.setdefault(text, []).append(t)
    lsl_errors = np.array([abs(t - (float(device.truth(np.array([d]), step if d >= events else 0.0)[0]) + to_lsl))
                           for text, ds in lsl_device.items() for d, t in zip(ds, stamps.get(text, []))
                           if d >= learnt_us and not events <= d < events + 1_000_000])  # not its first second
    steps = sorted({g.clock_step for g in gaps if g.clock_step is not None})
    return {"p99": float(np.percentile(e, 99)), "max": float(e.max()), "samples": len(e),
            "lsl_p99": float(np.percentile(lsl_errors, 99)) if len(lsl_errors) else None,
            "moved": moved, "gaps": len(gaps), "steps": steps, "warnings": warnings}


def report(case: str, busy: bool, r: dict) -> str:
    lsl = "-" if r["lsl_p99"] is None else f"{r['lsl_p99'] * 1e3:.3f} ms"
    steps = ", ".join(f"{s * 1e3:+.1f} ms" for s in r["steps"]) or "none"
    return (f"  {case + (' busy' if busy else ''):<20} p99 {r['p99'] * 1e3:6.3f} ms  max {r['max'] * 1e3:7.3f} ms  "
            f"LSL p99 {lsl:>9}  moved {r['moved'] * 1e3:.3f} ms  gaps {r['gaps']}  step with the gap {steps}  "
            f"clock warnings {len(r['warnings'])}")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=60.0)
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--busy", action="store_true", help="beside two CPU-bound processes")
    a = p.parse_args()
    for case in a.cases.split(","):
        print(report(case, a.busy, run(case, a.seconds, a.busy)), flush=True)


if __name__ == "__main__":
    main()
