"""
A spectrum
==========

The power spectral density of three seconds of EEG, by Welch's method in
MNE-Python (``Samples.to_mne`` gives an :class:`mne.io.RawArray` in volts). Each
simulated channel carries a sine of its own (8 Hz for ``ch0``, 9 Hz for ``ch1``,
...) in noise: the peaks show where.
"""

import matplotlib.pyplot as plt

from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

sim = Simulator().start_in_thread()
with Session(sim.url) as s:
    raw = s.collect("eeg", seconds=3).to_mne(s.describe("eeg"))
sim.stop()

spectrum = raw.compute_psd(method="welch", fmax=40, n_fft=250, verbose=False)
psd, freqs = spectrum.get_data(return_freqs=True)
print("the peak of each channel (Hz):", freqs[psd.argmax(axis=1)])

fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
for name, row in zip(raw.ch_names, psd):
    ax.semilogy(freqs, row * 1e12, label=name, lw=1)
ax.set_xlabel("frequency (Hz)")
ax.set_ylabel("power (µV²/Hz)")
ax.legend(ncol=4, fontsize="small")
plt.show()
