"""python -m zorvel_sdk.simulator --port 8765: run the simulated device server."""

import argparse
import asyncio

from zorvel_sdk.simulator.server import Simulator


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.simulator", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    args = parser.parse_args()

    async def serve():
        sim = Simulator(args.host, args.port)
        await sim.start()
        print(f"simulated device server on {sim.url}", flush=True)
        await asyncio.Event().wait()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
