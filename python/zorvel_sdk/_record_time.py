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
  session sent during the recording (device_us: the sending, on the device's clock).
"""

from __future__ import annotations

import math
import threading
from typing import Any

import numpy as np

from zorvel_sdk._lsl_strings import pull_strings
from zorvel_sdk._lsl_time import WallToLsl
from zorvel_sdk.clock import DeviceClock
from zorvel_sdk.events import CommandRecord, Journal, Marker

LSL_RESOLVE_SECONDS = 5.0


def _dtype(fields: list[tuple[str, Any]]) -> Any:
    import h5py

    return np.dtype([(name, h5py.string_dtype() if t is str else t) for name, t in fields])


CLOCK = [("device_us", "<u8"), ("arrival", "<f8")]
PIECES = [("device_us", "<i8"), ("host", "<f8"), ("slope", "<f8")]
MARKERS = [("device_us", "<i8"), ("host_time", "<f8"), ("source", str), ("text", str), ("lsl_time", "<f8"),
           ("lsl_correction", "<f8")]
COMMANDS = [("sent", "<f8"), ("answered", "<f8"), ("device_us", "<i8"), ("text", str), ("outcome", str),
            ("answer", str)]


class TimeWriter:
    """Writes a recording's clock, markers and hub commands (see the module's text).
    `markers` and `commands` are the session's journals (None: a session without);
    `lsl_markers` names LSL marker streams to record, resolved here (ValueError if absent)."""

    def __init__(self, file: Any, clock: DeviceClock, markers: Journal[Marker] | None,
                 commands: Journal[CommandRecord] | None, lsl_markers: list[str]):
        self.file = file
        self.clock = clock
        self._datasets = {name: file.create_dataset(name, (0,), _dtype(fields), maxshape=(None,), chunks=(256,))
                          for name, fields in (("clock", CLOCK), ("clock_pieces", PIECES), ("markers", MARKERS),
                                               ("commands", COMMANDS))}
        self._pairs_seen = self._pieces_seen = 0
        self._lock = threading.Lock()
        self._markers: list[Marker] = []
        self._commands: list[CommandRecord] = []
        self._stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._inlets = self._resolve(lsl_markers) if lsl_markers else []
        self._follow: list[tuple[Journal[Any], int]] = []
        for journal, pending in ((markers, "_markers"), (commands, "_commands")):
            if journal is not None:
                self._follow.append((journal, journal.listen(self._keeper(pending))))
        for name, inlet in self._inlets:
            thread = threading.Thread(target=self._pull, args=(name, inlet), name=f"zorvel-lsl-{name}", daemon=True)
            thread.start()
            self._threads.append(thread)

    def _keeper(self, pending: str) -> Any:
        def keep(entry: Any) -> None:
            with self._lock:  # the list is swapped for an empty one at each write
                getattr(self, pending).append(entry)

        return keep

    # -- LSL marker streams ---------------------------------------------------------

    @staticmethod
    def _resolve(names: list[str]) -> list[tuple[str, Any]]:
        import pylsl  # an optional extra: pip install zorvel_sdk[lsl]

        inlets = []
        for name in names:
            found = pylsl.resolve_byprop("name", name, 1, LSL_RESOLVE_SECONDS)
            if not found:
                raise ValueError(f"no LSL stream named {name!r} found within {LSL_RESOLVE_SECONDS:g} s")
            inlet = pylsl.StreamInlet(found[0], max_buflen=360)
            inlet.open_stream(LSL_RESOLVE_SECONDS)  # what is pushed from now on is ours
            inlets.append((name, inlet))
        return inlets

    def _pull(self, name: str, inlet: Any) -> None:
        import pylsl

        correction = 0.0
        wall_to_lsl = WallToLsl(pylsl.local_clock)
        while not self._stopping.is_set():
            try:
                if inlet.channel_format == pylsl.cf_string:
                    values, stamp = pull_strings(inlet, 0.2)
                    sample = None if values is None else [v.decode("utf-8", "replace") for v in values]
                else:
                    sample, stamp = inlet.pull_sample(timeout=0.2)
                if sample is None or stamp is None:
                    continue
                try:  # the other clock against ours, as LSL measures it (kept up to date in the background)
                    correction = inlet.time_correction(timeout=2.0)
                except pylsl.TimeoutError:
                    pass  # the last one known
            except Exception as e:  # the stream's sender went away: its markers so far are kept
                if not self._stopping.is_set():
                    import logging

                    logging.getLogger("zorvel_sdk").warning("LSL marker stream %r: %s", name, e)
                return
            host = stamp + correction - wall_to_lsl.offset()
            text = sample[0] if len(sample) == 1 else ",".join(map(str, sample))
            device = self.clock.to_device(host) if self.clock.known else None
            with self._lock:
                self._markers.append(Marker(str(text), host, device, f"lsl:{name}", stamp, correction))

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
        nan = math.nan
        self._append("markers", [(self._device(m.host_time, m.device_us), m.host_time, m.source, m.text,
                                  nan if m.lsl_time is None else m.lsl_time,
                                  nan if m.lsl_correction is None else m.lsl_correction)
                                 for m in sorted(markers, key=lambda m: m.host_time)])
        self._append("commands", [(c.sent, c.answered, self._device(c.sent), c.text, c.outcome, c.answer)
                                  for c in commands])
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
