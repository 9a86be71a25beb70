"""The native core of zorvel_sdk: a WebSocket connection to a device server that
delivers what the server sends as Python objects on six Python queues."""

from collections.abc import Sequence
from typing import Any, Protocol, SupportsIndex, final

__all__ = [
    "Connection",
    "Response",
    "Request",
    "ClientMessage",
    "Field",
    "Subscription",
    "Module",
    "Plugin",
    "Metadata",
    "MetadataSubscription",
    "TavrenSerialNumbers",
    "text_message",
    "request_message",
    "connect_websocket",
    "deserialize_usb_meta",
    "deserialize_available_modules_from_metadata",
    "test",
]

class _GetQueue(Protocol):
    def get(self) -> Any: ...

class _PutQueue(Protocol):
    def put(self, item: Any, /) -> Any: ...

@final
class Connection:
    """The server's WebSocket URL and the six queues of one connection. Start it
    with connect_websocket(); end it by putting None on request_queue."""
    def __new__(
        cls,
        url: str,
        request_queue: _GetQueue,
        response_queue: _PutQueue,
        control_queue: Any,
        module_queue: _PutQueue,
        data_queue: _PutQueue,
        metadata_queue: _PutQueue,
    ) -> Connection: ...
    @property
    def url(self) -> str: ...
    @property
    def request_queue(self) -> Any: ...
    @property
    def response_queue(self) -> Any: ...
    @property
    def control_queue(self) -> Any: ...
    @property
    def module_queue(self) -> Any: ...
    @property
    def data_queue(self) -> Any: ...
    @property
    def metadata_queue(self) -> Any: ...
    @property
    def _end_reason(self) -> str | None: ...  # why the latest connection of it ended, in plain words
    @property
    def _arrival(self) -> float: ...  # in a data queue's put: when that update came off the socket (time.time())
    @property
    def _opened(self) -> bool: ...  # whether the server answered the upgrade (101) of its latest connection

@final
class Subscription:
    """A subscription to a module: its URN, the rate in microseconds (0: the
    module's own), the field URNs (empty: all) and whether to pre-subscribe."""
    def __new__(cls, urn: str, rate_us: SupportsIndex, field_urns: Sequence[str], pre_subscribe: bool) -> Subscription: ...
    @property
    def urn(self) -> str: ...
    @property
    def rate_us(self) -> int: ...
    @property
    def field_urns(self) -> list[str]: ...

@final
class MetadataSubscription:
    """A request for a module's metadata, by module URN."""
    def __new__(cls, urn: str) -> MetadataSubscription: ...
    @property
    def urn(self) -> str: ...

@final
class Request:
    """A request to the server: an id of your choice, the method name (Subscribe,
    ListDevices, ...) and the payload the method needs. Send it with request_message()."""
    def __new__(
        cls,
        request_id: Sequence[SupportsIndex],
        method: str,
        urn: str | None = None,
        sub: Subscription | None = None,
        meta: MetadataSubscription | None = None,
    ) -> Request: ...
    @property
    def request_id(self) -> list[int]: ...
    @property
    def method(self) -> str: ...
    @property
    def urn(self) -> str | None: ...
    @property
    def sub(self) -> Subscription | None: ...

@final
class ClientMessage:
    """A message ready for the request queue (from request_message() or text_message())."""

@final
class Response:
    """The answer to a request (request_id as sent) or to a hub command (the hub's
    UUID as request_id, the result in response_data)."""
    def __new__(
        cls,
        request_id: Sequence[SupportsIndex],
        success: bool,
        urn: str | None = None,
        failure_reason: str | None = None,
        subs: dict[str, Sequence[Subscription]] | None = None,
    ) -> Response: ...
    @property
    def request_id(self) -> list[int]: ...
    @property
    def success(self) -> bool: ...
    @property
    def urn(self) -> str | None: ...
    @property
    def failure_reason(self) -> str | None: ...
    @property
    def subs(self) -> dict[str, list[Subscription]] | None: ...
    @property
    def response_data(self) -> Any: ...
    @property
    def _packet(self) -> str | None: ...  # the command packet it came in; None for an answer to a request

@final
class Field:
    """One field of a module: URN, display name, units and dtype text
    ("Number(Float)", "Tensor(Double, [2, 3])", "Bytes")."""
    def __new__(cls, urn: str, name: str, units: str, dtype: str) -> Field: ...
    @property
    def urn(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def units(self) -> str: ...
    @property
    def dtype(self) -> str: ...

@final
class Module:
    """A module of a device, as announced: its URN, device URN, rate and fields."""
    def __new__(cls, urn: str, device_urn: str, rate_us: SupportsIndex, fields: Sequence[Field]) -> Module: ...
    @property
    def urn(self) -> str: ...
    @property
    def device_urn(self) -> str: ...
    @property
    def rate_us(self) -> int: ...
    @property
    def fields(self) -> list[Field]: ...

@final
class Plugin:
    """A plugin announced by the server: a module of its own with a configuration text."""
    @property
    def urn(self) -> str: ...
    @property
    def config(self) -> str: ...
    @property
    def fields(self) -> list[Field]: ...
    @property
    def device_urn(self) -> str: ...

@final
class Metadata:
    """A metadata blob of a module (msg: the bytes as a list of ints)."""
    @property
    def urn(self) -> str: ...
    @property
    def mime_type(self) -> str: ...
    @property
    def msg(self) -> list[int]: ...

@final
class TavrenSerialNumbers:
    """The hub's answer to the serial_numbers command."""
    @property
    def hub_serial_number(self) -> str: ...
    @property
    def follower_serial_numbers(self) -> list[str]: ...
    @property
    def module_serial_numbers(self) -> list[str]: ...
    @property
    def asic_serial_numbers(self) -> list[list[int]]: ...

def text_message(msg: str) -> ClientMessage:
    """A hub command (a text frame) for the request queue."""
def request_message(msg: Request) -> ClientMessage:
    """A request (a binary frame) for the request queue."""
def connect_websocket(connection: Connection) -> None:
    """Starts the connection's threads and returns at once. Its end shows as
    None on the response, module and data queues."""
def _connect_websocket(connection: Connection, keepalive: float | None, cafile: str | None, verify: bool | None,
                       certfile: str | None, keyfile: str | None, password: str | None,
                       headers: dict[str, str] | None) -> None:
    """Private to the package: connect_websocket with the package's own options.
    keepalive=K > 0 pings a server silent for K/2 seconds and ends the connection
    ("no answer from the server for K s") once it was silent for K. Over TLS
    (wss://): cafile names the CA certificates (PEM) the server's must chain to,
    instead of the system's; verify=False does not check the server's
    certificate at all (None: checked); certfile and keyfile (PEM; the key in
    certfile without one, encrypted with password if at all) are the client's
    certificate for a server that asks for one. headers are added to the
    upgrade request as they are (the package's layer checks them); the URL's
    user information goes as Authorization: Basic."""
def deserialize_usb_meta(msg: Sequence[SupportsIndex]) -> dict[str, Any]:
    """Decodes a USB metadata message."""
def deserialize_available_modules_from_metadata(msg: Sequence[SupportsIndex]) -> list[int]:
    """The available modules listed in a hub's source metadata block."""
def test() -> None:
    """Does nothing; checks that the module loads."""
