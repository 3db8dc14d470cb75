#!/usr/bin/env python3
"""A capture's record in each of its files, read by readers this project did
not write: the sidecar against its JSON Schema (python3-jsonschema), HDF5
with h5py, the sigrok session with sigrok-cli; the marks the virtual module's
faults leave there; files of runs killed with SIGKILL.

Usage: test_records.py USBDAQ_BINARY SCHEMA [unittest arguments]
"""
import csv
import io
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import h5py
import jsonschema
import numpy

TOOL = None
SCHEMA = None
TIMEOUT = 60
FORMATS = ("csv", "h5", "sr")


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    e["LC_ALL"] = "C.UTF-8"
    return e


def tool(*args, timeout=TIMEOUT):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout, env=env())


def flatten(meta, prefix=""):
    """The metadata's leaves as the HDF5 file names its attributes."""
    out = {}
    for k, v in meta.items():
        if isinstance(v, dict):
            out.update(flatten(v, prefix + k + "."))
        elif v is not None:
            out[prefix + k] = v
    return out


def sigrok_csv(path, channel):
    """One channel of the session as sigrok-cli reads it, and its whole text.
    One at a time: sigrok-cli 0.5.2 prints a logic and an analog channel
    together one sample apart."""
    p = subprocess.run(["sigrok-cli", "-i", path, "-C", channel, "-O", "csv"], capture_output=True, text=True,
                       timeout=TIMEOUT)
    if p.returncode != 0:
        raise AssertionError(f"sigrok-cli failed: {p.stderr}")
    lines = [l for l in p.stdout.splitlines() if l and not l.startswith(";")]
    # The column's header; a session of several analog channels has each
    # sample once more before it, as "A0: 1.00 V DC".
    header = max(i for i, l in enumerate(lines) if not re.fullmatch(r"[-+0-9.e]+", l))
    return [float(v) for v in lines[header + 1:]], p.stdout


def load(path):
    """(metadata, blocks, events, outcome, volts) from any of the three files,
    each through its own reader."""
    if path.endswith(".h5"):
        with h5py.File(path, "r") as f:
            meta = json.loads(f.attrs["metadata_json"])
            blocks = [dict(zip(f["blocks"].dtype.names, map(lambda x: x.item(), row))) for row in f["blocks"][:]]
            events = [{"kind": r["kind"].decode(), "sample": int(r["sample"]), "monotonic_s": float(r["monotonic_s"]),
                       "detail": r["detail"].decode()} for r in f["events"][:]]
            outcome = json.loads(f.attrs["outcome_json"]) if "outcome_json" in f.attrs else {"state": f.attrs["outcome"]}
            return meta, blocks, events, outcome, list(f["volts"][:])
    if path.endswith(".sr"):
        with zipfile.ZipFile(path) as z:
            record = json.loads(z.read("usbdaq.json"))
        volts, _ = sigrok_csv(path, "A%d" % record["metadata"]["channels"][0])
        return record["metadata"], record["blocks"], record["events"], record["outcome"], volts
    with open(path + ".json") as f:
        record = json.load(f)
    with open(path, newline="") as f:
        volts = [float(r["volts"]) for r in csv.DictReader(f)]
    return record["metadata"], record["blocks"], record["events"], record["outcome"], volts


