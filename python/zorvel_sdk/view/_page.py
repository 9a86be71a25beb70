"""The page: its HTML, and the plots as a Bokeh document (one figure per module,
all on one time axis) that the page's script fills with what the stream sends."""

from __future__ import annotations

import html
import json
from pathlib import Path
from typing import Any

from zorvel_sdk.view._data import HIGH_PASS_HZ, NOTCH_HZ, Layout

STATIC = Path(__file__).resolve().parent / "static"
# Ten distinguishable colours, dark enough on white.
PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2", "#7f7f7f",
           "#bcbd22"]
WINDOWS = (2.0, 5.0, 10.0, 20.0, 30.0)
LABELS_PX = 150  # the width of the lanes' names and scales, left of every plot


def bokeh_js() -> Path:
    """BokehJS as the installed bokeh package ships it: the page loads nothing from elsewhere."""
    import bokeh

    return Path(bokeh.__file__).resolve().parent / "server" / "static" / "js" / "bokeh.min.js"


def assets() -> dict[str, tuple[Path, str]]:
    """The files the server hands out, by name: nothing outside this table is served."""
    return {"bokeh.min.js": (bokeh_js(), "text/javascript"),
            "view.js": (STATIC / "view.js", "text/javascript"),
            "view.css": (STATIC / "view.css", "text/css")}


def document(layouts: list[Layout], window: float) -> dict[str, Any]:
    """The plots as a Bokeh JSON item. Model names the script looks up: `x` (the shared
    time range), `events` (event marks), `src:KEY` (a multi-line: `xs`, `ys`, one `color` per trace), `fig:KEY`, `row:KEY` (the
    figure with its labels) and `yaxis:KEY` per module."""
    from bokeh.embed import json_item
    from bokeh.layouts import column, row
    from bokeh.models import ColumnDataSource, FixedTicker, Range1d
    from bokeh.plotting import figure

    x_range = Range1d(start=-window, end=0, name="x")
    events = ColumnDataSource({"x": [], "y": [], "label": []}, name="events")
    plain: dict[str, Any] = dict(tools="", toolbar_location=None, output_backend="canvas", min_border_top=6,
                                 min_border_bottom=6)

    def labels_beside(fig: Any, name: str = "") -> Any:
        # The lanes' names and scales in a figure of their own, which the scroll leaves alone:
        # an axis in the scrolling figure would be measured and painted again at every step.
        side = figure(width=LABELS_PX, height=fig.height, x_range=Range1d(start=0, end=1), y_range=fig.y_range,
                      outline_line_color=None, min_border_left=0, min_border_right=0, **plain)
        side.xaxis.visible = False
        side.grid.visible = False
        # The module's name along the lanes' names: a title in the scrolling figure would be painted
        # again at every step.
        side.yaxis.axis_label = name
        side.yaxis.axis_label_text_font_style = "bold"
        side.yaxis.ticker = FixedTicker(ticks=[])
        side.yaxis.axis_line_color = side.yaxis.major_tick_line_color = side.yaxis.minor_tick_line_color = None
        side.scatter(x=[], y=[])  # a figure needs a renderer
        return side

    rows = []
    for lay in layouts:
        if lay.kind == "signal":
            n = lay.channels
            # One multi-line per module: one renderer to update per frame, not one per trace.
            source = ColumnDataSource({"xs": [[]] * n, "ys": [[]] * n,
                                       "color": [PALETTE[i % len(PALETTE)] for i in range(n)]},
                                      name=f"src:{lay.key}")
            fig = figure(name=f"fig:{lay.key}", height=min(540, 30 + 34 * n),
                         sizing_mode="stretch_width", x_range=x_range, y_range=Range1d(start=-0.6, end=n - 0.4),
                         **plain)
            fig.segment(x0="x", x1="x", y0=-0.6, y1=n - 0.4, source=events, line_color="#c03", line_dash="dashed",
                        line_alpha=0.7)
            fig.multi_line("xs", "ys", source=source, line_width=1, line_color="color")
            side = labels_beside(fig, lay.key)
            axis = side.yaxis[0]
            axis.name = f"yaxis:{lay.key}"
            axis.ticker = FixedTicker(ticks=list(range(n)))
            axis.major_label_overrides = {n - 1 - i: label for i, label in enumerate(lay.labels)}
        else:
            fig = figure(name=f"fig:{lay.key}", height=70, sizing_mode="stretch_width",
                         x_range=x_range, y_range=Range1d(start=-0.5, end=1.8), **plain)
            fig.segment(x0="x", x1="x", y0=-0.5, y1="y", source=events, line_color="#c03")
            fig.text(x="x", y="y", text="label", source=events, text_font_size="10px", x_offset=3,
                     text_baseline="middle")
            side = labels_beside(fig, lay.key)
        # One time axis, below all, for the same reason.
        fig.axis.visible = False
        fig.ygrid.visible = False
        fig.min_border_left = fig.min_border_right = 0
        rows.append(row([side, fig], name=f"row:{lay.key}", sizing_mode="stretch_width"))
    axis = figure(name="axis", height=50, sizing_mode="stretch_width", x_range=x_range,
                  y_range=Range1d(start=0, end=1), outline_line_color=None, **dict(plain, min_border_top=0))
    axis.yaxis.visible = False
    axis.grid.visible = False
    axis.xaxis.axis_label = "time (s)"
    axis.min_border_left = axis.min_border_right = 0
    axis.scatter(x=[], y=[])
    rows.append(row([labels_beside(axis), axis], sizing_mode="stretch_width"))
    return dict(json_item(column(rows, sizing_mode="stretch_width")))


def page(url: str, token: str | None, window: float) -> str:
    """The HTML of the page; its script reads its settings from the `zorvel-view` element."""
    q = f"?token={token}" if token else ""
    settings = json.dumps({"server": url, "window": window, "windows": WINDOWS, "high_pass": HIGH_PASS_HZ,
                           "notch": NOTCH_HZ, "labels_px": LABELS_PX})
    # Script text is not HTML: these escapes keep a "</script>" in the server's URL from ending it.
    settings = settings.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>zorvel_sdk view: {html.escape(url)}</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="static/view.css{q}">
<script src="static/bokeh.min.js{q}"></script>
<script id="zorvel-view" type="application/json">{settings}</script>
</head>
<body>
<header>
  <div id="state" class="connecting">connecting</div>
  <div id="server"></div>
  <div id="newest"></div>
</header>
<div id="controls">
  <span id="modules"></span>
  <label>window <select id="window"></select></label>
  <label>high-pass <select id="highpass"></select></label>
  <label>notch <select id="notch"></select></label>
  <button id="pause" type="button">Pause</button>
  <button id="screenshot" type="button">Screenshot</button>
</div>
<div id="rates"></div>
<div id="plots"></div>
<script src="static/view.js{q}"></script>
</body>
</html>
"""
