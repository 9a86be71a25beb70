"""A recording as an XDF file: the format LabRecorder writes, which pyxdf, EEGLAB and MNE's
readers load (`Recording.to_xdf`, ``python -m zorvel_sdk.record --format xdf``).

Streams, as the LSL bridge publishes them (the same names, types and descriptions):

- per module with numbers, one stream named by its short name: its content type ("EEG",
  "MoCap", ...), one channel per number of a sample (a tensor's elements in row-major order)
  with its label, unit ("microvolts" for uV) and type in ``desc/channels``, the reference and
  the cap's label scheme, the device's and the module's URNs in ``desc/acquisition``, the
  module's rate as the nominal rate and the fields' element type as the channel format;
- per module with Bytes fields, a string stream of type "Markers" (``<name>-markers`` when the
  module also has numbers): the device's own markers;
- ``markers``: `Session.mark`'s markers and the recorded LSL markers (a marker put before any
  data had arrived has no device time, which XDF needs: it is left out);
- ``gaps`` (where the recording has gaps): one marker per stretch lost to a reconnection,
  ``gap <module> <before_us> <after_us> us: <reason>``, stamped at the first sample after it.

Every time stamp is the device's: its timestamp in seconds (microseconds / 1e6, exact to the
microsecond), so ``pyxdf.load_xdf(path, synchronize_clocks=False, dejitter_timestamps=False)``
gives back each sample's device timestamp. The recorded clock mapping goes into the file as
each stream's clock offsets (host time minus device time, measured at device times every
second and where a piece of the mapping starts), so pyxdf's clock synchronisation (its
default) puts the streams on the host's clock (seconds since 1970), within its linear fit of
the mapping.
"""

from __future__ import annotations

import datetime
import io
import os
import struct
import xml.etree.ElementTree as ET
from typing import TYPE_CHECKING, Any, BinaryIO, Iterable

import numpy as np
import numpy.typing as npt

from zorvel_sdk.analysis import channel_values
from zorvel_sdk.channels import ModuleDescription
from zorvel_sdk.fields import field_type
from zorvel_sdk.samples import short_name

if TYPE_CHECKING:
    from zorvel_sdk.recording import Recording

# Chunk tags of the XDF format.
_FILE_HEADER, _STREAM_HEADER, _SAMPLES, _CLOCK_OFFSET, _STREAM_FOOTER = 1, 2, 3, 4, 6
# Numeric channel formats, narrowest first, and their little-endian NumPy types.
_FORMATS = {"int16": np.dtype("<i2"), "int32": np.dtype("<i4"), "int64": np.dtype("<i8"),
            "float32": np.dtype("<f4"), "double64": np.dtype("<f8")}
_ELEMENTS = {"Float": "float32", "Double": "double64", "Int16": "int16", "Int32": "int32", "Int64": "int64"}
_SAMPLES_PER_CHUNK = 4096
_OFFSET_EVERY_US = 1_000_000


def _varlen(n: int) -> bytes:
    """A length as XDF writes it: one byte saying how many bytes follow (1, 4 or 8), then those."""
    if n < 256:
        return struct.pack("<BB", 1, n)
    if n < 2**32:
        return struct.pack("<BI", 4, n)
    return struct.pack("<BQ", 8, n)


def _chunk(out: BinaryIO, tag: int, content: bytes) -> None:
    out.write(_varlen(len(content) + 2))
    out.write(struct.pack("<H", tag))
    out.write(content)


def _xml(root: ET.Element) -> bytes:
    return b'<?xml version="1.0"?>' + ET.tostring(root, encoding="utf-8")


def _info(fields: dict[str, Any]) -> ET.Element:
    root = ET.Element("info")
    for key, value in fields.items():
        if isinstance(value, ET.Element):
            root.append(value)
        else:
            ET.SubElement(root, key).text = str(value)
    return root


def _numeric_format(d: ModuleDescription) -> str:
    """One channel format for the module's numbers: the narrowest that holds every value."""
    elements = {_ELEMENTS.get(field_type(f.dtype).element or "", "double64") for f in d.fields}
    common = np.result_type(*(_FORMATS[e] for e in elements))
    return next(f for f, dt in _FORMATS.items() if np.can_cast(common, dt, "safe"))


