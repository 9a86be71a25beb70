"""The time and the events of a recording, beside the device data:

- `clock`: the clock mapping's raw material, (device_us, arrival) pairs: the lowest
  arrival (host seconds, `time.time()`) of an update per half second of device time,
  from which the mapping can be fitted again offline; attributes `offset`, `drift_ppm`
  and `uncertainty` of the mapping at the last write;
- `clock_pieces`: the mapping applied, (device_us, host, slope): from `device_us` on,
  host = host + slope * (d - device_us) * 1e-6;
- `markers`: (device_us, host_time, source, text, lsl_time, lsl_correction) per marker:
  `Session.mark`'s (source "session") and those of the LSL marker streams recorded
  (source "lsl:NAME", with the marker's own LSL timestamp and the time correction of
  its stream); device_us is -1 where the device clock was not known;
- `commands`: (sent, answered, device_us, text, outcome, answer) per hub command the
  session sent during the recording (device_us: the sending, on the device's clock);
- `marker_sources` (where LSL marker streams are recorded): (host_time, device_us, source,
  event, detail) per change of an LSL marker stream recorded (source "lsl:NAME"): "waiting" (not there when the recording
  began), "found" (its markers are recorded from then on; detail: its source_id and host),
  "lost" (none are, until it is found again; detail: why). Between a "waiting" or "lost"
  and the next "found", no marker of that stream could be recorded.
"""

from __future__ import annotations

import logging
import math
import threading
import time
from typing import Any

import numpy as np

from zorvel_sdk._lsl_strings import pull_strings
from zorvel_sdk._lsl_time import WallToLsl
from zorvel_sdk.clock import DeviceClock
from zorvel_sdk.events import CommandRecord, Journal, Marker

log = logging.getLogger("zorvel_sdk")

LSL_RESOLVE_SECONDS = 1.0  # one look for a marker stream on the network; looked for again until found


def _dtype(fields: list[tuple[str, Any]]) -> Any:
    import h5py

    return np.dtype([(name, h5py.string_dtype() if t is str else t) for name, t in fields])


CLOCK = [("device_us", "<u8"), ("arrival", "<f8")]
PIECES = [("device_us", "<i8"), ("host", "<f8"), ("slope", "<f8")]
MARKERS = [("device_us", "<i8"), ("host_time", "<f8"), ("source", str), ("text", str), ("lsl_time", "<f8"),
           ("lsl_correction", "<f8")]
COMMANDS = [("sent", "<f8"), ("answered", "<f8"), ("device_us", "<i8"), ("text", str), ("outcome", str),
            ("answer", str)]
MARKER_SOURCES = [("host_time", "<f8"), ("device_us", "<i8"), ("source", str), ("event", str), ("detail", str)]


