"""Typed forms of the hub's command results that the native classes show only as text."""

from __future__ import annotations

from typing import Any, NamedTuple

_PREFIX = "TavrenVersion { "
_ESCAPES = {'"': '"', "\\": "\\", "t": "\t", "r": "\r", "n": "\n", "0": "\0"}


class HubVersion(NamedTuple):
    """The hub firmware's version: `str(v)` gives "2.4.1", `commit_hash` the nine characters the hub sent."""

    major: int
    minor: int
    patch: int
    commit_hash: str

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.patch}"


def parse_hub_version(data: Any) -> HubVersion:
    """The HubVersion of a `hub_version` answer's response_data, read from its one visible
    form, str(): `TavrenVersion { major: 2, minor: 4, patch: 1, commit_hash: "9f3c2e1ab" }`.
    Raises ValueError for anything else."""
    text = str(data)
    if not text.startswith(_PREFIX) or not text.endswith('" }'):
        raise ValueError(f"not a hub version: {text[:80]!r}")
    numbers: list[int] = []
    rest = text[len(_PREFIX):]
    for name in ("major", "minor", "patch"):
        label = f"{name}: "
        value, sep, rest = rest.partition(", ")
        if not sep or not value.startswith(label) or not value[len(label):].isdigit():
            raise ValueError(f"not a hub version: {text[:80]!r}")
        numbers.append(int(value[len(label):]))
    label = 'commit_hash: "'
    if not rest.startswith(label):
        raise ValueError(f"not a hub version: {text[:80]!r}")
    return HubVersion(numbers[0], numbers[1], numbers[2], _unquote(rest[len(label):-len('" }')], text))


def _unquote(body: str, text: str) -> str:
    """The text of a string in the native debug notation (between its quotes)."""
    out: list[str] = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == '"':
            raise ValueError(f"not a hub version: {text[:80]!r}")
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = body[i + 1: i + 2]
        if e in _ESCAPES:
            out.append(_ESCAPES[e])
            i += 2
        elif e == "u" and body[i + 2: i + 3] == "{" and "}" in body[i + 3:]:
            end = body.index("}", i + 3)
            try:
                out.append(chr(int(body[i + 3: end], 16)))
            except ValueError:
                raise ValueError(f"not a hub version: {text[:80]!r}") from None
            i = end + 1
        else:
            raise ValueError(f"not a hub version: {text[:80]!r}")
    return "".join(out)
