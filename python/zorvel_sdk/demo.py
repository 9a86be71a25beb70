"""Connects to a device server and prints what arrives, until the end signal or a time limit."""

from __future__ import annotations

import argparse
import queue
import sys
import time

from zorvel_sdk import _sdk


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.demo", description=__doc__)
    parser.add_argument("--url", default="ws://127.0.0.1:8765", help="device server URL (ws://HOST:PORT)")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to listen")
    args = parser.parse_args(argv)

    requests, responses, control, modules, data, metadata = (queue.Queue() for _ in range(6))
    conn = _sdk.Connection(args.url, requests, responses, control, modules, data, metadata)
    print(f"connecting to {args.url}")
    _sdk.connect_websocket(conn)
    deadline = time.monotonic() + args.seconds
    ended = False
    while not ended and time.monotonic() < deadline:
        for name, q in (("response", responses), ("module", modules), ("data", data), ("metadata", metadata)):
            try:
                item = q.get(timeout=0.05)
            except queue.Empty:
                continue
            if item is None:
                print(f"{name} queue: end of connection")
                ended = True
                break
            print(f"{name} queue: {item!r}")
    if not ended:
        requests.put(None)
        responses.get(timeout=10)
        print("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
