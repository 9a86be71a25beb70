"""Streamed data: data stores to dictionaries of NumPy arrays, end to end."""

import numpy as np
import pytest
from conftest import WAIT, drain

from zorvel_sdk import _sdk
from zorvel_sdk.simulator import wire
from zorvel_sdk.simulator.wire import Field, Module

DEV = "urn:zorvel.net/device/d1"
MOD = "urn:zorvel.net/module/d1/eeg"
TS = "urn:zorvel.net/field/timestamp"


def urn(i: int) -> str:
    return f"urn:zorvel.net/field/d1/eeg/f{i}"


def announce(session, fields, module=MOD):
    session.peer_conn.send_binary(wire.module_update(DEV, [Module(module, 4000, fields)]))
    assert session.queues.module.get(timeout=WAIT).urn == module


def receive(session):
    urn_, d = session.queues.data.get(timeout=WAIT)
    assert isinstance(urn_, str) and isinstance(d, dict)
    return urn_, d


@pytest.mark.parametrize("dtype", ["int64", "uint64", "float64", "int32", "uint32", "float32", "uint8", "int16", "uint16"])
def test_every_element_type_keeps_its_dtype(session, dtype):
    info = np.iinfo(dtype) if dtype[0] in "iu" else np.finfo(dtype)
    values = np.array([info.min, 0, 1, info.max], dtype=dtype)
    announce(session, [Field(urn(0), "a")])
    session.peer_conn.send_binary(wire.data(MOD, wire.store([10, 20, 30, 40], [wire.vector_column(values)])))
    got_urn, d = receive(session)
    assert got_urn == MOD
    assert list(d) == [TS, urn(0)]
    assert d[TS].dtype == np.uint64 and d[TS].tolist() == [10, 20, 30, 40]
    arr = d[urn(0)]
    assert arr.dtype == np.dtype(dtype) and arr.shape == (4,)
    np.testing.assert_array_equal(arr, values)
    assert arr.base is not None and arr.flags.writeable and arr.flags.c_contiguous
    arr[0] = 1  # the array owns writable memory of its own


@pytest.mark.parametrize(
    "shape, values, expected_shape",
    [
        ([3], np.arange(6, dtype="i2"), (2, 3)),
        ([0, 3], np.array([-1, 2, 3], dtype="i2"), (1, 3)),
        ([2, 3], np.zeros(0, dtype="f8"), (0, 2, 3)),
        ([4, 4], np.arange(48, dtype="f4"), (3, 4, 4)),
        ([2, 2, 2, 2, 2], np.arange(64, dtype="u1"), (2, 2, 2, 2, 2, 2)),
    ],
)
def test_tensors_become_arrays_of_n_elements(session, shape, values, expected_shape):
    announce(session, [Field(urn(0), "t", kind="Tensor", dtype="Float", shape=tuple(shape))])
    session.peer_conn.send_binary(wire.data(MOD, wire.store([1], [wire.tensor_column(shape, values)])))
    _, d = receive(session)
    arr = d[urn(0)]
    assert arr.shape == expected_shape and arr.dtype == values.dtype
    np.testing.assert_array_equal(arr.reshape(-1), values)


def test_bytes_columns_and_empty_stores(session):
    announce(session, [Field(urn(0), "e", kind="Bytes"), Field(urn(1), "v")])
    session.peer_conn.send_binary(wire.data(MOD, wire.store([5], [wire.bytes_column([b"", b"\x00abc"]),
                                                                  wire.vector_column(np.zeros(0, "f4"))])))
    _, d = receive(session)
    assert d[urn(0)] == [b"", b"\x00abc"]
    assert d[urn(1)].shape == (0,)
    announce(session, [], module=MOD + "2")
    session.peer_conn.send_binary(wire.data(MOD + "2", wire.store([], [])))
    _, d = receive(session)
    assert list(d) == [TS] and d[TS].shape == (0,) and d[TS].dtype == np.uint64


def test_diagnostics_drop_the_update_and_the_stream_goes_on(session, capfd):
    conn = session.peer_conn
    announce(session, [Field(urn(0), "a"), Field(urn(1), "t", kind="Tensor", shape=(1,) * 6)])
    ok = wire.store([1], [wire.vector_column(np.ones(2, "f4")), wire.tensor_column([1], np.ones(3, "f4"))])
    six_dims = wire.store([1], [wire.vector_column(np.ones(2, "f4")), wire.tensor_column([1] * 6, np.ones(3, "f4"))])
    conn.send_binary(wire.data(MOD, wire.store([1], [wire.vector_column(np.ones(2, "f4"))])))  # one column short
    conn.send_binary(wire.data(MOD, six_dims))
    conn.send_binary(wire.plugin(MOD + "p", "", [Field(urn(9), "x")]))  # plugin fields are never cached
    assert session.queues.module.get(timeout=WAIT).urn == MOD + "p"
    conn.send_binary(wire.data(MOD + "p", wire.store([1], [wire.vector_column(np.ones(1, "f4"))])))
    conn.send_binary(wire.data(MOD, ok))
    _, d = receive(session)
    assert d[urn(1)].shape == (3, 1)
    err = capfd.readouterr().err.splitlines()
    assert err == [
        'Failed to decode datastore message. ZorvelTalkError { why: DeserializationFailed("Tried to deserialize for 2 '
        'fields but found 1 columns") }',
        f"We couldn't make a python annotated datastore for \"{MOD}\": ValueError('Tensor of 3 elements has too many "
        "dimensions ([3, 1, 1, 1, 1, 1, 1])')",
        f"We couldn't make a python annotated datastore for \"{MOD}p\": KeyError('Missing mapped string for {urn(9)}')",
    ]


