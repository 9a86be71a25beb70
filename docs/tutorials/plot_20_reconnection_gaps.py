"""
Reconnection and gaps
=====================

``Session(url, reconnect=True)`` survives a lost connection: it opens it again
(a pause from 0.1 s doubling to 5 s, for at most ``reconnect_timeout`` seconds),
learns the modules again, restores every subscription and carries on. Nothing is
delivered twice or out of order; each stretch lost is a
:class:`~zorvel_sdk.Gap` with the device timestamps of the last sample before it
and the first after it.
"""

# %%
# A server that goes away
# -----------------------
# Here the simulated server is stopped while a buffer fills, and started again on
# the same port half a second later.
import time

import matplotlib.pyplot as plt

from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

sim = Simulator().start_in_thread()
with Session(sim.url, reconnect=True) as s, s.buffer("eeg", seconds=10) as window:
    time.sleep(1.5)
    sim.stop()  # the connection is lost
    time.sleep(0.5)
    sim = Simulator(port=sim.port).start_in_thread()
    time.sleep(2.0)
    block = window.latest(seconds=10)
    for event in s.events:
        print(event.kind, event.detail)
    print(s.gaps)
sim.stop()

# %%
# The block's ``gaps`` are those inside its span; its samples stay in order,
# with the stretch lost between them.
gap = block.gaps[0]
print(f"lost {(gap.after_us - gap.before_us) / 1e6:.2f} s: {gap.reason}")
print("clock step across the gap (s):", gap.clock_step)

fig, ax = plt.subplots(figsize=(8, 3), layout="constrained")
t = block.seconds - block.seconds[0]
ax.plot(t, block.columns["ch0"], lw=0.8)
ax.axvspan((gap.before_us - block.timestamps[0]) / 1e6, (gap.after_us - block.timestamps[0]) / 1e6,
           color="tab:red", alpha=0.2, label="gap")
ax.set_xlabel("device time (s)")
ax.set_ylabel("ch0 (uV)")
ax.legend()
plt.show()

# %%
# A request waiting for its answer when the connection goes raises
# :class:`~zorvel_sdk.ConnectionLost` (it may be retried); calls made while the
# session reconnects wait for it, within their timeout. If reconnecting runs out
# of time, readers and calls get :class:`~zorvel_sdk.ConnectionClosed` with the
# last reason.
