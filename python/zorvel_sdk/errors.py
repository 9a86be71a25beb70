"""The errors of the session layer, in a module of their own so that every other
module (the core, its faces, the recorder and the bridge) can raise and catch
them without importing one another."""

from __future__ import annotations

from typing import Any


class SessionError(Exception):
    """Base class of the session's errors."""


class ConnectionClosed(SessionError):
    """The connection has ended (closed by us, by the server, or never opened); `reason` says why."""

    def __init__(self, message: str, reason: str | None = None):
        super().__init__(message)
        self.reason = reason
        # From collect: the samples that did arrive before the end (a Samples block).
        self.partial: Any = None


class ConnectionLost(ConnectionClosed):
    """The connection was lost while this call waited for its answer, and the session is
    reconnecting. The call was not answered; it may be retried once the session is back.
    (Whether the server acted on it before the loss cannot be known.)"""


class RequestFailed(SessionError):
    """The server answered a request with a failure."""

    def __init__(self, response: Any):
        super().__init__(response.failure_reason or "request failed")
        self.response = response


class CommandFailed(RequestFailed):
    """The hub answered a command with a failure; `command` is the command's text and
    `response` the hub's answer."""

    def __init__(self, command: str, response: Any, reason: str | None = None):
        super().__init__(response)
        self.command = command
        self.args = (f"hub command {command!r} failed: {reason or response.failure_reason or 'no reason given'}",)


class ForkedSession(SessionError):
    """A session was used in a process forked from the one that opened it: its connection's
    threads and socket stay with the parent. Open a new session in the child."""
