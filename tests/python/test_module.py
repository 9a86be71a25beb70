"""The extension module itself: registration and the shared calling conventions."""

import pytest

from zorvel_sdk import _sdk

ALL = [
    "Connection", "Response", "Request", "ClientMessage", "Field", "Subscription", "Module",
    "Plugin", "Metadata", "MetadataSubscription", "TavrenSerialNumbers",
    "text_message", "request_message", "connect_websocket", "deserialize_usb_meta",
    "deserialize_available_modules_from_metadata", "test",
]
FUNCTIONS = {n: n + "(" + p + ")" for n, p in [
    ("text_message", "msg"), ("request_message", "msg"), ("connect_websocket", "connection"),
    ("deserialize_usb_meta", "msg"), ("deserialize_available_modules_from_metadata", "msg"),
    ("test", ""), ("_connect_websocket", "connection, keepalive, cafile, verify, certfile, keyfile, password, headers"),
]}


def test_all_lists_classes_then_functions_in_registration_order():
    assert _sdk.__all__ == ALL
    for name in _sdk.__all__:
        assert getattr(_sdk, name) is not None
    assert not hasattr(_sdk, "Version")
    assert not hasattr(_sdk, "InternalFailure")


def test_test_takes_no_arguments():
    assert _sdk.test() is None
    with pytest.raises(TypeError):
        _sdk.test(1)
    with pytest.raises(TypeError):
        _sdk.test(x=1)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_carry_only_their_signature(name):
    f = getattr(_sdk, name)
    assert f.__module__ == "_sdk"
    assert f.__doc__ is None
    assert name + f.__text_signature__ == FUNCTIONS[name]


@pytest.mark.parametrize("name", ALL[:11])
def test_classes_are_sealed_records(name):
    cls = getattr(_sdk, name)
    assert cls.__name__ == cls.__qualname__ == repr(cls)[8:-2]
    assert cls.__module__ == "builtins"
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert cls.__weakrefoffset__ == 0
    for prop in vars(cls).values():
        if hasattr(prop, "__get__") and hasattr(prop, "__set__"):
            assert prop.__doc__ is None


def test_help_works_on_the_module():
    import pydoc

    text = pydoc.render_doc(_sdk)
    assert "Connection" in text
