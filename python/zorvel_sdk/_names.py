"""Names a session resolves: the announced modules (by URN or short name) and the
form of the URNs a caller may give before anything is announced."""

from __future__ import annotations

import re
from typing import Callable, Iterator, Mapping, Union

from zorvel_sdk import _sdk
from zorvel_sdk.errors import SessionError
from zorvel_sdk.samples import short_name

ModuleInfo = Union[_sdk.Module, _sdk.Plugin]
"""An announced module: a device's `Module`, or a `Plugin`."""

_AUTH = r"urn:(?:zorvel\.net|zorvellabs\.com/v1)/"
_ID = r"(?:\w+|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"
_NAME = r"[\w.]+"
MODULE_URN = re.compile(rf"{_AUTH}module/{_ID}/{_NAME}", re.ASCII)
FIELD_URN = re.compile(rf"{_AUTH}field/{_ID}/{_NAME}/{_NAME}", re.ASCII)
ANY_URN = re.compile(_AUTH)


class Modules(Mapping[str, ModuleInfo]):
    """The modules and plugins the server has announced, kept current in the
    background. Keys are URNs; a short name (a URN's last segment, "eeg") that
    names exactly one module is accepted too. The first look-up waits (at most
    the session's timeout) until the announcements made at connection are in."""

    def __init__(self, settle: Callable[[], None] = lambda: None,
                 end_reason: Callable[[], str | None] = lambda: None) -> None:
        self._by_urn: dict[str, ModuleInfo] = {}
        self._settle_with = settle
        self._end_reason = end_reason

    def _settle(self) -> None:
        # A mapping answers with what it has: a connection that failed shows as fewer modules here
        # and as ConnectionClosed from the calls that need it.
        try:
            self._settle_with()
        except (SessionError, TimeoutError):
            pass

    def _add(self, item: ModuleInfo) -> ModuleInfo | None:
        """Adds or replaces an announcement; returns the one it replaced."""
        # In place (a copy per module made one announcement of many modules quadratic): whatever
        # iterates takes a snapshot first (`_urns`), atomic under the interpreter lock.
        old = self._by_urn.get(item.urn)
        self._by_urn[item.urn] = item
        return old

    def _urns(self) -> list[str]:
        return list(self._by_urn)

    def _replace(self, by_urn: dict[str, ModuleInfo]) -> None:
        self._by_urn = dict(by_urn)

    def get_known(self, urn: str) -> ModuleInfo | None:
        """The announcement of a URN, without waiting for the first announcements."""
        return self._by_urn.get(urn)

    def matches(self, name: str) -> list[str]:
        """The URNs whose short name is `name`."""
        return [u for u in self._urns() if short_name(u) == name]

    def __getitem__(self, key: str) -> ModuleInfo:
        if key in self._by_urn:
            return self._by_urn[key]
        self._settle()
        by_urn = self._by_urn
        if key in by_urn:
            return by_urn[key]
        found = self.matches(key) if isinstance(key, str) else []
        if len(found) == 1:
            return by_urn[found[0]]
        if found:
            raise KeyError(f"{key!r} names several modules: {', '.join(found)}")
        raise KeyError(f"unknown module {key!r}; {self.describe()}")

    def __iter__(self) -> Iterator[str]:
        self._settle()
        return iter(self._urns())

    def __len__(self) -> int:
        self._settle()
        return len(self._by_urn)

    def describe(self) -> str:
        if not self._by_urn:
            reason = self._end_reason()
            return "no module has been announced" + (f" (the connection has ended: {reason})" if reason else "")
        return "known modules: " + ", ".join(f"{u} ({short_name(u)})" for u in self._urns())

    def __repr__(self) -> str:
        return f"Modules({self._urns()})"
