"""Host time (the wall clock, `time.time()`) against LSL's clock."""

from __future__ import annotations

import threading
import time
from typing import Any


class WallToLsl:
    """The offset from the wall clock (`time.time()`) to LSL's clock. Read afresh for
    every chunk, one preemption between the two clock reads would move that chunk's
    timestamps by its length (a tenth of a millisecond is common), and a 250 Hz
    stream's spacing with them. So each reading keeps the closest-spaced of a few
    pairs of reads, and the offset in use follows the readings no faster than the
    wall clock may be slewed (500 ppm), except that a step of the wall clock (beyond
    50 ms) is taken at once."""

    SLEW = 500e-6
    STEP = 0.05
    NOISE = 20e-6  # what one reading may be off by, however close its reads

    def __init__(self, local_clock: Any, wall: Any = time.time):
        self._local_clock, self._wall = local_clock, wall
        self._lock = threading.Lock()
        self._offset: float | None = None
        self._at = 0.0

    def _read(self) -> tuple[float, float]:
        """A reading of the offset, and LSL's clock when it was taken."""
        best = (float("inf"), 0.0, 0.0)
        for _ in range(3):
            t1 = self._wall()
            lsl = self._local_clock()
            t2 = self._wall()
            best = min(best, (t2 - t1, lsl - (t1 + t2) / 2, lsl))
            if best[0] <= self.NOISE:
                break
        return best[1], best[2]

    def offset(self) -> float:
        with self._lock:
            measured, now = self._read()
            if self._offset is None or abs(measured - self._offset) > self.STEP:
                self._offset = measured
            else:
                room = self.SLEW * max(0.0, now - self._at) + self.NOISE
                self._offset += min(max(measured - self._offset, -room), room)
            self._at = now
            return self._offset
