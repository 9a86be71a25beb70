"""
TLS (wss://)
============

Over ``wss://`` the client checks the server's certificate: it must chain to a
certificate of the system's trust store (or of the PEM file ``cafile``) and name
the URL's host. To try it, make a certificate for this machine with ``openssl``
and serve the simulator with it (on the command line: ``python -m
zorvel_sdk.simulator --certfile cert.pem --keyfile key.pem``).
"""

# %%
import subprocess
import tempfile

from zorvel_sdk import ConnectionClosed, Session
from zorvel_sdk.simulator import Simulator

folder = tempfile.mkdtemp()
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "30",
                "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem"], check=True, capture_output=True)
sim = Simulator(certfile=folder + "/cert.pem", keyfile=folder + "/key.pem").start_in_thread()
print(sim.url)  # wss://127.0.0.1:PORT
url = sim.url.replace("127.0.0.1", "localhost")

# %%
# The certificate is its own issuer: no trust store has it, so the handshake
# fails and says why.
try:
    Session(url)
except ConnectionClosed as e:
    print(e.reason)

# %%
# ``cafile`` names the certificates to trust instead (a lab's own CA, or here
# the certificate itself):
with Session(url, cafile=folder + "/cert.pem") as s:
    print(s.list_devices())

# %%
# ``verify=False`` takes any certificate: the data is still encrypted, but
# anyone on the way can pose as the server; each connection made so logs a
# WARNING.
with Session(url, verify=False) as s:
    print(len(s.collect("eeg", samples=10)))
sim.stop()

# %%
# A ``wss://`` URL for a server that speaks plain WebSocket gets no TLS
# handshake back: the session ends with the reason.
sim = Simulator().start_in_thread()
try:
    Session(sim.url.replace("ws://", "wss://"))
except ConnectionClosed as e:
    print(e.reason)
sim.stop()
