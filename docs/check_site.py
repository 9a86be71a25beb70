"""Opens the built site in headless Chromium (Debian's chromium and chromium-driver, driven by
Selenium) and checks what a reader gets: the landing page, an API page, a gallery page and a
search render with no console error, and every resource they load comes from the site's own
server on this machine. Run by `make docs` after the build:

    python docs/check_site.py docs/_build/html [--screenshot gallery.png]
"""

from __future__ import annotations

import argparse
import functools
import http.server
import shutil
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

PAGES = [
    ("index.html", "zorvel_sdk"),
    ("api/session.html", "Session"),
    ("auto_examples/plot_eeg_traces.html", "EEG traces"),
    ("auto_tutorials/plot_70_analysis_mne.html", "Analysis in MNE-Python"),
]
GALLERY = "auto_examples/index.html"


def browser():  # as tests/python/test_view_browser.py drives it
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = shutil.which("chromium") or "chromium"
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,1300",
              "--disable-extensions", "--no-first-run", "--disable-background-networking"]:
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


def wait_for(driver, script: str, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not (value := driver.execute_script(script)):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)
    return value


def check(driver, base: str, page: str, title: str) -> list[str]:
    """What is wrong with one page: console errors, resources from elsewhere, a missing title."""
    driver.get(base + page)
    wait_for(driver, "return document.readyState == 'complete'", 20, f"{page} to load")
    problems = []
    if title not in driver.title:
        problems.append(f"{page}: its title is {driver.title!r}, not one with {title!r}")
    host = urlsplit(base).netloc
    loaded = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    problems += [f"{page} loads {u} from elsewhere" for u in loaded
                 if not u.startswith("data:") and urlsplit(u).netloc != host]
    problems += [f"{page}: console {e['level']}: {e['message']}" for e in driver.get_log("browser")
                 if e["level"] in ("SEVERE", "WARNING")]
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("site", type=Path)
    parser.add_argument("--screenshot", type=Path, help="keep a screenshot of the gallery page here")
    args = parser.parse_args(argv)
    if not (args.site / "index.html").is_file():
        print(f"{args.site} holds no built site (make docs)", file=sys.stderr)
        return 1
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *a: object) -> None:
            pass

    handler = functools.partial(Quiet, directory=str(args.site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_port}/"
    driver = browser()
    try:
        problems = []
        for page, title in [*PAGES, (GALLERY, "Gallery")]:
            problems += check(driver, base, page, title)
        thumbnails = driver.execute_script("return [...document.images].filter(i => i.naturalWidth > 0).length")
        if thumbnails < 4:
            problems.append(f"the gallery shows {thumbnails} pictures, not one per example")
        if args.screenshot:
            driver.save_screenshot(str(args.screenshot))
        # The search runs in the page, from the index the build wrote: no server behind it.
        driver.get(base + "search.html?q=collect")
        hits = wait_for(driver, "return document.querySelectorAll('#search-results li').length", 20, "search hits")
        problems += [f"search: {p}" for p in check(driver, base, "search.html?q=collect", "Search")]
        print(f"the site: {len(PAGES) + 1} pages and a search ({hits} hits for 'collect') checked in Chromium")
    finally:
        driver.quit()
        server.shutdown()
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
