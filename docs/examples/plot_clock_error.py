"""
The clock's error over time
===========================

The simulated device's clock runs 3.5 s ahead of the computer's and 200 ppm
fast, and its updates arrive up to 20 ms late (jitter). The session learns the
mapping from device time to host time from the arrivals alone; the simulator
knows the truth (:meth:`Simulator.host_time
<zorvel_sdk.simulator.Simulator.host_time>`), so the mapping's error can be
drawn sample by sample, with the bound the session gives
(``clock.uncertainty``) as it learns.
"""

import matplotlib.pyplot as plt
import numpy as np

from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

sim = Simulator(clock_offset=3.5, clock_drift_ppm=200.0, jitter_ms=20).start_in_thread()
times, errors, bounds = [], [], []
with Session(sim.url) as s:
    for _ in range(12):
        block = s.collect("eeg", seconds=0.5)
        truth = np.array([sim.host_time(us / 1e6) for us in block.timestamps])
        times.append(block.seconds)
        errors.append((block.host_seconds - truth) * 1e3)
        bounds.append(np.full(len(block), s.clock.uncertainty * 1e3))
    print(f"offset {s.clock.offset:.3f} s, drift {s.clock.drift_ppm:.0f} ppm")
sim.stop()

t = np.concatenate(times)
t -= t[0]
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
ax.plot(t, np.concatenate(errors), lw=1, label="mapped minus true host time")
bound = np.concatenate(bounds)
ax.fill_between(t, -bound, bound, alpha=0.2, label="± clock.uncertainty")
ax.set_xlabel("device time since the first sample (s)")
ax.set_ylabel("error (ms)")
ax.legend()
plt.show()
