"""The device's clock mapped onto the host's (`time.time()`), drift included.

A device stamps its samples with its own clock, which has its own offset and runs
a little fast or slow against the computer's (tens of parts per million is common).
`DeviceClock` learns the mapping from the arrival times of data updates against the
device timestamps they carry: an update can arrive late (network, scheduling, bursty
delivery), never early, so the lowest arrivals trace the true mapping plus the
smallest delivery delay. Over a sliding window, the lowest arrival of each short
stretch of device time is kept. The fit's slope is the drift: while those points span
less than a minute, the least-squares slope of their lower bulk (the few lowest alone,
seconds apart, would mistake their own scatter for a drift); after, the slope of the
line that supports them from below and lies closest to them (the edge of their lower
convex hull under their mean). Its height, the offset, puts it under every point.
Both come with honest bounds: `drift_uncertainty_ppm`, and `uncertainty`, which
includes what the drift's error makes of the mapping at the newest device time.

The mapping applied never jumps while the device keeps time: it is a chain of linear
pieces, each new piece starting where the last one is at the newest device time, with the
fit's slope plus a correction that brings it onto the fit, the correction at most
`max_slew` (1%) of the slope. Consecutive samples therefore keep their spacing to within
1% of it, and a device time keeps the host time it was first given. In its first 2 s of
device time, while the first arrivals (which may all have been held up) are all it knows,
it may slew by up to half the slope, still never backwards. A fit that disagrees by more
than `step` (50 ms, a start that was held up for long) is taken at once.

A late delivery is not a step of the clock: a stall holds updates back, and what was held
arrives late, out of order between modules, still on the device's clock. The clock is
checked for a step where one may have happened: after every reconnection (`recheck`), and
where a stream's own timestamps jump by more than its samples explain, or go back. A
check reads the arrivals of about a second against the fit; only a shift that the
earliest of them agree on, beyond a few milliseconds, is a step (one late or early
arrival never is). A step starts a new piece from the newest device time on, so earlier
samples keep their host times, and the fit carries on with what it learnt before, moved by
the step (`steps` lists them).
"""

from __future__ import annotations

import bisect
import collections
import logging
import math
import statistics
import threading
import time
from typing import Any, Callable, NamedTuple, Union, overload

import numpy as np
import numpy.typing as npt

log = logging.getLogger("zorvel_sdk")

DeviceTimes = Union[int, np.integer, "npt.ArrayLike"]


class Step(NamedTuple):
    """A step of the device's clock against the host's: from device time `device_us` on
    (host time `host`), the device's clock reads `size` seconds later than before (earlier,
    if negative). `cause`: "reconnection", or "stream" (a stream's timestamps jumped)."""

    device_us: int
    host: float
    size: float
    cause: str


class _Check:
    """The arrivals read against the fit while a step is in question."""

    __slots__ = ("cause", "start", "newest_us", "excess", "done")

    def __init__(self, cause: str, arrival: float, device_us: int, done: list[Callable[[float | None], None]]):
        self.cause, self.start, self.newest_us = cause, arrival, device_us
        self.excess: list[tuple[float, float]] = []  # (arrival, how late against the fit)
        self.done = done


_Told = tuple[list[Callable[[float | None], None]], float]  # a check's callbacks, and the step it found


class Fit(NamedTuple):
    """A fitted line: host seconds = `host` + `slope` * (device us - `device_us`) * 1e-6."""

    device_us: int
    host: float
    slope: float

    def at(self, device_us: int) -> float:
        return self.host + self.slope * ((device_us - self.device_us) * 1e-6)  # as to_host does for arrays


def map_pieces(starts: npt.NDArray[np.int64], hosts: npt.NDArray[np.float64], slopes: npt.NDArray[np.float64],
               device_us: Any) -> npt.NDArray[np.float64]:
    """Device times (microseconds, integers) to host seconds by a chain of linear pieces, the
    i-th holding from `starts[i]` on (ascending; times before the first map by the first):
    host = hosts[i] + slopes[i] * (d - starts[i]) * 1e-6. A live `DeviceClock` and a loaded
    recording's mapping both read their pieces through this."""
    given = np.asarray(device_us)
    if given.dtype.kind not in "iu":
        raise TypeError(f"device timestamps must be integers (microseconds), not {given.dtype}")
    us = given.astype(np.int64)
    i = np.maximum(np.searchsorted(starts, us, side="right") - 1, 0)
    mapped: npt.NDArray[np.float64] = hosts[i] + slopes[i] * ((us - starts[i]) * 1e-6)
    return mapped


