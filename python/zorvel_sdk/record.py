"""Recording a session to HDF5.

python -m zorvel_sdk.record --url ws://HOST:PORT OUT.h5 [--seconds S] [--modules eeg,motion]
    [--lsl-markers NAME ...] [--markers-from-stdin] [--overwrite]

The file holds one group per module, named by the module's short name:

- `timestamps`: uint64 microseconds, one per sample, as the device sent them;
- one dataset per field, in the module's field order (the group's `fields`
  attribute lists them): shape (n,) for a number, (n, *dims) for a tensor,
  variable-length bytes (uint8) for a bytes field;
- `batches`: the number of samples of each data update, so a replay can send
  them in the same batches;
- `gaps`: the stretches lost to a reconnection, one row each: `before_us` and
  `after_us` (the device timestamps of the last sample before and the first
  after), `reason`, and `clock_step`: how far the device clock stepped across
  it in seconds (0.0: it kept time; NaN: not known);
- attributes: `urn`, `kind` ("module" or "plugin"), `device_urn`, `rate_us` (a
  plugin's: its source module's), `content_type` ("EEG", ...; zorvel_sdk.channels),
  `config` (plugins), and per field dataset `urn`, `name`, `units`, `dtype`.

The root has `start_time` (UTC, ISO 8601), `start_time_us`, `url`, `devices`,
`modules` (the groups, in the order the server announced them), `zorvel_sdk_version`, and a group `metadata` with one uint8 dataset per
metadata blob (attributes `urn`, `mime_type`). Beside them, the time and events of
the recording (see zorvel_sdk._record_time): `clock` and `clock_pieces` (the device
clock's mapping onto host time, its raw material and the pieces applied), `markers`
(`Session.mark`'s, the lines of standard input on the command line, and those of the LSL
marker streams named by `--lsl-markers`, each at its device time), `marker_sources` (when
each of those streams was waited for, found and lost: it is followed by name, so found again
after its sender restarts) and `commands` (every hub command sent, its answer and times).

Everything is written from memory to the file once a second and flushed, so a
crash loses at most the last second; stop() (and on the command line Ctrl-C, SIGTERM,
SIGHUP or the end of the connection) writes the rest and closes the file.

An existing file is never replaced unless asked (`overwrite`). With `seconds`,
each module keeps exactly the samples whose timestamps lie within `seconds` of
its first one. A write that fails (a full disk) ends the recording at once with
RecordingFailed; the file then holds what the last good flush wrote.
"""

from __future__ import annotations

import argparse
import datetime
import errno
import math
import os
import sys
import threading
import time
from typing import Any, Iterable

import numpy as np

from zorvel_sdk import _tap, channels
from zorvel_sdk._hdf5 import open_file
from zorvel_sdk._core import positive
from zorvel_sdk._interface import SessionLike
from zorvel_sdk._tls_args import add_tls_arguments
from zorvel_sdk._record_time import TimeWriter
from zorvel_sdk.fields import FieldType, field_type
from zorvel_sdk.samples import TIMESTAMP_KEY, take

try:
    import h5py
except ImportError:  # an optional extra: pip install zorvel_sdk[record]
    h5py = None

FLUSH_SECONDS = 1.0
# Room kept free beyond a flush's own data, for HDF5's indexes and headers: a flush
# that might not fit is not begun, rather than failing halfway.
_HEADROOM = 256 * 1024


