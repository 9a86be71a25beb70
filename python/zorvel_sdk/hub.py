"""Typed forms of the hub's command results, made from the parts of the native records."""

from __future__ import annotations

from typing import Any, NamedTuple


class HubVersion(NamedTuple):
    """The hub firmware's version: `str(v)` gives "2.4.1", `commit_hash` the nine characters the hub sent."""

    major: int
    minor: int
    patch: int
    commit_hash: str

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.patch}"


def hub_version_of(data: Any) -> HubVersion:
    """The HubVersion of a `hub_version` answer's response_data (the native record's parts,
    read through its private properties). Raises ValueError for anything else."""
    if type(data).__name__ != "TavrenVersion":
        raise ValueError(f"not a hub version: {str(data)[:80]!r}")
    return HubVersion(int(data._major), int(data._minor), int(data._patch), str(data._commit_hash))
