"""The examples run as a user would run them without a module: under usbdaq-sim,
which serves the virtual module on a pseudo-terminal and points the library
at it."""

import csv
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

from usbdaq import simulation

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
EXAMPLES = os.path.join(PROJECT, "examples")


def run_example(script, *args, env=None, path=(), sim_args=()):
    """Runs the example under usbdaq-sim (with `sim_args`), or, given `env`,
    alone with those settings."""
    settings = dict(os.environ, **(env or {}))
    settings["PYTHONPATH"] = os.pathsep.join([*path, PROJECT])
    argv = [sys.executable, os.path.join(EXAMPLES, script), *args]
    if env is None:
        argv = [simulation.find_program(), *sim_args, "run", "--", *argv]
    return subprocess.run(argv, env=settings, capture_output=True, text=True, timeout=120)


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


class SignalOptionTest(unittest.TestCase):
    def test_capture_of_the_signal_usbdaq_sim_was_given(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "series.csv")
            done = run_example("capture_csv.py", "--samples", "40", out,
                               sim_args=("--signal", "0=dc:-1.5"))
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
