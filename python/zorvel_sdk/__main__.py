"""python -m zorvel_sdk: the package's command-line tools, each a module of its own."""

from __future__ import annotations

import sys

TOOLS = [
    ("demo", "a simulated device, streamed, checked for loss and plotted"),
    ("simulator", "a simulated device server (--port 8765), or a recording served again (--replay FILE)"),
    ("record", "record a server's modules to HDF5: --url ws://HOST:PORT out.h5 [--seconds S]"),
    ("lsl", "publish a server's modules on Lab Streaming Layer: --url ws://HOST:PORT"),
    ("view", "watch a server's modules live in the browser: --url ws://HOST:PORT"),
]


def main() -> int:
    from zorvel_sdk import __version__

    print(f"zorvel_sdk {__version__}: run one of its tools (each takes --help):")
    for name, what in TOOLS:
        print(f"  python -m zorvel_sdk.{name:<10} {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