class Records(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(SCHEMA) as f:
            self.schema = json.load(f)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def validate(self, record):
        jsonschema.validate(record, self.schema, cls=jsonschema.Draft202012Validator)

    def capture(self, ext, *extra, sim_options=None, series=("-n", "2500", "--block", "1000", "--period", "100")):
        out = self.path("run." + ext)
        args = ["--sim-options", sim_options] if sim_options else ["--sim"]
        p = tool(*args, "--json", "capture", "3", *series, "-o", out, *extra)
        return out, p

    def test_every_format_holds_the_volts_blocks_and_metadata(self):
        """The same capture's volts (--json prints them exactly) in each file;
        the session's to float32 precision as sigrok-cli prints them."""
        for ext in FORMATS:
            with self.subTest(format=ext):
                path, p = self.capture(ext)
                self.assertEqual(p.returncode, 0, p.stderr)
                printed = json.loads(p.stdout)
                meta, blocks, events, outcome, volts = load(path)
                self.assertEqual(meta["channels"], [3])
                self.assertEqual(meta["series"]["period_s"], 1e-4)
                self.assertEqual(meta["series"]["setting_a"], 1000)
                self.assertEqual(meta["virtual_module"], {"options": ""})
                self.assertEqual([(b["first"], b["count"]) for b in blocks], [(0, 1000), (1000, 1000), (2000, 500)])
                self.assertEqual([(e["kind"], e["sample"]) for e in events],
                                 [("block_boundary", 1000), ("block_boundary", 2000)])
                self.assertEqual(outcome["state"], "complete")
                self.assertEqual(len(volts), 2500)
                if ext == "sr":  # the float32 of each value, as sigrok-cli prints it (6 significant digits)
                    self.assertEqual(volts, [float("%.6g" % numpy.float32(v)) for v in printed["volts"]])
                else:
                    self.assertEqual(volts, printed["volts"])

    def test_sidecar_validates_against_the_schema(self):
        cases = [("complete", [], None), ("timed out", ["--timeout", "1"], "fault=silence@ReadADCEx#3"),
                 ("unplugged", [], "fault=vanish@ReadADCEx#2")]
        for name, extra, options in cases:
            with self.subTest(case=name):
                path, p = self.capture("csv", *extra, sim_options=options)
                with open(path + ".json") as f:
                    record = json.load(f)
                self.validate(record)
                with zipfile.ZipFile(self.capture("sr", *extra, sim_options=options)[0]) as z:
                    self.validate(json.loads(z.read("usbdaq.json")))
        # A made-up record that breaks it is refused: the schema holds something.
        with open(self.path("run.csv.json")) as f:
            record = json.load(f)
        del record["metadata"]["channels"]
        with self.assertRaises(jsonschema.ValidationError):
            self.validate(record)

    def test_h5py_reads_every_dataset_and_attribute(self):
        path, p = self.capture("h5")
        self.assertEqual(p.returncode, 0, p.stderr)
        with h5py.File(path, "r") as f:
            self.assertEqual(sorted(f.keys()), ["blocks", "events", "volts"])
            self.assertEqual(f["volts"].dtype, numpy.float64)
            self.assertEqual(f["volts"].attrs["units"], "V")
            self.assertEqual(f["blocks"].dtype.names, ("first", "count", "request_unix_s", "request_monotonic_s",
                                                       "reply_unix_s", "reply_monotonic_s", "missed_before"))
            self.assertEqual(f["events"].dtype.names, ("kind", "sample", "unix_s", "monotonic_s", "detail"))
            meta = json.loads(f.attrs["metadata_json"])
            for name, value in flatten(meta).items():
                got = f.attrs[name]
                if isinstance(value, list):
                    self.assertEqual(list(got), value, name)
                elif isinstance(value, str):
                    self.assertEqual(got, value, name)
                else:
                    self.assertAlmostEqual(float(got), float(value), msg=name)
            self.assertEqual(f.attrs["outcome"], "complete")

    def test_sigrok_session_shows_the_block_boundaries(self):
        path, p = self.capture("sr")
        marks, text = sigrok_csv(path, "block")
        self.assertIn("Samplerate: 10 kHz", text)
        self.assertIn("Channels (1/2): block", text)
        self.assertEqual(len(marks), 2500)
        flips = [i for i in range(1, len(marks)) if marks[i] != marks[i - 1]]
        self.assertEqual(flips, [1000, 2000])

    def test_a_silent_third_request_gives_a_timeout_event_after_block_2(self):
        for ext in FORMATS:
            with self.subTest(format=ext):
                path, p = self.capture(ext, "--timeout", "1", sim_options="fault=silence@ReadADCEx#3")
                self.assertEqual(p.returncode, 15, p.stderr)
                meta, blocks, events, outcome, volts = load(path)
                self.assertEqual(len(blocks), 2)
                self.assertEqual(len(volts), 2000)
                self.assertEqual([(e["kind"], e["sample"]) for e in events],
                                 [("block_boundary", 1000), ("timeout", 2000)])
                self.assertEqual(outcome["state"], "timed_out")
                self.assertEqual(outcome["status"], "DAQ_ErrTimeout")
                self.assertEqual(meta["virtual_module"], {"options": "fault=silence@ReadADCEx#3"})

    def test_a_module_that_vanishes_leaves_an_unplug_event(self):
        for ext in FORMATS:
            with self.subTest(format=ext):
                path, p = self.capture(ext, sim_options="fault=vanish@ReadADCEx#2")
                self.assertEqual(p.returncode, 114, p.stderr)
                meta, blocks, events, outcome, volts = load(path)
                self.assertEqual(len(volts), 1000)
                self.assertEqual(events[-1]["kind"], "unplug")
                self.assertEqual(events[-1]["sample"], 1000)
                self.assertEqual(outcome["status"], "DAQ_ErrLinkLost")

    def start_waiting(self, path):
        proc = subprocess.Popen([TOOL, "--sim-options", "fault=silence@ReadADCEx#3", "capture", "0", "-n", "3000",
                                 "--block", "1000", "--period", "10", "-o", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env())
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        for line in proc.stdout:
            if "waiting for the module" in line:
                return proc
        self.fail("the capture did not wait: " + proc.stderr.read())

    def test_ctrl_c_leaves_an_interruption(self):
        for ext in FORMATS:
            with self.subTest(format=ext):
                path = self.path("int." + ext)
                proc = self.start_waiting(path)
                proc.send_signal(signal.SIGINT)
                proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 130)
                meta, blocks, events, outcome, volts = load(path)
                self.assertEqual(len(volts), 2000)
                self.assertEqual((events[-1]["kind"], events[-1]["sample"], events[-1]["detail"]),
                                 ("interruption", 2000, "Ctrl-C"))
                self.assertEqual((outcome["state"], outcome["by"]), ("interrupted", "Ctrl-C"))

    def test_a_killed_capture_leaves_every_block_it_flushed(self):
        """SIGKILL while the third request waits: the HDF5 file and the CSV
        with its sidecar open with the first two blocks, still 'running'."""
        for ext in ("h5", "csv"):
            with self.subTest(format=ext):
                path = self.path("killed." + ext)
                proc = self.start_waiting(path)
                proc.kill()
                proc.wait(timeout=TIMEOUT)
                meta, blocks, events, outcome, volts = load(path)
                self.assertEqual([(b["first"], b["count"]) for b in blocks], [(0, 1000), (1000, 1000)])
                self.assertEqual(len(volts), 2000)
                self.assertEqual(outcome["state"], "running")

    def test_block_times_agree_with_the_run_and_the_estimate(self):
        started = time.monotonic()
        path, p = self.capture("csv", series=("-n", "6000", "--block", "2000", "--period", "200"))
        elapsed = time.monotonic() - started
        self.assertEqual(p.returncode, 0, p.stderr)
        meta, blocks, events, outcome, volts = load(path)
        estimate = meta["series"]["estimate_s"]
        resolution = 1e-6  # the CSV's and sidecar's times: microseconds at worst
        previous_reply = 0.0
        for b in blocks:
            # The module samples between request and reply: never less than its samples' time.
            self.assertGreaterEqual(b["reply_monotonic_s"] - b["request_monotonic_s"] + resolution, b["count"] * 2e-4)
            self.assertGreaterEqual(b["request_monotonic_s"] + resolution, previous_reply)
            previous_reply = b["reply_monotonic_s"]
            # The two clocks tell the same times from the record's start.
            self.assertAlmostEqual(b["request_unix_s"] - meta["start_unix_s"], b["request_monotonic_s"], delta=0.05)
        span = blocks[-1]["reply_monotonic_s"] - blocks[0]["request_monotonic_s"]
        self.assertLess(span, elapsed)
        # The virtual module takes the time the estimate reckons (sampling and the line's transfer).
        self.assertGreater(span, 0.9 * estimate)
        self.assertLess(span, 2 * estimate + 0.5)


def load_log(path):
    """(metadata, rows, events, outcome): a row is (index, request monotonic
    seconds, missed, volts...), from the file's own reader."""
    if path.endswith(".h5"):
        with h5py.File(path, "r") as f:
            meta = json.loads(f.attrs["metadata_json"])
            blocks, volts = f["blocks"][:], f["volts"][:]
            rows = [(int(b["first"]), float(b["request_monotonic_s"]), int(b["missed_before"]), *map(float, v))
                    for b, v in zip(blocks, volts)]
            events = [(e["kind"].decode(), int(e["sample"])) for e in f["events"][:]]
            outcome = json.loads(f.attrs["outcome_json"]) if "outcome_json" in f.attrs else {"state": f.attrs["outcome"]}
            return meta, rows, events, outcome
    if path.endswith(".sr"):
        with zipfile.ZipFile(path) as z:
            record = json.loads(z.read("usbdaq.json"))
        meta = record["metadata"]
        columns = [sigrok_csv(path, "A%d" % c)[0] for c in meta["channels"]]
        rows = [(b["first"], b["request_monotonic_s"], b["missed_before"], *(c[i] for c in columns))
                for i, b in enumerate(record["blocks"])]
        return meta, rows, [(e["kind"], e["sample"]) for e in record["events"]], record["outcome"]
    with open(path + ".json") as f:
        record = json.load(f)
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = [(int(r[0]), float(r[2]), int(r[4]), *map(float, r[5:])) for r in reader]
    assert header[:5] == ["row", "request_utc", "request_monotonic_s", "reply_monotonic_s", "missed"], header
    return record["metadata"], rows, [(e["kind"], e["sample"]) for e in record["events"]], record["outcome"]


class Log(unittest.TestCase):
    setUp = Records.setUp
    path = Records.path

    def test_rows_in_every_format(self):
        # Long enough that a busy machine does not make the module overrun an
        # interval (that case is the next test's, with a delay of its own).
        INTERVAL = 0.2
        for ext in FORMATS:
            with self.subTest(format=ext):
                path = self.path("log." + ext)
                p = tool("--sim", "log", "0,1,5", "--interval", str(INTERVAL), "-n", "6", "-o", path)
                self.assertEqual(p.returncode, 0, p.stderr)
                meta, rows, events, outcome = load_log(path)
                self.assertEqual((meta["kind"], meta["channels"], meta["interval_s"]), ("log", [0, 1, 5], INTERVAL))
                self.assertEqual([r[0] for r in rows], list(range(6)))
                # The virtual module's fixed levels: channel 0 at +1 V, 1 at -2.5 V, 5 at +9.5 V.
                for r in rows:
                    self.assertEqual([round(v, 4) for v in r[3:]], [1.0, -2.5, 9.5])
                # Each reading starts within its own interval of the schedule
                # (a late one's missed intervals move it on), never before it.
                slot = 0
                for r in rows:
                    slot += r[2]
                    since = r[1] - rows[0][1]
                    self.assertGreaterEqual(since, slot * INTERVAL - 1e-4)
                    self.assertLess(since, (slot + 1) * INTERVAL)
                    slot += 1
                self.assertEqual(outcome["state"], "complete")

    def test_a_reading_that_overruns_marks_the_intervals_it_missed(self):
        for ext in ("csv", "h5"):
            with self.subTest(format=ext):
                path = self.path("slow." + ext)
                # The third DAQ_ReadADCs (the second reading: the first asks which channels there are) takes 700 ms.
                p = tool("--sim-options", "fault=delay:700@ReadADCs#3", "log", "0", "--interval", "0.2", "-n", "8",
                         "-o", path)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("2 intervals missed", p.stdout)
                meta, rows, events, outcome = load_log(path)
                self.assertEqual([r[2] for r in rows], [0, 0, 2, 0, 0, 0])
                self.assertEqual(events, [("missed_interval", 2)])
                # The schedule stays: the row after the gap is read in its own interval, the fifth.
                self.assertGreaterEqual(rows[2][1] - rows[0][1], 0.8)
                self.assertLess(rows[2][1] - rows[0][1], 1.0)

    def start_log(self, path):
        proc = subprocess.Popen([TOOL, "--sim", "log", "0,1", "--interval", "0.02", "-o", path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdout.readline()  # "logging ...": the file is open
        time.sleep(1.0)
        return proc

    def test_ctrl_c_ends_it_with_an_interruption(self):
        path = self.path("stopped.csv")
        proc = self.start_log(path)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, err)  # without -n or --duration, Ctrl-C is how a log ends
        meta, rows, events, outcome = load_log(path)
        self.assertGreater(len(rows), 10)
        self.assertEqual(events[-1], ("interruption", len(rows)))
        self.assertEqual((outcome["state"], outcome["by"], outcome["samples"]), ("interrupted", "Ctrl-C", len(rows)))

    def test_a_killed_log_keeps_every_row_so_far(self):
        for ext in ("csv", "h5"):
            with self.subTest(format=ext):
                path = self.path("killed." + ext)
                proc = self.start_log(path)
                proc.kill()
                proc.wait(timeout=TIMEOUT)
                meta, rows, events, outcome = load_log(path)
                # A row every 20 ms for a second: all of them there, whole, in order.
                self.assertGreater(len(rows), 20)
                self.assertEqual([r[0] for r in rows], list(range(len(rows))))
                for r in rows:
                    self.assertEqual([round(v, 4) for v in r[3:]], [1.0, -2.5])
                self.assertEqual(outcome["state"], "running")


class ShowAndPlot(unittest.TestCase):
    setUp = Records.setUp
    path = Records.path

    def test_plot_of_a_saved_capture_is_the_capture_plot(self):
        for ext in FORMATS:
            with self.subTest(format=ext):
                data, svg, again = self.path("c." + ext), self.path("c.svg"), self.path("again.svg")
                p = tool("--sim-options", "fault=silence@ReadADCEx#3", "--timeout", "1", "capture", "3", "-n", "2500",
                         "--block", "1000", "--period", "100", "-o", data, "--plot", svg)
                self.assertEqual(p.returncode, 15, p.stderr)
                p = tool("plot", data, "-o", again)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(svg) as a, open(again) as b:
                    drawn, redrawn = a.read(), b.read()
                self.assertIn("2000 samples, gain 1 (±10 V) of 2500 asked", redrawn)
                self.assertEqual(redrawn.count("<polyline"), 2)  # the gap between the two blocks
                if ext != "sr":  # the session keeps float32 volts: a point may round to another tenth of a pixel
                    self.assertEqual(drawn, redrawn)

    def test_a_csv_without_its_sidecar_still_plots_its_blocks(self):
        data, svg, again = self.path("bare.csv"), self.path("bare.svg"), self.path("again.svg")
        tool("--sim", "capture", "3", "-n", "2500", "--block", "1000", "--period", "100", "-o", data, "--plot", svg)
        os.remove(data + ".json")
        p = tool("plot", data, "-o", again)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(svg) as a, open(again) as b:
            drawn, redrawn = a.read(), b.read()
        self.assertIn("Capture: 2500 samples", redrawn)  # the channel is the sidecar's to tell
        # The same lines: the block column and time_s give the blocks and the period.
        self.assertEqual(re.findall(r"<polyline.*", redrawn), re.findall(r"<polyline.*", drawn))

    def test_show_tells_the_metadata_blocks_and_events(self):
        for ext in FORMATS:
            with self.subTest(format=ext):
                data = self.path("s." + ext)
                tool("--sim-options", "fault=silence@ReadADCEx#3", "--timeout", "1", "capture", "3", "-n", "2500",
                     "--block", "1000", "--period", "100", "-o", data)
                meta, blocks, events, outcome, volts = load(data)
                p = tool("--json", "show", data)
                self.assertEqual(p.returncode, 0, p.stderr)
                shown = json.loads(p.stdout)
                self.assertEqual(shown["metadata"], meta)
                self.assertEqual(shown["outcome"], outcome)
                self.assertEqual([(b["first"], b["count"]) for b in shown["blocks"]], [(0, 1000), (1000, 1000)])
                for got, want in zip(shown["blocks"], blocks):
                    self.assertAlmostEqual(got["request_monotonic_s"], want["request_monotonic_s"], places=6)
                self.assertEqual([e["kind"] for e in shown["events"]], ["block_boundary", "timeout"])
                text = tool("show", data).stdout
                self.assertRegex(text, r"outcome.state\s+timed_out")
                self.assertRegex(text, r"\n\s+1\s+1000\s+1000\s+\d{4}-\d\d-\d\dT")
                self.assertIn("timeout", text)

    def test_plot_of_a_log_breaks_its_line_at_a_missed_interval(self):
        path = self.path("slow.h5")
        tool("--sim-options", "fault=delay:700@ReadADCs#3", "log", "0,1", "--interval", "0.2", "-n", "8", "-o", path)
        svg = self.path("slow.svg")
        p = tool("plot", path, "-o", svg)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(svg) as f:
            text = f.read()
        self.assertIn("Analog channels 0-1: 6 readings every 0.2 s", text)
        self.assertIn("2 intervals missed", text)
        self.assertEqual(text.count("<polyline"), 4)  # two channels, each broken once


if __name__ == "__main__":
    TOOL, SCHEMA = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
