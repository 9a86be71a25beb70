"""The live view at the simulator's full output: the viewer process's CPU (its session
and its server), the delay from a sample's arrival to its drawing, and the page's frames
per second in headless Chromium (counted with requestAnimationFrame).

    python bench/view.py [--seconds 10]
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def descendants(pid: int) -> list[int]:
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [k for k, parent in parents.items() if parent == p]
        out += kids
        todo += kids
    return out


def browser_cpu(driver_pid: int) -> float:
    """CPU seconds of every Chromium process under the driver (renderer, GPU, browser)."""
    total = 0.0
    for p in descendants(driver_pid):
        try:
            total += cpu_seconds(p)
        except OSError:
            pass
    return total


def start(args: list[str]) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def measure(seconds: float = 10.0) -> dict:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    sim_port, view_port = free_port(), free_port()
    sim = start(["zorvel_sdk.simulator", "--port", str(sim_port)])
    view = None
    driver = None
    try:
        assert sim.stdout is not None and "on ws://" in sim.stdout.readline()
        view = start(["zorvel_sdk.view", "--url", f"ws://127.0.0.1:{sim_port}", "--port", str(view_port)])
        assert view.stdout is not None
        line = view.stdout.readline()
        assert "open http://" in line, line + (view.stderr.read() if view.stderr else "")
        url = line.split("open ", 1)[1].strip()
        options = Options()
        options.binary_location = shutil.which("chromium") or "chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,1300"]:
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "chromedriver"), options=options)
        driver.set_script_timeout(seconds + 30)
        driver.get(url)
        deadline = time.monotonic() + 30
        while not driver.execute_script("return window.zorvelView && window.zorvelView.newest !== null"):
            assert time.monotonic() < deadline, "the page drew nothing"
            time.sleep(0.1)
        time.sleep(2.0)  # the first message carried the whole window: measure the steady stream
        driver.execute_script("window.zorvelView.delays.length = 0")
        driver_pid = driver.service.process.pid
        cpu0, t0, page0 = cpu_seconds(view.pid), time.monotonic(), browser_cpu(driver_pid)
        frames = driver.execute_async_script(f"""
            const done = arguments[arguments.length - 1];
            let n = 0; const start = performance.now();
            function count(now) {{ n++; if (now - start < {seconds * 1000}) requestAnimationFrame(count);
                                   else done([n, now - start]); }}
            requestAnimationFrame(count);""")
        cpu1, t1, page1 = cpu_seconds(view.pid), time.monotonic(), browser_cpu(driver_pid)
        delays = driver.execute_script("return window.zorvelView.delays")
        return {"cpu_percent": 100 * (cpu1 - cpu0) / (t1 - t0), "delay_p50_ms": 1000 * statistics.median(delays),
                "fps": frames[0] / (frames[1] / 1000), "delays": len(delays),
                # What a frame costs the browser whatever else runs on the machine: with a core
                # of its own, the page could keep 1000 / this many frames per second.
                "browser_ms_per_frame": 1000 * (page1 - page0) / max(1, frames[0]),
                "browser_cpu_percent": 100 * (page1 - page0) / (t1 - t0)}
    finally:
        if driver is not None:
            driver.quit()
        for p in (view, sim):
            if p is not None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=10.0)
    r = measure(p.parse_args().seconds)
    print(f"view: CPU {r['cpu_percent']:.1f}% of a core, arrival to drawing p50 {r['delay_p50_ms']:.0f} ms "
          f"({r['delays']} updates), {r['fps']:.1f} frames/s; browser CPU {r['browser_cpu_percent']:.0f}% of a "
          f"core, {r['browser_ms_per_frame']:.1f} ms per frame")


if __name__ == "__main__":
    main()
