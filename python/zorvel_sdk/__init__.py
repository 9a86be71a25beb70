"""zorvel_sdk: connect Python programs to a Zorvel device server."""

from zorvel_sdk import _sdk

__all__ = ["_sdk"]
