"""Update-side classes, command results and the response dispatch, end to end."""

import json
import uuid

import pytest
from conftest import WAIT, drain, end_signal

from zorvel_sdk import _sdk
from zorvel_sdk.simulator import wire
from zorvel_sdk.simulator.wire import Field, Module

ID = uuid.UUID("67e55044-10b1-426f-9247-bb680e5fe0c8")
ID_BYTES = list(ID.bytes)
DEV = "urn:zorvel.net/device/d1"
MOD = "urn:zorvel.net/module/d1/eeg"
LEGACY_MOD = "urn:zorvellabs.com/v1/module/d1/aux"
FLD = "urn:zorvel.net/field/d1/eeg/ch1"
VERSION = {"id": 1, "version": "1.2.3", "commit_hash": "abc", "serial_number": "SN1"}
VERSION_REPR = 'Version { id: 1, version: "1.2.3", commit_hash: "abc", serial_number: "SN1" }'


def packet(data) -> str:
    return json.dumps({"Response": {"id": str(ID), "response_data": data}})


def check_version(v, id_=1):
    assert type(v).__name__ == "Version" and not hasattr(_sdk, "Version")
    assert (v.id, v.version, v.commit_hash, v.serial_number) == (id_, "1.2.3", "abc", "SN1")


def check_versions(v):
    assert type(v).__name__ == "Versions"
    check_version(v.hub_version)
    followers = v.follower_versions
    assert list(followers) == [2] and followers is not v.follower_versions
    assert followers[2] is not v.follower_versions[2]
    check_version(v.module_versions[7])
    assert repr(v) == (f"Versions {{ hub_version: {VERSION_REPR}, follower_versions: {{2: {VERSION_REPR}}}, "
                       f"module_versions: {{7: {VERSION_REPR}}} }}")


def check_tavren_version(v):
    assert type(v).__name__ == "TavrenVersion"
    assert str(v) == 'TavrenVersion { major: 1, minor: 2, patch: 3, commit_hash: "abcdefg\\0\\0" }'
    assert repr(v).startswith("<TavrenVersion object at 0x")
    assert not hasattr(v, "major")


def check_serials(s):
    assert isinstance(s, _sdk.TavrenSerialNumbers)
    assert (s.hub_serial_number, s.follower_serial_numbers, s.module_serial_numbers, s.asic_serial_numbers) == (
        "H1", ["F1"], [], [[1, 2], []])
    assert repr(s) == ('TavrenSerialNumbers { hub_serial_number: "H1", follower_serial_numbers: ["F1"], '
                       "module_serial_numbers: [], asic_serial_numbers: [[1, 2], []] }")


def check_digital(d):
    assert type(d).__name__ == "DigitalState"
    assert (d.digital_data, d.digital_mask) == (5, 7)
    assert repr(d) == "DigitalState { digital_data: 5, digital_mask: 7 }"


def unhandled(v):
    assert type(v) is ValueError and str(v) == "Unhandled Python response"


LASER = {"pattern_configuration": 1, "pattern_length": 2, "laser_pattern": [0] * 27648}
RESPONSE_DATA = [
    ("TestConnection", "test"),
    ({"TestConnection": None}, "test"),
    ({"Bytes": [1, 2, 255]}, [1, 2, 255]),
    ({"Float": 1}, 1.0),
    ({"Float": 0.1}, pytest.approx(0.1)),
    ({"Integer": -5}, -5),
    ({"Short": 65535}, 65535),
    ({"TavrenSerialNumbers": {"hub_serial_number": "H1", "follower_serial_numbers": ["F1"], "module_serial_numbers": [],
                              "asic_serial_numbers": [[1, 2], []]}}, check_serials),
    ({"QuorVersion": {"hub_version": VERSION, "follower_versions": {"2": VERSION},
                      "module_versions": {"7": VERSION}}}, check_versions),
    ({"TavrenVersion": {"major": 1, "minor": 2, "patch": 3, "commit_hash": list(b"abcdefg\0\0"), "is_manufacturing": 0,
                        "is_modified": 1}}, check_tavren_version),
    ({"PulvexVersion": VERSION}, check_version),
    ("Disconnected", "disconnected"),
    ({"DigitalState": [5, 7]}, check_digital),
    ("SendCommandSuccess", "success"),
    ("SendCommandFailure", "failure"),
    ({"SetStateResponse": {"state_response": "armed"}}, "armed"),
    ({"TavrenGetLogs": {"logs": "l"}}, unhandled),
    ({"TavrenEmptyResponse": {}}, unhandled),
    ({"TavrenClientHello": {"client_hello": [1]}}, unhandled),
    ({"TavrenClientFinish": {"client_finish": [2]}}, unhandled),
    ({"TavrenLaserPattern": LASER}, "Success"),
    ({"EegVersion": "e1"}, "e1"),
    ({"EegMetadata": {}}, {"fw_version": None, "config": None}),
    ({"EegMetadata": {"fw_version": "fw", "config": {"b": [1, -1, 18446744073709551615, 0.5, True, None, "s"], "a": {}}}},
     {"fw_version": "fw", "config": {"a": {}, "b": [1, -1, 1.8446744073709552e19, 0.5, True, None, "s"]}}),
    ({"DongleVersion": "dg"}, "dg"),
    ({"Patch": "p"}, "p"),
    ({"AvailableDiskSpace": 12.5}, 12.5),
    (None, None),
]


