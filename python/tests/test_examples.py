"""The examples run as a user would run them, against the virtual module."""

import csv
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
EXAMPLES = os.path.join(PROJECT, "examples")
SIM = {"USBDAQ_DEVICE": "sim", "USBDAQ_SIM_OPTIONS": "clock=virtual"}


def run_example(script, *args, env=None, path=()):
    settings = dict(os.environ, **(env if env is not None else SIM))
    settings["PYTHONPATH"] = os.pathsep.join([*path, PROJECT])
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *args],
                          env=settings, capture_output=True, text=True, timeout=120)


class CaptureCsvTest(unittest.TestCase):
    def test_writes_one_row_per_sample(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "series.csv")
            done = run_example("capture_csv.py", "--channel", "1", "--gain", "2",
                               "--samples", "75", "--period-us", "200", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(out, newline="") as f:
                rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["sample", "time_s", "volts"])
        self.assertEqual([int(r[0]) for r in rows[1:]], list(range(75)))
        self.assertEqual([r[1] for r in rows[1:3]], ["0.000000000", "0.000200000"])
        self.assertAlmostEqual(float(rows[75][1]), 74 * 200e-6, delta=1e-12)
        for _, _, volts in rows[1:]:
            self.assertAlmostEqual(float(volts), -2.5, delta=1e-5)  # channel 1 sees -2.5 V
        self.assertIn("wrote 75 samples", done.stderr)

    def test_the_rate_gives_the_times_and_no_timing_leaves_them_empty(self):
        for args, second in ((["--rate", "500"], "0.002000000"), ([], "")):
            with self.subTest(args=args):
                done = run_example("capture_csv.py", "--samples", "3", *args, "-")
                self.assertEqual(done.returncode, 0, done.stderr)
                rows = list(csv.reader(done.stdout.splitlines()))
                self.assertEqual(len(rows), 4)
                self.assertEqual(rows[2][1], second)

    def test_a_count_beyond_what_the_module_takes_is_refused(self):
        done = run_example("capture_csv.py", "--samples", str(2 ** 24), "-")
        self.assertEqual(done.returncode, 1)
        self.assertIn("setting_a must lie in 0..16777215", done.stderr)

    def test_failure_is_reported_not_raised(self):
        done = run_example("capture_csv.py", "-", env={"USBDAQ_DEVICE": "/dev/no-such-module"})
        self.assertEqual(done.returncode, 1)
        self.assertIn("DAQ_ErrOpen", done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(done.stdout, "")


def usbdaq_sim():
    """The usbdaq-sim program of the build whose library the tests use."""
    library = os.environ.get("USBDAQ_LIBRARY", "")
    path = os.path.join(os.path.dirname(os.path.abspath(library)), "sim", "usbdaq-sim")
    return path if library and os.access(path, os.X_OK) else None


class OverPseudoTerminalTest(unittest.TestCase):
    @unittest.skipUnless(usbdaq_sim(), "needs usbdaq-sim beside the library's build")
    def test_capture_through_usbdaq_sim(self):
        # The library reaches the module as a serial device, as with real hardware.
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "series.csv")
            env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_SIM")}
            env["PYTHONPATH"] = PROJECT
            done = subprocess.run(
                [usbdaq_sim(), "--signal", "0=dc:-1.5", "run", "--", sys.executable,
                 os.path.join(EXAMPLES, "capture_csv.py"), "--samples", "40", out],
                env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(out, newline="") as f:
                rows = list(csv.reader(f))[1:]
        self.assertEqual(len(rows), 40)
        for _, _, volts in rows:
            self.assertAlmostEqual(float(volts), -1.5, delta=1e-5)


class PlotSeriesTest(unittest.TestCase):
    @unittest.skipUnless(importlib.util.find_spec("matplotlib"), "matplotlib is not installed")
    def test_writes_an_image(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "series.png")
            done = run_example("plot_series.py", "--channel", "3", "--samples", "200",
                               "--period-us", "500", "--output", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(out, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_without_matplotlib_it_says_what_to_install(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "matplotlib.py"), "w") as f:
                f.write("raise ImportError('not installed')\n")
            done = run_example("plot_series.py", "--output", os.path.join(folder, "x.png"),
                               path=[folder])
        self.assertEqual(done.returncode, 2)
        self.assertIn("python3-matplotlib", done.stderr)


if __name__ == "__main__":
    unittest.main()
