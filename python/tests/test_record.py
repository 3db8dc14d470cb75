"""Module.capture and its record: a capture object of the virtual module's
series, saved in the three files and read back by usbdaq.load, by the tool
(usbdaq show, usbdaq plot) and by readers this project did not write
(h5py, sigrok-cli, the sidecar's JSON Schema); the tool's files read by
usbdaq.load; the marks a time-out and an unplug leave.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import numpy

import usbdaq
from usbdaq import _library

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCHEMA = os.path.join(ROOT, "docs", "record.schema.json")
FORMATS = ("csv", "h5", "sr")


def tool_path():
    """The usbdaq tool of the build whose library the tests load."""
    return os.path.join(os.path.dirname(os.path.realpath(_library.load().path)), "tool", "usbdaq")


def tool(*args):
    p = subprocess.run([tool_path(), *args], capture_output=True, text=True, timeout=60,
                       env={k: v for k, v in os.environ.items() if k != "USBDAQ_DEVICE"})
    if p.returncode != 0:
        raise AssertionError(f"usbdaq {' '.join(args)}: {p.stderr}")
    return p.stdout


def capture(options="", **kw):
    with usbdaq.simulated(options) as daq:
        daq.set_adc_conf(3, True, 2)
        return daq.capture(3, 2500, period_us=100, block=1000, **kw)


class CaptureObject(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = capture()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_capture_holds_volts_blocks_events_and_metadata(self):
        run = self.run_
        self.assertIsInstance(run.volts, numpy.ndarray)
        self.assertEqual(run.volts.shape, (2500,))
        self.assertEqual([(b.first, b.count) for b in run.blocks], [(0, 1000), (1000, 1000), (2000, 500)])
        self.assertEqual([(e.kind, e.sample) for e in run.events], [("block_boundary", 1000), ("block_boundary", 2000)])
        m = run.metadata
        self.assertEqual((m["channels"], m["gains"], m["ranges_v"]), ([3], [2], [5.0]))
        self.assertEqual(m["series"]["setting_a"], 1000)
        self.assertEqual(m["virtual_module"], {"options": ""})
        self.assertTrue(run.complete)
        for b in run.blocks:  # the module samples between request and reply
            self.assertGreaterEqual(b.reply_monotonic_s - b.request_monotonic_s, b.count * 1e-4)
        t = run.times()
        self.assertAlmostEqual(t[999] - t[998], 1e-4)
        self.assertGreater(t[1000] - t[999], 1e-4)  # the gap between two requests

    def test_saved_files_pass_the_readers_and_the_tool(self):
        import h5py
        import jsonschema
        with open(SCHEMA) as f:
            schema = json.load(f)
        run = self.run_
        for ext in FORMATS:
            with self.subTest(format=ext):
                path = self.path("py." + ext)
                run.save(path)
                again = usbdaq.load(path)
                if ext == "sr":
                    numpy.testing.assert_array_equal(again.volts, run.volts.astype(numpy.float32))
                else:
                    numpy.testing.assert_array_equal(again.volts, run.volts)
                self.assertEqual(again.blocks, run.blocks)
                self.assertEqual(again.events, run.events)
                self.assertEqual(again.metadata, run.metadata)
                # The tool reads what Python wrote, as it reads its own.
                shown = json.loads(tool("--json", "show", path))
                self.assertEqual(shown["metadata"], run.metadata)
                self.assertEqual([(b["first"], b["count"]) for b in shown["blocks"]],
                                 [(b.first, b.count) for b in run.blocks])
                self.assertEqual([e["kind"] for e in shown["events"]], [e.kind for e in run.events])
                svg = self.path("py-%s.svg" % ext)
                tool("plot", path, "-o", svg)
                with open(svg) as f:
                    drawn = f.read()
                self.assertIn("Analog channel 3: 2500 samples, gain 2 (±5 V)", drawn)
                self.assertEqual(drawn.count("<polyline"), 3)
        with open(self.path("py.csv.json")) as f:
            jsonschema.validate(json.load(f), schema, cls=jsonschema.Draft202012Validator)
        # sigrok-cli reads the session Python wrote: the float32 of every value, 6 digits.
        out = subprocess.run(["sigrok-cli", "-i", self.path("py.sr"), "-C", "A3", "-O", "csv"], capture_output=True,
                             text=True, timeout=60).stdout
        values = [float(l) for l in out.splitlines() if re.fullmatch(r"[-+0-9.e]+", l)]
        self.assertEqual(values, [float("%.6g" % numpy.float32(v)) for v in run.volts])
        # The HDF5 layout is the tool's: the same datasets, fields and attributes.
        tool("--sim", "capture", "3", "--gain", "3=2", "-n", "20", "--period", "100", "-o", self.path("tool.h5"))
        with h5py.File(self.path("py.h5"), "r") as ours, h5py.File(self.path("tool.h5"), "r") as theirs:
            self.assertEqual(sorted(ours.keys()), sorted(theirs.keys()))
            for name in ("blocks", "events"):
                self.assertEqual(ours[name].dtype.names, theirs[name].dtype.names)
            self.assertEqual(set(ours.attrs) - {"tool_version"}, set(theirs.attrs) - {"tool_version"})

    def test_the_tools_files_load(self):
        for ext in FORMATS:
            with self.subTest(format=ext):
                path = self.path("tool." + ext)
                printed = json.loads(tool("--sim", "--json", "capture", "3", "-n", "2500", "--block", "1000",
                                          "--period", "100", "-o", path))
                run = usbdaq.load(path)
                want = numpy.array(printed["volts"])
                numpy.testing.assert_array_equal(run.volts, want.astype(numpy.float32) if ext == "sr" else want)
                self.assertEqual([(b.first, b.count) for b in run.blocks], [(0, 1000), (1000, 1000), (2000, 500)])
                self.assertEqual(run.metadata["kind"], "capture")

    def test_the_tools_logs_load_and_save_back(self):
        for ext in FORMATS:
            with self.subTest(format=ext):
                path = self.path("log." + ext)
                tool("--sim", "log", "0,1,5", "--interval", "0.05", "-n", "4", "-o", path)
                run = usbdaq.load(path)
                self.assertEqual(run.volts.shape, (4, 3))
                numpy.testing.assert_allclose(run.volts, [[1.0, -2.5, 9.5]] * 4, atol=1e-6)
                self.assertEqual([b.first for b in run.blocks], [0, 1, 2, 3])
                self.assertEqual(run.period, 0.05)
                # Saved again by Python, the tool reads the same rows.
                again = self.path("again." + ext)
                run.save(again)
                shown = json.loads(tool("--json", "show", again))
                self.assertEqual(shown["rows"], 4)
                self.assertEqual(shown["metadata"], run.metadata)

    def test_plot_draws_a_line_a_block_in_volts_and_seconds(self):
        import matplotlib
        matplotlib.use("Agg")
        ax = self.run_.plot()
        self.assertEqual(len(ax.lines), 3)
        self.assertEqual((ax.get_xlabel(), ax.get_ylabel()), ("time (s)", "input (V)"))
        first, second = ax.lines[0].get_xdata(), ax.lines[1].get_xdata()
        self.assertGreater(second[0] - first[-1], 1e-4)  # the gap shows
        numpy.testing.assert_array_equal(ax.lines[2].get_ydata(), self.run_.volts[2000:])


class CaptureMarks(unittest.TestCase):
    def test_a_timeout_keeps_the_samples_and_ends_in_a_timeout_event(self):
        with self.assertRaises(usbdaq.TimeoutError) as caught:
            capture("fault=silence@ReadADCEx#3", timeout=1)
        run = caught.exception.capture
        self.assertEqual(len(run.volts), 2000)
        self.assertEqual([(e.kind, e.sample) for e in run.events], [("block_boundary", 1000), ("timeout", 2000)])
        self.assertEqual(run.outcome["state"], "timed_out")
        # The given-up request ends once the library takes the served-no-more
        # module's link as lost; the next module opens then.
        deadline = time.monotonic() + 20
        while _library.abandoned_call() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIsNone(_library.abandoned_call())

    def test_ctrl_c_keeps_the_samples_and_ends_in_an_interruption(self):
        child = textwrap.dedent("""
            import json, signal, sys, usbdaq
            # As in a terminal: a test runner started in the background may pass Ctrl-C on ignored.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            with usbdaq.simulated("fault=silence@ReadADCEx#3") as daq:
                daq.set_adc_conf(3, True, 1)
                print("capturing", flush=True)
                try:
                    daq.capture(3, 2500, period_us=100, block=1000)
                except KeyboardInterrupt as stop:
                    run = stop.capture
                    print(json.dumps([len(run.volts), [(e.kind, e.sample, e.detail) for e in run.events],
                                      run.outcome]), flush=True)
                    sys.exit(0)
            """)
        env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))
        proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(proc.stdout.readline(), "capturing\n")
        time.sleep(1.5)  # two blocks in, the third request unanswered
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
        count, events, outcome = json.loads(out)
        self.assertEqual(count, 2000)
        self.assertEqual(events[-1], ["interruption", 2000, "Ctrl-C"])
        self.assertEqual((outcome["state"], outcome["by"]), ("interrupted", "Ctrl-C"))

    def test_a_vanished_module_ends_in_an_unplug_event(self):
        with self.assertRaises(usbdaq.DaqError) as caught:
            capture("fault=vanish@ReadADCEx#2")
        run = caught.exception.capture
        self.assertEqual(len(run.volts), 1000)
        self.assertEqual(run.events[-1].kind, "unplug")
        self.assertEqual(run.outcome["status"], "DAQ_ErrLinkLost")


if __name__ == "__main__":
    unittest.main()
