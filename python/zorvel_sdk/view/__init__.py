"""A live view of a session's modules in the browser.

python -m zorvel_sdk.view --url ws://HOST:PORT [--modules eeg,motion] [--port 8050] [--host H]

or from Python:

>>> view = View(session).start()     # subscribes, serves the page
>>> print(view.url)                  # http://127.0.0.1:8050/
>>> view.stop()

The page shows every chosen module live on one scrolling time axis: numeric
fields as stacked traces with a scale per trace in the unit the server names
(a tensor field as one trace per element), events as marks on the time axis,
with the display filters (high-pass, mains notch) for voltage traces, a status
strip, pause, module choice and a screenshot button. The browser receives one
min/max pair per pixel column, whatever the sampling rate.

Served on 127.0.0.1 by default, to this machine only. With `host` (another
address, or "0.0.0.0" for every one) the address carries a random token and
requests without it are refused. Everything the page loads comes from this
server (BokehJS from the installed bokeh package).

Needs bokeh and scipy: pip install zorvel_sdk[view].
"""

from __future__ import annotations

import secrets
import socket
import threading
from typing import TYPE_CHECKING, Any, Callable, Iterable, Sequence

from zorvel_sdk import _tap
from zorvel_sdk._interface import SessionLike
from zorvel_sdk.samples import TIMESTAMP_KEY
from zorvel_sdk.view import _page
from zorvel_sdk.view._data import HIGH_PASS_HZ, NOTCH_HZ, Lane, Layout, Store
from zorvel_sdk.view._server import Server

if TYPE_CHECKING:
    from zorvel_sdk._core import SessionEvent

__all__ = ["View"]

DEFAULT_PORT = 8050
MAX_WINDOW = max(_page.WINDOWS)


def _require_extra() -> None:
    try:
        import bokeh  # noqa: F401
        import scipy.signal  # noqa: F401
    except ImportError as e:
        raise ImportError(f"the live view needs bokeh and scipy: pip install zorvel_sdk[view] ({e})") from e