@pytest.mark.parametrize("data, expected", RESPONSE_DATA)
def test_command_results_reach_python(session, data, expected):
    session.peer_conn.send_text(packet(data))
    r = session.queues.response.get(timeout=WAIT)
    assert type(r) is _sdk.Response
    assert (r.request_id, r.success, r.urn, r.failure_reason, r.subs) == (ID_BYTES, True, None, None, None)
    if callable(expected):
        expected(r.response_data)
    if type(r.response_data).__name__ in {"Version", "Versions", "TavrenVersion", "TavrenSerialNumbers", "DigitalState"}:
        with pytest.raises(TypeError, match="^No constructor defined$"):
            type(r.response_data)()
        with pytest.raises(TypeError):
            type("Sub", (type(r.response_data),), {})
    if not callable(expected):
        assert r.response_data == expected
    assert r.response_data is r.response_data
    if isinstance(expected, dict):
        assert list(r.response_data) == ["fw_version", "config"]
        if expected["config"]:
            assert list(r.response_data["config"]) == ["a", "b"]


def test_other_packets_and_undecodable_ones(session):
    conn = session.peer_conn
    frames = [
        json.dumps({"Chat": ""}),
        "not json",
        json.dumps({"CmdProgress": {"id": str(ID)}}),
        json.dumps({"Response": {"id": str(ID), "response_data": {"TavrenAutoLaserPower": {}}}}),
        json.dumps({"Error": {"id": str(ID).upper(), "error_code": -3, "msg": "overheated"}}),
        json.dumps({"Chat": "hello"}),
    ]
    for f in frames:
        conn.send_text(f)
    items = [session.queues.response.get(timeout=WAIT) for _ in range(4)]
    assert items[0] == ""
    assert (items[1].success, items[1].response_data) == (True, None)
    err = items[2]
    assert (err.request_id, err.success, err.failure_reason, err.response_data) == (ID_BYTES, False, "overheated", None)
    assert repr(err) == (f"Response {{ request_id: {ID_BYTES}, success: false, urn: None, "
                         'failure_reason: Some("overheated"), subs: None, response_data: None }').replace("'", "")
    assert items[3] == "hello"
    assert drain(session.queues.response, 0.1) == []


def sub_repr(urn, rate, fields, pre):
    return _sdk.Subscription(urn, rate, fields, pre)


@pytest.mark.parametrize(
    "body, urn, reason, subs",
    [
        (wire.body_urn(MOD), MOD, None, None),
        (wire.body_reason("no such module"), None, "no such module", None),
        (wire.body_empty(), None, None, None),
        (wire.body_list_devices([]), None, None, {}),
        (wire.body_list_devices(["d2", "d1", "d2"]), None, None, {"d1": [], "d2": []}),
        (wire.body_list_metadata([MOD, LEGACY_MOD]), None, None, {"": [("", 0, [MOD, LEGACY_MOD], False)]}),
        (wire.body_list_subscriptions({"k": [wire.subscription(MOD, 1000, [FLD], True)], "e": []}), None, None,
         {"e": [], "k": [(MOD, 1000, [FLD], True)]}),
    ],
)
def test_transport_responses(session, body, urn, reason, subs):
    session.peer_conn.send_binary(wire.response(b"\x07\x08", True, body) + b"trailing bytes")
    r = session.queues.response.get(timeout=WAIT)
    assert (r.request_id, r.success, r.urn, r.failure_reason, r.response_data) == ([7, 8], True, urn, reason, None)
    if subs is None:
        assert r.subs is None
    else:
        got = {k: [(s.urn, s.rate_us, s.field_urns, "pre_subscribe: true" in repr(s)) for s in v] for k, v in r.subs.items()}
        assert got == subs
        assert r.subs is not r.subs


