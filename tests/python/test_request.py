"""Request-side classes and the message functions."""

import pytest

from zorvel_sdk import _sdk

MOD = "urn:zorvel.net/module/d1/eeg"
FLD = "urn:zorvel.net/field/d1/eeg/ch1"
SUB = _sdk.Subscription(MOD, 1000, [FLD], True)
SUB_REPR = f'Subscription {{ urn: "{MOD}", rate_us: 1000, field_urns: ["{FLD}"], pre_subscribe: true }}'
ZT_SUB_REPR = (f'Subscription {{ urn: ModuleUrn(ZorvelUrn("{MOD}")), rate_us: 1000, '
               f'field_urns: [FieldUrn(ZorvelUrn("{FLD}"))], pre_subscribe: true }}')


def internal_failure(f):
    """Runs f, which must raise InternalFailure (a BaseException, not an Exception); returns its text."""
    try:
        f()
    except Exception as e:  # pragma: no cover - would be a fault
        pytest.fail(f"caught as Exception: {e!r}")
    except BaseException as e:
        assert type(e).__name__ == "InternalFailure"
        assert type(e).__bases__ == (BaseException,)
        return str(e)
    pytest.fail("no InternalFailure raised")


class TestSubscription:
    def test_properties_and_repr(self):
        s = _sdk.Subscription(MOD, 4294967295, ("a", "b"), False)
        assert (s.urn, s.rate_us, s.field_urns) == (MOD, 4294967295, ["a", "b"])
        assert s.field_urns is not s.field_urns
        assert not hasattr(s, "pre_subscribe")
        assert repr(SUB) == SUB_REPR
        assert repr(_sdk.MetadataSubscription('a"b')) == 'MetadataSubscription { urn: "a\\"b" }'
        assert _sdk.MetadataSubscription(urn="x").urn == "x"

    def test_texts_are_not_checked_at_construction(self):
        assert _sdk.Subscription("not a urn", 0, [], False).urn == "not a urn"

    @pytest.mark.parametrize(
        "args, exc, text",
        [
            ((MOD, 1, [], 1), TypeError, "argument 'pre_subscribe': 'int' object cannot be converted to 'PyBool'"),
            ((MOD, 1, [], None), TypeError, "argument 'pre_subscribe': 'NoneType' object cannot be converted to 'PyBool'"),
            ((MOD, -1, [], True), OverflowError, "out of range integral type conversion attempted"),
            ((MOD, 2**32, [], True), OverflowError, "out of range integral type conversion attempted"),
            ((MOD, 2**64, [], True), OverflowError, None),
            ((MOD, 1.0, [], True), TypeError, "argument 'rate_us': 'float' object cannot be interpreted as an integer"),
            ((MOD, 1, "abc", True), TypeError, "argument 'field_urns': 'str' object cannot be converted to a list"),
            ((MOD, 1, 5, True), TypeError, "argument 'field_urns': 'int' object cannot be converted to 'Sequence'"),
            ((MOD, 1, {"a": 1}, True), TypeError, "argument 'field_urns': 'dict' object cannot be converted to 'Sequence'"),
            ((MOD, 1, ["a", 2], True), TypeError, "argument 'field_urns': 'int' object cannot be converted to 'PyString'"),
            ((MOD, 1, []), TypeError, "Subscription.__new__() missing 1 required positional argument: 'pre_subscribe'"),
            ((1, 1, [], True), TypeError, "argument 'urn': 'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_argument_errors(self, args, exc, text):
        with pytest.raises(exc) as e:
            _sdk.Subscription(*args)
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value) == text

    def test_index_objects_are_accepted_as_integers(self):
        class Idx:
            def __index__(self):
                return 7

        assert _sdk.Subscription(MOD, Idx(), range(0), True).rate_us == 7
        assert _sdk.Subscription(MOD, True, [], True).rate_us == 1


class TestRequest:
    def test_method_lookup_ignores_ascii_case(self):
        r = _sdk.Request(b"\x01\x02", "SUBSCRIBE")
        assert (r.method, r.request_id) == ("Subscribe", [1, 2])
        assert r.request_id is not r.request_id
        for name in ["Leave", "Subscribe", "Unsubscribe", "Join", "VirtualSubscribe", "ListSubscriptions",
                     "ListDevices", "MetadataSubscribe", "ListMetadata"]:
            assert _sdk.Request([], name.lower()).method == name
            assert _sdk.Request([], name.upper()).method == name

    @pytest.mark.parametrize("method", ["Leave ", "", "attach", "detach", "joın", "list_devices", "jo\0in"])
    def test_unknown_methods(self, method):
        with pytest.raises(ValueError) as e:
            _sdk.Request([], method)
        assert str(e.value) == "Unknown method: " + '"' + method.replace("\0", "\\0") + '"'

    def test_optional_arguments_and_repr(self):
        r = _sdk.Request([1], "join", urn=None, sub=None, meta=None)
        assert repr(r) == repr(_sdk.Request([1], "join"))
        assert repr(r).endswith("urn: None, sub: None, meta: None }")
        assert (r.urn, r.sub) == (None, None)
        full = _sdk.Request(bytearray([255]), "join", "x", SUB, _sdk.MetadataSubscription("m"))
        assert repr(full) == (f'Request {{ request_id: [255], method: Join, urn: Some("x"), sub: Some({SUB_REPR}), '
                              'meta: Some(MetadataSubscription { urn: "m" }) }')
        assert full.urn == "x" and repr(full.sub) == SUB_REPR and full.sub is not full.sub
        assert not hasattr(full, "meta")

    @pytest.mark.parametrize(
        "args, kwargs, exc, text",
        [
            (("ab", "join"), {}, TypeError, "argument 'request_id': 'str' object cannot be converted to a list"),
            (([256], "join"), {}, OverflowError, "out of range integral type conversion attempted"),
            (([-1], "join"), {}, OverflowError, "out of range integral type conversion attempted"),
            ((None, "join"), {}, TypeError, "argument 'request_id': 'NoneType' object cannot be converted to 'Sequence'"),
            (([], "join"), {"sub": "x"}, TypeError, "argument 'sub': 'str' object cannot be converted to 'Subscription'"),
            (([], "join"), {"meta": SUB}, TypeError,
             "argument 'meta': 'Subscription' object cannot be converted to 'MetadataSubscription'"),
            (([], "join", "u", None, None, 1), {}, TypeError,
             "Request.__new__() takes from 2 to 5 positional arguments but 6 were given"),
            (([],), {}, TypeError, "Request.__new__() missing 1 required positional argument: 'method'"),
            (([], "join"), {"request_id": []}, TypeError, "Request.__new__() got multiple values for argument 'request_id'"),
            (([1], 5), {}, TypeError, "argument 'method': 'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_argument_errors(self, args, kwargs, exc, text):
        with pytest.raises(exc) as e:
            _sdk.Request(*args, **kwargs)
        assert str(e.value) == text

    def test_argument_errors_come_in_parameter_order(self):
        with pytest.raises(TypeError, match="request_id"):
            _sdk.Request("x", 5)


class TestMessages:
    def test_text_message(self):
        assert repr(_sdk.text_message("")) == 'ClientMessage { msg: Text("") }'
        assert repr(_sdk.text_message(msg='say "hi"\n')) == 'ClientMessage { msg: Text("say \\"hi\\"\\n") }'
        with pytest.raises(TypeError) as e:
            _sdk.text_message(b"x")
        assert str(e.value) == "argument 'msg': 'bytes' object cannot be converted to 'PyString'"
        with pytest.raises(TypeError) as e:
            _sdk.text_message()
        assert str(e.value) == "text_message() missing 1 required positional argument: 'msg'"
        with pytest.raises(TypeError) as e:
            _sdk.text_message(msg="a", x=1)
        assert str(e.value) == "text_message() got an unexpected keyword argument 'x'"

    @pytest.mark.parametrize(
        "request_, body",
        [
            (_sdk.Request([1], "join"), "None"),
            (_sdk.Request([1], "join", urn=MOD), f'Some(Urn(ZorvelUrn("{MOD}")))'),
            (_sdk.Request([1], "join", urn=MOD, sub=SUB), f'Some(Urn(ZorvelUrn("{MOD}")))'),
            (_sdk.Request([1], "join", sub=SUB, meta=_sdk.MetadataSubscription("bad")), f"Some(Sub({ZT_SUB_REPR}))"),
            (_sdk.Request([1], "join", meta=_sdk.MetadataSubscription(MOD)),
             f'Some(Meta(MetadataSubscription {{ urn: ModuleUrn(ZorvelUrn("{MOD}")) }}))'),
        ],
    )
    def test_request_message_takes_the_first_body_present(self, request_, body):
        m = _sdk.request_message(request_)
        assert repr(m) == f"ClientMessage {{ msg: Binary(Request(Request {{ request_id: [1], method: Join, body: {body} }})) }}"
        again = _sdk.request_message(msg=request_)
        assert again is not m and repr(again) == repr(m)

    @pytest.mark.parametrize(
        "request_, text",
        [
            (_sdk.Request([1], "join", urn="urn:other/x"), "Invalid URN: InvalidUrn"),
            (_sdk.Request([1], "join", urn=""), "Invalid URN: InvalidUrn"),
            (_sdk.Request([1], "subscribe", sub=_sdk.Subscription("urn:x", 1, [], False)),
             "subscription urn urn:x not a valid module urn"),
            (_sdk.Request([1], "subscribe", sub=_sdk.Subscription("not a urn", 1, [], False)),
             "subscription urn not a urn not a valid module urn"),
            (_sdk.Request([1], "subscribe", sub=_sdk.Subscription(MOD, 1, [FLD, "urn:zorvel.net/field/x"], False)),
             "a required value was missing"),
            (_sdk.Request([1], "metadatasubscribe", meta=_sdk.MetadataSubscription("urn:zorvel.net/module/x")),
             "a required value was missing"),
        ],
    )
    def test_invalid_urns_are_internal_failures(self, request_, text):
        assert internal_failure(lambda: _sdk.request_message(request_)) == text
        assert _sdk.request_message(_sdk.Request([1], "join")) is not None  # the module stays usable

    def test_request_message_wants_a_request(self):
        with pytest.raises(TypeError) as e:
            _sdk.request_message(_sdk.text_message("x"))
        assert str(e.value) == "argument 'msg': 'ClientMessage' object cannot be converted to 'Request'"

    def test_client_message_has_no_constructor(self):
        with pytest.raises(TypeError) as e:
            _sdk.ClientMessage()
        assert str(e.value) == "No constructor defined"
