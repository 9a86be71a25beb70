"""A bridge to the Lab Streaming Layer (LSL): each module of a device server
becomes an LSL outlet that recorders (XDF), analysis tools and other machines
on the lab network can resolve.

python -m zorvel_sdk.lsl --url ws://HOST:PORT [--modules eeg,motion] [--prefix NAME]

Per module, one outlet named `<prefix><short name>` (the last part of its URN):
type "EEG" for an EEG module, else the short name; one channel per number of a
sample (a Number field is one channel, a Tensor field its elements in row-major
order); the channel format of the fields' element type (float32, double64,
int16, int32, int64; other types widened to one that holds them); the nominal
rate from `rate_us`; `source_id` the module URN; and per channel its label,
unit and field URN in `desc/channels/channel/label|unit|type`. Bytes fields go
to a string outlet of type "Markers" (named `<prefix><short name>-markers`
when the module also has numbers).

Timestamps: a sample's LSL timestamp is the host time at which it was taken, by
the session's clock mapping (`Session.clock`: offset and drift of the device's
clock, learnt as the data arrives), moved into LSL's clock (`local_clock()`). An
inlet on any machine, with LSL's own time correction, so sees when each sample was
taken; spacing between samples is the device's, to within the mapping's slew.

Markers put with `Session.mark(text)` go out on a string outlet of type "Markers"
named `<prefix>markers`, at their host time on LSL's clock.

Needs pylsl (pip install zorvel_sdk[lsl]). The bridge uses LSL's own
configuration (LSLAPICFG and LSL's configuration files), as any LSL program.
"""

from __future__ import annotations

import argparse
import sys
import threading
import time
from dataclasses import dataclass, field as dc_field
from typing import Any, Iterable

import numpy as np

from zorvel_sdk import _tap
from zorvel_sdk._interface import SessionLike
from zorvel_sdk.samples import TIMESTAMP_KEY
from zorvel_sdk.events import Marker
from zorvel_sdk.fields import ELEMENTS, FieldType, field_type

# LSL's numeric channel formats, narrowest first, and the NumPy dtype of each.
_LSL_FORMATS: dict[str, np.dtype[Any]] = {"int16": np.dtype("int16"), "int32": np.dtype("int32"), "int64": np.dtype("int64"),
                "float32": np.dtype("float32"), "double64": np.dtype("float64")}


def channel_format(elements: Iterable[str]) -> str:
    """One LSL format for channels of these element types: the narrowest that holds every value."""
    common = np.result_type(*(ELEMENTS[e] for e in elements))
    return next(f for f, dt in _LSL_FORMATS.items() if np.can_cast(common, dt, "safe"))


@dataclass
class _Outlet:
    """One LSL outlet and the fields whose values it carries."""

    outlet: Any
    fields: list[tuple[str, FieldType]]   # (field URN, type)
    dtype: np.dtype | None                     # None: a string outlet

    def push(self, data: dict[str, Any], stamps: np.ndarray) -> None:
        n = len(stamps)
        if not n:
            return
        if self.dtype is None:
            for i in range(n):
                self.outlet.push_sample([data[urn][i] for urn, _ in self.fields], float(stamps[i]))
        else:
            columns = [np.asarray(data[urn]).reshape(n, -1) for urn, _ in self.fields]
            chunk = np.concatenate(columns, axis=1).astype(self.dtype, copy=False)
            self.outlet.push_chunk(chunk, stamps.tolist())


@dataclass
class _ModuleOutlets:
    module: Any
    outlets: list[_Outlet] = dc_field(default_factory=list)
    samples: int = 0
    skipped: int = 0    # updates whose columns did not match their timestamps


def _channel_labels(name: str, ftype: FieldType) -> list[str]:
    if not ftype.shape:
        return [name]
    return [f"{name}[{','.join(map(str, i))}]" for i in np.ndindex(*ftype.shape)]


