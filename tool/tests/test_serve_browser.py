#!/usr/bin/env python3
"""The page of `usbdaq serve` in a real browser: Debian's Chromium, headless,
driven by Selenium through chromium-driver, against `usbdaq --sim serve`.
What is checked is read from the page's own data (window.usbdaqPage) and its
table, not from the server. Screenshots go to SCREENSHOT_DIR for review.

Usage: test_serve_browser.py USBDAQ_BINARY USBDAQ_SIM SCREENSHOT_DIR [unittest arguments]
"""
import glob
import json
import math
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Served, clean_env  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

TOOL = SIM = SHOTS = None


def chromium_options(profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1300,900"]:
        options.add_argument(flag)
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False,
                                              "profile.default_content_setting_values.automatic_downloads": 1})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return options


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="usbdaq-browser-")
        cls.downloads = os.path.join(cls.scratch, "downloads")
        os.makedirs(cls.downloads)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                      options=chromium_options(os.path.join(cls.scratch, "profile"), cls.downloads))
        cls.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.served = None

    def tearDown(self):
        if self.served:
            self.served.stop()

    def open(self, *args, sim_options=None, command=None):
        if command is None:
            command = [TOOL, "--sim", *(["--sim-options", sim_options] if sim_options else []), "serve",
                       "--http", "127.0.0.1:0", *args]
        self.served = Served(command)
        self.driver.get(self.served.url)
        self.until(lambda: self.page("state") in ("live", "gone"), "the page connects")
        return self.served

    def page(self, expression):
        return self.driver.execute_script(f"return window.usbdaqPage.{expression};")

    def until(self, condition, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        self.fail(f"timed out waiting until {what}")

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, f"{name}.png"))

    def cell(self, row):
        """The value cell of a table row, read at once: every snapshot redraws the table."""
        return self.driver.execute_script(
            f"const c = document.querySelector('#{row} td:last-child'); return c ? c.textContent : null;")

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def test_chart_of_the_sine_has_its_period_and_amplitude(self):
        # Channel 3 of the virtual module: a 50 Hz sine of 2 V amplitude, at 1 kHz.
        self.open("3")
        self.until(lambda: self.page("received[3]") >= 3000, "3 s of channel 3 arrived", 15)
        s = self.page("series[3]")
        self.shot("sine")
        self.assertGreaterEqual(len(s["v"]), 2500)
        amplitude = (max(s["v"]) - min(s["v"])) / 2
        self.assertAlmostEqual(amplitude, 2.0, delta=0.01)
        self.assertAlmostEqual(sum(s["v"]) / len(s["v"]), 0.0, delta=0.05)
        # Upward zero crossings within a block, interpolated: one per period.
        crossings = []
        for i in range(1, len(s["v"])):
            if s["block"][i] == s["block"][i - 1] and s["v"][i - 1] < 0 <= s["v"][i]:
                f = -s["v"][i - 1] / (s["v"][i] - s["v"][i - 1])
                crossings.append((s["block"][i], s["t"][i - 1] + f * (s["t"][i] - s["t"][i - 1])))
        periods = [b[1] - a[1] for a, b in zip(crossings, crossings[1:]) if a[0] == b[0]]
        self.assertGreater(len(periods), 50)
        self.assertAlmostEqual(sum(periods) / len(periods), 0.020, delta=0.0002)
        # Every sample read is shown: the sequence numbers run on without a hole.
        self.assertEqual(self.page("gaps[3]"), 0)
        self.assertEqual(s["seq"], list(range(s["seq"][0], s["seq"][0] + len(s["seq"]))))
        # The y axis is the channel's range at its gain.
        self.assertEqual(self.driver.execute_script(
            "const y = Chart.getChart(document.querySelector('#chart-3 canvas')).options.scales.y; return [y.min, y.max];"),
            [-10, 10])
        # No script was refused by the page's policy, and none failed.
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_pause_stops_the_updates_and_resume_starts_them(self):
        self.open("2", "--gain", "2=2")
        self.until(lambda: self.page("received[2]") > 300, "samples arrive")
        self.driver.find_element(By.ID, "pause").click()
        self.assertEqual(self.page("state"), "paused")
        time.sleep(0.2)  # a redraw already due
        before = (self.page("updates"), self.page("received[2]"), self.page("series[2].seq.slice(-1)[0]"))
        time.sleep(1.0)
        self.shot("paused")
        self.assertEqual((self.page("updates"), self.page("received[2]"), self.page("series[2].seq.slice(-1)[0]")),
                         before)
        self.assertIn("paused", self.status())
        self.assertEqual(self.driver.find_element(By.ID, "pause").text, "Resume")
        self.driver.find_element(By.ID, "pause").click()
        self.until(lambda: self.page("received[2]") > before[1] + 300, "samples arrive again")
        self.assertGreater(self.page("updates"), before[0])
        self.assertEqual(self.page("gaps[2]"), 0)
        # Gain 2: the axis is ±5 V.
        self.assertEqual(self.driver.execute_script(
            "const y = Chart.getChart(document.querySelector('#chart-2 canvas')).options.scales.y; return [y.min, y.max];"),
            [-5, 5])

    def test_unplug_is_marked_and_the_page_says_so(self):
        self.open("3", sim_options="fault=vanish@ReadADCEx#8")
        self.until(lambda: self.page("state") == "gone", "the page says the module is gone")
        self.assertIn("gone", self.status())
        marks = self.page("marks")
        self.assertEqual([m["kind"] for m in marks if m["kind"] == "gone"], ["gone"])
        self.assertIn("DAQ_ErrLinkLost", [m for m in marks if m["kind"] == "gone"][0]["text"])
        time.sleep(0.3)
        self.shot("unplugged")
        code, _, err = self.served.stop()
        self.served = None
        self.assertEqual(code, 114, err)
        self.assertIn("DAQ_ErrLinkLost", err)

    def test_time_out_is_marked_and_the_chart_goes_on(self):
        # The third snapshot gets no answer: the library gives up after its 5 s.
        self.open("3", sim_options="fault=silence@ReadAll#3")
        self.until(lambda: any(m["kind"] == "timeout" for m in self.page("marks")), "a time-out is marked", 12)
        mark = [m for m in self.page("marks") if m["kind"] == "timeout"][0]
        self.assertIn("DAQ_ErrTimeout", mark["text"])
        self.until(lambda: (self.page("series[3].t.slice(-1)[0]") or 0) > mark["t"] + 0.5, "samples come after it")
        self.assertEqual(self.page("state"), "live")
        self.assertEqual(self.page("gaps[3]"), 0)
        self.shot("timeout")

    def test_ctrl_c_leaves_the_page_saying_the_module_is_gone(self):
        served = self.open("3")
        self.until(lambda: self.page("received[3]") > 200, "samples arrive")
        code, took, err = served.stop()
        self.served = None
        self.assertEqual(code, 0, err)
        self.until(lambda: self.page("state") == "stopped", "the page notices", 3)
        self.assertIn("gone", self.status())
        received = self.page("received[3]")
        time.sleep(0.5)
        self.assertEqual(self.page("received[3]"), received)
        self.shot("stopped")

    def test_table_shows_a_line_set_through_usbdaq_sim_run(self):
        # One module for the whole session: the lines are driven by one run
        # of the tool, and the page of the next shows them.
        # Undriven, the virtual module's lines 3 and 4 read high and low
        # (seed 1): each is driven to the other level.
        script = ('"$0" dgt set 3 low && "$0" dgt set 4 high && '
                  'exec "$0" serve --http 127.0.0.1:0 0')
        self.open(command=[SIM, "run", "--", "sh", "-c", script, TOOL])
        self.until(lambda: self.page("snapshot") is not None, "a snapshot arrives")
        self.until(lambda: self.cell("digital-3") == "low", "line 3 shows low")
        self.assertEqual(self.cell("digital-4"), "high")
        self.shot("table")

    def test_outputs_driven_from_the_page_with_control(self):
        self.open("--control", "6")  # analog input 6: analog output 0 looped back
        form = self.driver.find_element(By.ID, "form-dgt")
        line = form.find_element(By.NAME, "line")
        line.clear()
        line.send_keys("7")
        form.find_element(By.CSS_SELECTOR, "button").click()
        self.until(lambda: "digital line 7 driven high" in self.driver.find_element(By.ID, "control-result").text,
                   "the tool says the line was driven")
        self.until(lambda: self.cell("digital-7") == "high", "line 7 shows high")
        form = self.driver.find_element(By.ID, "form-pwm")
        duty = form.find_element(By.NAME, "duty")
        duty.clear()
        duty.send_keys("100")
        # The browser's own check of max="99" would stop the form; the tool's is what is tested.
        self.driver.execute_script("document.querySelector('#form-pwm [name=duty]').removeAttribute('max');")
        form.find_element(By.CSS_SELECTOR, "button").click()
        self.until(lambda: "must be 1..99, not 100" in self.driver.find_element(By.ID, "control-result").text,
                   "the tool's refusal is shown")

    def test_record_downloads_what_is_shown(self):
        self.open("2", "3")
        self.until(lambda: self.page("received[3]") > 500, "samples arrive")
        self.driver.find_element(By.ID, "pause").click()
        shown = {ch: self.page(f"series[{ch}]") for ch in (2, 3)}
        self.driver.find_element(By.ID, "record").click()
        self.until(lambda: len(glob.glob(os.path.join(self.downloads, "*.json"))) == 1 and
                   len(glob.glob(os.path.join(self.downloads, "*.csv"))) == 1 and
                   not glob.glob(os.path.join(self.downloads, "*.crdownload")), "both files are downloaded")
        csv_path = glob.glob(os.path.join(self.downloads, "*.csv"))[0]
        sidecar = json.load(open(glob.glob(os.path.join(self.downloads, "*.json"))[0]))
        self.assertEqual(sidecar["csv"], os.path.basename(csv_path))
        import csv
        rows = list(csv.DictReader(open(csv_path)))
        self.assertEqual(list(rows[0]), sidecar["columns"])
        for ch in (2, 3):
            mine = [r for r in rows if int(r["channel"]) == ch]
            self.assertEqual([int(r["sample"]) for r in mine], shown[ch]["seq"])
            self.assertEqual([float(r["volts"]) for r in mine], shown[ch]["v"])
            entry = [c for c in sidecar["channels"] if c["channel"] == ch][0]
            self.assertEqual(entry["samples"], len(mine))
            self.assertEqual(entry["range_volts"], 10)
        self.assertEqual(sidecar["period_s"], 0.001)


if __name__ == "__main__":
    TOOL, SIM, SHOTS = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
