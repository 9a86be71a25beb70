"""Opening recordings: h5py's errors carry HDF5's own report; the user gets what to act on."""

from __future__ import annotations

import errno as _errno
import os
import re
from typing import Any

from zorvel_sdk.errors import DamagedRecording

_KINDS: dict[int, type[OSError]] = {_errno.ENOENT: FileNotFoundError, _errno.EACCES: PermissionError,
                                    _errno.EPERM: PermissionError, _errno.EISDIR: IsADirectoryError,
                                    _errno.EEXIST: FileExistsError}


def _unopened(report: str) -> str:
    cut = re.search(r"truncated file: eof = (\d+).*stored_eof = (\d+)", report)
    if cut:
        return f"it was cut short: it ends at byte {int(cut[1]):,} of the {int(cut[2]):,} its header declares"
    return f"HDF5 cannot open it ({report.splitlines()[0] if report else 'no reason given'})"


def open_file(path: str | os.PathLike[str], mode: str, **options: Any) -> Any:
    """`h5py.File(path, mode, **options)`; an error says what happened to `path`, in words."""
    import h5py  # type: ignore[import-untyped, unused-ignore]  # an optional extra: zorvel_sdk[record]

    try:
        return h5py.File(path, mode, **options)
    except OSError as e:
        name = os.fspath(path)
        code = e.errno or 0
        if code:
            verb = "read" if mode == "r" else "write"
            error = _KINDS.get(code, OSError)(f"cannot {verb} {name}: {os.strerror(code).lower()}")
        elif "file signature not found" in str(e):
            error = OSError(f"{name} is not a recording: it is not an HDF5 file")
        elif mode == "r":  # an HDF5 file HDF5 cannot open: cut short, or its first blocks damaged
            raise DamagedRecording(name, _unopened(str(e))) from None
        else:
            raise
        error.errno = code or None  # type: ignore[assignment]  # kept for callers; the text stays as written
        raise error from None
