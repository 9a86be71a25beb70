"""
The LSL bridge and MNE-LSL
==========================

:class:`zorvel_sdk.lsl.Bridge` publishes each module as a Lab Streaming Layer
outlet named ``<prefix><short name>``, described as the XDF meta-data
conventions lay out (type, channel labels, units, nominal rate), each sample
stamped with the moment the device took it on LSL's clock. MNE-LSL reads the
outlets into MNE live. From the command line the bridge is
``python -m zorvel_sdk.lsl`` (see :doc:`/cli/lsl`); it needs the ``lsl`` extra,
and this tutorial the ``mne-lsl`` one.

LSL uses its own configuration, as every LSL program does: this site was built
with ``LSLAPICFG`` naming one that keeps every stream on this machine.
"""

# %%
import os
import time

import matplotlib.pyplot as plt
from mne_lsl.stream import StreamLSL

from zorvel_sdk import Session
from zorvel_sdk.lsl import Bridge
from zorvel_sdk.simulator import Simulator

prefix = f"lab{os.getpid()}-"  # a name no other stream on the network has
sim = Simulator().start_in_thread()
with Session(sim.url) as s, Bridge(s, ["eeg.bandpass"], prefix=prefix) as bridge:
    print(bridge.outlet_names)
    stream = StreamLSL(bufsize=5, name=prefix + "eeg.bandpass").connect(timeout=10)
    time.sleep(2.5)
    data, stamps = stream.get_data(winsize=2)  # the last two seconds: (8, 500)
    print(stream.info["sfreq"], stream.get_channel_types()[0], stream.ch_names[:3], data.shape)
    stream.disconnect()
sim.stop()

# %%
# The band-passed EEG as MNE-LSL received it, stamped on LSL's clock:
fig, ax = plt.subplots(figsize=(8, 3), layout="constrained")
ax.plot(stamps - stamps[0], data[0] * 1e6, lw=0.8)
ax.set_xlabel("LSL time (s)")
ax.set_ylabel("ch0 (µV)")
plt.show()
