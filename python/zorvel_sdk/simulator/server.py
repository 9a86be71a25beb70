"""A simulated device server: one hub with an EEG headset, a motion sensor, an
orientation tensor and an event channel, streaming at their nominal rates."""

from __future__ import annotations

import asyncio
import json
import math
import struct
import time
import uuid
import zlib
from dataclasses import dataclass, field as dc_field

import numpy as np

from zorvel_sdk.simulator import wire, wsproto
from zorvel_sdk.simulator.wire import Field, Module

AUTH = "urn:zorvel.net"
DEVICE_ID = "sim1"
DEVICE_URN = f"{AUTH}/device/{DEVICE_ID}"


def module_urn(name: str) -> str:
    return f"{AUTH}/module/{DEVICE_ID}/{name}"


def field_urn(module: str, name: str) -> str:
    return f"{AUTH}/field/{DEVICE_ID}/{module}/{name}"


@dataclass
class SimModule:
    """A module and how it streams: `batch` samples per data update."""

    name: str
    rate_us: int
    fields: list[Field]
    batch: int
    make: object  # (rng, first sample index, n, rate_us) -> list of column bytes
    metadata: tuple[str, bytes] | None = None

    @property
    def urn(self) -> str:
        return module_urn(self.name)

    def module(self) -> Module:
        return Module(self.urn, self.rate_us, self.fields)


def _eeg(rng, start, n, rate_us):
    t = (start + np.arange(n)) * rate_us * 1e-6
    cols = []
    for ch in range(8):
        alpha = 20.0 * np.sin(2 * np.pi * (8 + ch) * t + ch)
        cols.append(wire.vector_column((alpha + rng.normal(0, 2.0, n)).astype("f4")))
    return cols


def _motion(rng, start, n, rate_us):
    t = (start + np.arange(n)) * rate_us * 1e-6
    return [wire.vector_column((0.1 * np.sin(t) + rng.normal(0, 0.01, n)).astype("f8")),
            wire.vector_column((0.1 * np.cos(t) + rng.normal(0, 0.01, n)).astype("f8")),
            wire.vector_column((9.81 + rng.normal(0, 0.02, n)).astype("f8"))]


def _orientation(rng, start, n, rate_us):
    angles = (start + np.arange(n)) * rate_us * 1e-6 * 0.5
    c, s = np.cos(angles), np.sin(angles)
    m = np.zeros((n, 3, 3), "f4")
    m[:, 0, 0], m[:, 0, 1], m[:, 1, 0], m[:, 1, 1], m[:, 2, 2] = c, -s, s, c, 1
    return [wire.tensor_column([3, 3], m)]


def _events(rng, start, n, rate_us):
    return [wire.bytes_column([f"marker {start + i}".encode() for i in range(n)])]


def default_modules() -> list[SimModule]:
    eeg_fields = [Field(field_urn("eeg", f"ch{i}"), f"ch{i}", "uV", "Number", "Float") for i in range(8)]
    motion_fields = [Field(field_urn("motion", a), a, "m/s^2", "Number", "Double") for a in "xyz"]
    return [
        SimModule("eeg", 4000, eeg_fields, 10, _eeg,
                  ("application/json", json.dumps({"montage": "10-20", "channels": 8, "reference": "Cz"}).encode())),
        SimModule("motion", 10000, motion_fields, 5, _motion),
        SimModule("orientation", 20000, [Field(field_urn("orientation", "rotation"), "rotation", "", "Tensor", "Float",
                                               (3, 3))], 5, _orientation),
        SimModule("events", 500000, [Field(field_urn("events", "marker"), "marker", "", "Bytes")], 1, _events),
    ]


