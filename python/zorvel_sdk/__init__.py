"""zorvel_sdk: connect Python programs to a Zorvel device server.

`zorvel_sdk._sdk` is the native core (queues in, queues out); `Session` is a
small Pythonic layer over it.
"""

from zorvel_sdk import _sdk
from zorvel_sdk.session import ConnectionClosed, RequestFailed, Session, SessionError

__version__ = "0.1.0"

TIMESTAMP_KEY = "urn:zorvel.net/field/timestamp"

__all__ = ["_sdk", "Session", "SessionError", "ConnectionClosed", "RequestFailed", "TIMESTAMP_KEY"]
