"""A scriptable WebSocket server on loopback for the tests.

It runs its own asyncio loop on a thread; every method here is called from the
test thread and waits (bounded) for the loop to do the work.
"""

from __future__ import annotations

import asyncio
import socket
import struct
import threading
import time

from zorvel_sdk.simulator import wsproto
from zorvel_sdk.simulator.wsproto import BINARY, CLOSE, PING, PONG, TEXT, Frame

WAIT = 10.0


class PeerConnection:
    def __init__(self, peer: "Peer", reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.peer = peer
        self.reader = reader
        self.writer = writer
        self.handshake: wsproto.Handshake | None = None
        self.frames: list[Frame] = []
        self.closed = False  # the client closed TCP

    def _call(self, coro_fn):
        return asyncio.run_coroutine_threadsafe(coro_fn(), self.peer.loop).result(WAIT)

    def send_raw(self, data: bytes) -> None:
        async def go():
            self.writer.write(data)
            await self.writer.drain()
        self._call(go)

    def send(self, opcode: int, payload: bytes, fin: bool = True, rsv: int = 0, mask: bytes | None = None) -> None:
        self.send_raw(wsproto.encode_frame(opcode, payload, fin, mask, rsv))

    def send_binary(self, payload: bytes) -> None:
        self.send(BINARY, payload)

    def send_text(self, text: str | bytes) -> None:
        self.send(TEXT, text.encode() if isinstance(text, str) else text)

    def send_fragmented(self, opcode: int, payload: bytes, size: int) -> None:
        self.send_raw(wsproto.fragments(opcode, payload, size))

    def ping(self, payload: bytes = b"hi") -> None:
        self.send(PING, payload)

    def close(self, code: int = 1000) -> None:
        self.send(CLOSE, code.to_bytes(2, "big"))

    def drop(self) -> None:
        """Closes TCP at once, wherever the stream is."""
        async def go():
            self.writer.transport.abort()
        self._call(go)

    def reset(self) -> None:
        """Resets TCP (RST instead of FIN)."""
        async def go():
            sock = self.writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.writer.transport.abort()
        self._call(go)

    def wait_frames(self, n: int, timeout: float = WAIT) -> list[Frame]:
        deadline = time.monotonic() + timeout
        while len(self.frames) < n and time.monotonic() < deadline:
            time.sleep(0.005)
        assert len(self.frames) >= n, f"got {len(self.frames)} frames, wanted {n}"
        return self.frames[:n]

    def wait_closed(self, timeout: float = WAIT) -> None:
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            time.sleep(0.005)
        assert self.closed, "the client did not close the connection"


class Peer:
    def __init__(self, hold_handshake: bool = False, answer_handshake: bytes | None = None,
                 answer_pings: bool = False, extra_headers: str = "", answer_close: bool = True):
        self.hold_handshake = hold_handshake
        self.extra_headers = extra_headers  # lines added to the handshake's answer, each ending in CRLF
        self.answer_close = answer_close
        self.answer_handshake = answer_handshake
        self.answer_pings = answer_pings
        self.connections: list[PeerConnection] = []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._serve, "127.0.0.1", 0), self.loop).result(WAIT)
        self.port = self.server.sockets[0].getsockname()[1]

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}"

    async def _serve(self, reader, writer):
        conn = PeerConnection(self, reader, writer)
        self.connections.append(conn)
        try:
            conn.handshake = await wsproto.read_handshake(reader)
            if self.hold_handshake:
                await asyncio.sleep(3600)
            answer = self.answer_handshake or wsproto.accept_response(conn.handshake)
            if self.extra_headers:
                answer = answer[:-2] + self.extra_headers.encode() + b"\r\n"
            writer.write(answer)
            await writer.drain()
            while True:
                frame = await wsproto.read_frame(reader)
                conn.frames.append(frame)
                if frame.opcode == CLOSE and self.answer_close:
                    writer.write(wsproto.encode_frame(CLOSE, frame.payload[:2]))
                    await writer.drain()
                elif frame.opcode == PING and self.answer_pings:
                    writer.write(wsproto.encode_frame(PONG, frame.payload))
                    await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            conn.closed = True
            writer.close()

    def wait_connection(self, timeout: float = WAIT, index: int = 0) -> PeerConnection:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.connections) > index and self.connections[index].handshake is not None:
                return self.connections[index]
            time.sleep(0.005)
        raise AssertionError("no client connected")

    def stop(self) -> None:
        async def go():
            self.server.close()
            for c in self.connections:
                c.writer.transport.abort()
            # An aborted transport closes its socket in a callback of the loop's next turns: they
            # run before the loop stops, or the socket stays open (and warns when it is collected).
            for _ in range(3):
                await asyncio.sleep(0)
        asyncio.run_coroutine_threadsafe(go(), self.loop).result(WAIT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(WAIT)
        self.loop.close()