def test_modules_plugins_and_metadata(session):
    eeg = Module(MOD, 4000, [Field(FLD, "ch1", "uV"), Field(FLD + "x", "t", "", "Tensor", "Uint8", (4,)),
                             Field(FLD + "b", "ev", "", "Bytes")])
    aux = Module(LEGACY_MOD, 1, [])
    meta = wire.metadata_update(MOD, "application/json; charset=utf-8", b'{"k": 1}')
    conn = session.peer_conn
    conn.send_binary(wire.module_update(DEV, [eeg, aux], [meta]))
    conn.send_binary(wire.metadata(MOD, "text/plain", bytes(range(256))))
    conn.send_binary(wire.plugin(LEGACY_MOD, '{"gain": 2}', [Field(FLD, "ch1", "uV", "Number", "Double")]))
    conn.send_binary(wire.plugin("urn:zorvel.net/module/not-splittable", "", []))  # no device URN: skipped
    conn.send_binary(wire.metadata(MOD, "not a media type", b""))  # does not decode: dropped
    q = session.queues
    m1, m2, plugin = q.module.get(timeout=WAIT), q.module.get(timeout=WAIT), q.module.get(timeout=WAIT)
    assert type(m1) is _sdk.Module
    assert (m1.urn, m1.device_urn, m1.rate_us) == (MOD, DEV, 4000)
    assert [(f.urn, f.name, f.units, f.dtype) for f in m1.fields] == [
        (FLD, "ch1", "uV", "Number(Float)"), (FLD + "x", "t", "", "Tensor(Uint8, [4])"), (FLD + "b", "ev", "", "Bytes")]
    assert m1.fields[0] is not m1.fields[0]
    assert (m2.urn, m2.fields) == (LEGACY_MOD, [])
    assert type(plugin) is _sdk.Plugin
    assert (plugin.urn, plugin.config, plugin.device_urn) == (LEGACY_MOD, '{"gain": 2}', DEV)
    assert plugin.fields[0].dtype == "Number(Double)"
    assert repr(plugin) == (f'Plugin {{ urn: "{LEGACY_MOD}", config: "{{\\"gain\\": 2}}", fields: [Field {{ urn: '
                            f'"{FLD}", name: "ch1", units: "uV", dtype: "Number(Double)" }}], device_urn: "{DEV}" }}')
    md1, md2 = q.metadata.get(timeout=WAIT), q.metadata.get(timeout=WAIT)
    assert type(md1) is _sdk.Metadata
    assert (md1.urn, md1.mime_type, md1.msg) == (MOD, "application/json; charset=utf-8", list(b'{"k": 1}'))
    assert md2.msg == list(range(256))
    assert drain(q.module, 0.2) == [] and drain(q.metadata, 0.05) == []


def test_data_for_an_unknown_module_ends_the_dispatch(session, capfd):
    conn = session.peer_conn
    conn.send_binary(wire.module_update(DEV, [Module(MOD, 1, []), Module(LEGACY_MOD, 1, [])]))
    conn.send_binary(wire.data("urn:zorvel.net/module/d1/other", b""))
    end_signal(session.queues)
    err = capfd.readouterr().err
    assert err.startswith("Could not find field urn:zorvel.net/module/d1/other in [")
    assert f'"{MOD}"' in err and f'"{LEGACY_MOD}"' in err and err.endswith("]\n")
    conn.send_text(json.dumps({"Chat": "after"}))  # the connection stays open, nobody listens
    session.put(_sdk.text_message("still sending"))
    assert conn.wait_frames(1)[0].payload == b"still sending"


class TestConstructors:
    def test_response(self):
        r = _sdk.Response([1, 2], True)
        assert (r.urn, r.failure_reason, r.subs, r.response_data) == (None, None, None, None)
        assert repr(r).endswith("subs: None, response_data: None }")
        assert _sdk.Response([1], False, subs={"a": []}).subs == {"a": []}
        full = _sdk.Response(b"\x01", False, "u", "why", {"k": (_sdk.Subscription("s", 1, [], True),)})
        assert repr(full) == ('Response { request_id: [1], success: false, urn: Some("u"), failure_reason: Some("why"), '
                              'subs: Some({"k": [Subscription { urn: "s", rate_us: 1, field_urns: [], pre_subscribe: true }]}), '
                              "response_data: None }")

    @pytest.mark.parametrize("args, kwargs, text", [
        (([1], 1), {}, "argument 'success': 'int' object cannot be converted to 'PyBool'"),
        (([1], False), {"subs": {"a": "xy"}}, "argument 'subs': 'str' object cannot be converted to a list"),
        (([1], False), {"subs": {1: []}}, "argument 'subs': 'int' object cannot be converted to 'PyString'"),
        (([1], False), {"subs": [("a", [])]}, "argument 'subs': 'list' object cannot be converted to 'PyDict'"),
        (([1], False), {"subs": {"a": [1]}}, "argument 'subs': 'int' object cannot be converted to 'Subscription'"),
        (([1], False), {"response_data": 1}, "Response.__new__() got an unexpected keyword argument 'response_data'"),
    ])
    def test_response_errors(self, args, kwargs, text):
        with pytest.raises(TypeError) as e:
            _sdk.Response(*args, **kwargs)
        assert str(e.value) == text

    def test_field_and_module(self):
        f = _sdk.Field("u", "n", "V", "Number(Float)")
        assert (f.urn, f.name, f.units, f.dtype) == ("u", "n", "V", "Number(Float)")
        m = _sdk.Module("m", "d", 250, (f,))
        assert repr(m) == ('Module { urn: "m", device_urn: "d", rate_us: 250, fields: [Field { urn: "u", name: "n", '
                           'units: "V", dtype: "Number(Float)" }] }')
        with pytest.raises(TypeError) as e:
            _sdk.Module("m", "d", 250, [object()])
        assert str(e.value) == "argument 'fields': 'object' object cannot be converted to 'Field'"
        with pytest.raises(OverflowError):
            _sdk.Module("m", "d", -1, [])

    @pytest.mark.parametrize("cls", ["Plugin", "Metadata", "TavrenSerialNumbers"])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            getattr(_sdk, cls)()