def _desc(labels: Iterable[tuple[str, str, str]], d: ModuleDescription | None = None) -> ET.Element:
    """A stream's description as the XDF meta-data conventions lay it out (as the LSL bridge's)."""
    desc = ET.Element("desc")
    channels = ET.SubElement(desc, "channels")
    for label, unit, ctype in labels:
        ch = ET.SubElement(channels, "channel")
        ET.SubElement(ch, "label").text = label
        ET.SubElement(ch, "unit").text = unit
        ET.SubElement(ch, "type").text = ctype
    if d is not None:
        if d.reference:
            ET.SubElement(ET.SubElement(desc, "reference"), "label").text = d.reference
        if d.cap:
            ET.SubElement(ET.SubElement(desc, "cap"), "labelscheme").text = d.cap
        acquisition = ET.SubElement(desc, "acquisition")
        for key, value in [("manufacturer", "Zorvel"), ("model", d.name), ("device_urn", d.device_urn),
                           ("module_urn", d.urn), ("source_urn", d.source)]:
            if value:
                ET.SubElement(acquisition, key).text = value
    return desc


class _Stream:
    """One stream of the file: its header's fields, its stamps (device seconds) and its values
    (a (n, channels) array of the channel format, or a list of n lists of texts)."""

    def __init__(self, name: str, stype: str, fmt: str, rate: float, source_id: str, desc: ET.Element,
                 stamps: npt.NDArray[np.float64], values: Any):
        self.name, self.type, self.format, self.rate, self.source_id, self.desc = name, stype, fmt, rate, source_id, desc
        self.stamps = stamps
        self.values = values

    @property
    def channel_count(self) -> int:
        return int(self.values.shape[1]) if self.format != "string" else (len(self.values[0]) if self.values else 1)

    def header(self, created: float) -> bytes:
        return _xml(_info({"name": self.name, "type": self.type, "channel_count": self.channel_count,
                           "nominal_srate": repr(float(self.rate)), "channel_format": self.format,
                           "source_id": self.source_id, "version": "1.1", "created_at": repr(created),
                           "uid": self.source_id, "session_id": "default", "hostname": "", "desc": self.desc}))

    def chunks(self) -> Iterable[bytes]:
        """The Samples chunks' contents after the stream id: each with its samples' stamps."""
        n = len(self.stamps)
        for start in range(0, n, _SAMPLES_PER_CHUNK):
            stop = min(n, start + _SAMPLES_PER_CHUNK)
            body = io.BytesIO()
            body.write(_varlen(stop - start))
            if self.format == "string":
                for stamp, texts in zip(self.stamps[start:stop], self.values[start:stop]):
                    body.write(struct.pack("<Bd", 8, stamp))
                    for text in texts:
                        raw = text.encode("utf-8")
                        body.write(_varlen(len(raw)))
                        body.write(raw)
            else:
                values = self.values[start:stop]
                rows = np.empty(stop - start, np.dtype([("n", "u1"), ("stamp", "<f8"),
                                                        ("v", values.dtype, (values.shape[1],))]))
                rows["n"], rows["stamp"], rows["v"] = 8, self.stamps[start:stop], values
                body.write(rows.tobytes())
            yield body.getvalue()

    def footer(self, offsets: list[tuple[float, float]]) -> bytes:
        first = repr(float(self.stamps[0])) if len(self.stamps) else "0"
        last = repr(float(self.stamps[-1])) if len(self.stamps) else "0"
        clock = ET.Element("clock_offsets")
        for t, v in offsets:
            offset = ET.SubElement(clock, "offset")
            ET.SubElement(offset, "time").text = repr(t)
            ET.SubElement(offset, "value").text = repr(v)
        return _xml(_info({"first_timestamp": first, "last_timestamp": last, "sample_count": len(self.stamps),
                           "clock_offsets": clock}))


def _seconds(device_us: Any) -> npt.NDArray[np.float64]:
    return np.asarray(device_us, np.uint64).astype(np.float64) / 1e6


def _text(value: Any) -> str:
    return bytes(value).decode("utf-8", "replace") if isinstance(value, (bytes, bytearray, np.bytes_)) else str(value)


