"""String samples from an LSL inlet, each read by the length LSL reports.

pylsl reads the strings of a string stream as NUL-terminated, but the LSL library
allocates each one by its length, without a terminator: every read runs past the
end of its allocation (unnoticed by luck, fatal under AddressSanitizer). Reading by
length is exact and touches nothing beyond the string."""

from __future__ import annotations

import ctypes
from typing import Any


def pull_strings(inlet: Any, timeout: float) -> tuple[list[bytes], float] | tuple[None, None]:
    """The next sample of the string stream `inlet` (a pylsl.StreamInlet) as bytes per
    channel, with its LSL timestamp; (None, None) when none came within `timeout` seconds.
    Raises what pylsl raises for a lost stream."""
    from pylsl.lib import lib
    from pylsl.util import handle_error

    n = inlet.channel_count
    strings = (ctypes.c_void_p * n)()
    lengths = (ctypes.c_uint32 * n)()
    error = ctypes.c_int()
    stamp = lib.lsl_pull_sample_buf(inlet.obj, ctypes.byref(strings), ctypes.byref(lengths), n,
                                    ctypes.c_double(timeout), ctypes.byref(error))
    try:
        handle_error(error)
        if not stamp:
            return None, None
        return [ctypes.string_at(p, size) if p else b"" for p, size in zip(strings, lengths)], float(stamp)
    finally:
        for p in strings:
            if p:
                lib.lsl_destroy_string(p)
