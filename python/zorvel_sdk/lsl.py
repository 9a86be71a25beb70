"""A bridge to the Lab Streaming Layer (LSL): each module of a device server
becomes an LSL outlet that recorders (XDF), analysis tools and other machines
on the lab network can resolve.

python -m zorvel_sdk.lsl --url ws://HOST:PORT [--modules eeg,motion] [--prefix NAME] [--markers-from-stdin]

Per module, one outlet named `<prefix><short name>` (the last part of its URN),
described as the XDF meta-data conventions lay out (zorvel_sdk.channels derives
it): the content type as stream type ("EEG" for an EEG module and its plugins,
"MoCap", ..., else the short name); one channel per number of a sample (a
Number field is one channel, a Tensor field its elements in row-major order);
the channel format of the fields' element type (float32, double64, int16,
int32, int64; other types widened to one that holds them); the nominal rate
from `rate_us` (a plugin's from its source module); `source_id` the module URN;
per channel its label, unit ("microvolts" for uV) and type in
`desc/channels/channel/label|unit|type`; the reference and the cap's label
scheme from the module's metadata in `desc/reference/label` and
`desc/cap/labelscheme`; the device's and the module's URNs in
`desc/acquisition`. Bytes fields go to a string outlet of type "Markers" (named
`<prefix><short name>-markers` when the module also has numbers).

Timestamps: a sample's LSL timestamp is the host time at which it was taken, by
the session's clock mapping (`Session.clock`: offset and drift of the device's
clock, learnt as the data arrives), moved into LSL's clock (`local_clock()`). An
inlet on any machine, with LSL's own time correction, so sees when each sample was
taken; spacing between samples is the device's, to within the mapping's slew.

Markers put with `Session.mark(text)` go out on a string outlet of type "Markers"
named `<prefix>markers`, at their host time on LSL's clock; on the command line, so do
the lines of standard input when it is not a terminal (or with --markers-from-stdin).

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

from zorvel_sdk import _tap, channels
from zorvel_sdk._interface import SessionLike
from zorvel_sdk._lsl_time import WallToLsl
from zorvel_sdk._tls_args import add_tls_arguments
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
        self._wall_to_lsl = WallToLsl(pylsl.local_clock)
        self.prefix = prefix
        self.modules: dict[str, _ModuleOutlets] = {}
        self.descriptions: dict[str, channels.ModuleDescription] = {}
        self._lock = threading.Lock()
        self._markers: Any = None  # the outlet of Session.mark's markers
        self._markers_lock = threading.Lock()
        self._listening: int | None = None
        self._gaps: Any = None  # the outlet of gap markers, for a session that reconnects
        self._gaps_sent = 0

    what = "publish"

    def start(self) -> "Bridge":
        modules = self._choose()
        names = _tap.group_names(modules, reserved=["markers", "gaps"])
        metadata = channels.read_metadata(self.session, [m.urn for m in modules])
        descriptions = channels.describe_all(_tap.announced(self.session), metadata)
        self.descriptions = {m.urn: descriptions.get(m.urn) or channels.describe(m) for m in modules}
        self.modules = {m.urn: _ModuleOutlets(m, self._outlets(self.descriptions[m.urn], names[m.urn]))
                        for m in modules}
        journal = self._journal("marker")
        if journal is not None:
            lsl = self._lsl
            info = lsl.StreamInfo(self.prefix + "markers", "Markers", 1, lsl.IRREGULAR_RATE, lsl.cf_string,
                                  self.session.url + "/markers")
            self._describe(info, [("marker", "", "Session.mark")])
            self._markers = lsl.StreamOutlet(info)
            self._listening = journal.listen(self._push_marker)
        if getattr(self.session, "reconnect", False):
            lsl = self._lsl
            info = lsl.StreamInfo(self.prefix + "gaps", "Markers", 1, lsl.IRREGULAR_RATE, lsl.cf_string,
                                  self.session.url + "/gaps")
            self._describe(info, [("gap", "", "samples lost to a reconnection: module, device times, reason")])
            self._gaps = lsl.StreamOutlet(info)
        self._read_and_subscribe(modules, self._push, self._mark_gaps)
        return self

    def _mark_gaps(self) -> None:
        # One marker per gap, at the LSL time of the first sample after it: the outlets stay open
        # across a reconnection, so an inlet sees a pause, and this says what is missing.
        gaps = self.session.gaps
        if self._gaps is None or len(gaps) == self._gaps_sent:
            return
        for g in gaps[self._gaps_sent:]:
            if g.module in self.modules:
                stamp = float(self._lsl_time(self.clock.to_host(np.array([g.after_us], np.uint64)))[0])
                self._gaps.push_sample([f"gap {_tap.short_name(g.module)} {g.before_us} {g.after_us} us: {g.reason}"],
                                       stamp)
        self._gaps_sent = len(gaps)

    def _lsl_time(self, host: Any) -> Any:
        """Host seconds (`time.time()`) on LSL's clock."""
        return host + self._wall_to_lsl.offset()

    def _push_marker(self, marker: Marker) -> None:
        with self._markers_lock:  # marks may come from any thread
            if self._markers is not None:
                self._markers.push_sample([marker.text], self._lsl_time(marker.host_time))

    def _outlets(self, d: channels.ModuleDescription, name: str) -> list[_Outlet]:
        lsl = self._lsl
        outlets = []
        if d.channels:
            fields = [(f, field_type(f.dtype)) for f in d.fields]
            fmt = channel_format(t.element or "" for _, t in fields)
            info = lsl.StreamInfo(self.prefix + name, d.content_type, len(d.channels), d.rate_hz or lsl.IRREGULAR_RATE,
                                  getattr(lsl, "cf_" + fmt), d.urn)
            self._describe(info, [(c.label, c.unit.xdf, c.type) for c in d.channels], d)
            outlets.append(_Outlet(lsl.StreamOutlet(info), [(f.urn, t) for f, t in fields], _LSL_FORMATS[fmt]))
        if d.markers:
            suffix = "-markers" if d.channels else ""
            info = lsl.StreamInfo(self.prefix + name + suffix, "Markers", len(d.markers), lsl.IRREGULAR_RATE,
                                  lsl.cf_string, d.urn + suffix)
            self._describe(info, [(f.name, f.units, "Markers") for f in d.markers], d)
            outlets.append(_Outlet(lsl.StreamOutlet(info), [(f.urn, field_type(f.dtype)) for f in d.markers],
                                   None))
        return outlets

    @staticmethod
    def _describe(info: Any, labels: list[tuple[str, str, str]], d: channels.ModuleDescription | None = None) -> None:
        """The stream's description as the XDF meta-data conventions lay it out: its channels'
        label, unit and type, and for a module's stream its reference, cap and URNs."""
        desc = info.desc()
        node = desc.append_child("channels")
        for label, unit, ctype in labels:
            ch = node.append_child("channel")
            ch.append_child_value("label", label)
            ch.append_child_value("unit", unit)
            ch.append_child_value("type", ctype)
        if d is None:
            return
        if d.reference:
            desc.append_child("reference").append_child_value("label", d.reference)
        if d.cap:
            desc.append_child("cap").append_child_value("labelscheme", d.cap)
        acquisition = desc.append_child("acquisition")
        acquisition.append_child_value("manufacturer", "Zorvel")
        acquisition.append_child_value("model", d.name)
        acquisition.append_child_value("device_urn", d.device_urn)
        acquisition.append_child_value("module_urn", d.urn)
        if d.source:
            acquisition.append_child_value("source_urn", d.source)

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
        gaps = [self._gaps.get_info().name()] if self._gaps is not None else []
        return [o.outlet.get_info().name() for m in self.modules.values() for o in m.outlets] + gaps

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
            self._gaps = None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.lsl",
                                     description="Publish a device server's modules as LSL streams.")
    parser.add_argument("--url", required=True, help="device server URL, ws://HOST:PORT (wss:// over TLS)")
    add_tls_arguments(parser)
    parser.add_argument("--modules", help="comma-separated module names or URNs (default: every module)")
    parser.add_argument("--prefix", default="", help="text put before each stream's name")
    _tap.add_marker_arguments(parser)
    parser.add_argument("--no-reconnect", action="store_true",
                        help="end when the connection is lost (default: reconnect, for up to a minute each time, "
                             "keeping the outlets open, with a marker on the <prefix>gaps outlet per lost stretch)")
    args = parser.parse_args(argv)
    try:
        import pylsl  # noqa: F401
    except (ImportError, RuntimeError) as e:  # RuntimeError: pylsl without its library
        print(f"{parser.prog}: needs pylsl with the LSL library: pip install zorvel_sdk[lsl] ({e})",
              file=sys.stderr)
        return 2
    names = _tap.module_names(args)
    session = _tap.open_session(parser.prog, args)
    if session is None:
        return 1
    with session:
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
        with _tap.stdin_markers(session, args.markers_from_stdin):
            code = _tap.run(parser.prog, bridge, None, status if tty else lambda: None)
        if tty:
            print()
        print("published " + ", ".join(f"{_tap.short_name(u)} {n}" for u, n in bridge.samples.items()) + " samples")
    return code


if __name__ == "__main__":
    sys.exit(main())
