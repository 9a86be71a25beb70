"""Recording a session to HDF5.

python -m zorvel_sdk.record --url ws://HOST:PORT OUT.h5 [--seconds S] [--modules eeg,motion]
    [--lsl-markers NAME ...]

The file holds one group per module, named by the module's short name:

- `timestamps`: uint64 microseconds, one per sample, as the device sent them;
- one dataset per field, in the module's field order (the group's `fields`
  attribute lists them): shape (n,) for a number, (n, *dims) for a tensor,
  variable-length bytes (uint8) for a bytes field;
- `batches`: the number of samples of each data update, so a replay can send
  them in the same batches;
- attributes: `urn`, `kind` ("module" or "plugin"), `device_urn`, `rate_us`,
  `config` (plugins), and per field dataset `urn`, `name`, `units`, `dtype`.

The root has `start_time` (UTC, ISO 8601), `start_time_us`, `url`, `devices`,
`modules` (the groups, in the order the server announced them), `zorvel_sdk_version`, and a group `metadata` with one uint8 dataset per
metadata blob (attributes `urn`, `mime_type`). Beside them, the time and events of
the recording (see zorvel_sdk._record_time): `clock` and `clock_pieces` (the device
clock's mapping onto host time, its raw material and the pieces applied), `markers`
(`Session.mark`'s and those of the LSL marker streams named by `--lsl-markers`, each
at its device time) and `commands` (every hub command sent, its answer and times).

Everything is written from memory to the file once a second and flushed, so a
crash loses at most the last second; stop() (and Ctrl-C, or the end of the
connection, on the command line) writes the rest and closes the file.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
import threading
import time
from typing import Any, Iterable

import numpy as np

from zorvel_sdk import _tap
from zorvel_sdk._interface import SessionLike
from zorvel_sdk._record_time import TimeWriter
from zorvel_sdk.samples import TIMESTAMP_KEY
from zorvel_sdk.fields import FieldType, field_type

try:
    import h5py
except ImportError:  # an optional extra: pip install zorvel_sdk[record]
    h5py = None

FLUSH_SECONDS = 1.0


def _version() -> str:
    import zorvel_sdk

    version = getattr(zorvel_sdk, "__version__", None)
    if version:
        return str(version)
    try:
        from importlib.metadata import version as dist_version

        return dist_version("zorvel_sdk")
    except Exception:
        return "unknown"


class _ModuleWriter:
    """The group of one module: appends updates kept in memory until flush()."""

    def __init__(self, group: Any, module: Any):
        self.urn = module.urn
        self.group = group
        self.samples = 0
        self.skipped = 0
        self.pending: list[dict[str, Any]] = []
        group.attrs["urn"] = module.urn
        group.attrs["device_urn"] = module.device_urn
        group.attrs["kind"] = "plugin" if hasattr(module, "config") else "module"
        group.attrs["rate_us"] = np.uint32(getattr(module, "rate_us", 0))
        if hasattr(module, "config"):
            group.attrs["config"] = module.config
        group.create_dataset("timestamps", (0,), "u8", maxshape=(None,), chunks=(4096,))
        group.create_dataset("batches", (0,), "u4", maxshape=(None,), chunks=(1024,))
        self.fields: list[tuple[Any, FieldType, str]] = []
        taken = {"timestamps", "batches"}
        for f in module.fields:
            ftype = field_type(f.dtype)
            name = _tap.short_name(f.urn)
            while name in taken:
                name += "_"
            taken.add(name)
            dtype = h5py.vlen_dtype(np.uint8) if ftype.kind == "Bytes" else ftype.numpy
            chunk_rows = max(1, 65536 // max(1, ftype.scalars * ftype.numpy.itemsize if ftype.element else 64))
            ds = group.create_dataset(name, (0, *ftype.shape), dtype, maxshape=(None, *ftype.shape),
                                      chunks=(chunk_rows, *ftype.shape))
            ds.attrs.update({"urn": f.urn, "name": f.name, "units": f.units, "dtype": f.dtype})
            self.fields.append((f, ftype, name))
        group.attrs["fields"] = [name for _, _, name in self.fields]

    def add(self, data: dict[str, Any]) -> None:
        if not _tap.fits(data, ((f.urn, t) for f, t, _ in self.fields), len(data[TIMESTAMP_KEY])):
            self.skipped += 1  # fields changed since the recording began, or columns of the wrong length
            return
        self.pending.append(data)
        self.samples += len(data[TIMESTAMP_KEY])

    def flush(self) -> None:
        if not self.pending:
            return
        pending, self.pending = self.pending, []
        self._append("batches", np.array([len(d[TIMESTAMP_KEY]) for d in pending], "u4"))
        self._append("timestamps", np.concatenate([d[TIMESTAMP_KEY] for d in pending]))
        for f, ftype, name in self.fields:
            if ftype.kind == "Bytes":
                self._append(name, [np.frombuffer(b, np.uint8) for d in pending for b in d[f.urn]])
            else:
                self._append(name, np.concatenate([np.asarray(d[f.urn]).reshape(-1, *ftype.shape) for d in pending]))

    def _append(self, name: str, values: Any) -> None:
        ds = self.group[name]
        n = ds.shape[0]
        ds.resize(n + len(values), axis=0)
        if isinstance(values, list):  # variable-length: one by one, or equal lengths would read as 2-D
            for i, v in enumerate(values):
                ds[n + i] = v
        else:
            ds[n:] = values


class Recorder(_tap.Worker):
    """Records the data of some modules of a session to an HDF5 file.

    >>> with Recorder(session, "out.h5", ["eeg"]) as rec:
    ...     time.sleep(10)

    start() subscribes to the modules (all announced modules when `modules` is
    None; names are short names or URNs) and writes in the background; stop()
    writes the rest and closes the file.
    """

    def __init__(self, session: SessionLike, path: str | os.PathLike[str], modules: Iterable[str] | None = None,
                 lsl_markers: Iterable[str] = ()):
        if h5py is None:
            raise ImportError("recording needs h5py: pip install zorvel_sdk[record]")
        super().__init__(session, modules)
        self.lsl_markers = list(lsl_markers)
        self._time: TimeWriter | None = None
        self.path = os.fspath(path)
        self.started = 0.0
        self._file: Any = None
        self._writers: dict[str, _ModuleWriter] = {}
        self._lock = threading.Lock()
        self._last_flush = 0.0

    what = "record"

    def start(self) -> "Recorder":
        modules = self._choose()
        now = datetime.datetime.now(datetime.timezone.utc)
        self._file = h5py.File(self.path, "w")
        try:
            attrs = self._file.attrs
            attrs["start_time"] = now.isoformat()
            attrs["start_time_us"] = np.uint64(int(now.timestamp() * 1e6))
            attrs["url"] = self.session.url
            attrs["zorvel_sdk_version"] = _version()
            try:
                devices = self.session.list_devices()
            except Exception:  # the recorded modules still name their devices
                devices = list(dict.fromkeys(m.device_urn for m in modules))
            attrs["devices"] = devices
            names = _tap.group_names(modules, reserved=["metadata"])
            attrs["modules"] = [names[m.urn] for m in modules]  # the order they were announced in
            self._writers = {m.urn: _ModuleWriter(self._file.create_group(names[m.urn]), m) for m in modules}
            self._write_metadata([m.urn for m in modules])
            self._time = TimeWriter(self._file, self.clock, self._journal("marker"), self._journal("command"),
                                    self.lsl_markers)
            self.started = self._last_flush = time.monotonic()
            self._read_and_subscribe(modules, self._add, self._tick)
        except BaseException:
            self._file.close()
            self._file = None
            raise
        return self

    def _write_metadata(self, urns: list[str]) -> None:
        group = self._file.create_group("metadata")
        try:
            with_metadata = set(self.session.list_metadata())
            for urn in urns:
                if urn in with_metadata:
                    self.session.metadata_subscribe(urn)
        except Exception:  # a server without metadata: the recording goes on without it
            pass
        seen = set()
        for meta in self.session.iter_metadata(timeout=0.3):
            key = (meta.urn, meta.mime_type, bytes(meta.msg))
            if meta.urn in urns and key not in seen:  # sent with the modules and again on request
                seen.add(key)
                ds = group.create_dataset(str(len(seen) - 1), data=np.frombuffer(key[2], np.uint8))
                ds.attrs.update({"urn": meta.urn, "mime_type": meta.mime_type})

    def _add(self, urn: str, data: dict[str, Any]) -> None:
        self._observe(data[TIMESTAMP_KEY])
        self._writers[urn].add(data)

    def _tick(self) -> None:
        if time.monotonic() - self._last_flush >= FLUSH_SECONDS:
            self.flush()

    def flush(self) -> None:
        """Writes what arrived to the file and flushes it to disk."""
        with self._lock:
            if self._file is None:
                return
            for w in self._writers.values():
                w.flush()
            if self._time is not None:
                self._time.flush()
            self._file.flush()
            self._last_flush = time.monotonic()

    def stop(self) -> None:
        """Stops recording, writes everything received, and closes the file. Idempotent."""
        try:
            if self._tap is not None:
                self._tap.stop()
        finally:
            if self._time is not None:
                self._time.stop()
            self.flush()
            with self._lock:
                if self._file is not None:
                    self._file.close()
                    self._file = None

    # -- progress ----------------------------------------------------------------

    @property
    def samples(self) -> dict[str, int]:
        """Samples received so far, per module URN."""
        return {urn: w.samples for urn, w in self._writers.items()}

    @property
    def skipped(self) -> int:
        """Updates not recorded: their columns did not match the module's fields or their timestamps."""
        return sum(w.skipped for w in self._writers.values())

    def progress(self) -> str:
        size = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        counts = "  ".join(f"{_tap.short_name(u)} {n}" for u, n in self.samples.items())
        return f"{time.monotonic() - self.started:6.1f} s  {counts}  {size / 1e6:.1f} MB"


