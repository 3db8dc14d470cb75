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
    return [float(v) for v in lines[1:]], p.stdout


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
        self.assertLess(span, 1.5 * estimate + 0.2)


if __name__ == "__main__":
    TOOL, SCHEMA = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
