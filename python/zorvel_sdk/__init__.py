"""zorvel_sdk: connect Python programs to a Zorvel device server.

`zorvel_sdk._sdk` is the native core (queues in, queues out); `Session` and
`AsyncSession` are the Pythonic layer over it.
"""

from zorvel_sdk import _sdk
from zorvel_sdk._core import SessionEvent
from zorvel_sdk._names import ModuleInfo, Modules
from zorvel_sdk.aio import AsyncSession
from zorvel_sdk.clock import DeviceClock
from zorvel_sdk.errors import (CommandFailed, ConnectionClosed, ConnectionLost, DamagedRecording, ForkedSession,
                               RequestFailed, SessionError)
from zorvel_sdk.events import CommandRecord, Marker
from zorvel_sdk.hub import HubVersion
from zorvel_sdk.samples import TIMESTAMP_KEY, Buffer, DataDict, DataUpdate, Gap, Samples
from zorvel_sdk.session import Session
from zorvel_sdk.recording import Recording, load

__version__ = "0.1.0"

__all__ = ["_sdk", "Session", "AsyncSession", "SessionError", "ConnectionClosed", "ConnectionLost", "ForkedSession",
           "RequestFailed", "CommandFailed", "HubVersion", "TIMESTAMP_KEY", "Samples", "Buffer", "Modules", "ModuleInfo",
           "DataDict", "DataUpdate", "DeviceClock", "Marker", "CommandRecord", "Recording", "load",
           "DamagedRecording", "Gap", "SessionEvent", "__version__"]
