"""python -m zorvel_sdk.simulator [--port 8765] [--replay FILE.h5 [--speed 1.0] [--loop]]
[--clock-offset S] [--clock-drift-ppm P] [--clock-epoch EPOCH] [--jitter-ms MS]
[--stall-every S --stall-for S] [--montage standard_1020] [--certfile F [--keyfile F] [--client-ca F]]: run the
simulated device server, or serve a recording made with zorvel_sdk.record."""

import argparse
import asyncio
import errno
import math
import signal
import sys

from zorvel_sdk.simulator.server import MONTAGES, Simulator


DEFAULT_PORT = 8765


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.simulator", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, help=f"port to listen on, 0 for any free one (default {DEFAULT_PORT}, "
                                                 f"or a free one when {DEFAULT_PORT} is taken)")
    parser.add_argument("--replay", metavar="FILE.h5", help="serve this recording instead of the simulated device")
    parser.add_argument("--speed", type=float, default=1.0, help="replay this many times faster (default 1.0)")
    parser.add_argument("--loop", action="store_true", help="replay the recording again and again")
    parser.add_argument("--clock-offset", type=float, default=0.0, metavar="S",
                        help="the device's clock runs S seconds ahead of the host's (default 0)")
    parser.add_argument("--clock-drift-ppm", type=float, default=0.0, metavar="P",
                        help="the device's clock runs fast by P parts per million (default 0)")
    parser.add_argument("--clock-epoch", type=float, metavar="EPOCH",
                        help="the host time (seconds since 1970) from which the drift counts (default: when the "
                             "simulator starts); the epoch a simulator prints, given to the next one, continues "
                             "its device clock")
    parser.add_argument("--jitter-ms", type=float, default=0.0, metavar="MS",
                        help="hold each data update back a random 0 to MS milliseconds (default 0)")
    parser.add_argument("--stall-every", type=float, metavar="S",
                        help="every S seconds, stall: send nothing for --stall-for seconds, then the backlog at once")
    parser.add_argument("--stall-for", type=float, metavar="S", help="how long each stall lasts, in seconds")
    parser.add_argument("--montage", choices=list(MONTAGES),
                        help="name the EEG channels by their electrodes in this montage (default ch0 to ch7)")
    parser.add_argument("--certfile", metavar="F",
                        help="serve over TLS (wss://) with this certificate (PEM, with its chain; the key too "
                             "unless --keyfile names it)")
    parser.add_argument("--keyfile", metavar="F", help="the certificate's private key (PEM)")
    parser.add_argument("--client-ca", metavar="F",
                        help="with --certfile: require a client certificate signed by one of these CA "
                             "certificates (PEM)")
    args = parser.parse_args(argv)
    if args.speed <= 0:
        parser.error("--speed must be positive")
    if args.port is not None and not 0 <= args.port <= 65535:
        print(f"{parser.prog}: --port must be 0 to 65535 (0: any free port), not {args.port}", file=sys.stderr)
        return 2
    if (args.stall_every is None) != (args.stall_for is None):
        parser.error("--stall-every and --stall-for go together")
    if args.stall_every is not None and not (0 < args.stall_every < math.inf and 0 < args.stall_for < math.inf):
        parser.error("--stall-every and --stall-for must be positive")
    if args.montage and args.replay:
        parser.error("--montage names the simulated device's channels: a replay keeps the recorded ones")
    port = DEFAULT_PORT if args.port is None else args.port
    clock = dict(clock_offset=args.clock_offset, clock_drift_ppm=args.clock_drift_ppm, jitter_ms=args.jitter_ms,
                 clock_epoch=args.clock_epoch)
    try:
        Simulator(args.host, port, [], **clock)
    except ValueError as e:  # named as the options are
        parser.error(str(e).replace(str(e).split()[0], "--" + str(e).split()[0].replace("_", "-"), 1))
    try:
        Simulator(args.host, port, [], certfile=args.certfile, keyfile=args.keyfile, client_ca=args.client_ca)
    except ValueError as e:
        parser.error(str(e).replace("keyfile", "--keyfile").replace("certfile", "--certfile")
                     .replace("client_ca", "--client-ca"))
    except OSError as e:  # ssl.SSLError too: unreadable, or not a certificate and its key
        print(f"{parser.prog}: cannot use the certificate {args.certfile}: {e}", file=sys.stderr)
        return 1

    try:
        modules = None
        if args.replay:
            from zorvel_sdk.simulator.replay import replay_modules

            modules = replay_modules(args.replay, args.speed, args.loop)
    except Exception as e:  # whatever is wrong with the file: one line, not a traceback
        print(f"{parser.prog}: cannot replay {args.replay}: {str(e) or type(e).__name__}", file=sys.stderr)
        return 1
    tls = dict(certfile=args.certfile, keyfile=args.keyfile, client_ca=args.client_ca)
    sim = (Simulator(args.host, port, **clock, **tls, montage=args.montage) if modules is None
           else Simulator(args.host, port, modules, **clock, **tls))

    async def stalls(every: float, seconds: float) -> None:
        while True:
            await asyncio.sleep(every)
            print(f"stall: sending nothing for {seconds:g} s", flush=True)
            sim.stall(seconds)

    async def serve() -> None:
        try:
            await sim.start()
        except OSError as e:
            # The default port taken (say, by a simulator and a replay started together):
            # another free one, told on the line with the URL. A port asked for is kept to.
            if args.port is not None or e.errno != errno.EADDRINUSE:
                raise
            sim.port = 0
            await sim.start()
            print(f"port {DEFAULT_PORT} is in use: listening on port {sim.port} instead", flush=True)
        what = f"replay of {args.replay}" if args.replay else "simulated device server"
        print(f"{what} on {sim.url}", flush=True)
        if args.replay:  # a replay keeps the recorded timestamps: no clock of its own to tell
            print(f"device clock: the recording's timestamps, paced at {args.speed:g}x, jitter {sim.jitter_ms:g} ms",
                  flush=True)
        else:
            print(f"device clock: epoch {sim.clock_epoch!r}, offset {sim.clock_offset:g} s, "
                  f"drift {sim.clock_drift_ppm:g} ppm, jitter {sim.jitter_ms:g} ms", flush=True)
        if args.stall_every:
            asyncio.get_running_loop().create_task(stalls(args.stall_every, args.stall_for))
        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            asyncio.get_running_loop().add_signal_handler(sig, stop.set)
        await stop.wait()
        await sim.close()

    try:
        asyncio.run(serve())
    except OSError as e:
        # The usual case: the port asked for is taken. One line, not a traceback.
        hint = " (--port 0 picks a free one)" if e.errno == errno.EADDRINUSE else ""
        print(f"{parser.prog}: cannot listen on {args.host}:{port}: {e.strerror or e}{hint}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # before the handlers were in place
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
