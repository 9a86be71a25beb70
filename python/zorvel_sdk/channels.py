"""What each module's channels are, derived once from what the server says: the
content type (EEG, MoCap, ...), each channel's label, unit and type, the
reference and the cap's label scheme from the module's metadata, and the
sampling rate (a plugin streams at its source module's rate).

The LSL bridge, the recorder and the conversions to MNE and pandas all take
their descriptions from here, so a stream reads the same in every tool.

>>> d = describe(session.modules["eeg.bandpass"], session.modules, metadata)
>>> d.content_type, d.rate_hz, d.channels[0].unit.text, d.channels[0].unit.scale
('EEG', 250.0, 'uV', 1e-06)
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Iterable, Mapping

import numpy as np

from zorvel_sdk import _sdk
from zorvel_sdk.fields import FieldType, field_type
from zorvel_sdk.samples import short_name


@dataclass(frozen=True)
class Unit:
    """A unit as the server wrote it, and how to reach SI: `value * scale` is in `si`."""

    text: str     # "uV"
    si: str       # "V"; the text itself when it is not one we know
    scale: float  # 1e-6

    @property
    def xdf(self) -> str:
        """The name the XDF meta-data conventions (and MNE-LSL) read: "microvolts" for uV."""
        return _XDF_VOLTS.get(self.scale, self.text) if self.si == "V" else self.text


_PREFIXES = {"": 1.0, "m": 1e-3, "u": 1e-6, "µ": 1e-6, "μ": 1e-6, "n": 1e-9, "k": 1e3}
_XDF_VOLTS = {1.0: "volts", 1e-3: "millivolts", 1e-6: "microvolts", 1e-9: "nanovolts"}
_NAMED = {"volts": ("V", 1.0), "volt": ("V", 1.0), "millivolts": ("V", 1e-3), "microvolts": ("V", 1e-6),
          "nanovolts": ("V", 1e-9), "m/s^2": ("m/s^2", 1.0), "m/s2": ("m/s^2", 1.0), "m/s²": ("m/s^2", 1.0),
          "rad": ("rad", 1.0)}


def unit(text: str) -> Unit:
    """The SI form of a unit text: "uV", "µV", "mV", "V", "microvolts", "m/s^2", ...; a text
    that is not surely one unit ("g": gravities or grams?) is kept as it is, with scale 1."""
    t = text.strip()
    if t.lower() in _NAMED:
        si, scale = _NAMED[t.lower()]
        return Unit(text, si, scale)
    if t.endswith("V") and t[:-1] in _PREFIXES:
        return Unit(text, "V", _PREFIXES[t[:-1]])
    return Unit(text, t, 1.0)


@dataclass(frozen=True)
class Channel:
    """One number of a sample: a Number field, or one element of a Tensor field."""

    label: str              # "ch0", or "rotation[0,1]" for a tensor element
    field: _sdk.Field
    index: tuple[int, ...]  # the element within the field's sample (() for a Number)
    type: str               # content type, as the XDF conventions name it: "EEG", "MoCap", ...
    unit: Unit

    @property
    def mne_type(self) -> str:
        """The channel type MNE knows it by ("eeg", ...; "misc" for what it has no type for)."""
        return _MNE_TYPES.get(self.type, "misc")


# A module's content type by its short name (a plugin's by its source's): the closest
# stream type of the XDF meta-data conventions.
_CONTENT = {"eeg": "EEG", "emg": "EMG", "ecg": "ECG", "eog": "EOG", "motion": "MoCap", "orientation": "MoCap",
            "imu": "MoCap", "accelerometer": "MoCap", "gyroscope": "MoCap", "nirs": "NIRS", "fnirs": "NIRS",
            "gaze": "Gaze", "eyetracker": "Gaze", "audio": "Audio", "events": "Markers", "markers": "Markers",
            "ppg": "PPG", "gsr": "GSR", "eda": "GSR", "temperature": "Temperature", "respiration": "Resp"}
_MNE_TYPES = {"EEG": "eeg", "EMG": "emg", "ECG": "ecg", "EOG": "eog", "GSR": "gsr", "Temperature": "temperature",
              "Resp": "resp", "Markers": "stim"}
# Metadata keys that name the reference and the cap's label scheme (montage).
_REFERENCE_KEYS = ("reference", "ref", "reference_electrode")
_CAP_KEYS = ("montage", "labelscheme", "label_scheme", "cap")


@dataclass(frozen=True)
class ModuleDescription:
    """What a module (or plugin) streams, in the field's own terms."""

    urn: str
    name: str                     # the short name: "eeg", "eeg.bandpass"
    device_urn: str
    kind: str                     # "module" or "plugin"
    source: str | None            # a plugin's source module URN, where its configuration names one
    content_type: str             # "EEG", "MoCap", "Markers", ... or the module's name
    rate_us: int                  # sampling period in microseconds; 0: irregular or unknown
    channels: tuple[Channel, ...]     # the numbers of a sample, in field order
    markers: tuple[_sdk.Field, ...]   # Bytes fields: events rather than channels
    reference: str | None         # "Cz", from the metadata
    cap: str | None               # the cap's label scheme ("10-20"), from the metadata
    metadata: tuple[Any, ...] = ()    # the module's metadata, JSON parsed where it is JSON
    config: Any = None            # a plugin's configuration, JSON parsed where it is JSON

    @property
    def rate_hz(self) -> float:
        """Samples per second; 0.0 for an irregular rate (LSL's IRREGULAR_RATE)."""
        return 1e6 / self.rate_us if self.rate_us else 0.0

    @property
    def fields(self) -> tuple[_sdk.Field, ...]:
        seen: dict[str, _sdk.Field] = {}
        for c in self.channels:
            seen.setdefault(c.field.urn, c.field)
        return tuple(seen.values())


