"""A simulated device server: one hub with an EEG headset, a motion sensor, an
orientation tensor, an event channel and a band-pass plugin of the EEG, streaming
at their nominal rates (or a recording of a device, see replay.py)."""

from __future__ import annotations

import asyncio
import collections
import itertools
import json
import math
import random
import ssl
import struct
import threading
import time
import uuid
import zlib
from dataclasses import dataclass, field as dc_field
from typing import Callable, Iterator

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
class Batch:
    """One data update of a stream: sent `due` seconds (of the device's clock) after the stream started."""

    due: float
    first: int                 # index of its first sample in the stream (a step of the rate keeps its multiples)
    timestamps: np.ndarray     # uint64 microseconds
    values: list               # per field: array (n,) or (n, *shape), or a list of n byte strings


@dataclass
class SimModule:
    """A module (or, with `plugin_config`, a plugin) and its stream: `batches(start_us)`
    yields the batches of a stream started at device time `start_us`."""

    name: str
    rate_us: int
    fields: list[Field]
    batches: Callable[[int], Iterator[Batch]]
    metadata: list[tuple[str, bytes]] = dc_field(default_factory=list)
    plugin_config: str | None = None
    urn: str = ""
    device_urn: str = DEVICE_URN

    def __post_init__(self):
        self.urn = self.urn or module_urn(self.name)

    def module(self, rate_us: int | None = None, fields: list[Field] | None = None) -> Module:
        return Module(self.urn, self.rate_us if rate_us is None else rate_us, self.fields if fields is None else fields)


