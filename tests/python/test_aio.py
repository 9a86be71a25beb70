"""AsyncSession against the simulator: the same data as Session, without blocking the loop."""

import asyncio

import numpy as np
import pytest
from conftest import WAIT

from zorvel_sdk import TIMESTAMP_KEY, ConnectionClosed, Session
from zorvel_sdk.aio import AsyncSession
from zorvel_sdk.simulator import Simulator, module_urn

CH0 = "urn:zorvel.net/field/sim1/eeg/ch0"


@pytest.fixture(scope="module")
def sim():
    s = Simulator().start_in_thread()
    yield s
    s.stop()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_async_iteration_streams_the_same_data_as_session(sim):
    with Session(sim.url) as s:
        s.subscribe("eeg")
        expected = np.concatenate([d[CH0] for _, (_, d) in zip(range(10), s.iter_data(timeout=WAIT))])

    async def stream():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.005)
                ticks += 1

        tick = asyncio.create_task(ticker())
        async with AsyncSession(sim.url) as a:
            await a.subscribe("eeg")
            got = []
            async for urn, d in a.iter_data(timeout=WAIT):
                assert urn == module_urn("eeg") and d[TIMESTAMP_KEY].dtype == np.uint64
                got.append(d[CH0])
                if len(got) == 10:
                    break
            block = await a.collect("eeg", samples=25)
        tick.cancel()
        return np.concatenate(got), block, ticks

    got, block, ticks = run(stream())
    assert np.array_equal(got, expected)
    assert len(block) == 25 and set(np.diff(block.timestamps).tolist()) == {4000}
    assert ticks > 0  # the loop kept running while data was awaited


def test_async_iteration_ends_with_the_connection(sim):
    async def closed_by_us():
        a = AsyncSession(sim.url)
        await a.subscribe("motion")
        data = a.iter_data(timeout=WAIT)
        await data.__anext__()
        await a.close()
        return {urn async for urn, _ in data}, a.end_reason

    rest, reason = run(closed_by_us())
    assert rest <= {module_urn("motion")} and reason == "closed by the client"

    async def unreachable():
        a = AsyncSession("ws://127.0.0.1:9", timeout=WAIT)  # not entered: its first use tells
        with pytest.raises(ConnectionClosed):
            async for _ in a.iter_data():
                pass
        return a.end_reason

    assert run(unreachable())

    async def idle():
        async with AsyncSession(sim.url) as a:
            return [item async for item in a.iter_data(timeout=0.2)]

    assert run(idle()) == []


def test_a_buffer_opens_awaited_or_in_async_with_and_a_mark_is_not_awaited(sim):
    async def use():
        async with AsyncSession(sim.url) as s:
            async with s.buffer("eeg", seconds=5) as window:  # closed at the end of the block
                marker = s.mark("stimulus")  # never waits: a Marker at once, not a coroutine
                await asyncio.sleep(0.5)
                held = len(window.latest())
            with await s.buffer("eeg", seconds=1) as older:  # the awaited form gives the Buffer itself
                await asyncio.sleep(0.3)
                older_held = len(older.latest())
            # Both buffers closed: the subscriptions they held are gone.
            return marker, held, older_held, await s.list_subscriptions(), s.markers

    marker, held, older_held, subs, markers = run(use())
    assert marker.text == "stimulus" and markers == [marker]
    assert held > 50 and older_held > 25
    assert all(sub == [] for sub in subs.values()), subs
