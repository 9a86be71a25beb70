"""The command lines' TLS options (wss://), the same for each."""

import argparse
from typing import Any


def add_tls_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--cafile", metavar="F",
                        help="over wss://: the CA certificates (PEM) the server's must chain to, instead of the "
                             "system's trust store")
    parser.add_argument("--no-verify", action="store_true",
                        help="over wss://: take any certificate of the server (anyone on the way can then read and "
                             "change the data)")
    parser.add_argument("--certfile", metavar="F",
                        help="over wss://: the client's certificate (PEM, with its chain) for a server that asks for "
                             "one; its key too unless --keyfile names it (the key unencrypted)")
    parser.add_argument("--keyfile", metavar="F", help="over wss://: the client certificate's key (PEM, unencrypted)")


def tls_options(args: argparse.Namespace) -> dict[str, Any]:
    """Session's keyword arguments for the options given."""
    return {"cafile": args.cafile, "verify": not args.no_verify, "certfile": args.certfile, "keyfile": args.keyfile}
