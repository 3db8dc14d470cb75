#!/usr/bin/env python3
"""Runs the usbdaq command as a subprocess, as a person or a script would,
against a virtual module of its own (--sim, served on a pseudo-terminal of the
run), and checks what it prints, the files it writes and its exit codes.

Usage: tool_test.py USBDAQ_BINARY [unittest arguments, e.g. a class name]
"""
import csv
import io
import json
import os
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

    def test_analog_outputs(self):
        self.assertEqual(sim_json(self, "dac", "level", "1", "-32768"), {"channel": 1, "level": -32768})
        self.assertEqual(sim_json(self, "dac", "level", "1", "32767"), {"channel": 1, "level": 32767})
        self.assertEqual(sim_json(self, "dac", "wave", "0", "triangle", "--millihertz", "50000"),
                         {"channel": 0, "waveform": 2, "millihertz": 50000})
        self.assertEqual(sim_json(self, "dac", "wave", "0", "7", "--millihertz", "1")["waveform"], 7)
        self.assertRegex(sim("dac", "wave", "1", "sine", "--millihertz", "2500").stdout,
                         r"analog output 1 driven with waveform 0 at 2.5 Hz")

    def test_calibration(self):
        cal = sim_json(self, "cal", "2", "7")
        self.assertEqual((cal["selector_a"], cal["selector_b"]), (2, 7))
        self.assertIsInstance(cal["first"], float)
        self.assertIsInstance(cal["second"], float)
        rows = sim_csv(self, "cal", "2", "7")
        self.assertEqual(float(rows[0]["first"]), cal["first"])  # deterministic, full precision
        self.assertEqual(float(rows[0]["second"]), cal["second"])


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
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["c.csv", "c.svg"])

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

    def test_csv_to_stdout_without_period_numbers_samples(self):
        rows = sim_csv(self, "capture", "1", "-n", "20", sim_options="ch1=dc:0.5")
        self.assertEqual(list(rows[0].keys()), ["sample", "block", "volts"])
        rows = sim_csv(self, "capture", "1", "-n", "20", "--rate", "100000", sim_options="ch1=dc:0.5")
        self.assertEqual(list(rows[0].keys()), ["sample", "block", "time_s", "volts"])
        self.assertAlmostEqual(float(rows[19]["time_s"]) - float(rows[0]["time_s"]), 19e-5)
        self.assertEqual(len(rows), 20)
        rows = sim_csv(self, "capture", "1", "-n", "20", "--period", "5", sim_options="ch1=dc:0.5")
        self.assertTrue(all(abs(float(r["volts"]) - 0.5) <= LSB for r in rows))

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

    def test_failed_capture_leaves_no_file(self):
        csv_path = self.path("gone.csv")
        p = sim("capture", "0", "-n", "3000", "--block", "1000", "-o", csv_path, "--period", "10",
                sim_options="fault=vanish@ReadADCEx#2")
        self.assertEqual(p.returncode, EXIT_LINK_LOST, p.stderr)
        self.assertRegex(p.stderr, r"capture of analog channel 0 failed after 1000 of 3000 samples: DAQ_ErrLinkLost")
        self.assertEqual(os.listdir(self.dir.name), [])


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


class Failures(unittest.TestCase):
    def assertOneLineFailure(self, p, code, *patterns):
        self.assertEqual(p.returncode, code, p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        self.assertTrue(p.stderr.startswith("usbdaq: "), p.stderr)
        for pattern in patterns:
            self.assertRegex(p.stderr, pattern)

    def test_no_module_says_what_to_do(self):
        for args in (["info"], ["snapshot"], ["--json", "read", "0"], ["dgt", "set", "1", "high"], ["cal", "0", "0"]):
            with self.subTest(args=args):
                p = run("--device", NO_DEVICE, *args)
                self.assertOneLineFailure(p, EXIT_NO_MODULE, r"cannot open the module \(" + NO_DEVICE + r"\)",
                                          r"DAQ_ErrOpen \(1\)", r"plug the module in", r"permissions", r"--sim")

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

    def test_bad_arguments_get_usage_and_touch_no_module(self):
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
            ["--json", "--csv", "info"],
            ["--sim", "--device", "/dev/null", "info"],
            ["--sim-options", "seed=2", "--device", "/dev/null", "info"],
        ]
        for args in cases:
            with self.subTest(args=args):
                p = run("--device", NO_DEVICE, *args) if "--device" not in args else run(*args)
                self.assertEqual(p.returncode, EXIT_USAGE, (p.stdout, p.stderr))
                self.assertEqual(p.stdout, "")
                self.assertTrue(p.stderr.startswith("usbdaq: bad arguments: "), p.stderr)
                self.assertIn("Usage: usbdaq", p.stderr)

    def test_bad_module_options_are_refused_with_the_parsers_message(self):
        cases = [
            ("fault=melt@ReadADC", "bad virtual module option 'fault=melt@ReadADC'"),
            ("seed=3 channels=nine", "bad virtual module option 'channels=nine'"),
            ("clock=virtual", "clock=virtual is for a module in the host's own process"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                p = run("--sim-options", options, "info")
                self.assertEqual(p.returncode, EXIT_USAGE, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertTrue(p.stderr.startswith("usbdaq: bad arguments: --sim-options: " + message),
                                p.stderr)

    def test_accepted_boundaries(self):
        # The values one inside each bound above reach the module.
        cases = [
            ["read", "255", "--gain", "255=127"],
            ["read", "0", "--channels", "0-255"],
            ["capture", "0", "--samples", "1", "--block", "1", "--period", "16777215"],
            ["capture", "0", "--samples", "2", "--block", "5592402", "--period", "1"],
            ["dac", "wave", "0", "255", "--millihertz", "16777215"],
            ["cal", "255", "255"],
        ]
        # The longest: one sample 16.8 s after its request, as a module takes it.
        for args, p in zip(cases, sim_together([(args, "") for args in cases])):
            with self.subTest(args=args):
                self.assertEqual(p.returncode, 0, p.stderr)

    def test_help_and_version(self):
        p = run("--help")
        self.assertEqual(p.returncode, 0)
        for command in ("info", "snapshot", "read", "capture", "live", "dgt", "counter", "pwm", "dac", "cal"):
            self.assertRegex(p.stdout, rf"\n  {command}\s")
        p = run("read", "--help")
        self.assertEqual(p.returncode, 0)
        self.assertIn("--gain CH=G", p.stdout)
        self.assertIn("configured for this run", p.stdout)
        self.assertRegex(run("--version").stdout, r"^usbdaq \d+\.\d+\.\d+")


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

    def test_failure_line_comes_before_the_close_handshake(self):
        # The one real-time case: the module vanishes during a capture; the
        # library gives up on the unlimited wait after about a second, and
        # closing then waits out the close handshake.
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
        self.assertLess(said_at, ended_at - 2.0)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