def _text_responses() -> dict:
    version = {"id": 0, "version": "2.4.1", "commit_hash": "9f3c2e1", "serial_number": "HUB-000123"}
    return {
        "versions": {"QuorVersion": {"hub_version": version,
                                     "follower_versions": {"1": dict(version, id=1, serial_number="HS-000456")},
                                     "module_versions": {"0": dict(version, id=0, serial_number="EEG-000789")}}},
        "hub_version": {"TavrenVersion": {"major": 2, "minor": 4, "patch": 1, "commit_hash": list(b"9f3c2e1ab"),
                                          "is_manufacturing": 0, "is_modified": 0}},
        "serial_numbers": {"TavrenSerialNumbers": {"hub_serial_number": "HUB-000123",
                                                   "follower_serial_numbers": ["HS-000456"],
                                                   "module_serial_numbers": ["EEG-000789"],
                                                   "asic_serial_numbers": [[1, 2, 3, 4, 5, 6, 7]]}},
        "digital_state": {"DigitalState": {"digital_data": 5, "digital_mask": 15}},
        "test": "TestConnection",
    }


class ClientSession:
    """One connected client."""

    def __init__(self, server: "Simulator", reader, writer):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.streams: dict[str, asyncio.Task] = {}
        self.subs: dict[str, bytes] = {}
        self.sent_samples: dict[str, int] = {}

    async def send(self, opcode: int, payload: bytes) -> None:
        # write() queues the whole frame at once, so frames never interleave.
        self.writer.write(wsproto.encode_frame(opcode, payload))
        await self.writer.drain()

    async def run(self) -> None:
        handshake = await wsproto.read_handshake(self.reader)
        self.writer.write(wsproto.accept_response(handshake))
        await self.writer.drain()
        mods = self.server.modules
        meta = [wire.metadata_update(m.urn, *m.metadata) for m in mods if m.metadata]
        await self.send(wsproto.BINARY, wire.module_update(DEVICE_URN, [m.module() for m in mods], meta))
        # A plugin announces a module of its own: announcing it under a streaming
        # module's URN would replace that module's field list on the client.
        await self.send(wsproto.BINARY, wire.plugin(module_urn("eeg.bandpass"),
                                                    json.dumps({"source": module_urn("eeg"), "low_hz": 1, "high_hz": 40}),
                                                    mods[0].fields))
        messages = wsproto.MessageReader(self.reader)
        while True:
            frame = await messages.next()
            if frame.opcode == wsproto.BINARY:
                await self.on_request(frame.payload)
            elif frame.opcode == wsproto.TEXT:
                await self.on_text(frame.payload.decode("utf-8", "replace"))
            elif frame.opcode == wsproto.PING:
                await self.send(wsproto.PONG, frame.payload)
            elif frame.opcode == wsproto.CLOSE:
                await self.send(wsproto.CLOSE, frame.payload[:2])
                return

    async def on_text(self, text: str) -> None:
        command = text.strip()
        answers = _text_responses()
        if command == "stats":
            await self.send(wsproto.TEXT, json.dumps({"Chat": json.dumps(self.sent_samples)}).encode())
        elif command in answers:
            packet = {"Response": {"id": str(uuid.uuid4()), "response_data": answers[command]}}
            await self.send(wsproto.TEXT, json.dumps(packet).encode())
        else:
            await self.send(wsproto.TEXT, json.dumps({"Chat": f"unknown command: {command}"}).encode())

    async def on_request(self, payload: bytes) -> None:
        request = parse_request(payload)
        if request is None:
            return
        rid, method, body = request
        by_urn = {m.urn: m for m in self.server.modules}
        reply = wire.body_empty()
        ok = True
        if method == "ListDevices":
            reply = wire.body_list_devices([DEVICE_URN])
        elif method in ("Subscribe", "Unsubscribe", "MetadataSubscribe"):
            target = body.get("urn") if body else None
            module = by_urn.get(target)
            if module is None:
                ok, reply = False, wire.body_reason(f"no such module: {target}")
            elif method == "Subscribe":
                self.subs[module.urn] = wire.subscription(module.urn, body.get("rate_us", module.rate_us),
                                                          body.get("field_urns", []), body.get("pre_subscribe", False))
                if module.urn not in self.streams:
                    self.streams[module.urn] = asyncio.create_task(self.stream(module))
                reply = wire.body_urn(module.urn)
            elif method == "Unsubscribe":
                self.subs.pop(module.urn, None)
                task = self.streams.pop(module.urn, None)
                if task:
                    task.cancel()
            else:
                if module.metadata:
                    await self.send(wsproto.BINARY, wire.metadata(module.urn, *module.metadata))
        elif method == "ListSubscriptions":
            reply = wire.body_list_subscriptions({DEVICE_URN: list(self.subs.values())})
        elif method == "ListMetadata":
            reply = wire.body_list_metadata([m.urn for m in self.server.modules if m.metadata])
        elif method == "Join":
            reply = wire.body_urn(body.get("urn", DEVICE_URN) if body else DEVICE_URN)
        await self.send(wsproto.BINARY, wire.response(rid, ok, reply))

    async def stream(self, module: SimModule) -> None:
        """Sends batches on an absolute schedule: the rate never drifts."""
        rng = np.random.default_rng(zlib.crc32(module.name.encode()))
        loop = asyncio.get_running_loop()
        start_loop = loop.time()
        start_us = time.time_ns() // 1000
        period = module.batch * module.rate_us * 1e-6
        k = 0
        try:
            while True:
                await asyncio.sleep(max(0.0, start_loop + (k + 1) * period - loop.time()))
                first = k * module.batch
                ts = start_us + (first + np.arange(module.batch, dtype="u8")) * module.rate_us
                columns = module.make(rng, first, module.batch, module.rate_us)
                self.writer.write(wsproto.encode_frame(wsproto.BINARY, wire.data(module.urn, wire.store(ts, columns))))
                self.sent_samples[module.urn] = self.sent_samples.get(module.urn, 0) + module.batch
                k += 1
                await self.writer.drain()
        except (asyncio.CancelledError, ConnectionError):
            pass

    def stop(self) -> None:
        for task in self.streams.values():
            task.cancel()