class TimeWriter:
    """Writes a recording's clock, markers and hub commands (see the module's text).
    `markers` and `commands` are the session's journals (None: a session without);
    `lsl_markers` names LSL marker streams to record: each is followed by name on a thread
    of its own, waited for while absent, and found again after its sender restarts
    (whatever its source_id). The constructor returns once each has been looked for once."""

    def __init__(self, file: Any, clock: DeviceClock, markers: Journal[Marker] | None,
                 commands: Journal[CommandRecord] | None, lsl_markers: list[str]):
        self.file = file
        self.clock = clock
        tables: list[tuple[str, list[tuple[str, Any]]]] = [("clock", CLOCK), ("clock_pieces", PIECES),
                                                           ("markers", MARKERS), ("commands", COMMANDS)]
        if lsl_markers:
            tables.append(("marker_sources", MARKER_SOURCES))
        self._datasets = {name: file.create_dataset(name, (0,), _dtype(fields), maxshape=(None,), chunks=(256,))
                          for name, fields in tables}
        self._pairs_seen = self._pieces_seen = 0
        self._lock = threading.Lock()
        self._markers: list[Marker] = []
        self._commands: list[CommandRecord] = []
        self._source_events: list[tuple[float, str, str, str]] = []  # (host time, source, event, detail)
        self._stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._follow: list[tuple[Journal[Any], int]] = []
        for journal, pending in ((markers, "_markers"), (commands, "_commands")):
            if journal is not None:
                self._follow.append((journal, journal.listen(self._keeper(pending))))
        if lsl_markers:
            import pylsl  # an optional extra: pip install zorvel_sdk[lsl]
        looked = []
        for name in lsl_markers:
            first_look = threading.Event()
            thread = threading.Thread(target=self._follow_stream, args=(pylsl, name, first_look),
                                      name=f"zorvel-lsl-{name}", daemon=True)
            thread.start()
            self._threads.append(thread)
            looked.append(first_look)
        for first_look in looked:
            first_look.wait(LSL_RESOLVE_SECONDS + 10.0)

    def _keeper(self, pending: str) -> Any:
        def keep(entry: Any) -> None:
            with self._lock:  # the list is swapped for an empty one at each write
                getattr(self, pending).append(entry)

        return keep

    # -- LSL marker streams ---------------------------------------------------------

    def _source_event(self, name: str, event: str, detail: str) -> None:
        with self._lock:
            self._source_events.append((time.time(), f"lsl:{name}", event, detail))

    def _follow_stream(self, pylsl: Any, name: str, first_look: threading.Event) -> None:
        """Follows the LSL marker stream `name` until stop(): finds it by name, records its
        markers, and when it is lost (its sender ended or restarted) looks for it again."""
        absent = False  # waiting (or waiting again) for it: said once until it is found
        try:
            while not self._stopping.is_set():
                inlet, info = self._open(pylsl, name)
                first_look.set()
                if inlet is None:
                    if not absent:
                        absent = True
                        log.warning("waiting for the LSL marker stream %r (its markers are recorded once it is "
                                    "found)", name)
                        self._source_event(name, "waiting", "not found when the recording began")
                    continue
                self._source_event(name, "found", f"source_id {info.source_id()!r} on {info.hostname()!r}")
                if absent:
                    log.warning("LSL marker stream %r found: its markers are recorded", name)
                    absent = False
                why = self._pull(pylsl, name, inlet)
                if why is None:
                    return
                self._source_event(name, "lost", why)
                log.warning("LSL marker stream %r lost (%s): its markers are recorded again once it is back",
                            name, why)
                absent = True
        except Exception as e:  # the LSL library itself failed: the recording goes on without this stream
            log.warning("LSL marker stream %r: no longer followed: %s", name, e)
            self._source_event(name, "lost", f"no longer followed: {e}")
        finally:
            first_look.set()

    def _open(self, pylsl: Any, name: str) -> tuple[Any, Any]:
        """An open inlet of the stream `name` and its description, or (None, None) if it is
        not on the network now.
        Without recovery: a lost stream is looked for again by name, not by its source_id,
        which a sender that restarts may not keep (or never set)."""
        found = pylsl.resolve_byprop("name", name, 1, LSL_RESOLVE_SECONDS)
        if not found or self._stopping.is_set():
            return None, None
        inlet = pylsl.StreamInlet(found[0], max_buflen=360, recover=False)
        try:
            inlet.open_stream(LSL_RESOLVE_SECONDS)  # what is pushed from now on is ours
        except Exception:  # gone again, or not answering: looked for again, in a moment
            self._stopping.wait(0.5)
            return None, None
        return inlet, found[0]

    def _pull(self, pylsl: Any, name: str, inlet: Any) -> str | None:
        """Records the stream's markers until it is lost (returns why) or stop() (None).
        Markers are read as soon as they come: a lost stream's markers not yet read are gone
        with it (the LSL library drops them), so nothing here waits on anything else. LSL
        measures the time correction in the background, asked without waiting; markers that
        come before its first measure wait for it (or, should the stream be lost first, are
        kept without one)."""
        correction: float | None = None
        early: list[tuple[str, float]] = []  # (text, LSL timestamp), waiting for the first correction
        wall_to_lsl = WallToLsl(pylsl.local_clock)
        string = inlet.channel_format == pylsl.cf_string
        lost: str | None = None
        while not self._stopping.is_set():
            try:
                if string:
                    values, stamp = pull_strings(inlet, 0.2)
                    sample = None if values is None else [v.decode("utf-8", "replace") for v in values]
                else:
                    sample, stamp = inlet.pull_sample(timeout=0.2)
            except Exception as e:  # the stream's sender went away: its markers so far are kept
                lost = str(e) or type(e).__name__
                break
            if sample is not None and stamp is not None:
                early.append((sample[0] if len(sample) == 1 else ",".join(map(str, sample)), stamp))
            try:  # the other clock against ours, as LSL measures it (kept up to date in the background)
                correction = inlet.time_correction(timeout=0.0)
            except Exception:  # not measured yet: the last one known
                pass
            if correction is not None:
                self._keep_lsl(name, early, correction, wall_to_lsl)
        self._keep_lsl(name, early, correction, wall_to_lsl)
        return lost

    def _keep_lsl(self, name: str, markers: list[tuple[str, float]], correction: float | None,
                  wall_to_lsl: WallToLsl) -> None:
        if not markers:
            return
        offset = wall_to_lsl.offset()
        kept = []
        for text, stamp in markers:
            host = stamp + (correction or 0.0) - offset
            device = self.clock.to_device(host) if self.clock.known else None
            kept.append(Marker(str(text), host, device, f"lsl:{name}", stamp, correction))
        markers.clear()
        with self._lock:
            self._markers += kept

    # -- writing ------------------------------------------------------------------------

    def _append(self, name: str, rows: list[tuple[Any, ...]]) -> None:
        if not rows:
            return
        ds = self._datasets[name]
        n = ds.shape[0]
        ds.resize(n + len(rows), axis=0)
        ds[n:] = np.array(rows, dtype=ds.dtype)

    def _device(self, host: float, known: int | None = None) -> int:
        if known is not None:
            return known
        return self.clock.to_device(host) if self.clock.known else -1

    def flush(self) -> None:
        self._pairs_seen, pairs = self.clock.pairs(self._pairs_seen)
        self._append("clock", pairs)
        self._pieces_seen, pieces = self.clock.pieces(self._pieces_seen)
        self._append("clock_pieces", [tuple(p) for p in pieces])
        with self._lock:
            markers, self._markers = self._markers, []
            commands, self._commands = self._commands, []
            sources, self._source_events = self._source_events, []
        nan = math.nan
        self._append("markers", [(self._device(m.host_time, m.device_us), m.host_time, m.source, m.text,
                                  nan if m.lsl_time is None else m.lsl_time,
                                  nan if m.lsl_correction is None else m.lsl_correction)
                                 for m in sorted(markers, key=lambda m: m.host_time)])
        self._append("commands", [(c.sent, c.answered, self._device(c.sent), c.text, c.outcome, c.answer)
                                  for c in commands])
        if sources:
            self._append("marker_sources", [(host, self._device(host), source, event, detail)
                                            for host, source, event, detail in sources])
        if self.clock.known:
            attrs = self._datasets["clock"].attrs
            attrs["offset"], attrs["drift_ppm"] = self.clock.offset, self.clock.drift_ppm
            attrs["uncertainty"] = self.clock.uncertainty

    def stop(self) -> None:
        """Stops following the session and the LSL streams (what came is written by the next flush)."""
        self._stopping.set()
        for journal, key in self._follow:
            journal.unlisten(key)
        for thread in self._threads:
            thread.join(5.0)
