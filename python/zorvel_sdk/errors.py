"""The errors of the session layer, and of a recording read back, in a module of their
own so that every other module (the core, its faces, the recorder, the reader and the
bridge) can raise and catch them without importing one another."""

from __future__ import annotations

from typing import Any


class SessionError(Exception):
    """Base class of the session's errors."""


class ConnectionClosed(SessionError):
    """The connection has ended: closed by us, by the server, or never opened.

    Parameters
    ----------
    message : str
        The error's text.
    reason : str, optional
        Why the connection ended ("connection refused by 127.0.0.1:9", ...), as
        `Session.end_reason` keeps it.

    Attributes
    ----------
    reason : str or None
        As given.
    partial : Samples or None
        From `Session.collect`: the samples that did arrive before the end.
    """

    def __init__(self, message: str, reason: str | None = None):
        super().__init__(message)
        self.reason = reason
        # From collect: the samples that did arrive before the end (a Samples block).
        self.partial: Any = None


class ConnectionLost(ConnectionClosed):
    """The connection was lost while this call waited for its answer; the session reconnects.

    The call was not answered; it may be retried once the session is back (whether the server
    acted on it before the loss cannot be known). Parameters and attributes are those of
    `ConnectionClosed`.
    """


class RequestFailed(SessionError):
    """The server answered a request with a failure.

    Parameters
    ----------
    response : zorvel_sdk._sdk.Response
        The server's answer; its ``failure_reason`` is the error's text.

    Attributes
    ----------
    response : zorvel_sdk._sdk.Response
        As given.
    """

    def __init__(self, response: Any):
        super().__init__(response.failure_reason or "request failed")
        self.response = response


class CommandFailed(RequestFailed):
    """The hub answered a command with a failure ("hub command 'x' failed: REASON").

    Parameters
    ----------
    command : str
        The command's text.
    response : zorvel_sdk._sdk.Response
        The hub's answer.
    reason : str, optional
        The hub's reason, where it is not the answer's ``failure_reason``.

    Attributes
    ----------
    command : str
        As given.
    response : zorvel_sdk._sdk.Response
        As given.
    """

    def __init__(self, command: str, response: Any, reason: str | None = None):
        super().__init__(response)
        self.command = command
        self.args = (f"hub command {command!r} failed: {reason or response.failure_reason or 'no reason given'}",)


class ForkedSession(SessionError):
    """A session was used in a process forked from the one that opened it: its connection's
    threads and socket stay with the parent. Open a new session in the child."""


class DamagedRecording(ValueError):
    """A recording file whose content is not what its own layout declares.

    A dataset or an attribute missing, a type its data do not have, a size the file cannot
    hold. The text names the file and the damage ("out.h5 is damaged: module eeg has no column
    ch3").

    Parameters
    ----------
    path : str
        The file.
    what : str
        The damage.
    module : str, optional
        The module's name; None for what belongs to no module.

    Attributes
    ----------
    path, what, module
        As given.
    """


    def __init__(self, path: str, what: str, module: str | None = None):
        super().__init__(f"{path} is damaged: {what}")
        self.path = path
        self.what = what
        self.module = module

    def __reduce__(self) -> tuple[type, tuple[str, str, str | None]]:
        return type(self), (self.path, self.what, self.module)