def live(seed: str, rate_us: int, batch: int, signal) -> Callable[[int], Iterator[Batch]]:
    """Batches of `batch` samples on the device clock's grid: samples are taken at device
    times that are whole multiples of `rate_us` (microseconds since 1970), whenever the
    stream starts, so a device restarted on the same clock keeps its grid. `signal(rng,
    rate_us, n)` yields the values of each batch; equal seeds give equal random draws from
    a stream's first sample on. A batch is due when its last sample is taken."""

    def batches(start_us: int) -> Iterator[Batch]:
        rng = np.random.default_rng(zlib.crc32(seed.encode()))
        grid = -(-start_us // rate_us)  # the first sample taken at or after the start
        for k, values in enumerate(signal(rng, rate_us, batch)):
            first = k * batch
            ts = (np.arange(batch, dtype="u8") + np.uint64(grid + first)) * np.uint64(rate_us)
            yield Batch((int(ts[-1]) - start_us) * 1e-6, first, ts, values)

    return batches


def _eeg(rng, rate_us, n):
    for start in itertools.count(0, n):
        t = (start + np.arange(n)) * rate_us * 1e-6
        yield [(20.0 * np.sin(2 * np.pi * (8 + ch) * t + ch) + rng.normal(0, 2.0, n)).astype("f4") for ch in range(8)]


def _motion(rng, rate_us, n):
    for start in itertools.count(0, n):
        t = (start + np.arange(n)) * rate_us * 1e-6
        yield [0.1 * np.sin(t) + rng.normal(0, 0.01, n), 0.1 * np.cos(t) + rng.normal(0, 0.01, n),
               9.81 + rng.normal(0, 0.02, n)]


def _orientation(rng, rate_us, n):
    for start in itertools.count(0, n):
        angles = (start + np.arange(n)) * rate_us * 1e-6 * 0.5
        c, s = np.cos(angles), np.sin(angles)
        m = np.zeros((n, 3, 3), "f4")
        m[:, 0, 0], m[:, 0, 1], m[:, 1, 0], m[:, 1, 1], m[:, 2, 2] = c, -s, s, c, 1
        yield [m]


def _events(rng, rate_us, n):
    for start in itertools.count(0, n):
        yield [[f"marker {start + i}".encode() for i in range(n)]]


BANDPASS_HZ = (1.0, 40.0)


def _biquad(kind: str, f0: float, fs: float) -> tuple[np.ndarray, np.ndarray]:
    """Second-order Butterworth section (b, a), a[0] = 1."""
    w = 2 * np.pi * f0 / fs
    alpha = np.sin(w) / (2 * np.sqrt(0.5))
    c = np.cos(w)
    b = np.array([(1 - c) / 2, 1 - c, (1 - c) / 2] if kind == "low" else [(1 + c) / 2, -(1 + c), (1 + c) / 2])
    a = np.array([1 + alpha, -2 * c, 1 - alpha])
    return b / a[0], a / a[0]


def _bandpass(rng, rate_us, n):
    """The EEG signal (same draws as the EEG stream) through a 1-40 Hz band-pass,
    filter state carried from batch to batch."""
    fs = 1e6 / rate_us
    sections = [_biquad("high", BANDPASS_HZ[0], fs), _biquad("low", BANDPASS_HZ[1], fs)]
    state = [np.zeros((2, 8)) for _ in sections]
    for channels in _eeg(rng, rate_us, n):
        x = np.array(channels, dtype="f8").T  # (n, 8)
        for (b, a), z in zip(sections, state):
            y = np.empty_like(x)
            for i in range(len(x)):  # transposed direct form II, all channels at once
                y[i] = b[0] * x[i] + z[0]
                z[0] = b[1] * x[i] - a[1] * y[i] + z[1]
                z[1] = b[2] * x[i] - a[2] * y[i]
            x = y
        yield [x[:, ch].astype("f4") for ch in range(8)]


# Electrode names of the EEG's 8 channels by montage (MNE's name for it), all referenced
# to Cz. The metadata names the cap's label scheme ("10-20"), as a device's does: the
# names place each electrode.
MONTAGES = {"standard_1020": ("F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2")}


def default_modules(montage: str | None = None) -> list[SimModule]:
    """The simulated device's modules; with `montage` (one of MONTAGES) its EEG channels
    are named by their electrodes (else ch0 to ch7)."""
    if montage is not None and montage not in MONTAGES:
        raise ValueError(f"montage must be one of {', '.join(MONTAGES)}, not {montage!r}")
    names = MONTAGES[montage] if montage else [f"ch{i}" for i in range(8)]
    eeg_fields = [Field(field_urn("eeg", n), n, "uV", "Number", "Float") for n in names]
    motion_fields = [Field(field_urn("motion", a), a, "m/s^2", "Number", "Double") for a in "xyz"]
    eeg_meta = ("application/json", json.dumps({"montage": "10-20", "channels": 8, "reference": "Cz"}).encode())
    return [
        SimModule("eeg", 4000, eeg_fields, live("eeg", 4000, 10, _eeg), [eeg_meta]),
        SimModule("motion", 10000, motion_fields, live("motion", 10000, 5, _motion)),
        SimModule("orientation", 20000, [Field(field_urn("orientation", "rotation"), "rotation", "", "Tensor", "Float",
                                               (3, 3))], live("orientation", 20000, 5, _orientation)),
        SimModule("events", 500000, [Field(field_urn("events", "marker"), "marker", "", "Bytes")],
                  live("events", 500000, 1, _events)),
        # A plugin streams under a module URN of its own: announcing it under the EEG
        # module's URN would replace that module's field list on the client. Its fields
        # are the EEG fields, whose URNs the client already knows from the module update.
        SimModule("eeg.bandpass", 4000, eeg_fields, live("eeg", 4000, 10, _bandpass),
                  plugin_config=json.dumps({"source": module_urn("eeg"), "low_hz": BANDPASS_HZ[0],
                                            "high_hz": BANDPASS_HZ[1]})),
    ]


@dataclass
class Subscribed:
    """What a client asked for: which fields (by position), and every `step`-th sample."""

    fields: list[int]
    step: int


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


class Produced:
    """One batch of a module's stream, as every client subscribed to it gets it: its frame
    is encoded once per choice of fields and step, when the first client with that choice
    sends it (the choice a client has when it sends, so that it matches what it was last told)."""

    __slots__ = ("module", "batch", "at", "size", "frames")

    def __init__(self, module: SimModule, batch: Batch, at: float):
        self.module, self.batch, self.at = module, batch, at
        self.size = batch.timestamps.nbytes + sum(
            sum(map(len, v)) if isinstance(v, list) else v.nbytes for v in batch.values)
        self.frames: dict[tuple, tuple[bytes, int] | None] = {}

    def frame(self, wanted: Subscribed) -> tuple[bytes, int] | None:
        """The frame for a client wanting `wanted`, and how many samples it holds; None if none."""
        key = (tuple(wanted.fields), wanted.step)
        if key not in self.frames:
            b, module = self.batch, self.module
            keep = np.flatnonzero((b.first + np.arange(len(b.timestamps))) % wanted.step == 0)
            frame = None
            if keep.size:
                columns = []
                for i in wanted.fields:
                    v = b.values[i]
                    columns.append(module.fields[i].column([v[j] for j in keep] if isinstance(v, list) else v[keep]))
                store = wire.store(b.timestamps[keep], columns)
                frame = (wsproto.encode_frame(wsproto.BINARY, wire.data(module.urn, store)), int(keep.size))
            self.frames[key] = frame
        return self.frames[key]


class ClientSession:
    """One connected client. Its data goes out through a queue of its own, so a client that
    reads slowly holds up nobody else; one whose queue outgrows the server's bound is dropped."""

    def __init__(self, server: "Simulator", reader, writer):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.subs: dict[str, bytes] = {}
        self.wanted: dict[str, Subscribed] = {}
        self.sent_samples: dict[str, int] = {}
        self.rng = random.Random()
        self.queue: collections.deque[Produced] = collections.deque()
        self.queued_bytes = 0
        self.queued = asyncio.Event()
        self.sender: asyncio.Task | None = None
        self.dropped = False
        self.streaming: set[str] = set()  # the URNs of the modules it subscribes to

    async def send(self, opcode: int, payload: bytes) -> None:
        # write() queues the whole frame at once, so frames never interleave.
        self.writer.write(wsproto.encode_frame(opcode, payload))
        await self.writer.drain()

    def announce(self, module: SimModule, rate_us: int | None = None, fields: list[Field] | None = None) -> None:
        """Tells the client a module's (or plugin's) fields: later data updates are decoded against them."""
        if module.plugin_config is not None:
            frame = wire.plugin(module.urn, module.plugin_config, module.fields if fields is None else fields)
        else:
            frame = wire.module_update(module.device_urn, [module.module(rate_us, fields)])
        self.writer.write(wsproto.encode_frame(wsproto.BINARY, frame))

    async def run(self) -> None:
        try:
            handshake = await wsproto.read_handshake(self.reader)
        except wsproto.NotHttp:
            self.writer.write(wsproto.BAD_REQUEST)
            await self.writer.drain()
            return
        await self.server.flowing.wait()
        self.writer.write(wsproto.accept_response(handshake))
        await self.writer.drain()
        self.sender = asyncio.create_task(self.send_data())
        mods = [m for m in self.server.modules if m.plugin_config is None]
        for device in dict.fromkeys(m.device_urn for m in mods):
            of_device = [m for m in mods if m.device_urn == device]
            meta = [wire.metadata_update(m.urn, *blob) for m in of_device for blob in m.metadata]
            await self.send(wsproto.BINARY, wire.module_update(device, [m.module() for m in of_device], meta or None))
        for plugin in self.server.modules:
            if plugin.plugin_config is not None:
                self.announce(plugin)
        messages = wsproto.MessageReader(self.reader)
        while True:
            frame = await messages.next()
            await self.server.flowing.wait()  # a stalled server answers nothing either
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
            # A hub refuses what it does not know with a command error, as it does any failed command.
            error = {"id": str(uuid.uuid4()), "error_code": 1, "msg": f"unknown command: {command}"}
            await self.send(wsproto.TEXT, json.dumps({"Error": error}).encode())

    def subscribe(self, module: SimModule, rate_us: int, field_urns: list[str]) -> str | None:
        """Starts or changes a stream; returns why it cannot, or None."""
        known = [f.urn for f in module.fields]
        unknown = [u for u in field_urns if u not in known]
        if unknown:
            return f"no such field in {module.urn}: {', '.join(unknown)}"
        # Empty means every field; a subset streams in the module's own order.
        fields = [i for i, u in enumerate(known) if not field_urns or u in field_urns]
        # Slower than the module's rate: every step-th sample, the multiple nearest to what was asked.
        step = max(1, int(rate_us / module.rate_us + 0.5)) if module.rate_us and rate_us > module.rate_us else 1
        wanted = Subscribed(fields, step)
        # The client decodes a data update against the fields it last heard of for that
        # URN: announce the subset (and the rate it arrives at) before its first update.
        # Each update is encoded with the choice the client has when it is sent, and nothing
        # is sent between the two: no update falls between the announcement and the choice.
        current = self.wanted.get(module.urn, Subscribed(list(range(len(known))), 1))
        if wanted != current:
            self.announce(module, module.rate_us * step, [module.fields[i] for i in fields])
        self.wanted[module.urn] = wanted
        self.server.subscribe(module, self)
        return None

    async def on_request(self, payload: bytes) -> None:
        request = parse_request(payload)
        if request is None:
            return
        rid, method, body = request
        by_urn = {m.urn: m for m in self.server.modules}
        reply = wire.body_empty()
        ok = True
        if method == "ListDevices":
            reply = wire.body_list_devices(list(dict.fromkeys(m.device_urn for m in self.server.modules)))
        elif method in ("Subscribe", "Unsubscribe", "MetadataSubscribe"):
            target = (body or {}).get("urn") or ""
            module = by_urn.get(target)
            if module is None:
                ok, reply = False, wire.body_reason(f"no such module: {target}")
            elif method == "Subscribe":
                field_urns = body.get("field_urns", [])
                failure = self.subscribe(module, body.get("rate_us", 0), field_urns)
                if failure:
                    ok, reply = False, wire.body_reason(failure)
                else:
                    self.subs[module.urn] = wire.subscription(module.urn, body.get("rate_us", module.rate_us),
                                                              field_urns, body.get("pre_subscribe", False))
                    reply = wire.body_urn(module.urn)
            elif method == "Unsubscribe":
                self.subs.pop(module.urn, None)
                self.server.unsubscribe(module.urn, self)
            else:
                for blob in module.metadata:
                    self.writer.write(wsproto.encode_frame(wsproto.BINARY, wire.metadata(module.urn, *blob)))
        elif method == "ListSubscriptions":
            by_device: dict[str, list[bytes]] = {}
            for urn, sub in self.subs.items():
                by_device.setdefault(by_urn[urn].device_urn, []).append(sub)
            reply = wire.body_list_subscriptions(by_device or {self.server.modules[0].device_urn: []})
        elif method == "ListMetadata":
            reply = wire.body_list_metadata([m.urn for m in self.server.modules if m.metadata])
        elif method == "Join":
            reply = wire.body_urn((body or {}).get("urn") or self.server.modules[0].device_urn)
        await self.send(wsproto.BINARY, wire.response(rid, ok, reply))

    def push(self, item: Produced) -> None:
        """Queues a batch of a module the client subscribes to."""
        if self.dropped:
            return
        self.queue.append(item)
        self.queued_bytes += item.size
        if self.queued_bytes > self.server.max_backlog_bytes:
            # It reads slower than the device streams: drop it, as a server whose buffer overflows would.
            self.dropped = True
            self.queue.clear()
            self.writer.transport.abort()
            return
        self.queued.set()

    async def send_data(self) -> None:
        """Sends the queued batches in order, each as soon as it is produced; with jitter, each is
        held back a random time (and those after it wait their turn), and nothing goes while the
        server stalls."""
        loop = asyncio.get_running_loop()
        jitter = self.server.jitter_ms * 1e-3
        try:
            while True:
                if not self.queue:
                    self.queued.clear()
                    await self.queued.wait()
                    continue
                item = self.queue[0]
                if jitter:
                    await until(loop, item.at + self.rng.uniform(0.0, jitter))
                await self.server.flowing.wait()
                if not self.queue or self.queue[0] is not item:  # dropped meanwhile
                    continue
                self.queue.popleft()
                self.queued_bytes -= item.size
                urn = item.module.urn
                encoded = item.frame(self.wanted[urn]) if urn in self.streaming else None
                if encoded is None:
                    continue
                frame, n = encoded
                self.writer.write(frame)
                self.sent_samples[urn] = self.sent_samples.get(urn, 0) + n
                await self.writer.drain()
        except (asyncio.CancelledError, ConnectionError):
            pass

    def stop(self) -> None:
        for urn in list(self.streaming):
            self.server.unsubscribe(urn, self)
        if self.sender is not None:
            self.sender.cancel()


# The event loop's timers wake in whole milliseconds, up to one late (its wait is rounded
# up); the last stretch before a send is slept precisely, so a batch leaves when its last
# sample is taken, as a device's would, and not up to a millisecond after.
PRECISE_WAIT = 1.2e-3


async def until(loop: asyncio.AbstractEventLoop, due: float) -> None:
    """Returns at `due` (the loop's time), give or take the system's timer slack."""
    if due - loop.time() > PRECISE_WAIT:
        await asyncio.sleep(due - loop.time() - PRECISE_WAIT)
    rest = due - loop.time()
    if rest > 0:
        time.sleep(rest)  # at most PRECISE_WAIT, holding up the loop no longer than its own timers are late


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
    """The server: start() on a running loop, or run it on a thread of its own with start_in_thread().

    It is one device: each module's samples are taken once, on the device's clock, and every
    client subscribed to the module gets the same ones (its own choice of fields and rate
    applied). A module streams while at least one client subscribes to it; a stream started
    again begins its signal and its event count anew, on the same grid of timestamps.

    The simulated device has a clock of its own: at host time h (`time.time()`) it reads
    `h + clock_offset + (h - clock_epoch) * clock_drift_ppm * 1e-6` seconds; `clock_epoch`
    is the host time at which the simulator starts unless given. With the same epoch, offset
    and drift a simulator started again has the same clock, and its samples the same grid
    (sample times are whole multiples of a module's period on that clock). `jitter_ms` holds
    each send back by a random 0 to `jitter_ms` milliseconds (bursty delivery, as over Wi-Fi).

    `montage` (one of MONTAGES) names the EEG channels by their electrodes, for the
    simulated device's own modules (not with `modules`). A client whose unsent data grows
    beyond `max_backlog_bytes` is dropped.

    With `certfile` (PEM: the certificate, then any intermediate ones; the key too unless
    `keyfile` names it) it serves over TLS, and `url` starts with wss://. With `client_ca`
    too (PEM) it requires a client certificate signed by one of those CA certificates.
    A TLS client on its plain port is answered HTTP 400 at once, as HTTP servers do."""

    host: str = "127.0.0.1"
    port: int = 0
    modules: list[SimModule] = None  # type: ignore[assignment]  # None: default_modules(montage)
    clock_offset: float = 0.0
    clock_drift_ppm: float = 0.0
    jitter_ms: float = 0.0
    certfile: str | None = None
    keyfile: str | None = None
    client_ca: str | None = None
    clock_epoch: float = None  # type: ignore[assignment]  # None: when it starts
    montage: str | None = None
    max_backlog_bytes: int = 64 << 20

    def __post_init__(self):
        for name in ("clock_offset", "clock_drift_ppm", "jitter_ms") + (("clock_epoch",) if self.clock_epoch is not None
                                                                        else ()):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise ValueError(f"{name} must be a finite number, not {value!r}")
        if not -1e6 < self.clock_drift_ppm < 1e6:  # the device's clock must run forwards
            raise ValueError(f"clock_drift_ppm must be between -1e6 and 1e6, not {self.clock_drift_ppm!r}")
        if self.jitter_ms < 0:
            raise ValueError(f"jitter_ms must be >= 0, not {self.jitter_ms!r}")
        if self.montage is not None and self.modules is not None:
            raise ValueError("montage names the simulated device's channels: it cannot go with modules")
        if self.modules is None:
            self.modules = default_modules(self.montage)
        for name in ("keyfile", "client_ca"):
            if getattr(self, name) is not None and self.certfile is None:
                raise ValueError(f"{name} needs a certfile")
        self._tls: ssl.SSLContext | None = None
        if self.certfile is not None:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(self.certfile, self.keyfile)  # fails here, not at the first client
            if self.client_ca is not None:
                self._tls.load_verify_locations(self.client_ca)
                self._tls.verify_mode = ssl.CERT_REQUIRED
        self._epoch_given = self.clock_epoch is not None
        if self.clock_epoch is None:
            self.clock_epoch = self._now()
        self.sessions: list[ClientSession] = []
        self.flowing = asyncio.Event()  # cleared while stalled
        self.flowing.set()
        self._stall_end = 0.0
        self._stall_timer: asyncio.TimerHandle | None = None
        self._producers: dict[str, asyncio.Task] = {}
        self._subscribers: dict[str, list[ClientSession]] = {}
        self._ended = asyncio.Event()
        self._server = None
        self._running: asyncio.AbstractEventLoop | None = None
        self._loop = None
        self._thread = None

    @staticmethod
    def _now() -> float:
        # Whole microseconds, so that the epoch printed (its repr) reads back as the same number.
        return round(time.time(), 6)

    @property
    def url(self) -> str:
        return f"{'wss' if self._tls else 'ws'}://{self.host}:{self.port}"

    def device_time(self, host: float) -> float:
        """What the device's clock reads (seconds) at host time `host` (`time.time()`)."""
        return host + self.clock_offset + (host - self.clock_epoch) * self.clock_drift_ppm * 1e-6

    def host_time(self, device: float) -> float:
        """The host time (`time.time()`) at which the device's clock reads `device` seconds."""
        return self.clock_epoch + (device - self.clock_offset - self.clock_epoch) / (1.0 + self.clock_drift_ppm * 1e-6)

    def device_us(self, host_ns: int) -> int:
        """The device's clock in whole microseconds at host time `host_ns` (nanoseconds)."""
        skew = self.clock_offset * 1e6 + (host_ns * 1e-9 - self.clock_epoch) * self.clock_drift_ppm
        return host_ns // 1000 + round(skew)

    async def start(self) -> None:
        self._server = await asyncio.start_server(self._serve, self.host, self.port, ssl=self._tls)
        if not self._epoch_given:
            self.clock_epoch = self._now()
        self._running = asyncio.get_running_loop()
        self.port = self._server.sockets[0].getsockname()[1]

    def subscribe(self, module: SimModule, client: ClientSession) -> None:
        """Adds a client to a module's stream, starting the stream if it is the first."""
        clients = self._subscribers.setdefault(module.urn, [])
        if client not in clients:
            clients.append(client)
        client.streaming.add(module.urn)
        if module.urn not in self._producers:
            self._producers[module.urn] = asyncio.create_task(self._produce(module))

    def unsubscribe(self, urn: str, client: ClientSession) -> None:
        """Takes a client off a module's stream, ending the stream if it was the last."""
        client.streaming.discard(urn)
        clients = self._subscribers.get(urn, [])
        if client in clients:
            clients.remove(client)
        if not clients:
            self._subscribers.pop(urn, None)
            task = self._producers.pop(urn, None)
            if task is not None:
                task.cancel()

    async def _produce(self, module: SimModule) -> None:
        """Takes each batch when it is due, on an absolute schedule of the device's clock (the
        rate never drifts from the device's own), and hands it to every subscribed client."""
        loop = asyncio.get_running_loop()
        start, start_ns = loop.time(), time.time_ns()
        per_device_second = 1.0 / (1.0 + self.clock_drift_ppm * 1e-6)  # host seconds
        try:
            for batch in module.batches(self.device_us(start_ns)):
                await until(loop, start + batch.due * per_device_second)
                item = Produced(module, batch, loop.time())
                for client in list(self._subscribers.get(module.urn, ())):
                    client.push(item)
        except asyncio.CancelledError:
            return
        if self._producers.get(module.urn) is asyncio.current_task():  # a replay's end: the next subscription starts it again
            del self._producers[module.urn]

    def stall(self, seconds: float) -> None:
        """Holds everything the server sends for `seconds` from now, as a server stopped by
        SIGSTOP would: data, answers to requests (which are read but not handled meanwhile)
        and new connections' handshakes. The device goes on taking samples on its clock;
        when the stall ends every client gets its backlog as fast as its socket takes it
        (the backlog counts towards `max_backlog_bytes`). A stall during one extends it.
        Callable from any thread once started."""
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 <= seconds < math.inf:
            raise ValueError(f"seconds must be a finite number >= 0, not {seconds!r}")
        loop = self._running
        if loop is None:
            raise RuntimeError("the simulator is not running")
        end = time.monotonic() + seconds  # the loop's clock
        try:
            here = asyncio.get_running_loop() is loop
        except RuntimeError:
            here = False
        if here:
            self._hold(end)
            return
        held = threading.Event()

        def hold() -> None:
            self._hold(end)
            held.set()

        loop.call_soon_threadsafe(hold)
        if not held.wait(10):
            raise RuntimeError("the simulator did not stall")

    def _hold(self, end: float) -> None:
        if end <= self._stall_end:
            return
        self._stall_end = end
        if self._stall_timer is not None:
            self._stall_timer.cancel()
        self.flowing.clear()
        self._stall_timer = asyncio.get_running_loop().call_at(end, self._resume)

    def _resume(self) -> None:
        self._stall_timer = None
        self.flowing.set()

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
            self.sessions.remove(session)
            self._ended.set()

    async def close(self) -> None:
        """Stops listening and ends every connection; returns when all are gone."""
        self._server.close()
        if self._stall_timer is not None:
            self._stall_timer.cancel()
        self._resume()  # a connection held by a stall would never see its socket go
        for s in list(self.sessions):
            s.stop()
            s.writer.transport.abort()
        for task in self._producers.values():
            task.cancel()
        self._producers.clear()
        # Each connection's task ends by itself once its socket is gone (a task
        # cancelled instead would be reported by asyncio as an error).
        while self.sessions:
            self._ended.clear()
            await asyncio.wait_for(self._ended.wait(), 5)

    def start_in_thread(self) -> "Simulator":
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

        asyncio.run_coroutine_threadsafe(self.close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._loop = None
