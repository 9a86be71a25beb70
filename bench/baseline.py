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


def decode(msg: bytes, fields: dict[str, list[str]]):
    r = Reader(msg)
    kind = r.u32()
    if kind == 1:  # module update: remember the field lists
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
        return None
    if kind != 3:
        return None
    urn = r.text()
    r.u64()  # length of the store
    out = {TIMESTAMP_KEY: r.array("<u8", r.u64())}
    keys = fields[urn]
    for i in range(r.u64()):
        tag = r.u32()
        if tag == 0:
            t = r.u32()
            out[keys[i]] = r.array(DTYPES[t], r.u64())
        elif tag == 1:
            shape = [s for s in (r.u64() for _ in range(r.u64())) if s]
            t = r.u32()
            a = r.array(DTYPES[t], r.u64())
            out[keys[i]] = a.reshape([-1] + shape)
        else:
            buffers = []
            for _ in range(r.u64()):
                n = r.u64()
                buffers.append(bytes(r.b[r.p:r.p + n]))
                r.p += n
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
