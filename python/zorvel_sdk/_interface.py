"""What the recorder, the LSL bridge and the live view need of a session: a small typed
interface. `Session` provides it; so can a test's scripted stand-in."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable, Mapping, Protocol, Sequence

from zorvel_sdk import _sdk
from zorvel_sdk._names import ModuleInfo
from zorvel_sdk.events import Marker
from zorvel_sdk.samples import DataUpdate, Gap

if TYPE_CHECKING:
    from zorvel_sdk._core import SessionEvent


class DataReader(Protocol):
    """One reader of a session's data updates (`Session.iter_data()` gives one)."""

    def get(self, timeout: float | None) -> DataUpdate | None:
        """The next update, or None after `timeout` seconds; StopIteration at the end of the connection."""

    def close(self) -> None:
        """Stops reading."""


class SessionLike(Protocol):
    """The part of a `Session` that the recorder, the bridge and the view use."""

    @property
    def url(self) -> str: ...

    @property
    def modules(self) -> Mapping[str, ModuleInfo]: ...

    @property
    def end_reason(self) -> str | None: ...

    @property
    def closed(self) -> bool: ...

    @property
    def gaps(self) -> Sequence[Gap]: ...

    @property
    def events(self) -> Sequence[SessionEvent]:
        """What happened to the connection ("lost", "reconnected", "gave up", ...), oldest first."""

    def mark(self, text: str) -> Marker: ...

    def subscribe(self, module: str) -> Any: ...

    def list_devices(self) -> list[str]: ...

    def list_metadata(self) -> list[str]: ...

    def metadata_subscribe(self, module: str) -> Any: ...

    def iter_metadata(self, timeout: float | None = None) -> Iterable[_sdk.Metadata]: ...

    def iter_data(self) -> DataReader: ...
