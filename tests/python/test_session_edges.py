"""Where a new user meets the session first: failed hub commands, the hub's version,
a buffer after the end of its connection, and the bound on the data backlog."""

import asyncio
import json
import logging
import uuid

import pytest
from conftest import WAIT
from test_session import DEV, FIELD, MOD, Server, update, wait_until

from zorvel_sdk import (TIMESTAMP_KEY, AsyncSession, CommandFailed, ConnectionClosed, HubVersion, RequestFailed,
                        Session, SessionError)
from zorvel_sdk.simulator import Simulator


@pytest.fixture
def server(peer):
    s = Server(peer)
    yield s
    s.stop()


def answer_with(server: Server, packet: object, nth: int = 1) -> None:
    """Answers the session's `nth` hub command, once it has come, with `packet` (a JSON text frame)."""
    wait_until(lambda: len(server.texts) >= nth)
    server.conn.send_text(json.dumps(packet))


def response(data: object) -> dict:
    return {"Response": {"id": str(uuid.uuid4()), "response_data": data}}


@pytest.mark.parametrize("packet, failure", [
    ({"Error": {"id": str(uuid.uuid4()), "error_code": 3, "msg": "laser busy"}},
     "hub command 'set_laser' failed: laser busy"),
    (response("SendCommandFailure"), "hub command 'set_laser' failed: the hub could not send it"),
    (response("SendCommandSuccess"), None),
    (response(None), None),
    ({"Chat": "failure"}, None),  # a chat text is what the hub said, not a verdict
])
def test_a_failed_hub_command_raises_naming_the_command(server, packet, failure):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(1) as pool:
        result = pool.submit(server.session.command, "set_laser")
        answer_with(server, packet)
        if failure is None:
            result.result(WAIT)
        else:
            with pytest.raises(CommandFailed, match=failure) as e:
                result.result(WAIT)
            assert isinstance(e.value, RequestFailed) and e.value.command == "set_laser"
            assert e.value.response.success == ("Error" not in packet)
    # A failure is that command's alone: the next one is answered as usual.
    with ThreadPoolExecutor(1) as pool:
        result = pool.submit(server.session.command, "test")
        answer_with(server, response("TestConnection"), nth=2)
        assert result.result(WAIT).response_data == "test"


@pytest.mark.parametrize("commit_hash, text", [
    (b"9f3c2e1ab", "9f3c2e1ab"),
    (b"abcdefg\0\0", "abcdefg\0\0"),            # shown as \0 in str()
    (b'a"b\\c\td\nz', 'a"b\\c\td\nz'),          # quote, backslash and controls escaped
    (b"\xff" + b"12345678", "\ufffd12345678"),  # an invalid byte: the replacement character
    (b"\x01\xe2\x80\x8bxyzab", "\x01\u200bxyzab"),  # shown as \u{1} and \u{200b}
])
def test_the_hub_version_is_a_typed_record(server, commit_hash, text):
    from concurrent.futures import ThreadPoolExecutor

    packet = response({"TavrenVersion": {"major": 3, "minor": 14, "patch": 255, "commit_hash": list(commit_hash),
                                         "is_manufacturing": 0, "is_modified": 1}})
    with ThreadPoolExecutor(1) as pool:
        result = pool.submit(server.session.hub_version)
        answer_with(server, packet)
        version = result.result(WAIT)
    assert version == HubVersion(3, 14, 255, text) and str(version) == "3.14.255"
    assert server.texts[-1] == "hub_version"


def test_the_hub_version_from_the_simulator_on_both_faces():
    sim = Simulator().start_in_thread()
    try:
        with Session(sim.url) as s:
            assert s.hub_version() == HubVersion(2, 4, 1, "9f3c2e1ab")

        async def main() -> HubVersion:
            async with AsyncSession(sim.url) as a:
                return await a.hub_version()

        assert asyncio.run(main()) == (2, 4, 1, "9f3c2e1ab")
    finally:
        sim.stop()


@pytest.mark.parametrize("ending", ["server gone", "closed"])
def test_a_buffer_of_an_ended_connection_raises_instead_of_serving_old_samples(server, ending):
    s = server.session
    buffer = s.buffer("eeg", 10)
    for i in range(5):
        server.conn.send_binary(update(i * 4000))
    wait_until(lambda: len(buffer.latest()) == 5)
    if ending == "server gone":
        server.conn.drop()
    else:
        server.stop()  # its answering thread first, then the session
    wait_until(lambda: s.closed)
    with pytest.raises(ConnectionClosed) as e:
        buffer.latest(seconds=1)
    assert e.value.reason == s.end_reason and s.end_reason in str(e.value)
    buffer.close()


def test_the_default_backlog_is_bounded_and_its_drops_are_told(peer, caplog):
    caplog.set_level(logging.WARNING, logger="zorvel_sdk")
    assert Session.__init__.__kwdefaults__["max_backlog"] == 10_000
    server = Server(peer, max_backlog=20)
    try:
        s = server.session
        s.subscribe("eeg")
        for i in range(150):  # nobody reads
            server.conn.send_binary(update(i))
        wait_until(lambda: s.dropped + s.backlog == 150)
        assert (s.dropped, s.backlog) == (130, 20)
        warnings = [r.getMessage() for r in caplog.records if r.name == "zorvel_sdk" and "dropped" in r.getMessage()]
        assert [w.split()[0] for w in warnings] == ["1", "10", "100"]
        assert "max_backlog=20" in warnings[0]
        got = [int(d[TIMESTAMP_KEY][0]) for _, d in s.iter_data(timeout=0.3)]
        assert got == list(range(130, 150))
    finally:
        server.stop()


def test_announcements_nobody_reads_keep_only_each_modules_newest(peer):
    """A server announces its modules again at every reconnection: over days, a session whose
    announcements nobody reads keeps the newest of each, in the order they last came."""
    from zorvel_sdk.simulator import wire
    from zorvel_sdk.simulator.wire import Field, Module

    server = Server(peer)
    try:
        s = server.session
        mods = [Module(f"{MOD}{i}", 1000 * n, [Field(f"{FIELD}{i}", "ch0")]) for n in (1, 2) for i in range(4)]
        for m in [mods[0], mods[1], mods[2]] * 50 + [mods[4], mods[6], mods[7]]:
            server.conn.send_binary(wire.module_update(DEV, [m]))
        wait_until(lambda: s._core.module_items.waiting == 5)  # MOD and the four above, the last one in
        reader = s.iter_modules(timeout=0.3)
        assert [(m.urn, m.rate_us) for m in reader][1:] == [(mods[1].urn, 1000), (mods[4].urn, 2000),
                                                            (mods[6].urn, 2000), (mods[7].urn, 2000)]
        reader.close()
        server.conn.send_binary(wire.module_update(DEV, [mods[4]]))  # after the reader left: waits again
        wait_until(lambda: s._core.module_items.waiting == 1)
        assert [m.urn for m in s.iter_modules(timeout=0.3)] == [mods[4].urn]
    finally:
        server.stop()


@pytest.mark.parametrize("packet", [{"Chat": "hub_version: 2.4.1"}, response({"Integer": 7})])
def test_an_answer_that_is_no_hub_version_is_not_taken_for_one(server, packet):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(1) as pool:
        result = pool.submit(server.session.hub_version)
        answer_with(server, packet)
        with pytest.raises(SessionError, match="not a version"):
            result.result(WAIT)
