"""A TCP proxy on loopback that breaks the connections it carries, as networks do.

Faults: `reset` (RST to the client), `half_close` (FIN to the client, the server side
dropped), `stall` (nothing moves either way until the next fault, the sockets stay open),
`black_hole` (a stall, and new connections are taken but never answered, for `seconds`),
`refuse` (every connection dropped and the port closed, for `seconds`).
"""

from __future__ import annotations

import contextlib
import select
import socket
import struct
import threading
import time


class _Pair:
    def __init__(self, client: socket.socket, server: socket.socket | None):
        self.client = client
        self.server = server
        self.stalled = False
        self.dead = False

    def close(self, reset: bool = False) -> None:
        self.dead = True
        if reset:
            with contextlib.suppress(OSError):
                self.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        for s in (self.client, self.server):
            if s is not None:
                with contextlib.suppress(OSError):
                    s.close()


class FaultProxy:
    FAULTS = ("reset", "half_close", "stall", "black_hole", "refuse")

    def __init__(self, target_port: int):
        self.target = ("127.0.0.1", target_port)
        self._listener: socket.socket | None = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._pairs: list[_Pair] = []
        self._holes_until = 0.0  # new connections are taken and never answered until then
        self._stop = threading.Event()
        self._reopen_at = 0.0
        self.accepted = 0
        self._thread = threading.Thread(target=self._accept, name="fault-proxy", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}"

    def _accept(self) -> None:
        while not self._stop.is_set():
            listener = self._listener
            if listener is None:
                if time.monotonic() >= self._reopen_at:
                    with contextlib.suppress(OSError):
                        self._listener = socket.create_server(("127.0.0.1", self.port))
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([listener], [], [], 0.05)
            if not ready or self._listener is not listener:
                continue
            try:
                client, _ = listener.accept()
            except OSError:
                continue
            self.accepted += 1
            if time.monotonic() < self._holes_until:
                pair = _Pair(client, None)
                pair.stalled = True
                with self._lock:
                    self._pairs.append(pair)
                continue
            try:
                server = socket.create_connection(self.target, timeout=2)
            except OSError:
                client.close()
                continue
            pair = _Pair(client, server)
            with self._lock:
                self._pairs.append(pair)
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(pair, a, b), daemon=True).start()

    def _pump(self, pair: _Pair, src: socket.socket, dst: socket.socket) -> None:
        while not pair.dead and not self._stop.is_set():
            if pair.stalled:
                time.sleep(0.01)
                continue
            try:
                ready, _, _ = select.select([src], [], [], 0.05)
                if not ready:
                    continue
                data = src.recv(65536)
                if not data:
                    break
                if pair.stalled:  # what was read when the stall began is lost, as on a dead link
                    continue
                dst.sendall(data)
            except OSError:
                break
        if not pair.stalled:
            pair.close()

    def _live(self) -> list[_Pair]:
        with self._lock:
            self._pairs = [p for p in self._pairs if not p.dead]
            return list(self._pairs)

    def fault(self, kind: str, seconds: float = 0.0) -> None:
        """Applies a fault to every connection carried now (and, for black_hole and refuse,
        to new ones for `seconds`)."""
        for p in self._live():
            if p.stalled:  # a stalled connection is dead to its client by now
                p.close(reset=True)
        pairs = self._live()
        if kind == "reset":
            for p in pairs:
                p.close(reset=True)
        elif kind == "half_close":
            for p in pairs:
                p.stalled = True  # nothing more reaches the client after its FIN
                with contextlib.suppress(OSError):
                    p.client.shutdown(socket.SHUT_WR)
                if p.server is not None:
                    with contextlib.suppress(OSError):
                        p.server.close()
        elif kind == "stall":
            for p in pairs:
                p.stalled = True
        elif kind == "black_hole":
            self._holes_until = time.monotonic() + seconds
            for p in pairs:
                p.stalled = True
        elif kind == "refuse":
            self._reopen_at = time.monotonic() + seconds
            listener, self._listener = self._listener, None
            if listener is not None:
                listener.close()
            for p in pairs:
                p.close(reset=True)
        else:
            raise ValueError(kind)

    def heal(self) -> None:
        """Drops the connections left stalled (as a network would, in the end) and lets new ones through."""
        self._holes_until = 0.0
        for p in self._live():
            if p.stalled:
                p.close(reset=True)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)
        for p in self._live():
            p.close()
        if self._listener is not None:
            self._listener.close()
