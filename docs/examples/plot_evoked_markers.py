"""
An evoked response from markers
===============================

Markers put with :meth:`Session.mark <zorvel_sdk.Session.mark>` while the session
records become annotations of the MNE recording, at the device time each was
put; epochs around them average into an evoked response. Here a marker goes out
every 0.25 s; the simulated EEG is a sine per channel in noise, so what is locked
to the markers (the 8 Hz sine of ``ch0``, two whole cycles apart) survives the
average and the rest shrinks.
"""

import tempfile
import time

import matplotlib.pyplot as plt
import mne

import zorvel_sdk
from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

folder = tempfile.mkdtemp()
sim = Simulator().start_in_thread()
with Session(sim.url) as s:
    recorder = s.record(folder + "/markers.h5", ["eeg"])
    s.collect("eeg", samples=50)  # the clock mapping has data to go by
    for _ in range(16):
        s.mark("stimulus")
        time.sleep(0.25)
    recorder.wait(0.5)
    recorder.stop()
sim.stop()

raw = zorvel_sdk.load(folder + "/markers.h5").to_mne("eeg")
events, ids = mne.events_from_annotations(raw, event_id={"stimulus": 1}, verbose=False)
epochs = mne.Epochs(raw, events, ids, tmin=-0.1, tmax=0.4, baseline=None, preload=True, verbose=False)
evoked = epochs.average()
print(len(epochs), "epochs around the markers")

fig = evoked.plot(picks=["ch0", "ch1"], spatial_colors=False, show=False, time_unit="s")
fig.suptitle(f"average of {len(epochs)} epochs around the markers")
plt.show()