class Bridge(_tap.Worker):
    """Publishes modules of a session as LSL outlets until stop().

    >>> bridge = Bridge(session, modules=["eeg"]).start()
    >>> ...
    >>> bridge.stop()

    `modules`: short names or URNs (default: every announced module, not plugins);
    `prefix` goes before each outlet's name.
    """

    def __init__(self, session: SessionLike, modules: Iterable[str] | None = None, prefix: str = ""):
        import pylsl  # an optional extra: pip install zorvel_sdk[lsl]

        super().__init__(session, modules)
        self._lsl = pylsl
        self.prefix = prefix
        self.modules: dict[str, _ModuleOutlets] = {}
        self._lock = threading.Lock()
        self._markers: Any = None  # the outlet of Session.mark's markers
        self._markers_lock = threading.Lock()
        self._listening: int | None = None

    what = "publish"

    def start(self) -> "Bridge":
        modules = self._choose()
        names = _tap.group_names(modules, reserved=["markers"])
        self.modules = {m.urn: _ModuleOutlets(m, self._outlets(m, names[m.urn])) for m in modules}
        journal = self._journal("marker")
        if journal is not None:
            lsl = self._lsl
            info = lsl.StreamInfo(self.prefix + "markers", "Markers", 1, lsl.IRREGULAR_RATE, lsl.cf_string,
                                  self.session.url + "/markers")
            self._describe(info, [("marker", "", "Session.mark")])
            self._markers = lsl.StreamOutlet(info)
            self._listening = journal.listen(self._push_marker)
        self._read_and_subscribe(modules, self._push)
        return self

    def _lsl_time(self, host: Any) -> Any:
        """Host seconds (`time.time()`) on LSL's clock."""
        return host + (self._lsl.local_clock() - time.time())

    def _push_marker(self, marker: Marker) -> None:
        with self._markers_lock:  # marks may come from any thread
            if self._markers is not None:
                self._markers.push_sample([marker.text], self._lsl_time(marker.host_time))

    def _outlets(self, module: Any, name: str) -> list[_Outlet]:
        lsl = self._lsl
        fields = [(f, field_type(f.dtype)) for f in module.fields]
        numbers = [(f, t) for f, t in fields if t.kind != "Bytes"]
        markers = [(f, t) for f, t in fields if t.kind == "Bytes"]
        rate_us = getattr(module, "rate_us", 0)
        rate = 1e6 / rate_us if rate_us else lsl.IRREGULAR_RATE
        kind = "EEG" if name.lower() == "eeg" else name
        outlets = []
        if numbers:
            fmt = channel_format(t.element or "" for _, t in numbers)
            channels = [(label, f.units, f.urn) for f, t in numbers for label in _channel_labels(f.name, t)]
            info = lsl.StreamInfo(self.prefix + name, kind, len(channels), rate, getattr(lsl, "cf_" + fmt), module.urn)
            self._describe(info, channels)
            outlets.append(_Outlet(lsl.StreamOutlet(info), [(f.urn, t) for f, t in numbers], _LSL_FORMATS[fmt]))
        if markers:
            suffix = "-markers" if numbers else ""
            info = lsl.StreamInfo(self.prefix + name + suffix, "Markers", len(markers), lsl.IRREGULAR_RATE,
                                  lsl.cf_string, module.urn + suffix)
            self._describe(info, [(f.name, f.units, f.urn) for f, _ in markers])
            outlets.append(_Outlet(lsl.StreamOutlet(info), [(f.urn, t) for f, t in markers], None))
        return outlets

    @staticmethod
    def _describe(info: Any, channels: list[tuple[str, str, str]]) -> None:
        node = info.desc().append_child("channels")
        for label, unit, urn in channels:
            ch = node.append_child("channel")
            ch.append_child_value("label", label)
            ch.append_child_value("unit", unit)
            ch.append_child_value("type", urn)

    def _push(self, urn: str, data: dict[str, Any]) -> None:
        ts = data[TIMESTAMP_KEY]
        m = self.modules[urn]
        if not len(ts):
            return
        if not all(_tap.fits(data, o.fields, len(ts)) for o in m.outlets):
            m.skipped += 1
            return
        self._observe(ts)
        stamps = self._lsl_time(self.clock.to_host(ts))
        for outlet in m.outlets:
            outlet.push(data, stamps)
        with self._lock:
            m.samples += len(ts)

    @property
    def samples(self) -> dict[str, int]:
        """Samples published so far, per module URN."""
        with self._lock:
            return {urn: m.samples for urn, m in self.modules.items()}

    @property
    def outlet_names(self) -> list[str]:
        return [o.outlet.get_info().name() for m in self.modules.values() for o in m.outlets]

    def stop(self) -> None:
        """Stops publishing and closes the outlets. Idempotent."""
        try:
            if self._tap is not None:
                self._tap.stop()
        finally:
            journal = self._journal("marker")
            if journal is not None and self._listening is not None:
                journal.unlisten(self._listening)
            with self._markers_lock:
                self._markers = None
            for m in self.modules.values():
                m.outlets.clear()  # an outlet closes when its last reference goes


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.lsl",
                                     description="Publish a device server's modules as LSL streams.")
    parser.add_argument("--url", required=True, help="device server URL, ws://HOST:PORT")
    parser.add_argument("--modules", help="comma-separated module names or URNs (default: every module)")
    parser.add_argument("--prefix", default="", help="text put before each stream's name")
    args = parser.parse_args(argv)
    try:
        import pylsl  # noqa: F401
    except (ImportError, RuntimeError) as e:  # RuntimeError: pylsl without its library
        print(f"{parser.prog}: needs pylsl with the LSL library: pip install zorvel_sdk[lsl] ({e})",
              file=sys.stderr)
        return 2
    from zorvel_sdk import Session

    names = [n.strip() for n in args.modules.split(",") if n.strip()] if args.modules else None
    with Session(args.url) as session:
        try:
            bridge = Bridge(session, names, args.prefix).start()
        except Exception as e:
            print(f"{parser.prog}: {e}", file=sys.stderr)
            return 1
        print("publishing " + ", ".join(bridge.outlet_names), flush=True)
        last, then = bridge.samples, time.monotonic()

        def status() -> None:  # one live line: samples/s and total per module
            nonlocal last, then
            now, counts = time.monotonic(), bridge.samples
            print("\r" + "  ".join(f"{_tap.short_name(u)} {(counts[u] - last[u]) / (now - then):6.1f}/s {counts[u]:>9}"
                                   for u in counts), end="", flush=True)
            last, then = counts, now

        tty = sys.stdout.isatty()
        code = _tap.run(parser.prog, bridge, None, status if tty else lambda: None)
        if tty:
            print()
    return code


if __name__ == "__main__":
    sys.exit(main())
