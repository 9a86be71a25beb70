"""The binary protocol as the device server writes it: encoders for update bodies.

Every integer is fixed-width little-endian; texts and byte lists carry a u64
length; an enumeration is a u32 variant index followed by its content.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field as dc_field

BINARY_OPCODE = 0x2


def encode_frame_binary(payload: bytes) -> bytes:
    """One unmasked binary frame, as a server writes it."""
    from zorvel_sdk.simulator.wsproto import encode_frame

    return encode_frame(BINARY_OPCODE, payload)


DTYPES = ["Int64", "Uint64", "Int32", "Uint32", "Int16", "Uint16", "Uint8", "Float", "Double"]
# struct format and NumPy dtype name per element type
DTYPE_FORMATS = {"Int64": "q", "Uint64": "Q", "Int32": "i", "Uint32": "I", "Int16": "h", "Uint16": "H",
                 "Uint8": "B", "Float": "f", "Double": "d"}


def u8(v: int) -> bytes:
    return struct.pack("<B", v)


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def u64(v: int) -> bytes:
    return struct.pack("<Q", v)


def boolean(v: bool) -> bytes:
    return b"\x01" if v else b"\x00"


def text(s: str) -> bytes:
    b = s.encode()
    return u64(len(b)) + b


def byte_list(b: bytes) -> bytes:
    return u64(len(b)) + bytes(b)


def seq(items) -> bytes:
    items = list(items)
    return u64(len(items)) + b"".join(items)


def optional(v: bytes | None) -> bytes:
    return b"\x00" if v is None else b"\x01" + v


@dataclass
class Field:
    urn: str
    name: str
    units: str = ""
    kind: str = "Number"          # "Bytes", "Number" or "Tensor"
    dtype: str = "Float"
    shape: tuple[int, ...] = ()

    def encode(self) -> bytes:
        if self.kind == "Bytes":
            transport = u32(0)
        elif self.kind == "Number":
            transport = u32(1) + u32(DTYPES.index(self.dtype))
        else:
            transport = u32(2) + u32(DTYPES.index(self.dtype)) + seq(u64(d) for d in self.shape)
        return text(self.urn) + text(self.name) + text(self.units) + transport

    def column(self, values) -> bytes:
        """The data-store column of this field: an array of n samples ((n,) or (n, *shape)),
        or a list of n byte strings for a Bytes field."""
        if self.kind == "Bytes":
            return bytes_column(values)
        import numpy as np

        arr = np.asarray(values, dtype=DTYPE_ELEMS[self.dtype])
        return vector_column(arr) if self.kind == "Number" else tensor_column(self.shape, arr)


@dataclass
class Module:
    urn: str
    rate_us: int
    fields: list[Field] = dc_field(default_factory=list)

    def encode(self) -> bytes:
        return text(self.urn) + u32(self.rate_us) + seq(f.encode() for f in self.fields)


def subscription(urn: str, rate_us: int, field_urns: list[str], pre_subscribe: bool) -> bytes:
    return text(urn) + u32(rate_us) + seq(text(f) for f in field_urns) + boolean(pre_subscribe)


# Response bodies
def body_urn(urn: str) -> bytes:
    return u32(0) + text(urn)


def body_list_subscriptions(subs: dict[str, list[bytes]]) -> bytes:
    return u32(1) + u64(len(subs)) + b"".join(text(k) + seq(v) for k, v in subs.items())


def body_list_devices(devices: list[str]) -> bytes:
    return u32(2) + seq(text(d) for d in devices)


def body_list_metadata(urns: list[str]) -> bytes:
    return u32(3) + seq(text(u) for u in urns)


def body_reason(reason: str) -> bytes:
    return u32(4) + text(reason)


def body_empty() -> bytes:
    return u32(5)


# Update bodies: the whole payload of one binary frame
def response(request_id: bytes, status: bool, body: bytes) -> bytes:
    return u32(0) + byte_list(request_id) + boolean(status) + body


def metadata_update(urn: str, mime_type: str, msg: bytes) -> bytes:
    return text(urn) + text(mime_type) + byte_list(msg)


def module_update(device_urn: str, modules: list[Module], metadata: list[bytes] | None = None) -> bytes:
    meta = None if metadata is None else seq(metadata)
    return u32(1) + text(device_urn) + seq(m.encode() for m in modules) + optional(meta)


def metadata(urn: str, mime_type: str, msg: bytes) -> bytes:
    return u32(2) + metadata_update(urn, mime_type, msg)


def data(urn: str, store: bytes) -> bytes:
    return u32(3) + text(urn) + byte_list(store)


def plugin(urn: str, config: str, fields: list[Field]) -> bytes:
    return u32(4) + text(urn) + text(config) + seq(f.encode() for f in fields)


# The data store inside a data update: timestamps, then one column per subscribed field.
ELEM_TAGS = {"int64": 0, "uint64": 1, "float64": 2, "int32": 3, "uint32": 4, "float32": 5, "uint8": 6, "int16": 7,
             "uint16": 8}
# the element type a field's declared dtype travels as
DTYPE_ELEMS = {"Int64": "int64", "Uint64": "uint64", "Int32": "int32", "Uint32": "uint32", "Int16": "int16",
               "Uint16": "uint16", "Uint8": "uint8", "Float": "float32", "Double": "float64"}


def typed_vec(values) -> bytes:
    import numpy as np

    arr = np.ascontiguousarray(values)
    return u32(ELEM_TAGS[arr.dtype.name]) + u64(arr.size) + arr.astype(arr.dtype.newbyteorder("<"), copy=False).tobytes()


def vector_column(values) -> bytes:
    return u32(0) + typed_vec(values)


def tensor_column(shape, values) -> bytes:
    return u32(1) + seq(u64(s) for s in shape) + typed_vec(values)


def bytes_column(buffers) -> bytes:
    return u32(2) + seq(byte_list(b) for b in buffers)


def store(timestamps, columns: list[bytes]) -> bytes:
    import numpy as np

    ts = np.ascontiguousarray(timestamps, dtype="<u8")
    return u64(ts.size) + ts.tobytes() + seq(columns)
