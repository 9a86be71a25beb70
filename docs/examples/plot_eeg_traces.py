"""
EEG traces
==========

Two seconds of the simulated device's eight EEG channels, collected into one
:class:`~zorvel_sdk.Samples` block and drawn against the time the device took
each sample (``block.host_seconds``: the device's timestamps through the
session's clock mapping).
"""

import matplotlib.pyplot as plt
import numpy as np

from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

sim = Simulator().start_in_thread()
with Session(sim.url) as s:
    eeg = s.collect("eeg", seconds=2)
    unit = s.modules["eeg"].fields[0].units
sim.stop()

t = eeg.host_seconds - eeg.host_seconds[0]
x = eeg.to_array()
print(len(eeg), "samples of", x.shape[1], "channels, in", unit)

fig, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
spacing = 4 * x.std()
for i, name in enumerate(eeg.columns):
    ax.plot(t, x[:, i] - i * spacing, lw=0.8)
ax.set_yticks(-np.arange(x.shape[1]) * spacing, list(eeg.columns))
ax.set_xlabel("time since the first sample (s)")
ax.set_title(f"EEG, {unit}, {spacing:.0f} {unit} between traces")
plt.show()
