"""
The device's clock and the computer's
=====================================

A device stamps its samples with its own clock, which has an offset of its own
and runs a little fast or slow against the computer's (100 ppm is 0.36 s an
hour). :attr:`Session.clock <zorvel_sdk.Session.clock>` maps device timestamps
onto the computer's clock (``time.time()``), learnt from when each data update
came off the socket: an update can arrive late, never early, so the lowest
arrivals trace the device's clock. :doc:`/auto_examples/plot_clock_error` draws
the mapping's error against the truth.
"""

# %%
# A device 3.5 s ahead
# --------------------
import time

from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

sim = Simulator(clock_offset=3.5, clock_drift_ppm=100.0).start_in_thread()
with Session(sim.url) as s:
    eeg = s.collect("eeg", seconds=3)
    print(round(time.time() - eeg.host_seconds[-1], 2))  # 0.0: the last sample was taken just now
    print(round(eeg.seconds[-1] - eeg.host_seconds[-1], 2))  # 3.5: the device's clock is ahead
    print(round(s.clock.offset, 2), "s; uncertainty", round(s.clock.uncertainty * 1e3, 1), "ms")
    marker = s.mark("stimulus")  # this moment, on both clocks
    print(round(marker.device_us / 1e6 - marker.host_time, 2))  # 3.5
    s.command("versions")
    print([(c.text, c.outcome) for c in s.command_log])  # [('versions', 'answered')]
sim.stop()

# %%
# What the hard moments do to times
# ---------------------------------
# - A stall (nothing delivered for a while, then all at once) is a late
#   delivery, not a step: the samples keep their device timestamps and are
#   mapped like any other.
# - After a reconnection the mapping is checked against the first second of the
#   new data; if the device's clock stepped, a new piece of the mapping starts
#   (``clock.steps``), and the gap carries the step in ``clock_step``.
# - The mapping never jumps: it slews onto each new estimate, so consecutive
#   samples keep their spacing to within 1 %.
#
# ``clock.to_host(us)`` takes one timestamp or an array; ``offset`` is the
# device's clock minus the host's in seconds, ``drift_ppm`` how fast the
# device's clock runs (0 until 5 s of data), ``uncertainty`` a bound in seconds
# on the mapping's error at the newest sample.
