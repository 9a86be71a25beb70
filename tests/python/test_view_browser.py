"""The live view in a real browser: Debian's chromium, headless, driven by Selenium.

ZORVEL_VIEW_SCREENSHOT=PATH keeps the page's screenshot there (docs/view.png is one)."""

import os
import shutil
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from zorvel_sdk import Session
from zorvel_sdk.simulator import Simulator

pytest.importorskip("bokeh")
pytest.importorskip("scipy")
pytest.importorskip("aiohttp")
webdriver = pytest.importorskip("selenium.webdriver")

from zorvel_sdk.view import View  # noqa: E402

pytestmark = pytest.mark.long

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
if CHROMIUM is None or CHROMEDRIVER is None:
    pytest.skip("needs Debian's chromium and chromium-driver (scripts/install-deps)", allow_module_level=True)


def wait_for(driver, script, timeout=20.0, what=""):
    """Polls `script` in the page until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script(script)
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what or script}"
        time.sleep(0.1)


def browser():
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = CHROMIUM
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,1300",
              "--disable-extensions", "--no-first-run", "--disable-background-networking"]:
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


@pytest.fixture
def live():
    sim = Simulator().start_in_thread()
    session = Session(sim.url)
    view = View(session, port=0).start()
    driver = browser()
    try:
        yield sim, view, driver
    finally:
        driver.quit()
        view.stop()
        session.close()
        sim.stop()


def newest(driver):
    return driver.execute_script("return window.zorvelView.newest")


def test_the_page_shows_every_module_moving_and_loads_nothing_from_elsewhere(live):
    sim, view, driver = live
    driver.get(view.url)
    wait_for(driver, "return window.zorvelView && window.zorvelView.newest !== null", what="the first drawing")
    boxes = driver.execute_script("return [...document.querySelectorAll('#modules input')].map(b => b.value)")
    assert boxes == ["eeg", "motion", "orientation", "events", "eeg.bandpass"]
    # Each module's status says it arrives at its rate (the plugin announces none: measured only).
    rates = wait_for(driver, """const r = [...document.querySelectorAll('#rates .rate')].map(e => e.textContent);
                                return r.length == 5 && !r.some(t => / 0\\.0 /.test(t)) && r""", what="the rates")
    assert rates[0].startswith("eeg ") and rates[0].endswith(" / 250 Hz") and rates[4].endswith(" Hz"), rates
    plots = driver.find_element("id", "plots")
    time.sleep(1.0)
    first, t1 = plots.screenshot_as_png, newest(driver)
    time.sleep(1.0)
    second, t2 = plots.screenshot_as_png, newest(driver)
    assert first != second and t2 > t1 + 0.5
    assert driver.find_element("id", "state").text == "connected"
    # Every trace is on screen with its scale, in the server's unit.
    labels = driver.execute_script("""return [...window.zorvelView.doc.get_model_by_name('yaxis:eeg')
                                              .major_label_overrides.values()]""")
    assert len(labels) == 8 and all(" ±" in t and t.endswith(" uV") for t in labels), labels
    host = urlsplit(view.url).netloc
    loaded = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    assert loaded and all(urlsplit(u).netloc == host for u in loaded if not u.startswith("data:")), loaded
    errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    assert errors == []
    keep = os.environ.get("ZORVEL_VIEW_SCREENSHOT")
    if keep:  # with the window full
        wait_for(driver, f"return window.zorvelView.newest > {view.window + 1}", view.window + 10, "a full window")
        driver.save_screenshot(str(Path(keep)))


def test_pause_filters_and_module_choice_act_on_the_page(live):
    sim, view, driver = live
    driver.get(view.url)
    wait_for(driver, "return window.zorvelView && window.zorvelView.newest !== null", what="the first drawing")
    driver.find_element("id", "pause").click()
    time.sleep(0.3)
    held = newest(driver)
    time.sleep(1.0)
    assert newest(driver) == held and driver.find_element("id", "pause").text == "Resume"
    driver.find_element("id", "pause").click()
    wait_for(driver, f"return window.zorvelView.newest > {held}", 5, "the page to move again")
    # A filter and a module choice open a new stream; the page keeps drawing what is chosen.
    from selenium.webdriver.support.ui import Select

    Select(driver.find_element("id", "highpass")).select_by_value("0.5")
    Select(driver.find_element("id", "notch")).select_by_value("50")
    driver.find_element("css selector", "#modules input[value='motion']").click()
    assert driver.execute_script("return window.zorvelView.doc.get_model_by_name('row:motion').visible") is False
    moved = newest(driver)
    wait_for(driver, f"return window.zorvelView.newest > {moved} + 0.5", 5, "the filtered traces to move")
    assert [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []


def test_the_page_shows_the_end_of_the_connection_and_why(live):
    sim, view, driver = live
    driver.get(view.url)
    wait_for(driver, "return window.zorvelView && window.zorvelView.newest !== null", what="the first drawing")
    sim.stop()
    ended = time.monotonic()
    text = wait_for(driver, """const s = document.getElementById('state');
                               return s.className == 'ended' && s.textContent""", 5, "the ended state")
    assert time.monotonic() - ended < 2.0
    assert text.startswith("ended: ") and len(text) > len("ended: ")


def test_served_to_other_machines_the_page_needs_its_token():
    sim = Simulator().start_in_thread()
    session = Session(sim.url)
    view = View(session, ["eeg"], port=0, host="127.0.0.1").start()
    driver = browser()
    try:
        driver.get(view.url.split("?")[0])
        assert "refused" in driver.find_element("tag name", "body").text
        driver.get(view.url)
        wait_for(driver, "return window.zorvelView && window.zorvelView.newest !== null", what="the first drawing")
    finally:
        driver.quit()
        view.stop()
        session.close()
        sim.stop()
