"""
Analysis in MNE-Python
======================

A recording with a gap (the server went away and came back) and markers,
opened for analysis: :meth:`Recording.to_mne <zorvel_sdk.Recording.to_mne>`
gives an :class:`mne.io.RawArray` in volts, with the channel types, the first
sample's host time as ``meas_date``, the markers as annotations, and each gap as
one ``BAD_ACQ_SKIP`` annotation (MNE's name for a stretch the acquisition
skipped: filtering and epoching leave it out). It needs the ``record`` and
``mne`` extras, and ``pandas`` for ``to_pandas``.
"""

# %%
# A recording with a gap
# ----------------------
import tempfile

import matplotlib.pyplot as plt
import numpy as np

import zorvel_sdk
from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

folder = tempfile.mkdtemp()
sim = Simulator().start_in_thread()
with Session(sim.url, reconnect=True) as s:
    recorder = s.record(folder + "/session.h5", ["eeg", "events", "motion"])
    recorder.wait(2.0)
    s.mark("eyes closed")
    sim.stop()  # the server goes away: the session reconnects
    sim = Simulator(port=sim.port).start_in_thread()
    recorder.wait(2.0)
    s.mark("eyes open")
    recorder.wait(1.0)
    recorder.stop()
sim.stop()

rec = zorvel_sdk.load(folder + "/session.h5")
print(rec.samples["eeg"].gaps)

# %%
# Into MNE
# --------
raw = rec.to_mne("eeg")
print(raw.info["sfreq"], raw.get_channel_types()[:2], raw.info["meas_date"])
print(sorted(set(raw.annotations.description)))
raw.filter(1, 40, verbose=False)  # each side of the gap on its own
print(np.isfinite(raw.get_data()).all())
fig = raw.plot(n_channels=4, duration=raw.times[-1], show=False, show_scrollbars=False, scalings="auto")
plt.show()

# %%
# EDF export keeps whole records of a second; MNE writes the gap as an EDF+
# annotation, and ``mne.io.read_raw_edf`` gives it back.
import mne  # noqa: E402

whole = raw.n_times // 250 * 250
raw.crop(tmax=raw.times[whole - 1]).export(folder + "/eeg.edf", verbose=False)
back = mne.io.read_raw_edf(folder + "/eeg.edf", verbose=False)
print([d for d in back.annotations.description if d == "BAD_ACQ_SKIP"])

# %%
# pandas
# ------
# ``to_pandas`` indexes a block by time on the same clock as ``meas_date``: the
# samples' host times (UTC, index ``host_time``) where the block has a clock
# mapping (a recording's always has one once data arrived), else the device
# timestamps (index ``device_time``).
motion = rec.samples["motion"].to_pandas()
print(motion.index.name, motion.index.dtype)
print(motion.head(3))

# %%
# XDF and BIDS
# ------------
# The same recording in the field's other formats. :meth:`Recording.to_xdf
# <zorvel_sdk.Recording.to_xdf>` writes what LabRecorder writes (pyxdf, EEGLAB
# and MNE's readers load it; the ``xdf`` extra brings pyxdf): one stream per
# module, the markers, the gaps, every stamp the device's time, and the clock
# mapping as clock offsets, so pyxdf's clock synchronisation puts the streams
# on the host's clock. Its dejittering would redraw the stamps as one straight
# line across the gap: load with ``dejitter_timestamps=False``.
import pyxdf  # noqa: E402

rec.to_xdf(folder + "/session.xdf")
streams, _ = pyxdf.load_xdf(folder + "/session.xdf", dejitter_timestamps=False)
for stream in streams:
    print(stream["info"]["name"][0], stream["info"]["type"][0], len(stream["time_stamps"]))
xdf_eeg = next(s for s in streams if s["info"]["name"][0] == "eeg")
print("largest difference from the recording's host times (ms):",
      round(float(np.abs(xdf_eeg["time_stamps"] - rec.samples["eeg"].host_seconds).max()) * 1e3, 3))

# %%
# :meth:`Recording.to_bids <zorvel_sdk.Recording.to_bids>` writes a BIDS-EEG
# dataset through mne-bids (the ``bids`` extra): BrainVision files,
# channels.tsv, events.tsv with the markers and the gap, and a sidecar with the
# device's description.
import mne_bids  # noqa: E402

path = rec.to_bids(folder + "/bids", subject="01", session="lab", task="rest", run=1)
print(path.fpath.relative_to(folder))
events = path.copy().update(suffix="events", extension=".tsv").fpath
print(events.read_text())
back = mne_bids.read_raw_bids(path, verbose=False)
print(back)
