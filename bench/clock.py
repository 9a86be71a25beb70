"""How well the device clock is mapped onto the host's: the simulator (its own process)
runs a device clock 3.5 s ahead and 100 ppm fast, optionally with bursty delivery; a
Session maps every sample's timestamp (`Session.clock`) as its update is read, and the
error against the true host time of that timestamp is taken after a warm-up.

    python bench/clock.py [--seconds 40] [--jitter-ms 20]
"""

from __future__ import annotations

import argparse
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
        with Session(url) as session:
            for name in MODULES:
                session.subscribe(name)
            start = time.monotonic()
            for _, update in session.iter_data(timeout=10):
                if time.monotonic() - start >= seconds:
                    break
                ts = update[TIMESTAMP_KEY]
                mapped = session.clock.to_host(ts)
                if time.monotonic() - start >= warmup:
                    truth = epoch + (ts.astype(np.float64) * 1e-6 - OFFSET - epoch) / (1 + PPM * 1e-6)
                    errors.append(np.abs(mapped - truth))
            clock = session.clock
            result = {"drift_ppm": clock.drift_ppm, "offset": clock.offset, "uncertainty": clock.uncertainty}
    finally:
        sim.terminate()
        sim.wait(30)
    e = np.concatenate(errors)
    return {"p50": float(np.percentile(e, 50)), "p99": float(np.percentile(e, 99)), "max": float(e.max()),
            "samples": len(e), **result}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=40.0)
    p.add_argument("--jitter-ms", type=float, default=20.0)
    a = p.parse_args()
    r = accuracy(a.seconds, a.jitter_ms)
    print(f"jitter {a.jitter_ms:g} ms: p50 {r['p50'] * 1e3:.3f} ms  p99 {r['p99'] * 1e3:.3f} ms  "
          f"max {r['max'] * 1e3:.3f} ms over {r['samples']} samples; drift {r['drift_ppm']:+.1f} ppm")


if __name__ == "__main__":
    main()
