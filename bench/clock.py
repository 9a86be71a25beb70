"""How well the device clock is mapped onto the host's: the simulator (its own process)
runs a device clock 3.5 s ahead and 100 ppm fast, optionally with bursty delivery; a
client maps every sample's timestamp as it arrives, and the error against the true
host time of that timestamp is taken after a warm-up.

    python bench/clock.py [--seconds 40] [--jitter-ms 20]
"""

from __future__ import annotations

import argparse
import queue
import subprocess
import sys
import time

import numpy as np

from zorvel_sdk import TIMESTAMP_KEY, _sdk
from zorvel_sdk.clock import DeviceClock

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
        clock = DeviceClock()
        data: queue.SimpleQueue = queue.SimpleQueue()

        class Inlet:  # the arrival is taken where the connection hands the update to Python
            @staticmethod
            def put(item):
                if item is not None and len(item[1][TIMESTAMP_KEY]):
                    clock.add(int(item[1][TIMESTAMP_KEY][-1]), time.time())
                data.put(item)

        qs = [queue.SimpleQueue() for _ in range(6)]
        conn = _sdk.Connection(url, qs[0], qs[1], qs[2], qs[3], Inlet, qs[5])
        _sdk.connect_websocket(conn)
        for i, name in enumerate(MODULES):
            urn = f"urn:zorvel.net/module/sim1/{name}"
            qs[0].put(_sdk.request_message(_sdk.Request(bytes([i + 1]), "Subscribe",
                                                        sub=_sdk.Subscription(urn, 0, [], False))))
        start = time.monotonic()
        errors = []
        while time.monotonic() - start < seconds:
            item = data.get(timeout=10)
            if item is None:
                raise RuntimeError("the simulator ended the connection")
            ts = item[1][TIMESTAMP_KEY]
            mapped = clock.to_host(ts)
            if time.monotonic() - start >= warmup:
                truth = epoch + (ts.astype(np.float64) * 1e-6 - OFFSET - epoch) / (1 + PPM * 1e-6)
                errors.append(np.abs(mapped - truth))
        qs[0].put(None)
        while data.get(timeout=10) is not None:
            pass
    finally:
        sim.terminate()
        sim.wait(30)
    e = np.concatenate(errors)
    return {"p50": float(np.percentile(e, 50)), "p99": float(np.percentile(e, 99)), "max": float(e.max()),
            "samples": len(e), "drift_ppm": clock.drift_ppm, "offset": clock.offset,
            "uncertainty": clock.uncertainty}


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
