#!/usr/bin/env python3
"""Runs the usbdaq command as a subprocess, as a person or a script would,
against a virtual module of its own (--sim, served on a pseudo-terminal of the
run), and checks what it prints, the files it writes and its exit codes.

Usage: tool_test.py USBDAQ_BINARY [unittest arguments, e.g. a class name]
"""
import csv
import fcntl
import grp
import io
import json
import os
import re
import resource
import shutil
import termios
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
import xml.etree.ElementTree as ET

TOOL = None  # set from argv

LSB = 10.0 / 8388607  # one step of a 24-bit sample at gain 1
TIMEOUT = 60

# Exit codes the tool documents: 10 + the library's status for its failures.
EXIT_USAGE = 2
EXIT_FILE = 3
EXIT_NO_MODULE = 11      # DAQ_ErrOpen
EXIT_HANDSHAKE = 14      # DAQ_ErrHandshake
EXIT_TIMEOUT = 15        # DAQ_ErrTimeout
EXIT_INVALID = 17        # DAQ_ErrInvalid
EXIT_BAD_REPLY = 19      # DAQ_ErrBadReply
EXIT_REPLY_CHANNEL = 112  # DAQ_ErrReplyChannel
EXIT_LINK_LOST = 114     # DAQ_ErrLinkLost

# No such tty: opening it fails, so reaching DAQ_Open shows as exit 11.
NO_DEVICE = "/nonexistent/usbdaq-tty"


def ftdi_ttys():
    """The FTDI ttys of this machine, which the library would open."""
    found = []
    for name in os.listdir("/sys/class/tty"):
        driver = os.path.join("/sys/class/tty", name, "device", "driver")
        if os.path.islink(driver) and os.path.basename(os.readlink(driver)) == "ftdi_sio":
            found.append(name)
    return found


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    env.update(extra)
    return env


def run(*args, env=None, sim_options=None, timeout=TIMEOUT):
    if env is None:
        env = clean_env()
    if sim_options is not None:
        args = ("--sim-options", sim_options, *args)
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=timeout)


def sim(*args, **kw):
    return run("--sim", *args, **kw)


def sim_together(calls):
    """sim(*args, sim_options=options) for each (args, options), all at once:
    the module runs in real time, so each waits out the library's limits."""
    with ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(lambda call: sim(*call[0], sim_options=call[1]), calls))


def sim_json(test, *args, **kw):
    p = sim("--json", *args, **kw)
    test.assertEqual(p.returncode, 0, p.stderr)
    test.assertEqual(p.stderr, "")
    return json.loads(p.stdout)


def sim_csv(test, *args, **kw):
    p = sim("--csv", *args, **kw)
    test.assertEqual(p.returncode, 0, p.stderr)
    return list(csv.DictReader(io.StringIO(p.stdout)))


class Outputs(unittest.TestCase):
    """Every subcommand against the virtual module, in each output form."""

    def test_info_names_what_answered(self):
        info = sim_json(self, "info")
        self.assertEqual(info["handshake"], True)
        self.assertIn("virtual", info["device"])
        self.assertEqual(info["analog_channels"], list(range(16)))
        self.assertEqual(info["digital_lines"], list(range(16)))
        self.assertEqual(info["counters"], list(range(4)))
        human = sim("info")
        self.assertEqual(human.returncode, 0, human.stderr)
        self.assertRegex(human.stdout, r"answered the handshake")
        self.assertRegex(human.stdout, r"16 channels reported \(0-15\)")

    def test_snapshot_json_holds_every_input_in_range(self):
        snap = sim_json(self, "snapshot")
        self.assertEqual([a["channel"] for a in snap["analog"]], list(range(16)))
        for a in snap["analog"]:
            self.assertLessEqual(abs(a["volts"]), 10.0 + LSB)
        self.assertEqual([d["line"] for d in snap["digital"]], list(range(16)))
        self.assertTrue(all(d["state"] in (0, 1) for d in snap["digital"]))
        self.assertEqual([c["counter"] for c in snap["counters"]], list(range(4)))

    def test_snapshot_reads_the_signal_the_module_sees(self):
        snap = sim_json(self, "snapshot", "--channels", "2-3", sim_options="ch3=dc:-2.5")
        self.assertEqual([a["channel"] for a in snap["analog"]], [2, 3])
        self.assertAlmostEqual(snap["analog"][1]["volts"], -2.5, delta=LSB)

    def test_snapshot_table_and_csv_agree_in_shape(self):
        rows = sim_csv(self, "snapshot", "--channels", "0-1")
        self.assertEqual(list(rows[0].keys()), ["input", "id", "value"])
        kinds = [r["input"] for r in rows]
        self.assertEqual(kinds.count("analog"), 2)
        self.assertEqual(kinds.count("digital"), 16)
        self.assertEqual(kinds.count("counter"), 4)
        float(rows[0]["value"])
        table = sim("snapshot", "--channels", "0-1")
        self.assertEqual(table.returncode, 0, table.stderr)
        lines = table.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["input", "id", "value"])
        self.assertEqual(len(lines), 1 + 2 + 16 + 4)
        # Aligned: every analog row's value ends in the same column.
        analog = [l for l in lines if l.startswith("analog")]
        self.assertEqual(len({len(l) for l in analog}), 1, analog)
        self.assertRegex(analog[0], r"^analog\s+0\s+[-+]\d+\.\d{6} V$")

    def test_gain_scales_and_clips_the_reading(self):
        # A 2.5 V input: within range at gains 1, 2 and 4; clipped to the
        # +-1.25 V range at gain 8.
        cases = [(1, 2.5), (2, 2.5), (4, 2.5), (8, 1.25)]
        for gain, volts in cases:
            with self.subTest(gain=gain):
                out = sim_json(self, "read", "3", "--gain", f"3={gain}", sim_options="ch3=dc:2.5")
                self.assertEqual(out["analog"], [{"channel": 3, "gain": gain, "volts": out["analog"][0]["volts"]}])
                self.assertAlmostEqual(out["analog"][0]["volts"], volts, delta=2 * LSB / gain)

    def test_read_every_channel_and_named_channels(self):
        every = sim_json(self, "read")
        self.assertEqual([a["channel"] for a in every["analog"]], list(range(16)))
        named = sim_json(self, "read", "5", "1", sim_options="ch1=dc:1 ch5=dc:-4")
        self.assertEqual([(a["channel"], round(a["volts"], 4)) for a in named["analog"]], [(5, -4.0), (1, 1.0)])
        rows = sim_csv(self, "read", "7", "--gain", "7=5")
        self.assertEqual(rows, [{"channel": "7", "gain": "5", "range": "±2 V", "volts": rows[0]["volts"]}])
        human = sim("read", "7", "--gain", "7=5", sim_options="ch7=dc:1.5")
        self.assertRegex(human.stdout, r"\n\s*7\s+5\s+±2 V\s+\+1\.500000 V\n")

    def test_gain_channels_join_the_configured_channels(self):
        snap = sim_json(self, "snapshot", "--channels", "0", "--gain", "9=2", sim_options="ch9=dc:3")
        self.assertEqual([a["channel"] for a in snap["analog"]], [0, 9])
        self.assertAlmostEqual(snap["analog"][1]["volts"], 3.0, delta=LSB)

    def test_acquisition_mode_and_rate_are_accepted(self):
        out = sim_json(self, "read", "0", "--mode", "1", "--rate", "2000")
        self.assertEqual(len(out["analog"]), 1)

    def test_digital_lines(self):
        every = sim_json(self, "dgt", "read")
        self.assertEqual([l["line"] for l in every["lines"]], list(range(16)))
        one = sim_json(self, "dgt", "read", "3")
        self.assertEqual(one["lines"][0]["line"], 3)
        self.assertEqual(one["lines"][0]["state"], every["lines"][3]["state"])
        self.assertEqual(sim_json(self, "dgt", "set", "3", "high"), {"line": 3, "state": 1})
        self.assertEqual(sim_json(self, "dgt", "set", "3", "OFF"), {"line": 3, "state": 0})
        self.assertRegex(sim("dgt", "set", "4", "1").stdout, r"digital line 4 driven high")

    def test_counters(self):
        every = sim_json(self, "counter", "read")
        self.assertEqual([c["counter"] for c in every["counters"]], list(range(4)))
        self.assertTrue(all(0 <= c["value"] < 2**32 for c in every["counters"]))
        self.assertEqual(sim_json(self, "counter", "read", "2")["counters"][0]["counter"], 2)
        self.assertEqual(sim_json(self, "counter", "config", "1", "on"), {"counter": 1, "flag": 1})
        self.assertEqual(sim_csv(self, "counter", "config", "1", "off"),
                         [{"field": "counter", "value": "1"}, {"field": "flag", "value": "0"}])

    def test_pwm_duty_boundaries_are_sent(self):
        for duty in (1, 50, 99):
            with self.subTest(duty=duty):
                self.assertEqual(sim_json(self, "pwm", "2", "--period", "1000", "--duty", str(duty)),
                                 {"line": 2, "period_us": 1000, "duty": duty})

    def test_analog_output_level_says_the_virtual_modules_volts(self):
        # volts = level x 10 / 32768, as the virtual module drives its output.
        for level, volts, shown in ((-32768, -10.0, "-10.0000 V"), (16384, 5.0, "+5.0000 V"),
                                    (32767, 9.99969482421875, "+9.9997 V"), (0, 0.0, "+0.0000 V")):
            with self.subTest(level=level):
                self.assertEqual(sim_json(self, "dac", "level", "1", str(level)),
                                 {"channel": 1, "level": level, "virtual_module_volts": volts})
                self.assertEqual(sim("dac", "level", "1", str(level)).stdout,
                                 f"analog output 1 set to level {level} (the virtual module drives {shown})\n")

    def test_waveforms_by_name_both_ways(self):
        cases = [("sine", 0, "sine"), ("Square", 1, "square"), ("triangle", 2, "triangle"),
                 ("sawtooth", 3, "sawtooth"), ("2", 2, "triangle"), ("7", 7, None)]
        for given, number, name in cases:
            with self.subTest(given=given):
                out = sim_json(self, "dac", "wave", "0", given, "--millihertz", "50000")
                self.assertEqual(out, {"channel": 0, "waveform": number, "millihertz": 50000,
                                       "virtual_module_waveform": name, "virtual_module_hz": 50.0})
                human = sim("dac", "wave", "0", given, "--millihertz", "2500").stdout
                self.assertIn(f"waveform {number}, wave setting 2500 (on the virtual module " +
                              (f"a {name} at 2.5 Hz)" if name else f"waveform {number} at 2.5 Hz;"), human)

    def test_calibration_fields_are_named_with_their_units(self):
        # The virtual module: first 1 + (a - b) / 4096, second (a + b - 0.5) millionths.
        cal = sim_json(self, "cal", "2", "7")
        self.assertEqual(cal, {"selector_a": 2, "selector_b": 7, "first": 1 - 5 / 4096,
                               "second": cal["second"], "second_millionths": 8.5})
        self.assertAlmostEqual(cal["second"], 8.5e-6, delta=1e-18)
        rows = sim_csv(self, "cal", "2", "7")
        self.assertEqual(float(rows[0]["first"]), cal["first"])  # full precision
        self.assertEqual(float(rows[0]["second"]), cal["second"])
        human = sim("cal", "2", "7").stdout.splitlines()
        self.assertEqual(human[0], "calibration pair for selectors A=2 B=7")
        self.assertRegex(human[2], r"^first\s+0\.998779296875\s+plain number \(8\.24 fixed point\)$")
        self.assertRegex(human[3], r"^second\s+8\.5e-06\s+fraction: 8\.5 millionths \(16\.8 fixed point\)$")


