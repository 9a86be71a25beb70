"""python -m zorvel_sdk.view --url ws://HOST:PORT [--modules eeg,motion] [--port 8050] [--host H]"""

from __future__ import annotations

import argparse
import sys

from zorvel_sdk import _tap
from zorvel_sdk._tls_args import add_tls_arguments


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvel_sdk.view",
                                     description="Show a device server's modules live in the browser.")
    parser.add_argument("--url", required=True, help="device server URL, ws://HOST:PORT (wss:// over TLS)")
    add_tls_arguments(parser)
    parser.add_argument("--modules", help="comma-separated module names or URNs (default: every module and plugin)")
    parser.add_argument("--port", type=int, default=8050, help="the page's port (default 8050; 0: any free one)")
    parser.add_argument("--host", help="serve other machines on this address (0.0.0.0: every one); the page's "
                                       "address then carries a token. Default: this machine only (127.0.0.1)")
    parser.add_argument("--window", type=float, default=10.0, help="seconds shown at first (default 10)")
    parser.add_argument("--no-reconnect", action="store_true",
                        help="show the connection as ended when it is lost (default: reconnect, for up to a minute "
                             "each time; the page says so meanwhile, and the plots show the stretch lost)")
    args = parser.parse_args(argv)
    try:
        from zorvel_sdk.view import View, _require_extra

        _require_extra()
    except ImportError as e:
        print(f"{parser.prog}: {e}", file=sys.stderr)
        return 2
    names = _tap.module_names(args)
    session = _tap.open_session(parser.prog, args)
    if session is None:
        return 1
    with session:
        try:
            view = View(session, names, port=args.port, host=args.host, window=args.window).start()
        except OSError as e:
            print(f"{parser.prog}: cannot serve on {args.host or '127.0.0.1'}:{args.port}: {e.strerror or e}",
                  file=sys.stderr)
            return 1
        except Exception as e:
            print(f"{parser.prog}: {e}", file=sys.stderr)
            return 1
        print(f"live view of {session.url}: open {view.url}", flush=True)
        if args.host is not None:
            print("(the address carries this view's token: share it only with those who may see the data)",
                  flush=True)
        # The page stays up after the connection ends: it shows why it ended.
        code = _tap.run(parser.prog, view, stay_up="the page stays up until Ctrl-C")
        print("viewed " + ", ".join(f"{_tap.short_name(u)} {n}" for u, n in view.samples.items()) + " samples")
    return code


if __name__ == "__main__":
    sys.exit(main())
