"""The server side of RFC 6455 on asyncio streams: the upgrade handshake and frames.

Small and explicit on purpose: the simulator and the test peer need to send
exactly the frames they choose (fragments, pings, closes, even malformed ones).
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import struct
from dataclasses import dataclass

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


@dataclass
class Frame:
    fin: bool
    opcode: int
    payload: bytes
    masked: bool


@dataclass
class Handshake:
    method: str
    target: str
    headers: list[tuple[str, str]]

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class NotHttp(ValueError):
    """The client's first byte starts a TLS handshake record: it speaks TLS to a plain port."""


# What an HTTP server answers a TLS client at once (it would otherwise wait for a line end that never comes).
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


async def read_handshake(reader: asyncio.StreamReader) -> Handshake:
    first = await reader.readexactly(1)
    if first == b"\x16":
        raise NotHttp("a TLS ClientHello on a plain port")
    head = first + await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if line:
            k, _, v = line.partition(":")
            headers.append((k.strip(), v.strip()))
    return Handshake(method, target, headers)


def accept_response(handshake: Handshake) -> bytes:
    key = handshake.header("sec-websocket-key") or ""
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    return (
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        f"Sec-WebSocket-Accept: {accept}\r\n\r\n"
    ).encode()


def encode_frame(opcode: int, payload: bytes, fin: bool = True, mask: bytes | None = None, rsv: int = 0) -> bytes:
    n = len(payload)
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", first, mask_bit | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, mask_bit | 126, n)
    else:
        head = struct.pack("!BBQ", first, mask_bit | 127, n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def fragments(opcode: int, payload: bytes, size: int) -> bytes:
    """One message as frames of at most `size` payload bytes."""
    chunks = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    out = []
    for i, chunk in enumerate(chunks):
        out.append(encode_frame(opcode if i == 0 else CONTINUATION, chunk, fin=i == len(chunks) - 1))
    return b"".join(out)


async def read_frame(reader: asyncio.StreamReader) -> Frame:
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack("!H", await reader.readexactly(2))
    elif n == 127:
        (n,) = struct.unpack("!Q", await reader.readexactly(8))
    masked = bool(b1 & 0x80)
    key = await reader.readexactly(4) if masked else b""
    payload = await reader.readexactly(n)
    if masked:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return Frame(bool(b0 & 0x80), b0 & 0x0F, payload, masked)


class MessageReader:
    """Reads whole messages: the fragments of a message are joined into one Frame
    (with the first fragment's opcode). Control frames, which may come between
    fragments, are returned as they arrive."""

    def __init__(self, reader: asyncio.StreamReader):
        self.reader = reader
        self.opcode = CONTINUATION
        self.parts: list[bytes] = []

    async def next(self) -> Frame:
        while True:
            frame = await read_frame(self.reader)
            if frame.opcode >= CLOSE:
                return frame
            if frame.opcode != CONTINUATION:
                self.opcode, self.parts = frame.opcode, []
            self.parts.append(frame.payload)
            if frame.fin:
                payload, self.parts = b"".join(self.parts), []
                return Frame(True, self.opcode, payload, frame.masked)