def record(session: SessionLike, path: str | os.PathLike[str], modules: Iterable[str] | None = None,
           seconds: float | None = None) -> Recorder:
    """Records `modules` of `session` to `path`. With `seconds`, records that long
    (or until the connection ends) and returns the closed Recorder; without, returns
    the running Recorder, and its stop() ends the recording."""
    rec = Recorder(session, path, modules).start()
    if seconds is not None:
        try:
            rec.wait(seconds)
        finally:
            rec.stop()
    return rec


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.record",
                                     description="Record a device server's data to an HDF5 file.")
    parser.add_argument("--url", required=True, help="device server URL, ws://HOST:PORT")
    parser.add_argument("out", metavar="OUT.h5")
    parser.add_argument("--seconds", type=float, help="stop after this long (default: Ctrl-C or the server's end)")
    parser.add_argument("--modules", help="comma-separated module names or URNs (default: every module)")
    parser.add_argument("--lsl-markers", metavar="NAME", action="append", default=[],
                        help="also record the LSL marker stream NAME, each marker at its device time (repeatable)")
    args = parser.parse_args(argv)
    if h5py is None:
        print(f"{parser.prog}: needs h5py: pip install zorvel_sdk[record]", file=sys.stderr)
        return 2
    from zorvel_sdk import Session

    names = [n.strip() for n in args.modules.split(",") if n.strip()] if args.modules else None
    with Session(args.url) as session:
        try:
            rec = Recorder(session, args.out, names, args.lsl_markers).start()
        except Exception as e:
            print(f"{parser.prog}: {e}", file=sys.stderr)
            return 1
        tty = sys.stderr.isatty()
        status = lambda: print("\r" + rec.progress(), end="", file=sys.stderr, flush=True)  # noqa: E731
        code = _tap.run(parser.prog, rec, args.seconds, status if tty else lambda: None)
        if tty:
            print(file=sys.stderr)
        print(f"recorded {rec.progress().strip()} to {args.out}")
    return code


if __name__ == "__main__":
    sys.exit(main())
