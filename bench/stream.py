"""The benchmark's server side: a fast local WebSocket server that streams a
prepared byte stream of data updates (or paced updates, for latency)."""

from __future__ import annotations

import argparse
import socket
import ssl
import struct
import time

import numpy as np

from zorvel_sdk.simulator import wire, wsproto
from zorvel_sdk.simulator.wire import Field, Module

MOD = "urn:zorvel.net/module/bench/m"
DEV = "urn:zorvel.net/device/bench"

# name: (fields, samples per update, tensor shape or None)
SCENARIOS = {
    "small": (8, 1, None),
    "medium": (64, 32, None),
    "large": (64, 1024, None),
    "tensor": (8, 16, (4, 4)),
    "latency": (64, 1, None),
}
FRAGMENT = 65536  # largest frame the server writes; larger messages are fragmented


def fields(scenario: str) -> list[Field]:
    n, _, shape = SCENARIOS[scenario]
    if shape:
        return [Field(f"urn:zorvel.net/field/bench/m/f{i}", f"f{i}", "", "Tensor", "Float", shape) for i in range(n)]
    return [Field(f"urn:zorvel.net/field/bench/m/f{i}", f"f{i}", "", "Number", "Float") for i in range(n)]


def data_payload(scenario: str, ts_us: int = 0) -> bytes:
    n, samples, shape = SCENARIOS[scenario]
    rng = np.random.default_rng(0)
    per = int(np.prod(shape)) if shape else 1
    cols = []
    for _ in range(n):
        values = rng.standard_normal(samples * per).astype("f4")
        cols.append(wire.tensor_column(list(shape), values) if shape else wire.vector_column(values))
    ts = np.full(samples, ts_us, dtype="u8") if ts_us else np.arange(samples, dtype="u8")
    return wire.data(MOD, wire.store(ts, cols))


def frames(payload: bytes) -> bytes:
    if len(payload) <= FRAGMENT:
        return wsproto.encode_frame(wsproto.BINARY, payload)
    return wsproto.fragments(wsproto.BINARY, payload, FRAGMENT)


def handshake(conn: socket.socket) -> None:
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        buf += chunk
    head = buf.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in head[1:] if ":" in line]
    conn.sendall(wsproto.accept_response(wsproto.Handshake("GET", "/", headers)))


def serve(scenario: str, updates: int, port_file: str, rate: float = 0.0, certfile: str | None = None,
          keyfile: str | None = None) -> None:
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    with open(port_file, "w") as f:
        f.write(str(srv.getsockname()[1]))
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if certfile:  # wss://
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(certfile, keyfile)
        conn = tls.wrap_socket(conn, server_side=True)
    handshake(conn)
    conn.sendall(frames(wire.module_update(DEV, [Module(MOD, 1000, fields(scenario))])))
    if scenario == "latency":
        # one update per millisecond, stamped with the wall clock at sending
        marker = 0x0123456789ABCDEF
        template = frames(data_payload(scenario, marker))
        offset = template.index(struct.pack("<Q", marker))
        start = time.monotonic()
        for k in range(updates):
            while time.monotonic() < start + k * 0.001:
                pass
            frame = bytearray(template)
            frame[offset:offset + 8] = struct.pack("<Q", time.time_ns() // 1000)
            conn.sendall(frame)
    else:
        one = frames(data_payload(scenario))
        per_chunk = max(1, (1 << 20) // len(one)) if not rate else 500
        chunk = one * per_chunk
        sent = 0
        start = time.monotonic()
        while sent < updates:
            if rate:  # paced below what the client can take, so no backlog builds up
                time.sleep(max(0.0, start + sent / rate - time.monotonic()))
            k = min(per_chunk, updates - sent)
            conn.sendall(chunk if k == per_chunk else one * k)
            sent += k
    answer_close(conn)
    conn.close()


def answer_close(conn: socket.socket) -> None:
    """Reads what the client sends until it hangs up or closes: its Close is answered,
    and then the server ends the connection, as RFC 6455 has it (so a client that
    closes waits for nothing)."""
    conn.settimeout(60)
    buf = b""
    try:
        while chunk := conn.recv(65536):
            buf += chunk
            while len(buf) >= 2:
                n, masked = buf[1] & 0x7F, buf[1] & 0x80
                head = 2 + (2 if n == 126 else 8 if n == 127 else 0) + (4 if masked else 0)
                if len(buf) < head:
                    break
                if n == 126:
                    n = struct.unpack_from("!H", buf, 2)[0]
                elif n == 127:
                    n = struct.unpack_from("!Q", buf, 2)[0]
                if len(buf) < head + n:
                    break
                if buf[0] & 0x0F == wsproto.CLOSE:
                    key = buf[head - 4:head] if masked else b"\0\0\0\0"
                    code = bytes(b ^ key[i % 4] for i, b in enumerate(buf[head:head + min(n, 2)]))
                    conn.sendall(wsproto.encode_frame(wsproto.CLOSE, code))
                    return
                buf = buf[head + n:]
    except OSError:
        pass


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("updates", type=int)
    p.add_argument("port_file")
    p.add_argument("--rate", type=float, default=0.0, help="updates per second (default: as fast as possible)")
    p.add_argument("--certfile", help="serve over TLS (wss://) with this certificate (PEM)")
    p.add_argument("--keyfile", help="the certificate's key (PEM)")
    a = p.parse_args()
    serve(a.scenario, a.updates, a.port_file, a.rate, a.certfile, a.keyfile)