def parse_request(payload: bytes):
    """(request id, method name, body dict or None) of a client request, or None."""
    methods = ["Leave", "Attach", "Detach", "Subscribe", "Unsubscribe", "Join", "VirtualSubscribe",
               "ListSubscriptions", "ListDevices", "MetadataSubscribe", "ListMetadata"]
    try:
        pos = 0

        def take(n):
            nonlocal pos
            if pos + n > len(payload):
                raise ValueError("short")
            out = payload[pos:pos + n]
            pos += n
            return out

        def u32():
            return struct.unpack("<I", take(4))[0]

        def u64():
            return struct.unpack("<Q", take(8))[0]

        def text():
            return take(u64()).decode()

        if u32() != 0:
            return None
        rid = take(u64())
        method = methods[u32()]
        body = None
        if take(1) == b"\x01":
            kind = u32()
            if kind == 0:
                body = {"urn": text()}
            elif kind == 1:
                urn = text()
                rate = u32()
                fields = [text() for _ in range(u64())]
                body = {"urn": urn, "rate_us": rate, "field_urns": fields, "pre_subscribe": take(1) == b"\x01"}
            elif kind == 2:
                body = {"urn": text()}
            else:
                body = {"addendum": text()}
        return rid, method, body
    except (ValueError, IndexError, UnicodeDecodeError, struct.error):
        return None


@dataclass
class Simulator:
    """The server: start() on a running loop, or run it on a thread of its own with start_in_thread()."""

    host: str = "127.0.0.1"
    port: int = 0
    modules: list[SimModule] = dc_field(default_factory=default_modules)

    def __post_init__(self):
        self.sessions: list[ClientSession] = []
        self._server = None
        self._loop = None
        self._thread = None

    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}"

    async def start(self) -> None:
        self._server = await asyncio.start_server(self._serve, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer) -> None:
        session = ClientSession(self, reader, writer)
        self.sessions.append(session)
        try:
            await session.run()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            session.stop()
            writer.close()

    def start_in_thread(self) -> "Simulator":
        import threading

        self._loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self.start())
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="zorvel-simulator", daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("the simulator did not start")
        return self

    def stop(self) -> None:
        if self._loop is None:
            return

        async def shutdown():
            self._server.close()
            for s in self.sessions:
                s.stop()
                s.writer.transport.abort()

        asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._loop = None