def _streams(rec: Recording, modules: Iterable[str] | None) -> list[_Stream]:
    groups = rec.groups if modules is None else [rec._group_of(m) for m in modules]
    streams = []
    for group in groups:
        d = rec.modules[group]
        samples = rec.samples[group]
        stamps = _seconds(samples.timestamps)
        name = short_name(d.urn)
        if d.channels:
            fmt = _numeric_format(d)
            values = np.empty((len(samples), len(d.channels)), _FORMATS[fmt])
            for i, channel in enumerate(d.channels):
                values[:, i] = channel_values(samples, channel)
            streams.append(_Stream(name, d.content_type, fmt, d.rate_hz, d.urn,
                                   _desc([(c.label, c.unit.xdf, c.type) for c in d.channels], d), stamps, values))
        if d.markers:
            suffix = "-markers" if d.channels else ""
            texts = [[_text(samples.columns[short_name(f.urn)][i]) for f in d.markers] for i in range(len(samples))]
            streams.append(_Stream(name + suffix, "Markers", "string", 0.0, d.urn + suffix,
                                   _desc([(f.name, f.units, "Markers") for f in d.markers], d), stamps, texts))
    markers = rec.markers
    if "device_us" in markers and "text" in markers:
        known = [(int(t), str(text)) for t, text in zip(markers["device_us"], markers["text"]) if int(t) >= 0]
        known.sort(key=lambda m: m[0])
        streams.append(_Stream("markers", "Markers", "string", 0.0, rec.url + "/markers",
                               _desc([("marker", "", "Session.mark")]), _seconds([t for t, _ in known]),
                               [[text] for _, text in known]))
    gaps = sorted((g for group in groups for g in rec.gaps.get(group, [])), key=lambda g: g.after_us)
    if gaps:
        streams.append(_Stream("gaps", "Markers", "string", 0.0, rec.url + "/gaps",
                               _desc([("gap", "", "samples lost to a reconnection: module, device times, reason")]),
                               _seconds([g.after_us for g in gaps]),
                               [[f"gap {short_name(g.module)} {g.before_us} {g.after_us} us: {g.reason}"]
                                for g in gaps]))
    return streams


def _clock_offsets(rec: Recording, stamps: npt.NDArray[np.float64]) -> list[tuple[float, float]]:
    """(device seconds, host minus device seconds) over the stream's span, by the recorded mapping:
    every second, and where each piece of the mapping starts."""
    if not len(stamps) or rec.host_time(0) is None:
        return []
    first, last = int(round(stamps[0] * 1e6)), int(round(stamps[-1] * 1e6))
    points = set(range(first, last + 1, _OFFSET_EVERY_US)) | {last}
    pieces = rec.clock_pieces.get("device_us")
    if pieces is not None:
        points |= {int(p) for p in pieces if first <= int(p) <= last}
    at = np.array(sorted(points), np.uint64)
    host = np.asarray(rec.host_time(at), np.float64)
    device = _seconds(at)
    return [(float(t), float(h - t)) for t, h in zip(device, host)]


def write(rec: Recording, path: str | os.PathLike[str], modules: Iterable[str] | None = None) -> str:
    """Writes `rec` to the XDF file `path` (replaced if it exists); returns the path.

    See `Recording.to_xdf`."""
    streams = _streams(rec, modules)
    created = rec.start_time.timestamp() if rec.start_time is not None else 0.0
    path = os.fspath(path)
    with open(path, "wb") as out:
        out.write(b"XDF:")
        when = rec.start_time or datetime.datetime.now(datetime.timezone.utc)
        _chunk(out, _FILE_HEADER, _xml(_info({"version": "1.0", "datetime": when.isoformat(),
                                                  "recorder": f"zorvel_sdk {rec.version or ''}".strip()})))
        for sid, stream in enumerate(streams, 1):
            _chunk(out, _STREAM_HEADER, struct.pack("<I", sid) + stream.header(created))
        offsets = {}
        for sid, stream in enumerate(streams, 1):
            for body in stream.chunks():
                _chunk(out, _SAMPLES, struct.pack("<I", sid) + body)
            offsets[sid] = _clock_offsets(rec, stream.stamps)
            for t, v in offsets[sid]:
                _chunk(out, _CLOCK_OFFSET, struct.pack("<Idd", sid, t, v))
        for sid, stream in enumerate(streams, 1):
            _chunk(out, _STREAM_FOOTER, struct.pack("<I", sid) + stream.footer(offsets[sid]))
    return path
