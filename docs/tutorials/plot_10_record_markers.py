"""
Recording an experiment with markers
====================================

A session records the modules it names to an HDF5 file, and with them its time
and events: every marker put with :meth:`Session.mark
<zorvel_sdk.Session.mark>` (its host time, and its device time through the
session's clock), every hub command sent, and the clock mapping. From the
command line the same recorder is ``python -m zorvel_sdk.record`` (see
:doc:`/cli/record`). Recording needs the ``record`` extra (h5py).
"""

# %%
# Record while the experiment runs
# --------------------------------
# ``s.record(path, modules)`` returns the running
# :class:`~zorvel_sdk.record.Recorder`; its ``stop()`` ends the recording. With
# ``seconds=`` it records each module's first seconds (by the samples' own
# timestamps) and returns once the file is closed.
import tempfile
import time

import zorvel_sdk
from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

folder = tempfile.mkdtemp()
sim = Simulator().start_in_thread()
with Session(sim.url) as s:
    recorder = s.record(folder + "/session.h5", ["eeg", "events"])
    s.collect("eeg", samples=25)  # data has arrived: markers now have a device time
    for trial in range(3):
        marker = s.mark(f"stimulus {trial}")  # never blocks: this moment, on both clocks
        time.sleep(0.5)
    s.command("versions")  # hub commands go into the recording too
    recorder.stop()
    print(recorder.samples)  # samples written per module
sim.stop()

# %%
# Read it back
# ------------
# :func:`zorvel_sdk.load` gives a :class:`~zorvel_sdk.Recording`: per module a
# :class:`~zorvel_sdk.Samples` block, and the markers and commands as columns
# by name.
rec = zorvel_sdk.load(folder + "/session.h5")
eeg = rec.samples["eeg"]
print(len(eeg), "EEG samples,", list(eeg.columns))
print(rec.markers["text"], rec.markers["source"])
print(rec.markers["device_us"] - eeg.timestamps[0])  # microseconds into the recording
print([(t, o) for t, o in zip(rec.commands["text"], rec.commands["outcome"])])

# %%
# The device's own markers (the ``events`` module's text values) are samples of
# their module, with their device timestamps:
events = rec.samples["events"]
print([v.decode() for v in events.columns["marker"][:3]])

# %%
# Both kinds become annotations in MNE-Python (the ``mne`` extra), at the device
# time each was taken:
raw = rec.to_mne("eeg")
print(sorted(set(raw.annotations.description))[:4])
