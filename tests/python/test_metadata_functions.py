"""Decoding metadata blobs without a connection."""

import struct

import pytest

from zorvel_sdk import _sdk

SIZE = 54503
MODULES_AT = 37899 + 255 * 5


def text(s: str) -> bytes:
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


@pytest.mark.parametrize(
    "blob, expected",
    [
        (text("idle") + b"\x00", {"state": "idle"}),
        (text("idle") + b"\x00" + b"trailing", {"state": "idle"}),
        (text("s") + b"\x01" + struct.pack("<I", 2) + text("unplugged"), {"state": "s", "additional": {"reason": "unplugged"}}),
        (text("s") + b"\x01" + struct.pack("<IQ", 1, 2**64 - 1) + text("go"),
         {"state": "s", "additional": {"source_id": "18446744073709551615", "cmd": "go"}}),
        (text("s") + b"\x01" + struct.pack("<Id", 0, 0.5), {"state": "s", "additional": {"value": "0.5"}}),
        (text("s") + b"\x01" + struct.pack("<Id", 0, 2.0), {"state": "s", "additional": {"value": "2"}}),
        (text("s") + b"\x01" + struct.pack("<Id", 0, float("-inf")), {"state": "s", "additional": {"value": "-inf"}}),
    ],
)
def test_usb_meta_decodes(blob, expected):
    for arg in (blob, bytearray(blob), list(blob)):
        assert _sdk.deserialize_usb_meta(arg) == expected
    assert _sdk.deserialize_usb_meta(msg=blob) == expected


@pytest.mark.parametrize("blob", [b"", text("s")[:-1], text("s") + b"\x02", text("s") + b"\x01\x03\x00\x00\x00",
                                  text("\udcff".encode("utf-8", "surrogatepass").decode("latin-1"))[:8] + b"\xff"])
def test_usb_meta_failures_print_a_line_and_raise(capfd, blob):
    with pytest.raises(ValueError) as e:
        _sdk.deserialize_usb_meta(blob)
    assert str(e.value) == "Failed to deserialize as UsbMetaMsg"
    assert capfd.readouterr().out == "Failed to deserialize as UsbMetaMsg\n"


@pytest.mark.parametrize("fn, text_", [
    (_sdk.deserialize_usb_meta, "msg arg must be Vec<u8>"),
    (_sdk.deserialize_available_modules_from_metadata, "msg arg must be list of bytes"),
])
@pytest.mark.parametrize("arg", ["abc", [256], [-1], 5, None, [1.0]])
def test_arguments_that_are_not_bytes(fn, text_, arg):
    with pytest.raises(TypeError) as e:
        fn(arg)
    assert str(e.value) == text_
    assert e.value.__cause__ is None and e.value.__context__ is None


def test_argument_shape_errors():
    with pytest.raises(TypeError, match=r"^deserialize_usb_meta\(\) missing 1 required positional argument: 'msg'$"):
        _sdk.deserialize_usb_meta()
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        _sdk.deserialize_available_modules_from_metadata(b"", b"")


def block(slots: dict[int, bytes], fill: bytes = b"NO_SERIAL_NUMBER", size: int = SIZE) -> bytearray:
    b = bytearray(size)
    for i in range(48):
        content = slots.get(i, fill)
        b[MODULES_AT + 255 * i: MODULES_AT + 255 * i + len(content)] = content
    return b


@pytest.mark.parametrize(
    "blob, expected",
    [
        (bytes(SIZE), []),
        (bytes(SIZE + 100), []),
        (block({0: b"A1", 5: b"B2"}), [0, 5]),
        (block({3: b"\xff\xfe"}), [3]),       # not UTF-8: still a module
        (block({47: b"Z" * 255}), [47]),      # fills its slot, no zero byte
        (block({1: b"NO_SERIAL_NUMBERS"}), [1]),
        (block({}, fill=b"x"), list(range(48))),
    ],
)
def test_available_modules(blob, expected):
    assert _sdk.deserialize_available_modules_from_metadata(blob) == expected


def test_available_modules_needs_the_whole_block():
    with pytest.raises(ValueError) as e:
        _sdk.deserialize_available_modules_from_metadata(bytes(SIZE - 1))
    assert str(e.value) == ("Failed to deserialize to available module: The conversion failed because the source was "
                            "incorrectly sized to complete the conversion into the destination type.")