class View(_tap.Worker):
    """Serves a live view of `modules` of `session` (short names or URNs; default:
    every announced module and plugin) until stop().

    `port`: 8050 by default, 0 for any free one. `host`: None serves this machine
    only (127.0.0.1, no token); an address serves it there, and then every request
    must carry the token in `url`. `window`: the seconds shown at first."""

    what = "view"

    def __init__(self, session: SessionLike, modules: Iterable[str] | None = None, *, port: int = DEFAULT_PORT,
                 host: str | None = None, window: float = 10.0):
        _require_extra()
        super().__init__(session, modules)
        if not 0 < window <= MAX_WINDOW:
            raise ValueError(f"window must be > 0 and <= {MAX_WINDOW:g} s, not {window!r}")
        self.host = host
        self.port = port
        self.window = float(window)
        self.token = None if host is None else secrets.token_urlsafe(32)
        self.layouts: list[Layout] = []
        self.stores: dict[str, Store] = {}  # by module URN
        self._origin_us: int | None = None
        self._server: Server | None = None
        self._serving: threading.Thread | None = None

    # -- lifecycle -------------------------------------------------------------------

    def start(self) -> View:
        chosen = self._choose_all()
        keys = _tap.group_names(chosen)
        self.layouts = [Layout.of(m, keys[m.urn]) for m in chosen]
        self.stores = {lay.urn: Store(lay, MAX_WINDOW + 5.0) for lay in self.layouts}
        # Listen first: a port in use fails here, before anything is subscribed.
        self._server = Server(self.host or "127.0.0.1", self.port, self.token, self)
        self.port = self._server.server_address[1]
        try:
            self._read_and_subscribe(chosen, self._on_data)
        except BaseException:
            self._server.server_close()
            self._server = None
            raise
        self._serving = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.2},
                                         name="zorvel-view", daemon=True)
        self._serving.start()
        return self

    def _choose_all(self) -> list[Any]:
        # Unlike the recorder and the bridge, the view shows plugins by default too.
        if self.names is None:
            modules = list(_tap.announced(self.session).values())
            if not modules:
                why = self.session.end_reason if self.session.closed else None
                raise ValueError(f"no module to view: {why or 'the server has announced none'}")
            return modules
        return self._choose()

    def stop(self) -> None:
        """Stops serving and reading. Idempotent."""
        server, self._server = self._server, None
        try:
            if self._tap is not None:
                self._tap.stop()
        finally:
            if server is not None:
                server.stopping.set()
                server.shutdown()
                server.server_close()

    @property
    def url(self) -> str:
        """The page's address (with its token when there is one)."""
        host = self.host or "127.0.0.1"
        if host in ("0.0.0.0", "::", ""):
            host = socket.gethostname()
        elif ":" in host:
            host = f"[{host}]"
        return f"http://{host}:{self.port}/" + (f"?token={self.token}" if self.token else "")

    # -- what the reading thread hands over ------------------------------------------------

    def _on_data(self, urn: str, data: dict[str, Any]) -> None:
        if self._origin_us is None:
            ts = data.get(TIMESTAMP_KEY)
            if ts is None or not len(ts):
                return
            self._origin_us = int(ts[0])
        self.stores[urn].add(data, self._origin_us)

    # -- what the server asks for ----------------------------------------------------------

    def page(self) -> str:
        return _page.page(self.session.url, self.token, self.window)

    def assets(self) -> dict[str, Any]:
        return _page.assets()

    def document(self) -> dict[str, Any]:
        return {"item": _page.document(self.layouts, self.window),
                "modules": [lay.describe() for lay in self.layouts]}

    def status(self) -> dict[str, Any]:
        """The status strip: the connection's state ("connected", "reconnecting" with why it was
        lost, "ended" with why), per module the measured and the nominal rate."""
        session = self.session
        closed = session.closed
        lost = None if closed else _lost(session.events)
        status: dict[str, Any] = {
            "state": "ended" if closed else "connected" if lost is None else "reconnecting",
            "reason": session.end_reason if closed else lost,
            "dropped": int(getattr(session, "dropped", 0) or 0),
            "modules": {lay.key: {"hz": round(store.measured_hz(), 1), "nominal_hz": lay.nominal_hz,
                                  "samples": store.count, "skipped": store.skipped}
                        for lay, store in ((lay, self.stores[lay.urn]) for lay in self.layouts)},
        }
        gaps = getattr(session, "gaps", None)  # a session that reconnects counts its gaps
        if gaps is not None:
            status["gaps"] = _count(gaps)
        return status

    @property
    def samples(self) -> dict[str, int]:
        """Samples received so far, per module URN."""
        return {urn: store.count for urn, store in self.stores.items()}

    def stream(self, query: dict[str, str]) -> Callable[[bool], dict[str, Any] | None]:
        """For one page: a function giving what is new (with the status when asked), or None."""
        width = _number(query, "width", 1000, 50, 8000, int)
        window = _number(query, "window", self.window, 0.5, MAX_WINDOW, float)
        high_pass = _choice(query, "hp", HIGH_PASS_HZ)
        notch = _choice(query, "notch", NOTCH_HZ)
        wanted = set(query["modules"].split(",")) if query.get("modules") else None
        lanes = {lay.key: Lane(self.stores[lay.urn], window, width, high_pass, notch) for lay in self.layouts
                 if wanted is None or lay.key in wanted}

        def poll(with_status: bool) -> dict[str, Any] | None:
            data = {key: m for key, lane in lanes.items() if (m := lane.poll()) is not None}
            if not data and not with_status:
                return None
            message: dict[str, Any] = {"data": data}
            if with_status:
                message["status"] = self.status()
            return message

        return poll


def _count(gaps: Any) -> int:
    if isinstance(gaps, int):
        return gaps
    try:
        return len(gaps)
    except TypeError:
        return 0


def _lost(events: Sequence[SessionEvent]) -> str | None:
    """Why the connection was lost, while the session is reconnecting (the last of its
    connection's events is a loss); None otherwise."""
    for event in reversed(events):
        if event.kind == "lost":
            return str(event.detail)
        if event.kind in ("reconnected", "gave up"):
            return None
    return None


def _number(query: dict[str, str], name: str, default: Any, low: float, high: float, kind: Any) -> Any:
    if name not in query:
        return default
    try:
        value = kind(query[name])
    except ValueError:
        raise ValueError(f"{name} must be a number, not {query[name]!r}") from None
    if not low <= value <= high:
        raise ValueError(f"{name} must be {low:g} to {high:g}, not {value}")
    return value


def _choice(query: dict[str, str], name: str, allowed: tuple[float, ...]) -> float:
    text = query.get(name, "off")
    if text in ("", "off", "0"):
        return 0.0
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if value not in allowed:
        raise ValueError(f"{name} must be off or one of {', '.join(f'{a:g}' for a in allowed)}, not {text!r}")
    return value
