"""What a session presents to get in: the client's certificate over TLS, the URL's credentials
and headers of the upgrade request; and the URL as it may be shown (never with credentials).
Everything is checked when the session is made, with a reason naming what is wrong."""

from __future__ import annotations

import os
import re
import ssl
from typing import Any, Mapping

# Headers the WebSocket handshake writes itself: one given again would break or change it.
HANDSHAKE_HEADERS = frozenset({"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                               "sec-websocket-extensions", "sec-websocket-protocol", "content-length",
                               "transfer-encoding"})
_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")


def is_tls(url: str) -> bool:
    return url.lower().startswith(("wss:", "https:"))


def _user_information_end(url: str) -> tuple[int, int]:
    """Where the authority of `url` starts, and where its user information ends (its '@'), or -1."""
    start = url.find("://")
    if start < 0:
        return -1, -1
    start += 3
    end = len(url)
    for c in "/?#":
        i = url.find(c, start)
        if 0 <= i < end:
            end = i
    return start, url.rfind("@", start, end)


def shown_url(url: str) -> str:
    """`url` without its user information."""
    start, at = _user_information_end(url)
    return url if at < 0 else url[:start] + url[at + 1:]


def has_credentials(url: str) -> bool:
    return _user_information_end(url)[1] >= 0


def file_of(name: str, path: Any) -> str | None:
    """An absolute path to an existing file, or None."""
    if path is None:
        return None
    if not isinstance(path, (str, os.PathLike)) or not isinstance(os.fspath(path), str):
        raise TypeError(f"{name} must be a path (str or os.PathLike), not {type(path).__name__}")
    absolute: str = os.path.abspath(os.fspath(path))
    if not os.path.isfile(absolute):
        raise FileNotFoundError(f"{name} {absolute!r} is not a file")
    return absolute


def tls_only(url: str, **given: Any) -> None:
    """Refuses TLS settings for a URL without TLS: they would be ignored."""
    for name, value in given.items():
        if value is not None and not is_tls(url):
            raise ValueError(f"{name} is for a server that speaks TLS, but the URL {shown_url(url)!r} is ws:// "
                             f"(use wss://)")


def client_certificate(url: str, certfile: Any, keyfile: Any, password: Any) -> dict[str, Any]:
    """The keyword arguments of the client's certificate for the native connection, once Python's
    own OpenSSL has read the certificate and its key (the same PEM files the connection reads)."""
    if certfile is None:
        if keyfile is not None or password is not None:
            raise ValueError(f"{'keyfile' if keyfile is not None else 'password'} needs a certfile")
        return {}
    tls_only(url, certfile=certfile)
    cert = file_of("certfile", certfile) or ""
    key = file_of("keyfile", keyfile)
    if password is not None and not isinstance(password, (str, bytes)):
        raise TypeError(f"password must be a str or bytes, not {type(password).__name__}")
    try:
        text = password.decode() if isinstance(password, bytes) else password
    except UnicodeDecodeError:
        raise ValueError("password must be text, or bytes in UTF-8") from None
    if text is not None and "\0" in text:
        raise ValueError("password must not hold a NUL character")
    secret = None if text is None else text.encode()
    try:
        # Never a prompt on the terminal: without a password an encrypted key is refused.
        ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_cert_chain(cert, key, password=lambda: secret or b"")
    except ssl.SSLError as e:
        shown = key or cert
        if "KEY_VALUES_MISMATCH" in str(e):
            raise ValueError(f"the key in {shown!r} is not the key of the certificate in {cert!r}") from None
        with open(shown, "rb") as f:
            encrypted = b"ENCRYPTED" in f.read(1 << 20)  # PKCS#8's BEGIN ENCRYPTED, or the old Proc-Type
        if encrypted:
            raise ValueError(f"the key in {shown!r} is encrypted, and the password is wrong or missing "
                             f"(password=)") from None
        raise ValueError(f"cannot use the certificate {cert!r} and its key {shown!r}: {e.reason or e}") from None
    return {"certfile": cert, "keyfile": key, "password": text}


def checked_headers(headers: Any, url: str) -> dict[str, str] | None:
    """Headers for the upgrade request; those the handshake owns are refused. Values are never
    shown in a reason (they may hold a token)."""
    if headers is None:
        return None
    if not isinstance(headers, Mapping):
        raise TypeError(f"headers must be a mapping of names to values, not {type(headers).__name__}")
    seen: set[str] = set()
    for name, value in headers.items():
        if not isinstance(name, str) or not isinstance(value, str):
            raise TypeError("headers must map str names to str values")
        if not _TOKEN.fullmatch(name):
            raise ValueError(f"{name!r} is not a header name")
        if any(c in value for c in "\r\n\0"):
            raise ValueError(f"the value of the header {name} must be one line")
        low = name.lower()
        if low in HANDSHAKE_HEADERS:
            raise ValueError(f"the header {name} belongs to the WebSocket handshake: the client writes it itself")
        if low == "authorization" and has_credentials(url):
            raise ValueError("the URL's credentials are sent as the Authorization header: give them there or in "
                             "headers, not both")
        if low in seen:
            raise ValueError(f"the header {name} is given twice")
        seen.add(low)
    return dict(headers)