def taking_over(starts: list[int], start: int) -> int:
    """Where a new piece starting at `start` goes in a chain of pieces starting at `starts`
    (ascending): those starting later give way to it (the device's clock went back); of two
    that start together, the later holds. The live mapping and a recording's rebuilt chain
    follow this one rule."""
    return bisect.bisect_right(starts, start)


def trimmed_slope(x: list[float], y: list[float], k: float = 2.0, rounds: int = 4,
                  groups: list[int] | None = None) -> tuple[float, float, int] | None:
    """The least-squares slope of the points (x, y) with those far above the rest left out
    (more than `k` robust deviations above the median distance to the line, found again
    with each line, `rounds` times at most); that slope's standard error (from the larger
    of the kept points' scatter and the robust deviation of all); and how many points were
    kept. With `groups` (0 or 1 per point), one slope with a height of each group's own
    (stretches of a line that stepped in between). None with fewer than four points or
    fewer than two distinct x."""
    xs, ys = np.asarray(x, np.float64), np.asarray(y, np.float64)
    g = np.zeros(len(xs), np.intp) if groups is None else np.asarray(groups, np.intp)
    keep = np.ones(len(xs), bool)
    for round_ in range(rounds):
        n = int(keep.sum())
        kx, ky, kg = xs[keep], ys[keep], g[keep]
        counts = np.bincount(kg, minlength=2).astype(np.float64)
        counts[counts == 0] = 1.0
        dx = kx - (np.bincount(kg, kx, 2) / counts)[kg]
        dy = ky - (np.bincount(kg, ky, 2) / counts)[kg]
        sxx = float(dx @ dx)
        if n < 4 or sxx <= 0.0:
            return None
        slope = float(dx @ dy) / sxx
        height = np.bincount(kg, ky - slope * kx, 2) / counts
        residual = ys - slope * xs - height[g]
        middle = float(np.median(residual))
        deviation = 1.4826 * float(np.median(np.abs(residual - middle)))
        below = residual <= middle + k * deviation
        if round_ == rounds - 1 or (below == keep).all() or below.sum() < 4:
            break
        keep = below
    r = residual[keep]  # the points this slope was fitted to
    free = n - 1 - len(set(kg.tolist()))
    scatter = max(math.sqrt(float(((r - r.mean()) ** 2).sum()) / max(free, 1)), deviation)
    return slope, scatter / math.sqrt(sxx), n


def lower_envelope(x: list[float], y: list[float]) -> tuple[float, float] | None:
    """The line (intercept, slope) below every point (x, y) that lies closest to them
    on average: the edge of their lower convex hull that spans the mean of x. None with
    fewer than two distinct x. Points need not be sorted."""
    points = sorted(zip(x, y))
    if len(points) < 2 or points[0][0] == points[-1][0]:
        return None
    hull: list[tuple[float, float]] = []
    for p in points:
        while len(hull) >= 2:
            (ox, oy), (ax, ay) = hull[-2], hull[-1]
            if (ax - ox) * (p[1] - oy) - (ay - oy) * (p[0] - ox) > 0:
                break
            hull.pop()
        hull.append(p)
    mean = sum(x) / len(x)
    for (ax, ay), (bx, by) in zip(hull, hull[1:]):
        if bx >= mean:
            break
    slope = (by - ay) / (bx - ax)
    return ay - slope * ax, slope


