"""
The live view
=============

``python -m zorvel_sdk.view --url ws://HOST:PORT`` (see :doc:`/cli/view`) serves
a page that shows every module on one scrolling time axis: numeric fields as
stacked traces, each with its own scale in the server's unit, events as marks,
and above them the connection's state, the measured rates, a display-only
high-pass and mains notch, pause, and a screenshot button. It needs the ``view``
extra.

.. image:: /view.png
   :alt: The live view of the simulated device server

From Python, :class:`zorvel_sdk.view.View` serves the same page from a session.
The page, its script and BokehJS come from the viewer's own server: it loads
nothing from elsewhere. By default it serves this machine only (127.0.0.1).
"""

# %%
import urllib.request

from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator
from zorvel_sdk.view import View

sim = Simulator().start_in_thread()
with Session(sim.url) as s:
    view = View(s, ["eeg", "events"], port=0).start()
    print(view.url.startswith("http://127.0.0.1:"))
    with urllib.request.urlopen(view.url, timeout=10) as page:
        print(page.status, page.headers["Content-Type"])
    view.stop()
sim.stop()
