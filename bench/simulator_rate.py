"""How exactly the simulator keeps its nominal rates: samples received per second
of wall time over a stretch, per module."""

from __future__ import annotations

import argparse
import time

from zorvel_sdk import TIMESTAMP_KEY, Session
from zorvel_sdk.simulator import Simulator


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--seconds", type=float, default=10.0)
    a = p.parse_args()
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            modules = {m.urn: m for m in s.iter_modules(timeout=0.5) if type(m).__name__ == "Module"}
            counts = {u: 0 for u in modules}
            for u in modules:
                s.subscribe(u)
            start = None
            for urn, d in s.iter_data(timeout=2):
                now = time.monotonic()
                if start is None:
                    start = now  # counting starts with the first update
                    continue
                counts[urn] += len(d[TIMESTAMP_KEY])
                if now - start >= a.seconds:
                    break
            elapsed = time.monotonic() - start
    finally:
        sim.stop()
    for urn, m in modules.items():
        nominal = 1e6 / m.rate_us
        got = counts[urn] / elapsed
        print(f"{urn.rsplit('/', 1)[-1]:<12} nominal {nominal:8.2f}/s  measured {got:8.2f}/s  "
              f"({(got - nominal) / nominal * 100:+.2f}%) over {elapsed:.1f} s")


if __name__ == "__main__":
    main()
