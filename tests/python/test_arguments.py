"""No argument from Python crashes the process: hostile sequences at every entry that takes one."""

import os

import pytest
from conftest import run_python

from zorvel_sdk import _sdk

FIELD = _sdk.Field("urn:zorvel.net/field/d/m/f", "f", "V", "F32")
SUB = _sdk.Subscription("urn:zorvel.net/module/d/m", 0, [], False)


class Hostile:
    """A sequence whose length and items are whatever the test says."""

    def __init__(self, item, length, fail_at=None, error=IndexError):
        self.item, self.length, self.fail_at, self.error = item, length, fail_at, error

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if self.fail_at is not None and i >= self.fail_at:
            raise self.error(i)
        return self.item


# Each entry: the callable taking the sequence, and a valid item for it.
TAKERS = {
    "Request.request_id": (lambda x: _sdk.Request(x, "listdevices"), 7),
    "Response.request_id": (lambda x: _sdk.Response(x, True), 7),
    "Response.subs": (lambda x: _sdk.Response([], True, subs={"d": x}), SUB),
    "Subscription.field_urns": (lambda x: _sdk.Subscription("u", 0, x, False), "f"),
    "Module.fields": (lambda x: _sdk.Module("u", "d", 0, x), FIELD),
    "deserialize_usb_meta": (_sdk.deserialize_usb_meta, 7),
    "deserialize_available_modules_from_metadata": (_sdk.deserialize_available_modules_from_metadata, 7),
}

# Each case: the sequence (from a valid item), and the exception a constructor raises.
CASES = {
    "claims 2**62 items": (lambda item: Hostile(item, 2**62, fail_at=3), IndexError),
    "claims more than an index holds": (lambda item: Hostile(item, 2**64), OverflowError),
    "claims -1 items": (lambda item: Hostile(item, -1), ValueError),
    "__len__ raises": (lambda item: Hostile(item, ZeroDivisionError("len")), ZeroDivisionError),
    "__getitem__ raises half-way": (lambda item: Hostile(item, 6, fail_at=3, error=KeyError), KeyError),
    "claims more than it holds": (lambda item: Hostile(item, 1000, fail_at=2), IndexError),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("taker", TAKERS)
def test_hostile_sequences_raise_python_exceptions(taker, case):
    call, item = TAKERS[taker]
    make, expected = CASES[case]
    if taker.startswith("deserialize"):
        expected = TypeError  # every conversion failure of these two reads "msg arg must be ..."
    with pytest.raises(expected):
        call(make(item))


@pytest.mark.parametrize("taker", [t for t in TAKERS if not t.startswith("deserialize")])
def test_a_length_that_claims_less_takes_that_many(taker):
    call, item = TAKERS[taker]
    assert call(Hostile(item, 2)) is not None
    assert _sdk.Request(Hostile(9, 2), "listdevices").request_id == [9, 9]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs its address space")
def test_running_out_of_memory_in_a_call_raises_memory_error():
    p = run_python("""
        import resource
        from zorvel_sdk import _sdk
        big = bytes(600_000_000)
        size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 300_000_000, size + 300_000_000))
        for call in (lambda: _sdk.Request(big, "listdevices"), lambda: _sdk.deserialize_usb_meta(big)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        """)
    assert (p.returncode, p.stdout, p.stderr) == (0, "MemoryError\nMemoryError\n", "")
