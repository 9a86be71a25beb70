"""What the zorvel_sdk site adds to Sphinx.

`runblock`: a code block that the build runs, shown with what it printed. Python
blocks run in a fresh interpreter; console blocks run each `$ ` line in a shell,
`{url}` standing for a simulated device server started for the block. A block
that fails (exit status, or more time than `:timeout:`) fails the build, so no
example on the site can drift from the code.

The API reference of the native core is read from its type stubs (`_sdk.pyi`):
once the gallery has run, `zorvel_sdk._sdk` is the stub module while the pages
are read, and the extension again afterwards.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.application import Sphinx
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

ROOT = Path(__file__).resolve().parents[2]


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), *filter(None, [env.get("PYTHONPATH")])])
    env.setdefault("LSLAPICFG", str(ROOT / "tests" / "lsl-loopback.cfg"))
    env["MPLBACKEND"] = "Agg"
    env["COLUMNS"] = "100"  # --help text wrapped as on a terminal of this width
    return env


def _signals_as_from_a_terminal() -> None:
    """In a command's process before it starts: the stop signals as a terminal gives them. The
    tools keep a signal ignored that was ignored when they started (as SIGINT is for a build
    started in the background of a script), and Ctrl-C would then never end a block."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


class SimulatedServer:
    """`python -m zorvel_sdk.simulator --port 0` for one block: its URL from its first line."""

    def __init__(self, cwd: str, env: dict[str, str]):
        self.process = subprocess.Popen([sys.executable, "-m", "zorvel_sdk.simulator", "--port", "0"], cwd=cwd,
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        preexec_fn=_signals_as_from_a_terminal)
        assert self.process.stdout is not None
        deadline = time.monotonic() + 20
        self.url = ""
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            if "ws://" in line:
                self.url = "ws://" + line.split("ws://", 1)[1].split()[0]
                break
        if not self.url:
            self.stop()
            raise ExtensionError("the simulator did not say its URL")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class RunBlock(SphinxDirective):
    """Runs its content while the page is built; shows the code and its output."""

    has_content = True
    option_spec = {
        "language": directives.unchanged,  # python (default) or console
        "simulator": directives.flag,  # console: start a simulator, {url} names it
        "timeout": directives.positive_int,  # seconds a command may take (default 60)
        "interrupt-after": directives.positive_int,  # console: Ctrl-C the last command this long after it is up
        "hide-output": directives.flag,
        "hide-code": directives.flag,
        "max-lines": directives.positive_int,  # show at most this many lines of output
    }

    def run(self) -> list[nodes.Node]:
        language = self.options.get("language", "python")
        code = "\n".join(self.content)
        where = f"{self.env.docname}:{self.lineno}"
        with tempfile.TemporaryDirectory(prefix="zorvel-docs-") as cwd:
            if language == "python":
                shown, output = code, self._python(code, cwd, where)
            elif language == "console":
                shown, output = self._console(cwd, where)
            else:
                raise self.error(f"runblock: unknown language {language!r} (python or console)")
        limit = self.options.get("max-lines")
        lines = output.rstrip("\n").splitlines()
        if limit and len(lines) > limit:
            lines = [*lines[:limit], "..."]
        out: list[nodes.Node] = []
        if "hide-code" not in self.options:
            block = nodes.literal_block(shown, shown)
            block["language"] = "python" if language == "python" else "console"
            out.append(block)
        if lines and "hide-output" not in self.options:
            text = "\n".join(lines)
            printed = nodes.literal_block(text, text)
            printed["language"] = "none"
            printed["classes"].append("runblock-output")
            out.append(printed)
        return out

    def _run(self, args: list[str], cwd: str, where: str, env: dict[str, str], shell: bool = False,
             interrupt: int | None = None) -> str:
        """Runs one command; with `interrupt`, Ctrl-C reaches it that many seconds after its first
        line of output (once it is up, however long its start took)."""
        timeout = self.options.get("timeout", 60)
        process = subprocess.Popen(args if not shell else args[0], cwd=cwd, env=env, shell=shell, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=_signals_as_from_a_terminal)
        lines: list[str] = []
        first = threading.Event()

        def read() -> None:
            assert process.stdout is not None
            for line in process.stdout:
                lines.append(line)
                first.set()
            first.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            if interrupt:
                first.wait(timeout)
                time.sleep(interrupt)
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGINT)  # Ctrl-C reaches the whole command, as on a terminal
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise self.error(f"{where}: the block took more than {timeout} s") from None
        reader.join(10)
        output = "".join(lines)
        if process.returncode != 0:
            raise self.error(f"{where}: the block exited with status {process.returncode}:\n{output}")
        return output

    def _python(self, code: str, cwd: str, where: str) -> str:
        return self._run([sys.executable, "-c", code], cwd, where, environment(), interrupt=None)

    def _console(self, cwd: str, where: str) -> tuple[str, str]:
        env = environment()
        server = SimulatedServer(cwd, env) if "simulator" in self.options else None
        shown, output = [], []
        try:
            for i, line in enumerate(self.content):
                if not line.startswith("$ "):
                    raise self.error(f"{where}: a console runblock holds commands, each after '$ '")
                command = line[2:]
                shown.append(line)
                run = command.replace("{url}", server.url) if server else command
                run = run.replace("python ", f"{sys.executable} ", 1) if run.startswith("python ") else run
                last = i == len(self.content) - 1
                interrupt = self.options.get("interrupt-after") if last else None
                if interrupt and "|" not in run:
                    run = "exec " + run  # Ctrl-C goes to the tool itself, whose exit status counts
                output.append(self._run([run], cwd, where, env, shell=True, interrupt=interrupt))
        finally:
            if server is not None:
                server.stop()
        return "\n".join(shown), "".join(output)


def load_stubs() -> Any:
    """The native core's type stubs as a module (its classes and functions, with their docstrings)."""
    path = ROOT / "python" / "zorvel_sdk" / "_sdk.pyi"
    module = types.ModuleType("zorvel_sdk._sdk", None)
    module.__file__ = str(path)
    # A stub names classes before they are defined: its annotations stay unevaluated.
    source = "from __future__ import annotations\n" + path.read_text()
    exec(compile(source, str(path), "exec"), module.__dict__)
    return module


def stubs_in(app: Sphinx) -> None:
    app.zorvel_sdk_native = sys.modules.get("zorvel_sdk._sdk")  # type: ignore[attr-defined]
    sys.modules["zorvel_sdk._sdk"] = load_stubs()


def stubs_out(app: Sphinx, *args: Any) -> None:
    native = getattr(app, "zorvel_sdk_native", None)
    if native is not None:
        sys.modules["zorvel_sdk._sdk"] = native


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("runblock", RunBlock)
    # After the gallery (it runs its scripts when the builder starts, priority 500).
    app.connect("builder-inited", stubs_in, priority=900)
    app.connect("env-updated", stubs_out)
    app.connect("build-finished", stubs_out)
    return {"version": "1", "parallel_read_safe": False}