class DeviceClock:
    """Maps device timestamps (microseconds) to host seconds (`time.time()`).

    Feed it `add(device_us, arrival)` per data update: the update's newest timestamp
    and the host time it arrived. Read `to_host(device_us)` (a number or an array),
    `to_device(host)`, `offset`, `drift_ppm` and `uncertainty`. Safe to read from
    any thread while one thread feeds it.

    `window`: seconds of device time the fit looks back over; `bucket`: the stretch of
    device time of which the lowest arrival is kept; `max_slew`: how far (a fraction)
    the applied slope may differ from the fitted one while it catches up; `step`:
    a disagreement (seconds) beyond which the clock is taken to have stepped.
    """

    MAX_DRIFT = 5e-3  # a device clock further off than 0.5% is not believed
    MIN_SPAN = 5.0    # seconds of device time before the drift is estimated
    LP_SPAN = 60.0    # seconds of device time from which the lower envelope gives the drift
    SETTLE = 2.0      # seconds of device time during which the mapping may slew fast
    SETTLE_SLEW = 0.5
    CATCH_UP = 1.0    # seconds of device time over which a disagreement is corrected
    BACKWARDS_US = 1_000_000  # an update older than the newest by more than this: a backlog, or a clock gone back
    CHECK_SECONDS = 1.0  # host seconds of arrivals a check reads (more, while they still come earlier)
    CHECK_CLEAR_SECONDS = 0.5  # ... or half as many, for a step beyond CHECK_CLEAR
    CHECK_CLEAR = 0.010
    CHECK_LONGEST = 5.0  # a check whose earliest arrivals still fall (a backlog draining) ends here, no step
    CHECK_COUNT = 8      # ... and at least this many updates
    CHECK_STEP = 3e-3    # a shift smaller than this (seconds) is no step
    BIG_STEP = 60.0      # a step beyond this is another clock: the fit starts afresh (the pieces stay)
    KEEP_PIECES = 1 << 16
    KEEP_PAIRS = 1 << 17

    def __init__(self, window: float = 180.0, bucket: float = 0.5, max_slew: float = 0.01, step: float = 0.05):
        for name, value in (("window", window), ("bucket", bucket), ("max_slew", max_slew), ("step", step)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
                raise ValueError(f"{name} must be a positive number, not {value!r}")
        self.window = float(window)
        self.bucket = float(bucket)
        self.max_slew = float(max_slew)
        self.step = float(step)
        self._lock = threading.Lock()
        self._pairs: collections.deque[tuple[int, float]] = collections.deque(maxlen=self.KEEP_PAIRS)
        self._pairs_total = 0
        self._pieces_total = 0
        self._streams: dict[Any, tuple[int, int]] = {}  # per stream: newest timestamp, sample spacing (us)
        self._check: _Check | None = None
        self._check_asked: list[Callable[[float | None], None]] | None = None  # a check to begin at the next update
        self._cause = ""
        self._steps: list[Step] = []
        self._piece_us: list[int] = []
        self._pieces: list[Fit] = []
        self._restart()

    def _restart(self) -> None:
        # The fit starts afresh; the applied pieces stay, so mapped times keep their host times.
        self._d0: int | None = None  # the reference device time (us) and arrival
        self._a0 = 0.0
        self._last_us = 0
        self._points: collections.deque[tuple[float, float, int, float]] = collections.deque()  # x, y, d, a
        self._open: tuple[float, float, int, float] | None = None  # the lowest of the open bucket
        self._open_end = 0.0
        self._lo_us, self._hi_us, self._open_y = 1, 0, 0.0  # an empty range: nothing passes
        self._fit: Fit | None = None
        self._next_slope = 1.0  # the slope a new fit starts from
        self._settle_x = self.SETTLE  # until this device time (x), the mapping may slew fast
        # When the arrivals since the last step began, while points from before it remain.
        self._step_arrival: float | None = None
        self._spread = math.inf
        self._drift_bound = self.MAX_DRIFT  # how far off the fitted slope may be; any believable drift at first
        self._slope_error = math.inf  # what that makes of the fitted line at the newest device time (s)
        # The applied mapping: pieces starting at device times _piece_us, ascending.
        self._arrays: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None

    # -- feeding -------------------------------------------------------------------

    def observe(self, stream: Any, first_us: int, newest_us: int, count: int, arrival: float) -> None:
        """One data update of `stream` (a module): its first and newest timestamps, how many
        samples it holds, and the host time it arrived. A stream whose timestamps jump by
        more than its samples explain, or go back, has the clock checked for a step."""
        known = self._streams.get(stream)
        spacing = (newest_us - first_us) // (count - 1) if count > 1 else 0
        if known is not None:
            last, was = known
            jump = first_us - last
            if jump <= 0 or (was and jump > 2 * was + 2000):
                with self._lock:
                    self._ask_check("stream", None)
            spacing = spacing or (jump if jump > 0 else was)
        self._streams[stream] = (newest_us, spacing)
        self.add(newest_us, arrival)

    def recheck(self, done: Callable[[float | None], None] | None = None) -> None:
        """The data comes over a new connection from now on: the mapping is checked against
        its first second, and a step of a few milliseconds or more starts a new piece.
        `done(size)` is called (on the feeding thread) with the step found in seconds, 0.0
        for none, or None where there was no mapping to check."""
        with self._lock:
            if self._d0 is None:
                if done is not None:
                    done(None)
                return
            self._streams.clear()  # a stream's timestamps may well jump across a reconnection
            self._ask_check("reconnection", done)

    def _ask_check(self, cause: str, done: Callable[[float | None], None] | None) -> None:
        # Called with the lock held.
        if cause == "reconnection" or (self._check is None and self._check_asked is None):
            waiting = [*(self._check.done if self._check else ()), *(self._check_asked or ())]
            self._check = None
            self._check_asked = [*waiting, *([done] if done else [])]
            self._cause = cause
            self._lo_us, self._hi_us = 1, 0  # every update takes the slow path until it is over

    @property
    def steps(self) -> list[Step]:
        """The steps of the device's clock found so far, oldest first."""
        with self._lock:
            return list(self._steps)

    def add(self, device_us: int, arrival: float) -> None:
        """One observation: a data update whose newest timestamp is `device_us` arrived at
        host time `arrival`."""
        d = int(device_us)
        # The common case, cheaply and without the lock (one thread feeds): inside the open
        # bucket and not its lowest arrival.
        if self._lo_us <= d < self._hi_us and arrival - self._a0 - (d - self._lo_us) * 1e-6 >= self._open_y:
            return
        finished: _Told | None = None
        with self._lock:
            if self._d0 is None:
                self._begin(d, arrival)
                return
            if d < self._last_us - self.BACKWARDS_US and self._check is None:
                self._ask_check("stream", None)
            if self._check_asked is not None:
                self._check = _Check(self._cause, arrival, d, self._check_asked)
                self._check_asked = None
            if self._check is not None:
                finished = self._checking(self._check, d, arrival)
            if self._d0 is None:  # a step to another clock: the fit begins again
                self._begin(d, arrival, keep_slope=True)
            else:
                self._place(d, arrival)
        if finished is not None:
            for done in finished[0]:
                done(finished[1])

    def _place(self, d: int, arrival: float) -> None:
        # An arrival into the open bucket of the fit's points, or past it into a new one.
        assert self._d0 is not None
        x = (d - self._d0) * 1e-6
        y = (arrival - self._a0) - x
        if self._check is None and self._fit is not None and x > self.MIN_SPAN and y < self._line_y(x) - self.step:
            # Earlier than any delivery can be: a step, if the arrivals after it agree. In the first
            # seconds it is the fit that came late (a busy machine held up every first arrival).
            self._ask_check("early arrival", None)
            self._check = _Check(self._cause, arrival, d, self._check_asked or [])
            self._check_asked = None
            self._checking(self._check, d, arrival)
        if x < self._open_end - self.bucket and d < self._last_us:
            pass  # held up behind newer updates (a backlog, another module): late, and no news
        else:
            self._last_us = max(self._last_us, d)
            # Held up far beyond the least delay (a backlog after a stall): it says nothing of the clock
            # (while a check reads whether the clock stepped, it is kept until the check ends).
            late = self._check is None and self._fit is not None and y > self._line_y(x) + self.step
            point = None if late else (x, y, d, arrival)
            if x >= self._open_end:
                self._close_bucket()
                self._open_bucket(x, point)
            elif point is not None and (self._open is None or y < self._open[1]):
                self._open = point
        self._fast_path()

    def _expected(self, d: int) -> float:
        # Where the fit (the least delay) puts device time d; the mapping applied before a fit.
        return (self._fit or self._pieces[-1]).at(d)

    def _checking(self, check: _Check, d: int, arrival: float) -> _Told | None:
        """Reads one arrival into the check; at its end, applies a step that the earliest
        arrivals agree on. Returns the check's callbacks and the step found once it ends."""
        check.excess.append((arrival, arrival - self._expected(d)))
        check.newest_us = max(check.newest_us, d)
        read = arrival - check.start
        if read < self.CHECK_CLEAR_SECONDS or len(check.excess) < self.CHECK_COUNT:
            return None
        threshold = max(self.CHECK_STEP, 3.0 * self._spread if math.isfinite(self._spread) else 0.0)
        if read < self.CHECK_SECONDS:
            threshold = max(threshold, self.CHECK_CLEAR)  # half as many arrivals: only a clear step
        middle = len(check.excess) // 2
        earlier = sorted(e for _, e in check.excess[:middle])[1]  # the second earliest: one arrival proves nothing
        later = sorted(e for _, e in check.excess[middle:])[1]
        falling = later < earlier - threshold
        if read < self.CHECK_SECONDS and (falling or abs(min(earlier, later)) <= threshold):
            return None  # not clear yet: read on, to the full second
        if falling and read < self.CHECK_LONGEST:
            # The arrivals come earlier and earlier: a backlog draining, or a step inside the
            # window. Read on, from the later half.
            del check.excess[:middle]
            return None
        self._check = None
        shift = later if falling else min(earlier, later)
        if abs(shift) <= threshold or (falling and shift > 0.0):  # still draining at the end: no telling
            self._drop_late(check.start)
            log.debug("the device clock kept time (checked after a %s: %+.3f ms)", check.cause, shift * 1e3)
            return check.done, 0.0
        return check.done, self._step(check, shift)

    def _drop_late(self, since: float) -> None:
        # What a check kept of the arrivals far behind the least delay, once it found no step.
        if self._fit is None:
            return
        self._points = collections.deque(p for p in self._points
                                         if p[3] < since or p[1] <= self._line_y(p[0]) + self.step)
        if self._open is not None and self._open[1] > self._line_y(self._open[0]) + self.step:
            self._open = None

    def _step(self, check: _Check, shift: float) -> float:
        """Applies a step the check found (`shift`: how much later than the fit the arrivals
        came); returns its size (seconds; positive: the device's clock reads later)."""
        now = check.newest_us
        before = [p[1] - self._line_y(p[0]) for p in self._points if p[3] < check.start] if self._fit else []
        if before and abs(shift) <= self.BIG_STEP:
            # As far as the earliest arrival since lies above the fit, against how far a bucket's
            # earliest typically lay above it before (the second earliest, which decided, lies later).
            shift = min(e for _, e in check.excess) - statistics.median(before)
        host = self._expected(now) + shift
        log.warning("the device clock stepped by %+.1f ms (found after a %s): device times from %d us on map "
                    "by a new piece", -shift * 1e3, check.cause, now)
        slope = (self._fit or self._pieces[-1]).slope
        if abs(shift) > self.BIG_STEP:
            self._restart()  # another clock: what the fit learnt is of no use, but for its slope
            self._next_slope = slope
        else:
            # What the fit learnt stays true of the device, moved by the step.
            self._points = collections.deque((x, y + shift, pd, a) if a < check.start else (x, y, pd, a)
                                             for x, y, pd, a in self._points)
            if self._open is not None and self._open[3] < check.start:
                ox, oy, od, oa = self._open
                self._open = (ox, oy + shift, od, oa)
            self._last_us = now
            assert self._d0 is not None
            self._settle_x = (now - self._d0) * 1e-6 + self.SETTLE  # its first arrivals were few
            self._step_arrival = check.start
            if self._points:
                self._refit(apply=False)
                host = self._fit.at(now) if self._fit is not None else host
        if self._piece_us and now < self._piece_us[-1]:
            log.warning("the device clock went back behind times already mapped: device times from %d us on "
                        "map by the new clock", now)
        self._append_piece(Fit(now, host, slope))
        self._steps.append(Step(now, host, -shift, check.cause))
        return -shift

    def _begin(self, d: int, arrival: float, keep_slope: bool = False) -> None:
        self._d0, self._a0, self._last_us = d, arrival, d
        self._open_bucket(0.0, (0.0, 0.0, d, arrival))
        if not keep_slope:
            self._append_piece(Fit(d, arrival, 1.0))
        self._fast_path()

    def _open_bucket(self, x: float, point: tuple[float, float, int, float] | None) -> None:
        self._open = point
        self._open_end = (math.floor(x / self.bucket) + 1) * self.bucket

    def _fast_path(self) -> None:
        # What add() needs to pass over an observation: the open bucket's device times, and
        # its lowest arrival against the bucket's start.
        assert self._d0 is not None
        if self._check is not None or self._check_asked is not None or self._open is None:
            self._lo_us, self._hi_us = 1, 0
            return
        lo_x = self._open_end - self.bucket
        self._lo_us, self._hi_us = self._d0 + round(lo_x * 1e6), self._d0 + round(self._open_end * 1e6)
        self._open_y = self._open[1] + (self._lo_us - self._d0) * 1e-6

    def _line_y(self, x: float) -> float:
        fit = self._fit
        assert fit is not None and self._d0 is not None
        return fit.at(self._d0 + round(x * 1e6)) - self._a0 - x

    def _close_bucket(self) -> None:
        if self._open is None:
            return
        point, self._open = self._open, None
        self._points.append(point)
        self._pairs.append((point[2], point[3]))
        self._pairs_total += 1
        newest = point[0]
        while self._points and self._points[0][0] < newest - self.window:
            self._points.popleft()
        if self._check is None:  # while a step is in question, the fit stays as the check reads it
            self._refit()

    def _refit(self, apply: bool = True) -> None:
        assert self._d0 is not None
        xs = [p[0] for p in self._points]
        ys = [p[1] for p in self._points]
        split = self._step_arrival
        if split is not None and self._points[0][3] >= split:
            split = self._step_arrival = None  # nothing from before the last step is left in the window
        groups = None if split is None else [int(p[3] >= split) for p in self._points]
        if groups is not None and (all(groups) or not any(groups)):
            groups = None  # none since the step yet: the points before stay moved by the check's estimate
        c, m = self._line(xs, ys, groups)
        m = min(max(m, -self.MAX_DRIFT), self.MAX_DRIFT)
        now = self._last_us
        x_now = (now - self._d0) * 1e-6
        fit = Fit(now, self._a0 + x_now + c + m * x_now, 1.0 + m)
        self._fit = fit
        above = sorted(y - (c + m * x) for x, y in zip(xs, ys))
        self._spread = above[len(above) // 10] if above else math.inf
        # What the drift's error can make of the line at the newest device time: the lines
        # under every minimum with the slope off by the bound either way, against this one.
        heights = [y - x * m for x, y in zip(xs, ys)]
        lowest = min(heights)
        self._slope_error = max(abs(min(h - (x - x_now) * tilt for h, x in zip(heights, xs)) - lowest)
                                for tilt in (self._drift_bound, -self._drift_bound))
        if not apply:
            return
        applied = self._pieces[-1]
        error = fit.host - applied.at(now)
        settling = x_now < self._settle_x  # the first arrivals (of a clock, or since a step) say little yet
        if abs(error) > self.step and not settling:
            # The device kept time (steps are found by checks): what was learnt before was held up.
            log.info("the device clock mapping was corrected by %+.1f ms at once", error * 1e3)
            self._append_piece(fit)
            return
        if settling:
            correction = min(max(error / self.bucket, -self.SETTLE_SLEW), self.SETTLE_SLEW)
        else:
            correction = min(max(error / self.CATCH_UP, -self.max_slew), self.max_slew)
        self._append_piece(Fit(now, applied.at(now), fit.slope * (1.0 + correction)))

    def _line(self, xs: list[float], ys: list[float], groups: list[int] | None = None) -> tuple[float, float]:
        # The slope: while the window is short, the least-squares slope of the lower bulk of
        # the bucket minima (the lowest ones alone, a few seconds apart, are too few to tell a
        # drift from their own scatter); once it spans a minute, the lower envelope's, which
        # is the sharper when many minima come close to the least delay. The height: the line
        # of that slope under every minimum.
        # Across a step (`groups`: 0 before it, 1 since), the slope is taken within each
        # stretch, and the points before are moved onto the line of those since (`ys`, in place)
        # by the step as both stretches show it; that sharpens as the newer grows.
        span = max(xs) - min(xs)
        fitted = trimmed_slope(xs, ys, groups=groups) if span >= self.MIN_SPAN else None
        if fitted is None:  # too short to see a drift: keep the slope known
            m = self._fit.slope - 1.0 if self._fit is not None else self._next_slope - 1.0
            bound = self._drift_bound
        else:
            m, error, n = fitted
            bound = (3.0 + 8.0 / (n - 2)) * error  # three standard errors, more for few points
        if groups is not None:
            # The newer stretch's bucket minima against those before the step, like for like: by
            # their medians from three on; before, the least of the newer few against the least
            # of as few in a row before, as it typically was (the least of many lies lower, and
            # no one held-up minimum should move the mapping).
            newer = [y - m * x for x, y, g in zip(xs, ys, groups) if g]
            older = [y - m * x for x, y, g in zip(xs, ys, groups) if not g]
            k = len(newer)
            if k >= 3:
                since, before = statistics.median(newer), statistics.median(older)
            else:
                since = min(newer)
                before = statistics.median(min(older[i:i + k]) for i in range(max(1, len(older) - k + 1)))
            ys[:] = [y if g else y + since - before for y, g in zip(ys, groups)]
        if fitted is not None:
            line = lower_envelope(xs, ys) if span >= self.LP_SPAN else None
            if line is not None:
                bound += abs(line[1] - m)  # where the two disagree, the bound says so
                m = line[1]
        self._drift_bound = min(bound, self.MAX_DRIFT)
        return min(y - m * x for x, y in zip(xs, ys)), m

    def _append_piece(self, piece: Fit) -> None:
        # Pieces are never changed once made: a new one takes over from any starting later.
        cut = taking_over(self._piece_us, piece.device_us)
        del self._piece_us[cut:], self._pieces[cut:]
        self._piece_us.append(piece.device_us)
        self._pieces.append(piece)
        self._pieces_total += 1
        if len(self._pieces) > self.KEEP_PIECES:  # the oldest half goes: its times map by the oldest kept
            del self._piece_us[:self.KEEP_PIECES // 2], self._pieces[:self.KEEP_PIECES // 2]
        self._arrays = None

    # -- reading ----------------------------------------------------------------------

    @property
    def known(self) -> bool:
        """Whether any observation has arrived (before that, nothing can be mapped)."""
        return self._d0 is not None

    def _unknown(self) -> RuntimeError:
        return RuntimeError("the device clock is not known yet: no data has arrived")

    @overload
    def to_host(self, device_us: int | np.integer) -> float: ...

    @overload
    def to_host(self, device_us: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

    def to_host(self, device_us: Any) -> Any:
        """Host seconds (`time.time()` domain) of device timestamps in microseconds: a
        number for a number, a float64 array for an array."""
        if isinstance(device_us, (int, np.integer)) and not isinstance(device_us, bool):
            d = int(device_us)
            with self._lock:
                if not self._pieces:
                    raise self._unknown()
                return self._pieces[max(0, bisect.bisect_right(self._piece_us, d) - 1)].at(d)
        return map_pieces(*self._piece_arrays(), device_us)

    def to_device(self, host: float) -> int:
        """The device time (microseconds) that maps to host time `host` (seconds)."""
        with self._lock:
            if not self._pieces:
                raise self._unknown()
            i = len(self._pieces) - 1
            while i > 0 and self._pieces[i].host > host:
                i -= 1
            piece = self._pieces[i]
        return piece.device_us + round((host - piece.host) / piece.slope * 1e6)

    def _piece_arrays(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        with self._lock:
            if self._arrays is None:
                if not self._pieces:
                    raise self._unknown()
                self._arrays = (np.array(self._piece_us, np.int64), np.array([p.host for p in self._pieces]),
                                np.array([p.slope for p in self._pieces]))
            return self._arrays

    @property
    def offset(self) -> float:
        """The device's clock minus the host's, in seconds, at the newest device time."""
        with self._lock:
            if not self._pieces:
                raise self._unknown()
            now = self._last_us
            return now * 1e-6 - self._pieces[-1].at(now)

    @property
    def drift_ppm(self) -> float:
        """How fast the device's clock runs against the host's, in parts per million
        (positive: the device's runs fast). 0 until enough device time has passed to tell
        (5 s); how far off it may be is `drift_uncertainty_ppm`."""
        with self._lock:
            fit = self._fit
        return 0.0 if fit is None else (1.0 / fit.slope - 1.0) * 1e6

    @property
    def drift_uncertainty_ppm(self) -> float:
        """A bound (ppm) on the error of `drift_ppm`: three standard errors of the slope
        fitted to the lowest arrivals (and any disagreement with the lower envelope's). Until
        the drift is measured, any drift the mapping believes (0.5%). It shrinks as device
        time passes: with 20 ms of delivery jitter, some tens of ppm after 10 s, about ten
        after a minute."""
        with self._lock:
            return math.inf if self._fit is None else self._drift_bound * 1e6

    @property
    def uncertainty(self) -> float:
        """A bound (seconds) on the error of the mapping at the newest device time, as far as
        the arrivals show it: how far the applied mapping still is from the fit, how closely
        the lowest arrivals follow the fitted line, and what the drift's own error
        (`drift_uncertainty_ppm`) makes of the device time from where the line's height was
        found to the newest. Infinite until a first fit; until the drift is measured (5 s),
        it allows any drift the mapping believes (0.5%). The smallest delivery delay, the
        same for every update, cannot be seen from arrivals and is not included."""
        with self._lock:
            fit = self._fit
            if fit is None:
                return math.inf
            return abs(fit.host - self._pieces[-1].at(fit.device_us)) + self._spread + self._slope_error

    # -- raw material and pieces, for a recording -------------------------------------

    def pairs(self, since: int = 0) -> tuple[int, list[tuple[int, float]]]:
        """The kept observations (device us, arrival): the lowest arrival of each bucket,
        from the `since`-th on (as counted since the start); returns (count so far, pairs)."""
        with self._lock:
            total, kept = self._pairs_total, self._pairs
            new = min(len(kept), max(0, total - since))
            return total, [kept[i] for i in range(len(kept) - new, len(kept))]

    def pieces(self, since: int = 0) -> tuple[int, list[Fit]]:
        """The applied mapping's linear pieces, oldest first, each holding from its device time
        on (the later of two that start together holds), from the `since`-th on (as counted
        since the start); returns (count so far, pieces)."""
        with self._lock:
            total, kept = self._pieces_total, self._pieces
            new = min(len(kept), max(0, total - since))
            return total, kept[len(kept) - new:]

    def __repr__(self) -> str:
        if not self.known:
            return "DeviceClock(unknown)"
        return (f"DeviceClock(offset {self.offset:+.6f} s, drift {self.drift_ppm:+.1f} ppm, "
                f"uncertainty {self.uncertainty * 1e3:.3f} ms)")


def stamping(put: Callable[[Any], None], clock: DeviceClock, key: str, connection: list[Any]) -> Callable[[Any], None]:
    """A data queue's `put` that first tells `clock` when each data update arrived (its
    module, and its timestamps under `key`), on the connection's own thread, before any reader's
    queue. The arrival is when the native connection read the update off the socket
    (`_arrival` of `connection[0]`, set just before this put, in `time.time()`'s domain),
    so it carries none of the hand-over between the connection's threads. `connection`
    holds the native connection once it is made (it is made with this put); without it,
    or from one that does not tell, the arrival is `time.time()` now."""
    observe, now = clock.observe, time.time

    def stamped_put(item: Any) -> None:
        if item is not None:
            try:
                stamps = item[1][key]
                n = len(stamps)
                if n:
                    try:
                        arrival = connection[0]._arrival
                    except AttributeError:
                        arrival = 0.0
                    observe(item[0], int(stamps[0]), int(stamps[-1]), n, arrival if arrival > 0.0 else now())
            except Exception:  # an update without timestamps still goes to the readers, who judge it
                pass
        put(item)

    return stamped_put