def test_a_new_module_update_replaces_the_field_list(session):
    announce(session, [Field(urn(0), "a")])
    session.peer_conn.send_binary(wire.data(MOD, wire.store([1], [wire.vector_column(np.ones(1, "f4"))])))
    assert list(receive(session)[1]) == [TS, urn(0)]
    announce(session, [Field(urn(1), "b"), Field(urn(2), "c")])
    session.peer_conn.send_binary(wire.data(MOD, wire.store([1], [wire.vector_column(np.ones(1, "f4")),
                                                                  wire.vector_column(np.zeros(1, "u1"))])))
    _, d = receive(session)
    assert list(d) == [TS, urn(1), urn(2)]


def test_two_modules_in_one_update_and_a_shared_urn(session):
    conn = session.peer_conn
    conn.send_binary(wire.module_update(DEV, [Module(MOD, 1, [Field(urn(0), "a"), Field(urn(0), "again")]),
                                              Module(MOD + "b", 1, [Field(TS, "clash")])]))
    assert [session.queues.module.get(timeout=WAIT).urn for _ in range(2)] == [MOD, MOD + "b"]
    conn.send_binary(wire.data(MOD, wire.store([1], [wire.vector_column(np.array([1], "f4")),
                                                     wire.vector_column(np.array([2], "f4"))])))
    conn.send_binary(wire.data(MOD + "b", wire.store([7], [wire.vector_column(np.array([9], "i4"))])))
    _, d = receive(session)
    assert d[urn(0)].tolist() == [2.0]  # the later column wins
    urn_b, d = receive(session)
    assert urn_b == MOD + "b" and d[TS].tolist() == [9]  # a field named like the timestamps replaces them
    conn.send_binary(wire.data(MOD, wire.store([3], [wire.vector_column(np.array([4], "f4")),
                                                     wire.vector_column(np.array([5], "f4"))])))
    urn_a, d = receive(session)
    assert urn_a == MOD and d[urn(0)].tolist() == [5.0]  # back to the first module's fields


def test_a_long_stream_arrives_complete_in_order_and_correct(session):
    n_fields, n_samples, n_updates = 16, 32, 3000
    announce(session, [Field(urn(i), f"ch{i}") for i in range(n_fields)])
    rng = np.random.default_rng(1)
    sent = []
    frames = []
    for k in range(n_updates):
        block = rng.standard_normal((n_fields, n_samples)).astype("f4")
        ts = np.arange(k * n_samples, (k + 1) * n_samples, dtype="u8")
        sent.append((ts, block))
        frames.append(wire.encode_frame_binary(wire.data(MOD, wire.store(ts, [wire.vector_column(c) for c in block]))))
    for i in range(0, n_updates, 500):
        session.peer_conn.send_raw(b"".join(frames[i:i + 500]))
    for ts, block in sent:
        _, d = receive(session)
        np.testing.assert_array_equal(d[TS], ts)
        for i in range(n_fields):
            np.testing.assert_array_equal(d[urn(i)], block[i])
    assert drain(session.queues.data, 0.1) == []


def test_large_fragmented_messages(session):
    announce(session, [Field(urn(0), "a", dtype="Double")])
    values = np.arange(200_000, dtype="f8")
    payload = wire.data(MOD, wire.store(np.arange(3), [wire.vector_column(values)]))
    session.peer_conn.send_fragmented(wire.BINARY_OPCODE, payload, 65536)
    session.peer_conn.send_fragmented(0x1, b"[" * 200_000, 1000)  # one fragmented text message, not a command packet
    _, d = receive(session)
    np.testing.assert_array_equal(d[urn(0)], values)


@pytest.mark.parametrize("dtypes", [
    ("f4", "f4", "f4"),  # every column aligned where it lies in the message
    ("f4", "f8", "i2"),  # odd f4 count before f8: not all aligned in the message
])
def test_large_updates_kept_together_stay_intact_and_aligned(session, dtypes):
    """Many large updates held at once: each keeps its own values (no memory is
    reused while an array still points into it), and every array is aligned."""
    fields = [Field(urn(i), f"c{i}", dtype={"f4": "Float", "f8": "Double", "i2": "Int16"}[d]) for i, d in enumerate(dtypes)]
    announce(session, fields)
    rng = np.random.default_rng(1)
    n = 30_001  # odd, so the columns after an f4 one start 4 bytes off
    sent = []
    for k in range(12):
        cols = [(rng.standard_normal(n) * 100).astype(d) for d in dtypes]
        ts = np.arange(k * n, (k + 1) * n, dtype="u8")
        sent.append((ts, cols))
        session.peer_conn.send_fragmented(
            wire.BINARY_OPCODE, wire.data(MOD, wire.store(ts, [wire.vector_column(c) for c in cols])), 65536)
    got = [receive(session)[1] for _ in sent]
    for d, (ts, cols) in zip(got, sent):
        np.testing.assert_array_equal(d[TS], ts)
        for i, c in enumerate(cols):
            np.testing.assert_array_equal(d[urn(i)], c)
        assert all(a.flags.aligned for a in d.values())


