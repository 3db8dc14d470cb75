#!/usr/bin/env python3
"""What serving the page costs, measured, not judged (not a CI suite):

  cpu     the tool's CPU while `usbdaq serve` feeds one headless Chromium,
          against `usbdaq live` refreshing the same channels and against
          `usbdaq capture` reading the same series without a page; each
          figure is CPU seconds per wall second of the tool's process, and
          the serve figure is split by thread: the library's wait for a series
          polls without sleeping, so the thread that makes the calls is apart
          from the rest (HTTP, events, the virtual module).
  memory  the page's JavaScript heap over a long session (default 10
          minutes), after a forced collection at each reading: flat when the
          roll window drops what has scrolled out.

Usage: serve_browser.py USBDAQ_BINARY cpu [SECONDS] | memory [MINUTES]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool", "tests"))
from serve_fixture import Served, clean_env  # noqa: E402
from test_serve_browser import chromium_options  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
CHANNELS = ["2", "3"]


def cpu_seconds(path):
    fields = open(path).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = cpu_seconds(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            pass
    return out


def measure(pid, seconds):
    """CPU per wall second of the process, and of its busiest thread."""
    t0, c0, th0 = time.monotonic(), cpu_seconds(f"/proc/{pid}/stat"), threads(pid)
    time.sleep(seconds)
    t1, c1, th1 = time.monotonic(), cpu_seconds(f"/proc/{pid}/stat"), threads(pid)
    wall = t1 - t0
    busiest = max((th1[t] - th0.get(t, 0.0) for t in th1), default=0.0)
    return (c1 - c0) / wall, busiest / wall


def browser():
    scratch = tempfile.mkdtemp(prefix="usbdaq-bench-")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                              options=chromium_options(os.path.join(scratch, "profile"), scratch))
    return driver, scratch


def cpu(tool, seconds):
    driver, scratch = browser()
    served = Served([tool, "--sim", "serve", "--http", "127.0.0.1:0", *CHANNELS])
    try:
        driver.get(served.url)
        time.sleep(3)
        serve_total, serve_calls = measure(served.proc.pid, seconds)
        received = driver.execute_script("return window.usbdaqPage.received;")
        gaps = driver.execute_script("return window.usbdaqPage.gaps;")
    finally:
        served.stop()
        driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)

    live = subprocess.Popen([tool, "--sim", "live", "--channels", ",".join(CHANNELS)], stdout=subprocess.DEVNULL,
                            env=clean_env())
    time.sleep(2)
    live_total, _ = measure(live.pid, seconds)
    live.terminate()
    live.wait()

    capture = subprocess.Popen([tool, "--sim", "capture", CHANNELS[-1], "--duration", str(seconds + 10),
                                "--period", "1000", "--block", "100", "-o", "/dev/null"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=clean_env())
    time.sleep(2)
    capture_total, capture_calls = measure(capture.pid, seconds)
    capture.terminate()
    capture.wait()

    rest = serve_total - serve_calls
    print(f"over {seconds} s, CPU seconds per second of the tool's process:")
    print(f"  usbdaq serve {' '.join(CHANNELS)}, one browser     {serve_total:.3f}"
          f"  (the thread in the library's calls {serve_calls:.3f}, the rest {rest:.3f})")
    print(f"  usbdaq live --channels {','.join(CHANNELS)}           {live_total:.3f}")
    print(f"  usbdaq capture {CHANNELS[-1]} (blocks of 100)         {capture_total:.3f}"
          f"  (the thread in the library's calls {capture_calls:.3f})")
    print(f"ratio serve / live: {serve_total / live_total:.1f}; serve / capture: {serve_total / capture_total:.2f}; "
          f"serve without the library's calls / live: {rest / live_total:.2f}")
    print(f"samples the page took: {received}; holes in their sequence: {gaps}")


def memory(tool, minutes):
    driver, scratch = browser()
    served = Served([tool, "--sim", "serve", "--http", "127.0.0.1:0", *CHANNELS])
    try:
        driver.get(served.url)
        driver.execute_cdp_cmd("Performance.enable", {})
        readings = []
        start = time.monotonic()
        step = 30.0
        while True:
            elapsed = time.monotonic() - start
            driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
            metrics = {m["name"]: m["value"] for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
            points = driver.execute_script(
                "return Object.values(window.usbdaqPage.series).reduce((n, s) => n + s.t.length, 0);")
            readings.append((elapsed, metrics["JSHeapUsedSize"] / 1e6, metrics.get("Nodes", 0), points))
            print(f"{elapsed:7.0f} s  heap {readings[-1][1]:7.2f} MB  DOM nodes {readings[-1][2]:5.0f}  "
                  f"points shown {points}", flush=True)
            if elapsed >= minutes * 60:
                break
            time.sleep(step)
        # From the first minute on the window is full: what is kept should no longer grow.
        kept = [r for r in readings if r[0] >= 60]
        heaps = sorted(r[1] for r in kept)
        n = len(kept)
        mt, mh = sum(r[0] for r in kept) / n, sum(r[1] for r in kept) / n
        slope = sum((r[0] - mt) * (r[1] - mh) for r in kept) / sum((r[0] - mt) ** 2 for r in kept) * 60
        print(f"heap from 60 s on: min {heaps[0]:.2f} MB, median {heaps[n // 2]:.2f} MB, max {heaps[-1]:.2f} MB, "
              f"trend {slope:+.3f} MB a minute; samples taken: "
              f"{driver.execute_script('return window.usbdaqPage.received;')}")
    finally:
        served.stop()
        driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    tool, what = sys.argv[1], sys.argv[2]
    if what == "cpu":
        cpu(tool, float(sys.argv[3]) if len(sys.argv) > 3 else 20.0)
    elif what == "memory":
        memory(tool, float(sys.argv[3]) if len(sys.argv) > 3 else 10.0)
    else:
        sys.exit(__doc__)