def parse_json(blob: Any) -> Any:
    """A JSON text or blob (bytes, a list of ints) as Python values; None when it is not JSON."""
    try:
        if isinstance(blob, str):
            return json.loads(blob)
        return json.loads(bytes(blob).decode("utf-8"))
    except (ValueError, TypeError, UnicodeDecodeError, RecursionError):  # RecursionError: nested too deep
        return None


def _find(trees: Iterable[Any], keys: tuple[str, ...]) -> str | None:
    """The first text under one of `keys` at the top of a JSON object or inside its `config`
    (the EEG source metadata keeps the device's settings there)."""
    for tree in trees:
        for node in (tree, tree.get("config") if isinstance(tree, dict) else None):
            if not isinstance(node, dict):
                continue
            for k in keys:
                v = node.get(k)
                if isinstance(v, dict):  # {"reference": {"label": "Cz"}}, {"cap": {"labelscheme": ...}}
                    v = v.get("label") or v.get("labelscheme") or v.get("name")
                if isinstance(v, str) and v:
                    return v
    return None


def _labels(name: str, ftype: FieldType) -> list[tuple[str, tuple[int, ...]]]:
    if not ftype.shape:
        return [(name, ())]
    return [(f"{name}[{','.join(map(str, i))}]", tuple(i)) for i in np.ndindex(*ftype.shape)]