class RecordingFailed(Exception):
    """Writing the recording failed (a full disk, most often); the file holds what was flushed before."""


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

    def __init__(self, group: Any, module: Any, description: channels.ModuleDescription,
                 span_us: int | None = None):
        self.urn = module.urn
        self.group = group
        self.samples = 0
        self.skipped = 0
        self.pending: list[dict[str, Any]] = []
        self.rate_us = int(getattr(module, "rate_us", 0))
        self.span_us = span_us
        self.end_us: int | None = None  # first timestamp + span, once the first sample is in
        self.complete = False  # every sample of the span is in
        group.attrs["urn"] = module.urn
        group.attrs["device_urn"] = module.device_urn
        group.attrs["kind"] = "plugin" if hasattr(module, "config") else "module"
        group.attrs["rate_us"] = np.uint32(description.rate_us)  # a plugin's: its source's
        group.attrs["content_type"] = description.content_type
        if hasattr(module, "config"):
            group.attrs["config"] = module.config
        # The datasets stay open while recording: a dataset object closed as it goes out of scope
        # writes what it holds there, and h5py can only print, not raise, what fails then.
        self.datasets = {"timestamps": group.create_dataset("timestamps", (0,), "u8", maxshape=(None,),
                                                            chunks=(4096,)),
                         "batches": group.create_dataset("batches", (0,), "u4", maxshape=(None,), chunks=(1024,)),
                         "gaps": group.create_dataset("gaps", (0,), GAP_DTYPE, maxshape=(None,), chunks=(64,))}
        self.fields: list[tuple[Any, FieldType, str]] = []
        taken = {"timestamps", "batches", "gaps"}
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
            self.datasets[name] = ds
        group.attrs["fields"] = [name for _, _, name in self.fields]

    def add(self, data: dict[str, Any]) -> None:
        if self.complete:
            return
        ts = data[TIMESTAMP_KEY]
        if not _tap.fits(data, ((f.urn, t) for f, t, _ in self.fields), len(ts)):
            self.skipped += 1  # fields changed since the recording began, or columns of the wrong length
            return
        if self.span_us is not None and len(ts):
            if self.end_us is None:
                self.end_us = int(ts[0]) + self.span_us
            stop = int(np.searchsorted(ts, self.end_us, side="left"))
            # Complete when a sample at or past the end came, or when the module's
            # period says the next one will fall outside.
            self.complete = stop < len(ts) or bool(self.rate_us and int(ts[-1]) + self.rate_us >= self.end_us)
            if stop < len(ts):
                data = take(data, 0, stop)
                if not stop:
                    return
        self.pending.append(data)
        self.samples += len(data[TIMESTAMP_KEY])

    def bytes_needed(self) -> int:
        """At most how many bytes of file space flushing the pending updates takes."""
        n = sum(len(d[TIMESTAMP_KEY]) for d in self.pending)
        if not n:
            return 0
        need = 0
        for name, ds in self.datasets.items():
            if name == "gaps":  # a row or two now and then
                continue
            rows = ds.chunks[0]
            old = ds.shape[0]
            new = old + (len(self.pending) if name == "batches" else n)
            chunks = -(-new // rows) - -(-old // rows)  # chunks are allocated whole
            need += chunks * rows * ds.dtype.itemsize * int(np.prod(ds.shape[1:], dtype=np.int64))
        for f, ftype, _ in self.fields:
            if ftype.kind == "Bytes":  # variable-length values live in a heap, with a header each
                need += sum(len(b) + 32 for d in self.pending for b in d[f.urn])
        return need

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
        ds = self.datasets[name]
        n = ds.shape[0]
        ds.resize(n + len(values), axis=0)
        if isinstance(values, list):  # variable-length: one by one, or equal lengths would read as 2-D
            for i, v in enumerate(values):
                ds[n + i] = v
        else:
            ds[n:] = values


GAP_DTYPE = np.dtype([("before_us", "u8"), ("after_us", "u8"),
                      ("reason", h5py.string_dtype() if h5py is not None else object), ("clock_step", "<f8")])


class Recorder(_tap.Worker):
    """Records the data of some modules of a session to an HDF5 file.

    >>> with Recorder(session, "out.h5", ["eeg"]) as rec:
    ...     time.sleep(10)

    start() subscribes to the modules (all announced modules when `modules` is
    None; names are short names or URNs) and writes in the background; stop()
    writes the rest and closes the file. An existing file at `path` is an error
    (FileExistsError) unless `overwrite`. With `seconds`, each module keeps the
    samples within `seconds` of its first one, and `complete` tells when all are in.
    """

    def __init__(self, session: SessionLike, path: str | os.PathLike[str], modules: Iterable[str] | None = None,
                 lsl_markers: Iterable[str] = (), *, seconds: float | None = None, overwrite: bool = False):
        if h5py is None:
            raise ImportError("recording needs h5py: pip install zorvel_sdk[record]")
        positive("seconds", seconds)
        super().__init__(session, modules)
        self.lsl_markers = list(lsl_markers)
        self._time: TimeWriter | None = None
        self.path = os.fspath(path)
        self.seconds = seconds
        self.overwrite = overwrite
        self.started = 0.0
        self.failure: RecordingFailed | None = None
        self._file: Any = None
        self._writers: dict[str, _ModuleWriter] = {}
        self._lock = threading.Lock()
        self._last_flush = 0.0
        self._complete = threading.Event()
        self._flushed: dict[str, int] = {}  # the length of each growing dataset at the last good flush
        self._gaps_written = 0
        self._final = False  # stopping: the last flush writes every gap, checked or not

    what = "record"

    def start(self) -> "Recorder":
        modules = self._choose()
        now = datetime.datetime.now(datetime.timezone.utc)
        try:
            # No chunk cache: each flush writes its chunks at once, so a write that fails (a full
            # disk) fails there, and leaves no chunk that closing the file would try to write again.
            # With one, that close failed too and HDF5 crashed at exit on the file left open.
            self._file = open_file(self.path, "w" if self.overwrite else "x", rdcc_nbytes=0)
        except OSError as e:  # h5py says so as a plain OSError ("... (file exists)")
            if self.overwrite or not os.path.exists(self.path):
                raise
            raise FileExistsError(f"{self.path} exists: give another name, or overwrite it "
                                  f"(--overwrite, overwrite=True)") from e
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
            span_us = None if self.seconds is None else round(self.seconds * 1e6)
            described = channels.describe_all(_tap.announced(self.session))
            self._writers = {m.urn: _ModuleWriter(self._file.create_group(names[m.urn]), m,
                                                  described.get(m.urn) or channels.describe(m), span_us)
                             for m in modules}
            self._write_metadata([m.urn for m in modules])
            self._time = TimeWriter(self._file, self.clock, self._journal("marker"), self._journal("command"),
                                    self.lsl_markers)
            self.flush()
            self.started = self._last_flush = time.monotonic()
            self._read_and_subscribe(modules, self._add, self._tick)
        except BaseException:
            self._close_file()
            try:  # nothing was recorded: leave no half-made file behind
                os.remove(self.path)
            except OSError:
                pass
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
        w = self._writers[urn]
        if not w.complete:
            w.add(data)
            if w.complete:
                self._check_complete()

    def _tick(self) -> None:
        if self.seconds is not None:
            self._check_complete()
        if time.monotonic() - self._last_flush >= FLUSH_SECONDS:
            self.flush()

    def _check_complete(self) -> None:
        # Modules that sent nothing yet, or send at no fixed rate, are not waited for
        # once the span has passed on the wall clock; none is waited for beyond the
        # session's timeout after that.
        late = time.monotonic() - self.started - (self.seconds or 0.0)
        grace = float(getattr(self.session, "timeout", 5.0))
        if late >= grace or all(w.complete or (late >= 0 and (w.end_us is None or not w.rate_us))
                                for w in self._writers.values()):
            self._complete.set()

    @property
    def complete(self) -> bool:
        """With `seconds`: whether every module's span is recorded (see the class)."""
        return self._complete.is_set()

    def wait(self, seconds: float | None = None) -> bool:
        """Waits `seconds` (for ever with None), until the connection ends (True),
        or, for a recording of given length, until it is complete (False)."""
        assert self._tap is not None, "start() first"
        deadline = None if seconds is None else time.monotonic() + seconds
        while not self._complete.is_set():
            step = 0.1 if deadline is None else min(0.1, deadline - time.monotonic())
            if step <= 0:
                return False
            if self._tap.wait(step):
                return not self._complete.is_set()
        return False

    def flush(self) -> None:
        """Writes what arrived to the file and flushes it to disk. Raises RecordingFailed,
        and records nothing more, when the disk cannot take it."""
        with self._lock:
            if self._file is None:
                return
            try:
                need = sum(w.bytes_needed() for w in self._writers.values())
                free = _free_bytes(self.path)
                if free is not None and need and need + _HEADROOM > free:
                    raise OSError(errno.ENOSPC, f"{free / 1e6:.2f} MB free, the next write needs "
                                                f"{(need + _HEADROOM) / 1e6:.2f} MB (the file grows by whole chunks)")
                for w in self._writers.values():
                    w.flush()
                self._write_gaps(self._final)
                if self._time is not None:
                    self._time.flush()
                self._file.flush()
            except Exception as e:
                raise self._fail(e) from None
            self._flushed = self._lengths()
            self._last_flush = time.monotonic()

    def _fail(self, error: Exception) -> RecordingFailed:
        """Gives up writing: the file goes back to the last good flush and is closed."""
        if "errno = 28," in str(error):  # HDF5 reports the system's error inside its own text
            detail = "the disk is full"
        elif isinstance(error, OSError) and error.errno == errno.ENOSPC:
            detail = f"the disk is full ({error.strerror})"
        else:
            detail = str(error).split("\n")[0]
        kept = ", ".join(f"{_tap.short_name(u)} {self._flushed.get(w.group.name.lstrip('/') + '/timestamps', 0)}"
                         for u, w in self._writers.items())
        self.failure = RecordingFailed(f"writing {self.path} failed: {detail}; recording stopped, "
                                       f"the file keeps the samples written before ({kept})")
        for name, n in self._flushed.items():  # every growing dataset: the data's, the time tables'
            try:
                self._file[name].resize(n, axis=0)
            except Exception:  # closing the file is what matters now
                pass
        self._close_file()
        return self.failure

    def _lengths(self) -> dict[str, int]:
        lengths: dict[str, int] = {}

        def visit(name: str, item: Any) -> None:
            if isinstance(item, h5py.Dataset) and item.maxshape and item.maxshape[0] is None:
                lengths[name] = item.shape[0]

        self._file.visititems(visit)
        return lengths

    def _close_file(self) -> None:
        file, self._file = self._file, None
        if file is not None:
            try:
                file.close()
            except Exception:  # reported by the caller's failure already
                pass

    def _write_gaps(self, final: bool = False) -> None:
        gaps = self.session.gaps[self._gaps_written:]
        # A gap is written once the clock has been checked across it (within a second or so of
        # the data after it), so its row says whether the device clock stepped; at the end, as it is.
        known = len(gaps) if final else next((i for i, g in enumerate(gaps) if g.clock_step is None), len(gaps))
        self._gaps_written += known
        for g in gaps[:known]:
            w = self._writers.get(g.module)
            if w is not None:
                step = math.nan if g.clock_step is None else g.clock_step
                w._append("gaps", np.array([(g.before_us, g.after_us, g.reason, step)], GAP_DTYPE))

    def stop(self) -> None:
        """Stops recording, writes everything received, and closes the file. Idempotent.
        Raises RecordingFailed if the file could not be written."""
        try:
            if self._tap is not None:
                self._tap.stop()
        finally:
            if self._time is not None:
                self._time.stop()
            self._final = True
            try:
                self.flush()
            finally:
                with self._lock:
                    self._close_file()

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


def _free_bytes(path: str) -> int | None:
    """Bytes free for us on the file system holding `path`; None if it cannot tell."""
    try:
        st = os.statvfs(os.path.dirname(os.path.abspath(path)))
    except (OSError, AttributeError):
        return None
    return st.f_bavail * st.f_frsize


def record(session: SessionLike, path: str | os.PathLike[str], modules: Iterable[str] | None = None,
           seconds: float | None = None, *, overwrite: bool = False) -> Recorder:
    """Records `modules` of `session` to `path`. With `seconds`, records each module's
    first `seconds` by its samples' timestamps (or until the connection ends) and returns
    the closed Recorder; without, returns the running Recorder, and its stop() ends the
    recording. An existing file is replaced only with `overwrite`."""
    rec = Recorder(session, path, modules, seconds=seconds, overwrite=overwrite).start()
    if seconds is not None:
        try:
            rec.wait()
        finally:
            rec.stop()
    return rec


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be > 0, not {text}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.record",
                                     description="Record a device server's data to an HDF5 file "
                                                 "(or, with --format xdf, an XDF file).")
    parser.add_argument("--url", required=True, help="device server URL, ws://HOST:PORT (wss:// over TLS)")
    add_tls_arguments(parser)
    parser.add_argument("out", metavar="OUT.h5")
    parser.add_argument("--format", choices=["hdf5", "xdf"], default=None,
                        help="the file's format (default: xdf for a name ending in .xdf, else hdf5); an XDF file "
                             "is written from an HDF5 recording beside it (OUT.h5.partial) when the recording ends")
    parser.add_argument("--seconds", type=_positive_seconds,
                        help="record each module's first S seconds, by the samples' timestamps "
                             "(default: until Ctrl-C or the server's end)")
    parser.add_argument("--modules", help="comma-separated module names or URNs (default: every module)")
    parser.add_argument("--lsl-markers", metavar="NAME", action="append", default=[],
                        help="also record the LSL marker stream NAME, each marker at its device time (repeatable)")
    _tap.add_marker_arguments(parser)
    parser.add_argument("--overwrite", action="store_true", help="replace OUT.h5 if it exists")
    parser.add_argument("--no-reconnect", action="store_true",
                        help="end when the connection is lost (default: reconnect, for up to a minute each time, "
                             "and mark each lost stretch in the module's gaps)")
    args = parser.parse_args(argv)
    if h5py is None:
        print(f"{parser.prog}: needs h5py: pip install zorvel_sdk[record]", file=sys.stderr)
        return 2
    if os.path.exists(args.out) and not args.overwrite:  # before connecting: no reason to wait for the server
        print(f"{parser.prog}: {args.out} exists: give another name, or --overwrite to replace it", file=sys.stderr)
        return 1
    xdf = (args.format or ("xdf" if args.out.lower().endswith(".xdf") else "hdf5")) == "xdf"
    final, args.out = args.out, args.out + ".partial" if xdf else args.out
    names = _tap.module_names(args)
    session = _tap.open_session(parser.prog, args)
    if session is None:
        return 1
    with session:
        try:
            rec = Recorder(session, args.out, names, args.lsl_markers, seconds=args.seconds,
                           overwrite=args.overwrite).start()
        except Exception as e:
            print(f"{parser.prog}: {e}", file=sys.stderr)
            return 1
        tty = sys.stderr.isatty()
        status = lambda: print("\r" + rec.progress(), end="", file=sys.stderr, flush=True)  # noqa: E731
        with _tap.stdin_markers(session, args.markers_from_stdin):
            code = _tap.run(parser.prog, rec, None, status if tty else lambda: None)
        if tty:
            print(file=sys.stderr)
        if rec.failure is None and xdf:
            code = max(code, _to_xdf(parser.prog, args.out, final))
        if rec.failure is None:
            print(f"recorded {rec.progress().strip()} to {final}")
    return code


def _to_xdf(prog: str, recorded: str, path: str) -> int:
    """The HDF5 recording written again as XDF; the HDF5 file is kept where that fails."""
    from zorvel_sdk.recording import load

    try:
        load(recorded).to_xdf(path)
    except Exception as e:
        print(f"{prog}: could not write {path} ({e}); the recording is in {recorded}", file=sys.stderr)
        return 1
    os.remove(recorded)
    return 0


if __name__ == "__main__":
    sys.exit(main())