class Capture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_csv_and_plot_of_a_sine(self):
        csv_path, svg_path = self.path("c.csv"), self.path("c.svg")
        p = sim("capture", "4", "--samples", "500", "--period", "100", "-o", csv_path, "--plot", svg_path,
                sim_options="ch4=sine:50:3")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r"captured 500 samples of analog channel 4 \(gain 1, ±10 V\) in 1 block\n")
        with open(csv_path) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 500)
        self.assertEqual(list(rows[0].keys()), ["sample", "block", "time_s", "volts"])
        self.assertEqual(rows[0]["time_s"], "0.000000000")
        self.assertAlmostEqual(float(rows[1]["time_s"]) - float(rows[0]["time_s"]), 100e-6)
        volts = [float(r["volts"]) for r in rows]
        # 500 samples 100 us apart are 2.5 periods of 50 Hz: both peaks are in.
        self.assertAlmostEqual(max(volts), 3.0, delta=0.01)
        self.assertAlmostEqual(min(volts), -3.0, delta=0.01)
        svg = ET.parse(svg_path).getroot()
        ns = {"s": "http://www.w3.org/2000/svg"}
        texts = [t.text for t in svg.iterfind(".//s:text", ns)]
        self.assertIn("Analog channel 4: 500 samples, gain 1 (±10 V)", texts)
        self.assertIn("time (ms)", texts)
        self.assertIn("input (V)", texts)
        line = svg.find(".//s:polyline", ns)
        self.assertEqual(len(line.get("points").split()), 500)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["c.csv", "c.csv.json", "c.svg"])

    def test_long_capture_in_blocks_keeps_every_sample(self):
        out = sim_json(self, "capture", "0", "--samples", "2500", "--block", "1000", "--period", "10")
        self.assertEqual((out["count"], out["blocks"], len(out["volts"])), (2500, 3, 2500))
        self.assertEqual(out["period_s"], 1e-5)

    def test_blocks_are_timed_one_after_the_other(self):
        # Each block is a new request that starts its own series: its first
        # sample comes after the previous block's last, not right after it.
        # Real time, so the host clock and the module's agree.
        rows = sim_csv(self, "capture", "0", "-n", "300", "--block", "100", "--period", "20")
        times = [float(r["time_s"]) for r in rows]
        self.assertEqual([r["block"] for r in rows[99:101]], ["0", "1"])
        self.assertAlmostEqual(times[99] - times[0], 99 * 20e-6, delta=1e-9)
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])), "times go back")
        self.assertGreaterEqual(times[100] - times[99], 20e-6)

    def test_block_boundaries(self):
        # samples = block - 1, block, block + 1
        for samples, blocks in ((99, 1), (100, 1), (101, 2)):
            with self.subTest(samples=samples):
                out = sim_json(self, "capture", "0", "-n", str(samples), "--block", "100", "--period", "10")
                self.assertEqual((out["count"], out["blocks"]), (samples, blocks))

    def test_csv_has_the_same_columns_and_time_from_zero_whatever_the_options(self):
        # (options, period in s or None when the tool knows none)
        cases = [([], None), (["--rate", "100000"], 1e-5), (["--period", "5"], 5e-6),
                 (["--period", "7", "--rate", "100"], 7e-6)]
        for options, period in cases:
            with self.subTest(options=options):
                rows = sim_csv(self, "capture", "1", "-n", "20", *options, sim_options="ch1=dc:0.5")
                self.assertEqual(list(rows[0].keys()), ["sample", "block", "time_s", "volts"])
                self.assertEqual([int(r["sample"]) for r in rows], list(range(20)))
                self.assertTrue(all(abs(float(r["volts"]) - 0.5) <= LSB for r in rows))
                if period is None:
                    self.assertEqual({r["time_s"] for r in rows}, {""})
                else:
                    self.assertEqual(rows[0]["time_s"], "0.000000000")
                    self.assertAlmostEqual(float(rows[19]["time_s"]), 19 * period, delta=1e-9)

    def test_csv_to_a_file_and_to_stdout_agree(self):
        # A DC level: the module keeps real time, so the samples of a varying
        # signal would differ from run to run.
        args = ["--sim-options", "ch2=dc:-0.75", "capture", "2", "-n", "30", "--block", "10", "--period", "10"]
        to_file = self.path("f.csv")
        p = sim(*args, "-o", to_file)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("-", os.listdir(self.dir.name))
        dash = sim(*args, "-o", "-")
        self.assertEqual(dash.returncode, 0, dash.stderr)
        # Block starts are the host's clock, so only the times within a block repeat.
        def shape(rows):
            first = {}
            for r in rows:
                first.setdefault(r["block"], float(r["time_s"]))
            return [(r["sample"], r["block"], round(float(r["time_s"]) - first[r["block"]], 9), r["volts"])
                    for r in rows]
        with open(to_file) as f:
            written = list(csv.DictReader(f))
        self.assertEqual(len(written), 30)
        self.assertEqual(shape(list(csv.DictReader(io.StringIO(dash.stdout)))), shape(written))
        self.assertEqual(shape(sim_csv(self, *args)), shape(written))

    def test_duration_counts_the_samples(self):
        cases = [(["--duration", "0.05", "--period", "100"], 500),
                 (["--duration", "0.05", "--rate", "2000"], 100),
                 (["--duration", "0.0001", "--period", "30"], 4)]  # a part sample is one more
        for options, count in cases:
            with self.subTest(options=options):
                out = sim_json(self, "capture", "0", *options)
                self.assertEqual((out["count"], out["asked"], out["complete"]), (count, count, True))

    def test_plot_decimates_a_long_series_but_keeps_its_peaks(self):
        svg_path = self.path("long.svg")
        p = sim("capture", "0", "-n", "20000", "--block", "5000", "--period", "10", "--plot", svg_path,
                sim_options="bytetime=off ch0=sine:1000:4")
        self.assertEqual(p.returncode, 0, p.stderr)
        root = ET.parse(svg_path).getroot()
        points = [pt for line in root.iter("{http://www.w3.org/2000/svg}polyline") for pt in line.get("points").split()]
        # At most two points per pixel column of each block's stretch of the plot.
        self.assertLessEqual(len(points), 2 * (900 + 4))
        ys = [float(pt.split(",")[1]) for pt in points]
        # The y axis labels show the peaks at about +-4 V: the frame is +-4.5 V or wider.
        labels = [float(t.text) for t in root.iter("{http://www.w3.org/2000/svg}text")
                  if t.get("text-anchor") == "end"]
        self.assertGreaterEqual(max(labels), 4.0)
        self.assertLessEqual(min(labels), -4.0)
        self.assertGreater(max(ys) - min(ys), 200)  # the trace spans most of the height

    def test_progress_bar_only_on_a_terminal(self):
        args = ["--sim", "capture", "0", "-n", "3000", "--block", "1000", "--period", "10",
                "-o", self.path("p.csv")]
        piped = run(*args)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertNotIn("%", piped.stdout)
        self.assertNotIn("\r", piped.stdout)
        # On a pseudo-terminal the bar is drawn, then wiped before the summary.
        on_tty = run_on_terminal([TOOL, *args])
        self.assertIn("100%", on_tty)
        self.assertIn("\r\x1b[K", on_tty)
        self.assertRegex(on_tty, r"\r\x1b\[Kcaptured 3000 samples")

    def test_unwritable_output_fails_before_the_module_is_opened(self):
        for option in ("-o", "--plot"):
            with self.subTest(option=option):
                p = run("--device", NO_DEVICE, "capture", "0", option, self.path("missing-dir/x"))
                self.assertEqual(p.returncode, EXIT_FILE, p.stderr)
                self.assertRegex(p.stderr, r"^usbdaq: cannot write .*missing-dir/x: No such file or directory; ")
                self.assertEqual(len(p.stderr.splitlines()), 1)

    def read_csv(self, name):
        with open(self.path(name)) as f:
            return list(csv.DictReader(f))

    def plot_title(self, name):
        return ET.parse(self.path(name)).getroot().find("{http://www.w3.org/2000/svg}text").text

    def plotted_lines(self, name):
        return len(list(ET.parse(self.path(name)).getroot().iter("{http://www.w3.org/2000/svg}polyline")))

    def test_a_failed_request_keeps_every_sample_received(self):
        # The module vanishes in the third request: the first two blocks are
        # in the CSV and the plot, and the exit status is the failure's.
        p = sim("capture", "0", "-n", "3000", "--block", "1000", "--period", "10", "-o", self.path("c.csv"),
                "--plot", self.path("c.svg"), sim_options="fault=vanish@ReadADCEx#3")
        self.assertEqual(p.returncode, EXIT_LINK_LOST, p.stderr)
        # One line: what failed, after how many samples, why, and what was kept.
        self.assertRegex(p.stderr, r"^usbdaq: capture of analog channel 0 failed after 2000 of 3000 samples: "
                                   r"DAQ_ErrLinkLost \(104\): .*; wrote " + re.escape(f"{self.path('c.csv')}, "
                                                                                      f"{self.path('c.svg')}") + "\n$")
        self.assertNotIn("interrupted", p.stderr)
        rows = self.read_csv("c.csv")
        self.assertEqual([int(r["sample"]) for r in rows], list(range(2000)))
        self.assertEqual({r["block"] for r in rows}, {"0", "1"})
        self.assertTrue(all(abs(float(r["volts"]) - 1.0) <= LSB for r in rows))  # channel 0 is 1 V
        self.assertEqual(self.plot_title("c.svg"), "Analog channel 0: 2000 samples, gain 1 (±10 V) of 3000 asked")
        self.assertEqual(self.plotted_lines("c.svg"), 2)  # one per block
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["c.csv", "c.csv.json", "c.svg"])

    def start_quiet_capture(self, *extra, sim_options="fault=silence@ReadADCEx#3"):
        """A capture whose third request is never answered, on real time;
        returns the process once it says it is waiting."""
        proc = subprocess.Popen([TOOL, "--sim-options", sim_options, "capture", "0", "-n", "3000", "--block", "1000",
                                 "--period", "10", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=clean_env())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def test_ctrl_c_or_sigterm_keeps_every_sample_received(self):
        for sig, code, name in ((signal.SIGINT, 130, "Ctrl-C"), (signal.SIGTERM, 143, "SIGTERM")):
            with self.subTest(signal=name):
                for f in os.listdir(self.dir.name):
                    os.remove(self.path(f))
                proc = self.start_quiet_capture("-o", self.path("c.csv"), "--plot", self.path("c.svg"))
                said = []
                for line in proc.stdout:  # the person's lines, until the module is waited for
                    said.append(line)
                    if "waiting for the module" in line:
                        break
                self.assertRegex(said[-1], r"^usbdaq: waiting for the module for \d+ s; "
                                           r"Ctrl-C keeps the 2000 samples so far$")
                self.assertRegex(said[0], r"^capture of 3000 samples of analog channel 0 .* in 3 requests")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, code, err)
                self.assertEqual(err, f"usbdaq: interrupted by {name} after 2000 of 3000 samples; wrote "
                                      f"{self.path('c.csv')}, {self.path('c.svg')}\n")
                rows = self.read_csv("c.csv")
                self.assertEqual([int(r["sample"]) for r in rows], list(range(2000)))
                self.assertEqual(self.plot_title("c.svg"), "Analog channel 0: 2000 samples, gain 1 (±10 V) of 3000 asked")
                self.assertEqual(self.plotted_lines("c.svg"), 2)
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["c.csv", "c.csv.json", "c.svg"])

    def test_a_silent_module_ends_the_capture_at_its_time_limit(self):
        # The second request is never answered. By default the capture gives
        # it twice its expected time plus 5 s: a few ms with a period, and
        # without one a second a sample (the slowest rate); --timeout sets the
        # limit and --timeout 0 waits without end. All at once, in real time.
        cases = [
            # (options, samples in a request, the limit, what the line says was expected)
            (["--period", "100"], 5, 5.0, ", about 3 ms expected"),
            (["--timeout", "0.5", "--period", "100"], 5, 0.5, ", about 3 ms expected"),
            ([], 1, 7.0, ""),
            (["--timeout", "0", "--period", "100"], 5, None, None),
        ]
        procs = []
        for options, block, _, _ in cases:
            name = f"t{len(procs)}"
            procs.append((time.monotonic(), subprocess.Popen(
                [TOOL, "--sim-options", "fault=silence@ReadADCEx#2", "capture", "0", "-n", str(2 * block), "--block",
                 str(block), *options, "-o", self.path(name + ".csv"), "--plot", self.path(name + ".svg")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())))
            self.addCleanup(lambda proc=procs[-1][1]: proc.poll() is None and proc.kill())
        ended = {}
        deadline = time.monotonic() + 20  # well past the longest limit
        while len(ended) < 3 and time.monotonic() < deadline:
            for i, (_, proc) in enumerate(procs[:3]):
                if i not in ended and proc.poll() is not None:
                    ended[i] = time.monotonic()
            time.sleep(0.02)
        for i, ((options, block, limit, expected), (started, proc)) in enumerate(zip(cases, procs)):
            with self.subTest(options=options):
                if limit is None:
                    self.assertIsNone(proc.poll(), "--timeout 0 gave up")  # past the others' limits, seen above
                    proc.terminate()
                    proc.communicate(timeout=TIMEOUT)
                    self.assertEqual(proc.returncode, 143)
                    continue
                if i not in ended:
                    self.fail("still waiting for the module after 20 s")
                out, err = proc.communicate(timeout=TIMEOUT)
                took = ended[i] - started
                self.assertEqual(proc.returncode, EXIT_TIMEOUT, err)
                self.assertGreaterEqual(took, limit)
                self.assertLess(took, limit + 3.0)
                csv_path, svg_path = self.path(f"t{i}.csv"), self.path(f"t{i}.svg")
                samples = "1 sample" if block == 1 else f"{block} samples"
                self.assertRegex(err, f"^usbdaq: capture of analog channel 0 timed out after {block} of {2 * block} "
                                      r"samples: DAQ_ErrTimeout \(5\): no reply to the request for "
                                      f"{samples} within {limit:.1f} s{expected} .*; wrote "
                                      + re.escape(f"{csv_path}, {svg_path}") + "\n$")
                self.assertEqual([int(r["sample"]) for r in self.read_csv(f"t{i}.csv")], list(range(block)))
                self.assertEqual(self.plot_title(f"t{i}.svg"),
                                 f"Analog channel 0: {block} samples, gain 1 (±10 V) of {2 * block} asked")

    def test_outputs_that_cannot_hold_the_capture(self):
        # A file that takes only so many bytes (RLIMIT_FSIZE, with SIGXFSZ
        # ignored: EFBIG at that size, as a full disk gives ENOSPC), and
        # /dev/full. The CSV keeps whole rows and the line says how many; a
        # plot that cannot be written is not left behind.
        def limited(size):
            def limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
            return limit
        args = ["capture", "0", "-n", "6000", "--block", "1000", "--period", "10"]
        cases = [
            # (options, file size limit, the CSV is cut, the plot is kept)
            (["-o", "c.csv", "--plot", "c.svg"], 60000, True, True),
            (["-o", "c.csv", "--plot", "c.svg"], 1500, True, False),  # not even the plot fits
            (["-o", "c.csv", "--plot", "/dev/full"], None, False, False),
            (["-o", "/dev/full", "--plot", "c.svg"], None, False, False),  # nothing asked of the module
        ]
        for options, size, cut, plotted in cases:
            with self.subTest(options=options, size=size):
                for f in os.listdir(self.dir.name):
                    os.remove(self.path(f))
                given = [self.path(o) if o.startswith("c.") else o for o in options]
                p = subprocess.run([TOOL, "--sim", *args, *given], capture_output=True, text=True, env=clean_env(),
                                   timeout=TIMEOUT, preexec_fn=limited(size) if size else None)
                self.assertEqual(p.returncode, EXIT_FILE, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertNotIn("captured", p.stdout)
                full = "/dev/full" if "/dev/full" in options else self.path("c.csv" if cut else "c.svg")
                error = "No space left on device" if "/dev/full" in options else "File too large"
                self.assertRegex(p.stderr, f"^usbdaq: (capture of analog channel 0.*: )?cannot write "
                                           f"{re.escape(full)}: {error}; choose a writable path")
                self.assertNotIn("/dev/full", p.stderr.split("; wrote ")[-1] if "; wrote " in p.stderr else "")
                if cut:
                    with open(self.path("c.csv")) as f:
                        text = f.read()
                    self.assertTrue(text.endswith("\n"), text[-40:])
                    rows = list(csv.DictReader(io.StringIO(text)))
                    self.assertEqual([int(r["sample"]) for r in rows], list(range(len(rows))))
                    self.assertTrue(all(abs(float(r["volts"]) - 1.0) <= LSB for r in rows))
                    self.assertRegex(p.stderr, r"failed after \d+ of 6000 samples: ")
                    self.assertIn(f"; wrote {self.path('c.csv')} (its first {len(rows)} samples)", p.stderr)
                elif "-o" in options and options[options.index("-o") + 1] == "c.csv":
                    self.assertEqual(len(self.read_csv("c.csv")), 6000)  # the plot failed, not the CSV
                    self.assertTrue(p.stderr.endswith(f"; wrote {self.path('c.csv')}\n"), p.stderr)
                self.assertEqual(os.path.exists(self.path("c.svg")), plotted)
                if plotted:
                    self.assertIn(self.path("c.svg"), p.stderr)
                    self.assertRegex(self.plot_title("c.svg"), r"^Analog channel 0: \d+ samples")

    def start_blocked_capture(self, output, *extra):
        """A capture whose CSV goes to `output`, which nobody reads: its
        first block of 3000 rows is more than a pipe holds."""
        proc = subprocess.Popen([TOOL, "--sim", "capture", "0", "-n", "30000", "--block", "3000", "--period", "1",
                                 "-o", output, *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=clean_env())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def test_ctrl_c_while_the_output_is_blocked(self):
        # The reader of the CSV stops reading, on a pipe (stdout) or a FIFO;
        # Ctrl-C ends the capture at once, and the plot holds every sample
        # that arrived.
        for kind in ("pipe", "fifo"):
            with self.subTest(output=kind):
                if kind == "fifo":
                    fifo = self.path("rows")
                    os.mkfifo(fifo)
                    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                    proc = self.start_blocked_capture(fifo, "--plot", self.path("b.svg"))
                else:
                    reader, writer = os.pipe()
                    proc = subprocess.Popen([TOOL, "--sim", "capture", "0", "-n", "30000", "--block", "3000",
                                             "--period", "1", "-o", "-"], stdout=writer, stderr=subprocess.PIPE,
                                            text=True, env=clean_env())
                    self.addCleanup(lambda proc=proc: proc.poll() is None and proc.kill())
                    os.close(writer)
                self.addCleanup(os.close, reader)
                # Full: more than half of what it holds, and no more for a while.
                size = fcntl.fcntl(reader, 1032)  # F_GETPIPE_SZ
                deadline = time.monotonic() + TIMEOUT
                held, still = 0, 0
                while still < 6:
                    self.assertLess(time.monotonic(), deadline, "the pipe never filled")
                    time.sleep(0.05)
                    now = int.from_bytes(fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4), "little")
                    still = still + 1 if now == held and now > size // 2 else 0
                    held = now
                proc.send_signal(signal.SIGINT)
                sent = time.monotonic()
                try:
                    err = proc.communicate(timeout=5)[1]
                except subprocess.TimeoutExpired:
                    self.fail("the first Ctrl-C did not end the capture")
                self.assertLess(time.monotonic() - sent, 2.0)
                self.assertEqual(proc.returncode, 130, err)
                match = re.fullmatch(r"usbdaq: interrupted by Ctrl-C after (\d+) of 30000 samples(; wrote .*)?\n",
                                     err)
                self.assertTrue(match, err)
                if kind == "fifo":
                    self.assertEqual(match[2], "; wrote " + self.path("b.svg"))
                    self.assertEqual(self.plot_title("b.svg"),
                                     f"Analog channel 0: {match[1]} samples, gain 1 (±10 V) of 30000 asked")

    def test_csv_on_stdout_streams_as_blocks_arrive(self):
        # The rows of the first two blocks come before the capture ends.
        for args in (["-o", "-"], ["--csv"]):
            with self.subTest(args=args):
                if args == ["--csv"]:
                    proc = subprocess.Popen([TOOL, "--sim-options", "fault=silence@ReadADCEx#3", "--csv", "capture", "0",
                                             "-n", "3000", "--block", "1000", "--period", "10"],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                            env=clean_env())
                    self.addCleanup(lambda: proc.poll() is None and proc.kill())
                else:
                    proc = self.start_quiet_capture(*args)
                rows = [proc.stdout.readline() for _ in range(2001)]
                self.assertIsNone(proc.poll())  # still waiting for the third block
                self.assertEqual(rows[0], "sample,block,time_s,volts\n")
                self.assertTrue(rows[2000].startswith("1999,1,"), rows[2000])
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 130, err)
                self.assertEqual(out, "")
                self.assertEqual(err, "usbdaq: interrupted by Ctrl-C after 2000 of 3000 samples\n")

    def test_json_of_an_interrupted_capture_holds_what_arrived(self):
        out = sim("--json", "capture", "0", "-n", "30", "--block", "10", "--period", "10",
                  sim_options="fault=vanish@ReadADCEx#2")
        self.assertEqual(out.returncode, EXIT_LINK_LOST, out.stderr)
        frame = json.loads(out.stdout)
        self.assertEqual((frame["count"], frame["asked"], frame["complete"], len(frame["volts"])), (10, 30, False, 10))

    def test_the_duration_is_said_before_the_capture_starts(self):
        # Expected figures worked out by hand: a reply carries 13 + 3 n bytes at
        # 10 bits each at 115200 baud; the signal lasts n x period.
        cases = [
            # 10 s of signal; 20 replies of 30013 bytes are 52.1 s more
            (["-n", "200000", "--period", "50"],
             "capture of 200000 samples of analog channel 0 (10.0 s of signal, 50 µs apart) in 20 requests of up to "
             "10000: about 62.1 s (10.0 s sampling, 52.1 s transfer at 115200 baud; "
             "the module does not sample between requests)"),
            # the default 1000 samples at 10 per second
            (["--rate", "10"],
             "capture of 1000 samples of analog channel 0 (100 s (2 min) of signal, 100000 µs apart) in 1 request: "
             "about 100 s (2 min) (100 s (2 min) sampling, 0.3 s transfer at 115200 baud)"),
            (["-n", "500"],
             "capture of 500 samples of analog channel 0 at the module's own rate in 1 request: 0.1 s of transfer "
             "at 115200 baud, plus the sampling time, which the tool does not know (give --period or --rate)"),
        ]
        for options, line in cases:
            with self.subTest(options=options):
                proc = subprocess.Popen([TOOL, "--sim", "capture", "0", *options, "-o", self.path("e.csv")],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
                self.assertEqual(proc.stdout.readline(), line + "\n")
                proc.terminate()
                proc.communicate(timeout=TIMEOUT)


def lock_soon(fd):
    """Takes the exclusive lock on a fresh pty. Another test's program may
    hold it for a moment: a pts number is given out again as soon as it is
    free, and a program that still names the old one may open and lock this
    one until it sees it is not its module."""
    deadline = time.monotonic() + 10
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def run_on_terminal(argv, env=None, timeout=TIMEOUT):
    """Runs argv with stdout on a pseudo-terminal; returns what it printed there."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=slave, stderr=subprocess.PIPE, env=env or clean_env())
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    _, err = proc.communicate(timeout=timeout)
    os.close(master)
    if proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}: {err.decode()}")
    return out.decode()


class Live(unittest.TestCase):
    def test_refreshes_in_each_format(self):
        p = sim("live", "--count", "3", "--interval", "0.05")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.count("usbdaq live:"), 3)
        self.assertNotIn("\x1b", p.stdout)  # no cursor control into a pipe
        lines = sim("--json", "live", "--count", "2", "--interval", "0.05").stdout.splitlines()
        frames = [json.loads(l) for l in lines]
        self.assertEqual(len(frames), 2)
        self.assertLess(frames[0]["time_s"], frames[1]["time_s"])
        self.assertEqual(len(frames[1]["analog"]), 16)
        rows = sim_csv(self, "live", "--count", "2", "--interval", "0.05", "--channels", "0")
        self.assertEqual(len(rows), 2 * (1 + 16 + 4))
        self.assertEqual(list(rows[0].keys()), ["time_s", "input", "id", "value"])

    def test_redraws_in_place_on_a_terminal(self):
        out = run_on_terminal([TOOL, "--sim", "live", "--count", "2", "--interval", "0.05"])
        self.assertEqual(out.count("\x1b[H\x1b[2J"), 2)
        self.assertIn("Ctrl-C to stop", out)
        self.assertTrue(out.endswith("\x1b[?25h"))  # cursor shown again

    def test_ctrl_c_ends_it_cleanly(self):
        proc = subprocess.Popen([TOOL, "--sim", "live", "--interval", "0.05"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=clean_env(), text=True)
        first = proc.stdout.readline()
        self.assertIn("usbdaq live:", first)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(err, "")


    def test_ctrl_c_ends_it_at_once_while_the_module_is_silent(self):
        # The second refresh is never answered: Ctrl-C does not wait out the
        # library's 5 s limit, and says it interrupted a wait.
        proc = subprocess.Popen([TOOL, "--sim-options", "fault=silence@ReadAll#2", "live", "--interval", "0.05"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(), text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertIn("usbdaq live:", proc.stdout.readline())
        time.sleep(0.5)  # the second refresh waits
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertLess(time.monotonic() - sent, 1.5)
        self.assertEqual(proc.returncode, 130, err)
        self.assertRegex(err, r"^usbdaq: interrupted by Ctrl-C: cannot read the snapshot of every input: "
                              r"the module had not answered for [\d.]+ s\n$")


class Failures(unittest.TestCase):
    def assertOneLineFailure(self, p, code, *patterns):
        self.assertEqual(p.returncode, code, p.stderr)
        # A capture says what it is about to do before it starts, and that it
        # waits when the module is quiet for long (a lost module takes about a
        # second of real time to tell).
        self.assertRegex(p.stdout, r"^(capture of \d+ samples [^\n]*\n(usbdaq: waiting for the module [^\n]*\n)?)?$")
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        self.assertTrue(p.stderr.startswith("usbdaq: "), p.stderr)
        for pattern in patterns:
            self.assertRegex(p.stderr, pattern)

    def test_no_module_names_the_cause(self):
        with tempfile.TemporaryDirectory() as folder:
            regular = os.path.join(folder, "regular")
            open(regular, "w").close()
            cases = [
                (NO_DEVICE, r"no such file: " + NO_DEVICE + r" does not exist; .*`usbdaq list`"),
                ("/dev/null", r"not a tty: /dev/null is a character device but not a terminal"),
                (folder, r"not a tty: " + folder + r" is a directory"),
                (regular, r"not a tty: " + regular + r" is a regular file"),
            ]
            for device, cause in cases:
                for args in (["info"], ["--json", "read", "0"], ["dgt", "set", "1", "high"]):
                    with self.subTest(device=device, args=args):
                        p = run("--device", device, *args)
                        self.assertOneLineFailure(p, EXIT_NO_MODULE, r"cannot open the module \(" + device + r"\)",
                                                  r"DAQ_ErrOpen \(1\): " + cause)

    @unittest.skipIf(ftdi_ttys(), "a module is attached to this machine")
    def test_no_module_attached(self):
        with tempfile.TemporaryDirectory() as empty:
            p = run("--sys-class-tty", empty, "info")
            self.assertOneLineFailure(p, EXIT_NO_MODULE, r"cannot open the module \(first FTDI serial tty\)",
                                      r"no module attached: no tty of the ftdi_sio driver in " + empty,
                                      r"plug the module in", r"--device", r"--sim")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to run the tool as nobody")
    def test_permission_denied_and_in_use_as_another_user(self):
        # A pseudo-terminal stands in for the module's tty: root:dialout
        # 0660 for "permission denied"; 0666 but held exclusively and locked by
        # this process for "in use".
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        name = os.ttyname(slave)
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", TOOL]
        dialout = grp.getgrnam("dialout").gr_gid
        os.chown(name, 0, dialout)
        os.chmod(name, 0o660)
        p = subprocess.run([*nobody, "--device", name, "info"], capture_output=True, text=True, env=clean_env(),
                           timeout=TIMEOUT)
        self.assertOneLineFailure(p, EXIT_NO_MODULE, r"DAQ_ErrOpen \(1\): permission denied: " + name +
                                  r" is root:dialout crw-rw----; join the group dialout: sudo usermod -aG dialout "
                                  r"\$USER, then log in again")
        os.chmod(name, 0o666)
        fcntl.ioctl(slave, termios.TIOCEXCL)
        lock_soon(slave)
        p = subprocess.run([*nobody, "--device", name, "info"], capture_output=True, text=True, env=clean_env(),
                           timeout=TIMEOUT)
        self.assertOneLineFailure(p, EXIT_NO_MODULE, r"DAQ_ErrOpen \(1\): in use by another program: PID "
                                  + str(os.getpid()) + r" \(python3\) holds " + name)

    def test_channels_lines_and_counters_the_module_lacks_are_refused(self):
        # The virtual module reports 16 analog channels, 16 lines, 4 counters.
        cases = [
            (["read", "99"], "analog channel 99 is not on this module, which reports analog channels 0-15"),
            (["read", "3", "16"], "analog channel 16 is not on this module, which reports analog channels 0-15"),
            (["read", "--gain", "20=2"], "analog channel 20 is not on this module"),
            (["capture", "20"], "analog channel 20 is not on this module, which reports analog channels 0-15"),
            (["capture", "20", "--gain", "20=2"], "analog channel 20 is not on this module"),
            (["snapshot", "--channels", "0-20"],
             "analog channels 16-20 are not on this module, which reports analog channels 0-15"),
            (["live", "--count", "1", "--channels", "17"], "analog channel 17 is not on this module"),
            (["dgt", "set", "99", "high"], "digital line 99 is not on this module, which reports digital lines 0-15"),
            (["dgt", "read", "16"], "digital line 16 is not on this module"),
            (["pwm", "16", "--period", "100", "--duty", "50"], "digital line 16 is not on this module"),
            (["counter", "read", "4"], "counter 4 is not on this module, which reports counters 0-3"),
            (["counter", "config", "7", "on"], "counter 7 is not on this module, which reports counters 0-3"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = sim(*args)
                self.assertOneLineFailure(p, EXIT_USAGE, "^usbdaq: " + re.escape(message))
        # The edges that are there, and a module with more channels.
        for args, options in ((["read", "15"], ""), (["dgt", "set", "15", "low"], ""), (["counter", "read", "3"], ""),
                              (["read", "31"], " channels=32"), (["capture", "40", "-n", "5"], " channels=64")):
            with self.subTest(args=args, options=options):
                p = sim(*args, sim_options=options)
                self.assertEqual(p.returncode, 0, p.stderr)

    def test_a_slow_first_echo_spoils_no_later_call(self):
        # The module answers the first ping late: the handshake has pinged
        # again, and the surplus echoes arrive after the open.
        for fault in ("fault=late@Ping#1", "fault=late@Ping#1 fault=silence@Ping#2",
                      "fault=late@Ping#1 fault=late@Ping#2"):
            for args in (["read", "3"], ["dgt", "set", "1", "high"]):
                with self.subTest(fault=fault, args=args):
                    p = sim(*args, sim_options=fault)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(p.stderr, "")

    def test_module_that_stops_answering(self):
        cases = [
            (["snapshot"], "fault=silence@ReadAll", EXIT_TIMEOUT, r"cannot read the snapshot.*DAQ_ErrTimeout"),
            (["read", "2"], "fault=silence@ReadADC", EXIT_TIMEOUT, r"cannot read analog channel 2.*DAQ_ErrTimeout"),
            (["dgt", "set", "1", "on"], "fault=silence@WriteDgtStatus", EXIT_TIMEOUT,
             r"cannot drive digital line 1 high.*DAQ_ErrTimeout"),
            (["info"], "fault=silence@Ping", EXIT_HANDSHAKE, r"cannot open the module.*DAQ_ErrHandshake"),
            (["capture", "0", "-n", "10"], "fault=vanish@ReadADCEx", EXIT_LINK_LOST,
             r"capture of analog channel 0 failed after 0 of 10 samples.*DAQ_ErrLinkLost"),
        ]
        runs = sim_together([(args, fault) for args, fault, _, _ in cases])
        for (args, fault, code, pattern), p in zip(cases, runs):
            with self.subTest(args=args, fault=fault):
                self.assertOneLineFailure(p, code, pattern)
                self.assertNotIn("--sim", p.stderr)  # already on the virtual module

    def test_timeout_limits_every_wait_for_the_module(self):
        # A module that does not answer one request: --timeout ends the run
        # at its limit, before the library's own 5 s, with the time-out's
        # exit status and one line naming what waited.
        cases = [
            (["read", "2"], "fault=silence@ReadADC", "1", "cannot read analog channel 2"),
            (["snapshot"], "fault=silence@ReadAll", "0.5", "cannot read the snapshot of every input"),
            (["dgt", "set", "1", "on"], "fault=silence@WriteDgtStatus", "0.5", "cannot drive digital line 1 high"),
            (["read", "3", "--gain", "3=2"], "fault=silence@SetADCConf", "0.5",
             "cannot configure analog channel 3 with gain 2"),
        ]

        def timed(case):
            args, fault, limit, _ = case
            started = time.monotonic()
            p = sim("--timeout", limit, *args, sim_options=fault)
            return p, time.monotonic() - started

        with ThreadPoolExecutor(len(cases)) as pool:
            runs = list(pool.map(timed, cases))
        for (args, fault, limit, what), (p, took) in zip(cases, runs):
            with self.subTest(args=args):
                self.assertOneLineFailure(p, EXIT_TIMEOUT, "^usbdaq: " + re.escape(what) +
                                          r": DAQ_ErrTimeout \(5\): the module did not answer within "
                                          + re.escape(limit) + r" s \(--timeout\)$")
                self.assertGreaterEqual(took, float(limit))
                self.assertLess(took, 4.0)  # the library alone would wait 5 s

    def test_outputs_naming_the_same_file_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            existing = os.path.join(d, "e.csv")
            with open(existing, "w"):
                pass
            os.link(existing, os.path.join(d, "hard.csv"))
            os.symlink(existing, os.path.join(d, "soft.csv"))
            cases = [
                (os.path.join(d, "new.csv"), os.path.join(d, "new.csv")),  # neither exists yet
                (os.path.join(d, "new.csv"), os.path.join(d, ".", "sub", "..", "new.csv")),
                (existing, os.path.join(d, "hard.csv")),
                (existing, os.path.join(d, "soft.csv")),
            ]
            os.mkdir(os.path.join(d, "sub"))
            for csv_path, svg_path in cases:
                with self.subTest(csv=csv_path, plot=svg_path):
                    p = run("--device", NO_DEVICE, "capture", "0", "-o", csv_path, "--plot", svg_path)
                    self.assertEqual(p.returncode, EXIT_USAGE, p.stderr)
                    self.assertEqual(p.stderr, f"usbdaq: bad arguments: -o {csv_path} and --plot {svg_path} name the "
                                               "same file; give each a file of its own; see `usbdaq capture --help`\n")
            self.assertEqual(sorted(os.listdir(d)), ["e.csv", "hard.csv", "soft.csv", "sub"])  # nothing written
            # Two files are two files, though one name is in the other's directory.
            p = run("--device", NO_DEVICE, "capture", "0", "-o", os.path.join(d, "a"), "--plot",
                    os.path.join(d, "sub", "a"))
            self.assertEqual(p.returncode, EXIT_NO_MODULE, p.stderr)

    def test_bad_replies(self):
        cases = [
            (["snapshot"], "fault=bad-tag@ReadAll", EXIT_BAD_REPLY, r"DAQ_ErrBadReply \(9\)"),
            (["counter", "read", "1"], "fault=wrong-item@ReadCnter", EXIT_INVALID, r"DAQ_ErrInvalid \(7\)"),
            (["pwm", "1", "--period", "5", "--duty", "5"], "fault=corrupt@WriteDgtPWM", EXIT_INVALID,
             r"cannot start PWM on digital line 1.*DAQ_ErrInvalid"),
        ]
        for args, fault, code, pattern in cases:
            with self.subTest(args=args, fault=fault):
                self.assertOneLineFailure(sim(*args, sim_options=fault), code, pattern)

    def test_bad_arguments_get_one_line_and_touch_no_module(self):
        # --device names no tty: had the tool gone as far as DAQ_Open, it
        # would exit 11 instead of 2.
        cases = [
            [],
            ["frob"],
            ["read", "--gain", "3=0"],
            ["read", "--gain", "3=128"],
            ["read", "--gain", "3"],
            ["read", "--gain", "x=1"],
            ["read", "256"],
            ["read", "-1"],
            ["read", "--channels", "5-2"],
            ["read", "--channels", "0-256"],
            ["read", "--rate", "0"],
            ["read", "--mode", "256"],
            ["snapshot", "--channels", ""],
            ["pwm", "2", "--period", "100", "--duty", "0"],
            ["pwm", "2", "--period", "100", "--duty", "100"],
            ["pwm", "2", "--period", "0", "--duty", "50"],
            ["pwm", "2", "--duty", "50"],
            ["dgt"],
            ["dgt", "set", "1", "maybe"],
            ["dgt", "set", "1", "2"],
            ["counter", "config", "1"],
            ["capture"],
            ["capture", "0", "--samples", "0"],
            ["capture", "0", "--block", "0"],
            ["capture", "0", "--period", "16777216"],
            ["capture", "0", "--samples", "10000001"],
            ["capture", "0", "--block", "5592403"],
            ["dac", "level", "0", "32768"],
            ["dac", "level", "0", "-32769"],
            ["dac", "wave", "0", "bogus", "--millihertz", "5"],
            ["dac", "wave", "0", "256", "--millihertz", "5"],
            ["dac", "wave", "0", "sine"],
            ["cal", "256", "0"],
            ["cal", "0"],
            ["live", "--interval", "0"],
            ["--timeout", "-1", "read"],
            ["read", "--timeout", "soon"],
            ["--json", "--csv", "info"],
            ["--sim", "--device", "/dev/null", "info"],
            ["--sim-options", "seed=2", "--device", "/dev/null", "info"],
        ]
        for args in cases:
            with self.subTest(args=args):
                p = run("--device", NO_DEVICE, *args) if "--device" not in args else run(*args)
                self.assertEqual(p.returncode, EXIT_USAGE, (p.stdout, p.stderr))
                self.assertEqual(p.stdout, "")
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertTrue(p.stderr.startswith("usbdaq: bad arguments: "), p.stderr)
                self.assertRegex(p.stderr, r"; see `usbdaq ([a-z]+ )*--help`\n$")

    def test_argument_errors_say_what_is_wrong_and_where_help_is(self):
        cases = [
            (["foo"], "unknown command 'foo'; the commands are info, list, snapshot, read, capture, log, show, plot, "
                      "live, serve, dgt, counter, pwm, dac, cal, record, replay, trace; see `usbdaq --help`"),
            (["raed", "3"], "unknown command 'raed' (did you mean read?)"),
            (["serve", "--http", "0.0.0.0:8080"], "--http: 0.0.0.0 is not a loopback address: add --allow-remote"),
            (["serve", "--http", "8080"], "--http: takes ADDRESS:PORT, e.g. 127.0.0.1:8080, not '8080'"),
            (["serve", "--http", "127.0.0.1:65536"], "--http: the port in 127.0.0.1:65536 must be 0..65535"),
            (["serve", "--http", "[::1:80"], "--http: takes [ADDRESS]:PORT for IPv6"),
            (["serve", "--http", "example.org:80"], "--http: 'example.org' is not an IPv4 address"),
            (["serve", "--block", "10001"], "--block: must be 1..10000, not 10001"),
            (["dgt", "sett", "1", "high"], "unknown command 'dgt sett' (did you mean set?); the commands are read, set; "
                                           "see `usbdaq dgt --help`"),
            ([], "no command given; the commands are info, list"),
            (["dgt"], "`usbdaq dgt` needs a command: read or set; see `usbdaq dgt --help`"),
            (["read", "3", "--gian", "3=2"],
             "unknown option '--gian' for `usbdaq read` (did you mean --gain?); see `usbdaq read --help`"),
            (["read", "3", "--gain", "5=2"], "--gain 5=2 names channel 5, which is not read; name it too (read 3 5)"),
            (["capture", "3", "--gain", "5=2"], "--gain 5=2 names channel 5, but the capture is of channel 3; "
                                                "give --gain 3=2; see `usbdaq capture --help`"),
            (["read", "--gain", "3=0"], "--gain: the gain in 3=0 must be 1..127; see `usbdaq read --help`"),
            (["dgt", "set", "1", "maybe"], "STATE: must be high or low (1 or 0, on or off), not 'maybe'; "
                                           "see `usbdaq dgt set --help`"),
            (["pwm", "2", "--period", "100", "--duty", "100"], "--duty: must be 1..99, not 100; see `usbdaq pwm --help`"),
            (["capture", "0", "--duration", "1"], "--duration needs --period or --rate"),
            (["capture", "0", "-n", "5", "--duration", "1", "--period", "5"],
             "--samples and --duration cannot be used together"),
            (["capture", "0", "--duration", "20", "--period", "1"],
             "--duration 20 s is 20000000 samples, more than the 10000000 a capture can hold"),
            (["--json", "capture", "0", "-o", "-"], "-o - and --json both write to standard output"),
            (["--json", "--csv", "info"], "--json and --csv cannot be used together; see `usbdaq info --help`"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run("--device", NO_DEVICE, *args)
                self.assertEqual(p.returncode, EXIT_USAGE, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertIn("usbdaq: bad arguments: " + message, p.stderr)

    def test_bad_module_options_are_refused_with_the_parsers_message(self):
        cases = [
            ("fault=melt@ReadADC", "unknown fault 'melt'; faults: silence, delay, "),
            ("seed=3 channels=nine", "bad virtual module option 'channels=nine'"),
            ("clock=virtual", "clock=virtual is for a module in the host's own process"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                p = run("--sim-options", options, "info")
                self.assertOneLineFailure(p, EXIT_USAGE, "^usbdaq: bad arguments: --sim-options: " + re.escape(message))
                self.assertEqual(p.stdout, "")

    def test_accepted_boundaries(self):
        # The values one inside each bound above reach the module.
        cases = [
            ["read", "63", "--gain", "63=127"],
            ["read", "0", "--channels", "0-63"],
            ["capture", "0", "--samples", "1", "--block", "1", "--period", "16777215"],
            ["capture", "0", "--samples", "2", "--block", "5592402", "--period", "1"],
            ["dac", "wave", "0", "255", "--millihertz", "16777215"],
            ["cal", "255", "255"],
        ]
        # The longest: one sample 16.8 s after its request, as a module takes it.
        for args, p in zip(cases, sim_together([(args, "channels=64") for args in cases])):
            with self.subTest(args=args):
                self.assertEqual(p.returncode, 0, p.stderr)
        # Channel 255 passes the arguments; the module, which has 64, refuses it.
        p = sim("read", "255", "--gain", "255=127", sim_options="channels=64")
        self.assertEqual((p.returncode, p.stderr), (EXIT_USAGE, "usbdaq: analog channel 255 is not on this module, "
                                                                "which reports analog channels 0-63\n"))

    def test_help_and_version(self):
        p = run("--help")
        self.assertEqual(p.returncode, 0)
        for command in ("info", "snapshot", "read", "capture", "live", "serve", "dgt", "counter", "pwm", "dac", "cal"):
            self.assertRegex(p.stdout, rf"\n  {command}\s")
        p = run("read", "--help")
        self.assertEqual(p.returncode, 0)
        self.assertIn("--gain CH=G", p.stdout)
        self.assertIn("configured for this run", p.stdout)
        # Arguments that take words say them.
        for args, usage, metavar in ((["dgt", "set"], "usbdaq dgt set [OPTIONS] LINE STATE", "STATE high|low"),
                                     (["counter", "config"], "usbdaq counter config", "FLAG on|off"),
                                     (["dac", "wave"], "usbdaq dac wave", "WAVEFORM sine|square|triangle|sawtooth|0..255"),
                                     (["capture"], "usbdaq capture", "--duration SECONDS")):
            with self.subTest(args=args):
                p = run(*args, "--help")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("Usage: " + usage, p.stdout)
                self.assertIn(metavar, p.stdout)
                self.assertNotIn(" INT", p.stdout)
        self.assertRegex(run("--version").stdout, r"^usbdaq \d+\.\d+\.\d+")


class Listing(unittest.TestCase):
    """`usbdaq list` on a made-up sysfs whose ttys are pseudo-terminals."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        os.chmod(self.root, 0o755)  # the tool may run as another user
        self.sys = os.path.join(self.root, "sys", "class", "tty")
        self.dev = os.path.join(self.root, "dev")
        os.makedirs(self.sys)
        os.makedirs(self.dev)
        self.ptys = {}
        # (tty, driver, USB device folder, its attributes)
        for tty, driver, usb, attributes in (
                ("ttyUSB10", "ftdi_sio", "1-2", {"idVendor": "0403", "idProduct": "6015", "serial": "DQ000010",
                                                "manufacturer": "FTDI", "product": "FT230X Basic UART"}),
                ("ttyUSB2", "ftdi_sio", "1-1", {"idVendor": "0403", "idProduct": "6001", "serial": "DQ000002",
                                               "product": "USB DAQ"}),
                ("ttyS0", "serial8250", None, {})):
            where = os.path.join(self.root, "sys", "devices", "usb1", usb or "platform", f"{usb}:1.0", tty)
            os.makedirs(where)
            drivers = os.path.join(self.root, "sys", "bus", "drivers", driver)
            os.makedirs(drivers, exist_ok=True)
            os.symlink(drivers, os.path.join(where, "driver"))
            for name, value in attributes.items():
                with open(os.path.join(os.path.dirname(os.path.dirname(where)), name), "w") as f:
                    f.write(value + "\n")
            os.makedirs(os.path.join(self.sys, tty))
            os.symlink(where, os.path.join(self.sys, tty, "device"))
            master, slave = pty.openpty()
            self.addCleanup(os.close, master)
            self.ptys[tty] = (master, slave, os.ttyname(slave))
            os.symlink(os.ttyname(slave), os.path.join(self.dev, tty))
        # ttyUSB2 is held (open and locked) by this process; the others are closed.
        lock_soon(self.ptys["ttyUSB2"][1])
        self.addCleanup(os.close, self.ptys["ttyUSB2"][1])
        for tty in ("ttyUSB10", "ttyS0"):
            os.close(self.ptys[tty][1])

    def list(self, *args, env=None, prefix=()):
        return subprocess.run([*prefix, TOOL, "--sys-class-tty", self.sys, "--dev-dir", self.dev, *args, "list"],
                              capture_output=True, text=True, env=env or clean_env(), timeout=TIMEOUT)

    def test_json_names_each_module_in_the_order_the_library_opens_them(self):
        p = self.list("--json")
        self.assertEqual(p.returncode, 0, p.stderr)
        me = {"pid": os.getpid(), "program": "python3"}
        self.assertEqual(json.loads(p.stdout), {
            "device_0": os.path.join(self.dev, "ttyUSB2"),
            "modules": [
                {"tty": os.path.join(self.dev, "ttyUSB2"), "device_0": True, "serial": "DQ000002",
                 "vendor_id": "0403", "product_id": "6001", "manufacturer": "", "product": "USB DAQ",
                 "may_open": True, "held_by": [me]},
                {"tty": os.path.join(self.dev, "ttyUSB10"), "device_0": False, "serial": "DQ000010",
                 "vendor_id": "0403", "product_id": "6015", "manufacturer": "FTDI", "product": "FT230X Basic UART",
                 "may_open": True, "held_by": []},
            ]})

    def test_a_named_tty_is_device_0(self):
        named = os.path.join(self.dev, "ttyUSB10")
        p = self.list("--json", env=clean_env(USBDAQ_DEVICE=named))
        listed = json.loads(p.stdout)
        self.assertEqual(listed["device_0"], named + " (USBDAQ_DEVICE)")
        self.assertEqual([m["device_0"] for m in listed["modules"]], [False, True])
        human = self.list(env=clean_env(USBDAQ_DEVICE=named)).stdout
        self.assertIn(f"device 0 is {named} (USBDAQ_DEVICE)", human)

    def test_table_for_a_person(self):
        p = self.list()
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertRegex(lines[0], r"^tty\s+device\s+serial\s+usb id\s+description\s+may open\s+held by")
        self.assertRegex(lines[1], r"ttyUSB2\s+0\s+DQ000002\s+0403:6001\s+USB DAQ\s+yes\s+PID "
                         + str(os.getpid()) + r" \(python3\)$")
        self.assertRegex(lines[2], r"ttyUSB10\s+DQ000010\s+0403:6015\s+FTDI FT230X Basic UART\s+yes\s+no$")
        self.assertRegex(lines[3], r"^2 modules attached: name one with --device serial:SERIAL")
        self.assertEqual(len(lines), 4)

    def test_one_module_has_no_note_of_a_second(self):
        shutil.rmtree(os.path.join(self.sys, "ttyUSB10"))
        lines = self.list().stdout.splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertNotIn("modules attached", "\n".join(lines))

    def test_watch_starts_with_what_is_there_and_ends_at_once_on_ctrl_c(self):
        for fmt, first in (("--json", None), ("human", "watching the ")):
            with self.subTest(fmt=fmt):
                args = [TOOL, "--sys-class-tty", self.sys, "--dev-dir", self.dev] + (["--json"] if fmt == "--json"
                                                                                      else []) + ["list", "--watch"]
                p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
                try:
                    lines = [p.stdout.readline() for _ in range(2 if first is None else 3)]
                    started = time.monotonic()
                    p.send_signal(signal.SIGINT)
                    rc = p.wait(TIMEOUT)
                    took = time.monotonic() - started
                finally:
                    p.kill()
                    p.wait()
                    p.stdout.close()
                    p.stderr.close()
                self.assertEqual(rc, 130)
                self.assertLess(took, 1.0)
                if first is None:
                    events = [json.loads(line) for line in lines]
                    self.assertEqual([(e["event"], e["serial"], e["tty"], e["vendor_id"], e["product_id"]) for e in events],
                                     [("present", "DQ000002", os.path.join(self.dev, "ttyUSB2"), "0403", "6001"),
                                      ("present", "DQ000010", os.path.join(self.dev, "ttyUSB10"), "0403", "6015")])
                    self.assertRegex(events[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                else:
                    self.assertTrue(lines[0].startswith(first), lines)
                    self.assertRegex(lines[1], r"Z present\s+DQ000002 " + re.escape(os.path.join(self.dev, "ttyUSB2")))
        p = self.list("--csv")
        self.assertEqual(p.returncode, 0)
        p = subprocess.run([TOOL, "--csv", "list", "--watch"], capture_output=True, text=True, env=clean_env(),
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 2)
        self.assertIn("--watch prints lines or JSON objects", p.stderr)

    def test_device_named_by_serial(self):
        """serial: reaches the tty of the chip with that serial number, found in
        sysfs; its diagnosis shows which tty the tool went for. An unknown
        serial is one line listing the ones attached."""
        def tool(*args):
            return subprocess.run([TOOL, "--sys-class-tty", self.sys, "--dev-dir", self.dev, *args],
                                  capture_output=True, text=True, env=clean_env(), timeout=TIMEOUT)
        held = os.path.join(self.dev, "ttyUSB2")
        p = tool("--device", "serial:DQ000002", "info")
        self.assertEqual(p.returncode, 11, p.stderr)
        self.assertIn(f"cannot open the module (serial DQ000002 on {held})", p.stderr)
        self.assertIn(f"in use by another program: PID {os.getpid()} (python3) has locked {held}", p.stderr)
        listed = tool("--device", "serial:DQ000010", "--json", "list")
        self.assertEqual(json.loads(listed.stdout)["device_0"], os.path.join(self.dev, "ttyUSB10") + " (USBDAQ_DEVICE)")
        for serial in ("DQ000099", "dq000002", ""):
            with self.subTest(serial=serial):
                p = tool("--device", "serial:" + serial, "info")
                self.assertEqual((p.returncode, p.stdout), (11, ""))
                self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                self.assertIn(f"no module with serial number {serial}; attached: DQ000002 ({held}), "
                              f"DQ000010 ({os.path.join(self.dev, 'ttyUSB10')})", p.stderr)

    def test_nothing_attached(self):
        empty = os.path.join(self.root, "empty")
        os.mkdir(empty)
        p = subprocess.run([TOOL, "--sys-class-tty", empty, "list"], capture_output=True, text=True,
                           env=clean_env(), timeout=TIMEOUT)
        self.assertEqual((p.returncode, p.stdout), (0, f"no module attached: no tty of the ftdi_sio driver in {empty}\n"))
        p = subprocess.run([TOOL, "--sys-class-tty", empty, "--json", "list"], capture_output=True, text=True,
                           env=clean_env(), timeout=TIMEOUT)
        self.assertEqual(json.loads(p.stdout), {"device_0": None, "modules": []})

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to run the tool as nobody")
    def test_who_may_open_it(self):
        os.chmod(self.ptys["ttyUSB2"][2], 0o666)
        os.chown(self.ptys["ttyUSB10"][2], 0, grp.getgrnam("tty").gr_gid)
        os.chmod(self.ptys["ttyUSB10"][2], 0o620)  # root:tty, as a pseudo-terminal is
        p = self.list("--json", prefix=["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([m["may_open"] for m in json.loads(p.stdout)["modules"]], [True, False])
        human = self.list(prefix=["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]).stdout
        self.assertIn("no: needs group tty (or the udev rule)", human)


class Docs(unittest.TestCase):
    """The bash completion and the man page written at build time."""

    BUILT = None

    @classmethod
    def setUpClass(cls):
        cls.BUILT = os.path.dirname(TOOL)

    def complete(self, *words):
        quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in ("usbdaq", *words))
        script = (f'source "{self.BUILT}/usbdaq.bash"; COMP_WORDS=({quoted}); COMP_CWORD={len(words)}; '
                  '_usbdaq; printf "%s\\n" "${COMPREPLY[@]}"')
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        return set(p.stdout.split())

    @staticmethod
    def commands_in_help(*path):
        text = run(*path, "--help").stdout
        section = text.split("Subcommands:\n", 1)[1].split("\n\n", 1)[0] if "Subcommands:" in text else ""
        return [line.split()[0] for line in section.splitlines() if line.strip()]

    @staticmethod
    def options_in_help(*path):
        return set(re.findall(r"^  (?:-\w,)?(--[a-z-]+)", run(*path, "--help").stdout, re.M))

    def test_every_command_and_option_completes(self):
        top = self.commands_in_help()
        self.assertIn("capture", top)
        self.assertLessEqual(set(top), self.complete(""))
        self.assertLessEqual(self.options_in_help(), self.complete("-"))
        leaves = []
        for command in top:
            sub = self.commands_in_help(command)
            if sub:
                self.assertEqual(self.complete(command, "") & set(sub), set(sub), command)
                leaves += [(command, s) for s in sub]
            else:
                leaves.append((command,))
        for path in leaves:
            with self.subTest(path=path):
                options = self.options_in_help(*path)
                self.assertTrue(options)
                self.assertLessEqual(options, self.complete(*path, "-"))

    def test_values_complete_with_their_words(self):
        cases = [(("dgt", "set", "3", "h"), {"high"}), (("dac", "wave", "0", "s"), {"sine", "square", "sawtooth"}),
                 (("counter", "config", "1", "o"), {"on", "off"}), (("capture", "3", "--d"), {"--duration"}),
                 (("read", "--gain", ""), set())]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)

    def test_man_page_has_every_command(self):
        with open(os.path.join(self.BUILT, "usbdaq.1")) as f:
            page = f.read()
        self.assertIn(".SH COMMANDS", page)
        for command in self.commands_in_help():
            for sub in self.commands_in_help(command) or [None]:
                with self.subTest(command=command, sub=sub):
                    self.assertIn("usbdaq " + command + (" " + sub if sub else ""), page.replace("\\-", "-"))


SIM_PROGRAM = os.environ.get("USBDAQ_SIM_PROGRAM")


@unittest.skipUnless(SIM_PROGRAM, "USBDAQ_SIM_PROGRAM names no usbdaq-sim")
class OnPty(unittest.TestCase):
    """The tool through the serial backend against usbdaq-sim on a
    pseudo-terminal: one module for several runs, as with hardware."""

    def session(self, script, *sim_args, timeout=TIMEOUT):
        # $T is the tool in the script.
        return subprocess.run([SIM_PROGRAM, *sim_args, "run", "--", "sh", "-ec", script],
                              capture_output=True, text=True, env=clean_env(T=TOOL), timeout=timeout)

    def frames(self, p):
        self.assertEqual(p.returncode, 0, p.stderr)
        return [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]

    def modules_at(self, link):
        """serve(options): a virtual module of its own, which `link` names
        while it is there, as a device manager's link names the module
        plugged in. The module's link goes before its tty does: the path
        must not lead to whatever tty takes the freed number next (another
        test's module, in a parallel run)."""
        def serve(options):
            sim = subprocess.Popen([SIM_PROGRAM, "--options", options, "--link", link], stdout=subprocess.PIPE,
                                   text=True)
            self.addCleanup(sim.stdout.close)
            self.addCleanup(sim.wait)
            self.addCleanup(sim.terminate)
            sim.tty = sim.stdout.readline().strip()  # printed once the link is there
            return sim
        return serve

    def take_the_number_of(self, tty, seconds):
        """Holds a pseudo-terminal of no module's under `tty`'s freed name,
        if the kernel hands it out within `seconds` (it gives the lowest
        free number; in a parallel run another test may take it first)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            master, slave = os.openpty()
            if os.ttyname(slave) == tty:
                self.addCleanup(os.close, master)
                self.addCleanup(os.close, slave)
                return True
            os.close(master)
            os.close(slave)
            time.sleep(0.02)
        return False

    def test_capture_goes_on_through_a_replug(self):
        """--reconnect: the module vanishes in the third request (its
        pseudo-terminal closes, as a tty goes at an unplug); the path the
        tool opened names another module's a while later. Each module holds
        channel 9 at its own level, so the CSV shows whose each sample is."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        link, csv_path = os.path.join(folder, "daq"), os.path.join(folder, "c.csv")
        serve = self.modules_at(link)
        # (--reconnect arguments, seconds until the second module, exit status, samples, reconnections)
        cases = [([], 2.0, 114, 2000, None),
                 (["--reconnect", "20"], 2.0, 0, 5000, 1),
                 (["--reconnect"], 2.0, 0, 5000, 1),
                 (["--reconnect", "1"], None, 114, 2000, 0)]
        for reconnect, away, status, count, reconnections in cases:
            with self.subTest(reconnect=reconnect):
                first = serve("ch9=dc:1.5 fault=vanish@ReadADCEx#3")
                tool = subprocess.Popen([TOOL, "--device", link, "--json", "capture", "9", "-n", "5000", "--block",
                                         "1000", "--period", "100", "-o", csv_path, *reconnect],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
                first.wait(TIMEOUT)
                self.assertFalse(os.path.lexists(link))
                if away is not None:
                    # A tty of no module's under the vanished one's name
                    # changes nothing: the path names no module meanwhile.
                    taken_at = time.monotonic()
                    self.take_the_number_of(first.tty, away / 2)
                    time.sleep(max(0.0, away - (time.monotonic() - taken_at)))
                    serve("ch9=dc:-2.5")
                out, err = tool.communicate(timeout=TIMEOUT)
                self.assertEqual(tool.returncode, status, err)
                summary = json.loads(out)
                with open(csv_path) as f:
                    rows = list(csv.DictReader(f))
                self.assertEqual([int(r["sample"]) for r in rows], list(range(count)))
                self.assertEqual({round(float(r["volts"]), 4) for r in rows[:2000]}, {1.5})
                self.assertEqual({round(float(r["volts"]), 4) for r in rows[2000:]}, {-2.5} if count > 2000 else set())
                with open(csv_path + ".json") as f:
                    events = [(e["kind"], e["sample"]) for e in json.load(f)["events"]
                              if e["kind"] != "block_boundary"]
                if reconnections is None:
                    self.assertNotIn("reconnects", summary)
                    self.assertEqual(events, [("unplug", 2000)])
                    continue
                self.assertEqual(len(summary["reconnects"]), reconnections)
                # The record's events: the unplug and the module's return where
                # they happened, or the unplug that ended the capture.
                self.assertEqual(events, [("unplug", 2000), ("replug", 2000)] if reconnections else [("unplug", 2000)])
                if reconnections:
                    gap = summary["reconnects"][0]
                    self.assertEqual((gap["sample"], gap["tty"]), (2000, link))
                    self.assertLess(gap["gone_s"], gap["back_s"])
                    self.assertLessEqual(gap["back_s"], gap["resumed_s"])
                    # The CSV's time goes on from the requests' own times: the
                    # gap is in it, as long as the path named no module at least.
                    self.assertGreater(float(rows[2000]["time_s"]) - float(rows[1999]["time_s"]), away)
                    self.assertIn("the module went away after 2000 samples", err + out)

    def test_log_goes_on_through_a_replug(self):
        """log --reconnect: the module vanishes at the third reading, and the
        path names another module 6 s later (past the library's 5 s limit of
        the reading it broke off); the readings of the intervals away are
        missed, and marked so."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        link, path = os.path.join(folder, "daq"), os.path.join(folder, "l.csv")
        serve = self.modules_at(link)
        first = serve("ch2=dc:1.5 fault=vanish@ReadADCs#4")  # the first is the tool's check of the channel
        # 15 s of schedule: the 5 s limit, the 6 s away and a margin for a busy machine.
        tool = subprocess.Popen([TOOL, "--device", link, "--json", "log", "2", "--interval", "0.2", "-n", "75",
                                 "--reconnect", "30", "-o", path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
        first.wait(TIMEOUT)
        time.sleep(6.0)
        serve("ch2=dc:-2.5")
        out, err = tool.communicate(timeout=TIMEOUT)
        self.assertEqual(tool.returncode, 0, err)
        with open(path) as f:
            rows = list(csv.DictReader(f))
        with open(path + ".json") as f:
            events = [(e["kind"], e["sample"]) for e in json.load(f)["events"]]
        self.assertEqual(events, [("unplug", 2), ("replug", 2), ("missed_interval", 2)])
        self.assertEqual([round(float(r["ch2"]), 4) for r in rows[:2]], [1.5, 1.5])
        self.assertEqual({round(float(r["ch2"]), 4) for r in rows[2:]}, {-2.5})
        missed = int(rows[2]["missed"])
        self.assertGreaterEqual(missed * 0.2, 6.0 - 0.2)  # at least the time the path named no module
        self.assertEqual((len(rows) + missed, json.loads(out)["missed_intervals"]), (75, missed))

    def test_outputs_read_back_in_later_runs(self):
        frames = self.frames(self.session("""
            "$T" dgt set 3 high; "$T" --json dgt read 3
            "$T" dgt set 3 low; "$T" --json dgt read 3
            "$T" dac level 0 16384; "$T" --json read 6
            "$T" dac level 0 -8192; "$T" --json read 6 --gain 6=2
        """, "--signal", "6=dac:0"))
        self.assertEqual([f["lines"][0]["state"] for f in frames[:2]], [1, 0])
        self.assertAlmostEqual(frames[2]["analog"][0]["volts"], 5.0, delta=LSB)
        self.assertAlmostEqual(frames[3]["analog"][0]["volts"], -2.5, delta=LSB)

    def test_counter_counts_a_pwm_line(self):
        frames = self.frames(self.session("""
            "$T" pwm 0 --period 1000 --duty 50; "$T" counter config 0 on
            "$T" --json counter read 0; sleep 0.2; "$T" --json counter read 0
            "$T" counter config 0 off; "$T" --json counter read 0; sleep 0.1; "$T" --json counter read 0
        """))
        values = [f["counters"][0]["value"] for f in frames]
        self.assertGreaterEqual(values[1] - values[0], 150)  # 1 kHz for at least 0.2 s
        self.assertEqual(values[2], values[3])                # stopped

    def test_read_right_after_an_interrupted_capture(self):
        # Ctrl-C in the middle of a series: the module finishes it, then
        # echoes every ping the next open sent meanwhile; none of those
        # echoes is taken for an answer.
        script = (
            "import os, signal, subprocess, sys, time\n"
            "tool = os.environ['T']\n"
            "capture = subprocess.Popen([tool, 'capture', '0'], stdout=subprocess.DEVNULL,\n"
            "                           stderr=subprocess.DEVNULL)\n"
            "time.sleep(0.4)\n"
            "capture.send_signal(signal.SIGINT)\n"
            "capture.wait()\n"
            "read = subprocess.run([tool, '--json', 'read', '0'], capture_output=True, text=True)\n"
            "print(capture.returncode, read.returncode)\n"
            "sys.stdout.write(read.stdout)\n"
            "sys.stderr.write(read.stderr)\n")
        p = subprocess.run([SIM_PROGRAM, "run", "--", sys.executable, "-c", script], capture_output=True,
                           text=True, env=clean_env(T=TOOL), timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        codes, out = p.stdout.split("\n", 1)
        self.assertEqual(codes, "130 0", p.stderr)  # interrupted mid-series; the read succeeds
        self.assertAlmostEqual(json.loads(out)["analog"][0]["volts"], 1.0, delta=LSB)

    def test_a_second_program_on_the_tty_is_refused_and_the_first_completes(self):
        with tempfile.TemporaryDirectory() as tmp:
            p = self.session(f"""
                "$T" capture 0 -n 3000 --period 100 -o "{tmp}/c.csv" >/dev/null & first=$!
                echo "pid $first"
                sleep 0.3
                if "$T" read 0 2>"{tmp}/second.err"; then echo "second 0"; else echo "second $?"; fi
                if wait $first; then echo "first 0"; else echo "first $?"; fi
            """)
            self.assertEqual(p.returncode, 0, p.stderr)
            lines = dict(l.split(" ", 1) for l in p.stdout.splitlines())
            self.assertEqual(lines["second"], str(EXIT_NO_MODULE))
            self.assertEqual(lines["first"], "0")
            with open(os.path.join(tmp, "second.err")) as f:
                err = f.read()
            self.assertRegex(err, r"DAQ_ErrOpen \(1\): in use by another program: PID " + lines["pid"]
                             + r" \(usbdaq\) has locked ")
            with open(os.path.join(tmp, "c.csv")) as f:
                self.assertEqual(len(f.read().splitlines()), 1 + 3000)

    def test_failure_line_comes_before_the_close_handshake(self):
        # The one real-time case: the module vanishes during a capture; the
        # library gives up on the unlimited wait after about a second, the
        # tool says so, and the close of the gone module then ends at once
        # (its handshake stops at the first ping it cannot write).
        proc = subprocess.Popen([SIM_PROGRAM, "--fault", "vanish@ReadADCEx", "run", "--", TOOL, "capture", "0",
                                 "-n", "100"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=clean_env())
        start = time.monotonic()
        said_at, lines = None, []
        for line in proc.stderr:
            lines.append(line)
            if line.startswith("usbdaq: ") and said_at is None:
                said_at = time.monotonic() - start
        proc.wait(timeout=TIMEOUT)
        proc.stdout.close()
        proc.stderr.close()
        ended_at = time.monotonic() - start
        self.assertEqual(proc.returncode, EXIT_LINK_LOST, lines)
        tool_lines = [l for l in lines if l.startswith("usbdaq: ")]
        self.assertEqual(len(tool_lines), 1, lines)
        self.assertRegex(tool_lines[0], r"failed after 0 of 100 samples: DAQ_ErrLinkLost \(104\)")
        self.assertLess(said_at, 3.0)
        self.assertLess(ended_at - said_at, 1.0)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