@pytest.mark.parametrize("bounded", ["from the start", "once delivering"])
def test_a_blocked_queue_holds_up_only_its_own_connection(peer, queues, bounded):
    """A full bounded data queue stalls its connection's delivery, not another's,
    even when the bound is set after the connection has delivered."""
    import queue

    stuck = queues._replace(data=queue.Queue(maxsize=1 if bounded == "from the start" else 0))
    free = type(queues)(*(queue.Queue() for _ in range(6)))
    try:
        fields = [Field(urn(0), "a")]
        for index, qs in enumerate((stuck, free)):
            _sdk.connect_websocket(qs.connection(peer.url))
            conn = peer.wait_connection(index=index)
            conn.send_binary(wire.module_update(DEV, [Module(MOD, 4000, fields)]))
            assert qs.module.get(timeout=WAIT).urn == MOD
            if qs is stuck:
                stuck.data.maxsize = 1
                stuck.data.put("full")
            for k in range(3):
                conn.send_binary(wire.data(MOD, wire.store(np.array([k], "u8"), [wire.vector_column(np.zeros(1, "f4"))])))
        got = [free.data.get(timeout=WAIT)[1][TS].tolist() for _ in range(3)]
        assert got == [[0], [1], [2]]
        assert stuck.data.get(timeout=WAIT) == "full"  # makes room: the stuck connection goes on
        assert [stuck.data.get(timeout=WAIT)[1][TS].tolist() for _ in range(3)] == [[0], [1], [2]]
    finally:
        for qs in (stuck, free):
            qs.request.put(None)


def test_connections_sharing_one_queue_each_keep_their_order(peer):
    """Several connections delivering to one queue at once: every update arrives,
    each connection's in its order."""
    import queue

    for round_, shared in enumerate((queue.Queue(), queue.SimpleQueue())):
        conns = []
        for index in range(4):
            qs = [queue.Queue() for _ in range(6)]
            qs[4] = shared
            _sdk.connect_websocket(_sdk.Connection(peer.url, *qs))
            conn = peer.wait_connection(index=4 * round_ + index)
            conn.send_binary(wire.module_update(DEV, [Module(f"{MOD}{index}", 4000, [Field(urn(0), "a")])]))
            assert qs[3].get(timeout=WAIT).urn == f"{MOD}{index}"
            conns.append((conn, qs))
        n = 2000
        frames = {i: b"".join(wire.encode_frame_binary(wire.data(f"{MOD}{i}", wire.store(
            np.array([k], "u8"), [wire.vector_column(np.array([i], "f4"))]))) for k in range(n)) for i in range(4)}
        for i, (conn, _) in enumerate(conns):
            conn.send_raw(frames[i])
        seen = {f"{MOD}{i}": [] for i in range(4)}
        for _ in range(4 * n):
            module, d = shared.get(timeout=WAIT)
            seen[module].append(int(d[TS][0]))
        assert all(ts == list(range(n)) for ts in seen.values())
        for _, qs in conns:
            qs[0].put(None)


def test_each_update_tells_when_it_came_off_the_socket(peer, queues):
    """The connection's private `_arrival`, read in the data queue's put, is when that update
    was read off the socket (time.time()'s clock), not when it was handed over: an update
    read while the one before it was still being handed over keeps its own, earlier, time."""
    import time

    seen: list[tuple[float, float]] = []
    holder: list = []

    class SlowQueue:
        def put(self, item):
            if item is not None:
                seen.append((holder[0]._arrival, time.time()))
                if len(seen) == 1:
                    time.sleep(0.3)

    qs = queues._replace(data=SlowQueue())
    connection = qs.connection(peer.url)
    holder.append(connection)
    _sdk.connect_websocket(connection)
    try:
        conn = peer.wait_connection()
        conn.send_binary(wire.module_update(DEV, [Module(MOD, 4000, [Field(urn(0), "a")])]))
        assert qs.module.get(timeout=WAIT).urn == MOD
        before = time.time()
        for k in range(2):
            conn.send_binary(wire.data(MOD, wire.store(np.array([k], "u8"), [wire.vector_column(np.zeros(1, "f4"))])))
        deadline = time.monotonic() + WAIT
        while len(seen) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        (first, first_put), (second, second_put) = seen
        assert before <= first <= first_put and first <= second <= second_put
        assert second_put - second > 0.2  # it came while the first was held up
    finally:
        qs.request.put(None)
