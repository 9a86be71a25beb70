"""The pure-Python baseline client: the websockets library plus numpy.frombuffer,
delivering the same (module URN, {field URN: array}) tuples on a queue.Queue."""

from __future__ import annotations

import queue
import struct

import numpy as np
from websockets.sync.client import connect

TIMESTAMP_KEY = "urn:zorvel.net/field/timestamp"
DTYPES = ["<i8", "<u8", "<f8", "<i4", "<u4", "<f4", "<u1", "<i2", "<u2"]


class Reader:
    def __init__(self, b: bytes):
        self.b = b
        self.p = 0

    def u32(self) -> int:
        (v,) = struct.unpack_from("<I", self.b, self.p)
        self.p += 4
        return v

    def u64(self) -> int:
        (v,) = struct.unpack_from("<Q", self.b, self.p)
        self.p += 8
        return v

    def text(self) -> str:
        n = self.u64()
        s = self.b[self.p:self.p + n].decode()
        self.p += n
        return s

    def array(self, dtype: str, n: int) -> np.ndarray:
        a = np.frombuffer(self.b, dtype=dtype, count=n, offset=self.p)
        self.p += n * a.itemsize
        return a


def announce(msg: bytes, fields: dict[str, list[str]]) -> None:
    """A module update: remembers each module's field URNs (the rare message; plain code)."""
    r = Reader(msg)
    r.u32()
    r.text()
    for _ in range(r.u64()):
        urn = r.text()
        r.u32()
        names = []
        for _ in range(r.u64()):
            names.append(r.text())
            r.text(), r.text()
            t = r.u32()
            if t >= 1:
                r.u32()
            if t == 2:
                for _ in range(r.u64()):
                    r.u64()
        fields[urn] = names


_U32 = struct.Struct("<I").unpack_from
_U64 = struct.Struct("<Q").unpack_from
_COLUMN = struct.Struct("<IIQ").unpack_from  # a vector column's head: tag, element type, count
_DTYPES = [np.dtype(d) for d in DTYPES]


def decode(msg: bytes, fields: dict[str, list[str]]):
    """A data update as (module URN, {field URN: array}), the arrays views of `msg`
    (np.frombuffer); a module update is remembered and gives None. The data path is
    written as a careful user would write it in Python: one unpack per column head,
    precompiled structs, no per-sample work."""
    kind = _U32(msg, 0)[0]
    if kind == 1:
        announce(msg, fields)
        return None
    if kind != 3:
        return None
    (n,) = _U64(msg, 4)
    p = 12 + n
    urn = msg[12:p].decode()
    (n,) = _U64(msg, p + 8)  # after the store's length: the timestamps' count
    p += 16
    out = {TIMESTAMP_KEY: np.frombuffer(msg, "<u8", n, p)}
    p += 8 * n
    keys = fields[urn]
    (columns,) = _U64(msg, p)
    p += 8
    for i in range(columns):
        tag = _U32(msg, p)[0]
        if tag == 0:
            _, t, n = _COLUMN(msg, p)
            dtype = _DTYPES[t]
            out[keys[i]] = np.frombuffer(msg, dtype, n, p + 16)
            p += 16 + n * dtype.itemsize
        elif tag == 1:
            (ndim,) = _U64(msg, p + 4)
            shape = [s for s in struct.unpack_from(f"<{ndim}Q", msg, p + 12) if s]
            p += 12 + 8 * ndim
            t = _U32(msg, p)[0]
            (n,) = _U64(msg, p + 4)
            dtype = _DTYPES[t]
            out[keys[i]] = np.frombuffer(msg, dtype, n, p + 12).reshape([-1, *shape])
            p += 12 + n * dtype.itemsize
        else:
            (count,) = _U64(msg, p + 4)
            p += 12
            buffers = []
            for _ in range(count):
                (m,) = _U64(msg, p)
                buffers.append(msg[p + 8:p + 8 + m])
                p += 8 + m
            out[keys[i]] = buffers
    return urn, out


def run(url: str, q: queue.Queue, opened: list) -> None:
    """Reads until the connection ends; puts every data update on q, then None.
    The connection is appended to `opened`, so the caller can close it."""
    fields: dict[str, list[str]] = {}
    with connect(url, max_size=None, compression=None, ping_interval=None) as ws:
        opened.append(ws)
        try:
            for msg in ws:
                item = decode(msg, fields)
                if item is not None:
                    q.put(item)
        except Exception:
            pass
    q.put(None)