def describe(module: Any, modules: Mapping[str, Any] | Iterable[Any] = (),
             metadata: Iterable[Any] = ()) -> ModuleDescription:
    """The description of an announced `Module` or `Plugin`.

    `modules`: the other announced modules (by URN, or any iterable of them), where a
    plugin's source is looked up for its content type and rate. `metadata`: this module's
    metadata (`Metadata` objects, blobs, or already parsed JSON values)."""
    listed: Iterable[Any] = modules.values() if isinstance(modules, Mapping) else modules
    by_urn = {m.urn: m for m in listed}
    plugin = not isinstance(module, _sdk.Module) and hasattr(module, "config")
    config = parse_json(module.config) if plugin else None
    source_urn = _source(config, by_urn) if plugin else None
    source = by_urn.get(source_urn) if source_urn else None
    rate_us = int(getattr(module, "rate_us", 0) or 0)
    if not rate_us and source is not None:
        rate_us = int(getattr(source, "rate_us", 0) or 0)
    parsed = tuple(_parse_metadata(m) for m in metadata)

    name = short_name(module.urn)
    base = short_name(source.urn) if source is not None else name.split(".")[0]
    content = _CONTENT.get(base.lower()) or _CONTENT.get(name.lower()) or name
    channels, markers = [], []
    for f in module.fields:
        ftype = field_type(f.dtype)
        if ftype.kind == "Bytes":
            markers.append(f)
            continue
        u = unit(f.units)
        # A module of one content type may carry channels of another kind (an EEG
        # headset's accelerometer): only fields in volts are EEG channels of an EEG module.
        ctype = content if content != "EEG" or u.si == "V" or not f.units else "Misc"
        channels += [Channel(label, f, index, ctype, u) for label, index in _labels(f.name, ftype)]
    return ModuleDescription(
        urn=module.urn, name=name, device_urn=module.device_urn, kind="plugin" if plugin else "module",
        source=source_urn, content_type="Markers" if markers and not channels else content, rate_us=rate_us,
        channels=tuple(channels), markers=tuple(markers), reference=_find(parsed, _REFERENCE_KEYS),
        cap=_find(parsed, _CAP_KEYS), metadata=parsed, config=config if plugin else None)


def _parse_metadata(m: Any) -> Any:
    if isinstance(m, tuple) and len(m) == 2 and isinstance(m[1], bytes):  # (mime type, blob)
        m = m[1]
    if isinstance(m, _sdk.Metadata):
        parsed = parse_json(m.msg)
        return parsed if parsed is not None else bytes(m.msg)
    if isinstance(m, (bytes, bytearray, memoryview)):
        parsed = parse_json(m)
        return parsed if parsed is not None else bytes(m)
    return m


def _source(config: Any, by_urn: dict[str, Any]) -> str | None:
    """The module a plugin's configuration names as its source (by URN or short name)."""
    if not isinstance(config, dict):
        return None
    for key in ("source", "source_urn", "module", "input"):
        v = config.get(key)
        if isinstance(v, str) and v:
            if v in by_urn:
                return v
            hits = [u for u in by_urn if short_name(u) == v]
            return hits[0] if len(hits) == 1 else v
    return None


def describe_all(modules: Mapping[str, Any] | Iterable[Any],
                 metadata: Mapping[str, Iterable[Any]] | None = None) -> dict[str, ModuleDescription]:
    """A description of every module, by URN; `metadata` by module URN."""
    listed: list[Any] = list(modules.values() if isinstance(modules, Mapping) else modules)
    metadata = metadata or {}
    return {m.urn: describe(m, listed, metadata.get(m.urn, ())) for m in listed}


def read_metadata(session: Any, urns: Iterable[str], timeout: float = 0.3) -> dict[str, list[tuple[str, bytes]]]:
    """The metadata blobs of these modules, as (mime type, bytes) by module URN, each blob once.

    Asks the server for them and reads what arrives within `timeout` of the last one (a
    server sends them with its modules and again on request). A server without metadata
    gives an empty result, not an error."""
    urns = list(urns)
    reader = session.iter_metadata(timeout=timeout)
    try:
        try:
            known = set(session.list_metadata())
            for urn in urns:
                if urn in known:
                    session.metadata_subscribe(urn)
        except Exception:  # a server without metadata: described without it
            pass
        out: dict[str, list[tuple[str, bytes]]] = {}
        for meta in reader:
            blob = (meta.mime_type, bytes(meta.msg))
            if meta.urn in urns and blob not in out.setdefault(meta.urn, []):
                out[meta.urn].append(blob)
    except Exception:  # the end of the connection: what came before it
        pass
    finally:
        close = getattr(reader, "close", None)
        if close is not None:
            close()
    return {u: blobs for u, blobs in out.items() if blobs}
