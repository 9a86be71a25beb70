"""How well the device clock is mapped onto the host's: the simulator (its own process)
runs a device clock 3.5 s ahead and 100 ppm fast, optionally with bursty delivery; a
Session maps every sample's timestamp (`Session.clock`) as its update is read, and the
error against the true host time of that timestamp is taken after a warm-up.

    python bench/clock.py [--seconds 40] [--jitter-ms 20]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import numpy as np

from zorvel_sdk import TIMESTAMP_KEY, Session

OFFSET, PPM = 3.5, 100.0
MODULES = ("eeg", "motion", "orientation", "events")


def accuracy(seconds: float, jitter_ms: float, warmup: float = 10.0) -> dict:
    """p50, p99 and max of |to_host(d) - h_true(d)| (seconds) over every sample after `warmup` s,
    each mapped when its update reached Python; and the drift and offset found at the end."""
    sim = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.simulator", "--port", "0", "--clock-offset", str(OFFSET),
                            "--clock-drift-ppm", str(PPM), "--jitter-ms", str(jitter_ms)],
                           stdout=subprocess.PIPE, text=True)
    try:
        url = sim.stdout.readline().split()[-1]
        epoch = float(sim.stdout.readline().split("epoch ")[1].split(",")[0])
        errors = []
        truth = lambda us: epoch + (us * 1e-6 - OFFSET - epoch) / (1 + PPM * 1e-6)  # noqa: E731
        with Session(url) as session:
            lsl = LslProbe(session)  # the events as an LSL inlet on this machine sees them
            for name in MODULES:
                session.subscribe(name)
            start = time.monotonic()
            for urn, update in session.iter_data(timeout=10):
                if time.monotonic() - start >= seconds:
                    break
                ts = update[TIMESTAMP_KEY]
                mapped = session.clock.to_host(ts)
                if time.monotonic() - start >= warmup:
                    errors.append(np.abs(mapped - truth(ts.astype(np.float64))))
                    lsl.taken(urn, update)
                lsl.pull()
            clock = session.clock
            result = {"drift_ppm": clock.drift_ppm, "drift_uncertainty_ppm": clock.drift_uncertainty_ppm,
                      "offset": clock.offset, "uncertainty": clock.uncertainty,
                      "lsl": lsl.errors(truth)}
            lsl.stop()
    finally:
        sim.terminate()
        sim.wait(30)
    e = np.concatenate(errors)
    return {"p50": float(np.percentile(e, 50)), "p99": float(np.percentile(e, 99)), "max": float(e.max()),
            "samples": len(e), **result}


class LslProbe:
    """The events module through the LSL bridge, read by an inlet: each event's LSL timestamp
    against the true moment its device took it (an event's text names it), on LSL's clock.
    Nothing without pylsl."""

    def __init__(self, session: Session):
        try:
            import pylsl

            from zorvel_sdk.lsl import Bridge
        except (ImportError, RuntimeError):
            self.bridge = None
            return
        self.lsl = pylsl
        self.bridge = Bridge(session, ["events"], prefix=f"{os.getpid()}-clock-").start()
        found = pylsl.resolve_byprop("name", f"{os.getpid()}-clock-events", 1, 10.0)
        self.inlet = pylsl.StreamInlet(found[0])
        self.inlet.open_stream(10.0)
        self.device: dict[str, list[int]] = {}  # each event's device times, in order (a text may come again)
        self.seen: list[tuple[str, float]] = []

    def taken(self, urn: str, update: dict) -> None:
        if self.bridge is not None and urn.endswith("/events"):
            for text, us in zip(update["urn:zorvel.net/field/sim1/events/marker"], update[TIMESTAMP_KEY]):
                self.device.setdefault(text.decode(), []).append(int(us))

    def pull(self) -> None:
        if self.bridge is not None:
            chunk, stamps = self.inlet.pull_chunk(timeout=0.0)
            self.seen += [(c[0], t) for c, t in zip(chunk, stamps)]

    def errors(self, truth) -> np.ndarray | None:
        if self.bridge is None:
            return None
        to_lsl = self.lsl.local_clock() - time.time()
        return np.array([abs(t - (truth(self.device[text][0]) + to_lsl)) for text, t in self.seen if text in self.device])

    def stop(self) -> None:
        if self.bridge is not None:
            self.inlet.close_stream()  # before its outlet goes, which it would take for a broken stream
            self.bridge.stop()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=40.0)
    p.add_argument("--jitter-ms", type=float, default=20.0)
    a = p.parse_args()
    r = accuracy(a.seconds, a.jitter_ms)
    print(f"jitter {a.jitter_ms:g} ms: p50 {r['p50'] * 1e3:.3f} ms  p99 {r['p99'] * 1e3:.3f} ms  "
          f"max {r['max'] * 1e3:.3f} ms over {r['samples']} samples; drift {r['drift_ppm']:+.1f} "
          f"+- {r['drift_uncertainty_ppm']:.1f} ppm")
    if r["lsl"] is not None and len(r["lsl"]):
        print(f"  LSL inlet timestamps: p99 {np.percentile(r['lsl'], 99) * 1e3:.3f} ms  max {r['lsl'].max() * 1e3:.3f} ms "
              f"over {len(r['lsl'])} events")


if __name__ == "__main__":
    main()
